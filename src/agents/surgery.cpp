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

// A module's lines as CPython counts them: a line ends at CR LF, LF or a lone CR. Each keeps
// its own terminator, so a rebuild gives back every untouched byte whatever mix of endings the
// file has, and line i here is line i of the tree. A leading byte-order mark is kept apart: it
// is the encoding mark, not text of line 1.
struct Lines {
    std::string_view bom;
    std::vector<std::string_view> text;  // without terminators
    std::vector<std::string_view> eol;   // "\r\n", "\n", "\r"; "" only for a last line without one

    explicit Lines(std::string_view s) {
        if (s.substr(0, 3) == "\xEF\xBB\xBF") {
            bom = s.substr(0, 3);
            s.remove_prefix(3);
        }
        std::size_t start = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '\n' && s[i] != '\r') continue;
            const std::size_t len = s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
            text.push_back(s.substr(start, i - start));
            eol.push_back(s.substr(i, len));
            i += len - 1;
            start = i + 1;
        }
        if (start < s.size()) {
            text.push_back(s.substr(start));
            eol.emplace_back();
        }
    }
    std::size_t size() const { return text.size(); }
    bool ends_with_break() const { return eol.empty() || !eol.back().empty(); }

    // The terminator for new lines written near line `lineno`: LF, as in every edit, unless the
    // text there ends its lines with a lone CR. Then CR: an LF after a CR would merge with it
    // into one CR LF break and shift every line below.
    std::string_view eol_near(int lineno) const {
        std::string_view e;
        if (lineno >= 1 && static_cast<std::size_t>(lineno) <= size()) e = eol[static_cast<std::size_t>(lineno) - 1];
        for (std::size_t i = 0; e.empty() && i < eol.size(); ++i) e = eol[i];
        return e == "\r" ? "\r" : "\n";
    }

    // The text with lines [from, to) (0-based) replaced by `block`, each block line ended with
    // `nl`. A file that had no final line break still has none. Where a lone CR and an LF would
    // meet across the edit's edges they would read as one CR LF break and swallow a line, so the
    // break there is chosen not to merge.
    template <class Seq>
    std::string rebuild(std::size_t from, std::size_t to, const Seq& block, std::string_view nl) const {
        std::string out;
        std::size_t total = bom.size() + 2 * (block.size() + 1);
        for (std::size_t i = 0; i < size(); ++i) total += text[i].size() + eol[i].size();
        for (const auto& b : block) total += std::string_view(b).size();
        out.reserve(total);
        out.append(bom);
        for (std::size_t i = 0; i < from; ++i) out.append(text[i]).append(eol[i]);
        if (from > 0 && eol[from - 1].empty() && !block.empty()) out.append(nl);
        const bool suffix_starts_lf = to < size() && text[to].empty() && !eol[to].empty() && eol[to].front() == '\n';
        std::string_view last;
        for (std::size_t i = 0; i < block.size(); ++i) {
            std::string_view line(block[i]);
            // A CR LF proposal's CR ends its line already where lines end with a lone CR.
            if (nl == "\r" && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            std::string_view t = nl;
            if (line.empty() && t == "\n" && !out.empty() && out.back() == '\r') t = "\r";
            if (t == "\r" && i + 1 == block.size() && suffix_starts_lf) t = "\r\n";
            out.append(line).append(t);
            last = t;
        }
        for (std::size_t i = to; i < size(); ++i) out.append(text[i]).append(eol[i]);
        if (!ends_with_break() && to >= size() && !block.empty()) out.resize(out.size() - last.size());
        return out;
    }
};

bool is_tab_or_space(char c) { return c == ' ' || c == '\t'; }

// The leading run of spaces and tabs.
std::string_view lead_ws(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && is_tab_or_space(line[i])) ++i;
    return line.substr(0, i);
}

// Python's `line.strip() == ""` (Unicode white space, CR included).
bool is_blank(std::string_view line) { return common::trim(line).empty(); }

