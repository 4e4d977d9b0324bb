#include "agents/surgery.hpp"

#include "common/pyast.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <climits>
#include <deque>
#include <unordered_set>
#include <utility>

namespace tarvik::agents {

namespace pyast = common::pyast;
using pyast::Kind;
using pyast::Node;

namespace {

// Python's `text.split("\n")`: n line feeds give n + 1 pieces, so a final LF shows as a last
// empty piece and survives a rejoin.
std::vector<std::string_view> split_lf(std::string_view s) {
    std::vector<std::string_view> out;
    out.reserve(static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1);
    std::size_t start = 0;
    while (true) {
        std::size_t lf = s.find('\n', start);
        if (lf == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, lf - start));
        start = lf + 1;
    }
}

template <class Seq>
std::string join_lf(const Seq& lines) {
    std::size_t total = 0;
    for (const auto& l : lines) total += std::string_view(l).size() + 1;
    std::string out;
    out.reserve(total);
    bool first = true;
    for (const auto& l : lines) {
        if (!first) out.push_back('\n');
        first = false;
        out.append(std::string_view(l));
    }
    return out;
}

bool is_tab_or_space(char c) { return c == ' ' || c == '\t'; }

// The leading run of spaces and tabs.
std::string_view lead_ws(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_tab_or_space(line[i])) ++i;
    return line.substr(0, i);
}

// Python's `line.strip() == ""` (Unicode white space, CR included).
bool is_blank(std::string_view line) { return common::trim(line).empty(); }

// CPython counts a lone CR as a line break while these edits split at LF only, so a line number
// from the tree may point past the LF-split lines of such text. Clamping keeps every index in
// range; whatever text results is then judged by the final parse like any other.
std::string_view line_at(const std::vector<std::string_view>& lines, int lineno) {
    if (lineno < 1 || static_cast<std::size_t>(lineno) > lines.size()) return {};
    return lines[static_cast<std::size_t>(lineno) - 1];
}
std::size_t clamp_count(const std::vector<std::string_view>& lines, long n) {
    if (n < 0) return 0;
    return std::min(static_cast<std::size_t>(n), lines.size());
}

[[noreturn]] void refuse(const std::string& message) { throw SurgeryError(SurgeryError::Kind::Refused, message); }

pyast::Tree parse_or_fail(std::string_view text) {
    pyast::ParseResult r = pyast::parse(text);
    if (!r.ok()) throw SurgeryError(SurgeryError::Kind::Syntax, r.error().message);
    return std::move(r.tree());
}

// The final check of every edit: the result must parse.
void require_parses(std::string_view text) { (void)parse_or_fail(text); }

bool is_function(const Node* n) { return n && (n->kind == Kind::FunctionDef || n->kind == Kind::AsyncFunctionDef); }

int first_line_incl_decorators(const Node& def) {
    int first = def.lineno;
    for (int l : def.decorator_lines()) first = std::min(first, l);
    return first;
}

// Every non-blank line prefixed with the indentation, every blank one emptied.
void append_indented(std::vector<std::string>& out, std::string_view block, std::string_view indent) {
    for (std::string_view line : split_lf(block)) {
        if (is_blank(line)) {
            out.emplace_back();
        } else {
            std::string s;
            s.reserve(indent.size() + line.size());
            s.append(indent).append(line);
            out.push_back(std::move(s));
        }
    }
}

// Python's str.isspace() for the white space a traceback may hold between "line" and the
// number; `len` receives the byte length of the matched character.
bool is_space_at(std::string_view s, std::size_t i, std::size_t* len) {
    const auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = u(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
        *len = 1;
        return true;
    }
    if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) {
        *len = 2;
        return true;
    }
    if (i + 2 < s.size()) {
        unsigned char d = u(i + 1), e = u(i + 2);
        bool hit = (c == 0xE1 && d == 0x9A && e == 0x80) ||
                   (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) ||
                   (c == 0xE2 && d == 0x81 && e == 0x9F) || (c == 0xE3 && d == 0x80 && e == 0x80);
        if (hit) {
            *len = 3;
            return true;
        }
    }
    return false;
}

}  // namespace

Chain chain_of(std::string_view dotted) {
    Chain out;
    const std::string text = common::trim(dotted);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string::npos) dot = text.size();
        if (dot > start) out.push_back({"?", text.substr(start, dot - start)});
        start = dot + 1;
    }
    return out;
}

