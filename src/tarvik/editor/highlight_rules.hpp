// The highlighting rules of the editor's five languages: which file extension means which
// language, the word tables, and the one expression per language whose leftmost match, tried
// group by group (comment, string, number, word), decides the colour of a span.
//
// Qt Core only and header-only on purpose: the benchmark measures this scanner against a
// bare regex scan and links nothing but the core library.
#pragma once

#include "tarvik/editor/highlight_types.hpp"

#include <QRegularExpression>
#include <QString>
#include <QStringView>

#include <array>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarvik::shell {

// Extension (lower case, with the point) to language; anything else is "text".
inline const std::map<std::string, std::string>& EXT_LANG() {
    static const std::map<std::string, std::string> table = {
        {".py", "python"}, {".pyw", "python"},   {".js", "javascript"}, {".jsx", "javascript"},
        {".ts", "javascript"}, {".css", "css"},  {".html", "html"},     {".htm", "html"},
        {".sql", "sql"},
    };
    return table;
}

// Language of a file by its extension; an empty path has none and gives "text".
inline std::string lang_for(const std::string& path) {
    if (path.empty()) return "text";
    std::string ext = std::filesystem::path(path).extension().string();
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto it = EXT_LANG().find(ext);
    return it == EXT_LANG().end() ? "text" : it->second;
}

namespace detail {

struct U16Hash {
    std::size_t operator()(std::u16string_view v) const noexcept { return std::hash<std::u16string_view>{}(v); }
};
// Owns the words; the set holds views into them so a lookup needs no allocation.
struct WordSet {
    std::vector<std::u16string> storage;
    std::unordered_set<std::u16string_view, U16Hash> set;
    WordSet(std::initializer_list<const char*> words) {
        storage.reserve(words.size());
        for (const char* w : words) storage.emplace_back(std::u16string(w, w + std::char_traits<char>::length(w)));
        for (const auto& s : storage) set.insert(s);
    }
    bool contains(std::u16string_view v) const { return set.count(v) != 0; }
    std::size_t size() const { return set.size(); }
};

inline std::u16string_view as_u16(QStringView v) {
    return {reinterpret_cast<const char16_t*>(v.utf16()), static_cast<std::size_t>(v.size())};
}

}  // namespace detail

struct LangDef {
    std::string name;
    const detail::WordSet* keywords = nullptr;
    const detail::WordSet* extras = nullptr;  // builtin names; may be null
    QString line_comment;                     // "" when the language has none
    QString block_open, block_close;          // "" when the language has none
    bool ignore_case = false;                 // words are lower-cased before lookup
    bool css_words = false;                   // a word may contain hyphens ("font-size")
    bool triple_quotes = false;               // Python's multi-line strings
    bool def_names = false;                   // the word after `def`/`class` is a definition's name
};

inline const detail::WordSet& PY_KEYWORDS() {
    static const detail::WordSet s{"as", "if", "in", "is", "or", "and", "def", "del", "for", "not", "try", "None",
                                   "True", "case", "elif", "else", "from", "pass", "with", "False", "async", "await",
                                   "break", "class", "match", "raise", "while", "yield", "assert", "except", "global",
                                   "import", "lambda", "return", "finally", "continue", "nonlocal"};
    return s;
}
inline const detail::WordSet& PY_BUILTINS() {
    static const detail::WordSet s{"abs", "int", "len", "map", "max", "min", "set", "str", "sum", "zip",
                                   "bool", "dict", "list", "open", "self", "type", "float", "input", "print", "range",
                                   "super", "tuple", "filter", "object", "sorted", "reversed", "enumerate", "isinstance"};
    return s;
}
inline const detail::WordSet& JS_KEYWORDS() {
    static const detail::WordSet s{"do", "if", "in", "of", "for", "get", "let", "new", "set", "try", "var",
                                   "case", "else", "null", "this", "true", "async", "await", "break", "catch", "class",
                                   "const", "false", "super", "throw", "while", "yield", "delete", "export", "import",
                                   "return", "static", "switch", "typeof", "default", "extends", "finally", "continue",
                                   "function", "undefined", "instanceof"};
    return s;
}
inline const detail::WordSet& CSS_WORDS() {
    static const detail::WordSet s{"z-index", "font-size", "box-shadow", "align-items", "font-family",
                                   "justify-content", "auto", "bold", "flex", "font", "grid", "none", "root", "block",
                                   "clear", "color", "fixed", "float", "hover", "media", "solid", "width", "active",
                                   "border", "center", "cursor", "height", "inline", "margin", "content", "display",
                                   "opacity", "padding", "absolute", "overflow", "position", "relative", "animation",
                                   "important", "transform", "background", "transition"};
    return s;
}
inline const detail::WordSet& HTML_WORDS() {
    static const detail::WordSet s{"a", "p", "br", "em", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "id", "li", "ol",
                                   "td", "th", "tr", "ul", "div", "img", "nav", "rel", "src", "body", "form", "head",
                                   "href", "html", "link", "main", "meta", "name", "span", "type", "class", "input",
                                   "label", "style", "table", "title", "value", "button", "canvas", "footer", "header",
                                   "iframe", "option", "script", "select", "strong", "article", "charset", "section",
                                   "textarea"};
    return s;
}
inline const detail::WordSet& SQL_KEYWORDS() {
    static const detail::WordSet s{"as", "by", "if", "in", "is", "on", "or", "all", "and", "end", "key", "not", "set",
                                   "blob", "case", "drop", "else", "from", "into", "join", "left", "like", "null",
                                   "real", "text", "then", "when", "alter", "begin", "group", "index", "inner", "limit",
                                   "order", "outer", "right", "table", "union", "where", "commit", "create", "delete",
                                   "exists", "having", "insert", "offset", "select", "unique", "update", "values",
                                   "between", "default", "foreign", "integer", "primary", "varchar", "distinct",
                                   "rollback", "constraint", "references", "transaction"};
    return s;
}