// Lines and tree count alike, so these only guard against a tree that disagrees with its own
// text (which the final checks would then refuse).
std::string_view line_at(const Lines& lines, int lineno) {
    if (lineno < 1 || static_cast<std::size_t>(lineno) > lines.size()) return {};
    return lines.text[static_cast<std::size_t>(lineno) - 1];
}
std::size_t clamp_count(const Lines& lines, long n) {
    if (n < 0) return 0;
    return std::min(static_cast<std::size_t>(n), lines.size());
}

[[noreturn]] void refuse(const std::string& message) { throw SurgeryError(SurgeryError::Kind::Refused, message); }

std::string megabytes(std::size_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

void check_module_size(std::string_view source) {
    if (source.size() > MAX_MODULE_BYTES)
        refuse("module too large (" + std::to_string(source.size()) + " bytes; the limit is " +
               megabytes(MAX_MODULE_BYTES) + ")");
}
void check_proposal_size(std::size_t bytes) {
    if (bytes > MAX_PROPOSAL_BYTES)
        refuse("proposal too large (" + std::to_string(bytes) + " bytes; the limit is " + megabytes(MAX_PROPOSAL_BYTES) +
               ")");
}

pyast::Tree parse_or_fail(std::string_view text) {
    pyast::ParseResult r = pyast::parse(text);
    if (!r.ok()) throw SurgeryError(SurgeryError::Kind::Syntax, r.error().message);
    return std::move(r.tree());
}

// The final check of every edit: the result must compile to bytecode, not only parse (a late
// `from __future__` import parses but never runs). The tree is for the landing check.
pyast::Tree compile_or_fail(std::string_view text) {
    pyast::Tree tree = parse_or_fail(text);
    if (auto err = pyast::compile_error(text)) throw SurgeryError(SurgeryError::Kind::Syntax, err->message);
    return tree;
}

// Proposals are LLM text cut at LF: a lone CR inside one is made an LF first, or it would be a
// line break the tree counts but the edit does not. A CR before an LF stays with its line.
std::string lf_text(std::string_view s) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) out[i] = '\n';
    return out;
}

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
    if (source.size() > MAX_MODULE_BYTES)
        return "(unparseable: module too large, " + std::to_string(source.size()) + " bytes; the limit is " +
               megabytes(MAX_MODULE_BYTES) + ")";
    pyast::ParseResult r = pyast::parse(source);
    if (!r.ok()) return "(unparseable: " + r.error().message + ")";
    const Lines lines(source);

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
    check_module_size(source);
    check_proposal_size(proposed.size());
    const pyast::Tree base = parse_or_fail(source);
    const Node* old = common::locate_chain(base, chain);
    if (!is_function(old)) refuse(common::chain_dotted(chain) + " not found");

    const std::string proposal = normalize_proposal(lf_text(proposed));
    const pyast::Tree prop = parse_or_fail(proposal);
    const auto prop_body = prop.root().body();
    if (prop_body.size() != 1 || !is_function(prop_body[0])) refuse("proposal must be exactly one function definition");
    if (prop_body[0]->name != chain.back().name)
        refuse("proposal defines '" + std::string(prop_body[0]->name) + "', expected '" + chain.back().name + "'");

    const Lines lines(source);
    const std::size_t before = clamp_count(lines, first_line_incl_decorators(*old) - 1L);
    const std::size_t after = std::max(before, clamp_count(lines, old->end_lineno));
    const std::string_view indent = lead_ws(line_at(lines, old->lineno));

    std::vector<std::string> block;
    append_indented(block, proposal, indent);
    std::string result = lines.rebuild(before, after, block, lines.eol_near(old->lineno));
    const pyast::Tree tree = compile_or_fail(result);
    // The definition found under the chain afterwards must be the one just written, where it
    // was written; anything else means the text was cut at the wrong lines.
    const Node* now = common::locate_chain(tree, chain);
    const int first_new = static_cast<int>(before) + 1, last_new = static_cast<int>(before + block.size());
    if (!is_function(now) || first_line_incl_decorators(*now) < first_new || now->end_lineno > last_new)
        refuse("the edit did not land on " + common::chain_dotted(chain) + "; the module was left unchanged");
    return result;
}

