#include "agents/approve_review.hpp"

#include "common/diff.hpp"
#include "common/pyast.hpp"
#include "common/text.hpp"

#include <QCryptographicHash>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tarvik::agents {

namespace pyast = common::pyast;
using pyast::Kind;
using pyast::Node;

namespace detail {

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

// The decision for one unit key in one scope.
struct Entry {
    std::string key, row;
    const Unit* b = nullptr;
    const Unit* p = nullptr;
    const Unit* d = nullptr;
    bool has_row = false;  // the product changed it: the user decides
    int sub = -1;          // a class present as a scope everywhere: its merge scope
};

struct MergeScope {
    int p_scope = -1, d_scope = -1;
    std::string own_row;  // non-empty when the product changed the class's own lines
    std::vector<Entry> entries;
    bool module = false;
};

struct MergePlan {
    Outline base, product, disk;
    std::vector<MergeScope> scopes;  // [0] is the module
};

}  // namespace detail

using detail::Entry;
using detail::MergePlan;
using detail::MergeScope;
using detail::Outline;
using detail::Scope;
using detail::Unit;

namespace {

// Offsets of line starts as CPython counts lines (LF, CR LF, lone CR); line 1 starts after a BOM.
std::vector<std::size_t> line_starts(std::string_view s) {
    std::vector<std::size_t> out;
    std::size_t i = s.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    out.push_back(i);
    for (; i < s.size(); ++i) {
        if (s[i] == '\r') {
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
            out.push_back(i + 1);
        } else if (s[i] == '\n') {
            out.push_back(i + 1);
        }
    }
    return out;
}

std::string first_eol(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n') return "\n";
        if (s[i] == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? "\r\n" : "\r";
    }
    return "\n";
}

std::string to_lf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out.push_back('\n');
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string with_eol(std::string_view lf_text, const std::string& eol) {
    if (eol == "\n") return std::string(lf_text);
    std::string out;
    out.reserve(lf_text.size() + lf_text.size() / 16);
    for (char c : lf_text) {
        if (c == '\n') out += eol;
        else out.push_back(c);
    }
    return out;
}

// `to` moved back over the whole blank lines that end text[from, to).
std::size_t without_blank_tail(const std::string& t, std::size_t from, std::size_t to) {
    while (to > from) {
        std::size_t k = to;
        if (t[k - 1] == '\n') --k;
        if (k > from && t[k - 1] == '\r') --k;
        if (k == to) break;
        std::size_t s = k;
        while (s > from && t[s - 1] != '\n' && t[s - 1] != '\r') --s;
        if (!std::all_of(t.begin() + static_cast<long>(s), t.begin() + static_cast<long>(k),
                         [](char c) { return c == ' ' || c == '\t'; }))
            break;
        to = s;
    }
    return to;
}

bool ends_with_break(std::string_view s) { return !s.empty() && (s.back() == '\n' || s.back() == '\r'); }

std::string short_hash(std::string_view s) {
    const QByteArray h = QCryptographicHash::hash(QByteArray(s.data(), static_cast<qsizetype>(s.size())),
                                                  QCryptographicHash::Sha1);
    return h.toHex().left(8).toStdString();
}

std::string collapse_ws(std::string_view s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\\') {
            space = !out.empty();
            continue;
        }
        if (space) out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

bool is_docstring(const Node* st) {
    const Node* v = st->kind == Kind::Expr ? st->value() : nullptr;
    return v && v->kind == Kind::Constant && v->const_kind == pyast::ConstKind::Str;
}

// Names an import statement binds ("import a.b" binds "a").
void import_binds(const Node& st, std::vector<std::string>& out) {
    for (const Node* a : st.names()) {
        std::string n(a->asname.empty() ? a->name : a->asname);
        if (st.kind == Kind::Import && a->asname.empty()) n = n.substr(0, n.find('.'));
        if (n != "*") out.push_back(std::move(n));
    }
}

void collect_refs(const pyast::Tree& tree, const Node& node, std::vector<std::string>& out) {
    tree.walk(node, [&](const Node& n) {
        if (n.kind == Kind::Name && n.ctx == pyast::Ctx::Load) {
            out.emplace_back(n.name);
        } else if (n.kind == Kind::Attribute && n.value() && n.value()->kind == Kind::Name &&
                   (n.value()->name == "self" || n.value()->name == "cls")) {
            out.push_back("." + std::string(n.name));
        }
    });
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// A class's own lines: its region without its members', blank lines dropped.
void set_own(const Outline& o, Scope& s) {
    std::string own;
    std::size_t pos = s.begin;
    auto add_own = [&](std::size_t from, std::size_t to) {
        if (to <= from) return;
        for (const std::string& line : common::split_lines(to_lf(std::string_view(o.text).substr(from, to - from))))
            if (!common::trim(line).empty()) own += line + "\n";
    };
    for (const Unit& u : s.units) {
        add_own(pos, u.begin);
        pos = u.end;
    }
    add_own(pos, s.end);
    s.own = std::move(own);
}

class OutlineBuilder {
public:
    // `tree` parsed a piece of the text whose line 1 is the text's line `shift` + 1 (a whole text:
    // shift 0). `at_top`: the piece starts the module (its first string is the docstring).
    // `with_refs`: the names each unit uses are collected (only the product's units need them).
    OutlineBuilder(Outline& out, const pyast::Tree& tree, const std::vector<std::size_t>& starts, int shift = 0,
                   bool at_top = true, bool with_refs = true)
        : _o(out), _tree(tree), _starts(starts), _shift(shift), _at_top(at_top), _with_refs(with_refs) {}

    void build() {
        _o.eol = first_eol(_o.text);
        _o.scopes.clear();
        _o.scopes.emplace_back();
        _o.scopes[0].begin = 0;
        _o.scopes[0].end = _o.text.size();
        fill(0, _tree.root(), "", 0);
    }
    // The units of the piece's module body, in a scope of their own (nested classes get theirs).
    void fill_scope(int scope_index) { fill(scope_index, _tree.root(), "", 0); }
    // The units of the body of the piece's only class, into `scope_index`.
    void fill_class_scope(int scope_index, const std::string& prefix) {
        const Node* cls = _tree.root().body().front();
        fill(scope_index, *cls, prefix, cls->lineno);
    }

private:
    std::size_t line_begin(int line) const {
        line += _shift;
        if (line < 1) return _starts.front();
        if (static_cast<std::size_t>(line) > _starts.size()) return _o.text.size();
        return _starts[static_cast<std::size_t>(line) - 1];
    }
    std::size_t line_end(int line) const {
        line += _shift;
        if (line < 1) return _starts.front();
        if (static_cast<std::size_t>(line) >= _starts.size()) return _o.text.size();
        return _starts[static_cast<std::size_t>(line)];
    }
    std::string_view line_text(int line) const {
        const std::size_t b = line_begin(line), e = line_end(line);
        return std::string_view(_o.text).substr(b, e - b);
    }
    bool comment_line(int line) const {
        const std::string t = common::trim(line_text(line));
        return !t.empty() && t[0] == '#';
    }

    // The units of one scope's direct body. `floor` is the last line that belongs to the scope's
    // header: leading comments are not looked for above it.
    void fill(int scope_index, const Node& scope, const std::string& prefix, int floor) {
        const bool module = scope.kind == Kind::Module;
        std::unordered_map<std::string, int> seen;
        int prev_last = floor;
        std::vector<Unit> units;
        bool first_stmt = _at_top;
        for (const Node* st : scope.body()) {
            const bool doc = first_stmt && is_docstring(st);
            first_stmt = false;
            if (!module && !st->is_def()) continue;  // a class's own lines
            int first = st->first_line_with_decorators();
            const int last = st->end_lineno;
            if (first <= prev_last && !units.empty()) {
                // Two statements share a line ("x = 1; y = 2"): one unit.
                Unit& u = units.back();
                u.end = std::max(u.end, line_end(last));
                prev_last = std::max(prev_last, last);
                continue;
            }
            while (first - 1 > prev_last && comment_line(first - 1)) --first;
            Unit u;
            u.begin = line_begin(first);
            u.end = line_end(last);
            std::string base_key;
            if (st->is_def()) {
                base_key = std::string(st->name);
                u.kind = st->kind == Kind::ClassDef ? "class" : (module ? "function" : "method");
                u.binds.push_back(base_key);
            } else if (st->kind == Kind::Import || st->kind == Kind::ImportFrom) {
                base_key = "import " + collapse_ws(_tree.source_segment(*st));
                u.kind = "import";
                import_binds(*st, u.binds);
            } else {
                u.kind = "statement";
                const Node* target = nullptr;
                if (st->kind == Kind::Assign && st->targets().size() == 1) target = st->targets()[0];
                if (st->kind == Kind::AnnAssign) target = st->target();
                if (target && target->kind == Kind::Name) {
                    base_key = std::string(target->name);
                    u.binds.push_back(base_key);
                } else if (doc) {
                    base_key = "(docstring)";
                } else {
                    base_key = "stmt " + short_hash(collapse_ws(_tree.source_segment(*st)));
                }
                if (st->kind == Kind::Assign)
                    for (const Node* t : st->targets())
                        if (t->kind == Kind::Name) u.binds.emplace_back(t->name);
            }
            const int n = ++seen[base_key];
            u.key = n == 1 ? base_key : base_key + "#" + std::to_string(n);
            u.base = base_key;
            if (u.kind == "import") u.row = IMPORTS_ROW;
            else if (u.kind == "statement" && u.binds.empty()) u.row = MODULE_ROW;
            else u.row = prefix + u.key;
            if (_with_refs) collect_refs(_tree, *st, u.refs);
            u.norm = to_lf(std::string_view(_o.text).substr(u.begin, u.end - u.begin));
            prev_last = last;
            units.push_back(std::move(u));
            if (st->kind == Kind::ClassDef) {
                const auto body = st->body();
                // "class A: pass" stays one unit; a body on lines of its own is cut further.
                if (!body.empty() && body.front()->lineno > st->lineno) {
                    const int idx = static_cast<int>(_o.scopes.size());
                    units.back().scope = idx;
                    _o.scopes.emplace_back();
                    _o.scopes[idx].begin = units.back().begin;
                    _o.scopes[idx].end = units.back().end;
                    _pending.push_back({idx, st, prefix + units.back().key + ".", st->lineno});
                }
            }
        }
        _o.scopes[scope_index].units = std::move(units);
        // Classes are filled after their parent's units are in place (the vector may grow).
        while (!_pending.empty()) {
            Pending p = _pending.back();
            _pending.pop_back();
            fill(p.scope, *p.node, p.prefix, p.floor);
            set_own(_o, _o.scopes[p.scope]);
        }
    }

    struct Pending {
        int scope;
        const Node* node;
        std::string prefix;
        int floor;
    };
    Outline& _o;
    const pyast::Tree& _tree;
    const std::vector<std::size_t>& _starts;
    int _shift;
    bool _at_top, _with_refs;
    std::vector<Pending> _pending;
};

void outline(Outline& o, const char* what, bool with_refs = true) {
    pyast::ParseResult r = pyast::parse(o.text);
    if (!r.ok())
        throw ReviewError(std::string(what) + " does not parse (line " + std::to_string(r.error().lineno) +
                          "): " + r.error().message);
    const std::vector<std::size_t> starts = line_starts(o.text);
    OutlineBuilder(o, r.tree(), starts, 0, true, with_refs).build();
}

// ---- Cutting a text along another's units -------------------------------------------------
//
// The texts under review are mostly equal: the disk differs from the import base by the user's
// edits, the product by the agents' changes. A unit of an already cut text whose exact bytes
// stand at a line start of this text, with nothing after them that continues the statement, is
// that unit again; only the pieces between such units are parsed (a class's changed members as
// the body of a stand-in class). A piece that does not parse on its own, such as a string left
// open across a matched unit, gives up, and the caller parses the whole text.

class TextLines {
public:
    TextLines(const std::string& t, const std::vector<std::size_t>& starts) : _t(t), _s(starts) {}
    std::size_t count() const { return _s.size(); }
    std::size_t start(std::size_t i) const { return _s[i]; }
    std::size_t end(std::size_t i) const { return i + 1 < _s.size() ? _s[i + 1] : _t.size(); }
    std::string_view line(std::size_t i) const { return std::string_view(_t).substr(start(i), end(i) - start(i)); }
    // The line that starts at or after `offset`.
    std::size_t index_at(std::size_t offset) const {
        return static_cast<std::size_t>(std::lower_bound(_s.begin(), _s.end(), offset) - _s.begin());
    }

private:
    const std::string& _t;
    const std::vector<std::size_t>& _s;
};

int indent_of(std::string_view line) {
    int n = 0;
    while (static_cast<std::size_t>(n) < line.size() && (line[static_cast<std::size_t>(n)] == ' ' || line[static_cast<std::size_t>(n)] == '\t')) ++n;
    return n;
}

bool blank_or_comment(std::string_view line) {
    const std::size_t i = static_cast<std::size_t>(indent_of(line));
    return i >= line.size() || line[i] == '\n' || line[i] == '#';
}

std::string_view first_line_of(std::string_view s) {
    const std::size_t lf = s.find('\n');
    return lf == std::string_view::npos ? s : s.substr(0, lf + 1);
}

std::string_view raw_of(const Outline& o, const Unit& u) { return std::string_view(o.text).substr(u.begin, u.end - u.begin); }

// Nothing after `pos` continues the unit ending there: `pos` starts a line, and the next line
// that is not blank or a comment is indented no deeper than `indent`, or there is none.
bool closes_at(const std::string& t, const TextLines& lines, std::size_t pos, int indent) {
    if (pos > t.size() || (pos > 0 && pos < t.size() && t[pos - 1] != '\n')) return false;
    for (std::size_t i = lines.index_at(pos); i < lines.count(); ++i) {
        const std::string_view l = lines.line(i);
        if (!blank_or_comment(l)) return indent_of(l) <= indent;
    }
    return true;
}

Unit copy_unit(const Outline& ref, const Unit& u, std::ptrdiff_t delta, Outline& x) {
    Unit c = u;
    c.begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(u.begin) + delta);
    c.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(u.end) + delta);
    if (u.scope >= 0) {
        const Scope& rs = ref.scopes[static_cast<std::size_t>(u.scope)];
        Scope ns;
        ns.begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(rs.begin) + delta);
        ns.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(rs.end) + delta);
        ns.own = rs.own;
        for (const Unit& cu : rs.units) ns.units.push_back(copy_unit(ref, cu, delta, x));
        c.scope = static_cast<int>(x.scopes.size());
        x.scopes.push_back(std::move(ns));
    }
    return c;
}

