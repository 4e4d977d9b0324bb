// The checkpoint sync: a module's parsed definitions matched against its records (added,
// revised, renamed, deleted), and the autosave's currency.
#include "project_model/designations.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "project_model/def_outline.hpp"
#include "project_model/designations_detail.hpp"
#include "project_model/json_fast.hpp"
#include "project_model/record_text.hpp"
#include "project_model/registry_fold.hpp"
#include "project_model/registry_journal.hpp"
#include "project_model/registry_splice.hpp"
#include "project_model/revision.hpp"
#include "project_model/sync_scope.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace tarvik::project_model {

namespace pyast = common::pyast;
using common::now_iso;
using common::sha1_text;
using namespace detail;

namespace {

// The registry file is there and a plain file of the project's own. Otherwise (no file yet, a
// FIFO or an outside link in its place) only the full path may decide and report.
bool registry_in_place(const std::string& root, const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec && common::project_file(root, DESIGNATIONS_FILE);
}

// Name -> position of one bucket's records for the length of a scope's sync. Renames leave a
// hole where the record was and compact() closes them all at once, which keeps the records in
// the order a move-to-the-end per rename would give.
class BucketIndex {
public:
    explicit BucketIndex(Json& bucket) { rebuild(bucket); }
    bool contains(const std::string& name) const { return pos_.count(name) != 0; }
    Json* find(Json& bucket, const std::string& name) {
        auto it = pos_.find(name);
        return it == pos_.end() ? nullptr : &slot(bucket, it->second).second;
    }
    Json& append(Json& bucket, const std::string& name, Json value) {
        Json& added = append_absent_member(bucket, name, std::move(value));
        pos_[name] = bucket.size() - 1;
        return added;
    }
    // The record leaves its name; its slot stays until compact().
    Json take(Json& bucket, const std::string& name) {
        auto it = pos_.find(name);
        holes_.push_back(it->second);
        Json rec = std::move(slot(bucket, it->second).second);
        pos_.erase(it);
        return rec;
    }
    void compact(Json& bucket) {
        if (holes_.empty()) return;
        std::sort(holes_.begin(), holes_.end());
        auto& m = bucket.get_ref<Json::object_t&>();
        Json::object_t kept;
        kept.reserve(m.capacity());
        std::size_t h = 0;
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (h < holes_.size() && holes_[h] == i) {
                ++h;
                continue;
            }
            auto& kv = *(m.begin() + static_cast<std::ptrdiff_t>(i));
            kept.emplace_back(kv.first, std::move(kv.second));
        }
        m.swap(kept);
        holes_.clear();
        rebuild(bucket);
    }

private:
    void rebuild(Json& bucket) {
        pos_.clear();
        if (!bucket.is_object()) return;
        const auto& m = bucket.get_ref<Json::object_t&>();
        pos_.reserve(m.size());
        std::size_t i = 0;
        for (const auto& kv : m) pos_.emplace(kv.first, i++);
    }
    static Json::object_t::value_type& slot(Json& bucket, std::size_t i) {
        return *(bucket.get_ref<Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i));
    }
    std::unordered_map<std::string, std::size_t> pos_;
    std::vector<std::size_t> holes_;
};

// The parsed registry as sync_scope's store (see sync_scope.hpp).
class JsonStore {
public:
    using Ref = Json*;

