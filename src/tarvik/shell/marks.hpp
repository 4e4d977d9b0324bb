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

// Another window of the same project may have changed the marks since this one read them.
// merge_marks applies what this window changed (mine against base, the marks as it last read or
// wrote them) to what the file holds now (theirs): its active choice if it made one, its
// freezes and unfreezes; everything else stays as the other window left it.
Marks merge_marks(const Marks& base, const Marks& mine, const Marks& theirs);
// Reads, merges and writes under the file's lock; answers the marks written. Throws
// common::FileError.
Marks save_marks_merged(const std::string& project, const Marks& base, const Marks& mine);

// The path relative to the project with "/" separators; nullopt outside the project.
std::optional<std::string> mark_rel(const std::string& project, const std::string& path);

}  // namespace tarvik::shell