std::string module_skeleton(std::string_view source) {
    pyast::ParseResult r = pyast::parse(source);
    if (!r.ok()) return "(unparseable: " + r.error().message + ")";
    const std::vector<std::string_view> lines = split_lf(source);

    std::string out;
    // Explicit stack of (body, next index, prefix): class nesting is bounded by CPython's
    // indentation limit, but nothing here should depend on that.
    struct Frame {
        std::span<const Node* const> body;
        std::size_t next;
        std::string prefix;
    };
    std::vector<Frame> stack;
    stack.push_back({r.tree().root().body(), 0, ""});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next >= f.body.size()) {
            stack.pop_back();
            continue;
        }
        const Node* st = f.body[f.next++];
        if (!st->is_def()) continue;
        std::string sig = common::trim(line_at(lines, st->lineno));
        if (!sig.empty() && sig.back() == ':') sig.pop_back();
        if (!out.empty()) out.push_back('\n');
        out += f.prefix;
        out += st->name;
        out += "  \u00b7  ";
        out += sig;
        out += "  [lines " + std::to_string(st->lineno) + "-" + std::to_string(st->end_lineno) + "]";
        if (st->kind == Kind::ClassDef) {
            std::string prefix = f.prefix + std::string(st->name) + ".";
            stack.push_back({st->body(), 0, std::move(prefix)});  // invalidates f
        }
    }
    return out.empty() ? "(no definitions)" : out;
}

std::string normalize_proposal(std::string_view proposed) {
    std::vector<std::string_view> lines = split_lf(proposed);
    for (auto& line : lines)
        if (!line.empty() && std::all_of(line.begin(), line.end(), is_tab_or_space)) line = {};

    bool have_margin = false;
    std::string_view margin;
    for (std::string_view line : lines) {
        if (line.empty()) continue;
        std::string_view ws = lead_ws(line);
        if (!have_margin) {
            margin = ws;
            have_margin = true;
            continue;
        }
        std::size_t n = 0;
        while (n < margin.size() && n < ws.size() && margin[n] == ws[n]) ++n;
        margin = margin.substr(0, n);
    }
    if (!margin.empty())
        for (auto& line : lines)
            if (line.substr(0, margin.size()) == margin) line.remove_prefix(margin.size());

    std::string text = join_lf(lines);
    std::size_t a = text.find_first_not_of('\n');
    if (a == std::string::npos) return {};
    std::size_t b = text.find_last_not_of('\n');
    return text.substr(a, b - a + 1);
}

std::string splice(std::string_view source, const Chain& chain, std::string_view proposed) {
    const pyast::Tree base = parse_or_fail(source);
    const Node* old = common::locate_chain(base, chain);
    if (!is_function(old)) refuse(common::chain_dotted(chain) + " not found");

    const std::string proposal = normalize_proposal(proposed);
    const pyast::Tree prop = parse_or_fail(proposal);
    const auto prop_body = prop.root().body();
    if (prop_body.size() != 1 || !is_function(prop_body[0])) refuse("proposal must be exactly one function definition");
    if (prop_body[0]->name != chain.back().name)
        refuse("proposal defines '" + std::string(prop_body[0]->name) + "', expected '" + chain.back().name + "'");

    const std::vector<std::string_view> lines = split_lf(source);
    const std::size_t before = clamp_count(lines, first_line_incl_decorators(*old) - 1L);
    const std::size_t after = std::max(before, clamp_count(lines, old->end_lineno));
    const std::string_view indent = lead_ws(line_at(lines, old->lineno));

    std::vector<std::string> out;
    out.reserve(lines.size() + 64);
    out.insert(out.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    append_indented(out, proposal, indent);
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(after), lines.end());
    std::string result = join_lf(out);
    require_parses(result);
    return result;
}

std::string add_definition(std::string_view source, std::string_view scope, std::string_view proposed) {
    const std::string proposal = normalize_proposal(proposed);
    const pyast::Tree prop = parse_or_fail(proposal);
    const auto prop_body = prop.root().body();
    if (prop_body.size() != 1 || !prop_body[0]->is_def()) refuse("addition must be exactly one def or class");
    const std::string name(prop_body[0]->name);

    const pyast::Tree base = parse_or_fail(source);
    std::string result;
    if (scope.empty()) {
        if (common::locate_chain(base, Chain{{"?", name}}))
            refuse("'" + name + "' already exists at module scope \u2014 use changes to replace it");
        std::size_t end = source.find_last_not_of('\n');
        result.reserve(source.size() + proposal.size() + 4);
        result.append(source.substr(0, end == std::string_view::npos ? 0 : end + 1));
        result.append("\n\n\n").append(proposal).push_back('\n');
    } else {
        const std::string scope_text(scope);
        const Node* cls = common::locate_chain(base, chain_of(scope));
        if (!cls || cls->kind != Kind::ClassDef) refuse("class '" + scope_text + "' not found");
        for (const Node* st : cls->body())
            if (st->is_def() && st->name == name)
                refuse("'" + scope_text + "." + name + "' already exists \u2014 use changes to replace it");

        const std::vector<std::string_view> lines = split_lf(source);
        const auto body = cls->body();
        const std::string_view indent = body.empty() ? std::string_view() : lead_ws(line_at(lines, body[0]->lineno));
        const std::size_t end = clamp_count(lines, cls->end_lineno);
        std::vector<std::string> out;
        out.reserve(lines.size() + 64);
        out.insert(out.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(end));
        out.emplace_back();
        append_indented(out, proposal, indent);
        out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
        result = join_lf(out);
    }
    require_parses(result);
    return result;
}

