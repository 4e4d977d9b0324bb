// Line-sequence differ and unified diff.
//
// The matching follows the classic longest-matching-block algorithm with the "popular line"
// heuristic for long inputs (lines occurring in more than 1% of a 200+ line sequence do not
// seed matches), so diffs shown to users and sent to models look like the ones the Python
// world's tools print for the same texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvik::common {

enum class DiffTag { Equal, Replace, Insert, Delete };
const char* diff_tag_name(DiffTag t);  // "equal", "replace", "insert", "delete"

struct DiffOp {
    DiffTag tag;
    std::size_t i1, i2, j1, j2;  // a[i1:i2] becomes b[j1:j2]
    bool operator==(const DiffOp&) const = default;
};

// Blocks that turn a into b, in order, covering both sequences.
std::vector<DiffOp> diff_opcodes(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Unified diff lines: "--- from", "+++ to", "@@ -l,n +l,n @@" hunks with `context` lines of
// context. Each header line ends with lineterm; content lines keep their own ends. Empty when
// the inputs are equal.
std::vector<std::string> unified_diff(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                      std::string_view fromfile = "", std::string_view tofile = "",
                                      int context = 3, std::string_view lineterm = "\n");

// Convenience: both texts split with their line ends kept, the diff joined into one text.
std::string unified_diff_text(std::string_view a, std::string_view b, std::string_view fromfile = "a",
                              std::string_view tofile = "b", int context = 3);

}  // namespace tarvik::common
