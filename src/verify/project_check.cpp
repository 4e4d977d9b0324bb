/*
 * Builds and runs the whole-project final check. gather_inputs reads three things: the mission,
 * the evolution log's scope-change records, and a budgeted prefix of every registered module.
 * build_prompt fills those into PROMPT_TEMPLATE. run_check sends the prompt with SYSTEM_TEXT to
 * the configured model, and read_reply turns the answer into normalised checks and a scored
 * report. write_report then stores the aggregated spec, the stamped report and the latest copy.
 * Only run_check calls the model, and it writes files only after the reply has become a complete
 * report and no stop was requested.
 */
#include "verify/project_check.hpp"

#include "agents/evolution.hpp"
#include "agents/spec_store.hpp"
#include "common/atomic_file.hpp"
#include "common/llm_client.hpp"
#include "common/paths.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace tarvik::verify {

// Sent as the system message of the single chat request in run_check. The verdict words it names
// are the ones normalise_checks keeps unchanged.
const char* const SYSTEM_TEXT =
    "You are the final whole-project verifier. Build a concise intended specification from the canonical "
    "mission plus later scope changes, then compare the supplied current source with that specification. "
    "Do not invent requirements. Return ONLY JSON. Use incorrect when the source shows a requirement is "
    "absent or contradicted. Use uncertain when runtime or unseen-source evidence is required.";

// build_prompt replaces each %(name)s marker in one left-to-right pass. The JSON shape asked for
// here (aggregated_spec, checks, summary) is the one read_reply and normalise_checks read back.
const char* const PROMPT_TEMPLATE =
    "Aggregate the before-state contract and subsequent\n"
    "scope changes into one concise final specification, then perform the after-state\n"
    "check against the current code.\n"
    "\n"
    "Return ONLY:\n"
    "{\"aggregated_spec\":\"# Aggregated project specification\\n...\",\n"
    " \"checks\":[{\"id\":\"R1\",\"requirement\":\"intended behaviour\",\n"
    "            \"verdict\":\"correct|incorrect|uncertain\",\n"
    "            \"evidence\":\"specific file, symbol, line, or precise reason\"}],\n"
    " \"summary\":\"short overall assessment\"}\n"
    "\n"
    "CANONICAL MISSION:\n"
    "%(mission)s\n"
    "\n"
    "LATER SCOPE CHANGES FROM EVOLUTION LOG:\n"
    "%(changes)s\n"
    "\n"
    "CURRENT PROJECT SOURCE:\n"
    "%(source)s\n"
    "\n"
    "SOURCE COVERAGE:\n"
    "%(coverage)s\n";

namespace {

// Only the bytes A to Z change, so multi-byte UTF-8 sequences pass through untouched and the
// result does not depend on the locale.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// At most `chars` characters of a module, decoded as the editor reads files. Only a prefix of
// the bytes is read: no character takes more than four bytes, so 4 × chars bytes plus a few
// for a sequence or a CR LF pair cut at the end always hold more than `chars` characters when
// the file is longer, and the characters kept never depend on the bytes that were not read.
std::optional<std::string> read_module_prefix(const fs::path& file, std::size_t chars, bool* cut) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // For chars = 10 this asks for 56 bytes; a shorter file simply yields fewer, as reported by
    // gcount.
    const std::size_t want = chars * 4 + 16;
    std::string raw(want, '\0');
    in.read(raw.data(), static_cast<std::streamsize>(want));
    // Reaching end of file sets eof and fail but not bad, so a file shorter than want is the
    // normal case, not an error.
    if (in.bad()) return std::nullopt;
    raw.resize(static_cast<std::size_t>(in.gcount()));
    std::string text = common::normalize_newlines(common::to_valid_utf8(raw));
    *cut = common::cp_len(text) > chars;
    // The cut is made after decoding and newline normalisation, so the kept prefix counts
    // characters as the editor shows them.
    if (*cut) text = common::cp_prefix(text, chars);
    return text;
}

// The third argument is the fallback, so callers compare the result with "" rather than testing
// whether the member exists.
std::string text_member(const Json& obj, const char* key) { return common::json_str(obj, key, ""); }

