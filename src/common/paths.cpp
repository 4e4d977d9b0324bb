/*
 * Finds things on a POSIX system: the home folder, executables on PATH, the running program
 * through /proc/self/exe, files installed near it, and how two paths relate.
 * resolve_python_interpreter combines which and own_executable to choose an interpreter that is
 * not this program. relative_key and path_within both normalise through weakly_canonical before a
 * lexical comparison, so the symlinks and ".." segments of existing path parts are resolved first.
 */
#include "common/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik::common {

std::string home_dir() {
    // An empty HOME counts as unset. "." is the last resort.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

std::string which(const std::string& name) {
    if (name.empty()) return {};
    // A name containing a slash is a path, not something to search for.
    if (name.find('/') != std::string::npos) return {};
    const char* p = std::getenv("PATH");
    // When PATH is unset, a fixed default list is searched.
    std::string path = p ? p : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The <= makes a trailing colon produce one last empty entry, which, like any empty entry,
    // means the current folder. For example, "/bin:" searches /bin and then ".".
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty()) dir = ".";
        fs::path cand = fs::path(dir) / name;
        std::error_code ec;
        // Directories and files we may not execute are passed over.
        if (fs::is_regular_file(cand, ec) && ::access(cand.c_str(), X_OK) == 0) return fs::absolute(cand, ec).string();
        start = end + 1;
    }
    return {};
}

std::string own_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::vector<std::string> program_part_paths(const std::string& name) {
    const std::string exe = own_executable();
    const auto slash = exe.rfind('/');
    // Empty when /proc/self/exe cannot be read.
    if (slash == std::string::npos) return {};
    const std::string dir = exe.substr(0, slash);
    return {dir + "/" + name, dir + "/../lib/" + name, dir + "/../../lib/" + name};
}

std::string relative_key(const std::string& base, const std::string& path) {
    std::error_code ec;
    fs::path b = fs::weakly_canonical(fs::absolute(base), ec);
    fs::path p = fs::weakly_canonical(fs::absolute(path), ec);
    auto rel = p.lexically_relative(b);
    std::string r = rel.generic_string();
    // Base itself, its parents and paths beside it all give "". Canonicalisation errors are not
    // reported, since ec is overwritten.
    if (rel.empty() || r == "." || r.rfind("..", 0) == 0) return {};
    return r;
}

bool path_within(const std::string& root, const std::string& candidate) {
    std::error_code ec;
    fs::path b = fs::weakly_canonical(fs::absolute(root), ec);
    fs::path p = fs::weakly_canonical(fs::absolute(candidate), ec);
    auto rel = p.lexically_relative(b).generic_string();
    // Unlike relative_key, root itself gives "." and so counts as within.
    return !rel.empty() && rel.rfind("..", 0) != 0;
}

namespace {
std::string usable(const std::string& cand, const std::string& self) {
    if (cand.empty()) return {};
    std::error_code ec;
    std::string found;
    if (fs::is_regular_file(cand, ec)) found = fs::absolute(cand, ec).string();
    else found = which(cand);
    if (found.empty()) return {};
    // Compare resolved files, so a symlink to ourselves is also refused.
    auto canon = fs::weakly_canonical(found, ec).string();
    // Both the path as found and its resolved form are compared with self.
    if (!self.empty() && (found == self || canon == self)) return {};
    return found;
}
}  // namespace

std::string resolve_python_interpreter(const std::string& preferred) {
    const std::string self = own_executable();
    if (auto r = usable(preferred, self); !r.empty()) return r;
    // The first usable name wins, so this order decides the choice. An empty preferred value falls
    // through to this list.
    for (const char* name : {"py.exe", "py", "python.exe", "python", "python3.exe", "python3"}) {
        if (auto r = usable(name, self); !r.empty()) return r;
    }
    return {};
}

}  // namespace tarvik::common
