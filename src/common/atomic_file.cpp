#include "common/atomic_file.hpp"

#include "common/stamps.hpp"
#include "common/text.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik::common {

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw FileError(what + " '" + path + "': " + std::strerror(err));
}

// Removes the temporary file on every exit path unless it was renamed away.
struct TempGuard {
    std::string path;  // set once the file exists
    bool armed = true;
    ~TempGuard() {
        if (armed && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

namespace {

constexpr const char* SUFFIX_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789";

struct GuardedRoot {
    fs::path lexical, real;
};

std::mutex g_guard_mutex;
std::vector<GuardedRoot> g_guarded;

// Inside base or base itself, judged on the paths as written.
bool lies_under(const fs::path& p, const fs::path& base) {
    const fs::path rel = p.lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
}

fs::path absolute_normal(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(path), ec).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

// The folder a write goes into, checked against every guarded project it lies under (by the
// path as written or as resolved: a project opened through a link is still that project).
void check_folder(const fs::path& given, const std::string& what) {
    const fs::path folder = given.lexically_normal();
    std::vector<GuardedRoot> roots;
    {
        std::lock_guard<std::mutex> lock(g_guard_mutex);
        roots = g_guarded;
    }
    for (const auto& r : roots) {
        if (!lies_under(folder, r.lexical) && !lies_under(folder, r.real)) continue;
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(folder, ec);
        if (ec || !lies_under(real, r.real))
            throw FileError("refused to write '" + what + "': '" + folder.string() +
                            "' leads out of the project through a link");
    }
}

// Temporaries of killed writers, looked for at a folder's first write of a process and again
// when the last look is a minute old: cheap enough for a folder that takes thousands of writes.
void sweep_folder(const fs::path& dir);

}  // namespace

void guard_project_writes(const std::string& root) {
    GuardedRoot r;
    r.lexical = absolute_normal(root);
    std::error_code ec;
    r.real = fs::weakly_canonical(r.lexical, ec);
    if (ec || r.lexical.empty()) return;
    std::lock_guard<std::mutex> lock(g_guard_mutex);
    for (const auto& g : g_guarded)
        if (g.lexical == r.lexical && g.real == r.real) return;
    g_guarded.push_back(std::move(r));
}

void check_write_inside(const std::string& path) {
    const fs::path target = absolute_normal(path);
    check_folder(target.parent_path(), path);
}

void create_folders(const std::string& folder) {
    const fs::path dir = absolute_normal(folder);
    check_folder(dir, folder);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw FileError("cannot create folder '" + dir.string() + "': " + ec.message());
}

namespace {

std::string temp_prefix(const fs::path& target) {
    return "." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + "-";
}

// A fresh name and an exclusively created file for it: O_EXCL fails on anything already there
// (a planted file or symlink, dangling or not), and O_NOFOLLOW keeps a link in the last
// component from being opened even if the kernel ever treated it differently.
int create_temporary(const fs::path& dir, const fs::path& target, std::string* tmp_path) {
    static std::atomic<unsigned> serial{0};
    static const char* const digits = SUFFIX_CHARS;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint64_t r = (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                          (static_cast<std::uint64_t>(serial.fetch_add(1)) * 0x9E3779B97F4A7C15ull);
        std::string suffix;
        for (int i = 0; i < 8; ++i, r /= 36) suffix.push_back(digits[r % 36]);
        const std::string name = (dir / (temp_prefix(target) + suffix)).string();
        int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            *tmp_path = name;  // only a file we created is ever removed
            return fd;
        }
        if (errno != EEXIST) fail("cannot create", name, errno);
    }
    fail("cannot create a temporary file in", dir.string(), EEXIST);
}

}  // namespace

StagedWrite::StagedWrite(const std::string& path, const std::string& text) {
    fs::path target = fs::absolute(fs::path(path));
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = fs::current_path();
    _target = target.string();
    _dir = dir.string();
    check_write_inside(path);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw FileError("cannot create folder '" + dir.string() + "': " + ec.message());
    sweep_folder(dir);

    TempGuard tmp;
    int fd = create_temporary(dir, target, &tmp.path);
    // Keep the permission bits of a file being replaced (an executable script stays executable).
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) ::fchmod(fd, st.st_mode & 07777);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            fail("cannot write", tmp.path, e);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        fail("cannot sync", tmp.path, e);
    }
    if (::close(fd) != 0) fail("cannot close", tmp.path, errno);
    _temp = tmp.path;
    tmp.armed = false;
}

StagedWrite::~StagedWrite() {
    if (!_temp.empty()) ::unlink(_temp.c_str());
}

