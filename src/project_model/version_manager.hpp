// Versions of a project file kept beside it in the project folder: a frozen original under
// originals/ (a read-only copy taken once), the working file (then "active"), and numbered,
// time-stamped iterations under iterations/. Every answer is derived from the file system
// when asked; nothing is cached, so changes made outside the program are seen at once.
//
// Paths are compared lexically after making them absolute and normalising them (no symlink
// resolution), the same way for the project, its archive folders and the path asked about.
//
// Frozen means "not writable by the current user". The superuser can write every file, so
// for it the permission bits decide instead (no write bit set = frozen); otherwise a project
// opened as root would show no frozen originals at all.
//
// Registry copy beside an iteration: the iteration's name with its extension replaced by
// ".json" (app_3_20260314-090507.py -> app_3_20260314-090507.json; a file without an extension
// just gains ".json"). When the iterated file is itself a ".json" file (any letter case) that
// name would be the iteration's own, so the copy is named after the iteration plus
// ".designations.json" instead (data_2_20260314-090507.json ->
// data_2_20260314-090507.designations.json): it sorts beside the iteration and says what it is.
// The same alternative name is taken when the plain name already exists (an iteration of a
// sibling app.json taken in the same second as one of app.py), so a copy never replaces a file.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvik::project_model {

class DesignationManager;

inline constexpr const char* ORIGINALS_DIR = "originals";
inline constexpr const char* ITERATIONS_DIR = "iterations";
inline constexpr const char* SNAPSHOTS_DIR = "Snapshots";

// A refused version operation; what() is the user-facing message.
struct VersionRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class VersionManager {
public:
    explicit VersionManager(const std::string& project_folder);

    const std::string root;        // absolute project folder
    const std::string originals;   // root/originals
    const std::string iterations;  // root/iterations

    bool in_archive(const std::string& path) const;
    bool is_frozen(const std::string& path) const;
    bool is_active(const std::string& path) const;
    // An existing regular file inside the project, outside originals/ and iterations/.
    bool is_versionable(const std::string& path) const;

    // Each throws VersionRefused with its message, or std::filesystem::filesystem_error.
    std::string mark_original(const std::string& path);
    void unfreeze(const std::string& path);
    std::string save_iteration(const std::string& path);

    // Where the registry copy of an iteration goes (see the note at the top of this file).
    static std::string designations_copy_path(const std::string& iteration_path);
};

// Result of an iteration taken with its registry record.
struct IterationSaved {
    std::string iteration;          // absolute path of the new iteration
    std::string designations_copy;  // absolute path of the registry copy beside it
};

// Save as iteration the way the shell does it: the version manager's copy, an "iteration"
// entry in the registry under the file's key (its project-relative path, or its file name when
// it has no key), and a copy of designations.json holding that entry beside the iteration.
// All under the registry's lock; both copies are written in full before either is put in
// place, the iteration last, then the registry (see below for a run killed meanwhile).
// Refusals are thrown as by save_iteration; file-system errors as
// std::filesystem::filesystem_error or common::FileError (also when the registry itself could
// not be written after the copies were in place; they are then taken back).
IterationSaved save_iteration_with_registry(VersionManager& versions, DesignationManager& registry,
                                            const std::string& path);

// An iteration killed part-way leaves a note (".iteration_pending.json" at the project root)
// naming what it had put in place. Settling it keeps that iteration when its log entry reached
// the registry, and otherwise removes its two files, but only while they are still the files
// that run made. The next iteration settles first; so do the start-up scan and `scan`.
bool iteration_interrupted(const std::string& project_root);
void settle_interrupted_iteration(const std::string& project_root, DesignationManager& registry);

}  // namespace tarvik::project_model
