// libFuzzer target for code surgery: every operation on arbitrary module text, chains,
// proposals, scopes, import lines and tracebacks.
//
// Input: up to four parts separated by the byte 0x1E (ASCII record separator, which Python code
// never holds): MODULE \x1e CHAIN \x1e PROPOSAL \x1e EXTRA. EXTRA serves as the class scope (its
// first line), the wanted import lines (all its lines) and the traceback evidence. Beyond the
// given chain, every definition the module really has is also spliced, with the fuzzed proposal,
// with its own text and with the proposal renamed to it, so that mutations reach the
// re-indentation and rejoin paths rather than stopping at "not found".
//
// What counts as a finding: a crash or sanitizer report; any exception other than SurgeryError;
// an edit that returns text which does not parse; an edit that changes bytes outside the lines it
// owns, counted as CPython counts lines (line endings and the final line break must survive);
// more than one focus answer.
#include "agents/surgery.hpp"
#include "common/chain.hpp"
#include "common/pyast.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace pyast = tarvik::common::pyast;
namespace agents = tarvik::agents;
using tarvik::common::Chain;

namespace {

[[noreturn]] void finding(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "surgery_fuzz: %s\n%.*s\n", what, static_cast<int>(std::min<std::size_t>(detail.size(), 4000)),
                 detail.data());
    std::abort();
}

void must_parse(const std::string& text, const char* op) {
    auto r = pyast::parse(text);
    if (!r.ok()) finding(op, r.error().message + "\n---\n" + text);
}

