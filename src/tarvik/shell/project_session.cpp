#include "tarvik/shell/project_session.hpp"

#include "agents/evolution.hpp"
#include "agents/spec_store.hpp"
#include "project_model/designations.hpp"
#include "project_model/version_manager.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

ProjectSession::ProjectSession(std::string root) : _root(std::move(root)) {}
// Closing the project folds the registry's journal of saves into designations.json, so that
// other readers of the file see them without the journal.
ProjectSession::~ProjectSession() {
    if (desig) desig->compact();
}

OpenReport ProjectSession::load(bool fresh) {
    OpenReport r;
    vm = std::make_shared<project_model::VersionManager>(_root);
    // A fresh open reads the registry on the start-up scan's worker, so the window paints first.
    desig = std::make_shared<project_model::DesignationManager>(
        _root, project_model::RegistryAccess::Write,
        fresh ? project_model::RegistryLoad::Deferred : project_model::RegistryLoad::Now);
    r.registry_error = desig->load_error;
    if (!fresh) desig->reconcile();
    try {
        agent_spec = std::make_shared<agents::AgentSpecStore>(_root);
        if (agent_spec->damaged) r.spec_backup = fs::path(*agent_spec->damaged).filename().string();
    } catch (const std::exception& e) {
        agent_spec.reset();
        r.spec_error = e.what();
    }
    marks = marks_base = load_marks(_root);
    return r;
}

std::pair<bool, std::string> evolution_step(const std::string& project_dir, const std::string& action) {
    agents::EvolutionLog log(project_dir);
    return action == "undo" ? log.undo() : log.redo();
}

}  // namespace tarvik::shell
