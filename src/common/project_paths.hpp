// Paths built from stored data or from an argument, proven to stay inside the project.
//
// Every file name that comes from a state file (a registry module key, a remembered tab, a mark)
// or from a command's argument is hostile until checked: a stored "../../etc/passwd", an
// absolute key, or a symlink inside the project that points elsewhere would otherwise make a
// read or a write happen outside the project. The checks here are the one place that decides.
//
//   is_safe_key(key)                  shape of a stored relative path: not empty, not absolute,
//                                     no NUL or backslash, no "", "." or ".." component.
//   resolve_in_project(root, path)    path (relative to root, or absolute) with every symlink
//                                     resolved; refused unless it lies strictly inside the
//                                     resolved root. The path need not exist yet.
//   project_file(root, path)          resolve_in_project, and the result must be an existing
//                                     regular file (FIFOs, sockets, devices, folders refused).
//   read_project_file(root, name)    the text of a file the project names, or why it is refused.
//   file_kind(path) / is_special_file what a path is after following symlinks.
//
// Results carry the resolved path or a one-line reason fit for a console or a CLI error.
#pragma once

#include "common/file_lock.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::common {

struct ProjectPath {
    std::filesystem::path path;  // resolved, absolute; empty when refused
    std::string error;           // "" when accepted
    explicit operator bool() const { return error.empty(); }
};

bool is_safe_key(std::string_view key);

ProjectPath resolve_in_project(const std::string& root, const std::string& path);
ProjectPath project_file(const std::string& root, const std::string& path);

// A file the project names for this program to read (a role's context file, the mission file),
// read as a state file (read_state_file). What leads out of the project is refused and never
// read: an absolute name, a ".." component, a link to a place outside, or anything that is not
// a regular file; `problem` then names the entry and is noted like any state-file problem. A
// missing file answers no text and no problem.
StateText read_project_file(const std::string& root, const std::string& name);

// One registered module as readers of many modules (sandboxes, the graph) take it: its key, the
// project file it resolves to (empty when refused), and that file's signature when looked at.
struct ModuleFile {
    std::string key;
    std::filesystem::path path;
    FileSignature sig;
};

// project_file for many keys at once, looked at now: unsafe keys are left out; keys that lead
// out of the project (through ".." or a link) or name no regular file get an empty path.
std::vector<ModuleFile> module_files(const std::string& project, const std::vector<std::string>& modules);

enum class FileKind { Missing, Regular, Directory, Special };
FileKind file_kind(const std::filesystem::path& path);
inline bool is_special_file(const std::filesystem::path& path) { return file_kind(path) == FileKind::Special; }

}  // namespace tarvik::common
