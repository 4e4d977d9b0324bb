// The project tree's rows: which entries of a folder show and in what order, the version
// prefix of a file, and filling a tree node from the disk with folders loaded lazily (an
// unexpanded folder holds one placeholder child so the view offers to open it).
#pragma once

#include <QTreeWidgetItem>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tarvik::shell {

// Item data roles: the full path of a row (none on placeholders), and the row's tag
// ("dir", "archive", "frozen", "active", "original", "file") for colouring and tests.
inline constexpr int PATH_ROLE = Qt::UserRole;
inline constexpr int TAG_ROLE = Qt::UserRole + 1;
inline constexpr const char* PLACEHOLDER_TEXT = "\u2026";

struct TreeEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
};

// Folders first, then files, each by lower-case name; __pycache__ and the marks file are left
// out, every other name (hidden ones included) is shown. Empty when the folder cannot be listed.
std::vector<TreeEntry> tree_entries(const std::string& folder);

enum class FileState { Plain, HasOriginal, Active, Frozen };
// "🔒 ", "(a) ", "a" plus two blanks, or four blanks.
std::string file_prefix(FileState state);
const char* file_tag(FileState state);

// The path a row stands for, or "" for the placeholder.
std::string node_path(const QTreeWidgetItem* item);
bool is_unloaded(const QTreeWidgetItem* item);
// A folder row that was never opened: its rows are read when it is (an empty folder that was
// read is loaded, unlike for is_unloaded).
bool is_placeholder_only(const QTreeWidgetItem* item);

class ProjectTreeFiller {
public:
    using StateFn = std::function<FileState(const std::string& path)>;
    ProjectTreeFiller(std::string originals_dir, StateFn state) : _originals(std::move(originals_dir)), _state(std::move(state)) {}

    // Replaces node's children with folder's entries; folders in `expanded` are filled at once
    // (recursively, with the same set) and opened, the others get a placeholder.
    void populate(QTreeWidgetItem* node, const std::string& folder, const std::set<std::string>& expanded) const;

private:
    std::string _originals;
    StateFn _state;
};

}  // namespace tarvik::shell
