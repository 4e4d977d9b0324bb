// Loading and saving the registry: the reader, the deferred load, the reload when another
// writer replaced the file, the locks and the one write path.
#include "project_model/designations.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "project_model/designations_detail.hpp"
#include "project_model/json_fast.hpp"
#include "project_model/registry_journal.hpp"
#include "project_model/registry_splice.hpp"
#include "project_model/registry_stream.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik::project_model {

namespace pyast = common::pyast;
using common::now_iso;
using common::sha1_text;
using namespace detail;

namespace detail {

bool FileText::open(const std::string& path, std::string* err) {
    // Non-blocking, so a FIFO put in the registry's place cannot hang the open; only
    // regular files are read at all.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        ::close(fd);
        return false;
    }
    if (st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (p != MAP_FAILED) {
            map_ = p;
            size_ = static_cast<std::size_t>(st.st_size);
            ::close(fd);
            return true;
        }
    }
    // Not mappable (empty, or a file system without mmap): plain reads.
    char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            *err = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        copy_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

FileText::~FileText() {
    if (map_) ::munmap(map_, size_);
}

std::string absolute_normal(const std::string& p) {
    fs::path a = fs::absolute(fs::path(p)).lexically_normal();
    std::string s = a.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace detail

DesignationManager::DesignationManager(const std::string& project_folder, RegistryAccess access, RegistryLoad load)
    : root(absolute_normal(project_folder)),
      path((fs::path(root) / DESIGNATIONS_FILE).string()),
      _read_only(access == RegistryAccess::ReadOnly),
      _journal_path((fs::path(root) / JOURNAL_FILE).string()) {
    common::guard_project_writes(root);
    if (!_read_only) {
        common::remove_stale_temporaries(path);
        common::remove_stale_temporaries(_journal_path);
    }
    if (load == RegistryLoad::Deferred) {
        _deferred = true;
        _touch();
        data = fresh_registry(fs::path(root).filename().string());
        return;
    }
    _load();
}

// Every change starts here, under the registry's mutex: a change must never be made to (or
// written from) the fresh registry that stands in for a file not read yet.
void DesignationManager::_finish_deferred() {
    if (!_deferred) return;
    _deferred = false;
    _load();
}

Json DesignationManager::fresh_registry(const std::string& project_name) {
    const std::string now = now_iso();
    Json d = Json::object();
    d["_schema"] = DESIGNATIONS_SCHEMA;
    d["_note"] = DESIGNATIONS_NOTE;
    Json project = Json::object();
    project["id"] = "P1";
    project["name"] = project_name;
    project["created"] = now;
    project["updated"] = now;
    project["description"] = nullptr;
    project["how_it_works"] = nullptr;
    project["outline"] = nullptr;
    d["project"] = std::move(project);
    d["counters"] = Json{{"next_module", 1}};
    d["modules"] = Json::object();
    d["log"] = Json::array();
    return d;
}

DesignationManager::ReadOutcome DesignationManager::_read_file(Json* out, std::string* problem, std::string* text) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)) || ec) return ReadOutcome::Missing;
    if (auto checked = common::project_file(root, DESIGNATIONS_FILE);
        !checked && common::file_kind(path) != common::FileKind::Directory) {
        *problem = checked.error;  // a FIFO or an outside link planted since the last read
        return ReadOutcome::Unreadable;
    }
    FileText file;
    if (!file.open(path, problem)) return ReadOutcome::Unreadable;
    _last_text_size = file.text().size();
    if (text) text->assign(file.text());
    try {
        *out = parse_json_fast(file.text());
        *problem = shape_problem(*out);
    } catch (const std::exception& e) {
        *problem = parser_message(e);
    }
    return problem->empty() ? ReadOutcome::Ok : ReadOutcome::Damaged;
}

