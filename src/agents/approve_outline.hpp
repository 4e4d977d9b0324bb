// Cutting a Python text into the units Approve's review decides on: every function, class and
// method, every top-level import and every other module-level statement, over whole lines (a
// unit's leading comment lines and decorators included), and a class's own lines apart from its
// members. Internal to the review (approve_review.cpp); plain data, no syntax tree kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::agents::detail {

// One unit of a text: a definition, an import or a module-level statement, over whole lines.
struct Unit {
    std::string key;   // unique in its scope
    std::string base;  // the key before a repeat's "#n"
    std::string row;   // the row it belongs to
    std::string kind;  // "function", "method", "class", "import", "statement"
    std::size_t begin = 0, end = 0;  // byte range: whole lines, leading comments and decorators included
    std::string norm;                // the range with LF line ends, what versions are compared by
    int scope = -1;                  // a class whose body stands on lines of its own: its Scope
    std::vector<std::string> binds;  // names this unit defines in its scope
    std::vector<std::string> refs;   // module names it reads, and ".attr" for self./cls. members
};

struct Scope {
    std::size_t begin = 0, end = 0;
    std::vector<Unit> units;
    std::string own;  // a class's own lines (header, docstring, attributes), blank lines dropped
};

// A text cut into scopes; scopes[0] is the module.
struct Outline {
    std::string text;
    std::vector<Scope> scopes;
    std::string eol = "\n";
};

// Offsets of line starts as CPython counts lines (LF, CR LF, lone CR); line 1 starts after a BOM.
std::vector<std::size_t> line_starts(std::string_view s);
// CR LF and lone CR as LF.
std::string to_lf(std::string_view s);

// Cuts o.text with a parse of the whole text. Throws ReviewError "<what> does not parse (line N): ..."
// `with_refs`: collect the names each unit uses (the needs check reads them for the product only).
void outline(Outline& o, const char* what, bool with_refs = true);
// Cuts x.text along the units of `ref`, parsing only the pieces between units found unchanged;
// false when it cannot (a piece does not parse on its own, line ends other than LF): then
// outline() the whole text.
bool outline_against(Outline& x, const Outline& ref, bool with_refs);

}  // namespace tarvik::agents::detail