// Keys and rows again after units from several sources were put in one order.
void rekey(std::vector<Unit>& units, const std::string& prefix) {
    std::unordered_map<std::string, int> seen;
    for (Unit& u : units) {
        const int n = ++seen[u.base];
        u.key = n == 1 ? u.base : u.base + "#" + std::to_string(n);
        if (u.kind == "import") u.row = IMPORTS_ROW;
        else if (u.kind == "statement" && u.binds.empty()) u.row = MODULE_ROW;
        else u.row = prefix + u.key;
    }
}

class OutlineAgainst {
public:
    OutlineAgainst(Outline& x, const Outline& ref, bool with_refs)
        : _x(x), _ref(ref), _starts(line_starts(x.text)), _lines(x.text, _starts), _with_refs(with_refs) {}

    bool run() {
        if (_x.text.find('\r') != std::string::npos || _ref.text.find('\r') != std::string::npos) return false;
        _x.eol = first_eol(_x.text);
        _x.scopes.clear();
        _x.scopes.emplace_back();
        _x.scopes[0].begin = 0;
        _x.scopes[0].end = _x.text.size();
        std::vector<Unit> units;
        if (!scope_units(_ref.scopes[0], 0, _lines.count(), 0, false, "", units)) return false;
        rekey(units, "");
        _x.scopes[0].units = std::move(units);
        return true;
    }

private:
    // The units of one scope of x over lines [li, le): the units of `rs` found again, the rest
    // parsed. `indent`: the indentation of the scope's members.
    bool scope_units(const Scope& rs, std::size_t li, std::size_t le, int indent, bool in_class, const std::string& prefix,
                     std::vector<Unit>& out) {
        std::unordered_map<std::string_view, std::vector<const Unit*>> by_first;
        for (const Unit& u : rs.units) by_first[first_line_of(raw_of(_ref, u))].push_back(&u);
        const std::size_t limit = le < _lines.count() ? _lines.start(le) : _x.text.size();
        std::size_t gap = li;  // first line not yet covered
        for (std::size_t i = li; i < le;) {
            const std::size_t at = _lines.start(i);
            Unit found;
            bool hit = false;
            std::size_t next = 0;
            if (auto it = by_first.find(_lines.line(i)); it != by_first.end()) {
                for (const Unit* r : it->second) {
                    const std::string_view raw = raw_of(_ref, *r);
                    if (at + raw.size() <= limit && _x.text.compare(at, raw.size(), raw) == 0 &&
                        closes_at(_x.text, _lines, at + raw.size(), indent)) {
                        found = copy_unit(_ref, *r, static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(r->begin), _x);
                        next = at + raw.size();
                        hit = true;
                        break;
                    }
                }
                if (!hit && indent == 0)
                    for (const Unit* r : it->second)
                        if (r->scope >= 0 && (hit = match_class(*r, i, &found, &next))) break;
            }
            if (!hit) {
                ++i;
                continue;
            }
            if (!parse_gap(gap, i, in_class, prefix, out)) return false;
            out.push_back(std::move(found));
            i = gap = _lines.index_at(next);
        }
        return parse_gap(gap, le, in_class, prefix, out);
    }

