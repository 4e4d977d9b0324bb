// The review step and the run cycle. A reviewer that wrote neither the objectives nor the code
// judges each cycle; its message goes back to the mission until it is satisfied or three
// cycles have passed. The run ends with a verdict, a run record and one summary line.
#include "agents/orchestrator.hpp"

#include "agents/evolution.hpp"
#include "agents/orchestrator_prompts.hpp"
#include "common/atomic_file.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::agents {

using common::cp_len;
using common::cp_prefix;
using common::trim;

namespace {

// Returns the first non-empty text, so callers rank message, then notes, then gate_detail; with
// all three empty the fallback is used.
std::string first_of(std::initializer_list<std::string> texts, const std::string& fallback) {
    for (const auto& t : texts)
        if (!t.empty()) return t;
    return fallback;
}

std::string joined_or(const std::vector<std::string>& items, const std::string& sep, const std::string& fallback) {
    return items.empty() ? fallback : common::join(items, sep);
}

// Anything that is not an array, null included, yields an empty list.
std::vector<std::string> text_list(const Json& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const Json& x : v) out.push_back(as_text(x));
    return out;
}

}  // namespace

// Judges the current product, merges the reviewer's objective statuses by id into the stored
// objectives, adds new requirements when not satisfactory, and writes the workspace, role status,
// mission report, evolution entry and score. It returns the verdict and the message the next
// mission step receives as feedback.
std::pair<bool, std::string> Orchestrator::step_review(const std::string& guidance) {
    const std::string source = _pstr("source");
    // Thrown before any status or workspace is touched.
    if (source.empty()) throw OrchestratorError("nothing to review \u2014 no product built yet");
    _role_status("reviewer", "CHECKING \u2014 Builder result against Mission instructions\u2026");
    _ws("reviewer", "working: judging product vs objectives\u2026", "working");

    const std::string diff = _pstr("diff");
    std::string view, label;
    // A diff from a change-set build is preferred, since it shows exactly this cycle's change.
    if (!diff.empty()) {
        view = diff;
        label = "unified diff of this cycle's change set (applied to the full file)";
    } else {
        // Without a diff the source is cut to MAX_DIFF_CTX as measured by cp_len, and the label
        // says whether the file was cut.
        view = cp_prefix(source, MAX_DIFF_CTX);
        const std::size_t len = cp_len(source);
        label = len > MAX_DIFF_CTX ? "first 30000 chars of " + std::to_string(len) + " \u2014 judge structure from the gates"
                                   : "complete file";
    }
    Json gate_v = _p("gate");
    // A missing gate reads "n/a"; only the exact text "fail" is treated as a failed gate below.
    const std::string gate = gate_v.is_null() ? "n/a" : as_text(gate_v);
    const std::string gate_detail = _pstr("gate_detail");
    const std::string summary = _pstr("summary");
    Json name_v = _p("name");
    const std::string name = name_v.is_null() ? "product" : as_text(name_v);

    // Guidance gets its heading only when non-empty, and gate_detail is cut to 300 before joining
    // the gate result.
    Json reply = _call("reviewer", prompts::fill(prompts::REVIEW_PRODUCT_USER,
                                                 {{"objectives", _objectives_json()},
                                                  {"guidance", guidance.empty() ? "" : "USER GUIDANCE:\n" + guidance},
                                                  {"gates", "compile+exec " + gate +
                                                                (gate_detail.empty() ? "" : " \u2014 " + cp_prefix(gate_detail, 300))},
                                                  {"summary", summary.empty() ? "(none)" : summary},
                                                  {"name", name},
                                                  {"view_label", label},
                                                  {"file", view}}));

    Json objectives = _p("objectives");
    // A non-array is replaced by an empty array, so the merge does nothing and an empty list is
    // saved.
    if (!objectives.is_array()) objectives = Json::array();
    // Statuses are copied by id as given; stored objectives the reply does not mention keep their
    // status, and ids the reply invents are ignored.
    if (auto st = reply.find("objectives_status"); st != reply.end() && st->is_object()) {
        for (Json& o : objectives) {
            if (!o.is_object() || !o.contains("id")) continue;
            const std::string id = as_text(o["id"]);
            if (st->contains(id)) o["status"] = (*st)[id];
        }
    }
    _pset("objectives", objectives);
    Json cycle = _p("cycle");
    // A missing cycle is saved as cycle 0.
    _save_objectives(objectives, cycle.is_null() ? 0 : to_whole(cycle));

    const bool gate_failed = gate == "fail";
    // A failed gate overrides the reviewer, and an absent "satisfactory" counts as not
    // satisfactory.
    const bool satisfactory = reply.contains("satisfactory") && truthy(reply["satisfactory"]) && !gate_failed;
    std::string message = reply.contains("message_to_mission") ? trim(as_text(reply["message_to_mission"])) : "";
    const std::string notes = reply.contains("notes") ? trim(as_text(reply["notes"])) : "";
    std::vector<std::string> new_reqs;
    // Passing a null Json when the key is absent makes text_list return an empty list; blank
    // entries are dropped after trimming.
    for (const auto& r : text_list(reply.contains("new_requirements") ? reply["new_requirements"] : Json())) {
        std::string t = trim(r);
        if (!t.empty()) new_reqs.push_back(std::move(t));
    }
    // Requirements are only added on a rejection, appended without removing duplicates, and the
    // rubric is re-seeded from the whole list. They are also appended to the message, so the
    // mission sees them in next cycle's feedback.
    if (!new_reqs.empty() && !satisfactory) {
        std::vector<std::string> all = text_list(_p("requirements"));
        all.insert(all.end(), new_reqs.begin(), new_reqs.end());
        _pset("requirements", all);
        _seed_spec(all);
        message = trim(message + "\nNEW REQUIREMENTS FROM REVIEW:\n" + common::join(new_reqs, "\n"));
    }

    // One stamp heads both the reviewer workspace and the report to the mission.
    const std::string stamp = common::now_iso();
    std::string ws = "\u2500\u2500 " + stamp + " \u2500\u2500\nVERDICT: " + (satisfactory ? "satisfactory" : "NOT satisfactory") +
                     (gate_failed ? " (compile gate failed)" : "") + "\n\n" + notes + "\n";
    if (!new_reqs.empty()) ws += "\nNEW REQUIREMENTS\n" + common::join(new_reqs, "\n") + "\n";
    if (!message.empty()) ws += "\nMESSAGE TO MISSION\n" + message + "\n";
    _ws("reviewer", ws);

    // The percentage, sound chains and remaining list are read from the stored state, not from
    // this reply.
    const long long pct = to_whole(_p("working_percentage"));
    const std::vector<std::string> sound = text_list(_p("protected_chains"));
    const std::vector<std::string> remaining = text_list(_p("remaining"));
    // For example: "COMPLETED · ISSUES FOUND · 40% working", then the first non-empty of message,
    // notes and gate_detail.
    std::string status = std::string("COMPLETED \u00b7 ") + (satisfactory ? "ALL CLEAR" : "ISSUES FOUND") + " \u00b7 " +
                         std::to_string(pct) + "% working\n\n" +
                         first_of({message, notes, gate_detail}, "No additional detail.");
    if (!sound.empty()) status += "\n\nSOUND: " + common::join(sound, ", ");
    if (!remaining.empty()) {
        status += "\nREMAINING:";
        for (const auto& r : remaining) status += "\n- " + r;
    }
    _role_status("reviewer", status);

    // Appended to the mission workspace, so reports from earlier cycles stay above it.
    _ws("mission",
        "\n\u2500\u2500 REPORT FROM REVIEWER \u00b7 " + stamp + " \u2500\u2500\n" +
            (satisfactory ? std::string("ALL CLEAR") : first_of({message, notes, gate_detail}, "The build does not yet conform.")) +
            "\n",
        "append");

    // The reason prefers notes and the verdict_reason prefers the message; both are cut to 500.
    Json entry = Json::object();
    entry["run"] = _pstr("run_ts");
    entry["agent"] = _agent_name("reviewer");
    entry["level"] = "file";
    entry["designation"] = name;
    entry["job"] = "Agent 3 checked Builder output";
    entry["reason"] = cp_prefix(!notes.empty() ? notes : message, 500);
    entry["verdict"] = satisfactory ? "pass" : "fail";
    entry["verdict_by"] = "reviewer";
    entry["verdict_reason"] = cp_prefix(first_of({message, notes, gate_detail}, ""), 500);
    _evo().append(std::move(entry));

    // A score block appended after the verdict; it says "none evidenced" and "- none" when the
    // lists are empty.
    std::string score = "\nWORKING: " + std::to_string(pct) + "%\nSOUND PARTS: " + joined_or(sound, ", ", "none evidenced") +
                        "\nREMAINING:\n";
    if (remaining.empty()) score += "- none\n";
    for (const auto& r : remaining) score += "- " + r + "\n";
    _ws("reviewer", score, "append");
    return {satisfactory, message};
}

