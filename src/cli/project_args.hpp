// Argument handling shared by the subcommands that take PROJECT [FILE]: checking the folder,
// keeping FILE inside it, reading a module as the editor reads it, and opening and locking the
// registry.
#pragma once

#include "common/file_lock.hpp"
#include "project_model/designations.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarvik::cli {

struct Target {
    std::string root;  // absolute project folder
    std::string file;  // absolute file path ("" for project-only commands)
    std::string key;   // module key of the file ("" when it has none)
};

// Checks PROJECT (and FILE when `with_file`); on bad input prints the error and sets *code.
bool resolve(const std::vector<std::string>& args, const std::string& cmd, bool with_file, Target* t, int* code);

// The registry as opening the project builds it; a load error is reported, not fatal. Kept
// alive until the process ends. A deferred registry reads its file at its first change (see
// RegistryLoad), and its load error is the caller's to report after that.
project_model::DesignationManager& open_registry(
    const std::string& root, project_model::RegistryAccess access = project_model::RegistryAccess::Write,
    project_model::RegistryLoad load = project_model::RegistryLoad::Now);

// A command that changes the registry holds its lock from before the read to after the write.
std::optional<common::FileLock> hold_registry(const std::string& root);

// Exit status of a command whose registry write may have failed: the reason, and 1.
int written(const project_model::DesignationManager& reg);

// A Python module of the project the registry can know, read as the editor reads it.
bool read_module(const Target& t, const std::string& arg, std::string* text, int* code);

}  // namespace tarvik::cli
