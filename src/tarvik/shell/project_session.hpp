// The model of the open project as the shell holds it: version manager, designation
// registry, agent spec store and marks. The shell rebuilds a session from disk on every open
// and every tree refresh; windows opened earlier keep the objects they were handed.
#pragma once

#include "tarvik/shell/marks.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::project_model {
class DesignationManager;
class VersionManager;
}  // namespace tarvik::project_model
namespace tarvik::agents {
class AgentSpecStore;
}

namespace tarvik::shell {

struct OpenReport {
    std::string registry_error;           // the registry's load error, or ""
    std::string spec_backup;              // base name of a damaged agents/spec.json set aside, or ""
    std::string spec_error;               // the spec store could not be loaded at all, or ""
};

class ProjectSession {
public:
    explicit ProjectSession(std::string root);
    ~ProjectSession();
    const std::string& root() const { return _root; }

    // Builds the version manager and the registry, loads the agent spec store and the marks,
    // and on a refresh marks vanished modules deleted. A fresh open's scan (reconcile and the
    // search for new or stale modules, DesignationManager::open_scan) is left to the caller,
    // which runs it off the UI thread; on a fresh open the registry's file is read by that scan
    // (its load error is the registry's own load_error afterwards, not in the report).
    OpenReport load(bool fresh);

    std::shared_ptr<project_model::VersionManager> vm;
    // Shared so that a window handed the registry keeps a live object after a refresh.
    std::shared_ptr<project_model::DesignationManager> desig;
    std::shared_ptr<agents::AgentSpecStore> agent_spec;
    Marks marks;
    Marks marks_base;  // the marks as this session last read or wrote them (see merge_marks)

private:
    std::string _root;
};

// One undo or redo step of the project's evolution log: (success, message). Throws
// common::FileError when the log cannot be written.
std::pair<bool, std::string> evolution_step(const std::string& project_dir, const std::string& action);

}  // namespace tarvik::shell
