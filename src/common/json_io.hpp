// The one JSON text form of every file the product writes: keys in insertion order,
// ": " between key and value, one item per line at the given indentation, every
// non-ASCII character as a lowercase \uXXXX escape (surrogate pairs above U+FFFF), and
// no newline after the closing bracket. Stored files are compared byte for byte by users'
// tools (and diffs in git), so this writer is the only one used for them.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tarvik::common {

using Json = nlohmann::ordered_json;

// Deepest nesting any reader accepts. Nothing this program writes comes near it (the registry
// mirrors Python's own indentation limit of 100 levels); deeper text is treated as damaged,
// because every later deep copy, comparison or walk of such a value would recurse past the stack.
inline constexpr int MAX_JSON_DEPTH = 512;

// indent < 0 writes the compact one-line form (", " and ": " separators). size_hint reserves
// the output up front: large documents then skip the repeated grow-and-copy of the text.
// The writer keeps its own stack, so no nesting depth can exhaust the thread's.
std::string dump_json(const Json& value, int indent = 2, std::size_t size_hint = 0);

// Parse text; throws nlohmann::json::parse_error on malformed input and on input nested
// deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

// Throws nlohmann::json::parse_error when the text nests deeper than MAX_JSON_DEPTH. Exact for
// valid JSON; for malformed text it is exact up to the first fault, which is as far as any
// parser gets.
void check_json_depth(std::string_view text);

// Reads and parses a file; nullopt when missing, unreadable or not JSON.
std::optional<Json> read_json_file(const std::string& path);

// The JSON object of an LLM reply: the span from the first "{" to the last "}", so prose
// and Markdown fences around it are tolerated. Throws std::runtime_error("no JSON object in
// reply") when a brace is missing, nlohmann::json::parse_error when the span is not JSON.
Json extract_json(std::string_view reply);

// Member access that treats absent and null alike, as LLM replies and hand-edited files need.
std::string json_str(const Json& obj, const char* key, const std::string& fallback = "");

}  // namespace tarvik::common
