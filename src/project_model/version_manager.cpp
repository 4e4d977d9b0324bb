#include "project_model/version_manager.hpp"

#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "common/json_io.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "project_model/designations.hpp"

#include <cctype>
#include <cerrno>
#include <cstdint>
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

// The name the next iteration of `src` takes in its iterations folder (created if missing): one
// past the highest number in the folder, and past `logged_top`, so that a number the log knows
// is never handed out again even when its file is gone.
fs::path next_iteration_path(const VersionManager& vm, const fs::path& src, long long logged_top = 0) {
    const fs::path rel = src.lexically_relative(fs::path(vm.root));
    const fs::path folder = checked(vm.root, (fs::path(vm.iterations) / rel.parent_path()).lexically_normal(), false);
    fs::create_directories(folder);
    common::remove_stale_temporaries_in(folder.string());  // copies of killed runs
    const auto [base, ext] = split_ext(src.filename().string());
    long long top = logged_top;
    for (const auto& entry : fs::directory_iterator(folder))
        top = std::max(top, iteration_number(entry.path().filename().string(), base, ext));
    return folder / (base + "_" + std::to_string(top + 1) + "_" + common::file_stamp() + ext);
}

// ---- an iteration in progress ----
//
// An iteration is three things: the copy, the registry copy beside it, and the log entry in
// designations.json. No single rename makes all three appear, so the two copies are put in
// place first and the registry write that logs them is what completes the iteration. Before
// the copies move, a note names them (with the inodes of the staged files, which the renames
// keep); it goes once the registry is written. A note found later belongs to a run that was
// killed: when the registry holds its entry the iteration is complete and only the note goes;
// otherwise the files it names are taken back, but only while they are still the very files
// that run made (same device and inode), so a note planted in a project cannot remove anything.

constexpr const char* PENDING_ITERATION = ".iteration_pending.json";

struct PendingIteration {
    std::string key, name;       // the log entry's module and name
    std::string iteration, copy;  // project-relative paths
    common::FileSignature iteration_sig, copy_sig;
};

common::Json sig_json(const common::FileSignature& s) { return common::Json{{"dev", s.dev}, {"ino", s.ino}}; }

std::optional<common::FileSignature> sig_from(const common::Json& j) {
    if (!j.is_object() || !j.contains("dev") || !j.contains("ino") || !j["dev"].is_number_unsigned() ||
        !j["ino"].is_number_unsigned())
        return std::nullopt;
    common::FileSignature s;
    s.exists = true;
    s.dev = j["dev"].get<std::uint64_t>();
    s.ino = j["ino"].get<std::uint64_t>();
    return s;
}

std::string pending_path(const std::string& root) { return (fs::path(root) / PENDING_ITERATION).string(); }

void write_pending(const std::string& root, const PendingIteration& p) {
    common::Json j = common::Json::object();
    j["key"] = p.key;
    j["name"] = p.name;
    j["iteration"] = p.iteration;
    j["copy"] = p.copy;
    j["iteration_file"] = sig_json(p.iteration_sig);
    j["copy_file"] = sig_json(p.copy_sig);
    common::atomic_write_json(pending_path(root), j);
}

// The note, or nothing when there is none or it is not one this program wrote.
std::optional<PendingIteration> read_pending(const std::string& root) {
    const std::string path = pending_path(root);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024) return std::nullopt;
    auto text = common::read_text_file(path);
    if (!text) return std::nullopt;
    try {
        const common::Json j = common::parse_json(*text);
        PendingIteration p;
        p.key = j.at("key").get<std::string>();
        p.name = j.at("name").get<std::string>();
        p.iteration = j.at("iteration").get<std::string>();
        p.copy = j.at("copy").get<std::string>();
        auto a = sig_from(j.at("iteration_file")), b = sig_from(j.at("copy_file"));
        if (!a || !b) return std::nullopt;
        p.iteration_sig = *a;
        p.copy_sig = *b;
        for (const std::string* rel : {&p.iteration, &p.copy})
            if (!common::is_safe_key(*rel) || rel->rfind(std::string(ITERATIONS_DIR) + "/", 0) != 0) return std::nullopt;
        return p;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Removes the file only while it is the one the note speaks of.
void remove_if_same(const std::string& root, const std::string& rel, const common::FileSignature& sig) {
    const std::string path = (fs::path(root) / rel).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<std::uint64_t>(st.st_dev) != sig.dev || static_cast<std::uint64_t>(st.st_ino) != sig.ino) return;
    ::unlink(path.c_str());
}

void take_back(const std::string& root, const PendingIteration& p) {
    // In the reverse order of their making: a kill here leaves what a kill while making them
    // could have left, and the note, which goes last, still covers it.
    remove_if_same(root, p.iteration, p.iteration_sig);
    remove_if_same(root, p.copy, p.copy_sig);
}