    // Lines [g, e) hold no matched unit: parsed on their own (inside a class, as the body of a
    // stand-in class), their units appended.
    bool parse_gap(std::size_t g, std::size_t e, bool in_class, const std::string& prefix, std::vector<Unit>& out) {
        bool code = false;
        for (std::size_t k = g; k < e && !code; ++k) code = !blank_or_comment(_lines.line(k));
        if (!code) return true;
        const std::size_t b = _lines.start(g), end = e < _lines.count() ? _lines.start(e) : _x.text.size();
        std::string piece = in_class ? "class _:\n" : "";
        piece.append(_x.text, b, end - b);
        pyast::ParseResult r = pyast::parse(piece);
        if (!r.ok()) return false;
        const auto body = r.tree().root().body();
        if (in_class && (body.size() != 1 || body[0]->kind != Kind::ClassDef)) return false;
        const int shift = static_cast<int>(g) - (in_class ? 1 : 0);
        OutlineBuilder builder(_x, r.tree(), _starts, shift, !in_class && out.empty() && g == 0, _with_refs);
        const int tmp = static_cast<int>(_x.scopes.size());
        _x.scopes.emplace_back();
        if (in_class) builder.fill_class_scope(tmp, prefix);
        else builder.fill_scope(tmp);
        for (Unit& u : _x.scopes[static_cast<std::size_t>(tmp)].units) out.push_back(std::move(u));
        _x.scopes[static_cast<std::size_t>(tmp)].units.clear();
        return true;
    }

