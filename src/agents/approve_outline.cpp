#include "agents/approve_outline.hpp"

#include "agents/approve_review.hpp"
#include "common/pyast.hpp"
#include "common/text.hpp"

#include <QCryptographicHash>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tarvik::agents::detail {

namespace pyast = common::pyast;
using pyast::Kind;
using pyast::Node;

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

namespace {

std::string first_eol(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n') return "\n";
        if (s[i] == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? "\r\n" : "\r";
    }
    return "\n";
}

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

}  // namespace

void outline(Outline& o, const char* what, bool with_refs) {
    pyast::ParseResult r = pyast::parse(o.text);
    if (!r.ok())
        throw ReviewError(std::string(what) + " does not parse (line " + std::to_string(r.error().lineno) +
                          "): " + r.error().message);
    const std::vector<std::size_t> starts = line_starts(o.text);
    OutlineBuilder(o, r.tree(), starts, 0, true, with_refs).build();
}

namespace {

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

}  // namespace

bool outline_against(Outline& x, const Outline& ref, bool with_refs) {
    return OutlineAgainst(x, ref, with_refs).run();
}

}  // namespace tarvik::agents::detail