ImportsResult ensure_imports(std::string_view source, const std::vector<std::string>& wanted) {
    const pyast::Tree base = parse_or_fail(source);
    const std::vector<std::string_view> lines = split_lf(source);

    std::unordered_set<std::string> present;
    present.reserve(lines.size());
    for (std::string_view line : lines) present.insert(common::trim(line));

    std::vector<std::string> queued;
    for (const std::string& entry : wanted) {
        std::string text = common::trim(entry);
        if (text.empty() || present.count(text)) continue;
        pyast::ParseResult r = pyast::parse(text);
        if (!r.ok()) continue;
        const auto body = r.tree().root().body();
        if (body.size() != 1 || (body[0]->kind != Kind::Import && body[0]->kind != Kind::ImportFrom)) continue;
        queued.push_back(std::move(text));
    }
    if (queued.empty()) return {std::string(source), {}};

    // The last top-level import wins; a leading constant expression (the docstring) counts only
    // until some point has been set.
    int point = -1;
    for (const Node* st : base.root().body()) {
        if (st->kind == Kind::Import || st->kind == Kind::ImportFrom) {
            point = st->end_lineno;
        } else if (st->kind == Kind::Expr && point < 0) {
            const Node* v = st->value();
            if (v && v->kind == Kind::Constant) point = st->end_lineno;
        }
    }
    const std::size_t at = clamp_count(lines, std::max(point, 0));

    std::vector<std::string_view> out;
    out.reserve(lines.size() + queued.size());
    out.insert(out.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), queued.begin(), queued.end());
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end());
    std::string result = join_lf(out);
    require_parses(result);
    return {std::move(result), std::move(queued)};
}

std::vector<std::string> traceback_focus(std::string_view source, std::string_view evidence) {
    // The last "line <ws>+<digits>" ("line" may end a longer word). Numbers too large for an
    // int saturate: no definition reaches that far.
    long long target = -1;
    for (std::size_t pos = evidence.find("line"); pos != std::string_view::npos; pos = evidence.find("line", pos + 1)) {
        std::size_t i = pos + 4, len = 0;
        std::size_t ws_start = i;
        while (i < evidence.size() && is_space_at(evidence, i, &len)) i += len;
        if (i == ws_start) continue;
        std::size_t d = i;
        long long value = 0;
        while (d < evidence.size() && evidence[d] >= '0' && evidence[d] <= '9') {
            value = std::min<long long>(value * 10 + (evidence[d] - '0'), INT_MAX);
            ++d;
        }
        if (d == i) continue;
        target = value;
    }
    if (target < 0) return {};

    pyast::ParseResult r = pyast::parse(source);
    if (!r.ok()) return {};
    const int line = static_cast<int>(target);

    // Breadth-first, outer before inner, as the tie-break between equal spans needs.
    std::vector<const Node*> hits;
    std::deque<const Node*> queue{&r.tree().root()};
    while (!queue.empty()) {
        const Node* n = queue.front();
        queue.pop_front();
        if (n->is_def() && n->lineno <= line && n->end_lineno >= line) hits.push_back(n);
        for (const Node* c : n->children) queue.push_back(c);
    }
    if (hits.empty()) return {};

    const auto span = [](const Node* n) { return n->end_lineno - n->lineno; };
    const Node* leaf = nullptr;
    for (const Node* n : hits)
        if (!leaf || span(n) < span(leaf)) leaf = n;
    const Node* owner = nullptr;
    for (const Node* n : hits)
        if (n != leaf && n->kind == Kind::ClassDef && (!owner || span(n) < span(owner))) owner = n;
    if (owner) return {std::string(owner->name) + "." + std::string(leaf->name)};
    return {std::string(leaf->name)};
}

}  // namespace tarvik::agents