    // A class whose header (everything before its first member) is unchanged: its members are
    // matched and parsed one by one instead of the whole class.
    bool match_class(const Unit& rc, std::size_t i, Unit* out, std::size_t* next) {
        const Scope& rs = _ref.scopes[static_cast<std::size_t>(rc.scope)];
        if (rs.units.empty()) return false;
        const std::size_t at = _lines.start(i);
        const std::string_view header = std::string_view(_ref.text).substr(rc.begin, rs.units.front().begin - rc.begin);
        if (_x.text.compare(at, header.size(), header) != 0) return false;
        const std::size_t body_line = _lines.index_at(at + header.size());
        // The class ends with its last line of code before the next line of code at column 0.
        std::size_t end = at, k = i;
        for (; k < _lines.count(); ++k) {
            const std::string_view l = _lines.line(k);
            if (blank_or_comment(l)) continue;
            if (k >= body_line && indent_of(l) == 0) break;
            end = _lines.end(k);
        }
        const std::size_t class_end_line = _lines.index_at(end);
        std::vector<Unit> members;
        const int member_indent = indent_of(first_line_of(raw_of(_ref, rs.units.front())));
        if (member_indent == 0) return false;
        const std::string prefix = rc.key + ".";
        if (!scope_units(rs, body_line, class_end_line, member_indent, true, prefix, members)) return false;
        rekey(members, prefix);
        Unit c;
        c.key = rc.key;
        c.base = rc.base;
        c.row = rc.row;
        c.kind = rc.kind;
        c.binds = rc.binds;
        c.begin = at;
        c.end = end;
        c.norm = to_lf(std::string_view(_x.text).substr(at, end - at));
        Scope s;
        s.begin = at;
        s.end = end;
        s.units = std::move(members);
        set_own(_x, s);
        c.scope = static_cast<int>(_x.scopes.size());
        _x.scopes.push_back(std::move(s));
        *out = std::move(c);
        *next = end;
        return true;
    }

