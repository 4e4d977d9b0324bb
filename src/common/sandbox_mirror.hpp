// A throw-away copy of a project's registered modules that is made once and then kept equal to
// them, for gates that run child processes against a candidate many times in a row.
//
// Copying hundreds of modules for every harness costs many times what the harness itself does.
// A mirror copies them on its first use only; each later staging looks at every file of the
// copy and of the project and copies again only what differs: a module changed in the project,
// a copy that a previous run changed (its inode, size or times moved), anything a run left
// behind (bytecode caches, output files, links) is removed. Each run therefore starts from
// the same folder a fresh copy would give it.
//
// The isolation is the sandbox's: of files only. The project's files are read, never written.
#pragma once

#include "common/file_lock.hpp"
#include "common/project_paths.hpp"

#include <filesystem>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTemporaryDir;
struct stat;

namespace tarvik::common {

// Copies `from` to `to` (parent folders made, modification time kept). Throws FileError.
void copy_keep_times(const std::filesystem::path& from, const std::filesystem::path& to);

class SandboxMirror {
public:
    // `prefix`: the start of the temporary folder's name. The folder is made on first use.
    explicit SandboxMirror(std::string prefix);
    ~SandboxMirror();
    SandboxMirror(const SandboxMirror&) = delete;
    SandboxMirror& operator=(const SandboxMirror&) = delete;

    // Makes the folder hold exactly `files`, with `target` holding `candidate` instead of its
    // file (or left out with `omit_target`), and nothing else; answers the folder's path.
    // Throws FileError when the folder or a copy cannot be made.
    std::string stage(const std::vector<ModuleFile>& files, const std::string& target,
                      const std::optional<std::string>& candidate, bool omit_target = false);
    // The folder's path, made now when there is none yet (as stage would make it). Throws
    // FileError when it cannot be made.
    std::string folder();
    // Removes the folder now (the next stage makes a new one).
    void release();
    // Files copied by the stagings so far (for benchmarks and tests).
    std::size_t copies() const { return _copies; }

private:
    // What a copy in the folder looked like right after it was written.
    struct Written {
        std::uint64_t ino = 0, size = 0;
        std::int64_t mtime_ns = 0, ctime_ns = 0;
        bool operator==(const Written&) const = default;
    };
    struct Entry {
        FileSignature source;        // the project file as copied (unset for the candidate)
        std::string candidate;       // the text written, for the candidate's key
        bool is_candidate = false;
        Written written;
    };
    static std::optional<Written> _written(const struct stat& st);

    std::string _prefix;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unordered_map<std::string, Entry> _entries;  // key -> what the folder holds under it
    std::size_t _copies = 0;
};

}  // namespace tarvik::common