namespace {

// Text of a class whose body sits on its header line ("class A: pass"), as a block: the header
// up to its colon, then the body statements on a line of their own. Empty when the class is
// not all on one line (such a body is refused rather than guessed at).
std::vector<std::string> expand_one_line_class(const Lines& lines, const Node& cls, std::string_view body_indent) {
    if (cls.lineno != cls.end_lineno) return {};
    const auto body = cls.body();
    const std::string_view line = line_at(lines, cls.lineno);
    const auto first = static_cast<std::size_t>(body.front()->col_offset);
    if (first > line.size()) return {};
    std::string header = common::trim_right(line.substr(0, first));
    std::string rest(line.substr(first));
    return {std::move(header), std::string(body_indent) + rest};
}

}  // namespace

std::string add_definition(std::string_view source, std::string_view scope, std::string_view proposed) {
    check_module_size(source);
    check_proposal_size(proposed.size());
    const std::string proposal = normalize_proposal(lf_text(proposed));
    const pyast::Tree prop = parse_or_fail(proposal);
    const auto prop_body = prop.root().body();
    if (prop_body.size() != 1 || !prop_body[0]->is_def()) refuse("addition must be exactly one def or class");
    const std::string name(prop_body[0]->name);

    const pyast::Tree base = parse_or_fail(source);
    const Lines lines(source);
    std::string result;
    Chain landed;
    if (scope.empty()) {
        if (common::locate_chain(base, Chain{{"?", name}}))
            refuse("'" + name + "' already exists at module scope \u2014 use changes to replace it");
        // Trailing empty lines give way to the usual two blank lines before the definition.
        std::size_t keep = lines.size();
        while (keep > 0 && lines.text[keep - 1].empty()) --keep;
        std::vector<std::string> block(keep > 0 ? 2 : 3);
        append_indented(block, proposal, "");
        const std::string_view nl = lines.eol_near(1);
        // The kept last line gets its break back when it was the file's last.
        Lines kept = lines;
        kept.text.resize(keep);
        kept.eol.resize(keep);
        result = kept.rebuild(keep, keep, block, nl);
        if (!result.empty() && !common::ends_with(result, nl)) result.append(nl);
        landed = {{"?", name}};
    } else {
        const std::string scope_text(scope);
        const Chain scope_chain = chain_of(scope);
        const Node* cls = common::locate_chain(base, scope_chain);
        if (!cls || cls->kind != Kind::ClassDef) refuse("class '" + scope_text + "' not found");
        for (const Node* st : cls->body())
            if (st->is_def() && st->name == name)
                refuse("'" + scope_text + "." + name + "' already exists \u2014 use changes to replace it");

        const auto body = cls->body();
        const std::string_view nl = lines.eol_near(cls->lineno);
        std::vector<std::string> block;
        std::size_t from = clamp_count(lines, cls->end_lineno), to = from;
        std::string indent;
        if (!body.empty() && body.front()->lineno == cls->lineno) {
            // "class A: pass": the body moves onto a line of its own so the method can follow it.
            std::string_view class_indent = lead_ws(line_at(lines, cls->lineno));
            indent = std::string(class_indent) + (class_indent.find('\t') != std::string_view::npos ? "\t" : "    ");
            block = expand_one_line_class(lines, *cls, indent);
            if (block.empty())
                refuse("class '" + scope_text + "' has its body on the header line; write it as a block first");
            from = clamp_count(lines, cls->lineno - 1L);
        } else {
            indent = body.empty() ? std::string() : std::string(lead_ws(line_at(lines, body[0]->lineno)));
        }
        block.emplace_back();
        append_indented(block, proposal, indent);
        result = lines.rebuild(from, to, block, nl);
        landed = scope_chain;
        landed.push_back({"?", name});
    }
    const pyast::Tree tree = compile_or_fail(result);
    const Node* now = common::locate_chain(tree, landed);
    if (!now || !now->is_def() || now->kind != prop_body[0]->kind)
        refuse("the addition did not land " + (scope.empty() ? std::string("at module scope") : "in class '" + std::string(scope) + "'") +
               "; the module was left unchanged");
    return result;
}

namespace {
bool is_future_import(const Node* st) {
    return st->kind == Kind::ImportFrom && st->level == 0 && st->module == "__future__";
}
}  // namespace

