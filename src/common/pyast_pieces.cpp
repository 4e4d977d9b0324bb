// Cutting a large module into runs of whole top-level statements, so that CPython never holds
// the objects of the whole module at once (see PIECE_BYTES). The scan follows what the 3.11
// tokenizer does with brackets, strings (an f-string ends at its first unescaped closing quote
// there too), comments and line continuations; anything it cannot follow leaves the module whole,
// and a piece that does not parse sends the parse back to the whole module anyway.
#include "common/pyast_internal.hpp"

namespace tarvik::common::pyast::detail {
namespace {

bool is_identifier_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

// The line at `at` carries on the compound statement above it (`else:`, `except ValueError:`),
// so the statement above does not end before it.
bool continues_compound(std::string_view text, std::size_t at) {
    for (std::string_view word : {"else", "elif", "except", "finally"}) {
        if (text.compare(at, word.size(), word) != 0) continue;
        const std::size_t after = at + word.size();
        if (after == text.size() || !is_identifier_byte(text[after])) return true;
    }
    return false;
}

}  // namespace

std::vector<Piece> split_top_level(std::string_view s, std::size_t start, std::size_t piece_bytes) {
    const std::size_t n = s.size();
    const std::vector<Piece> whole{{start, n, 1}};
    if (n - start <= piece_bytes) return whole;
    // This future import changes how the rest of the module is tokenized: only a parse of the
    // whole module sees it.
    if (s.find("barry_as_FLUFL") != std::string_view::npos) return whole;

    std::vector<Piece> pieces{{start, n, 1}};
    int line = 1;
    int depth = 0;           // open brackets
    char quote = 0;          // the quote of the string being read, 0 outside strings
    bool triple = false;
    bool escaped = false;    // the byte before was a backslash that takes this one
    bool continued = false;  // the line before ended with a backslash outside strings
    bool line_start = true;
    bool after_decorator = false;
    std::size_t i = start;
    while (i < n) {
        if (line_start) {
            line_start = false;
            const char c = s[i];
            const bool statement_start = quote == 0 && depth == 0 && !continued && c != ' ' && c != '\t' &&
                                         c != '\f' && c != '#' && c != '\n' && c != '\r';
            if (statement_start) {
                if (!after_decorator && !continues_compound(s, i) && i - pieces.back().begin >= piece_bytes &&
                    i > pieces.back().begin) {
                    pieces.back().end = i;
                    pieces.push_back({i, n, line});
                }
                after_decorator = c == '@';
            }
        }
        const char c = s[i];
        if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < n && s[i + 1] == '\n') ++i;
            ++i;
            ++line;
            line_start = true;
            if (quote != 0 && !triple && !escaped) return whole;  // an unclosed string: the parser says so
            continued = escaped && quote == 0;
            escaped = false;
            continue;
        }
        ++i;
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == '\\') {
            escaped = true;
            continue;
        }
        if (quote != 0) {
            if (c != quote) continue;
            if (!triple) {
                quote = 0;
            } else if (i + 1 < n && s[i] == quote && s[i + 1] == quote) {
                i += 2;
                quote = 0;
            }
            continue;
        }
        switch (c) {
        case '#':
            while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
            break;
        case '\'':
        case '"':
            quote = c;
            triple = i + 1 < n && s[i] == c && s[i + 1] == c;
            if (triple) i += 2;
            break;
        case '(':
        case '[':
        case '{':
            ++depth;
            break;
        case ')':
        case ']':
        case '}':
            if (--depth < 0) return whole;
            break;
        default:
            break;
        }
    }
    if (quote != 0 || depth != 0 || escaped) return whole;
    return pieces;
}

}  // namespace tarvik::common::pyast::detail