// The language's definition, or null for a language without highlighting ("text", "json" …).
inline const LangDef* lang_def(const std::string& lang) {
    static const std::map<std::string, LangDef> defs = [] {
        std::map<std::string, LangDef> m;
        m["python"] = {"python", &PY_KEYWORDS(), &PY_BUILTINS(), "#", "", "", false, false, true, true};
        m["javascript"] = {"javascript", &JS_KEYWORDS(), nullptr, "//", "/*", "*/", false, false, false};
        m["css"] = {"css", &CSS_WORDS(), nullptr, "", "/*", "*/", false, true, false};
        m["html"] = {"html", &HTML_WORDS(), nullptr, "", "<!--", "-->", false, false, false};
        m["sql"] = {"sql", &SQL_KEYWORDS(), nullptr, "--", "/*", "*/", true, false, false};
        return m;
    }();
    auto it = defs.find(lang);
    return it == defs.end() ? nullptr : &it->second;
}

// The expression's text: one alternation of capture groups in the order comment, str, num,
// word. Group numbers: 1 comment, 2 str, 3 num, 4 word.
inline QString lang_pattern(const LangDef& d) {
    QStringList comment;
    if (!d.block_open.isEmpty()) {
        comment << QRegularExpression::escape(d.block_open) + R"([\s\S]*?)" + QRegularExpression::escape(d.block_close);
    }
    if (!d.line_comment.isEmpty()) comment << QRegularExpression::escape(d.line_comment) + R"([^\n]*)";
    QStringList str;
    if (d.triple_quotes) str << R"('''[\s\S]*?''')" << R"("""[\s\S]*?""")";
    str << R"('(?:\\[^\n]|[^'\\\n])*')" << R"("(?:\\[^\n]|[^"\\\n])*")";
    const QString num = R"(\b\d+\.?\d*\b)";
    const QString word = d.css_words ? R"([^\W\d][\w-]*)" : R"(\b\w+\b)";
    QString p;
    p += "(" + (comment.isEmpty() ? QString("(?!)") : comment.join('|')) + ")";
    p += "|(" + str.join('|') + ")";
    p += "|(" + num + ")";
    p += "|(" + word + ")";
    return p;
}

// Compiled once per language and kept for the life of the program.
inline const QRegularExpression& lang_regex(const LangDef& d) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<QRegularExpression>> cache;
    std::lock_guard lock(mu);
    auto& slot = cache[d.name];
    if (!slot) {
        slot = std::make_unique<QRegularExpression>(lang_pattern(d), QRegularExpression::UseUnicodePropertiesOption);
        slot->optimize();
    }
    return *slot;
}

// Every coloured span of the text, in order. Comments, strings and numbers always colour;
// a word colours only when it is in the keyword table (kw) or the extra table (builtin), or,
// where the language has definitions, when it follows `def` or `class` on the same line (defname).
// With `stop` at or above zero the scan ends at the first span starting at or past it: the spans
// before it are the whole text's (a string opened above `stop` runs on to its real end), at the
// cost of the text above `stop` only.
inline std::vector<HlRange> scan_highlight(const LangDef& d, const QString& text, int stop = -1) {
    std::vector<HlRange> out;
    const QRegularExpression& re = lang_regex(d);
    QString lowered;
    int def_end = -1;  // end of the last `def`/`class` keyword, while its name may still follow
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        if (stop >= 0 && m.capturedStart() >= stop) break;
        int group = 1;
        while (group <= 4 && m.capturedStart(group) < 0) ++group;
        const int start = m.capturedStart(group);
        const int len = m.capturedLength(group);
        switch (group) {
            case 1: out.push_back({start, len, HlTag::comment}); break;
            case 2: out.push_back({start, len, HlTag::str}); break;
            case 3: out.push_back({start, len, HlTag::num}); break;
            case 4: {
                QStringView w = m.capturedView(group);
                if (d.ignore_case) {
                    lowered = w.toString().toLower();
                    w = lowered;
                }
                const auto key = detail::as_u16(w);
                if (def_end >= 0) {
                    bool blanks_only = start > def_end;
                    for (int i = def_end; i < start && blanks_only; ++i) blanks_only = text[i] == ' ' || text[i] == '\t';
                    def_end = -1;
                    if (blanks_only && !(d.keywords && d.keywords->contains(key))) {
                        out.push_back({start, len, HlTag::defname});
                        break;
                    }
                }
                if (d.def_names && (w == u"def" || w == u"class")) def_end = start + len;
                if (d.keywords && d.keywords->contains(key)) out.push_back({start, len, HlTag::kw});
                else if (d.extras && d.extras->contains(key)) out.push_back({start, len, HlTag::builtin});
                break;
            }
            default: break;
        }
    }
    return out;
}

}  // namespace tarvik::shell