// Restores one file to what it held before a failed check wrote it (removes it when it was new).
void put_back(const std::string& path, const std::optional<std::string>& before) {
    // This runs while a write failure is being handled, so it must not throw: removal uses the
    // error_code overload, and a failing rewrite is swallowed.
    try {
        if (before) {
            common::atomic_write(path, *before);
        } else {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } catch (const common::FileError&) {
        // The original failure is what gets reported; nothing better can be done here.
    }
}

}  // namespace

// Returns an empty context (no source, registered 0) when the registry data has no "modules"
// object.
SourceContext gather_source(const std::string& project, const Json& registry_data, std::size_t budget) {
    SourceContext ctx;
    const Json* modules = nullptr;
    if (registry_data.is_object()) {
        auto it = registry_data.find("modules");
        if (it != registry_data.end() && it->is_object()) modules = &*it;
    }
    if (!modules) return ctx;

    std::vector<std::string> keys;
    keys.reserve(modules->size());
    for (auto it = modules->begin(); it != modules->end(); ++it) {
        const Json& rec = it.value();
        // Only a record that is an object with deleted set to boolean true is skipped; a record
        // that is not an object still counts as live.
        auto del = rec.is_object() ? rec.find("deleted") : rec.end();
        if (rec.is_object() && del != rec.end() && del->is_boolean() && del->get<bool>()) continue;
        keys.push_back(it.key());
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(keys.begin(), keys.end());

    std::vector<std::string> sections;
    for (const std::string& key : keys) {
        // registered counts every live key, including keys later dropped as missing or outside the
        // project and keys left out by the budget.
        ++ctx.registered;
        // Once the budget is spent, each remaining module is listed as truncated without being
        // opened, so coverage_text names it.
        if (budget == 0) {
            ctx.truncated.push_back(key);
            continue;
        }
        const fs::path file = fs::path(project) / fs::path(key);
        std::error_code ec;
        // Keys that are not regular files, or that resolve outside the project, are dropped
        // silently: they are neither sent nor listed as truncated.
        if (!fs::is_regular_file(file, ec) || !common::path_within(project, file.string())) continue;
        bool cut = false;
        auto text = read_module_prefix(file, budget, &cut);
        // An unreadable or empty file adds no section and uses no budget.
        if (!text || text->empty()) continue;
        // read_module_prefix keeps at most budget characters, so this never wraps. With 220000, a
        // 150000-character file leaves 70000; a 90000-character file after it is cut to 70000 and
        // listed, leaving 0. The section headers are not charged.
        budget -= common::cp_len(*text);
        sections.push_back("--- FILE: " + key + " ---\n" + *text);
        if (cut) ctx.truncated.push_back(key);
    }
    ctx.source = common::join(sections, "\n\n");
    return ctx;
}

// An entry counts as a scope change when its verdict is exactly "scope_change", or when its job,
// ASCII-lower-cased, contains "mission specification". Every other entry, and every non-object
// entry, is skipped.
Json change_records(const Json& entries) {
    Json records = Json::array();
    if (!entries.is_array()) return records;
    for (const Json& e : entries) {
        if (!e.is_object()) continue;
        const bool scope = text_member(e, "verdict") == "scope_change";
        if (!scope && ascii_lower(text_member(e, "job")).find("mission specification") == std::string::npos) continue;
        Json added = Json::array();
        // Only added diff lines are kept: lines starting with '+' but not the "+++" header. Each
        // has its '+' removed and is trimmed, and the loop stops once MAX_CHANGE_LINES lines are
        // kept.
        for (const std::string& line : common::split_lines(text_member(e, "diff"))) {
            if (added.size() >= MAX_CHANGE_LINES) break;
            if (line.empty() || line[0] != '+' || common::starts_with(line, "+++")) continue;
            std::string body = common::trim(std::string_view(line).substr(1));
            if (!body.empty()) added.push_back(std::move(body));
        }
        Json rec = Json::object();
        rec["when"] = text_member(e, "ts");
        rec["source"] = text_member(e, "agent");
        rec["reason"] = text_member(e, "reason");
        rec["added_or_changed"] = std::move(added);
        records.push_back(std::move(rec));
    }
    // Records keep the log's order, so erasing from the front keeps the newest MAX_CHANGES. For
    // example, 100 matching entries leave the last 80.
    if (records.size() > MAX_CHANGES) records.erase(records.begin(), records.end() - MAX_CHANGES);
    return records;
}

CheckInputs gather_inputs(const std::string& project, const Json& registry_data) {
    CheckInputs in;
    const std::string mission = agents::load_mission_spec(project, "", false);
    // The mission is cut to MISSION_LIMIT characters before it is trimmed, so leading whitespace
    // counts toward the limit.
    in.mission = common::trim(common::cp_prefix(mission, MISSION_LIMIT));

    // Opening the log records its current state in the undo history, as every reader does.
    agents::EvolutionLog log(project);
    // This counts every log entry, not only those that became change records.
    in.evolution_entries = log.entries.size();
    in.changes = change_records(log.entries);
    if (log.entries.empty()) {
        // The log reads a damaged file as empty; say so instead of silently checking without
        // the scope changes it may hold. Its next writer sets it aside.
        const common::StateText read = common::read_project_file(project, "agents/evolution.json");
        // A missing log file is not reported as damaged: the check runs only when some text was
        // read or a problem was recorded. An empty JSON array passes without a warning.
        if (read.text || !read.problem.empty()) {
            bool array = false;
            try {
                // A parse exception leaves array false, so unparsable text is reported the same
                // way as a non-array value.
                array = read.text && common::parse_json(*read.text).is_array();
            } catch (const std::exception&) {
            }
            if (!array)
                in.warnings.push_back("agents/evolution.json is damaged; no scope changes were read from it.");
        }
    }

    // The budget defaults to SOURCE_LIMIT.
    in.source = gather_source(project, registry_data);
    return in;
}

// Opens the registry from the project folder itself. Any load error is added after the
// evolution-log warning.
CheckInputs gather_inputs(const std::string& project) {
    project_model::DesignationManager registry(project);
    CheckInputs in = gather_inputs(project, registry.data);
    if (!registry.load_error.empty()) in.warnings.push_back(registry.load_error);
    return in;
}

std::string coverage_text(const std::vector<std::string>& truncated) {
    // This text fills the prompt's coverage field and the inputs record.
    if (truncated.empty()) return "All registered module source supplied.";
    return "Source context limit reached. Treat unseen portions as uncertain: " + common::join(truncated, ", ");
}

std::string build_prompt(const CheckInputs& inputs) {
    const std::string changes = inputs.changes.empty() ? std::string("(no later scope changes recorded)")
                                                       : common::dump_json(inputs.changes, 2);
    const std::string coverage = coverage_text(inputs.source.truncated);
    const std::pair<std::string_view, const std::string*> fields[] = {{"%(mission)s", &inputs.mission},
                                                                      {"%(changes)s", &changes},
                                                                      {"%(source)s", &inputs.source.source},
                                                                      {"%(coverage)s", &coverage}};
    const std::string_view tpl = PROMPT_TEMPLATE;
    std::string out;
    out.reserve(tpl.size() + inputs.mission.size() + changes.size() + inputs.source.source.size() + coverage.size());
    std::size_t pos = 0;
    // Each "%(" either matches one of the four names, whose value is appended and skipped over, or
    // is copied as those two characters. Scanning runs over tpl, never over out, so inserted
    // values are not rescanned.
    for (std::size_t at = tpl.find("%(", pos); at != std::string_view::npos; at = tpl.find("%(", pos)) {
        out.append(tpl.substr(pos, at - pos));
        pos = at;
        // No field name is a prefix of another, so at most one matches at a given position; pos
        // then moves past it.
        for (const auto& [name, value] : fields) {
            if (tpl.substr(at, name.size()) != name) continue;
            out.append(*value);
            pos = at + name.size();
        }
        if (pos == at) {  // not a field: copied as it stands
            out.append("%(");
            pos = at + 2;
        }
    }
    out.append(tpl.substr(pos));
    return out;
}

Json inputs_record(const CheckInputs& inputs, const Json& cfg) {
    Json rec = Json::object();
    rec["mission"] = inputs.mission;
    rec["changes"] = inputs.changes;
    rec["source"] = inputs.source.source;
    rec["source_truncated"] = inputs.source.truncated;
    rec["coverage"] = coverage_text(inputs.source.truncated);
    rec["registered"] = inputs.source.registered;
    rec["evolution_entries"] = inputs.evolution_entries;
    rec["warnings"] = inputs.warnings;
    Json endpoint = Json::object();
    // Only these four settings are copied from cfg; any other member is left out of the record.
    for (const char* key : {"provider", "model", "base_url", "api_key_env"}) endpoint[key] = text_member(cfg, key);
    rec["endpoint"] = std::move(endpoint);
    return rec;
}

// Rounds 100 × correct ÷ total to the nearest integer, ties to even, in integer arithmetic. For 3
// of 8: num is 300, q is 37 and the remainder is 4. Twice that equals total and 37 is odd, so the
// result is 38. A total of 0 gives 0.
int score_of(std::size_t correct, std::size_t total) {
    if (total == 0) return 0;
    const std::size_t num = 100 * correct;
    std::size_t q = num / total;
    const std::size_t twice_rest = 2 * (num % total);
    if (twice_rest > total || (twice_rest == total && q % 2 == 1)) ++q;
    return static_cast<int>(q);
}

std::string strip_fences(std::string_view text) {
    std::string s = common::trim(text);
    // An opening fence loses its tag only when the tag is "markdown" or "md", in any case; a tag
    // such as "json" stays in the text. The closing fence is removed independently, so a text with
    // one fence loses just that one.
    if (common::starts_with(s, "```")) {
        std::size_t i = 3;
        // substr takes what is there when the string is shorter than 11 bytes, so a bare "```"
        // gives an empty tag.
        const std::string tag = ascii_lower(s.substr(3, 8));
        if (common::starts_with(tag, "markdown")) i += 8;
        else if (common::starts_with(tag, "md")) i += 2;
        s = common::trim_left(std::string_view(s).substr(i));
    }
    if (common::ends_with(s, "```")) s.resize(s.size() - 3);
    return common::trim(s);
}

Json normalise_checks(const Json& reply) {
    Json checks = Json::array();
    auto list = reply.is_object() ? reply.find("checks") : reply.end();
    if (list == reply.end() || !list->is_array()) return checks;
    // number counts every item, objects or not, so a missing id takes the item's position in the
    // reply: the third item becomes R3 even when the first was skipped.
    std::size_t number = 0;
    for (const Json& item : *list) {
        ++number;
        if (!item.is_object()) continue;
        // Absent, empty and unknown words all end as "uncertain".
        std::string verdict = ascii_lower(text_member(item, "verdict"));
        // Matching follows ASCII lower-casing, so "PASS" and "Present" become correct, and "Fail"
        // becomes incorrect.
        if (verdict == "pass" || verdict == "present") verdict = "correct";
        else if (verdict == "fail" || verdict == "missing") verdict = "incorrect";
        else if (verdict != "correct" && verdict != "incorrect") verdict = "uncertain";
        std::string id = text_member(item, "id");
        if (id.empty()) id = "R" + std::to_string(number);
        Json check = Json::object();
        check["id"] = std::move(id);
        check["requirement"] = text_member(item, "requirement");
        check["verdict"] = std::move(verdict);
        check["evidence"] = text_member(item, "evidence");
        checks.push_back(std::move(check));
    }
    return checks;
}

Json build_report(const Json& checks, const std::string& summary, const std::vector<std::string>& truncated,
                  const std::string& started, const std::string& finished) {
    // Every verdict other than correct or incorrect counts as uncertain. The score is taken over
    // all checks, so uncertain checks lower it just as incorrect ones do: 6 correct, 1 incorrect
    // and 3 uncertain give 60.
    int correct = 0, incorrect = 0, uncertain = 0;
    for (const Json& c : checks) {
        const std::string v = text_member(c, "verdict");
        if (v == "correct") ++correct;
        else if (v == "incorrect") ++incorrect;
        else ++uncertain;
    }
    Json report = Json::object();
    report["_schema"] = REPORT_SCHEMA;
    report["started"] = started;
    report["finished"] = finished;
    report["score"] = score_of(static_cast<std::size_t>(correct), checks.size());
    report["counts"] = Json{{"correct", correct}, {"incorrect", incorrect}, {"uncertain", uncertain}};
    report["checks"] = checks;
    report["summary"] = summary;
    report["source_truncated"] = truncated;
    return report;
}

CheckOutcome read_reply(std::string_view reply, const std::string& mission, const std::vector<std::string>& truncated) {
    Json parsed;
    try {
        parsed = common::extract_json(reply);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        // The exact message "no JSON object in reply" from extract_json gets its own wording; any
        // other parse error is passed on after a prefix.
        if (what == "no JSON object in reply") throw CheckError("the model's reply holds no JSON object");
        throw CheckError("the model's reply is not valid JSON: " + what);
    }
    Json checks = normalise_checks(parsed);
    // A reply without a usable checks list fails here, even when it holds an aggregated spec.
    if (checks.empty()) throw CheckError(NO_CHECKS);

    std::string aggregated = text_member(parsed, "aggregated_spec");
    // Without an aggregated_spec, the mission itself is saved as the aggregated text.
    if (aggregated.empty()) aggregated = mission;
    CheckOutcome out;
    out.aggregated = strip_fences(aggregated);
    // Both stamps are taken here, after the reply has arrived. started also names the report file
    // through report_file_name.
    const std::string started = common::file_stamp();
    const std::string finished = common::now_iso();
    out.report = build_report(checks, text_member(parsed, "summary"), truncated, started, finished);
    return out;
}

std::string report_file_name(const Json& report) { return "project_" + text_member(report, "started") + ".json"; }

void write_report(const std::string& project, const CheckOutcome& outcome) {
    const fs::path dir = fs::path(project) / VERIFICATION_DIR;
    const std::string paths[] = {(dir / AGGREGATED_FILE).string(), (dir / report_file_name(outcome.report)).string(),
                                 (dir / LATEST_FILE).string()};
    const std::string report_text = common::dump_json(outcome.report, 2) + "\n";
    const std::string texts[] = {common::trim_right(outcome.aggregated) + "\n", report_text, report_text};

    std::error_code ec;
    try {
        common::create_folders(dir.string());
    } catch (const common::FileError& e) {
        throw CheckError(e.what());
    }

    // Each file's previous text is read just before that file is replaced. On a failure, only
    // files with a lower index have been replaced, and they are put back newest first.
    std::optional<std::string> before[3];
    for (int i = 0; i < 3; ++i) {
        // A file reported absent, or whose existence check fails, keeps nullopt, and put_back then
        // removes it.
        before[i] = fs::exists(paths[i], ec) ? common::read_text_file(paths[i]) : std::nullopt;
        try {
            common::atomic_write(paths[i], texts[i]);
        } catch (const common::FileError& e) {
            for (int j = i - 1; j >= 0; --j) put_back(paths[j], before[j]);
            throw CheckError(e.what());
        }
    }
}

CheckOutcome run_check(const std::string& project, const Json& cfg, const std::string& prompt,
                       const std::string& mission, const std::vector<std::string>& truncated,
                       const std::atomic<bool>* stop) {
    // A single user message with no earlier history.
    const Json conversation = Json::array({Json{{"role", "user"}, {"content", prompt}}});
    std::string reply;
    common::Usage usage;
    try {
        // With a stop flag the request is started and then waited on, so it can be abandoned;
        // without one, it runs as one blocking call.
        if (stop) {
            auto call = common::start_api_chat(cfg, conversation, SYSTEM_TEXT);
            auto answer = common::wait_api_call(*call, *stop);
            // When the wait gives no answer, the check ends as stopped before any reply is read.
            if (!answer) throw CheckError("stopped");
            reply = std::move(*answer);
            usage = call->usage();
        } else {
            common::LlmReply r = common::api_chat_reply(cfg, conversation, SYSTEM_TEXT);
            reply = std::move(r.text);
            usage = r.usage;
        }
    } catch (const common::LlmError& e) {
        throw CheckError(e.what());
    }
    // A reply that cannot be read throws CheckError from read_reply before usage is recorded or
    // anything is written.
    CheckOutcome outcome = read_reply(reply, mission, truncated);
    // What the check cost goes with its report, as a run's usage goes with its record.
    const std::string model = common::json_str(cfg, "model");
    common::UsageTotals spent;
    // The model name from cfg selects the price used to cost this call's usage.
    spent.add(usage, common::cost_of(usage, common::price_for(cfg, model), model));
    outcome.report["usage"] = spent.to_json();
    // The flag is checked again after the reply is read, so a stop that arrives during the
    // request's last moments or during parsing still writes nothing.
    if (stop && stop->load()) throw CheckError("stopped");
    write_report(project, outcome);
    return outcome;
}

}  // namespace tarvik::verify
