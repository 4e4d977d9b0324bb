#include "common/project_paths.hpp"

#include "common/atomic_file.hpp"

#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik::common {

bool is_safe_key(std::string_view key) {
    if (key.empty() || key.front() == '/') return false;
    if (key.find('\0') != std::string_view::npos || key.find('\\') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = key.find('/', start);
        const std::string_view part = key.substr(start, slash == std::string_view::npos ? key.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

FileKind file_kind(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return FileKind::Missing;
    if (S_ISREG(st.st_mode)) return FileKind::Regular;
    if (S_ISDIR(st.st_mode)) return FileKind::Directory;
    return FileKind::Special;
}

ProjectPath resolve_in_project(const std::string& root, const std::string& path) {
    auto refuse = [&](const std::string& why) { return ProjectPath{{}, why + ": " + path}; };
    if (path.empty() || path.find('\0') != std::string::npos) return refuse("not a usable path");
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(fs::path(root), ec), ec);
    if (ec || base.empty()) return refuse("project folder unusable");
    fs::path p(path);
    if (p.is_relative()) p = base / p;
    // weakly_canonical follows every symlink of the part that exists and normalises the rest,
    // so a link anywhere on the way is judged by where it really leads.
    const fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) return refuse("path cannot be resolved");
    const fs::path rel = resolved.lexically_relative(base);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return refuse("path leaves the project");
    return ProjectPath{resolved, {}};
}

ProjectPath project_file(const std::string& root, const std::string& path) {
    ProjectPath r = resolve_in_project(root, path);
    if (!r) return r;
    switch (file_kind(r.path)) {
        case FileKind::Regular: return r;
        case FileKind::Missing: return ProjectPath{{}, "no such file: " + path};
        case FileKind::Directory:
        case FileKind::Special: break;
    }
    return ProjectPath{{}, "not a regular file: " + path};
}

StateText read_project_file(const std::string& root, const std::string& name) {
    StateText out;
    auto refuse = [&](const std::string& why) {
        out.problem = "refused '" + name + "' (" + why + "): not read";
        note_state_problem(out.problem);
        return out;
    };
    if (name.empty()) return out;
    const fs::path p(name);
    if (p.is_absolute()) return refuse("an absolute path; name a file inside the project");
    for (const auto& part : p)
        if (part == "..") return refuse("a path with \"..\"; name a file inside the project");
    const ProjectPath inside = resolve_in_project(root, name);
    if (!inside) return refuse("it leads out of the project");
    switch (file_kind(inside.path)) {
        case FileKind::Missing: return out;
        case FileKind::Regular: break;
        default: return refuse("not a regular file");
    }
    return read_state_file(inside.path.string());
}

namespace {

// Real folders under the project, opened without following links: a key's file is then looked at
// relative to its folder, so the kernel walks one name per module rather than the whole path
// (most of a large project's signature check). Open folders are bounded; keys come grouped by
// folder, so dropping them all when the bound is reached costs little.
class PlainFolders {
public:
    explicit PlainFolders(const fs::path& base) : _root(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~PlainFolders() {
        _drop();
        if (_root >= 0) ::close(_root);
    }
    PlainFolders(const PlainFolders&) = delete;
    PlainFolders& operator=(const PlainFolders&) = delete;

    // The folder's descriptor, or -1 when it is missing or a link lies on the way.
    int at(std::string_view rel) {
        if (rel.empty() || _root < 0) return _root;
        if (rel == _last) return _last_fd;
        _last = rel;
        if (auto it = _open.find(_last); it != _open.end()) return _last_fd = it->second;
        const auto slash = rel.rfind('/');
        const int parent = at(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
        const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
        const int fd = parent < 0 ? -1 : ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (_open.size() >= 256) _drop();  // `parent` is not used past this point
        _open.emplace(std::string(rel), fd);
        _last = rel;
        return _last_fd = fd;
    }

private:
    void _drop() {
        for (const auto& [rel, fd] : _open)
            if (fd >= 0) ::close(fd);
        _open.clear();
        _last.clear();
        _last_fd = -1;
    }
    int _root;
    std::unordered_map<std::string, int> _open;
    std::string _last;  // the folder asked for last, and its descriptor: keys come grouped
    int _last_fd = -1;
};

}  // namespace

std::vector<ModuleFile> module_files(const std::string& project, const std::vector<std::string>& modules) {
    std::vector<ModuleFile> out;
    out.reserve(modules.size());
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::absolute(fs::path(project), ec), ec);
    const std::string prefix = base.string() + "/";
    PlainFolders folders(ec || base.empty() ? fs::path() : base);
    for (const auto& key : modules) {
        // Module keys come from the registry file, which a user can edit: a key that is absolute
        // or climbs out with ".." must not name a place outside the sandbox.
        if (!is_safe_key(key)) continue;
        ModuleFile f;
        f.key = key;
        // Most keys run through real folders to a plain file: such a path is already resolved
        // and inside the project. Anything else (a link on the way) is resolved in full, and a
        // module linked to a file outside the project is not copied (nor read).
        const auto slash = key.rfind('/');
        const int dir = ec || base.empty() ? -1 : folders.at(slash == std::string::npos ? std::string_view() : std::string_view(key).substr(0, slash));
        struct stat st {};
        if (dir >= 0 && ::fstatat(dir, key.c_str() + (slash == std::string::npos ? 0 : slash + 1), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !S_ISLNK(st.st_mode)) {
            if (S_ISREG(st.st_mode)) {
                f.path = prefix + key;
                f.sig = FileSignature::of(st);
            }
        } else if (auto src = project_file(project, key)) {
            f.path = src.path;
            f.sig = FileSignature::of(f.path.string());
        }
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace tarvik::common