    Outline& _x;
    const Outline& _ref;
    std::vector<std::size_t> _starts;
    TextLines _lines;
    bool _with_refs;
};

bool outline_against(Outline& x, const Outline& ref, bool with_refs) {
    return OutlineAgainst(x, ref, with_refs).run();
}


const Unit* find_unit(const Outline& o, int scope, const std::string& key) {
    if (scope < 0) return nullptr;
    for (const Unit& u : o.scopes[static_cast<std::size_t>(scope)].units)
        if (u.key == key) return &u;
    return nullptr;
}

bool same(const Unit* a, const Unit* b) {
    if (!a || !b) return !a && !b;
    return a->norm == b->norm;
}

class PlanBuilder {
public:
    PlanBuilder(MergePlan& plan, ApproveReview& review) : _plan(plan), _review(review) {}

    int scope(int b, int p, int d, const std::string& own_row, bool module) {
        const int index = static_cast<int>(_plan.scopes.size());
        _plan.scopes.emplace_back();
        MergeScope ms;
        ms.p_scope = p;
        ms.d_scope = d;
        ms.module = module;
        ms.own_row = own_row;

        // Keys in product order, then the disk's and the base's that the product lacks.
        std::vector<std::string> keys;
        std::unordered_set<std::string> known;
        for (const Outline* o : {&_plan.product, &_plan.disk, &_plan.base}) {
            const int s = o == &_plan.product ? p : o == &_plan.disk ? d : b;
            if (s < 0) continue;
            for (const Unit& u : o->scopes[static_cast<std::size_t>(s)].units)
                if (known.insert(u.key).second) keys.push_back(u.key);
        }
        for (const std::string& key : keys) {
            Entry e;
            e.key = key;
            e.b = find_unit(_plan.base, b, key);
            e.p = find_unit(_plan.product, p, key);
            e.d = find_unit(_plan.disk, d, key);
            e.row = (e.p ? e.p : e.d ? e.d : e.b)->row;
            const bool all_scopes = e.b && e.p && e.d && e.b->scope >= 0 && e.p->scope >= 0 && e.d->scope >= 0;
            if (all_scopes) {
                // A class that stands in all three: its own lines and each member decided apart.
                const Scope& bs = _plan.base.scopes[static_cast<std::size_t>(e.b->scope)];
                const Scope& ps = _plan.product.scopes[static_cast<std::size_t>(e.p->scope)];
                const Scope& ds = _plan.disk.scopes[static_cast<std::size_t>(e.d->scope)];
                std::string row;
                if (ps.own != bs.own && ds.own != ps.own) {
                    row = e.row;
                    add_row(row, "class", "replaced", ds.own != bs.own, ds.own, ps.own);
                } else if (ds.own != bs.own && ps.own == bs.own) {
                    ++_review.outside_kept;
                }
                e.sub = scope(e.b->scope, e.p->scope, e.d->scope, row, false);
            } else if (!same(e.p, e.b) && !same(e.p, e.d)) {
                e.has_row = true;
                const bool conflict = !same(e.d, e.b);
                const std::string change = !e.p ? "removed" : (!e.d ? "added" : "replaced");
                add_row(e.row, (e.p ? e.p : e.d)->kind, change, conflict, e.d ? e.d->norm : "", e.p ? e.p->norm : "");
            } else if (!same(e.d, e.b) && same(e.p, e.b)) {
                ++_review.outside_kept;
            }
            ms.entries.push_back(std::move(e));
        }
        _plan.scopes[static_cast<std::size_t>(index)] = std::move(ms);
        return index;
    }

private:
    void add_row(const std::string& chain, const std::string& kind, const std::string& change, bool conflict,
                 const std::string& disk, const std::string& product) {
        auto it = _rows.find(chain);
        if (it == _rows.end()) {
            ReviewRow r;
            r.chain = chain;
            r.kind = chain == IMPORTS_ROW ? "imports" : kind == "import" ? "imports" : kind;
            r.change = change;
            _rows[chain] = _review.rows.size();
            _review.rows.push_back(std::move(r));
            it = _rows.find(chain);
        }
        ReviewRow& r = _review.rows[it->second];
        if (r.change != change) r.change = "replaced";
        r.conflict = r.conflict || conflict;
        r.disk_text += disk;
        r.product_text += product;
    }