    class Bucket {
    public:
        Bucket(Json& bucket, bool is_class) : _bucket(bucket), _index(bucket), _is_class(is_class) {}
        bool contains(std::string_view name) const { return _index.contains(std::string(name)); }
        Json* find(std::string_view name) { return _index.find(_bucket, std::string(name)); }
        Json take(const std::string& name) { return _index.take(_bucket, name); }
        Json* put(std::string_view name, Json rec) { return &_index.append(_bucket, std::string(name), std::move(rec)); }
        Json* add(std::string_view name, const std::string& id, std::string_view hash, std::string_view bhash,
                  std::string_view keyword_line) {
            Json r = sized_object(12);
            r["id"] = id;
            r["deleted"] = false;
            r["revision"] = 0;
            r["hash"] = std::string(hash);
            r["description"] = nullptr;
            r["next_class"] = 1;
            r["next_function"] = 1;
            r["classes"] = Json::object();
            r["functions"] = Json::object();
            if (_is_class) r["role"] = nullptr;
            else r["signature"] = signature_of(keyword_line);
            r["bhash"] = std::string(bhash);
            return put(name, std::move(r));
        }
        void compact() { _index.compact(_bucket); }
        template <class Fn> void each(Fn&& fn) {
            for (auto it = _bucket.begin(); it != _bucket.end(); ++it) fn(std::string_view(it.key()), &it.value());
        }

    private:
        Json& _bucket;
        BucketIndex _index;
        bool _is_class;
    };

    void ensure_scope(Json* s) {
        if (!find(*s, "classes")) (*s)["classes"] = Json::object();
        if (!find(*s, "functions")) (*s)["functions"] = Json::object();
        if (!find(*s, "next_class")) (*s)["next_class"] = 1;
        if (!find(*s, "next_function")) (*s)["next_function"] = 1;
    }
    Bucket bucket(Json* s, bool is_class) { return Bucket((*s)[is_class ? "classes" : "functions"], is_class); }
    long long counter(Json* s, bool is_class) { return int_of(*s, is_class ? "next_class" : "next_function", 1); }
    void set_counter(Json* s, bool is_class, long long n) { (*s)[is_class ? "next_class" : "next_function"] = n; }
    bool deleted(Json* r) { return is_deleted(*r); }
    long long revision(Json* r) { return int_of(*r, "revision", 0); }
    std::string id(Json* r) { return str_of(*r, "id"); }
    std::string bhash(Json* r) { return str_of(*r, "bhash"); }
    bool hash_is(Json* r, std::string_view h) {
        const Json* v = find(*r, "hash");
        return v && v->is_string() && v->get_ref<const std::string&>() == h;
    }
    void set_deleted(Json* r, bool b) { (*r)["deleted"] = b; }
    void set_revision(Json* r, long long n) { (*r)["revision"] = n; }
    void set_hash(Json* r, std::string_view h) { (*r)["hash"] = std::string(h); }
    void set_bhash(Json* r, std::string_view h) { (*r)["bhash"] = std::string(h); }
    void set_signature(Json* r, std::string_view keyword_line) { (*r)["signature"] = signature_of(keyword_line); }
};

}  // namespace

// ---- checkpoint sync ----

bool DesignationManager::sync_module(const std::string& key, std::string_view source, std::string* syntax_error) {
    // Parse before taking the registry: the parse is the long part and needs no registry state.
    // A sync reads only the definitions, which are taken from each run of statements as it is
    // parsed: the tree of a large module would take many times the room of its record.
    DefOutline outline(source);
    auto error = pyast::parse_statements_in_runs(
        source, [&](const pyast::Tree& piece, std::size_t offset) { outline.add(piece, offset); },
        [&] { outline.clear(); });
    if (error) {
        if (syntax_error) *syntax_error = error->message;
        return false;
    }
    if (_sync_focused(key, source, outline)) return true;
    update([&](Json&) {
        _sync_parsed(key, source, outline);
        _splice_key = key;
        _only_module = key;
        return true;
    });
    return true;
}

