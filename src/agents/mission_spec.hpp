// Confirming the project's mission contract (agents/instructions_mission.md): the one write
// that Planning, the Instructions Setup dialog, the Agent Workspace and the Verify tab share, so
// every editor of the file leaves the same evolution trail.
#pragma once

#include <string>

namespace tarvik::agents {

// Who changed the mission and why, as the evolution entry records it.
struct MissionChange {
    std::string agent = "user/planning";
    std::string job = "mission specification updated from Planning";
    std::string reason = "confirmed Planning draft";
    std::string verdict_by = "user";
};

// Characters of the before/after diff kept in the evolution entry.
inline constexpr std::size_t MISSION_DIFF_CHARS = 8000;

// The unified diff ("mission-before" -> "mission-after") of two mission texts, lines joined
// with line feeds and cut to MISSION_DIFF_CHARS characters.
std::string mission_diff(const std::string& before, const std::string& after);

// Writes the text (trailing whitespace removed, one line feed appended) to the mission file,
// creating agents/ when needed, and appends a "scope_change" evolution entry for designation
// P1 when the trimmed text differs from the trimmed previous one. Answers whether it differed.
// Throws common::FileError when the folder or the file cannot be written; nothing is logged then.
bool write_mission_spec(const std::string& project_folder, const std::string& text,
                        const MissionChange& change = {});

}  // namespace tarvik::agents