    MergePlan& _plan;
    ApproveReview& _review;
    std::unordered_map<std::string, std::size_t> _rows;
};

void finish_rows(ApproveReview& review) {
    for (ReviewRow& r : review.rows) {
        r.diff = common::unified_diff_text(r.disk_text, r.product_text, "disk", "product");
        for (const std::string& line : common::split_lines(r.diff)) {
            if (common::starts_with(line, "+++") || common::starts_with(line, "---")) continue;
            if (!line.empty() && line[0] == '+') ++r.added;
            if (!line.empty() && line[0] == '-') ++r.removed;
        }
    }
}

// Rebuilds the disk text with the chosen rows' units written in.
class Emitter {
public:
    Emitter(const MergePlan& plan, const std::set<std::string>& chosen) : _plan(plan), _chosen(chosen) {}

    std::string run() {
        _out.reserve(_plan.disk.text.size() + _plan.disk.text.size() / 8);
        emit_scope(0);
        return std::move(_out);
    }

    struct Span {
        std::size_t begin, end;
        std::string row;
    };
    const std::vector<Span>& spans() const { return _spans; }
    // Names defined in the result: module scope "name", class members "Class.member".
    const std::set<std::string>& defined() const { return _defined; }
    struct Use {
        const Entry* entry;
        const Unit* unit;
        std::string scope_prefix;
    };
    const std::vector<Use>& uses() const { return _uses; }

    bool takes_product(const Entry& e) const { return e.has_row && _chosen.count(e.row); }

private:
    using Anchored = std::unordered_map<std::string, std::vector<const Entry*>>;
    const Unit* result_unit(const Entry& e) const { return takes_product(e) ? e.p : e.d; }

