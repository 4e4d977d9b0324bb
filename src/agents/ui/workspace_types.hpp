// The plain records the Agent Workspace exchanges with its host window.
#pragma once

#include <optional>
#include <string>

namespace tarvik::agents::ui {

struct ActiveFile {
    std::string name;
    std::string content;
    std::string rel;  // project-relative, "" when outside the project or unsaved
};

// A runtime traceback staged for the agents, with the project file it names when resolved.
struct StagedError {
    std::string traceback;
    std::optional<ActiveFile> file;
};

}  // namespace tarvik::agents::ui
