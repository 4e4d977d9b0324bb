// Files the product owns are only ever written here: a temporary file beside the target,
// flushed and synced, then renamed over it, so a crash or a full disk leaves either the
// complete old file or the complete new one, never a truncated one.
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
void atomic_write_json(const std::string& path, const Json& value, int indent = 2);

// Copies a state file that failed to parse to "<path>.corrupt_<file stamp>", keeping its
// modification time and permission bits. nullopt when there is nothing to copy or the copy failed.
std::optional<std::string> backup_damaged(const std::string& path);

// Whole file as raw bytes; nullopt when it cannot be read.
std::optional<std::string> read_text_file(const std::string& path);
// Whole file decoded for editing: invalid UTF-8 replaced, CR LF / CR translated to LF.
std::optional<std::string> read_source_file(const std::string& path);

}  // namespace tarvik::common