    void emit_scope(int index, const std::string& prefix = "") {
        const MergeScope& ms = _plan.scopes[static_cast<std::size_t>(index)];
        const bool frame_product = !ms.own_row.empty() && _chosen.count(ms.own_row);
        const Outline& fo = frame_product ? _plan.product : _plan.disk;
        const int fs_index = frame_product ? ms.p_scope : ms.d_scope;
        const Scope& fs = fo.scopes[static_cast<std::size_t>(fs_index)];

        // Where units missing from the frame go: after the nearest preceding unit of their own
        // version that the frame places, else before the frame's first unit.
        std::unordered_map<std::string, const Entry*> by_key;
        for (const Entry& e : ms.entries) by_key[e.key] = &e;
        std::unordered_set<std::string> in_frame;
        for (const Unit& u : fs.units) in_frame.insert(u.key);
        Anchored after;
        std::vector<const Entry*> front;
        for (const Outline* src : {&_plan.product, &_plan.disk}) {
            const int s = src == &_plan.product ? ms.p_scope : ms.d_scope;
            std::string anchor;
            for (const Unit& u : src->scopes[static_cast<std::size_t>(s)].units) {
                const Entry* e = by_key[u.key];
                const Unit* r = result_unit(*e);
                const bool placed_elsewhere = in_frame.count(u.key) || _placed.count(e);
                if (r == &u && !placed_elsewhere) {
                    _placed.insert(e);
                    (anchor.empty() ? front : after[anchor]).push_back(e);
                }
                if (r || in_frame.count(u.key)) anchor = u.key;
            }
        }

        std::size_t pos = fs.begin;
        bool front_done = false;
        for (const Unit& fu : fs.units) {
            const Entry& e = *by_key[fu.key];
            // A unit that goes takes the blank lines before it along, so no gap is left.
            copy(fo.text, pos, result_unit(e) ? fu.begin : without_blank_tail(fo.text, pos, fu.begin));
            if (!front_done) {
                for (const Entry* e : front) insert(*e, ms.module, prefix, true, after);
                front_done = true;
            }
            emit_entry(e, prefix);
            for (const Entry* a : after[fu.key]) insert(*a, ms.module, prefix, false, after);
            pos = fu.end;
        }
        copy(fo.text, pos, fs.end);
        if (!front_done)
            for (const Entry* e : front) insert(*e, ms.module, prefix, false, after);
    }

    void copy(const std::string& text, std::size_t from, std::size_t to) {
        if (to > from) _out.append(text, from, to - from);
    }

    void emit_entry(const Entry& e, const std::string& prefix) {
        const Unit* u = result_unit(e);
        if (!u) return;
        note(e, *u, prefix);
        if (e.sub >= 0) {
            emit_scope(e.sub, prefix + e.key + ".");
            return;
        }
        write_unit(e, *u);
    }

    void write_unit(const Entry& e, const Unit& u) {
        const std::size_t at = _out.size();
        if (&u == e.d) {
            _out.append(_plan.disk.text, u.begin, u.end - u.begin);
        } else {
            if (!_out.empty() && !ends_with_break(_out)) _out += _plan.disk.eol;
            _out += with_eol(u.norm, _plan.disk.eol);
            if (!ends_with_break(u.norm)) _out += _plan.disk.eol;
        }
        if (takes_product(e)) _spans.push_back({at, _out.size(), e.row});
    }

    // Units placed after a unit that is itself placed come right after it.
    void insert(const Entry& e, bool module, const std::string& prefix, bool before_next, Anchored& after) {
        const Unit* u = result_unit(e);
        if (!u) return;
        note(e, *u, prefix);
        if (!_out.empty() && !ends_with_break(_out)) _out += _plan.disk.eol;
        const bool def = u->kind == "function" || u->kind == "class" || u->kind == "method";
        const int blank = def ? (module ? 2 : 1) : 0;
        if (!before_next)
            for (int i = 0; i < blank; ++i) _out += _plan.disk.eol;
        write_unit(e, *u);
        if (before_next)
            for (int i = 0; i < blank; ++i) _out += _plan.disk.eol;
        for (const Entry* a : after[e.key]) insert(*a, module, prefix, false, after);
    }

    void note(const Entry& e, const Unit& u, const std::string& prefix) {
        for (const std::string& b : u.binds) _defined.insert(prefix + b);
        _uses.push_back({&e, &u, prefix});
    }

    const MergePlan& _plan;
    const std::set<std::string>& _chosen;
    std::string _out;
    std::vector<Span> _spans;
    std::set<std::string> _defined;
    std::vector<Use> _uses;
    std::unordered_set<const Entry*> _placed;
};

// Who defines a name in the product or on disk, per scope prefix: the row that governs it.
void governing_rows(const MergePlan& plan, int index, const std::string& prefix,
                    std::map<std::string, std::string>& out) {
    const MergeScope& ms = plan.scopes[static_cast<std::size_t>(index)];
    for (const Entry& e : ms.entries) {
        for (const Unit* u : {e.p, e.d})
            if (u)
                for (const std::string& b : u->binds) out.emplace(prefix + b, e.row);
        if (e.sub >= 0) governing_rows(plan, e.sub, prefix + e.key + ".", out);
    }
}

}  // namespace

