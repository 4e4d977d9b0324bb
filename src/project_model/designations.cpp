#include "project_model/designations.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "project_model/json_fast.hpp"
#include "project_model/registry_splice.hpp"
#include "project_model/revision.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <sys/stat.h>
#include <memory>
#include <set>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace tarvik::project_model {

namespace pyast = common::pyast;
using common::now_iso;
using common::sha1_text;

const char* const DESIGNATIONS_NOTE =
    "Null description/role/outline fields are completed by the configured LLM API (Tools \xE2\x96\xB8 Annotate\xE2\x80\xA6). "
    "Ids: P=project, M=module, C=class, F=function/method. Revision suffixes: (a),(b)\xE2\x80\xA6(z),(a)(i)\xE2\x80\xA6";

const std::vector<std::string> SCAN_SKIP_DIRS = {"originals", "iterations", "Snapshots", "agents",
                                                 "chats",     "venv",       ".venv",     "env"};

namespace {

const char* const ARROW = " \xE2\x86\x92 ";  // " → " in rename log names

// ---- tolerant member access (the shape check guarantees types where members exist) ----

const Json* find(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
Json* find(Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}
long long int_of(const Json& obj, const char* key, long long fallback) {
    const Json* v = find(obj, key);
    return v && v->is_number_integer() ? v->get<long long>() : fallback;
}
bool bool_of(const Json& obj, const char* key, bool fallback = false) {
    const Json* v = find(obj, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}
std::string str_of(const Json& obj, const char* key) {
    const Json* v = find(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}
// An empty object with room for n members, so filling it never reallocates.
Json sized_object(std::size_t n) {
    Json o(Json::value_t::object);
    o.get_ref<Json::object_t&>().reserve(n);
    return o;
}
bool is_deleted(const Json& rec) { return bool_of(rec, "deleted"); }
// Equal only when the member is a text equal to `value`.
bool str_equals(const Json& obj, const char* key, const std::string& value) {
    const Json* v = find(obj, key);
    return v && v->is_string() && v->get_ref<const std::string&>() == value;
}

// ---- shape check of a loaded file ----

constexpr int MAX_RECORD_DEPTH = 200;

// Counters only grow by one per new definition and revisions by one per save, so no honest
// registry comes near this; anything beyond it (or below the start) would wrap or print
// nonsense designations such as "M-1".
constexpr long long MAX_COUNTER = 2147483647;

// Quoted for a message, with control characters (a NUL in a hostile key) made visible.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
            out += buf;
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

bool number_in(const Json& v, long long lo, long long hi) {
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(hi) && static_cast<long long>(u) >= lo;
    }
    if (v.is_number_integer()) return v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
    return false;
}

std::string check_counter(const Json& obj, const char* key, long long lo, const std::string& where) {
    const Json* v = find(obj, key);
    if (!v) return {};
    if (!v->is_number_integer()) return where + quoted(key) + " is not an integer";
    if (!number_in(*v, lo, MAX_COUNTER)) return where + quoted(key) + " is out of range";
    return {};
}

std::string check_typed(const Json& obj, const char* key, bool (Json::*is)() const noexcept, const char* what,
                        const std::string& where) {
    const Json* v = find(obj, key);
    if (v && !((*v).*is)()) return where + quoted(key) + " is not " + what;
    return {};
}

// The members a record must have for the registry to work on it; "" when fine.
std::string record_problem(const Json& rec, const std::string& where, bool module) {
    if (!rec.is_object()) return where + "the record is not an object";
    const Json* id = find(rec, "id");
    if (!id || !id->is_string()) return where + "\"id\" is missing or not a text";
    std::string p;
    if (!(p = check_typed(rec, "deleted", &Json::is_boolean, "a boolean", where)).empty()) return p;
    for (const char* k : {"next_class", "next_function"})
        if (!(p = check_counter(rec, k, 1, where)).empty()) return p;
    if (!(p = check_counter(rec, "revision", 0, where)).empty()) return p;
    for (const char* k : {"classes", "functions"})
        if (!(p = check_typed(rec, k, &Json::is_object, "an object", where)).empty()) return p;
    for (const char* k : {"hash", "bhash", "file_hash", "current_hash"})
        if (!(p = check_typed(rec, k, &Json::is_string, "a text", where)).empty()) return p;
    if (module && !(p = check_typed(rec, "stale", &Json::is_boolean, "a boolean", where)).empty()) return p;
    return {};
}

std::string shape_problem(const Json& j) {
    if (!j.is_object()) return "the top-level value is not an object";
    const Json* project = find(j, "project");
    if (!project || !project->is_object()) return "\"project\" is missing or not an object";
    const Json* counters = find(j, "counters");
    if (!counters || !counters->is_object()) return "\"counters\" is missing or not an object";
    const Json* nm = find(*counters, "next_module");
    if (!nm || !nm->is_number_integer()) return "\"counters\".\"next_module\" is missing or not an integer";
    if (!number_in(*nm, 1, MAX_COUNTER)) return "\"counters\".\"next_module\" is out of range";
    const Json* modules = find(j, "modules");
    if (!modules || !modules->is_object()) return "\"modules\" is missing or not an object";
    const Json* log = find(j, "log");
    if (!log || !log->is_array()) return "\"log\" is missing or not a list";

    struct Item {
        const Json* rec;
        std::string where;
        int depth;
    };
    std::vector<Item> work;
    for (auto it = modules->begin(); it != modules->end(); ++it) {
        std::string where = "module " + quoted(it.key()) + ": ";
        // Keys become paths; one that could name a file outside the project is damage.
        if (!common::is_safe_key(it.key())) return where + "the key is not a path inside the project";
        if (auto p = record_problem(it.value(), where, true); !p.empty()) return p;
        work.push_back({&it.value(), where, 0});
    }
    while (!work.empty()) {
        Item item = std::move(work.back());
        work.pop_back();
        if (item.depth > MAX_RECORD_DEPTH) return item.where + "records are nested too deeply";
        for (const char* bucket : {"classes", "functions"}) {
            const Json* b = find(*item.rec, bucket);
            if (!b) continue;
            for (auto it = b->begin(); it != b->end(); ++it) {
                std::string where = item.where + bucket + " " + quoted(it.key()) + ": ";
                if (auto p = record_problem(it.value(), where, false); !p.empty()) return p;
                work.push_back({&it.value(), where, item.depth + 1});
            }
        }
    }
    return {};
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; users need the rest.
std::string parser_message(const std::exception& e) {
    std::string m = e.what();
    if (!m.empty() && m.front() == '[') {
        auto close = m.find("] ");
        if (close != std::string::npos) m.erase(0, close + 2);
    }
    return m;
}

// The registry file's bytes. Mapped rather than read: the parser only scans the text once,
// and a 10 MB copy into fresh heap memory costs more than the parse of the small values.
class FileText {
public:
    // false with the OS error text in *err when the file cannot be opened or read.
    bool open(const std::string& path, std::string* err) {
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
    std::string_view text() const {
        return map_ ? std::string_view(static_cast<const char*>(map_), size_) : std::string_view(copy_);
    }
    ~FileText() {
        if (map_) ::munmap(map_, size_);
    }

private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
    std::string copy_;
};

std::string absolute_normal(const std::string& p) {
    fs::path a = fs::absolute(fs::path(p)).lexically_normal();
    std::string s = a.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool under_key(const std::string& key, const std::string& folder) {
    return key == folder || (key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 &&
                             key[folder.size()] == '/');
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

int source_line_count(std::string_view s) {
    int n = static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    if (!s.empty() && s.back() != '\n') ++n;
    return std::max(1, n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<const pyast::Node*> iter_defs(const pyast::Node& scope) {
    using pyast::Kind;
    std::vector<const pyast::Node*> out;
    std::deque<const pyast::Node*> work(scope.body().begin(), scope.body().end());
    std::vector<const pyast::Node*> inner;
    while (!work.empty()) {
        const pyast::Node* st = work.front();
        work.pop_front();
        switch (st->kind) {
            case Kind::ClassDef:
            case Kind::FunctionDef:
            case Kind::AsyncFunctionDef:
                out.push_back(st);
                break;
            case Kind::If:
            case Kind::Try:
            case Kind::With:
            case Kind::AsyncWith: {
                inner.clear();
                inner.insert(inner.end(), st->body().begin(), st->body().end());
                inner.insert(inner.end(), st->orelse().begin(), st->orelse().end());
                inner.insert(inner.end(), st->finalbody().begin(), st->finalbody().end());
                for (const pyast::Node* h : st->handlers()) inner.insert(inner.end(), h->body().begin(), h->body().end());
                work.insert(work.begin(), inner.begin(), inner.end());
                break;
            }
            default:
                break;
        }
    }
    return out;
}

bool is_python_file(std::string_view name) {
    return common::ends_with(name, ".py") || common::ends_with(name, ".pyw");
}

std::string module_key(const std::string& root, const std::string& path) {
    if (root.empty() || path.empty()) return {};
    fs::path r = fs::absolute(fs::path(root)).lexically_normal();
    fs::path p = fs::absolute(fs::path(path)).lexically_normal();
    fs::path rel = p.lexically_relative(r);
    if (rel.empty()) return {};
    auto first = rel.begin();
    if (first == rel.end() || *first == ".." || *first == ".") return {};
    const std::string head = first->string();
    if (head == "originals" || head == "iterations" || head == "Snapshots") return {};
    return strip_trailing_slashes(rel.generic_string());
}

// ---------------------------------------------------------------------------------------------

struct DesignationManager::SyncCtx {
    const pyast::Tree& tree;
    const std::string& key;
    std::string ts;
};

DesignationManager::DesignationManager(const std::string& project_folder, RegistryAccess access, RegistryLoad load)
    : root(absolute_normal(project_folder)),
      path((fs::path(root) / DESIGNATIONS_FILE).string()),
      _read_only(access == RegistryAccess::ReadOnly) {
    if (!_read_only) common::remove_stale_temporaries(path);
    if (load == RegistryLoad::Deferred && !_read_only) {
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
            return;
        case ReadOutcome::Ok:
            data = std::move(parsed);
            _base_valid = !_read_only;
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
    if (now == _disk_sig) return;
    _touch();
    std::string problem;
    Json parsed;
    _base_valid = false;
    switch (_read_file(&parsed, &problem, &_base_text)) {
        case ReadOutcome::Ok:
            data = std::move(parsed);
            _base_valid = true;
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

bool DesignationManager::_write() {
    if (_read_only) {
        write_error = "the registry was opened read-only";
        return false;
    }
    std::optional<std::string> spliced;
    if (!_pending_text && !_splice_key.empty() && _base_valid)
        spliced = splice_module_sync(_base_text, data, _splice_key);
    _splice_key.clear();
    std::string text = _pending_text ? std::move(*_pending_text)
                       : spliced     ? std::move(*spliced)
                                     : common::dump_json(data, 2, _last_text_size + _last_text_size / 8);
    _pending_text.reset();
    _last_text_size = text.size();
    try {
        common::atomic_write(path, text);
        _disk_sig = common::FileSignature::of(path);
        write_error.clear();
        _base_text = std::move(text);
        _base_valid = true;
        return true;
    } catch (const std::exception& e) {
        write_error = e.what();
        _base_valid = false;  // memory is now ahead of the disk
        _base_text.clear();
        return false;
    }
}

namespace {
// The file lock when it can be had; a folder where no lock file can be made cannot take the
// registry's write either, and that failure is reported by the write itself.
std::optional<common::FileLock> hold_file(const std::string& path) {
    try {
        return std::optional<common::FileLock>(std::in_place, path);
    } catch (const common::FileError&) {
        return std::nullopt;
    }
}
}  // namespace

std::optional<common::FileLock> DesignationManager::_hold_file() const {
    if (_read_only || _held_outside()) return std::nullopt;
    return hold_file(path);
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
    const bool changed = change(data);
    // Stamped even when no write is asked for: `change` may have touched `data` all the same.
    if (_only_module.empty()) _touch();
    else _touch_module(_only_module);
    if (!changed) return true;
    return _write();
}

void DesignationManager::_log(const std::string& ts, const std::string& action, const std::string& designation,
                              const std::string& name, const std::string& module) {
    Json e = sized_object(5);
    e["ts"] = ts;
    e["action"] = action;
    e["designation"] = designation;
    e["name"] = name;
    e["module"] = module;
    data["log"].push_back(std::move(e));
}

Json* DesignationManager::_module(const std::string& key) {
    Json* modules = find(data, "modules");
    if (!modules) return nullptr;
    auto it = modules->find(key);
    return it == modules->end() ? nullptr : &*it;
}

const Json* DesignationManager::_module(const std::string& key) const {
    const Json* modules = find(data, "modules");
    if (!modules) return nullptr;
    auto it = modules->find(key);
    return it == modules->end() ? nullptr : &*it;
}

// ---- checkpoint sync ----

bool DesignationManager::sync_module(const std::string& key, std::string_view source, std::string* syntax_error) {
    // Parse before taking the registry: the parse is the long part and needs no registry state.
    auto parsed = pyast::parse(source);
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
// record, found by the writer-form scan. Parsing the whole of a large registry would cost many
// times the sync itself. Anything the scan cannot vouch for takes the full path.
bool DesignationManager::_sync_focused(const std::string& key, std::string_view source, const pyast::Tree& tree) {
    if (_read_only) return false;
    auto hold = _hold_file();
    if (!hold) return false;
    Lock l(_mutex);
    if (!_deferred) return false;
    std::error_code ec;
    // No file yet, a FIFO or an outside link in its place: the full path decides and reports.
    if (!fs::exists(fs::symlink_status(path, ec)) || ec || !common::project_file(root, DESIGNATIONS_FILE)) return false;
    FileText file;
    std::string problem;
    if (!file.open(path, &problem)) return false;
    const std::string_view text = file.text();
    const auto lay = scan_sync_layout(text, key);
    if (!lay) return false;
    auto value_at = [&](const SyncLayout::Span& span) { return parse_json_fast(text.substr(span.begin, span.end - span.begin)); };
    Json part = Json::object();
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
    try {
        common::atomic_write(path, *spliced);
        _disk_sig = common::FileSignature::of(path);
        write_error.clear();
    } catch (const std::exception& e) {
        write_error = e.what();
    }
    // `data` holds this module only; the read stays deferred, so any further change reads the
    // whole file (this sync included) first.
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

std::optional<Designated> DesignationManager::_designation_ref(const std::string& key, const Chain& chain,
                                                               const Json** out) const {
    const Json* mod = _module(key);
    if (!mod || is_deleted(*mod)) return std::nullopt;
    std::string text = "P1" + str_of(*mod, "id");
    const Json* rec = mod;
    for (const ChainLink& link : chain) {
        const Json* bucket = find(*rec, link.kind == "C" ? "classes" : "functions");
        if (!bucket) return std::nullopt;
        const Json* next = find(*bucket, link.name.c_str());
        if (!next) return std::nullopt;
        rec = next;
        text += str_of(*rec, "id") + rev_suffix(int_of(*rec, "revision", 0));
    }
    *out = rec;
    return Designated{std::move(text), Json()};
}

std::optional<Designated> DesignationManager::designation(const std::string& key, const Chain& chain) const {
    Lock l(_mutex);
    const Json* rec = nullptr;
    auto d = _designation_ref(key, chain, &rec);
    if (d) d->record = *rec;
    return d;
}

void DesignationManager::mark_deleted_under(const std::string& key_in) {
    const std::string key = strip_trailing_slashes(key_in);
    const std::string ts = now_iso();
    update([&](Json& d) {
        Json& modules = d["modules"];
        for (auto it = modules.begin(); it != modules.end(); ++it) {
            if (!under_key(it.key(), key) || is_deleted(it.value())) continue;
            it.value()["deleted"] = true;
            _log(ts, "deleted", "P1" + str_of(it.value(), "id"), it.key(), it.key());
        }
        return true;
    });
}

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
// whether to go on.
template <class Fn>
void walk_python_files(const std::string& root, const std::vector<std::string>& skip_dirs, Fn&& fn) {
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
    walk_python_files(root, skip_dirs, [&](const fs::path& file, const std::string& key) {
        files.emplace_back(file, key);
        return true;
    });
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
        Lock l(_mutex);
        _touch();  // seen before the scan's one write
        _sync_parsed(key, *text, parsed.tree());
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

bool scan_is_noop(const std::string& project_folder, const std::vector<std::string>& skip_dirs) {
    const std::string root = absolute_normal(project_folder);
    FileText file;
    std::string err;
    if (!file.open((fs::path(root) / DESIGNATIONS_FILE).string(), &err)) return false;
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
    walk_python_files(root, skip_dirs, [&](const fs::path& path, const std::string& key) {
        auto text = read_module_source(path.string());
        if (!text) return true;
        auto it = skim.modules.find(key);
        if (it == skim.modules.end() || it->second.deleted) {
            if (pyast::parse(*text)) noop = false;
        } else {
            const auto& m = it->second;
            if (!m.stale && m.has_file_hash && sha1_text(*text) != m.file_hash) noop = false;
        }
        return noop;
    });
    return noop;
}

void DesignationManager::rename_path(const std::string& old_in, const std::string& new_in) {
    const std::string old_key = strip_trailing_slashes(old_in);
    const std::string new_key = strip_trailing_slashes(new_in);
    const std::string ts = now_iso();
    update([&](Json& d) {
        Json& modules = d["modules"];
        std::vector<std::string> moving;
        for (auto it = modules.begin(); it != modules.end(); ++it)
            if (under_key(it.key(), old_key)) moving.push_back(it.key());
        bool moved = false;
        for (const std::string& key : moving) {
            if (!modules.contains(key)) continue;
            Json rec = std::move(modules[key]);
            modules.erase(key);
            const std::string target = new_key + key.substr(old_key.size());
            modules.erase(target);
            const std::string id = str_of(rec, "id");
            append_member(modules, target, std::move(rec));
            _log(ts, "renamed", "P1" + id, key + ARROW + target, target);
            moved = true;
        }
        return moved;
    });
}

void DesignationManager::log_iteration(const std::string& key, const std::string& iteration_name,
                                       const std::function<void(const std::string&)>& before_write) {
    const std::string ts = now_iso();
    update([&](Json& d) {
        _log(ts, "iteration", "", iteration_name, key);
        if (before_write) {
            std::string text = common::dump_json(d, 2, _last_text_size + _last_text_size / 8);
            try {
                before_write(text);
            } catch (...) {
                d["log"].erase(d["log"].size() - 1);
                throw;
            }
            _pending_text = std::move(text);
        }
        return true;
    });
    // The caller undoes what it did for an entry that never reached the disk; so does the log.
    if (before_write && !write_error.empty()) {
        Lock l(_mutex);
        Json& log = data["log"];
        if (!log.empty()) log.erase(log.size() - 1);
    }
}

// ---- annotation side ----

namespace {
Json skeleton_scope(const Json& scope) {
    Json classes = Json::object(), functions = Json::object();
    if (const Json* cs = find(scope, "classes"))
        for (auto it = cs->begin(); it != cs->end(); ++it) {
            if (is_deleted(it.value())) continue;
            Json c = Json::object();
            c["id"] = str_of(it.value(), "id");
            Json inner = skeleton_scope(it.value());
            c["classes"] = std::move(inner["classes"]);
            c["functions"] = std::move(inner["functions"]);
            classes[it.key()] = std::move(c);
        }
    if (const Json* fs_ = find(scope, "functions"))
        for (auto it = fs_->begin(); it != fs_->end(); ++it)
            if (!is_deleted(it.value())) functions[it.key()] = str_of(it.value(), "id");
    Json out = Json::object();
    out["classes"] = std::move(classes);
    out["functions"] = std::move(functions);
    return out;
}

// Members that are present and not null replace the record's.
void copy_present(Json& rec, const Json& reply, std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
        const Json* v = find(reply, k);
        if (v && !v->is_null()) rec[k] = *v;
    }
}

void annotate_scope(Json& scope, const Json& value) {
    if (const Json* classes = find(value, "classes"); classes && classes->is_object()) {
        Json* bucket = find(scope, "classes");
        for (auto it = classes->begin(); it != classes->end(); ++it) {
            Json* cls = bucket ? find(*bucket, it.key().c_str()) : nullptr;
            if (!cls || !it.value().is_object()) continue;
            copy_present(*cls, it.value(), {"description", "role"});
            if (const Json* methods = find(it.value(), "methods"); methods && methods->is_object()) {
                Json* fns = find(*cls, "functions");
                for (auto m = methods->begin(); m != methods->end(); ++m) {
                    Json* fn = fns ? find(*fns, m.key().c_str()) : nullptr;
                    if (!fn) continue;
                    const Json& v = m.value();
                    if (v.is_string() || v.is_null()) (*fn)["description"] = v;
                    else if (v.is_object()) (*fn)["description"] = find(v, "description") ? *find(v, "description") : Json();
                }
            }
            annotate_scope(*cls, it.value());
        }
    }
    if (const Json* functions = find(value, "functions"); functions && functions->is_object()) {
        Json* bucket = find(scope, "functions");
        for (auto it = functions->begin(); it != functions->end(); ++it) {
            Json* fn = bucket ? find(*bucket, it.key().c_str()) : nullptr;
            if (!fn) continue;
            const Json& v = it.value();
            if (v.is_string()) (*fn)["description"] = v;
            else if (const Json* d = find(v, "description"); d && !d->is_null()) (*fn)["description"] = *d;
        }
    }
}
}  // namespace

std::optional<Json> DesignationManager::skeleton_for(const std::string& key) const {
    Lock l(_mutex);
    const Json* mod = _module(key);
    if (!mod) return std::nullopt;
    Json inner = skeleton_scope(*mod);
    Json out = Json::object();
    out["module"] = key;
    out["id"] = str_of(*mod, "id");
    out["classes"] = std::move(inner["classes"]);
    out["functions"] = std::move(inner["functions"]);
    return out;
}

void DesignationManager::apply_annotation(const std::string& key, const Json& reply) {
    update([&](Json& d) {
        Json* mod = _module(key);
        if (!mod) return false;
        copy_present(*mod, reply, {"description", "role", "major_components", "interacts_with"});
        annotate_scope(*mod, reply);
        d["project"]["updated"] = now_iso();
        return true;
    });
}

void DesignationManager::apply_project_annotation(const Json& reply) {
    update([&](Json& d) {
        copy_present(d["project"], reply, {"description", "how_it_works", "outline"});
        return true;
    });
}

// ---- line map ----

LineMap designation_line_map(std::string_view source, const std::string& key, const DesignationManager* registry) {
    LineMap out;
    if (!registry || key.empty()) return out;
    auto module = registry->designation(key, {});
    if (!module) return out;
    const int nlines = source_line_count(source);
    for (int i = 1; i <= nlines; ++i) out.emplace_hint(out.end(), i, module->designation);
    auto parsed = pyast::parse(source);
    if (!parsed) return out;

    auto l = registry->lock();
    struct Item {
        const pyast::Node* scope;
        Chain chain;
    };
    std::vector<Item> work{{&parsed.tree().root(), {}}};
    while (!work.empty()) {
        Item item = std::move(work.back());
        work.pop_back();
        auto defs = iter_defs(*item.scope);
        // Pushed in reverse so scopes are entered in source order; each parent's lines are
        // written before its children's, so the deepest designation wins either way.
        std::vector<Item> next;
        for (const pyast::Node* d : defs) {
            Chain chain = item.chain;
            chain.push_back({d->kind == pyast::Kind::ClassDef ? "C" : "F", std::string(d->name)});
            const Json* rec = nullptr;
            auto des = registry->_designation_ref(key, chain, &rec);
            if (des && !is_deleted(*rec)) {
                int first = d->lineno;
                for (int dl : d->decorator_lines()) first = std::min(first, dl);
                const int last = std::min(d->end_lineno, nlines);
                for (int i = std::max(1, first); i <= last; ++i) out[i] = des->designation;
            }
            next.push_back({d, std::move(chain)});
        }
        for (auto it = next.rbegin(); it != next.rend(); ++it) work.push_back(std::move(*it));
    }
    return out;
}

}  // namespace tarvik::project_model
