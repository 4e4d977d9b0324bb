// The whole-project final check: one LLM request that aggregates the canonical mission and the
// scope changes recorded since into one intended specification, and judges every requirement of
// it "correct", "incorrect" or "uncertain" against the registered module sources.
//
// Everything here is free of widgets so that the Verify tab and `tarvik-cli verify` run the very
// same check. The pieces are split the way the tab needs them: gathering the inputs is cheap and
// runs on the UI thread (at every refresh and before every check); the request, the reading of
// the reply and the writing of the report run on a worker.
//
// Reports live under agents/verification/: the aggregated requirements (AGGREGATED_FILE), one project_<stamp>.json per check
// and latest_project_report.json (a copy of the newest). A check that fails at any step leaves
// those files as they were: when a later write of a check fails, the files the check already
// replaced are put back, so a half-written report never sits beside the previous one.
#pragma once

#include "common/json_io.hpp"

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::verify {

using common::Json;

inline constexpr std::size_t MISSION_LIMIT = 100000;   // characters of mission sent
inline constexpr std::size_t SOURCE_LIMIT = 220000;    // characters of module source sent
inline constexpr std::size_t MAX_CHANGES = 80;         // newest change records kept
inline constexpr std::size_t MAX_CHANGE_LINES = 24;    // added lines kept per change record

inline constexpr const char* REPORT_SCHEMA = "tarvik.project-verification/1";
inline constexpr const char* VERIFICATION_DIR = "agents/verification";
inline constexpr const char* AGGREGATED_FILE = "aggregated_spec.md";
inline constexpr const char* LATEST_FILE = "latest_project_report.json";

extern const char* const SYSTEM_TEXT;
extern const char* const PROMPT_TEMPLATE;

// Refusal lines shared by the tab and the command line.
inline constexpr const char* NO_MISSION = "Confirm agents/instructions_mission.md in Planning before verification.";
inline constexpr const char* NO_SOURCE = "No registered project source is available.";
inline constexpr const char* NO_CHECKS = "the model returned no requirement checks";

// A check that could not be completed; what() is the text shown after "Verification failed: ".
struct CheckError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SourceContext {
    std::string source;                  // "--- FILE: path ---" sections joined by an empty line
    std::vector<std::string> truncated;  // modules cut or left out by the budget
    int registered = 0;                  // modules not marked deleted
};

struct CheckInputs {
    std::string mission;             // trimmed, at most MISSION_LIMIT characters; "" when missing
    Json changes = Json::array();    // change records, oldest first
    SourceContext source;
    std::size_t evolution_entries = 0;
    // Problems worth telling the user that do not stop a check ("" when none): a damaged
    // evolution log (read as empty, left for its next writer to set aside) and a damaged registry.
    std::vector<std::string> warnings;
};

// The registered modules' texts in code-point order of their paths within the character budget.
// Only registry keys that resolve to regular files inside the project are read: a hand-edited
// registry cannot make the check send a file from elsewhere on the machine.
SourceContext gather_source(const std::string& project, const Json& registry_data,
                            std::size_t budget = SOURCE_LIMIT);

// Change records of the evolution entries that changed the mission's scope, the newest
// MAX_CHANGES kept.
Json change_records(const Json& entries);

// All inputs, read afresh. registry_data is the registry as the caller holds it (the IDE's live
// registry); the overload without it opens designations.json from disk.
CheckInputs gather_inputs(const std::string& project, const Json& registry_data);
CheckInputs gather_inputs(const std::string& project);

std::string coverage_text(const std::vector<std::string>& truncated);
// The user message: the template with its four fields filled in one pass, so text inside the
// mission or the source that looks like a field is sent as it is.
std::string build_prompt(const CheckInputs& inputs);
// What `verify --inputs` prints: the gathered inputs and where they would go (no key material).
Json inputs_record(const CheckInputs& inputs, const Json& cfg);

// Percentage of correct checks, halves rounded to the even neighbour (5 of 8 gives 62).
int score_of(std::size_t correct, std::size_t total);
// The aggregated text trimmed, without a Markdown fence around it.
std::string strip_fences(std::string_view text);
// The reply's "checks" normalised (ids, verdict words, text members); non-objects skipped.
Json normalise_checks(const Json& reply);

struct CheckOutcome {
    std::string aggregated;
    Json report;
};

// The report record with the given stamps (started also names the report file).
Json build_report(const Json& checks, const std::string& summary, const std::vector<std::string>& truncated,
                  const std::string& started, const std::string& finished);
// Reads the model's reply; throws CheckError when it holds no JSON object or no usable check.
CheckOutcome read_reply(std::string_view reply, const std::string& mission,
                        const std::vector<std::string>& truncated);
// Writes AGGREGATED_FILE, project_<started>.json and latest_project_report.json in that
// order; on a failure restores what it had replaced and throws CheckError.
void write_report(const std::string& project, const CheckOutcome& outcome);

// The whole worker side: request, reply, report. `stop` (optional) abandons the request; the
// check then ends with CheckError("stopped") and writes nothing.
CheckOutcome run_check(const std::string& project, const Json& cfg, const std::string& prompt,
                       const std::string& mission, const std::vector<std::string>& truncated,
                       const std::atomic<bool>* stop = nullptr);

// The record's own file name, "project_<started>.json".
std::string report_file_name(const Json& report);

}  // namespace tarvik::verify