namespace {
// A journal record is checked as the load checks a module: one of the wrong shape, or whose
// key could name a file outside the project, ends the sound part of the journal.
bool record_sound(const JournalRecord& r) {
    Json probe = Json::object();
    probe["project"] = Json::object();
    probe["counters"] = Json{{"next_module", 1}};
    probe["modules"] = Json::object();
    probe["modules"][r.key] = r.record;
    probe["log"] = r.log;
    return shape_problem(probe).empty();
}

// One sequence for every registry of the process: a generation is never seen twice, even on a
// registry made at the address of one that is gone.
std::atomic<std::uint64_t> g_generations{0};
}  // namespace

void DesignationManager::_touch() { _generation = _whole_generation = ++g_generations; }

void DesignationManager::_touch_module(const std::string& key) { _generation = _module_generations[key] = ++g_generations; }

std::uint64_t DesignationManager::module_generation(const std::string& key) const {
    auto it = _module_generations.find(key);
    return it == _module_generations.end() ? 0 : it->second;
}

void DesignationManager::_load() {
    _touch();
    data = fresh_registry(fs::path(root).filename().string());
    _log_head.clear();
    _disk_sig = common::FileSignature::of(path);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)) || ec) return;
    // A FIFO would hang the read and a link out of the project would have its target read
    // and copied aside as ours: such a file is neither read nor copied.
    // (A folder is only unreadable, as the open below reports.)
    if (auto checked = common::project_file(root, DESIGNATIONS_FILE);
        !checked && common::file_kind(path) != common::FileKind::Directory) {
        load_error = std::string(DESIGNATIONS_FILE) + " refused (" + checked.error +
                     ") \xE2\x80\x94 it was not read and a fresh index was started";
        return;
    }
    std::string problem;
    Json parsed;
    switch (_read_file(&parsed, &problem, _read_only ? nullptr : &_base_text)) {
        case ReadOutcome::Missing:
            _read_journal_into_data();
            return;
        case ReadOutcome::Ok:
            data = std::move(parsed);
            _take_log();
            _base_valid = !_read_only;
            _read_journal_into_data();
            return;
        case ReadOutcome::Unreadable:
            load_error = std::string(DESIGNATIONS_FILE) + " unreadable: " + problem;
            return;
        case ReadOutcome::Damaged:
            break;
    }
    if (_read_only) {
        load_error = std::string(DESIGNATIONS_FILE) + " is DAMAGED (" + problem +
                     ") \xE2\x80\x94 left as it is; the next command that writes the registry will preserve a copy";
        return;
    }
    auto copy = common::backup_damaged(path);
    load_error = std::string(DESIGNATIONS_FILE) + " is DAMAGED (" + problem +
                 ") \xE2\x80\x94 the damaged file was preserved as " +
                 (copy ? fs::path(*copy).filename().string() : std::string("(backup failed)")) +
                 " and a fresh index was started";
}

// Under the file lock: another writer replaced the file since this registry read it, so the
// change about to be made must start from what is on disk now, not from the older copy here.
void DesignationManager::_reload_if_changed() {
    const common::FileSignature now = common::FileSignature::of(path);
    const common::FileSignature jnow = common::FileSignature::of(_journal_path);
    if (now == _disk_sig && jnow == _journal_sig) return;
    _touch();
    // Only saves appended since this registry last looked: apply those, not the whole file.
    if (now == _disk_sig && jnow.exists && _journal_sig.exists && jnow.dev == _journal_sig.dev &&
        jnow.ino == _journal_sig.ino && jnow.size >= _journal_end) {
        JournalRead tail = read_journal(_journal_path, _journal_end);
        // Another writer's saves are taken only when each is sound; otherwise the whole read
        // below decides, as for a registry opened afresh.
        const bool sound = std::all_of(tail.records.begin(), tail.records.end(), record_sound);
        if (!tail.rebase && sound) {
            for (const JournalRecord& r : tail.records) apply_journal_record(data, r, _log_head.size());
            _journal_records += tail.records.size();
            _journal_end = tail.sound_end;
            _journal_sig = tail.sig;
            _journal_bytes = tail.size;
            if (!tail.records.empty()) _drop_base_text();
            return;
        }
    }
    std::string problem;
    Json parsed;
    _base_valid = false;
    _journal_live = false;
    switch (_read_file(&parsed, &problem, &_base_text)) {
        case ReadOutcome::Ok:
            data = std::move(parsed);
            _take_log();
            _base_valid = true;
            _disk_sig = now;
            _read_journal_into_data();
            break;
        case ReadOutcome::Damaged:
            // About to be overwritten by the copy held here: keep the evidence first.
            common::backup_damaged(path);
            break;
        case ReadOutcome::Missing:
        case ReadOutcome::Unreadable:
            break;  // nothing better than the copy held here
    }
    _disk_sig = now;
}

