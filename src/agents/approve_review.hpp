// The review behind Approve: a product held in memory compared with the file as it is on disk
// now, one row per definition, and the merge that writes only the rows the user keeps.
//
// Three texts meet here: the import base (what the agents started from), the product (what they
// made of it) and the disk text (what the file holds now, perhaps edited since the import). Each
// is cut into units by its syntax tree: every function, class and method, every top-level import
// and every other module-level statement. Units are matched by name (imports by their text,
// unnamed statements by their text's hash), and each unit is decided three ways:
//   - the product left it as the base had it: the disk version stays, whatever the disk did;
//   - only the product changed it: a row, ticked by default; taking it writes the product's unit;
//   - both changed it differently: a conflict row, unticked by default.
// Rows group units: one per definition or named module statement, one for the import block and
// one for the remaining module-level statements.
//
// Applying a selection rebuilds the disk text in one pass: the disk file's own layout (comments,
// blank lines, line endings, a byte-order mark) is kept, taken units are written in place of the
// disk's, added units go after the unit that precedes them in the product. The result must
// byte-compile, and every name a kept unit uses that only an unticked row defines is refused
// with that row's name. Nothing here touches a file; callers write the result.
#pragma once

#include "common/json_io.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::agents {

// A text that cannot be cut into units (it does not parse), or a selection that cannot be
// applied. what() is the message the user sees.
class ReviewError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* IMPORTS_ROW = "(imports)";
inline constexpr const char* MODULE_ROW = "(module)";

struct ReviewRow {
    std::string chain;   // "Class.method", "helper", "CONST", IMPORTS_ROW or MODULE_ROW; "#2" marks a repeat
    std::string kind;    // "function", "method", "class", "imports", "statement"
    std::string change;  // "replaced", "added", "removed"
    bool conflict = false;
    std::string disk_text, product_text;  // the row's units as they stand on each side (LF line ends)
    std::string diff;                     // unified diff, disk -> product
    int added = 0, removed = 0;           // "+" and "-" lines of the diff
    // Filled by callers that know them (registry, the reviewer's last verdict).
    std::string designation;
    std::string review_status;
    long long review_score = -1;

    bool ticked_by_default() const { return !conflict; }
};

namespace detail {
struct MergePlan;
}

struct ApproveReview {
    std::vector<ReviewRow> rows;  // in the product's order; removed rows where they stood
    int outside_kept = 0;         // units only the disk changed: kept without a question
    std::string disk;             // the exact bytes the review was built against
    std::shared_ptr<const detail::MergePlan> plan;

    const ReviewRow* row(std::string_view chain) const;
    std::vector<std::string> default_selection() const;
};

// Throws ReviewError when the product or the disk text does not parse, naming the line. A base
// that does not parse is replaced by the disk text (every difference then counts as the
// product's).
ApproveReview build_review(std::string_view base, std::string_view product, std::string_view disk);

// The disk text with the chosen rows written onto it. Throws ReviewError naming an unknown
// chain, a chosen conflict not allowed, a row the selection needs, or the compile error.
std::string apply_selection(const ApproveReview& review, const std::vector<std::string>& chosen);

// Fills designation and the reviewer's status/score from the product record's "review_parts"
// (matched by chain or designation).
void attach_review_parts(ApproveReview& review, const common::Json& product);

}  // namespace tarvik::agents
