#include "common/atomic_file.hpp"

#include "common/stamps.hpp"
#include "common/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
    std::string path;
    bool armed = true;
    ~TempGuard() {
        if (armed) ::unlink(path.c_str());
    }
};

}  // namespace

void atomic_write(const std::string& path, const std::string& text) {
    fs::path target = fs::absolute(fs::path(path));
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = fs::current_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw FileError("cannot create folder '" + dir.string() + "': " + ec.message());

    TempGuard tmp{(dir / ("." + target.filename().string() + ".tmp" + std::to_string(::getpid()))).string()};
    int fd = ::open(tmp.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create", tmp.path, errno);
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
    if (::rename(tmp.path.c_str(), target.c_str()) != 0) fail("cannot replace", target.string(), errno);
    tmp.armed = false;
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