// A registry whose read was deferred (a command that syncs one module and quits) reads only
// what a sync of that module reads and writes: the small top-level members and the module's
// record. With a journal, the record is found through its index (or its latest save) and the
// save is one more journal line; without one, by the writer-form scan of the whole text, and
// the file is rewritten by splicing. Parsing the whole of a large registry would cost many
// times the sync itself. Anything neither can vouch for takes the full path.
bool DesignationManager::_sync_focused(const std::string& key, std::string_view source, const DefOutline& outline) {
    if (_read_only) return false;
    auto hold = _hold_file();
    if (!hold) return false;
    Lock l(_mutex);
    if (!_deferred) return false;
    if (!registry_in_place(root, path)) return false;
    if (_sync_record_text(key, source, outline)) return true;

    Json part;
    std::size_t log_end = 0;
    JournalRead journal;
    if (_focused_part(key, &part, &log_end, &journal)) {
        if (journal.size >= journal_compact_at(journal.header->base.size)) return false;  // time to fold it in
        Json stand_in = std::move(data);
        data = std::move(part);
        _sync_parsed(key, source, outline);
        // A large module's record is the largest thing held here: the older saves read from
        // the journal go, and the record is lent to the journal line rather than copied.
        journal.records.clear();
        JournalRecord r;
        r.key = key;
        r.record = std::move(data["modules"][key]);
        r.updated = str_of(data["project"], "updated");
        r.next_module = int_of(data["counters"], "next_module", 1);
        r.log_from = log_end;
        r.log = std::move(data["log"]);
        _touch();
        try {
            append_journal_record(_journal_path, journal.sound_end, r);
            write_error.clear();
        } catch (const std::exception& e) {
            write_error = e.what();
        }
        data["modules"][key] = std::move(r.record);
        data["log"] = std::move(r.log);
        // `data` holds this module only; the read stays deferred, so any further change reads
        // the whole file (this save included) first.
        return true;
    }
    // Saves the file lacks sit in the journal: only the full load brings them together.
    if (journal.exists && journal.size > 0 && !journal_in_base(journal, common::FileSignature::of(path))) return false;

    FileText file;
    std::string problem;
    if (!file.open(path, &problem)) return false;
    const std::string_view text = file.text();
    const auto lay = scan_sync_layout(text, key);
    if (!lay) return false;
    auto value_at = [&](const SyncLayout::Span& span) { return parse_json_fast(text.substr(span.begin, span.end - span.begin)); };
    part = Json::object();
    try {
        for (const auto& [name, span] : lay->top) part[name] = value_at(span);
        part["modules"] = Json::object();
        if (lay->module.found) part["modules"][key] = value_at(lay->module);
        part["log"] = Json::array();
    } catch (const std::exception&) {
        return false;
    }
    if (!shape_problem(part).empty()) return false;  // damage is the full load's to report

    Json stand_in = std::move(data);
    data = std::move(part);
    _sync_parsed(key, source, outline);
    auto spliced = splice_module_sync(text, *lay, data, key, true);
    if (!spliced) {
        data = std::move(stand_in);
        return false;
    }
    _touch();
    _put_text(std::move(*spliced), lay->log_count + data["log"].size(), int_of(data["counters"], "next_module", 1));
    // As above: `data` holds this module only and the read stays deferred.
    return true;
}

// The journaled form of the focused sync done on the record's text (record_text.hpp): the old
// record is read where it lies, in the journal or the file, and the new one is written into
// its journal line as it is made, so neither is ever whole in memory. False, with nothing
// changed, when the journal cannot serve or the record is not in the writer's form; the
// caller then reads the record parsed.
bool DesignationManager::_sync_record_text(const std::string& key, std::string_view source, const DefOutline& outline) {
    Json part;
    std::size_t log_end = 0;
    JournalRead journal;
    MappedRange text;
    if (!_focused_part(key, &part, &log_end, &journal, &text)) return false;
    // Time to fold the journal in: saves of this module alone are folded here, around the
    // rest of the file; saves of others only the full load brings together.
    const bool fold = journal.size >= journal_compact_at(journal.header->base.size);
    if (fold && journal.other_keys) return false;
    ModuleRecordSync record(text.text(), [&](std::size_t pos) { text.release_before(pos); });
    if (!record.read()) return false;
    const std::string ts = now_iso();
    long long next_module = int_of(part["counters"], "next_module", 1);
    record.sync(key, source, outline, ts, &next_module);
    JournalRecord r;
    r.key = key;
    r.updated = ts;
    r.next_module = next_module;
    r.log_from = log_end;
    _touch();
    auto write_record = [&](TextSink& out) { record.write(out); };
    if (!fold || !_fold_record_text(journal, r, record.log_count(), record.log_text(), write_record)) {
        try {
            append_journal_record(_journal_path, journal.sound_end, r, record.log_count(), record.log_text(),
                                  write_record);
            write_error.clear();
        } catch (const std::exception& e) {
            write_error = e.what();
        }
    }
    // `data` holds this module's own members, not its definitions (they are in the journal
    // line), and the read stays deferred: any further change reads the whole file (this save
    // included) first.
    part["project"]["updated"] = ts;
    part["counters"]["next_module"] = next_module;
    part["modules"][key] = parse_json_fast(record.head());
    part["log"] = parse_json_fast("[" + record.log_text() + "]");
    data = std::move(part);
    return true;
}

