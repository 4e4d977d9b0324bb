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
#include <random>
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

std::string temp_prefix(const fs::path& target) {
    return "." + target.filename().string() + ".tmp" + std::to_string(::getpid()) + "-";
}

// A fresh name and an exclusively created file for it: O_EXCL fails on anything already there
// (a planted file or symlink, dangling or not), and O_NOFOLLOW keeps a link in the last
// component from being opened even if the kernel ever treated it differently.
int create_temporary(const fs::path& dir, const fs::path& target, std::string* tmp_path) {
    static std::atomic<unsigned> serial{0};
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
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
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw FileError("cannot create folder '" + dir.string() + "': " + ec.message());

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
int remove_stale_in(const fs::path& dir, const std::string& only_name, long max_age_seconds) {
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
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        const bool old = now - mtime > std::chrono::seconds(max_age_seconds);
        const bool orphan = pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        if ((old || orphan) && ::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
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

std::optional<std::string> read_text_file(const std::string& path) {
    // Non-blocking open and a regular-file check: a FIFO or device in a state file's or a
    // module's place must not hang or feed the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return std::nullopt;
    }
    std::string out;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool bad = std::ferror(f);
    std::fclose(f);
    if (bad) return std::nullopt;
    return out;
}

std::optional<std::string> read_source_file(const std::string& path) {
    auto raw = read_text_file(path);
    if (!raw) return std::nullopt;
    return normalize_newlines(to_valid_utf8(*raw));
}

}  // namespace tarvik::common