const ReviewRow* ApproveReview::row(std::string_view chain) const {
    for (const ReviewRow& r : rows)
        if (r.chain == chain) return &r;
    return nullptr;
}

std::vector<std::string> ApproveReview::default_selection() const {
    std::vector<std::string> out;
    for (const ReviewRow& r : rows)
        if (r.ticked_by_default()) out.push_back(r.chain);
    return out;
}

ApproveReview build_review(std::string_view base, std::string_view product, std::string_view disk) {
    auto plan = std::make_shared<MergePlan>();
    plan->base.text = std::string(base);
    plan->disk.text = std::string(disk);
    plan->product.text = std::string(product);
    // The base is parsed whole; the disk and the product are cut along its units, so only the
    // parts that differ from it are parsed again. Only the product's units need the names they use.
    bool base_ok = true;
    try {
        outline(plan->base, "the import base", false);
    } catch (const ReviewError&) {
        base_ok = false;
    }
    if (!base_ok || !outline_against(plan->disk, plan->base, false)) outline(plan->disk, "the file on disk", false);
    // A base that does not parse is no base: the disk stands in for it.
    if (!base_ok) plan->base = plan->disk;
    if (!outline_against(plan->product, plan->base, true)) outline(plan->product, "the product");

    ApproveReview review;
    review.disk = std::string(disk);
    PlanBuilder(*plan, review).scope(0, 0, 0, "", true);
    finish_rows(review);
    review.plan = std::move(plan);
    return review;
}

std::string apply_selection(const ApproveReview& review, const std::vector<std::string>& chosen) {
    if (!review.plan) throw ReviewError("no review to apply");
    std::set<std::string> pick;
    for (const std::string& c : chosen) {
        if (!review.row(c)) throw ReviewError("no row '" + c + "' in this review");
        pick.insert(c);
    }
    const MergePlan& plan = *review.plan;
    Emitter em(plan, pick);
    std::string result = em.run();

    // A kept unit that uses a name only an unticked row defines would fail when it runs.
    std::map<std::string, std::string> governs;
    governing_rows(plan, 0, "", governs);
    for (const Emitter::Use& use : em.uses()) {
        if (!em.takes_product(*use.entry)) continue;
        for (const std::string& ref : use.unit->refs) {
            std::string name;
            if (ref[0] == '.') {
                // self.member inside a class: the member of that class.
                name = use.scope_prefix + ref.substr(1);
                if (use.scope_prefix.empty()) continue;
            } else {
                name = ref;
            }
            if (em.defined().count(name)) continue;
            auto g = governs.find(name);
            if (g == governs.end() || g->second == use.entry->row) continue;
            throw ReviewError("the selection needs row '" + g->second + "': '" + use.entry->row + "' uses '" +
                              (ref[0] == '.' ? ref.substr(1) : ref) + "'");
        }
    }

    if (auto err = pyast::compile_error(result)) {
        // Name the taken row whose text holds the error's line.
        const auto starts = line_starts(result);
        const std::size_t at = err->lineno >= 1 && static_cast<std::size_t>(err->lineno) <= starts.size()
                                   ? starts[static_cast<std::size_t>(err->lineno) - 1]
                                   : result.size();
        std::string row;
        for (const auto& s : em.spans())
            if (s.begin <= at && at < s.end) row = s.row;
        throw ReviewError("the selection does not compile" + (row.empty() ? std::string() : " in row '" + row + "'") +
                          ": " + err->message);
    }
    return result;
}

void attach_review_parts(ApproveReview& review, const common::Json& product) {
    if (!product.is_object() || !product.contains("review_parts") || !product["review_parts"].is_array()) return;
    for (const common::Json& part : product["review_parts"]) {
        if (!part.is_object()) continue;
        const std::string chain = part.contains("chain") && part["chain"].is_string() ? part["chain"].get<std::string>() : "";
        const std::string desig =
            part.contains("designation") && part["designation"].is_string() ? part["designation"].get<std::string>() : "";
        for (ReviewRow& r : review.rows) {
            if (r.chain != chain && (desig.empty() || r.designation != desig)) continue;
            if (part.contains("status") && part["status"].is_string()) r.review_status = part["status"].get<std::string>();
            if (part.contains("score") && part["score"].is_number()) r.review_score = part["score"].get<long long>();
        }
    }
}

}  // namespace tarvik::agents
