// The builder step: a new version of the product, entirely in memory. Without a base the builder
// writes the whole file; with one it answers with a change set that code surgery applies to the
// complete base, so no prompt limit ever truncates the product. Every attempt is judged by
// applying it and byte-compiling the result; the accepted candidate then passes the gates once.
#include "agents/orchestrator.hpp"

#include "agents/evolution.hpp"
#include "agents/orchestrator_prompts.hpp"
#include "agents/surgery.hpp"
#include "common/atomic_file.hpp"
#include "common/diff.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "kgraph/memory.hpp"
#include "project_model/designations.hpp"

#include <QDir>
#include <QTemporaryDir>

#include <chrono>

namespace tarvik::agents {

using common::cp_len;
using common::cp_prefix;
using common::GateResult;
using common::trim;

namespace {

constexpr std::size_t MAX_PLAN_TARGETS = 40;
constexpr std::size_t MAX_GRAPH_NAMES = 30;
constexpr std::size_t MAX_CALLER_TARGETS = 12;

// Splits on '\n' only, so a '\r' stays at the end of its line. Text ending in a newline gives a
// trailing empty element: "a\nb\n" → {"a", "b", ""}. An empty string gives one empty line, never
// an empty vector.
std::vector<std::string> split_lf(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = s.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

// Builds a unified diff between the two texts with 3 lines of context, labelled "before" and
// "after", and joins it with newlines.
std::string product_diff(const std::string& before, const std::string& after) {
    return common::join(common::unified_diff(split_lf(before), split_lf(after), "before", "after", 3, ""), "\n");
}

// A missing key or a non-array value gives an empty list. Each element goes through as_text, so a
// non-string element becomes its JSON text rather than being dropped.
std::vector<std::string> texts_of(const Json& reply, const char* key) {
    std::vector<std::string> out;
    if (auto it = reply.find(key); it != reply.end() && it->is_array())
        for (const Json& v : *it) out.push_back(as_text(v));
    return out;
}

// True only for a string value that still has content after trim. A number, object or
// whitespace-only string under the key counts as no code.
bool has_code(const Json& reply, const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() && !trim(it->get<std::string>()).empty();
}

// Strips every character found in chars from both ends. For example " | ok | " with " |" gives
// "ok". Input made only of those characters gives "".
std::string trim_chars(const std::string& s, std::string_view chars) {
    std::size_t a = s.find_first_not_of(chars);
    if (a == std::string::npos) return "";
    std::size_t b = s.find_last_not_of(chars);
    return s.substr(a, b - a + 1);
}

}  // namespace

// Compiles a candidate without touching the product file. A write failure comes back as a failed
// GateResult instead of an exception. The compile time is added to child time. The folder is a
// QTemporaryDir, which removes itself when this function returns.
GateResult Orchestrator::_compile_src(const std::string& source) {
    // A folder of our own rather than a bare file: py_compile writes a __pycache__ beside the
    // file, and that must go with it.
    QTemporaryDir dir(QDir::tempPath() + "/tarvik_prod_XXXXXX");
    if (!dir.isValid()) return {false, "cannot create a temporary folder for compiling"};
    // A fixed file name is enough because the folder around it is unique to this call.
    const std::string path = dir.path().toStdString() + "/tarvik_prod_candidate.py";
    try {
        common::atomic_write(path, source);
    } catch (const common::FileError& e) {
        return {false, e.what()};
    }
    const auto t0 = std::chrono::steady_clock::now();
    GateResult r = common::gate_compile(path, as_text(_spec_member("interpreter")), &_stop, _sandbox());
    _add_child(std::chrono::steady_clock::now() - t0);
    // This runs after the compile, so a stop requested while compiling raises OrchestratorStopped
    // even though a result r exists.
    _check();
    return r;
}

// Needs a directive or user guidance. An empty stored "source" means there is no base, so the
// whole file is built from scratch; any base goes through the change-set path. Either way the
// function returns the resulting product source.
std::string Orchestrator::step_build(const std::string& guidance) {
    const std::string directive = trim(_pstr("directive"));
    if (directive.empty() && guidance.empty())
        throw OrchestratorError("no directive yet \u2014 run the mission agent first, or type guidance into the builder chat");
    const std::string base = _pstr("source");
    return base.empty() ? _build_scratch(directive, guidance) : _build_changeset(directive, guidance, base);
}

// One builder call asks for the whole file. Only a name ending in ".py" is compiled. A failed
// compile gets exactly one repair call and one recompile, and the exec gate runs only after
// compiling passes. The source is stored even when the gate fails.
std::string Orchestrator::_build_scratch(const std::string& directive, const std::string& guidance) {
    _ws("builder", "working: building the file from scratch\u2026", "working");
    const std::string guidance_block = guidance.empty() ? "" : "USER GUIDANCE:\n" + guidance;
    Json reply = _call("builder", prompts::fill(prompts::BUILD_FILE_USER,
                                                {{"directive", directive.empty() ? "(none \u2014 follow the user guidance)" : directive},
                                                 {"objectives", _objectives_json()},
                                                 {"evidence", _evidence() + _rejections()},
                                                 {"guidance", guidance_block}}));
    // The model's filename is only used when the product has no stored name yet.
    const std::string suggested = reply.contains("filename") ? trim(as_text(reply["filename"])) : "";
    // This throws before any product record is written, so a reply without a file leaves the
    // previous product untouched.
    if (!has_code(reply, "file")) throw OrchestratorError("builder returned no file");
    std::string source = reply["file"].get<std::string>();
    std::string name = _pstr("name");
    // The name is chosen in this order: the stored name, then the model's suggestion, then
    // "product.py".
    if (name.empty()) name = !suggested.empty() ? suggested : "product.py";

    std::string gate = "n/a", detail;
    // The gate records are reset first, so a name not ending in ".py" ends with gate "n/a" and no
    // detail instead of a value left from an earlier build.
    _pset("gate", gate);
    _pset("gate_detail", "");
    if (common::ends_with(name, ".py")) {
        GateResult c = _compile_src(source);
        if (!c.passed) {
            _ws("builder", "\n[compile failed \u2014 one repair attempt]\n" + c.message + "\n", "append");
            // If the repair reply carries no file, the same source is compiled again and fails the
            // same way.
            Json fix = _call("builder", prompts::fill(prompts::BUILD_FIX_USER, {{"error", c.message}, {"file", source}}));
            if (has_code(fix, "file")) source = fix["file"].get<std::string>();
            c = _compile_src(source);
        }
        gate = c.passed ? "pass" : "fail";
        detail = c.passed ? "" : c.message;
        if (!c.passed) {
            _ws("builder", "\n[gate FAIL]\n" + c.message + "\n", "append");
        } else {
            // The exec gate gets an empty designation list because a scratch build has no registry
            // chains to name.
            GateResult g = _gate_exec(source, {});
            gate = g.passed ? "pass" : "fail";
            // The gate message is kept as detail on a pass as well, capped at 1500 code points.
            detail = cp_prefix(g.message, 1500);
            _ws("builder", std::string("\n[exec gate] ") + (g.passed ? "ok" : "FAIL") + " \u2014 " + cp_prefix(g.message, 400) + "\n",
                "append");
        }
        _pset("gate", gate);
        _pset("gate_detail", detail);
    }
    const std::string summary = cp_prefix(reply.contains("summary") ? as_text(reply["summary"]) : "", 1500);
    _pset("name", name);
    _pset("source", source);
    _pset("summary", summary);
    // A scratch build has no base, so the diff is cleared and no touched chains are recorded.
    _pset("diff", "");
    _pset("touched", Json::array());
    _persist_product();
    _ws("builder", "\u2500\u2500 " + name + " \u00b7 gate " + gate + " \u00b7 " + common::now_iso() + " \u2500\u2500\n" + source);
    _role_status("builder", "COMPLETED \u00b7 " + name + " \u00b7 gate " + gate + "\n\n" +
                                (summary.empty() ? "Built the delegated file." : summary));
    return source;
}

// Lists graph names for one module: "Class.method" for each class function, then the module-level
// functions. For example, class A with f and g plus function h gives "A.f", "A.g", "h". The list
// is empty without graph memory or when the module is not in the graph. It is cut to
// MAX_GRAPH_NAMES, so with many methods the module-level functions are dropped first.
std::vector<std::string> Orchestrator::_module_names_for_graph(const std::string& rel) {
    std::vector<std::string> names;
    kgraph::KGMemory* mem = kg();
    if (!mem) return names;
    const kgraph::GraphModule* mod = mem->graph().module(rel);
    if (!mod) return names;
    for (const auto& c : mod->classes)
        for (const auto& f : c.functions) names.push_back(c.name + "." + f.first);
    for (const auto& f : mod->functions) names.push_back(f.first);
    if (names.size() > MAX_GRAPH_NAMES) names.resize(MAX_GRAPH_NAMES);
    return names;
}

// Applies a model-written change set to the whole base. When the base is large, a planning call
// first picks targets. Graph context, caller code and pitfalls are gathered next. Then up to
// MAX_REPAIRS + 1 attempts are made, each one applied to a fresh copy of the base and judged by
// surgery errors and a compile. Only an accepted candidate that also passes the exec gate replaces
// the stored source; otherwise the base stays.
std::string Orchestrator::_build_changeset(const std::string& directive, const std::string& guidance,
                                           const std::string& base) {
    std::string name = _pstr("name");
    if (name.empty()) name = "product.py";
    const std::string rel = _pstr("rel");
    const std::string skeleton = module_skeleton(base);
    const std::string objectives = _objectives_json();
    const std::string evidence = _evidence() + _rejections();
    const std::string guidance_block = guidance.empty() ? "" : "USER GUIDANCE:\n" + guidance;
    const std::string directive_text = directive.empty() ? "(follow the user guidance)" : directive;
    // By default the prompt shows the complete base. Planning replaces this with resolved segments
    // only.
    std::string code = base, code_label = " (complete file)";

    std::vector<std::string> change_targets;
    // A base longer than MAX_INLINE_SRC code points is not sent whole. The model sees the skeleton
    // plus the segments it asked for, while the surgery below still runs on the full base.
    const bool planned = cp_len(base) > MAX_INLINE_SRC;
    // Graph memory is only consulted when the product has a module path under "rel".
    kgraph::KGMemory* mem = rel.empty() ? nullptr : kg();
    if (planned) {
        _ws("builder", "working: planning targets from the skeleton\u2026", "working");
        std::string plan_kg = "(no graph memory)";
        if (mem) plan_kg = mem->context_for(rel, _module_names_for_graph(rel));
        Json plan = _call("builder", prompts::fill(prompts::PLAN_TARGETS_USER, {{"directive", directive_text},
                                                                               {"objectives", objectives},
                                                                               {"base_name", name},
                                                                               {"skeleton", skeleton},
                                                                               {"kg", plan_kg},
                                                                               {"evidence", evidence},
                                                                               {"guidance", guidance_block}}));
        // Change targets are kept apart from the combined list because later they alone steer the
        // graph context and caller lookup. Context targets only add segments.
        change_targets = texts_of(plan, "change_targets");
        std::vector<std::string> targets = change_targets;
        for (auto& t : texts_of(plan, "context_targets")) targets.push_back(std::move(t));
        std::vector<std::string> blocks;
        // At most MAX_PLAN_TARGETS targets are looked up, change targets first. A target that
        // segment_for cannot resolve is skipped without an error.
        for (std::size_t i = 0; i < targets.size() && i < MAX_PLAN_TARGETS; ++i) {
            auto seg = common::segment_for(base, chain_of(targets[i]), 20000);
            if (seg) blocks.push_back("### " + targets[i] + "\n" + *seg);
        }
        code = blocks.empty() ? "(no targets resolved \u2014 plan from the skeleton)" : common::join(blocks, "\n\n");
        code_label = " (targeted segments only \u2014 the change set is applied to the full file)";
        _ws("builder", "\n[plan] targets: " + (targets.empty() ? std::string("(none)") : common::join(targets, ", ")) + "\n",
            "append");
    }

    std::string kg_context = "(no graph memory)", caller_code;
    if (mem) {
        // When there is no plan, or the plan named no change targets, the whole module's graph
        // names are used instead.
        std::vector<std::string> names = planned ? change_targets : std::vector<std::string>{};
        if (names.empty()) names = _module_names_for_graph(rel);
        kg_context = mem->context_for(rel, names);
        // Only the first MAX_CALLER_TARGETS names are used to fetch caller segments.
        std::vector<std::string> caller_targets(names.begin(), names.begin() + std::min(names.size(), MAX_CALLER_TARGETS));
        std::string segs = mem->caller_segments(rel, caller_targets);
        if (!segs.empty())
            caller_code = "CALLER CODE (graph-adjacent, read-only \u2014 do NOT modify these; your change must keep them "
                          "working):\n" +
                          segs + "\n";
    }

    // Pitfalls are gathered under the file name and, when the registry knows the module, under its
    // "P1"-prefixed id. The two are merged. The sentinel text "(no recorded pitfalls)" is compared
    // literally to tell that one side has none.
    std::string pitfalls = _evo().pitfalls(name);
    if (_desig && !rel.empty()) {
        std::optional<std::string> module_id;
        {
            // The registry lock is held only inside this block, so it is released before the
            // evolution log is read.
            auto lock = _desig->lock();
            const Json& data = _desig->data;
            auto mods = data.find("modules");
            if (mods != data.end() && mods->is_object())
                if (auto mod = mods->find(rel); mod != mods->end() && mod->is_object())
                    module_id = "P1" + common::json_str(*mod, "id");
        }
        if (module_id) {
            std::string more = _evo().pitfalls(*module_id);
            if (more != "(no recorded pitfalls)")
                pitfalls = trim(pitfalls == "(no recorded pitfalls)" ? more : pitfalls + "\n" + more);
        }
    }
    const std::string pitfalls_block =
        (pitfalls.empty() || pitfalls == "(no recorded pitfalls)")
            ? ""
            : "KNOWN PITFALLS (distilled from this file's evolution log \u2014 do not repeat them):\n" + pitfalls + "\n";

    _ws("builder", "working: building the change set\u2026", "working");
    // Only Python products are compiled. For anything else, surgery errors alone decide
    // acceptance.
    const bool python = common::ends_with(name, ".py");
    std::string note, candidate;
    Json reply = Json::object();
    std::vector<std::string> applied;
    bool accepted = false;
    bool imports_added = false;
    // One first attempt plus MAX_REPAIRS repairs. From the second attempt on, the prompt carries
    // the previous attempt's errors through note.
    for (int attempt = 1; attempt <= MAX_REPAIRS + 1; ++attempt) {
        // A stop is honoured before each new request.
        _check();
        const std::string repair =
            note.empty() ? "" : "PREVIOUS ATTEMPT FAILED THE ORACLE \u2014 fix this exact error:\n" + note;
        reply = _call("builder", prompts::fill(prompts::BUILD_CHANGESET_USER, {{"directive", directive_text},
                                                                               {"objectives", objectives},
                                                                               {"base_name", name},
                                                                               {"skeleton", skeleton},
                                                                               {"kg", kg_context},
                                                                               {"caller_code", caller_code},
                                                                               {"code_label", code_label},
                                                                               {"code", code},
                                                                               {"evidence", evidence},
                                                                               {"pitfalls", pitfalls_block},
                                                                               {"repair", repair},
                                                                               {"guidance", guidance_block}}));
        const Json changes = reply["changes"];  // post-processing guarantees an object
        // A missing or non-array "additions" is treated as no additions.
        const Json additions = reply.contains("additions") && reply["additions"].is_array() ? reply["additions"] : Json::array();
        const std::vector<std::string> imports = texts_of(reply, "imports");

        // Each attempt starts again from the unmodified base, so a failed attempt's partial
        // splices never reach the next one.
        candidate = base;
        applied.clear();
        imports_added = false;
        // Errors are collected instead of stopping at the first one, so every failure of this
        // attempt goes into the next repair note.
        std::vector<std::string> errors;
        // A whole file in place of a change set would silently drop what the prompt did not show.
        if (has_code(reply, "file"))
            errors.push_back("file: a whole-file reply is refused when a base exists \u2014 answer with "
                             "\"changes\", \"additions\" and \"imports\" only");
        // Imports go in before any splice, so the replacement functions below are applied to a
        // file that already has them.
        try {
            ImportsResult r = ensure_imports(candidate, imports);
            candidate = std::move(r.source);
            imports_added = !r.inserted.empty();
        } catch (const SurgeryError& e) {
            errors.push_back(std::string("imports: ") + e.what());
        }
        // Each change key is a dotted chain naming the definition to replace. A failed splice
        // leaves the candidate as it was and adds an error. Only successful keys are recorded in
        // applied.
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            try {
                candidate = splice(candidate, chain_of(it.key()), as_text(it.value()));
                applied.push_back(it.key());
            } catch (const SurgeryError& e) {
                errors.push_back(it.key() + ": " + e.what());
            }
        }
        // An empty scope is a module-level addition, as the error text shows. Applied entries end
        // with "(addition)", and that suffix later keeps them out of the designation lookup.
        for (const Json& add : additions) {
            const std::string scope = add.is_object() && add.contains("scope") ? as_text(add["scope"]) : "";
            const std::string add_code = add.is_object() && add.contains("code") ? as_text(add["code"]) : "";
            try {
                candidate = add_definition(candidate, scope, add_code);
                applied.push_back(scope.empty() ? "(addition)" : scope + ".(addition)");
            } catch (const SurgeryError& e) {
                errors.push_back("addition[" + (scope.empty() ? std::string("module") : scope) + "]: " + e.what());
            }
        }
        // Non-Python candidates start as compiled, so only surgery errors can reject them.
        GateResult compiled{true, ""};
        if (python) compiled = _compile_src(candidate);
        // Both conditions are required: a candidate that compiles but had a refused splice or a
        // whole-file reply is still rejected.
        if (compiled.passed && errors.empty()) {
            accepted = true;
            if (applied.empty() && !imports_added) _ws("builder", "\n[no changes proposed this cycle]\n", "append");
            break;
        }
        // The note is the surgery errors joined with "; " plus the compiler message on a new line,
        // capped at 2000 code points. It becomes the repair text of the next attempt.
        note = common::join(errors, "; ");
        if (!compiled.message.empty()) note += "\n" + compiled.message;
        note = cp_prefix(note, 2000);
        _ws("builder", "\n[oracle rejected attempt " + std::to_string(attempt) + "] " + cp_prefix(note, 300) + "\n", "append");
    }