void StagedWrite::commit() {
    if (_temp.empty()) throw FileError("nothing staged for '" + _target + "'");
    if (::rename(_temp.c_str(), _target.c_str()) != 0) fail("cannot replace", _target, errno);
    _temp.clear();
    // The rename is only durable once the folder's entry is on disk too.
    int dfd = ::open(_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void atomic_write(const std::string& path, const std::string& text) { StagedWrite(path, text).commit(); }

namespace {

// Removes, in `dir`, this writer's temporaries (".<name>.tmp<pid>[-<suffix>]") whose name part
// is `only_name` (any name when empty) and which are stale.
// With `with_suffix`, only names that end in this writer's "-" and eight letters or digits count:
// the form a folder-wide sweep of a project folder may safely take for a temporary.
int remove_stale_in(const fs::path& dir, const std::string& only_name, long max_age_seconds, bool with_suffix = false) {
    const auto now = std::chrono::system_clock::now();
    int removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() < 6 || name[0] != '.') continue;
        // The last ".tmp" followed by the pid's digits, then nothing or "-" and a suffix.
        std::size_t tmp = name.rfind(".tmp");
        if (tmp == std::string::npos || tmp < 2) continue;
        if (!only_name.empty() && name.compare(1, tmp - 1, only_name) != 0) continue;
        if (!only_name.empty() && tmp - 1 != only_name.size()) continue;
        std::size_t i = tmp + 4;
        long long pid = 0;
        while (i < name.size() && name[i] >= '0' && name[i] <= '9' && pid < (1ll << 40)) pid = pid * 10 + (name[i++] - '0');
        if (i == tmp + 4 || (i < name.size() && name[i] != '-')) continue;
        if (with_suffix && (name.size() != i + 9 || name.find_first_not_of(SUFFIX_CHARS, i + 1) != std::string::npos)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        const bool old = now - mtime > std::chrono::seconds(max_age_seconds);
        const bool orphan = pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        if ((old || orphan) && ::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

void sweep_folder(const fs::path& dir) {
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> last;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto [it, fresh] = last.try_emplace(dir.string(), now);
        if (!fresh && now - it->second < std::chrono::minutes(1)) return;
        it->second = now;
    }
    remove_stale_in(dir, "", 600, true);
}

}  // namespace

int remove_stale_temporaries(const std::string& path, long max_age_seconds) {
    std::error_code ec;
    const fs::path target = fs::absolute(fs::path(path), ec);
    if (ec) return 0;
    return remove_stale_in(target.parent_path(), target.filename().string(), max_age_seconds);
}

int remove_stale_temporaries_in(const std::string& folder, long max_age_seconds) {
    return remove_stale_in(fs::path(folder), "", max_age_seconds);
}

void atomic_write_json(const std::string& path, const Json& value, int indent) {
    atomic_write(path, dump_json(value, indent));
}

std::optional<std::string> backup_damaged(const std::string& path) {
    std::error_code ec;
    // Not through a link: a state file that is a symlink would have its target (anywhere on
    // the machine) copied into the project.
    if (!fs::is_regular_file(fs::symlink_status(fs::path(path), ec))) return std::nullopt;
    std::string copy = path + ".corrupt_" + file_stamp();
    fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::nullopt;
    // copy_file keeps permission bits; the modification time is carried over by hand.
    auto mtime = fs::last_write_time(path, ec);
    if (!ec) fs::last_write_time(copy, mtime, ec);
    return copy;
}

namespace {

// A regular file's bytes, at most `limit` of them: *over is set (and nullopt answered) for a
// file that holds more, without reading past the limit.
std::optional<std::string> read_regular(const std::string& path, std::uint64_t limit, bool* over) {
    *over = false;
    // Non-blocking open and a regular-file check: a FIFO or device in a state file's or a
    // module's place must not hang or feed the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit) {
        ::close(fd);
        *over = true;
        return std::nullopt;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
        if (out.size() > limit) {  // grown since the look
            *over = true;
            break;
        }
    }
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad || *over) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> read_text_file(const std::string& path) {
    bool over = false;
    return read_regular(path, UINT64_MAX, &over);
}

namespace {

std::atomic<std::uint64_t> g_max_state_bytes{DEFAULT_MAX_STATE_FILE_BYTES};
std::mutex g_problems_mutex;
std::vector<std::string> g_problems;

}  // namespace

void note_state_problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_problems_mutex);
    for (const auto& p : g_problems)
        if (p == text) return;
    g_problems.push_back(text);
}

namespace {

std::string megabytes(std::uint64_t bytes) {
    const std::uint64_t mb = bytes >> 20;
    return mb > 0 && (bytes & ((1u << 20) - 1)) == 0 ? std::to_string(mb) + " MB" : std::to_string(bytes) + " bytes";
}

}  // namespace

void set_max_state_file_bytes(std::uint64_t bytes) { g_max_state_bytes.store(bytes > 0 ? bytes : DEFAULT_MAX_STATE_FILE_BYTES); }

std::uint64_t max_state_file_bytes() { return g_max_state_bytes.load(); }

void apply_state_file_setting(const Json& home_cfg) {
    std::uint64_t bytes = DEFAULT_MAX_STATE_FILE_BYTES;
    if (home_cfg.is_object()) {
        auto it = home_cfg.find("max_state_file_mb");
        // Up to a terabyte: beyond it the figure is a typo, and the default is the safer reading.
        if (it != home_cfg.end() && it->is_number() && it->get<double>() >= 1 && it->get<double>() <= (1 << 20))
            bytes = static_cast<std::uint64_t>(it->get<double>() * (1 << 20));
    }
    set_max_state_file_bytes(bytes);
}

StateText read_state_file(const std::string& path) {
    const std::uint64_t limit = max_state_file_bytes();
    StateText out;
    bool over = false;
    out.text = read_regular(path, limit, &over);
    if (over) {
        out.problem = path + " is larger than the limit for state files (" + megabytes(limit) +
                      "): treated as damaged, not read";
        note_state_problem(out.problem);
    }
    return out;
}

std::vector<std::string> take_state_problems() {
    std::lock_guard<std::mutex> lock(g_problems_mutex);
    return std::exchange(g_problems, {});
}

std::optional<std::string> read_source_file(const std::string& path) {
    auto raw = read_text_file(path);
    if (!raw) return std::nullopt;
    return normalize_newlines(to_valid_utf8(*raw));
}

}  // namespace tarvik::common
