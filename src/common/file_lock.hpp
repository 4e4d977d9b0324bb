// One writer at a time for a project state file, across threads and processes.
//
//     {
//         common::FileLock hold(state_path);            // waits until this thread holds it
//         if (common::FileSignature::of(state_path) != loaded_sig) reload();
//         change(); common::atomic_write(state_path, text);
//         loaded_sig = common::FileSignature::of(state_path);
//     }                                                  // released here
//
// - The lock is flock(2) on ".<name>.lock" beside the state file (created on first use, never
//   removed: removing a lock file while another process waits on it would split the lock).
//   It is advisory: it orders this program's writers (the IDE, tarvik-cli in a hook, the
//   agent engine); it does not stop an editor from writing the file.
// - Threads of one process exclude each other as processes do: every holder opens its own
//   descriptor, and flock treats separate descriptors as separate owners.
// - Re-entrant per thread: a thread that already holds the lock of a file takes it again
//   without waiting, and only the outermost holder releases it. So an operation may lock a
//   file and call helpers that lock it again.
// - Readers that only read need no lock: files are replaced by rename, never rewritten in place.
// - Throws FileError when the lock file cannot be created (read-only folder) or, with a
//   timeout, when the wait expires; LockRefused when a lock file is there but cannot serve.
#pragma once

#include "common/atomic_file.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct stat;

namespace tarvik::common {

// The lock file exists but is no lock: a link (a project may plant one leading anywhere), a
// folder, a special file, or a file that cannot even be opened for reading. Going on unlocked
// would let concurrent writers lose each other's changes, so the write must not happen.
struct LockRefused : FileError {
    using FileError::FileError;
};

class FileLock {
public:
    // Blocks until held. A negative timeout waits without limit.
    explicit FileLock(const std::string& state_path,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock& operator=(FileLock&&) = delete;

    // The lock, or nullopt when the folder cannot take a lock file at all (a read-only project,
    // where the write that would need the lock fails too). Throws LockRefused.
    static std::optional<FileLock> try_hold(const std::string& state_path);

    // Where the lock of a state file lives.
    static std::string lock_path_for(const std::string& state_path);

private:
    std::string _key;  // canonical lock file path; "" once moved from
    int _fd = -1;      // -1 for a re-entered hold
};

// What a state file is right now, cheap to compare: a writer replaced it (new inode), or it
// was edited in place (size or modification time). A missing file has `exists` false.
struct FileSignature {
    bool exists = false;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0;

    static FileSignature of(const std::string& path);
    // From what stat(2) or lstat(2) answered for an existing file.
    static FileSignature of(const struct stat& st);
    bool operator==(const FileSignature&) const = default;
};

}  // namespace tarvik::common