ImportsResult ensure_imports(std::string_view source, const std::vector<std::string>& wanted) {
    check_module_size(source);
    std::size_t wanted_bytes = 0;
    for (const std::string& w : wanted) wanted_bytes += w.size();
    check_proposal_size(wanted_bytes);
    const pyast::Tree base = parse_or_fail(source);
    const Lines lines(source);

    std::unordered_set<std::string> present;
    present.reserve(lines.size());
    for (std::string_view line : lines.text) present.insert(common::trim(line));

    std::vector<std::string> futures, others, accepted;
    for (const std::string& entry : wanted) {
        std::string text = common::trim(entry);
        if (text.empty() || present.count(text)) continue;
        // One line each: a CR inside would end the line for Python but not for the lookup above.
        if (text.find_first_of("\r\n") != std::string::npos) continue;
        pyast::ParseResult r = pyast::parse(text);
        if (!r.ok()) continue;
        const auto body = r.tree().root().body();
        if (body.size() != 1 || (body[0]->kind != Kind::Import && body[0]->kind != Kind::ImportFrom)) continue;
        accepted.push_back(text);
        (is_future_import(body[0]) ? futures : others).push_back(std::move(text));
    }
    if (futures.empty() && others.empty()) return {std::string(source), {}};

    // Future imports must come first: after the docstring and the future imports already there.
    // Everything else goes after the last top-level import; a leading constant expression (the
    // docstring) counts only until some point has been set.
    const auto top = base.root().body();
    int future_point = 0;
    std::size_t lead = 0;
    if (!top.empty() && top[0]->kind == Kind::Expr && top[0]->value() && top[0]->value()->kind == Kind::Constant &&
        top[0]->value()->const_kind == pyast::ConstKind::Str)
        future_point = top[lead++]->end_lineno;
    while (lead < top.size() && is_future_import(top[lead])) future_point = top[lead++]->end_lineno;
    int point = -1;
    for (const Node* st : top) {
        if (st->kind == Kind::Import || st->kind == Kind::ImportFrom) {
            point = st->end_lineno;
        } else if (st->kind == Kind::Expr && point < 0) {
            const Node* v = st->value();
            if (v && v->kind == Kind::Constant) point = st->end_lineno;
        }
    }
    const std::size_t fat = clamp_count(lines, future_point);
    const std::size_t at = std::max(fat, clamp_count(lines, std::max(point, 0)));

    std::vector<std::string_view> block(futures.begin(), futures.end());
    std::string result;
    const std::string_view nl = lines.eol_near(static_cast<int>(std::max<std::size_t>(at, 1)));
    if (others.empty() || fat == at) {
        block.insert(block.end(), others.begin(), others.end());
        result = lines.rebuild(fat, fat, block, nl);
    } else {
        // Two insertion points: the later one first, so the earlier line numbers stay valid.
        const std::string step = lines.rebuild(at, at, others, nl);
        result = Lines(step).rebuild(fat, fat, block, nl);
    }
    const pyast::Tree tree = compile_or_fail(result);
    // Every inserted line must be a top-level import statement of the result, where it was put.
    std::unordered_set<int> top_imports;
    for (const Node* st : tree.root().body())
        if (st->kind == Kind::Import || st->kind == Kind::ImportFrom) top_imports.insert(st->lineno);
    auto landed = [&](std::size_t first_line, std::size_t count) {
        for (std::size_t k = 0; k < count; ++k)
            if (!top_imports.count(static_cast<int>(first_line + k))) return false;
        return true;
    };
    const bool split = !(others.empty() || fat == at);
    const bool ok = split ? landed(fat + 1, futures.size()) && landed(at + futures.size() + 1, others.size())
                          : landed(fat + 1, futures.size() + others.size());
    if (!ok) refuse("the import lines did not land as top-level imports; the module was left unchanged");
    return {std::move(result), std::move(accepted)};
}

std::vector<std::string> traceback_focus(std::string_view source, std::string_view evidence) {
    // The last "line <ws>+<digits>" ("line" may end a longer word). Numbers too large for an
    // int saturate: no definition reaches that far.
    long long target = -1;
    if (evidence.size() > MAX_MODULE_BYTES) return {};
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
    if (target < 0 || source.size() > MAX_MODULE_BYTES) return {};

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