namespace {
// Registries this thread holds through lock(), with their depth.
thread_local std::map<const DesignationManager*, int> t_outside_holds;
}  // namespace

DesignationManager::Hold::Hold(const DesignationManager& dm) : _dm(&dm), _lock(dm._mutex) { ++t_outside_holds[_dm]; }
DesignationManager::Hold::Hold(Hold&& other) noexcept : _dm(other._dm), _lock(std::move(other._lock)) {
    other._dm = nullptr;
}
DesignationManager::Hold::~Hold() {
    if (!_dm) return;
    auto it = t_outside_holds.find(_dm);
    if (it != t_outside_holds.end() && --it->second == 0) t_outside_holds.erase(it);
}

DesignationManager::Hold DesignationManager::lock() const { return Hold(*this); }

bool DesignationManager::_held_outside() const { return t_outside_holds.count(this) != 0; }

Json DesignationManager::snapshot() const {
    Lock l(_mutex);
    return data;
}

Json DesignationManager::whole() const {
    Lock l(_mutex);
    Json out = data;
    if (Json* log = find(out, "log")) *log = this->log();
    return out;
}

void DesignationManager::_take_log() {
    _log_head.clear();
    if (Json* log = find(data, "log")) _log_head.take(*log);
}

std::size_t DesignationManager::_log_count() const {
    const Json* log = find(data, "log");
    return _log_head.size() + (log && log->is_array() ? log->size() : 0);
}

std::size_t DesignationManager::log_size() const {
    Lock l(_mutex);
    return _log_count();
}

Json DesignationManager::log(std::string_view containing) const {
    Lock l(_mutex);
    Json out = Json::array();
    for (std::size_t i = 0; i < _log_head.size(); ++i)
        if (containing.empty() || _log_head.text(i).find(containing) != std::string_view::npos) out.push_back(_log_head.at(i));
    if (const Json* log = find(data, "log"); log && log->is_array()) {
        for (const Json& e : *log)
            if (containing.empty() || common::dump_json(e, -1).find(containing) != std::string::npos) out.push_back(e);
    }
    return out;
}

bool DesignationManager::_write() {
    if (_read_only) {
        write_error = "the registry was opened read-only";
        return false;
    }
    std::optional<std::string> spliced;
    if (!_pending_text && !_splice_key.empty() && _base_valid)
        spliced = splice_module_sync(_base_text, data, _splice_key, _log_head.size());
    _splice_key.clear();
    const std::size_t log_count = _log_count();
    const long long next_module = int_of(data["counters"], "next_module", 1);
    auto failed = [&] {
        _base_valid = false;  // memory is now ahead of the disk
        _base_text.clear();
        return false;
    };
    std::string text;
    if (_pending_text || spliced) {
        text = _pending_text ? std::move(*_pending_text) : std::move(*spliced);
        _pending_text.reset();
    } else {
        // A large registry goes to its file piece by piece; a small one comes back as text.
        std::optional<RegistryTextWriter> streamed;
        try {
            streamed.emplace(path, data, &_log_head);
        } catch (const std::exception& e) {
            write_error = e.what();
            return failed();
        }
        if (streamed->staged()) {
            _last_text_size = streamed->size();
            auto index = [&](const common::FileSignature& sig) {
                std::optional<JournalHeader> h = streamed->index();
                if (h) {
                    h->base = sig;
                    h->log_count = log_count;
                    h->next_module = next_module;
                }
                return h;
            };
            return _put_staged(streamed->staging(), index, nullptr) || failed();
        }
        text = streamed->take_text();
    }
    _last_text_size = text.size();
    if (!_put_text(std::move(text), log_count, next_module)) return failed();
    return true;
}