// The log's "iteration" entries: the only ones read here, and few among many.
common::Json iteration_entries(const DesignationManager& registry) {
    return registry.log("\"action\": \"iteration\"");
}

bool logged(const common::Json& log, const PendingIteration& p) {
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (!it->is_object()) continue;
        if (it->value("action", common::Json()) == "iteration" && it->value("name", common::Json()) == p.name &&
            it->value("module", common::Json()) == p.key)
            return true;
    }
    return false;
}

}  // namespace

bool iteration_interrupted(const std::string& project_root) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(pending_path(project_root), ec));
}

void settle_interrupted_iteration(const std::string& root, DesignationManager& registry) {
    if (!iteration_interrupted(root)) return;
    // An iteration in progress holds this lock until its note is gone: only a dead run's is seen.
    std::optional<common::FileLock> hold;
    try {
        hold.emplace(registry.path);
    } catch (const common::FileError&) {
        return;  // no lock can be had here, and nothing that writes the registry can run either
    }
    std::error_code ec;
    if (!iteration_interrupted(root)) return;
    if (auto p = read_pending(root)) {
        bool done = false;
        registry.update([&](common::Json&) {
            done = logged(iteration_entries(registry), *p);
            return false;
        });
        if (!done) take_back(root, *p);
    }
    fs::remove(pending_path(root), ec);
}

namespace {

// The highest number the log gives the iterations of `key` named after `file_name`.
long long logged_iteration_top(DesignationManager& registry, const std::string& key, const std::string& file_name) {
    const auto [base, ext] = split_ext(file_name);
    long long top = 0;
    registry.update([&](common::Json&) {
        for (const common::Json& e : iteration_entries(registry)) {
            if (!e.is_object() || e.value("action", common::Json()) != "iteration" || e.value("module", common::Json()) != key)
                continue;
            const common::Json name = e.value("name", common::Json());
            if (name.is_string()) top = std::max(top, iteration_number(name.get<std::string>(), base, ext));
        }
        return false;
    });
    return top;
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
    common::remove_stale_temporaries(pending_path(versions.root));  // notes of runs killed while writing one
    settle_interrupted_iteration(versions.root, registry);
    const fs::path src = normal_abs(path);
    std::string key = module_key(versions.root, path);
    if (key.empty()) key = fs::path(path).filename().string();
    IterationSaved out;
    const fs::path dest = next_iteration_path(versions, src, logged_iteration_top(registry, key, src.filename().string()));
    out.iteration = dest.string();
    auto iteration = stage_copy(checked(versions.root, src, true), dest);
    out.designations_copy = VersionManager::designations_copy_path(out.iteration);
    // A sibling "app.json" iterated in the same second as "app.py" would own the plain name.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(out.designations_copy, ec)))
        out.designations_copy =
            (dest.parent_path() / (split_ext(dest.filename().string()).first + ".designations.json")).string();
    // The iterations folder was resolved through links; so is the root its paths are taken against.
    const fs::path real_root = fs::weakly_canonical(fs::path(versions.root), ec);
    PendingIteration pending;
    pending.key = key;
    pending.name = dest.filename().string();
    pending.iteration = fs::path(out.iteration).lexically_relative(real_root).generic_string();
    pending.copy = fs::path(out.designations_copy).lexically_relative(real_root).generic_string();
    // Both copies are complete before either gets its name, and the iteration, which is what
    // the user looks for, comes last; the note (see above) is on disk before either moves.
    try {
        registry.log_iteration(key, pending.name, [&](const std::string& registry_text) {
            common::StagedWrite copy(out.designations_copy, registry_text);
            pending.iteration_sig = common::FileSignature::of(iteration->temp_path());
            pending.copy_sig = common::FileSignature::of(copy.temp_path());
            write_pending(versions.root, pending);
            copy.commit();
            iteration->commit();
        });
    } catch (...) {
        take_back(versions.root, pending);
        fs::remove(pending_path(versions.root), ec);
        throw;
    }
    if (!registry.write_error.empty()) {
        // The registry does not know this iteration: take it back rather than leave it half-recorded.
        take_back(versions.root, pending);
        fs::remove(pending_path(versions.root), ec);
        throw common::FileError(std::string(DESIGNATIONS_FILE) + " was not written: " + registry.write_error);
    }
    fs::remove(pending_path(versions.root), ec);
    // The copy carries the registry's times, as a copy made after the write would.
    struct stat st {};
    if (::stat(registry.path.c_str(), &st) == 0) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, out.designations_copy.c_str(), times, 0);
    }
    return out;
}

}  // namespace tarvik::project_model