// The fold of _sync_record_text (registry_fold.hpp): the save `r` and the module's saves in
// `journal` go into a new designations.json made around the old one. False, with nothing
// written, when the file is not laid out as the journal's index says; the save then goes to
// the journal as usual.
bool DesignationManager::_fold_record_text(const JournalRead& journal, const JournalRecord& r, std::size_t log_count,
                                           std::string_view log_text, const std::function<void(TextSink&)>& write_record) {
    ModuleFold fold;
    fold.key = r.key;
    fold.updated = r.updated.value_or(std::string());
    fold.next_module = r.next_module;
    fold.saves = &journal.records;
    fold.log_from = r.log_from;
    fold.log_count = log_count;
    fold.log_text = log_text;
    fold.write_record = write_record;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return false;
    std::optional<common::StagedWrite> staged;
    std::optional<JournalHeader> index;
    try {
        index = fold_module_saves(path, fd, *journal.header, fold, staged);
    } catch (const std::exception& e) {
        ::close(fd);
        write_error = e.what();
        return true;  // the staged file goes; the save is not acknowledged
    }
    ::close(fd);
    if (!index) return false;
    _put_staged(*staged, [&](const common::FileSignature& sig) {
        JournalHeader h = *index;
        h.base = sig;
        return std::optional<JournalHeader>(std::move(h));
    }, nullptr);
    return true;
}

