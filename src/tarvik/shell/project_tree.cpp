/*
 * Builds the project tree's rows from the disk. tree_entries lists and sorts a folder, and the
 * prefix and tag helpers turn a file's FileState into row text and a tag.
 * ProjectTreeFiller::populate fills a node: it recurses into expanded folders and gives every
 * other folder one path-less placeholder child. node_path, is_unloaded and is_placeholder_only
 * read rows back, and they recognise a placeholder by its empty PATH_ROLE.
 */
#include "tarvik/shell/project_tree.hpp"

#include "common/text.hpp"
#include "tarvik/shell/marks.hpp"
#include "tarvik/shell/project_lifecycle.hpp"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

namespace {
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
// The advisory lock beside a state file (".designations.json.lock"): plumbing, not project content.
bool is_state_lock(const std::string& name) {
    const std::string tail = ".json.lock";
    // At least one character must sit between the leading dot and the suffix, so a bare
    // ".json.lock" is still shown.
    return name.size() > tail.size() + 1 && name[0] == '.' &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

std::vector<TreeEntry> tree_entries(const std::string& folder) {
    std::vector<TreeEntry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A folder that cannot be opened gives an empty list.
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        // An error partway through stops the listing, keeping the entries already read.
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name == "__pycache__" || name == MARKS_FILE || is_state_lock(name)) continue;
        std::error_code dec;
        // The type check has its own error code, so an entry whose type cannot be read counts as a
        // file instead of ending the listing.
        out.push_back({name, it->path().string(), it->is_directory(dec)});
    }
    std::sort(out.begin(), out.end(), [](const TreeEntry& a, const TreeEntry& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        const std::string la = lower(a.name), lb = lower(b.name);
        // Folders sort before files. Names equal apart from case fall back to the exact
        // comparison, so "README" always sorts before "readme".
        return la != lb ? la < lb : a.name < b.name;
    });
    return out;
}

std::string file_prefix(FileState state) {
    switch (state) {
        case FileState::Frozen: return "\U0001F512 ";
        case FileState::Active: return "(a) ";
        case FileState::HasOriginal: return "a  ";
        case FileState::Plain: break;
    }
    return "    ";
}

const char* file_tag(FileState state) {
    switch (state) {
        case FileState::Frozen: return "frozen";
        case FileState::Active: return "active";
        case FileState::HasOriginal: return "original";
        case FileState::Plain: break;
    }
    return "file";
}

std::string node_path(const QTreeWidgetItem* item) {
    if (!item) return {};
    return item->data(0, PATH_ROLE).toString().toStdString();
}

bool is_unloaded(const QTreeWidgetItem* item) {
    return item->childCount() == 0 || node_path(item->child(0)).empty();
}

bool is_placeholder_only(const QTreeWidgetItem* item) {
    return item->childCount() > 0 && node_path(item->child(0)).empty();
}

void ProjectTreeFiller::populate(QTreeWidgetItem* node, const std::string& folder,
                                 const std::set<std::string>& expanded) const {
    // Old rows and their subtrees are deleted first, so populating a node again rebuilds it
    // instead of appending.
    qDeleteAll(node->takeChildren());
    for (const TreeEntry& e : tree_entries(folder)) {
        auto* item = new QTreeWidgetItem(node);
        item->setData(0, PATH_ROLE, QString::fromStdString(e.path));
        if (e.is_dir) {
            // Both sides are normalised, so a trailing separator or ".." in the originals path
            // still matches.
            const bool archive = absolute_path(e.path) == absolute_path(_originals);
            item->setText(0, QString::fromStdString((archive ? "\U0001F512 " : "\U0001F4C1 ") + e.name));
            item->setData(0, TAG_ROLE, archive ? "archive" : "dir");
            // The set is looked up by the path exactly as spelled here (folder joined with the
            // name), so its entries must use the same spelling.
            if (expanded.count(e.path)) {
                populate(item, e.path, expanded);
                item->setExpanded(true);
            } else {
                new QTreeWidgetItem(item, QStringList{QString::fromUtf8(PLACEHOLDER_TEXT)});
            }
        } else {
            // The state callback runs once for each file row.
            const FileState st = _state(e.path);
            item->setText(0, QString::fromStdString(file_prefix(st) + e.name));
            item->setData(0, TAG_ROLE, file_tag(st));
        }
    }
}

}  // namespace tarvik::shell
