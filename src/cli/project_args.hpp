// Argument handling shared by the subcommands that take PROJECT [FILE]: checking the folder,
// keeping FILE inside it, reading a module as the editor reads it, and opening the registry.
#pragma once

#include "project_model/designations.hpp"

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
// alive until the process ends.
project_model::DesignationManager& open_registry(const std::string& root);

// A Python module of the project the registry can know, read as the editor reads it.
bool read_module(const Target& t, const std::string& arg, std::string* text, int* code);

}  // namespace tarvik::cli
