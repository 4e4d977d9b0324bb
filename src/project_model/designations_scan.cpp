// The start-up scan: vanished modules marked deleted, new ones registered, the currency of
// the rest recorded; and the quick check whether a scan would change anything at all.
#include "project_model/designations.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "project_model/def_outline.hpp"
#include "project_model/designations_detail.hpp"
#include "project_model/json_fast.hpp"
#include "project_model/module_size.hpp"
#include "project_model/registry_journal.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace tarvik::project_model {

namespace pyast = common::pyast;
using common::now_iso;
using common::sha1_text;
using namespace detail;

namespace {

bool ascii_only(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

// read_source_file, without its copies for the usual text that is valid UTF-8 and has LF ends.
std::optional<std::string> read_module_source(const std::string& path) {
    auto raw = common::read_text_file(path);
    if (!raw) return std::nullopt;
    if (!ascii_only(*raw) && !common::is_valid_utf8(*raw)) *raw = common::to_valid_utf8(*raw);
    if (raw->find('\r') != std::string::npos) *raw = common::normalize_newlines(*raw);
    return raw;
}

std::string skipped_note(const std::string& key, std::uintmax_t size) {
    return "not scanned: " + too_large_message(key, size);
}

}  // namespace

bool DesignationManager::reconcile() {
    const std::string ts = now_iso();
    bool changed = false;
    update([&](Json&) { return changed = _mark_vanished_deleted(ts); });
    return changed;
}

bool DesignationManager::_mark_vanished_deleted(const std::string& ts) {
    bool changed = false;
    Json& modules = data["modules"];
    for (auto it = modules.begin(); it != modules.end(); ++it) {
        if (is_deleted(it.value())) continue;
        std::error_code ec;
        if (fs::is_regular_file(fs::path(root) / fs::path(it.key()), ec)) continue;
        it.value()["deleted"] = true;
        _log(ts, "deleted", "P1" + str_of(it.value(), "id"), it.key(), it.key());
        changed = true;
    }
    return changed;
}

namespace {

// Python files of the project top-down like os.walk: a folder's files first, then each
// subfolder's whole tree, both in the order the file system lists them. Skipped folders, dot
// folders, __pycache__ and symlinked folders are not entered; only regular files are
// reported, linked ones only when the link stays inside the project. fn(path, key) answers
// whether to go on. Files over MAX_MODULE_BYTES go to too_large(key, size) instead: they are
// never read, as sync refuses them.
template <class Fn, class TooLarge>
void walk_python_files(const std::string& root, const std::vector<std::string>& skip_dirs, Fn&& fn, TooLarge&& too_large) {
    const std::unordered_set<std::string> skip(skip_dirs.begin(), skip_dirs.end());
    struct Dir {
        fs::path path;
        std::string key_prefix;
    };
    std::vector<Dir> stack{{fs::path(root), ""}};
    while (!stack.empty()) {
        Dir dir = std::move(stack.back());
        stack.pop_back();
        std::vector<Dir> subdirs;
        std::vector<std::pair<fs::path, std::string>> files;
        std::error_code ec;
        for (fs::directory_iterator it(dir.path, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code ec2;
            if (it->is_directory(ec2)) {
                if (skip.count(name) || name.empty() || name[0] == '.' || name == "__pycache__") continue;
                if (it->is_symlink(ec2)) continue;
                subdirs.push_back({it->path(), dir.key_prefix + name + "/"});
            } else if (is_python_file(name) && it->is_regular_file(ec2)) {
                // FIFOs and devices are never opened (a read would hang); a linked module
                // counts only when the link stays inside the project.
                if (it->is_symlink(ec2) && !common::resolve_in_project(root, it->path().string())) continue;
                if (const auto size = it->file_size(ec2); !ec2 && size > MAX_MODULE_BYTES) {
                    too_large(dir.key_prefix + name, size);
                    continue;
                }
                files.emplace_back(it->path(), dir.key_prefix + name);
            }
        }
        for (const auto& [file, key] : files)
            if (!fn(file, key)) return;
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(std::move(*it));
    }
}

// The members of a registry file that the start-up scan looks at, read without building the
// document, together with every shape check the full load makes (see shape_problem).
class RegistrySkim : public JsonEvents {
public:
    struct Module {
        bool deleted = false, stale = false, has_file_hash = false;
        std::string file_hash;
    };
    std::unordered_map<std::string, Module> modules;

    // After a successful scan: the members the full load requires were all there.
    bool complete() const { return seen_project_ && seen_counters_ && seen_next_module_ && seen_modules_ && seen_log_; }

    void begin_object() override { open(Kind::Object); }
    void begin_array() override { open(Kind::Array); }
    void end_object() override { close(); }
    void end_array() override { close(); }
    void key(std::string_view name) override { key_.assign(name); }
    void string(std::string_view value) override {
        Frame* f = member(Kind::String);
        if (f && f->role == Role::Module && key_ == "file_hash") {
            module_->has_file_hash = true;
            module_->file_hash.assign(value);
        }
    }
    void scalar(const Json& value) override {
        Kind k = value.is_boolean() ? Kind::Bool : value.is_number_integer() ? Kind::Integer : Kind::Other;
        scalar_ = &value;
        Frame* f = member(k);
        scalar_ = nullptr;
        if (!f || f->role != Role::Module || k != Kind::Bool) return;
        if (key_ == "deleted") module_->deleted = value.get<bool>();
        else if (key_ == "stale") module_->stale = value.get<bool>();
    }

private:
    enum class Role { Top, Counters, Modules, Module, Bucket, Entity, Ignore };
    enum class Kind { Object, Array, String, Bool, Integer, Other };
    struct Frame {
        Role role;
        int depth = 0;
        bool has_id = false;
    };

    [[noreturn]] static void stop() { throw JsonEventsStop{}; }

    // Checks a member value of kind k against the container it sits in; answers that frame
    // (nullptr at the top or inside ignored parts). For containers, also says which role the
    // new frame takes through *child.
    Frame* member(Kind k, Role* child = nullptr) {
        if (child) *child = Role::Ignore;
        if (stack_.empty()) {
            if (k != Kind::Object) stop();
            if (child) *child = Role::Top;
            return nullptr;
        }
        Frame& f = stack_.back();
        auto require = [&](Kind want) {
            if (k != want) stop();
        };
        auto require_counter = [&](long long lo) {
            require(Kind::Integer);
            if (!scalar_ || !number_in(*scalar_, lo, MAX_COUNTER)) stop();
        };
        switch (f.role) {
            case Role::Top:
                if (key_ == "project" || key_ == "counters" || key_ == "modules" || key_ == "log") {
                    bool& seen = key_ == "project" ? seen_project_ : key_ == "counters" ? seen_counters_
                                 : key_ == "modules"                 ? seen_modules_
                                                                     : seen_log_;
                    if (seen) stop();  // a repeated member: left to the full load
                    seen = true;
                    require(key_ == "log" ? Kind::Array : Kind::Object);
                    if (child && key_ == "counters") *child = Role::Counters;
                    if (child && key_ == "modules") *child = Role::Modules;
                }
                return &f;
            case Role::Counters:
                if (key_ == "next_module") {
                    require_counter(1);
                    seen_next_module_ = true;
                }
                return &f;
            case Role::Modules: {
                require(Kind::Object);
                if (!common::is_safe_key(key_)) stop();
                auto [it, fresh] = modules.try_emplace(key_);
                if (!fresh) stop();
                module_ = &it->second;
                if (child) *child = Role::Module;
                return &f;
            }
            case Role::Bucket:
                require(Kind::Object);
                if (f.depth + 1 > 200) stop();
                if (child) *child = Role::Entity;
                return &f;
            case Role::Module:
            case Role::Entity:
                if (key_ == "id") {
                    require(Kind::String);
                    f.has_id = true;
                } else if (key_ == "deleted" || (key_ == "stale" && f.role == Role::Module)) {
                    require(Kind::Bool);
                } else if (key_ == "next_class" || key_ == "next_function") {
                    require_counter(1);
                } else if (key_ == "revision") {
                    require_counter(0);
                } else if (key_ == "classes" || key_ == "functions") {
                    require(Kind::Object);
                    if (child) *child = Role::Bucket;
                } else if (key_ == "hash" || key_ == "bhash" || key_ == "file_hash" || key_ == "current_hash") {
                    require(Kind::String);
                }
                return &f;
            case Role::Ignore:
                return nullptr;
        }
        return nullptr;
    }

    void open(Kind k) {
        Role child;
        Frame* parent = member(k, &child);
        const int depth = parent ? parent->depth + (child == Role::Entity ? 1 : 0) : 0;
        stack_.push_back({child, depth, false});
    }

    void close() {
        const Frame f = stack_.back();
        if ((f.role == Role::Module || f.role == Role::Entity) && !f.has_id) stop();
        stack_.pop_back();
    }

    std::vector<Frame> stack_;
    std::string key_;
    Module* module_ = nullptr;  // summary of the module record being read
    const Json* scalar_ = nullptr;  // the scalar being checked, during scalar()
    bool seen_project_ = false, seen_counters_ = false, seen_next_module_ = false, seen_modules_ = false,
         seen_log_ = false;
};

}  // namespace

std::vector<std::string> DesignationManager::reconcile_files(const std::vector<std::string>& skip_dirs) {
    return _scan(skip_dirs, false, {}).notes;
}

DesignationManager::ScanReport DesignationManager::open_scan(const std::vector<std::string>& skip_dirs,
                                                             const ScanProgress& progress) {
    return _scan(skip_dirs, true, progress);
}

DesignationManager::ScanReport DesignationManager::_scan(const std::vector<std::string>& skip_dirs, bool deletions,
                                                         const ScanProgress& progress) {
    ScanReport report;
    bool touched = false;
    std::vector<std::pair<fs::path, std::string>> files;
    walk_python_files(
        root, skip_dirs,
        [&](const fs::path& file, const std::string& key) {
            files.emplace_back(file, key);
            return true;
        },
        [&](const std::string& key, std::uintmax_t size) { report.skipped.push_back(skipped_note(key, size)); });
    // The file lock is held for the whole scan, so what is decided from the registry stays
    // true until the one write at the end; the registry's mutex is only held between parses.
    auto hold = _hold_file();
    {
        Lock l(_mutex);
        _finish_deferred();
        if (hold) _reload_if_changed();
        if (deletions) report.deleted_any = _mark_vanished_deleted(now_iso());
        _touch();
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (progress) progress(i, files.size());
        const auto& [file, key] = files[i];
        auto text = read_module_source(file.string());
        if (!text) continue;
        if (text->size() > MAX_MODULE_BYTES) {  // grown since the walk looked
            report.skipped.push_back(skipped_note(key, text->size()));
            continue;
        }
        bool needs_sync;
        {
            Lock l(_mutex);
            Json* mod = _module(key);
            needs_sync = !mod || is_deleted(*mod);
            if (!needs_sync) {
                const std::string h = sha1_text(*text);
                const bool was_stale = bool_of(*mod, "stale");
                const bool stale = find(*mod, "file_hash") && !str_equals(*mod, "file_hash", h);
                const Json* st = find(*mod, "stale");
                touched = touched || !str_equals(*mod, "current_hash", h) || !st || !st->is_boolean() ||
                          st->get<bool>() != stale;
                (*mod)["current_hash"] = h;
                (*mod)["stale"] = stale;
                if (!was_stale && stale) report.notes.push_back("stale (edited outside a checkpoint save): " + key);
            }
        }
        if (!needs_sync) continue;
        auto parsed = pyast::parse(*text);
        if (!parsed) continue;
        DefOutline outline(*text);
        outline.add(parsed.tree(), 0);
        Lock l(_mutex);
        _touch();  // seen before the scan's one write
        _sync_parsed(key, *text, outline);
        report.notes.push_back("registered new module: " + key);
    }
    if (progress) progress(files.size(), files.size());
    {
        Lock l(_mutex);
        _touch();  // the currency recorded above
    }
    // One write for the whole scan: a kill before it leaves the registry as it was.
    if (!report.notes.empty() || report.deleted_any) {
        Lock l(_mutex);
        _write();
    } else if (touched) {
        // Currency recorded in memory only: the file's text no longer matches `data`.
        Lock l(_mutex);
        _base_valid = false;
    }
    return report;
}

bool scan_is_noop(const std::string& project_folder, const std::vector<std::string>& skip_dirs,
                  std::vector<std::string>* skipped) {
    const std::string root = absolute_normal(project_folder);
    FileText file;
    std::string err;
    if (!file.open((fs::path(root) / DESIGNATIONS_FILE).string(), &err)) return false;
    // Saves still in the journal are not in the text skimmed here: the scan itself decides.
    static const std::string no_module;
    const JournalRead journal = read_journal((fs::path(root) / JOURNAL_FILE).string(), 0, &no_module);
    if (journal.exists && (journal.max_next_module > 0 || !journal.problem.empty()) &&
        !journal_in_base(journal, common::FileSignature::of((fs::path(root) / DESIGNATIONS_FILE).string())))
        return false;
    RegistrySkim skim;
    if (!scan_json_events(file.text(), skim) || !skim.complete()) return false;
    // reconcile(): a live module whose file is gone would be marked deleted.
    for (const auto& [key, m] : skim.modules) {
        std::error_code ec;
        if (!m.deleted && !fs::is_regular_file(fs::path(root) / fs::path(key), ec)) return false;
    }
    // reconcile_files(): a note, and with it a save, comes from a module that syncs (a file
    // without a live record that parses) or from a module that turns stale.
    bool noop = true;
    std::vector<std::string> too_large;
    walk_python_files(
        root, skip_dirs,
        [&](const fs::path& path, const std::string& key) {
            auto text = read_module_source(path.string());
            if (!text) return true;
            if (text->size() > MAX_MODULE_BYTES) return noop = false;  // grown since the walk: the scan says so
            auto it = skim.modules.find(key);
            if (it == skim.modules.end() || it->second.deleted) {
                if (pyast::parse(*text)) noop = false;
            } else {
                const auto& m = it->second;
                if (!m.stale && m.has_file_hash && sha1_text(*text) != m.file_hash) noop = false;
            }
            return noop;
        },
        [&](const std::string& key, std::uintmax_t size) { too_large.push_back(skipped_note(key, size)); });
    if (noop && skipped) *skipped = std::move(too_large);
    return noop;
}

}  // namespace tarvik::project_model
