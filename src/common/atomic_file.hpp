// Files the product owns are only ever written here: a temporary file beside the target,
// flushed and synced, then renamed over it, so a crash or a full disk leaves either the
// complete old file or the complete new one, never a truncated one.
//
// The temporary is ".<name>.tmp<pid>-<random>" and is created exclusively without following
// links: a symlink or file planted at a predictable name could otherwise redirect the write
// outside the project and the rename would then move the planted link over the target.
#pragma once

#include "common/json_io.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik::common {

struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A project a user opens may come from anyone, and any of its folders may be a link leading
// elsewhere on the machine. Once a project folder is guarded, every file and folder this program
// writes under it (atomic_write, StagedWrite, create_folders, FileLock's lock files) must stay
// inside it after links are resolved; a write that would leave it throws FileError and writes
// nothing. The owners of a project's state guard its folder when they open it; guarding one
// folder twice costs nothing.
void guard_project_writes(const std::string& root);
// Throws FileError when writing `path` would go out of a guarded project through a folder link.
// The last component may itself be a link: writers replace it by rename, never write through it.
void check_write_inside(const std::string& path);
// Creates a folder and its missing parents, checked as above. Throws FileError.
void create_folders(const std::string& folder);

// Writes the bytes as they are (no line-end translation). Throws FileError.
void atomic_write(const std::string& path, const std::string& text);

// atomic_write in two steps, for commands that change several files: each file is first
// written in full (and synced) beside its target, and only then are they put in place one
// rename each, so a kill leaves no file half-written. A staged file never committed is removed
// when the object goes. Both steps throw FileError.
class StagedWrite {
public:
    StagedWrite(const std::string& path, const std::string& text);
    ~StagedWrite();
    StagedWrite(const StagedWrite&) = delete;
    StagedWrite& operator=(const StagedWrite&) = delete;
    // The temporary file, e.g. to give it the times or permission bits the target should have.
    const std::string& temp_path() const { return _temp; }
    void commit();

private:
    std::string _target, _dir, _temp;
};
void atomic_write_json(const std::string& path, const Json& value, int indent = 2);

// Removes this program's temporaries of `path` (".<name>.tmp<digits>[-<suffix>]") left behind by
// killed runs: those whose process is gone, and any older than `max_age_seconds` whatever their
// process (a pid may have been reused). Called when a state file is opened. Answers how many
// were removed; never throws. Every write also sweeps its folder this way (at most once a minute
// per folder and process), so no state file needs to ask for it.
int remove_stale_temporaries(const std::string& path, long max_age_seconds = 600);
// The same for every file of a folder (iterations, whose names are not known in advance).
int remove_stale_temporaries_in(const std::string& folder, long max_age_seconds = 600);

// Copies a state file that failed to parse to "<path>.corrupt_<file stamp>", keeping its
// modification time and permission bits. nullopt when there is nothing to copy or the copy failed.
std::optional<std::string> backup_damaged(const std::string& path);

// Whole file as raw bytes; nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path);

// The largest state file (spec, evolution log, mission session, graph files, …) a reader takes
// in: read whole and parsed, a file of hundreds of MB would cost gigabytes. The programs set it
// from the home configuration's "max_state_file_mb" (a project cannot raise it); the registry
// has its own limits and is not bound by it.
inline constexpr std::uint64_t DEFAULT_MAX_STATE_FILE_BYTES = 64ull << 20;
void set_max_state_file_bytes(std::uint64_t bytes);
// The limit from "max_state_file_mb" of the home configuration (a positive number), else the default.
void apply_state_file_setting(const Json& home_cfg);
std::uint64_t max_state_file_bytes();

// A state file's text, or why there is none: `problem` is empty for a missing or unreadable
// file, and says so for one over the limit, which is not read at all and which readers treat as
// damaged. Each such problem is also noted (see take_state_problems).
struct StateText {
    std::optional<std::string> text;
    std::string problem;
};
StateText read_state_file(const std::string& path);

// Adds a problem to those take_state_problems answers (once however often it is met).
void note_state_problem(const std::string& text);
// The problems read_state_file met since the last call, each once, oldest first: the command
// line prints them, the window's console shows them, whichever reader met them.
std::vector<std::string> take_state_problems();
// Whole file decoded for editing: invalid UTF-8 replaced, CR LF / CR translated to LF.
std::optional<std::string> read_source_file(const std::string& path);

}  // namespace tarvik::common
