// Where things live on this machine: the home folder, the executable search path, and the
// program's own executable (which must never be mistaken for a Python interpreter).
#pragma once

#include <string>
#include <vector>

namespace tarvik::common {

// $HOME, falling back to the password database.
std::string home_dir();
// Absolute path of an executable found by name on PATH, or "".
std::string which(const std::string& name);
// Absolute, symlink-resolved path of the running program.
std::string own_executable();
// Where a part of the program built or installed with it (a module, a helper program) may be:
// beside the running executable, in the lib/ folder of an installation (bin/../lib) and in the
// lib/ folder of a build folder, moved or not (two levels above src/<program>/).
std::vector<std::string> program_part_paths(const std::string& name);

// A path relative to base with "/" separators; "" when path is not inside base.
std::string relative_key(const std::string& base, const std::string& path);
// True when candidate (after making it absolute and normalising) lies inside root.
bool path_within(const std::string& root, const std::string& candidate);

// A usable Python interpreter: the preferred one (path or command name) when usable, else
// the first of py.exe, py, python.exe, python, python3.exe, python3 found on PATH. Never
// the program's own executable. "" when none is usable.
std::string resolve_python_interpreter(const std::string& preferred = "");

}  // namespace tarvik::common
