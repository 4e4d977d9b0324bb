#include "common/file_lock.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik::common {

namespace {

// Locks this thread holds, by lock file, with their depth.
thread_local std::map<std::string, int> t_held;

}  // namespace

std::string FileLock::lock_path_for(const std::string& state_path) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(state_path), ec);
    if (ec) abs = fs::path(state_path);
    // Two spellings of one folder (a symlinked project) must share one lock.
    fs::path dir = fs::weakly_canonical(abs.parent_path(), ec);
    if (ec) dir = abs.parent_path().lexically_normal();
    return (dir / ("." + abs.filename().string() + ".lock")).string();
}

FileLock::FileLock(const std::string& state_path, std::chrono::milliseconds timeout)
    : _key(lock_path_for(state_path)) {
    if (auto it = t_held.find(_key); it != t_held.end()) {
        ++it->second;
        return;
    }
    // A lock file planted as a link, a folder or a FIFO must stop the writer, not be followed,
    // waited on or skipped.
    struct stat st {};
    const bool present = ::lstat(_key.c_str(), &st) == 0;
    if (present && !S_ISREG(st.st_mode))
        throw LockRefused("cannot lock '" + state_path + "': its lock '" + _key + "' is " +
                          (S_ISLNK(st.st_mode) ? "a link" : S_ISDIR(st.st_mode) ? "a folder" : "not a regular file") +
                          "; remove it");
    // The state file's folder as written: a folder link out of a guarded project is refused
    // before anything (the lock file included) is made beyond it.
    create_folders(fs::absolute(fs::path(state_path)).parent_path().string());
    _fd = ::open(_key.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    // flock needs no write access: a lock file made read-only still serves.
    if (_fd < 0 && (errno == EACCES || errno == EROFS) && present) _fd = ::open(_key.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (_fd < 0) {
        const int e = errno;
        if (present || ::lstat(_key.c_str(), &st) == 0)
            throw LockRefused("cannot lock '" + state_path + "': its lock '" + _key + "' cannot be opened: " + std::strerror(e));
        throw FileError("cannot create lock '" + _key + "': " + std::strerror(e));
    }
    if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(_fd);
        throw LockRefused("cannot lock '" + state_path + "': its lock '" + _key + "' is not a regular file; remove it");
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const int op = timeout.count() < 0 ? LOCK_EX : LOCK_EX | LOCK_NB;
        if (::flock(_fd, op) == 0) break;
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ::close(_fd);
        throw FileError(e == EWOULDBLOCK ? "'" + state_path + "' is being written by another process"
                                         : "cannot lock '" + _key + "': " + std::strerror(e));
    }
    t_held[_key] = 1;
}

std::optional<FileLock> FileLock::try_hold(const std::string& state_path) {
    try {
        return std::optional<FileLock>(std::in_place, state_path);
    } catch (const LockRefused&) {
        throw;
    } catch (const FileError&) {
        return std::nullopt;
    }
}

FileLock::FileLock(FileLock&& other) noexcept : _key(std::move(other._key)), _fd(other._fd) {
    other._key.clear();
    other._fd = -1;
}

FileLock::~FileLock() {
    if (_key.empty()) return;
    auto it = t_held.find(_key);
    if (it != t_held.end() && --it->second > 0) return;
    if (it != t_held.end()) t_held.erase(it);
    if (_fd >= 0) ::close(_fd);  // closing the only descriptor releases the flock
}

FileSignature FileSignature::of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return of(st);
}

FileSignature FileSignature::of(const struct stat& st) {
    FileSignature s;
    s.exists = true;
    s.dev = static_cast<std::uint64_t>(st.st_dev);
    s.ino = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return s;
}

}  // namespace tarvik::common