// Byte offset of the start of line `n` (1-based) as CPython counts lines (CR LF, LF or a lone
// CR end one; a leading byte-order mark comes before line 1); text.size() + 1 past the last
// line, so that "everything after line n" is text.substr(min(offset, size)).
std::size_t line_offset(std::string_view text, long n) {
    std::size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    for (long i = 1; i < n; ++i) {
        const std::size_t br = text.find_first_of("\r\n", pos);
        if (br == std::string_view::npos) return text.size() + 1;
        pos = br + (text[br] == '\r' && br + 1 < text.size() && text[br + 1] == '\n' ? 2 : 1);
    }
    return pos;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

template <class Fn>
bool attempt(Fn&& fn) {
    try {
        fn();
        return true;
    } catch (const agents::SurgeryError& e) {
        if (std::string_view(e.what()).empty() && e.kind == agents::SurgeryError::Kind::Syntax) finding("empty syntax message");
        return false;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        finding("unexpected exception", e.what());
    }
}

struct Def {
    Chain chain;
    const pyast::Node* node;
};

// Every def/class reachable through direct bodies, as the skeleton lists them.
std::vector<Def> direct_defs(const pyast::Tree& tree) {
    std::vector<Def> out;
    std::vector<Def> stack{{{}, &tree.root()}};
    while (!stack.empty()) {
        Def cur = stack.back();
        stack.pop_back();
        for (const pyast::Node* st : cur.node->body()) {
            if (!st->is_def()) continue;
            Def d{cur.chain, st};
            d.chain.push_back({"?", std::string(st->name)});
            // A name defined twice: the chain reaches only the first, so only that one is checked.
            if (tarvik::common::locate_chain(tree, d.chain) != st) continue;
            out.push_back(d);
            if (st->kind == pyast::Kind::ClassDef) stack.push_back(d);
        }
    }
    return out;
}

void check_splice(const std::string& module, const Def* def, const Chain& chain, const std::string& proposal) {
    std::string out;
    if (!attempt([&] { out = agents::splice(module, chain, proposal); })) return;
    must_parse(out, "splice result does not parse");
    if (!def) return;
    int first = def->node->lineno;
    for (int l : def->node->decorator_lines()) first = std::min(first, l);
    const std::size_t a = std::min(line_offset(module, first), module.size());
    const std::size_t b = std::min(line_offset(module, def->node->end_lineno + 1L), module.size() + 1);
    const std::string_view before = std::string_view(module).substr(0, a);
    const std::string_view after = b > module.size() ? std::string_view() : std::string_view(module).substr(b);
    if (!starts_with(out, before) || !ends_with(out, after) || out.size() < before.size() + after.size())
        finding("splice changed bytes outside its span", module + "\n---\n" + out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return -1;  // reject: bigger inputs only slow the search down
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < 3) {
        std::size_t sep = input.find('\x1e', start);
        if (sep == std::string_view::npos) break;
        parts.emplace_back(input.substr(start, sep - start));
        start = sep + 1;
    }
    parts.emplace_back(input.substr(start));
    parts.resize(4);
    const std::string& module = parts[0];
    const std::string& chain_text = parts[1];
    const std::string& proposal = parts[2];
    const std::string& extra = parts[3];

    // chain_of: no empty names, never more pieces than dots + 1.
    const Chain given = agents::chain_of(chain_text);
    for (const auto& link : given)
        if (link.name.empty() || link.kind != "?") finding("chain_of gave an empty or kinded link", chain_text);

    const std::string skeleton = agents::module_skeleton(module);
    auto parsed = pyast::parse(module);
    if (parsed.ok() == starts_with(skeleton, "(unparseable: ")) finding("skeleton disagrees with the parser", module);

    check_splice(module, nullptr, given, proposal);

    std::vector<Def> defs;
    if (parsed.ok()) defs = direct_defs(parsed.tree());
    if (defs.size() > 6) defs.resize(6);
    for (const Def& d : defs) {
        check_splice(module, &d, d.chain, proposal);
        if (d.node->kind == pyast::Kind::ClassDef) continue;
        // Its own text back (decorators included), and the fuzzed proposal renamed to it.
        const std::size_t a = line_offset(module, d.node->first_line_with_decorators());
        const std::size_t b = std::min(line_offset(module, d.node->end_lineno + 1L), module.size());
        if (a < b) check_splice(module, &d, d.chain, module.substr(a, b - a));
        auto p = pyast::parse(agents::normalize_proposal(proposal));
        if (p.ok() && p.tree().root().body().size() == 1) {
            const pyast::Node* pd = p.tree().root().body()[0];
            if (pd->kind == pyast::Kind::FunctionDef || pd->kind == pyast::Kind::AsyncFunctionDef) {
                const std::string norm = agents::normalize_proposal(proposal);
                const std::size_t name_at = p.tree().line_offset(pd->lineno) + static_cast<std::size_t>(pd->col_offset);
                const std::size_t name_pos = norm.find(std::string(pd->name), name_at);
                if (name_pos != std::string::npos) {
                    std::string renamed = norm;
                    renamed.replace(name_pos, pd->name.size(), d.chain.back().name);
                    check_splice(module, &d, d.chain, renamed);
                }
            }
        }
    }

    // add_definition at module scope, at the fuzzed scope and in each class.
    const std::string scope = extra.substr(0, extra.find('\n'));
    std::vector<std::string> scopes = {"", scope};
    for (const Def& d : defs)
        if (d.node->kind == pyast::Kind::ClassDef) scopes.push_back(tarvik::common::chain_dotted(d.chain));
    for (const std::string& s : scopes) {
        std::string out;
        if (!attempt([&] { out = agents::add_definition(module, s, proposal); })) continue;
        must_parse(out, "add_definition result does not parse");
        if (s.empty()) {
            const std::size_t keep = module.find_last_not_of("\r\n");
            if (!starts_with(out, std::string_view(module).substr(0, keep == std::string::npos ? 0 : keep + 1)) ||
                !ends_with(out, "\n"))
                finding("module-scope addition lost the module's text", module + "\n---\n" + out);
        } else if (!parsed.ok()) {
            finding("addition succeeded on an unparseable module", module);
        }
    }

    // ensure_imports with every line of EXTRA (and the proposal's lines) as wanted entries.
    std::vector<std::string> wanted;
    for (const std::string* src : {&extra, &proposal}) {
        std::size_t s = 0;
        while (s <= src->size() && wanted.size() < 32) {
            std::size_t lf = src->find('\n', s);
            if (lf == std::string::npos) lf = src->size();
            wanted.push_back(src->substr(s, lf - s));
            s = lf + 1;
        }
    }
    agents::ImportsResult imp;
    if (attempt([&] { imp = agents::ensure_imports(module, wanted); })) {
        std::size_t added = 0;
        for (const auto& l : imp.inserted) added += l.size() + 1;
        // One byte more at most: a CR LF chosen where a lone CR and an LF would otherwise merge.
        if (imp.source.size() < module.size() + added || imp.source.size() > module.size() + added + 1)
            finding("ensure_imports changed more than it inserted", module);
        if (imp.inserted.empty() ? imp.source != module : false) finding("ensure_imports changed the source");
        if (!imp.inserted.empty()) must_parse(imp.source, "ensure_imports result does not parse");
    }

    // traceback_focus: the fuzzed evidence and a line inside each definition.
    if (agents::traceback_focus(module, extra).size() > 1) finding("focus gave more than one chain");
    for (const Def& d : defs) {
        auto f = agents::traceback_focus(module, "  File \"x.py\", line " + std::to_string(d.node->end_lineno) + ", in x");
        if (f.size() != 1) finding("focus missed a line inside a definition", module);
    }
    return 0;
}
