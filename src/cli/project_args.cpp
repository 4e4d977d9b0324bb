#include "cli/project_args.hpp"

#include "cli/command.hpp"
#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "project_model/module_size.hpp"

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace tarvik::cli {

using project_model::DesignationManager;

// Checks PROJECT (and FILE when `with_file`); on bad input prints the error and sets *code.
bool resolve(const std::vector<std::string>& args, const std::string& cmd, bool with_file, Target* t, int* code) {
    if (args.size() != (with_file ? 2u : 1u)) {
        *code = usage_error(cmd);
        return false;
    }
    t->root = absolute(args[0]);
    std::error_code ec;
    if (!fs::is_directory(t->root, ec)) {
        *code = fail(USAGE, "not a project folder: " + args[0]);
        return false;
    }
    if (!with_file) return true;
    t->file = absolute(args[1]);
    if (!common::path_within(t->root, t->file)) {
        *code = fail(USAGE, "path outside the project: " + args[1]);
        return false;
    }
    t->key = project_model::module_key(t->root, t->file);
    return true;
}

// The registry as opening the project builds it; a load error is reported, not fatal.
// The process ends right after its command, and freeing a large registry (tens of MB in small
// allocations) would only add to the run time, so registries stay reachable until exit.
DesignationManager& open_registry(const std::string& root, project_model::RegistryAccess access,
                                  project_model::RegistryLoad load) {
    static auto* kept = new std::vector<std::unique_ptr<DesignationManager>>();
    kept->push_back(std::make_unique<DesignationManager>(root, access, load));
    DesignationManager& reg = *kept->back();
    if (!reg.load_error.empty()) fail(OK, reg.load_error);
    if (!reg.journal_note.empty()) fail(OK, reg.journal_note);
    return reg;
}

// A command that changes the registry holds its lock from before the read to after the write,
// so the registry it changes is the one on disk and no other writer slips in between. Without
// a lock file (read-only folder) the command goes on and its write reports the failure; a lock
// file that cannot serve ends the command (LockRefused) before anything is read.
std::optional<common::FileLock> hold_registry(const std::string& root) {
    return common::FileLock::try_hold((fs::path(root) / project_model::DESIGNATIONS_FILE).string());
}

// Exit status of a command whose registry write may have failed: the reason, and 1.
int written(const DesignationManager& reg) {
    if (reg.write_error.empty()) return OK;
    return fail(REFUSED, std::string(project_model::DESIGNATIONS_FILE) + " was not written: " + reg.write_error);
}

// A Python module of the project the registry can know, read as the editor reads it.
bool read_module(const Target& t, const std::string& arg, std::string* text, int* code) {
    if (t.key.empty()) {
        *code = fail(USAGE, "no module key for " + arg + " (inside originals/, iterations/ or Snapshots/)");
        return false;
    }
    if (!project_model::is_python_file(t.key)) {
        *code = fail(USAGE, "not a Python file (.py or .pyw): " + arg);
        return false;
    }
    std::error_code ec;
    if (!fs::is_regular_file(t.file, ec)) {
        *code = fail(USAGE, "no such file: " + arg);
        return false;
    }
    // The same limit as the scan and the surgery commands: past it the parse alone takes gigabytes.
    if (const auto size = fs::file_size(t.file, ec); !ec && size > project_model::MAX_MODULE_BYTES) {
        *code = fail(REFUSED, project_model::too_large_message(arg, size));
        return false;
    }
    auto src = common::read_source_file(t.file);
    if (!src) {
        *code = fail(REFUSED, "cannot read " + arg);
        return false;
    }
    *text = std::move(*src);
    return true;
}


}  // namespace tarvik::cli
