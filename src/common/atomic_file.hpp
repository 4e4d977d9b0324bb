// Files the product owns are only ever written here: a temporary file beside the target,
// flushed and synced, then renamed over it, so a crash or a full disk leaves either the
// complete old file or the complete new one, never a truncated one.
//
// The temporary is ".<name>.tmp<pid>-<random>" and is created exclusively without following
// links: a symlink or file planted at a predictable name could otherwise redirect the write
// outside the project and the rename would then move the planted link over the target.
#pragma once

#include "common/json_io.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace tarvik::common {

struct FileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
// were removed; never throws.
int remove_stale_temporaries(const std::string& path, long max_age_seconds = 600);
// The same for every file of a folder (iterations, whose names are not known in advance).
int remove_stale_temporaries_in(const std::string& folder, long max_age_seconds = 600);

// Copies a state file that failed to parse to "<path>.corrupt_<file stamp>", keeping its
// modification time and permission bits. nullopt when there is nothing to copy or the copy failed.
std::optional<std::string> backup_damaged(const std::string& path);

// Whole file as raw bytes; nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path);
// Whole file decoded for editing: invalid UTF-8 replaced, CR LF / CR translated to LF.
std::optional<std::string> read_source_file(const std::string& path);

}  // namespace tarvik::common
