// The checkpoint sync: a module's parsed definitions matched against its records (added,
// revised, renamed, deleted), and the autosave's currency.
#include "project_model/designations.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "project_model/designations_detail.hpp"
#include "project_model/json_fast.hpp"
#include "project_model/registry_journal.hpp"
#include "project_model/registry_splice.hpp"
#include "project_model/revision.hpp"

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

// The first line of a definition: its keyword line up to the line break.
std::string_view keyword_line(const pyast::Tree& tree, const pyast::Node& node) {
    std::string_view src = tree.source();
    std::size_t begin = tree.line_offset(node.lineno);
    std::size_t end = begin;
    while (end < src.size() && src[end] != '\n' && src[end] != '\r') ++end;
    return src.substr(begin, end - begin);
}

std::string signature_of(std::string_view first_line) {
    std::string s = common::trim(first_line);
    while (!s.empty() && s.back() == ':') s.pop_back();
    return s;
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

}  // namespace

struct DesignationManager::SyncCtx {
    const pyast::Tree& tree;
    const std::string& key;
    std::string ts;
};

// ---- checkpoint sync ----

bool DesignationManager::sync_module(const std::string& key, std::string_view source, std::string* syntax_error) {
    // Parse before taking the registry: the parse is the long part and needs no registry state.
    // A sync reads definitions and their text only; a tree of statements leaves room for the
    // module's record.
    auto parsed = pyast::parse_statements(source);
    if (!parsed) {
        if (syntax_error) *syntax_error = parsed.error().message;
        return false;
    }
    if (_sync_focused(key, source, parsed.tree())) return true;
    update([&](Json&) {
        _sync_parsed(key, source, parsed.tree());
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
bool DesignationManager::_sync_focused(const std::string& key, std::string_view source, const pyast::Tree& tree) {
    if (_read_only) return false;
    auto hold = _hold_file();
    if (!hold) return false;
    Lock l(_mutex);
    if (!_deferred) return false;
    if (!registry_in_place(root, path)) return false;

    Json part;
    std::size_t log_end = 0;
    JournalRead journal;
    if (_focused_part(key, &part, &log_end, &journal)) {
        if (journal.size >= journal_compact_at(journal.header->base.size)) return false;  // time to fold it in
        Json stand_in = std::move(data);
        data = std::move(part);
        _sync_parsed(key, source, tree);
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
    _sync_parsed(key, source, tree);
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

// The small top-level members and one module's record (its latest journaled save, else its
// place in the file by the journal's index), without reading the rest of the file. *log_end
// is the registry's log length with every journaled save. False when the journal is missing,
// damaged or not for this file; *journal then says what was found.
bool DesignationManager::_focused_part(const std::string& key, Json* part, std::size_t* log_end, JournalRead* journal) {
    *journal = read_journal(_journal_path, 0, &key);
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
    if (!j.records.empty()) {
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

void DesignationManager::_sync_parsed(const std::string& key, std::string_view source, const pyast::Tree& tree) {
    SyncCtx ctx{tree, key, now_iso()};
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
        _log(ctx.ts, "added", "P1" + str_of(*mod, "id"), key, key);
    } else if (is_deleted(*mod)) {
        (*mod)["deleted"] = false;
        _log(ctx.ts, "restored", "P1" + str_of(*mod, "id"), key, key);
    }
    _sync_scope(*mod, tree.root(), ctx, "P1" + str_of(*mod, "id"));
    const std::string h = sha1_text(source);
    (*mod)["file_hash"] = h;
    (*mod)["current_hash"] = h;
    (*mod)["stale"] = false;
    data["project"]["updated"] = ctx.ts;
}

void DesignationManager::_sync_scope(Json& scope, const pyast::Node& node, SyncCtx& ctx, const std::string& prefix) {
    if (!find(scope, "classes")) scope["classes"] = Json::object();
    if (!find(scope, "functions")) scope["functions"] = Json::object();
    if (!find(scope, "next_class")) scope["next_class"] = 1;
    if (!find(scope, "next_function")) scope["next_function"] = 1;

    struct Child {
        const pyast::Node* node;
        bool is_class;
        std::string name, hash, bhash;
        std::string_view first_line;
    };
    std::vector<Child> children;
    std::unordered_set<std::string> seen_classes, seen_functions;
    for (const pyast::Node* d : iter_defs(node)) {
        Child c{d, d->kind == pyast::Kind::ClassDef, std::string(d->name), {}, {}, keyword_line(ctx.tree, *d)};
        if (c.is_class) {
            c.hash = sha1_text(common::trim(c.first_line));
            std::vector<std::string_view> names;
            for (const pyast::Node* inner : iter_defs(*d)) names.push_back(inner->name);
            std::sort(names.begin(), names.end());  // byte order of UTF-8 is code-point order
            std::string joined;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) joined.push_back('|');
                joined.append(names[i]);
            }
            c.bhash = sha1_text(joined);
            seen_classes.insert(c.name);
        } else {
            std::string_view seg = ctx.tree.source_segment(*d);
            c.hash = sha1_text(seg);
            auto lf = seg.find('\n');
            c.bhash = sha1_text(lf == std::string_view::npos ? std::string_view() : seg.substr(lf + 1));
            seen_functions.insert(c.name);
        }
        children.push_back(std::move(c));
    }

    auto bucket_of = [&](bool is_class) -> Json& { return scope[is_class ? "classes" : "functions"]; };
    auto seen_of = [&](bool is_class) -> const std::unordered_set<std::string>& {
        return is_class ? seen_classes : seen_functions;
    };
    // Buckets are insertion-ordered vectors: finding a name by walking them made a sync
    // quadratic in the number of definitions. Each bucket gets a hashed index for this sync.
    BucketIndex index[2] = {BucketIndex(bucket_of(false)), BucketIndex(bucket_of(true))};
    auto index_of = [&](bool is_class) -> BucketIndex& { return index[is_class ? 1 : 0]; };

    // Rename pass: a new name whose body matches a vanished live record takes that record over.
    // Candidates by body hash, each set ordered so its first name is the one a rename takes.
    std::unordered_map<std::string, std::set<std::string>> candidates[2];
    for (bool is_class : {false, true}) {
        const Json& bucket = bucket_of(is_class);
        const auto& seen = seen_of(is_class);
        for (auto it = bucket.begin(); it != bucket.end(); ++it)
            if (!seen.count(it.key()) && !is_deleted(it.value()))
                candidates[is_class ? 1 : 0][str_of(it.value(), "bhash")].insert(it.key());
    }
    bool renamed[2] = {false, false};
    for (const Child& c : children) {
        BucketIndex& idx = index_of(c.is_class);
        if (idx.contains(c.name)) continue;
        auto cand = candidates[c.is_class ? 1 : 0].find(c.bhash);
        if (cand == candidates[c.is_class ? 1 : 0].end() || cand->second.empty()) continue;
        const std::string old_name = *cand->second.begin();
        cand->second.erase(cand->second.begin());
        Json& bucket = bucket_of(c.is_class);
        Json rec = idx.take(bucket, old_name);
        rec["revision"] = int_of(rec, "revision", 0) + 1;
        rec["hash"] = c.hash;
        rec["bhash"] = c.bhash;
        _log(ctx.ts, "renamed", prefix + str_of(rec, "id") + rev_suffix(int_of(rec, "revision", 0)),
             old_name + ARROW + c.name, ctx.key);
        idx.append(bucket, c.name, std::move(rec));
        renamed[c.is_class ? 1 : 0] = true;
    }
    for (bool is_class : {false, true})
        if (renamed[is_class ? 1 : 0]) index_of(is_class).compact(bucket_of(is_class));

    // Main pass.
    for (const Child& c : children) {
        Json& bucket = bucket_of(c.is_class);
        BucketIndex& idx = index_of(c.is_class);
        Json* rec = idx.find(bucket, c.name);
        if (!rec) {
            const char* counter = c.is_class ? "next_class" : "next_function";
            long long n = int_of(scope, counter, 1);
            scope[counter] = n + 1;
            Json r = sized_object(12);
            r["id"] = std::string(c.is_class ? "C" : "F") + std::to_string(n);
            r["deleted"] = false;
            r["revision"] = 0;
            r["hash"] = c.hash;
            r["description"] = nullptr;
            r["next_class"] = 1;
            r["next_function"] = 1;
            r["classes"] = Json::object();
            r["functions"] = Json::object();
            if (c.is_class) r["role"] = nullptr;
            else r["signature"] = signature_of(c.first_line);
            r["bhash"] = c.bhash;
            rec = &idx.append(bucket, c.name, std::move(r));
            _log(ctx.ts, "added", prefix + str_of(*rec, "id"), c.name, ctx.key);
        } else {
            if (is_deleted(*rec) || !str_equals(*rec, "hash", c.hash)) {
                const bool restored = is_deleted(*rec);
                (*rec)["deleted"] = false;
                (*rec)["revision"] = int_of(*rec, "revision", 0) + 1;
                (*rec)["hash"] = c.hash;
                (*rec)["bhash"] = c.bhash;
                _log(ctx.ts, restored ? "restored" : "revised",
                     prefix + str_of(*rec, "id") + rev_suffix(int_of(*rec, "revision", 0)), c.name, ctx.key);
            } else {
                (*rec)["bhash"] = c.bhash;
            }
            if (!c.is_class) (*rec)["signature"] = signature_of(c.first_line);
        }
        _sync_scope(*rec, *c.node, ctx, prefix + str_of(*rec, "id"));
    }

    // Deletion pass.
    for (bool is_class : {true, false}) {
        Json& bucket = bucket_of(is_class);
        const auto& seen = seen_of(is_class);
        for (auto it = bucket.begin(); it != bucket.end(); ++it) {
            if (seen.count(it.key()) || is_deleted(it.value())) continue;
            it.value()["deleted"] = true;
            _log(ctx.ts, "deleted", prefix + str_of(it.value(), "id"), it.key(), ctx.key);
        }
    }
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