    bool passed = false;
    std::string detail;
    // Every attempt was rejected: the gate fails with the last note as detail, and the base stays
    // the source.
    if (!accepted) {
        detail = note;
    } else if (!applied.empty() || candidate != base) {
        // Additions are filtered out, so only spliced chains are looked up as registry
        // designations for the exec gate.
        std::vector<std::string> replaced;
        for (const auto& a : applied)
            if (!common::ends_with(a, "(addition)")) replaced.push_back(a);
        GateResult g = _gate_exec(candidate, _touched_designations(replaced));
        passed = g.passed;
        // On a pass, leading and trailing spaces and '|' are trimmed from the message; a failing
        // message is kept whole.
        detail = g.passed ? trim_chars(g.message, " |") : g.message;
        _ws("builder", std::string("\n[exec gate] ") + (g.passed ? "ok" : "FAIL") + " \u2014 " + cp_prefix(g.message, 400) + "\n",
            "append");
    } else {
        // An accepted attempt that changed nothing counts as a pass without running the exec gate.
        passed = true;
    }

    const std::string gate = passed ? "pass" : "fail";
    // On a failed gate the stored source stays the base, so the diff below comes out empty.
    // "touched" still lists what was applied to the rejected candidate.
    const std::string source = passed ? candidate : base;
    const std::string summary = cp_prefix(reply.contains("summary") ? as_text(reply["summary"]) : "", 1500);
    const std::string diff = product_diff(base, source);
    _pset("gate", gate);
    _pset("gate_detail", cp_prefix(detail, 1500));
    _pset("source", source);
    _pset("name", name);
    _pset("summary", summary);
    _pset("touched", applied);
    // The stored diff is capped at MAX_DIFF_CTX code points, while the evolution entry keeps its
    // own 4000 cap.
    _pset("diff", cp_prefix(diff, MAX_DIFF_CTX));
    _persist_product();

