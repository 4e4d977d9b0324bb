// The mission step: the persistent mission agent revises the canonical mission when the scope
// changed, restates it as objectives and testable requirements, and delegates a directive to
// the builder.
#include "agents/orchestrator.hpp"

#include "agents/evolution.hpp"
#include "agents/orchestrator_prompts.hpp"
#include "agents/spec_store.hpp"
#include "agents/surgery.hpp"
#include "common/atomic_file.hpp"
#include "common/diff.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"

#include <regex>

namespace tarvik::agents {

using common::cp_prefix;
using common::trim;

namespace {

// A model often wraps the whole document in a Markdown fence; the file must not keep it.
std::string strip_fences(const std::string& text) {
    // Without a multiline flag, ^ matches only at the very start of the text, so only a leading
    // fence (tagged markdown or md in any letter case, or untagged) is removed together with the
    // whitespace after it.
    static const std::regex opening(R"(^```(?:[mM][aA][rR][kK][dD][oO][wW][nN]|[mM][dD])?\s*)");
    static const std::regex closing(R"(\s*```$)");
    // format_first_only removes at most one fence at each end; for example "```md\n# Goal\n```"
    // becomes "# Goal".
    std::string s = std::regex_replace(text, opening, "", std::regex_constants::format_first_only);
    s = std::regex_replace(s, closing, "", std::regex_constants::format_first_only);
    return trim(s);
}

// Picks the first nonempty text and caps it with cp_prefix; for an empty guidance and feedback
// "tests fail" it gives "tests fail", and it returns empty only when every text is empty.
std::string first_nonempty_prefix(std::size_t n, std::initializer_list<std::string> texts) {
    for (const auto& t : texts)
        if (!t.empty()) return cp_prefix(t, n);
    return "";
}

}  // namespace

// Returns the builder directive, which may be empty; along the way it may rewrite the mission file
// and spec, stores objectives, directive and requirements, persists the product and appends one or
// two evolution entries.
std::string Orchestrator::step_mission(const std::string& guidance, const std::string& feedback) {
    _ws("mission", "working: objectives + builder prompt\u2026", "working");
    // The builder needs the graph memory next; building it here keeps the first build prompt
    // quick and reports an unavailable memory before any code is written.
    kg();

    // Previous objectives are sent only alongside real feedback; rejections alone add just their
    // own text.
    std::string feedback_block;
    if (!feedback.empty())
        feedback_block = "FEEDBACK (reviewer verdict or runtime error evidence) \u2014 revise the objectives and the "
                         "directive to address it:\n" +
                         feedback + "\nPREVIOUS OBJECTIVES:\n" + _objectives_json();
    // Rejections ride along even without other feedback: the mission plans the run around them.
    if (const std::string rejected = _rejections(); !rejected.empty())
        feedback_block = feedback_block.empty() ? rejected : feedback_block + "\n" + rejected;
    const std::string source = _pstr("source");
    std::string base_name = _pstr("base_name");
    if (base_name.empty()) base_name = "(scratch)";
    const std::string prompt = prompts::fill(
        prompts::OBJECTIVES_USER,
        {{"instructions", _instructions()},
         {"base_name", base_name},
         {"base", source.empty() ? "(none \u2014 building from scratch)" : module_skeleton(source)},
         {"project_context", _role_context("mission")},
         {"feedback", feedback_block},
         {"guidance", guidance.empty() ? "" : "USER GUIDANCE:\n" + guidance}});

    Json reply = _call("mission", prompt);

    const std::string previous = _instructions();
    // The reply may lack mission_markdown; latest then stays the current instructions, so the emit
    // below always publishes some mission text.
    const std::string proposed = reply.contains("mission_markdown") ? trim(as_text(reply["mission_markdown"])) : "";
    std::string latest = previous;
    if (!proposed.empty()) {
        const std::string mission = strip_fences(proposed);
        latest = mission;
        // The file, the spec and the log change only when the reply differs from the stored
        // mission, so an unchanged mission leaves no scope_change entry.
        if (proposed != trim(previous)) {
            try {
                // A write failure becomes an OrchestratorError, ending the step before the
                // in-memory spec is touched.
                common::atomic_write(mission_spec_path(_root), mission + "\n");
            } catch (const common::FileError& e) {
                throw OrchestratorError(std::string("cannot write the mission file: ") + e.what());
            }
            {
                // The spec is changed under the same mutex that _sandbox reads it under; a spec
                // that is not an object is replaced by an empty one first.
                std::lock_guard<std::mutex> lock(_records->mutex);
                if (!_records->spec.is_object()) _records->spec = Json::object();
                _records->spec["mission"] = mission;
            }
            Json entry = Json::object();
            entry["run"] = _pstr("run_ts");
            entry["agent"] = _agent_name("mission");
            entry["level"] = "project";
            entry["designation"] = "P1";
            entry["job"] = "mission specification updated";
            // Guidance wins over feedback; with neither, the fixed text "mission coordination" is
            // logged.
            entry["reason"] = first_nonempty_prefix(500, {guidance, feedback, "mission coordination"});
            // Three lines of context, labelled mission-before and mission-after, capped at 8000.
            entry["diff"] = cp_prefix(common::join(common::unified_diff(common::split_lines(previous),
                                                                        common::split_lines(mission),
                                                                        "mission-before", "mission-after", 3, ""),
                                                   "\n"),
                                      8000);
            entry["verdict"] = "scope_change";
            entry["verdict_by"] = "mission";
            _evo().append(std::move(entry));
        }
    }
    _emit(latest, "_mission_spec");

    // A missing or null list counts as empty; a non-list or non-object entry throws before
    // objectives or directive are stored, though the mission above may already be written.
    Json objectives = reply.contains("objectives") && !reply["objectives"].is_null() ? reply["objectives"] : Json::array();
    if (!objectives.is_array())
        throw OrchestratorError("mission agent: \"objectives\" is not a list of objectives");
    for (const Json& o : objectives)
        if (!o.is_object()) throw OrchestratorError("mission agent: an objective is not an object: " + cp_prefix(as_text(o), 80));
    const std::string directive = reply.contains("builder_directive") ? trim(as_text(reply["builder_directive"])) : "";
    _pset("objectives", objectives);
    _pset("directive", directive);

    std::vector<std::string> requirements;
    // A non-list is ignored and blank entries dropped; with none left, the stored requirements and
    // spec seeding keep their earlier state.
    if (auto it = reply.find("requirements"); it != reply.end() && it->is_array())
        for (const Json& r : *it) {
            std::string t = trim(as_text(r));
            if (!t.empty()) requirements.push_back(std::move(t));
        }
    if (!requirements.empty()) {
        _pset("requirements", requirements);
        _seed_spec(requirements);
    }

    Json cycle = _p("cycle");
    // A product without a cycle yet saves its objectives under cycle 0.
    _save_objectives(objectives, cycle.is_null() ? 0 : to_whole(cycle));
    _persist_product();

    const std::string stamp = common::now_iso();
    std::vector<std::string> mission_lines, builder_lines;
    for (const Json& o : objectives) {
        // Missing fields get defaults: {"id":"O1","goal":"Save files"} gives "  O1 [open] Save
        // files" for the mission panel and "- O1: Save files" for the builder.
        const std::string id = o.contains("id") && !o["id"].is_null() ? as_text(o["id"]) : "?";
        const std::string goal = o.contains("goal") ? as_text(o["goal"]) : "";
        const std::string status = o.contains("status") && !o["status"].is_null() ? as_text(o["status"]) : "open";
        mission_lines.push_back("  " + id + " [" + status + "] " + goal);
        builder_lines.push_back("- " + id + ": " + goal);
    }
    _ws("mission", "\u2500\u2500 " + stamp + " \u2500\u2500\nCANONICAL MISSION\n" + latest + "\n\nOBJECTIVES\n" +
                       common::join(mission_lines, "\n") + "\n\nPROMPT DELEGATED TO BUILDER\n" + directive + "\n");
    _ws("builder", "\u2500\u2500 DELEGATION FROM MISSION \u00b7 " + stamp + " \u2500\u2500\n" + directive +
                       "\n\nOBJECTIVES\n" + common::join(builder_lines, "\n"));
    _role_status("builder", "ASSIGNED BY MISSION\n\n" + (directive.empty() ? "No build directive was returned." : directive));

    // This delegation entry is appended on every call, even when the directive is empty.
    Json entry = Json::object();
    entry["run"] = _pstr("run_ts");
    entry["agent"] = _agent_name("mission");
    entry["level"] = "project";
    entry["designation"] = "P1";
    entry["job"] = "delegated build to Agent 2";
    entry["reason"] = cp_prefix(directive, 500);
    entry["verdict"] = "delegated";
    entry["verdict_by"] = "mission";
    _evo().append(std::move(entry));
    return directive;
}

}  // namespace tarvik::agents
