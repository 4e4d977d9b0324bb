// The project's marks (.tarvik_marks.json): which file is the designated active file and
// which files are frozen in place. Paths are "mark paths": relative to the project with "/"
// separators, including files under originals/, iterations/ and Snapshots/.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvik::shell {

inline constexpr const char* MARKS_FILE = ".tarvik_marks.json";

struct Marks {
    std::string active;
    std::vector<std::string> frozen;  // in freezing order, each once

    bool is_frozen(const std::string& mark_path) const;
    void add_frozen(const std::string& mark_path);
    void remove_frozen(const std::string& mark_path);
};

// A missing or unparsable file gives empty marks, silently: it is overwritten by the next change.
Marks load_marks(const std::string& project);
// Throws common::FileError.
void save_marks(const std::string& project, const Marks& marks);

// The path relative to the project with "/" separators; nullopt outside the project.
std::optional<std::string> mark_rel(const std::string& project, const std::string& path);

}  // namespace tarvik::shell
