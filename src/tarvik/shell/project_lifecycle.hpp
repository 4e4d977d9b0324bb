// The project-level rules of the shell that need no window: what a new project contains,
// where a project's open tabs are remembered, and the text of the unsaved-buffers question.
#pragma once

#include <string>
#include <vector>

namespace tarvik::shell {

extern const char* const MAIN_TEMPLATE;  // "{name}" marks where the project name goes
extern const char* const GITIGNORE;

// Writes main.py, .gitignore and README.md for a project called name into folder (created
// with its parents). Throws common::FileError or std::filesystem::filesystem_error; files
// written before a failure stay.
void create_project_files(const std::string& folder, const std::string& name);

// The absolute, normalised form of a path (no trailing separator), as paths are compared.
std::string absolute_path(const std::string& path);

// The project a file belongs to: the nearest folder above it that holds designations.json, so
// a file in a sub-folder of a project opens that project instead of starting a new one in the
// sub-folder; the file's own folder when no folder above it holds one.
std::string enclosing_project(const std::string& file);

// The UI-state key of a project's open tabs.
std::string tabs_key(const std::string& project_dir);

// "2 unsaved tab(s) — a.py, b.py.\n\nSave them before exiting?\nYes = save all · No = discard ·
// Cancel = abort", naming at most six files.
std::string discard_prompt_text(const std::vector<std::string>& names, const std::string& what);

// The last component of a path, or "untitled" for an empty one.
std::string display_name(const std::string& path);

}  // namespace tarvik::shell