bool DesignationManager::_put_text(std::string text, std::size_t log_count, long long next_module) {
    std::optional<common::StagedWrite> staged;
    try {
        staged.emplace(path, text);
    } catch (const std::exception& e) {
        write_error = e.what();
        return false;
    }
    // A fresh journal for the new base, with the index a one-module read needs; a small
    // registry is rewritten whole on every save and keeps none.
    auto index = [&](const common::FileSignature& sig) -> std::optional<JournalHeader> {
        if (text.size() < JOURNAL_FROM_BYTES) return std::nullopt;
        return index_registry_text(text, sig, log_count, next_module);
    };
    return _put_staged(*staged, index, &text);
}

// Puts the staged designations.json in place: a journal that holds saves gets a marker naming
// the new file before the rename, so a kill between the rename and the journal's reset cannot
// make a reader replay saves the new file already holds. `text` is the file's text when the
// caller has it whole.
bool DesignationManager::_put_staged(common::StagedWrite& staged,
                                     const std::function<std::optional<JournalHeader>(const common::FileSignature&)>& index,
                                     std::string* text) {
    try {
        // Without the registry's lock another writer may be between its read and its write.
        if (!_lock_refused.empty()) throw common::LockRefused(_lock_refused);
        static const std::string no_module;  // records are only counted, not parsed
        const JournalRead old = read_journal(_journal_path, 0, &no_module);
        if (old.exists && old.header) append_journal_rebase(_journal_path, old.sound_end, common::FileSignature::of(staged.temp_path()));
        staged.commit();
        _disk_sig = common::FileSignature::of(path);
        write_error.clear();
    } catch (const std::exception& e) {
        write_error = e.what();
        return false;
    }
    std::error_code ec;
    const std::optional<JournalHeader> header = index(_disk_sig);
    _journal_live = false;
    try {
        if (header) {
            write_journal_header(_journal_path, *header);
            _journal_live = true;
        } else {
            fs::remove(_journal_path, ec);
        }
    } catch (const std::exception&) {
        fs::remove(_journal_path, ec);  // the marker already tells readers to skip it
    }
    _journal_sig = common::FileSignature::of(_journal_path);
    _journal_end = _journal_bytes = _journal_sig.exists ? _journal_sig.size : 0;
    _journal_records = 0;
    // With a journal the text is never spliced again: holding a copy of a large registry's
    // text would only cost memory.
    if (_journal_live || !text) {
        _drop_base_text();
    } else {
        _base_text = std::move(*text);
        _base_valid = true;
    }
    return true;
}

void DesignationManager::_drop_base_text() {
    // `data` is now ahead of the file's text; a large text is only dead weight.
    _base_valid = false;
    std::string().swap(_base_text);
}

bool DesignationManager::_journal_wanted() const {
    return !_read_only && !_pending_text && _last_text_size >= JOURNAL_FROM_BYTES &&
           _journal_bytes < journal_compact_at(_last_text_size);
}