    const std::string count = std::to_string(applied.size());
    _ws("builder", "\u2500\u2500 " + name + " \u00b7 gate " + gate + " \u00b7 " + count + " change(s) \u00b7 " + common::now_iso() +
                       " \u2500\u2500\n" + source);
    std::string status = "COMPLETED \u00b7 " + name + " \u00b7 gate " + gate + " \u00b7 " + count + " targeted change(s)\n\n" +
                         (summary.empty() ? "Applied the delegated changes." : summary);
    if (!applied.empty()) status += "\n\nTouched: " + common::join(applied, ", ");
    _role_status("builder", status);

    // Every change-set build appends one evolution entry, whether it passed or failed. Its verdict
    // is the oracle's gate result.
    Json entry = Json::object();
    entry["run"] = _pstr("run_ts");
    entry["agent"] = _agent_name("builder");
    entry["level"] = "file";
    entry["designation"] = name;
    entry["job"] = count + " change(s) applied";
    // The reason is the directive, or the user guidance when there is no directive.
    entry["reason"] = cp_prefix(!directive.empty() ? directive : guidance, 300);
    entry["solution_reasoning"] = cp_prefix(summary, 400);
    entry["diff"] = cp_prefix(diff, 4000);
    entry["verdict"] = gate;
    entry["verdict_by"] = "oracle";
    entry["verdict_reason"] = cp_prefix(detail, 300);
    _evo().append(std::move(entry));
    return source;
}

}  // namespace tarvik::agents
