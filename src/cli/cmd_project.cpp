// tarvik-cli subcommands over the project model: the registry steps of opening a project and
// of a checkpoint save, the gutter's line map, and the version manager's three operations.
//
// Paths are made absolute against the current folder and symlink-resolved for both PROJECT
// and FILE, so a project reached through a symlink still contains its files.
#include "cli/command.hpp"
#include "cli/project_args.hpp"

#include "agents/surgery.hpp"
#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/paths.hpp"
#include "common/pyast.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"
#include "project_model/version_manager.hpp"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace tarvik::cli {
namespace {

using project_model::DesignationManager;
using project_model::VersionManager;

int cmd_scan(const std::vector<std::string>& args) {
    Target t;
    int code = OK;
    if (!resolve(args, "scan", false, &t, &code)) return code;
    // CI scans mostly unchanged trees: decide that from the registry's text first, and build
    // the registry in memory only when the scan has something to record.
    // Modules too large to parse are left out either way, and said so on standard error.
    auto warn = [](const std::vector<std::string>& skipped) {
        for (const std::string& note : skipped) fail(OK, "designations: " + note);
    };
    std::vector<std::string> skipped;
    if (!project_model::iteration_interrupted(t.root) &&
        project_model::scan_is_noop(t.root, project_model::SCAN_SKIP_DIRS, &skipped)) {
        warn(skipped);
        return OK;
    }
    auto hold = hold_registry(t.root);
    DesignationManager& reg = open_registry(t.root);
    project_model::settle_interrupted_iteration(t.root, reg);
    const auto report = reg.open_scan(project_model::SCAN_SKIP_DIRS);
    warn(report.skipped);
    if (int code = written(reg); code != OK) return code;
    for (const std::string& note : report.notes) std::cout << "designations: " << note << "\n";
    return OK;
}

int cmd_sync(const std::vector<std::string>& args) {
    Target t;
    int code = OK;
    std::string text;
    if (!resolve(args, "sync", true, &t, &code) || !read_module(t, args[1], &text, &code)) return code;
    auto hold = hold_registry(t.root);
    // Read at the sync itself: a sync of one module reads only that module's places of a large
    // registry when it can.
    DesignationManager& reg = open_registry(t.root, project_model::RegistryAccess::Write, project_model::RegistryLoad::Deferred);
    std::string error;
    if (!reg.sync_module(t.key, text, &error)) return fail(REFUSED, "syntax error in " + t.key + ": " + error);
    if (!reg.load_error.empty()) fail(OK, reg.load_error);
    if (!reg.journal_note.empty()) fail(OK, reg.journal_note);
    if (int code = written(reg); code != OK) return code;
    auto d = reg.designation(t.key, {});
    std::cout << (d ? d->designation : std::string()) << "\n";
    return OK;
}

// Saves of a large registry go to designations.journal; this folds them into designations.json
// for tools that read the file itself (a commit of it, another program).
int cmd_compact(const std::vector<std::string>& args) {
    Target t;
    int code = OK;
    if (!resolve(args, "compact", false, &t, &code)) return code;
    auto hold = hold_registry(t.root);
    DesignationManager& reg = open_registry(t.root);
    reg.compact();
    return written(reg);
}

int cmd_linemap(const std::vector<std::string>& args) {
    Target t;
    int code = OK;
    std::string text;
    if (!resolve(args, "linemap", true, &t, &code) || !read_module(t, args[1], &text, &code)) return code;
    // One module's record is all a line map needs; a large registry is read whole only when
    // its journal cannot point at the record.
    DesignationManager* reg = &open_registry(t.root, project_model::RegistryAccess::ReadOnly, project_model::RegistryLoad::Deferred);
    if (!reg->load_module(t.key)) reg = &open_registry(t.root, project_model::RegistryAccess::ReadOnly);
    // One parse serves the map and the exit status: it is most of the command's cost.
    const auto parsed = common::pyast::parse(text);
    auto map = project_model::designation_line_map(text, parsed, t.key, reg);
    const int lines = static_cast<int>(std::max<std::size_t>(1, common::split_lines(text).size()));
    std::string out;
    for (int i = 1; i <= lines; ++i) {
        auto it = map.find(i);
        out += std::to_string(i) + "\t" + (it == map.end() ? std::string() : it->second) + "\n";
    }
    std::cout << out;
    // The map is still printed for a file that does not parse (every line carries the module);
    // the exit status tells scripts that the designations may be out of date.
    if (!parsed) return fail(REFUSED, "syntax error in " + t.key + ": " + parsed.error().message);
    return OK;
}

int version_op(const std::vector<std::string>& args, const std::string& cmd) {
    Target t;
    int code = OK;
    if (!resolve(args, cmd, true, &t, &code)) return code;
    VersionManager vm(t.root);
    try {
        if (cmd == "original") {
            std::cout << vm.mark_original(t.file) << "\n";
        } else if (cmd == "unfreeze") {
            vm.unfreeze(t.file);
            std::cout << t.file << "\n";
        } else {
            // Refused before the registry is touched, so a refusal writes nothing.
            if (!vm.is_versionable(t.file)) vm.save_iteration(t.file);
            auto hold = hold_registry(t.root);
            DesignationManager& reg = open_registry(t.root);
            auto saved = project_model::save_iteration_with_registry(vm, reg, t.file);
            std::cout << saved.iteration << "\n" << saved.designations_copy << "\n";
        }
    } catch (const project_model::VersionRefused& e) {
        return fail(REFUSED, e.what());
    } catch (const std::exception& e) {
        return fail(REFUSED, cmd + " failed: " + e.what());
    }
    return OK;
}

}  // namespace

TARVIK_CLI_COMMAND(Command{"scan", "scan PROJECT",
                           "register new modules, mark vanished ones deleted, report stale ones (as opening the project does)",
                           cmd_scan});
TARVIK_CLI_COMMAND(Command{"sync", "sync PROJECT FILE",
                           "checkpoint FILE's designations from its text on disk; prints the module designation",
                           cmd_sync});
TARVIK_CLI_COMMAND(Command{"compact", "compact PROJECT",
                           "fold the saves kept in designations.journal into designations.json",
                           cmd_compact});
TARVIK_CLI_COMMAND(Command{"linemap", "linemap PROJECT FILE",
                           "print each line number of FILE, a tab, and the designation covering it",
                           cmd_linemap});
TARVIK_CLI_COMMAND(Command{"original", "original PROJECT FILE",
                           "archive FILE as a frozen original under originals/; prints its path",
                           [](const std::vector<std::string>& a) { return version_op(a, "original"); }});
TARVIK_CLI_COMMAND(Command{"unfreeze", "unfreeze PROJECT FILE",
                           "make a frozen original under originals/ writable again; prints its path",
                           [](const std::vector<std::string>& a) { return version_op(a, "unfreeze"); }});
TARVIK_CLI_COMMAND(Command{"iteration", "iteration PROJECT FILE",
                           "save FILE as the next numbered iteration, log it and copy designations.json beside it; "
                           "prints both paths",
                           [](const std::vector<std::string>& a) { return version_op(a, "iteration"); }});

}  // namespace tarvik::cli
