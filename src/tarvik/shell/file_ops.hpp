// File-system steps behind the project tree's commands, kept free of widgets so that every
// rule (name checks, unique names, forced removal, clipboard paths) is testable on its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvik::shell {

// A plain name for a new file/folder or a rename: not empty, not "." or "..", not starting
// with "..", without "/" or "\". On refusal, *message gets the console text.
bool valid_name(const std::string& name, const std::string& what, std::string* message);

// The path itself when free, else "base (1).ext", "base (2).ext", ... whichever is free first.
std::string unique_path(const std::string& path);

// Removes a file, or a folder recursively; an entry that cannot be removed is made
// readable and writable for its owner and tried once more. Symbolic links are removed as
// links, never followed, so nothing outside the deleted folder is touched.
// Returns an error text for the top-level failure, "" on success.
std::string force_remove(const std::string& path);

// Moves a file or folder to the desktop's trash, where the user can restore it. On success
// *in_trash (when given) gets its place there; on failure the answer is false and the item is
// untouched (a platform or volume without a trash, a permission problem).
bool move_to_trash(const std::string& path, std::string* in_trash = nullptr);

// Copies a file (with its times and permission bits) or a folder recursively.
// Throws std::filesystem::filesystem_error.
void copy_item(const std::string& from, const std::string& to);

// Existing files and folders named one per line in clipboard text (blanks and surrounding
// double quotes trimmed). file:// URIs, as Linux file managers put them, are accepted too.
std::vector<std::string> clipboard_paths(const std::string& text);

// Owner/group/other read only (frozen), or owner read-write plus read for the rest.
void set_read_only(const std::string& path, bool read_only);

}  // namespace tarvik::shell
