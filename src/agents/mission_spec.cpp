/*
 * Writes the mission file and logs a "scope_change" evolution entry only when the trimmed text
 * changed; mission_diff supplies that entry's diff, capped at MISSION_DIFF_CHARS.
 */
#include "agents/mission_spec.hpp"

#include "agents/evolution.hpp"
#include "agents/spec_store.hpp"
#include "common/atomic_file.hpp"
#include "common/diff.hpp"
#include "common/text.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::agents {

std::string mission_diff(const std::string& before, const std::string& after) {
    const auto lines = common::unified_diff(common::split_lines(before), common::split_lines(after), "mission-before",
                                            "mission-after", 3, "");
    return common::cp_prefix(common::join(lines, "\n"), MISSION_DIFF_CHARS);
}

bool write_mission_spec(const std::string& project_folder, const std::string& text, const MissionChange& change) {
    const std::string path = mission_spec_path(project_folder);
    common::create_folders(fs::path(path).parent_path().string());
    // A missing mission file reads as empty, so a first write logs a diff against nothing.
    const std::string previous = common::read_source_file(path).value_or("");
    // The file is rewritten even when unchanged, so stored text is always normalized.
    common::atomic_write(path, common::trim_right(text) + "\n");
    const std::string before = common::trim(previous);
    const std::string after = common::trim(text);
    // Whitespace-only edits count as no change: "goal\n" and "goal  " both trim to "goal", so
    // nothing is logged.
    if (before == after) return false;
    common::Json entry = common::Json::object();
    entry["designation"] = "P1";
    entry["level"] = "project";
    entry["agent"] = change.agent;
    entry["job"] = change.job;
    entry["reason"] = change.reason;
    entry["diff"] = mission_diff(previous, common::trim_right(text) + "\n");
    entry["verdict"] = "scope_change";
    entry["verdict_by"] = change.verdict_by;
    // A short-lived log suffices; append takes the file's process-wide mutex and lock.
    EvolutionLog(project_folder).append(std::move(entry));
    return true;
}

}  // namespace tarvik::agents