// Runs up to MAX_CYCLES cycles of mission, build and review, passing each review message to the
// next mission step as feedback. It then writes a run record under agents/ and emits one summary
// line. A budget stop ends the loop but still produces a record; other exceptions propagate.
Json Orchestrator::run(const std::string& seed_feedback, const std::string& mission_guidance) {
    // The gates keep their module copies for the whole run; however it ends, they go with it.
    struct ReleaseSandboxes {
        Orchestrator& engine;
        ~ReleaseSandboxes() { engine._release_sandboxes(); }
    } release{*this};
    _stop.store(false);
    const common::SandboxSettings sandbox = _sandbox();
    // Switched off by the user: said on every run, so that it never becomes the unnoticed
    // default. (A missing bubblewrap is the host's to show: it holds for every gate alike.)
    if (sandbox.mode == common::SandboxMode::Off) _emit(std::string(common::SANDBOX_OFF_LINE) + "\n", "err");
    {
        // The usage counters are cleared under their mutex, so the record reports this run only.
        std::lock_guard<std::mutex> lock(_usage_mutex);
        _usage.clear();
    }
    // The same stamp names the run (run_ts) and the record file.
    const std::string stamp = common::file_stamp();
    _pset("run_ts", stamp);
    std::string feedback = seed_feedback;
    // Stays "fail" unless a review is satisfactory or an unassigned reviewer leaves the gate to
    // decide.
    std::string verdict = "fail";
    std::string budget_stop;
    Json cycles = Json::array();

    // A cap ends the run where it stands: the product so far stays for Approve, the verdict is
    // judged as for any other end.
    try {
        for (int cycle = 1; cycle <= MAX_CYCLES; ++cycle) {
            _check();
            _pset("cycle", cycle);
            _emit("CYCLE " + std::to_string(cycle) + "\n", "meta");
            if (!feedback.empty()) _say("reviewer", "mission", feedback);
            // The user's mission guidance reaches only the first cycle; later cycles get the
            // review feedback.
            const std::string directive = step_mission(cycle == 1 ? mission_guidance : "", feedback);
            _say("mission", "builder", directive.empty() ? "(no directive)" : directive);
            _check();
            step_build();
            const std::string name = _pstr("name");
            const std::string gate = _pstr("gate");
            _say("builder", "reviewer", name + " built (gate " + gate + ") \u2014 over to review");
            const std::vector<std::string> touched = text_list(_p("touched"));
            _ws("reviewer", "\u2500\u2500 CHECK REQUEST FROM BUILDER \u00b7 " + common::now_iso() + " \u2500\u2500\nFile: " + name +
                                "\nGate: " + gate + "\nTouched: " + joined_or(touched, ", ", "(from scratch)") +
                                "\nCheck syntax/gates and conformity with Mission's objectives.\n");
            _check();
            // Without a reviewer the verdict rests on the gate alone and the run ends after one
            // cycle.
            if (!_assigned("reviewer")) {
                verdict = gate == "fail" ? "fail" : "pass";
                cycles.push_back(Json{{"cycle", cycle}, {"gate", gate}, {"review", "(reviewer unassigned)"}});
                break;
            }
            auto [ok, message] = step_review();
            // The gate is read again after the review for the cycle entry.
            cycles.push_back(Json{{"cycle", cycle}, {"gate", _pstr("gate")}, {"satisfactory", ok}, {"review", message}});
            if (ok) {
                _say("reviewer", "mission", "satisfactory \u2014 objectives met");
                verdict = "pass";
                // Evidence is cleared once the objectives are met.
                _pset("evidence", "");
                break;
            }
            // An empty review message still gives the next mission step something to act on, for
            // example "gate: fail".
            feedback = !message.empty() ? message : "gate: " + _pstr("gate");
        }
    } catch (const BudgetReached& e) {
        budget_stop = e.what();
        _emit(budget_stop + "\n", "err");
    }
    // A run that never satisfied the reviewer but whose last gate passed is downgraded only
    // partly; for example, three rejected cycles with gate "pass" end as "pass_with_warnings".
    if (verdict == "fail" && _pstr("gate") == "pass") verdict = "pass_with_warnings";

    Json record = Json::object();
    record["started"] = stamp;
    record["product"] = _pstr("name");
    record["cycles"] = cycles;
    record["verdict"] = verdict;
    // Only a run that had rejections to heed says so; other records keep their usual members.
    if (auto rejected = _rejected_lines(); !rejected.empty()) record["rejected"] = std::move(rejected);
    record["llm_calls"] = llm_calls();
    record["sandbox"] = common::isolation_name(common::isolation_for(sandbox));
    const Json usage = usage_json();
    record["usage"] = usage;
    if (!budget_stop.empty()) {
        record["stopped"] = "budget";
        record["budget"] = budget_stop;
    }
    record["finished"] = common::now_iso();

    // The archive's file name is emitted only when compaction returns one.
    if (auto archive = _evo().compact(EvolutionLog::KEEP))
        _emit("evolution log compacted \u2192 " + fs::path(*archive).filename().string() + "\n", "meta");

    const std::string rel_path = "agents/run_" + stamp + ".json";
    // A failed write becomes an OrchestratorError, and _last_run_record then still names the
    // previous record.
    try {
        common::atomic_write_json(_root + "/" + rel_path, record);
    } catch (const common::FileError& e) {
        throw OrchestratorError(std::string("cannot write the run record: ") + e.what());
    }
    _last_run_record = _root + "/" + rel_path;
    const std::string product = _pstr("name");
    // The summary line is emitted as an error only for a plain "fail"; "pass_with_warnings" counts
    // as ok.
    _emit("RUN \u2191 " + verdict + " after " + std::to_string(cycles.size()) + " cycle(s) \u00b7 " +
              std::to_string(llm_calls()) + " LLM call(s) \u00b7 " + usage_total().summary() +
              (budget_stop.empty() ? "" : " \u00b7 stopped: budget") + " \u2014 iteration of " +
              (product.empty() ? "(scratch)" : product) +
              " ready (Approve to accept) \u00b7 " + rel_path + "\n",
          verdict == "fail" ? "err" : "ok");
    return record;
}

}  // namespace tarvik::agents
