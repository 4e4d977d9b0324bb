#include "project_model/version_manager.hpp"

#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "project_model/designations.hpp"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik::project_model {

namespace {

fs::path normal_abs(const std::string& p) {
    fs::path a = fs::absolute(fs::path(p)).lexically_normal();
    // "dir/" normalises to "dir/" with an empty last element; drop it so comparisons hold.
    if (!a.has_filename() && a.has_parent_path() && a != a.root_path()) a = a.parent_path();
    return a;
}

// True when `path` is `folder` or lies below it (component-wise, no symlink resolution).
bool inside(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == path.end() || *f != *p) return false;
    return true;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Base name and extension split at the last dot that is not part of leading dots.
std::pair<std::string, std::string> split_ext(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return {name, ""};
    std::size_t lead = 0;
    while (lead < name.size() && name[lead] == '.') ++lead;
    if (dot < lead) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

bool all_digits(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// n of an iteration name "<base>_<n>_<8 digits>-<6 digits><ext>", or -1.
long long iteration_number(const std::string& name, const std::string& base, const std::string& ext) {
    const std::size_t tail = 1 + 8 + 1 + 6 + ext.size();  // "_" stamp ext
    if (name.size() < base.size() + 1 + 1 + tail) return -1;
    if (name.compare(0, base.size(), base) != 0 || name[base.size()] != '_') return -1;
    if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return -1;
    std::string_view stamp(name.data() + name.size() - tail, tail - ext.size());
    if (stamp[0] != '_' || !all_digits(stamp.substr(1, 8), 8) || stamp[9] != '-' || !all_digits(stamp.substr(10, 6), 6))
        return -1;
    std::string_view digits(name.data() + base.size() + 1, name.size() - base.size() - 1 - tail);
    if (digits.empty() || digits.size() > 18) return -1;
    long long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

const char* const ITERATION_REFUSED = "Only project files outside originals/ and iterations/ can be saved as an iteration.";

// The resolved path of a file or folder the archive is about to read or create; refused when
// a link (originals/ or iterations/ themselves, or a folder below them) leads out of the project.
fs::path checked(const std::string& root, const fs::path& p, bool must_be_file) {
    auto r = must_be_file ? common::project_file(root, p.string()) : common::resolve_in_project(root, p.string());
    if (!r) throw VersionRefused("Refused \xE2\x80\x94 " + r.error);
    return r.path;
}

// A copy with the file's content, permission bits and times, staged beside `to` and not yet in
// place: a copy killed half-way must never be found under its final name.
std::unique_ptr<common::StagedWrite> stage_copy(const fs::path& from, const fs::path& to,
                                                std::optional<fs::perms> perms = std::nullopt) {
    auto bytes = common::read_text_file(from.string());
    if (!bytes) throw fs::filesystem_error("cannot read", from, std::error_code(errno ? errno : EIO, std::generic_category()));
    auto staged = std::make_unique<common::StagedWrite>(to.string(), *bytes);
    const fs::path temp(staged->temp_path());
    fs::permissions(temp, perms.value_or(fs::status(from).permissions()), fs::perm_options::replace);
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
    }
    return staged;
}

// The name the next iteration of `src` takes in its iterations folder (created if missing).
fs::path next_iteration_path(const VersionManager& vm, const fs::path& src) {
    const fs::path rel = src.lexically_relative(fs::path(vm.root));
    const fs::path folder = checked(vm.root, (fs::path(vm.iterations) / rel.parent_path()).lexically_normal(), false);
    fs::create_directories(folder);
    common::remove_stale_temporaries_in(folder.string());  // copies of killed runs
    const auto [base, ext] = split_ext(src.filename().string());
    long long top = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        top = std::max(top, iteration_number(entry.path().filename().string(), base, ext));
    return folder / (base + "_" + std::to_string(top + 1) + "_" + common::file_stamp() + ext);
}

}  // namespace

VersionManager::VersionManager(const std::string& project_folder)
    : root(normal_abs(project_folder).string()),
      originals((fs::path(root) / ORIGINALS_DIR).string()),
      iterations((fs::path(root) / ITERATIONS_DIR).string()) {}

bool VersionManager::in_archive(const std::string& path) const {
    return inside(fs::path(originals), normal_abs(path));
}

bool VersionManager::is_frozen(const std::string& path) const {
    if (!in_archive(path)) return false;
    const fs::path p = normal_abs(path);
    if (!is_regular(p)) return false;
    if (::geteuid() == 0) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    }
    return ::access(p.c_str(), W_OK) != 0;
}

bool VersionManager::is_versionable(const std::string& path) const {
    const fs::path p = normal_abs(path);
    const fs::path r(root);
    if (p == r || !inside(r, p)) return false;
    if (inside(fs::path(originals), p) || inside(fs::path(iterations), p)) return false;
    return is_regular(p);
}

bool VersionManager::is_active(const std::string& path) const {
    if (!is_versionable(path)) return false;
    return is_regular(fs::path(originals) / normal_abs(path).lexically_relative(fs::path(root)));
}

std::string VersionManager::mark_original(const std::string& path) {
    if (!is_versionable(path))
        throw VersionRefused("Only project files outside originals/ and iterations/ can be marked as original.");
    const fs::path src = normal_abs(path);
    const fs::path dest = fs::path(originals) / src.lexically_relative(fs::path(root));
    std::error_code ec;
    if (fs::exists(fs::symlink_status(dest, ec))) throw VersionRefused("Already marked \xE2\x80\x94 a frozen original exists.");
    const fs::path from = checked(root, src, true);
    checked(root, dest, false);
    fs::create_directories(dest.parent_path());
    stage_copy(from, checked(root, dest, false), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read)
        ->commit();
    return dest.string();
}

void VersionManager::unfreeze(const std::string& path) {
    if (!in_archive(path)) throw VersionRefused("Not inside originals/ \xE2\x80\x94 nothing to unfreeze.");
    // Only a regular file: a folder given 644 would become unusable, and a link must not
    // lend its mode change to something outside the archive.
    const fs::path target = checked(root, normal_abs(path), true);
    if (!inside(checked(root, fs::path(originals), false), target))
        throw VersionRefused("Not inside originals/ \xE2\x80\x94 nothing to unfreeze.");
    fs::permissions(target,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
}

std::string VersionManager::save_iteration(const std::string& path) {
    if (!is_versionable(path)) throw VersionRefused(ITERATION_REFUSED);
    const fs::path src = normal_abs(path);
    const fs::path dest = next_iteration_path(*this, src);
    stage_copy(checked(root, src, true), dest)->commit();
    return dest.string();
}

std::string VersionManager::designations_copy_path(const std::string& iteration_path) {
    fs::path p(iteration_path);
    const auto [base, ext] = split_ext(p.filename().string());
    std::string lower = ext;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string name = lower == ".json" ? base + ".designations.json" : base + ".json";
    return (p.parent_path() / name).string();
}

IterationSaved save_iteration_with_registry(VersionManager& versions, DesignationManager& registry,
                                            const std::string& path) {
    if (!versions.is_versionable(path)) throw VersionRefused(ITERATION_REFUSED);
    // Under the registry's lock two processes cannot pick the same iteration number.
    common::FileLock hold(registry.path);
    const fs::path src = normal_abs(path);
    IterationSaved out;
    const fs::path dest = next_iteration_path(versions, src);
    out.iteration = dest.string();
    auto iteration = stage_copy(checked(versions.root, src, true), dest);
    std::string key = module_key(versions.root, path);
    if (key.empty()) key = fs::path(path).filename().string();
    out.designations_copy = VersionManager::designations_copy_path(out.iteration);
    // A sibling "app.json" iterated in the same second as "app.py" would own the plain name.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(out.designations_copy, ec)))
        out.designations_copy =
            (dest.parent_path() / (split_ext(dest.filename().string()).first + ".designations.json")).string();
    // Both copies are complete before either gets its name, and the iteration, which is what
    // the user looks for, comes last: a kill leaves no iteration without its registry copy.
    registry.log_iteration(key, dest.filename().string(), [&](const std::string& registry_text) {
        common::StagedWrite copy(out.designations_copy, registry_text);
        copy.commit();
        iteration->commit();
    });
    if (!registry.write_error.empty()) {
        // The registry does not know this iteration: take it back rather than leave it half-recorded.
        ::unlink(out.iteration.c_str());
        ::unlink(out.designations_copy.c_str());
        throw common::FileError(std::string(DESIGNATIONS_FILE) + " was not written: " + registry.write_error);
    }
    // The copy carries the registry's times, as a copy made after the write would.
    struct stat st {};
    if (::stat(registry.path.c_str(), &st) == 0) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, out.designations_copy.c_str(), times, 0);
    }
    return out;
}

}  // namespace tarvik::project_model
