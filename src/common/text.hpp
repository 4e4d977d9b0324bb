// Text helpers shared by every module.
//
// Core text is UTF-8 in std::string. Every "first N characters" cut in the product counts
// Unicode code points, the way a Python string counts them, so nothing here cuts by bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::common {

// Number of code points in valid UTF-8 text (continuation bytes are not counted).
std::size_t cp_len(std::string_view s);
// The first n code points.
std::string cp_prefix(std::string_view s, std::size_t n);
// The last n code points.
std::string cp_suffix(std::string_view s, std::size_t n);
// Code points [start, start+count).
std::string cp_slice(std::string_view s, std::size_t start, std::size_t count);

// Bytes decoded as UTF-8 with each invalid sequence replaced by U+FFFD, so the result is
// always valid UTF-8.
std::string to_valid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the valid UTF-8 character starting at bytes[i], or 0 when it is invalid; then
// *bad_len is how many bytes one replacement character stands for (as to_valid_utf8 counts).
std::size_t utf8_char_len(std::string_view bytes, std::size_t i, std::size_t* bad_len);

// CR LF and lone CR become LF.
std::string normalize_newlines(std::string_view s);

// White space trimmed at both ends (ASCII white space and the Unicode spaces Python strips).
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Lines without their terminators; "a\nb\n" gives {"a", "b"} like str.splitlines() for LF text.
std::vector<std::string> split_lines(std::string_view s);
// Lines with their terminators kept ("\n", "\r\n" or "\r"), like str.splitlines(True).
std::vector<std::string> split_lines_keepends(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace tarvik::common
