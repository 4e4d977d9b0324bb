/*
 * Reads, writes and merges the project's marks file, which stores the active file's mark path and
 * the list of frozen mark paths. load_marks is lenient and gives empty marks for anything
 * unreadable. save_marks_merged holds the file's lock around a fresh read, a three-way merge and a
 * write, so two windows of one project each apply their own changes without undoing the other's.
 * mark_rel turns a file path into the form these lists compare against.
 */
#include "tarvik/shell/marks.hpp"

#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/json_io.hpp"

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using tarvik::common::Json;

namespace tarvik::shell {

// Exact string comparison, so callers must pass paths already in mark_rel form; a differently
// spelled path to the same file is not found.
bool Marks::is_frozen(const std::string& p) const { return std::find(frozen.begin(), frozen.end(), p) != frozen.end(); }

void Marks::add_frozen(const std::string& p) {
    if (!is_frozen(p)) frozen.push_back(p);
}

void Marks::remove_frozen(const std::string& p) { frozen.erase(std::remove(frozen.begin(), frozen.end(), p), frozen.end()); }

Marks load_marks(const std::string& project) {
    Marks m;
    common::remove_stale_temporaries((fs::path(project) / MARKS_FILE).string());
    auto j = common::read_json_file((fs::path(project) / MARKS_FILE).string());
    if (!j || !j->is_object()) return m;
    // An entry that is not a JSON string is kept as its compact JSON text rather than dropped.
    auto text_of = [](const Json& v) { return v.is_string() ? v.get<std::string>() : common::dump_json(v, -1); };
    // A missing or null "active" leaves the active file empty.
    if (auto a = j->find("active"); a != j->end() && !a->is_null()) m.active = text_of(*a);
    if (auto f = j->find("frozen"); f != j->end() && f->is_array())
        for (const auto& e : *f) m.add_frozen(text_of(e));
    return m;
}

void save_marks(const std::string& project, const Marks& marks) {
    Json j = Json::object();
    j["active"] = marks.active;
    j["frozen"] = marks.frozen;
    common::atomic_write_json((fs::path(project) / MARKS_FILE).string(), j, 2);
}

// Example: base frozen {a,b}, mine {b,c}, theirs {a,b,d}. Starting from theirs, a is removed
// because mine unfroze it, and c is appended because mine froze it, giving {b,d,c}.
Marks merge_marks(const Marks& base, const Marks& mine, const Marks& theirs) {
    Marks out = theirs;
    // The active file is taken from this window only if it changed it; otherwise the other
    // window's choice stands.
    if (mine.active != base.active) out.active = mine.active;
    for (const std::string& f : base.frozen)
        if (!mine.is_frozen(f)) out.remove_frozen(f);
    for (const std::string& f : mine.frozen)
        if (!base.is_frozen(f)) out.add_frozen(f);
    return out;
}

Marks save_marks_merged(const std::string& project, const Marks& base, const Marks& mine) {
    const std::string path = (fs::path(project) / MARKS_FILE).string();
    common::FileLock hold(path);
    const Marks merged = merge_marks(base, mine, load_marks(project));
    save_marks(project, merged);
    return merged;
}

std::optional<std::string> mark_rel(const std::string& project, const std::string& path) {
    if (project.empty() || path.empty()) return std::nullopt;
    // The comparison is purely lexical, so symlinks are not resolved. A result of "." (the project
    // itself) or one starting with ".." (outside it) is refused.
    fs::path rel = fs::absolute(path).lexically_normal().lexically_relative(fs::absolute(project).lexically_normal());
    std::string r = rel.generic_string();
    if (r.empty() || r == "." || r.rfind("..", 0) == 0) return std::nullopt;
    return r;
}

}  // namespace tarvik::shell
