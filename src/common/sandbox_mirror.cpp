/*
 * Keeps a temporary folder that mirrors a gate's project files, with an optional candidate text
 * standing in for one module, and restages it with as little copying as possible. stage lists the
 * wanted keys and the directories they need, then deletes everything in the folder that is not
 * exactly what the last staging wrote for a key still wanted. It then copies what is missing, on
 * several threads when there are many files. _entries records, for each copy, its source signature
 * or candidate text and the inode, size and times seen right after writing, so a file changed
 * since then no longer matches and is copied again. folder() creates the directory on first use,
 * and release() drops it and the record together.
 */
#include "common/sandbox_mirror.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <unordered_set>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik::common {

namespace {

// Copies a regular file to a path that must not exist yet (a link planted there is refused,
// not followed), with the source's permission bits and modification time. `written` gets the
// copy as it is afterwards. False with the reason in `error`.
bool copy_new_file(const fs::path& from, const fs::path& to, struct stat* written, std::string* error) {
    // The source is opened before its type is checked, so the fstat below describes the very file
    // that gets copied.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat src {};
    int out = -1;
    bool ok = ::fstat(in, &src) == 0 && S_ISREG(src.st_mode);
    if (!ok) *error = "not a regular file";
    if (ok) {
        // O_EXCL with O_NOFOLLOW makes the open fail if anything, a symlink included, already sits
        // at `to`; the mode carries the source's permission bits, subject to the umask.
        out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, src.st_mode & 07777);
        ok = out >= 0;
        if (!ok) *error = std::strerror(errno);
    }
    // The loop counts down the size recorded by fstat; when an earlier step failed, `left` starts
    // at 0 and nothing is copied.
    for (off_t left = ok ? src.st_size : 0; ok && left > 0;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
        if (n < 0 && errno == EINTR) continue;
        // A zero return, when the source ended early, also lands here; read then returns 0 and the
        // loop ends.
        if (n <= 0) {
            // Filesystems without copy_file_range between them: read and write.
            char buf[1 << 16];
            const ssize_t r = ::read(in, buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;  // the file shrank meanwhile: what was read is the copy
            for (ssize_t done = 0; ok && done < r;) {
                const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(r - done));
                if (w < 0 && errno == EINTR) continue;
                ok = w > 0;
                if (ok) done += w;
                else *error = std::strerror(errno);
            }
            left -= r;
            continue;
        }
        left -= n;
    }
    if (ok) {
        // The source's times are set on the copy before the stat below, so `written` shows the
        // source's modification time.
        const struct timespec times[2] = {src.st_atim, src.st_mtim};
        ::futimens(out, times);
        ok = ::fstat(out, written) == 0;
        if (!ok) *error = std::strerror(errno);
    }
    // A failed close is reported only when nothing failed before, so the first reason is the one
    // kept.
    if (out >= 0 && ::close(out) != 0 && ok) {
        ok = false;
        *error = std::strerror(errno);
    }
    ::close(in);
    // Only a file this call created is unlinked; when O_EXCL refused an existing entry, `out` is
    // -1 and that entry is left alone.
    if (!ok && out >= 0) ::unlink(to.c_str());
    return ok;
}

}  // namespace

// Parent folders are created with errors ignored; if they are missing, the copy fails and throws
// FileError with the open error.
void copy_keep_times(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    fs::remove(to, ec);  // replaced, never written through (it may be a link)
    struct stat written {};
    std::string error;
    if (!copy_new_file(from, to, &written, &error))
        throw FileError("cannot copy '" + from.string() + "' into the sandbox: " + error);
}

SandboxMirror::SandboxMirror(std::string prefix) : _prefix(std::move(prefix)) {}

SandboxMirror::~SandboxMirror() = default;

void SandboxMirror::release() {
    _dir.reset();
    _entries.clear();
}

// Entries that are not regular files give nullopt, so a link or directory never equals a recorded
// copy. Times are in nanoseconds, for example 2 s and 5 ns give 2000000005. The change time moves
// on any write or chmod, even one that restores the modification time.
std::optional<SandboxMirror::Written> SandboxMirror::_written(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    Written w;
    w.ino = static_cast<std::uint64_t>(st.st_ino);
    w.size = static_cast<std::uint64_t>(st.st_size);
    w.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    w.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return w;
}

std::string SandboxMirror::folder() {
    // On failure _dir is reset, so the next call tries again. A new folder holds nothing, so the
    // old record is cleared.
    if (!_dir) {
        _dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/" + QString::fromStdString(_prefix) + "XXXXXX");
        if (!_dir->isValid()) {
            const std::string why = _dir->errorString().toStdString();
            _dir.reset();
            throw FileError("cannot create a sandbox folder: " + why);
        }
        _entries.clear();
    }
    return _dir->path().toStdString();
}

