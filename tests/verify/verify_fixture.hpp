// A small project for the final check: a mission, registered modules and an evolution log, plus
// a reply in the shape the check asks the model for.
#pragma once

#include "common/json_io.hpp"
#include "project_model/designations.hpp"
#include "support/temp_project.hpp"
#include "verify/project_check.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tarvik::testing {

// Writes the modules and registers them as the open sequence's scan would.
inline void register_modules(const TempProject& p, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, text] : files) p.write(rel, text);
    project_model::DesignationManager reg(p.root());
    reg.reconcile_files();
    reg.save();
}

inline void make_verify_project(const TempProject& p) {
    p.write("agents/instructions_mission.md", "# Mission\n\nA counter with add() and reset().\n");
    register_modules(p, {{"counter.py", "def add(n):\n    return n + 1\n"}, {"main.py", "import counter\n"}});
    p.write("agents/evolution.json",
            R"([{"ts": "2026-01-02T03:04:05", "agent": "user/planning", "level": "project", "designation": "P1",)"
            R"( "job": "mission specification updated from Planning", "reason": "confirmed Planning draft",)"
            R"( "diff": "--- mission-before\n+++ mission-after\n@@ -1 +1,2 @@\n # Mission\n+Add reset().",)"
            R"( "verdict": "scope_change", "verdict_by": "user"}])");
}

inline std::string reply_text(const common::Json& checks, const std::string& summary = "ok",
                              const std::string& aggregated = "# Aggregated\n- add\n- reset") {
    return "Here you go:\n```json\n" +
           common::Json{{"aggregated_spec", aggregated}, {"checks", checks}, {"summary", summary}}.dump() + "\n```";
}

// A report file's path relative to the project.
inline std::string verification_file(const std::string& name) { return std::string(verify::VERIFICATION_DIR) + "/" + name; }

}  // namespace tarvik::testing