bool DesignationManager::_append_journal(const std::string& key) {
    _splice_key.clear();
    if (!_journal_live) {
        // A journal is started only from a base that holds everything: with saves replayed
        // from an older journal, or no text that matches memory, the full write comes first.
        if (_journal_records > 0 || !_base_valid) return _write();
        const Json* log = find(data, "log");
        auto header = index_registry_text(_base_text, _disk_sig, _log_before, int_of(data["counters"], "next_module", 1));
        if (!header || !log) return _write();
        try {
            write_journal_header(_journal_path, *header);
        } catch (const std::exception&) {
            return _write();
        }
        _journal_live = true;
        _journal_sig = common::FileSignature::of(_journal_path);
        _journal_end = _journal_bytes = _journal_sig.size;
        _journal_records = 0;
    }
    const Json* mod = _module(key);
    const Json* log = find(data, "log");
    if (!mod || !log || !log->is_array()) return _write();
    JournalRecord r;
    r.key = key;
    r.record = *mod;
    if (const Json* updated = find(data["project"], "updated"); updated && updated->is_string()) r.updated = updated->get<std::string>();
    r.next_module = int_of(data["counters"], "next_module", 1);
    r.log_from = _log_before;
    // Entries before _log_before are never in the tail: the change began with at least those.
    for (std::size_t i = _log_before; i < _log_count(); ++i) r.log.push_back((*log)[i - _log_head.size()]);
    try {
        _journal_end = append_journal_record(_journal_path, _journal_end, r);
    } catch (const std::exception& e) {
        write_error = e.what();
        return false;
    }
    _journal_sig = common::FileSignature::of(_journal_path);
    _journal_bytes = _journal_end;
    ++_journal_records;
    write_error.clear();
    _drop_base_text();
    return true;
}

void DesignationManager::_read_journal_into_data() {
    journal_note.clear();
    _journal_records = 0;
    _journal_live = false;
    JournalRead j = read_journal(_journal_path);
    _journal_sig = j.sig;
    _journal_end = j.sound_end;
    _journal_bytes = j.size;
    if (!j.exists) return;
    if (journal_in_base(j, _disk_sig)) return;  // a full write already holds these saves
    std::size_t applied = 0;
    for (const JournalRecord& r : j.records) {
        if (!record_sound(r)) {
            j.problem = "a record is damaged";
            break;
        }
        apply_journal_record(data, r, _log_head.size());
        ++applied;
    }
    _journal_records = applied;
    if (applied) _drop_base_text();
    _journal_live = j.header && j.header->base == _disk_sig && !j.rebase && applied == j.records.size();
    if (_journal_live) _drop_base_text();
    if (!j.problem.empty() && j.size > 0)
        journal_note = std::string(JOURNAL_FILE) + ": " + j.problem + " \xE2\x80\x94 read as far as it is sound (" +
                       std::to_string(applied) + (applied == 1 ? " save" : " saves") +
                       "); the start-up scan reports modules whose later saves are missing as stale";
}

std::optional<common::FileLock> DesignationManager::_hold_file() const {
    _lock_refused.clear();
    if (_read_only || _held_outside()) return std::nullopt;
    // Without a lock file (a read-only folder) the write fails too and says why; a lock file
    // that is there but cannot serve stops the write (see _put_text).
    try {
        return common::FileLock::try_hold(path);
    } catch (const common::LockRefused& e) {
        _lock_refused = e.what();
        return std::nullopt;
    }
}

bool DesignationManager::save() {
    auto hold = _hold_file();
    Lock l(_mutex);
    _finish_deferred();
    _touch();  // `data` may have been changed in place before this save
    return _write();
}

bool DesignationManager::update(const std::function<bool(Json&)>& change) {
    auto hold = _hold_file();
    Lock l(_mutex);
    _finish_deferred();
    if (hold) _reload_if_changed();
    _only_module.clear();
    _log_before = _log_count();
    const bool changed = change(data);
    // Stamped even when no write is asked for: `change` may have touched `data` all the same.
    if (_only_module.empty()) _touch();
    else _touch_module(_only_module);
    if (!changed) return true;
    // A change to one module's record goes to the journal, under the file lock only: without
    // it another writer could be appending too.
    if (!_only_module.empty() && hold && _journal_wanted()) return _append_journal(_only_module);
    return _write();
}

bool DesignationManager::compact() {
    auto hold = _hold_file();
    Lock l(_mutex);
    if (_read_only || _deferred) return true;
    if (hold) _reload_if_changed();
    if (_journal_records == 0) return true;
    _touch();
    return _write();
}

}  // namespace tarvik::project_model