std::string SandboxMirror::stage(const std::vector<ModuleFile>& files, const std::string& target,
                                 const std::optional<std::string>& candidate, bool omit_target) {
    const std::string root = folder();

    // What the folder must hold: key -> its project file (null for the candidate), and whether
    // the folder holds it already.
    struct Slot {
        const ModuleFile* source;
        bool present = false;
    };
    std::unordered_map<std::string, Slot> want;
    std::unordered_set<std::string> dirs;  // folders the wanted files need
    want.reserve(files.size() + 1);
    for (const ModuleFile& f : files) {
        // omit_target is checked first, so it wins over a candidate; a file with an empty path is
        // staged only when the candidate replaces it.
        const bool replaced = f.key == target && candidate;
        if ((f.key == target && omit_target) || (!replaced && f.path.empty())) continue;
        want.emplace(f.key, Slot{replaced ? nullptr : &f});
        // For "a/b/c.py" this inserts "a/b", then "a"; cut > 0 skips a leading slash.
        for (auto cut = f.key.rfind('/'); cut != std::string::npos && cut > 0; cut = f.key.rfind('/', cut - 1)) {
            if (!dirs.insert(f.key.substr(0, cut)).second) break;  // its parents are in already
        }
    }

    // Everything the folder holds now: kept when it is exactly what the last staging wrote for
    // a key still wanted, removed otherwise (links are removed, never followed).
    std::vector<fs::path> doomed;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& p = it->path();
        // The key is the path relative to root; the + 1 skips the separator.
        const std::string key = p.native().substr(root.size() + 1);
        struct stat st {};
        // lstat reports links as links; an entry that vanished during the walk is skipped.
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (!dirs.count(key)) {
                doomed.push_back(p);
                // An unneeded directory is removed whole, so its contents are not visited.
                it.disable_recursion_pending();
            }
            continue;
        }
        auto w = want.find(key);
        auto e = _entries.find(key);
        bool keep = w != want.end() && e != _entries.end() && _written(st) == e->second.written;
        if (keep) {
            const Entry& had = e->second;
            // A candidate slot has a null source, which happens only when `candidate` holds a
            // value, so dereferencing it here is sound.
            keep = w->second.source ? !had.is_candidate && had.source == w->second.source->sig
                                    : had.is_candidate && had.candidate == *candidate;
        }
        if (keep) w->second.present = true;
        else doomed.push_back(p);
    }
    if (ec) throw FileError("cannot read the sandbox folder: " + ec.message());
    for (const fs::path& p : doomed) {
        fs::remove_all(p, ec);
        if (ec) throw FileError("cannot clear the sandbox folder: " + ec.message());
    }

    // Records for files not kept are dropped, so a deleted copy leaves no stale entry behind.
    for (auto it = _entries.begin(); it != _entries.end();) {
        auto w = want.find(it->first);
        it = w != want.end() && w->second.present ? std::next(it) : _entries.erase(it);
    }
    // The copies, made by a few threads when there are many (a first staging copies every
    // module; the work is the kernel's, so it spreads over the cores).
    struct Job {
        const std::string* key;
        const ModuleFile* source;  // null: the candidate
        fs::path to;
        struct stat written {};
        std::string error;
    };
    std::vector<Job> jobs;
    std::unordered_set<std::string> made;
    for (const auto& [key, slot] : want) {
        if (slot.present) continue;
        Job job{&key, slot.source, fs::path(root) / key, {}, {}};
        // Each parent directory is created once; a failure here surfaces as the copy's open error.
        if (const auto cut = key.rfind('/'); cut != std::string::npos && made.insert(key.substr(0, cut)).second)
            fs::create_directories(job.to.parent_path(), ec);
        jobs.push_back(std::move(job));
    }
    // The shared counter hands each job index to exactly one thread.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < jobs.size();) {
            Job& job = jobs[i];
            if (job.source) {
                if (!copy_new_file(job.source->path, job.to, &job.written, &job.error))
                    job.error = "cannot copy '" + job.source->path.string() + "' into the sandbox: " + job.error;
            } else {
                try {
                    atomic_write(job.to.string(), *candidate);
                    if (::lstat(job.to.c_str(), &job.written) != 0) job.error = "cannot stage '" + *job.key + "' in the sandbox";
                } catch (const std::exception& e) {
                    job.error = e.what();
                }
            }
        }
    };
    std::vector<std::thread> helpers;
    // Helpers start only for 64 or more jobs; with 8 cores min(8, 4) gives 3 helpers plus the
    // calling thread.
    if (jobs.size() >= 64) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 1; i < std::min(cores, 4u); ++i) helpers.emplace_back(work);
    }
    work();
    for (auto& t : helpers) t.join();
    // The first failed job throws; jobs before it are already recorded, and later copies are not,
    // so the next staging removes them.
    for (Job& job : jobs) {
        if (!job.error.empty()) throw FileError(job.error);
        Entry e;
        if (job.source) {
            e.source = job.source->sig;
        } else {
            e.is_candidate = true;
            e.candidate = *candidate;
        }
        e.written = *_written(job.written);
        _entries[*job.key] = std::move(e);
        // _copies counts the files this mirror has written.
        ++_copies;
    }
    return root;
}

}  // namespace tarvik::common