// The small top-level members and one module's record (its latest journaled save, else its
// place in the file by the journal's index), without reading the rest of the file. *log_end
// is the registry's log length with every journaled save. With `record_text`, the record is
// not parsed but mapped there (nothing mapped for a module the registry lacks) and `part`
// holds no module. False when the journal is missing, damaged or not for this file (or the
// record cannot be mapped); *journal then says what was found.
bool DesignationManager::_focused_part(const std::string& key, Json* part, std::size_t* log_end, JournalRead* journal,
                                       MappedRange* record_text) {
    *journal = read_journal(_journal_path, 0, &key, record_text != nullptr);
    const JournalRead& j = *journal;
    if (!j.exists || !j.header || j.rebase || !j.problem.empty()) return false;
    // The index names every module of the file: one whose key could name a file outside the
    // project makes the file damaged, which only the full load reports.
    for (const auto& [name, span] : j.header->modules)
        if (!common::is_safe_key(name)) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // The index speaks of one file: the one open here must be it, not one renamed in since.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || common::FileSignature::of(st) != j.header->base) return false;
    auto read_span = [&](const JournalSpan& span) -> std::optional<Json> {
        if (span.end > static_cast<std::size_t>(st.st_size)) return std::nullopt;
        std::string buf(span.end - span.begin, '\0');
        if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(span.begin)) != static_cast<ssize_t>(buf.size()))
            return std::nullopt;
        try {
            return parse_json_fast(buf);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    auto project = read_span(j.header->project);
    if (!project) return false;
    Json p = Json::object();
    p["project"] = std::move(*project);
    p["counters"] = Json{{"next_module", std::max(j.header->next_module, j.max_next_module)}};
    p["modules"] = Json::object();
    if (record_text) {
        if (!j.records.empty()) {
            const JournalRecord& last = j.records.back();
            if (!last.text) return false;  // not in the writer's form: only a parse can read it
            const int jfd = ::open(_journal_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
            if (jfd < 0) return false;
            struct stat jst {};
            const bool same = ::fstat(jfd, &jst) == 0 && common::FileSignature::of(jst) == j.sig;
            const bool mapped = same && record_text->open(jfd, last.text->begin, last.text->end);
            ::close(jfd);
            if (!mapped) return false;
        } else if (auto at = j.header->modules.find(key); at != j.header->modules.end()) {
            if (!record_text->open(fd, at->second.begin, at->second.end)) return false;
        }
    } else if (!j.records.empty()) {
        p["modules"][key] = std::move(journal->records.back().record);
    } else if (auto at = j.header->modules.find(key); at != j.header->modules.end()) {
        auto rec = read_span(at->second);
        if (!rec) return false;
        p["modules"][key] = std::move(*rec);
    }
    p["log"] = Json::array();
    if (!shape_problem(p).empty()) return false;  // damage is the full load's to report
    *part = std::move(p);
    *log_end = std::max(j.header->log_count, j.log_end);
    return true;
}

bool DesignationManager::load_module(const std::string& key) {
    Lock l(_mutex);
    if (!_deferred) return false;
    if (!registry_in_place(root, path)) return false;
    Json part;
    std::size_t log_end = 0;
    JournalRead journal;
    if (!_focused_part(key, &part, &log_end, &journal)) return false;
    data = std::move(part);
    _touch();
    return true;
}

void DesignationManager::_sync_parsed(const std::string& key, std::string_view source, const DefOutline& outline) {
    const std::string ts = now_iso();
    Json& modules = data["modules"];
    Json* mod = _module(key);
    if (!mod) {
        Json& counters = data["counters"];
        long long n = int_of(counters, "next_module", 1);
        counters["next_module"] = n + 1;
        Json rec = sized_object(16);
        rec["id"] = "M" + std::to_string(n);
        rec["deleted"] = false;
        rec["description"] = nullptr;
        rec["role"] = nullptr;
        rec["major_components"] = nullptr;
        rec["interacts_with"] = nullptr;
        rec["next_class"] = 1;
        rec["next_function"] = 1;
        rec["classes"] = Json::object();
        rec["functions"] = Json::object();
        mod = &append_member(modules, key, std::move(rec));
        _log(ts, "added", "P1" + str_of(*mod, "id"), key, key);
    } else if (is_deleted(*mod)) {
        (*mod)["deleted"] = false;
        _log(ts, "restored", "P1" + str_of(*mod, "id"), key, key);
    }
    JsonStore store;
    auto log = [&](const char* action, const std::string& designation, const std::string& name) {
        _log(ts, action, designation, name, key);
    };
    sync_scope(store, mod, outline, outline.top(), "P1" + str_of(*mod, "id"), log);
    const std::string h = sha1_text(source);
    (*mod)["file_hash"] = h;
    (*mod)["current_hash"] = h;
    (*mod)["stale"] = false;
    data["project"]["updated"] = ts;
}

// ---- currency, lookup, file operations ----

void DesignationManager::update_current(const std::string& key, std::string_view source) {
    const std::string h = sha1_text(source);
    update([&](Json&) {
        _only_module = key;
        Json* mod = _module(key);
        if (!mod) return false;
        const bool stale = find(*mod, "file_hash") && !str_equals(*mod, "file_hash", h);
        const Json* st = find(*mod, "stale");
        if (str_equals(*mod, "current_hash", h) && st && st->is_boolean() && st->get<bool>() == stale) return false;
        (*mod)["current_hash"] = h;
        (*mod)["stale"] = stale;
        return true;
    });
}

}  // namespace tarvik::project_model
