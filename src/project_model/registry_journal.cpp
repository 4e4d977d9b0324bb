#include "project_model/registry_journal.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "project_model/json_fast.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik::project_model {

using common::FileSignature;
using common::Json;

namespace {

// The journal's line sums start from this basis (not FNV's usual one) since the first journal
// was written; journals on disk are checked against it.
std::uint64_t fnv1a(std::string_view s) { return common::fnv1a64(s, 1469598103934665603ull); }

// Room for a line's sum ("%016llx "), which frame_line fills once the body follows it.
constexpr std::size_t SUM_WIDTH = 17;

// `line` holds SUM_WIDTH bytes of room, then the line's body: the room gets the body's sum and
// the line its end.
void frame_line(std::string& line) {
    char sum[SUM_WIDTH + 1];
    std::snprintf(sum, sizeof sum, "%016llx ", static_cast<unsigned long long>(fnv1a(std::string_view(line).substr(SUM_WIDTH))));
    line.replace(0, SUM_WIDTH, sum, SUM_WIDTH);
    line.push_back('\n');
}

std::string line_of(const Json& payload) {
    std::string line(SUM_WIDTH, ' ');
    line += common::dump_json(payload, -1);
    frame_line(line);
    return line;
}

Json sig_json(const FileSignature& s) {
    return Json{{"dev", s.dev}, {"ino", s.ino}, {"size", s.size}, {"mtime_ns", s.mtime_ns}};
}

std::optional<FileSignature> sig_from(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    FileSignature s;
    try {
        s.exists = true;
        s.dev = j.at("dev").get<std::uint64_t>();
        s.ino = j.at("ino").get<std::uint64_t>();
        s.size = j.at("size").get<std::uint64_t>();
        s.mtime_ns = j.at("mtime_ns").get<std::int64_t>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return s;
}

std::optional<JournalSpan> span_from(const Json& j) {
    if (!j.is_array() || j.size() != 2 || !j[0].is_number_unsigned() || !j[1].is_number_unsigned()) return std::nullopt;
    JournalSpan s{j[0].get<std::size_t>(), j[1].get<std::size_t>()};
    if (s.end < s.begin) return std::nullopt;
    return s;
}

std::optional<JournalHeader> header_from(const Json& j) {
    if (!j.is_object() || j.value("journal", std::string()) != JOURNAL_SCHEMA) return std::nullopt;
    JournalHeader h;
    auto base = sig_from(j.value("base", Json()));
    auto project = span_from(j.value("project", Json()));
    const Json* modules = j.contains("modules") ? &j["modules"] : nullptr;
    if (!base || !project || !modules || !modules->is_object()) return std::nullopt;
    if (!j.value("log_count", Json()).is_number_unsigned() || !j.value("next_module", Json()).is_number_integer())
        return std::nullopt;
    h.base = *base;
    h.project = *project;
    h.log_count = j["log_count"].get<std::size_t>();
    h.next_module = j["next_module"].get<long long>();
    h.modules.reserve(modules->size());
    for (auto it = modules->begin(); it != modules->end(); ++it) {
        auto s = span_from(it.value());
        if (!s) return std::nullopt;
        h.modules.emplace(it.key(), *s);
    }
    return h;
}

std::optional<JournalRecord> record_from(const Json& j) {
    JournalRecord r;
    try {
        r.key = j.at("key").get<std::string>();
        if (!common::is_safe_key(r.key)) return std::nullopt;  // keys become paths
        r.record = j.at("record");
        if (!r.record.is_object() || !r.record.contains("id")) return std::nullopt;
        if (j.contains("updated") && j["updated"].is_string()) r.updated = j["updated"].get<std::string>();
        r.next_module = j.at("next_module").get<long long>();
        r.log_from = j.at("log_from").get<std::size_t>();
        r.log = j.at("log");
        if (!r.log.is_array()) return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return r;
}

// The journal's bytes, mapped: a tail read of a large journal touches only the pages it reads.
struct Mapped {
    int fd = -1;
    void* map = nullptr;
    std::size_t size = 0;
    struct stat st {};
    ~Mapped() {
        if (map) ::munmap(map, size);
        if (fd >= 0) ::close(fd);
    }
    std::string_view text() const { return map ? std::string_view(static_cast<const char*>(map), size) : std::string_view(); }
};

// Where the value that starts at `open` (a '{' ending its line) ends in the writer's form: at the
// first later line holding only `indent` spaces and '}' (deeper lines are indented further, and
// strings never hold a raw line break).
std::optional<std::size_t> object_end(std::string_view t, std::size_t open, int indent) {
    std::string close = "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "}";
    std::size_t at = t.find(close, open);
    if (at == std::string_view::npos) return std::nullopt;
    return at + close.size();
}

// The unsigned number after `name` among a line's first members.
std::optional<unsigned long long> leading_number(std::string_view body, std::string_view name) {
    const std::size_t at = body.substr(0, 256).find(name);
    if (at == std::string_view::npos) return std::nullopt;
    unsigned long long v = 0;
    std::size_t p = at + name.size(), digits = 0;
    for (; p < body.size() && body[p] >= '0' && body[p] <= '9' && digits < 19; ++p, ++digits) v = v * 10 + static_cast<unsigned>(body[p] - '0');
    if (digits == 0) return std::nullopt;
    return v;
}

// The module key of a record line, read from its first members without parsing the rest;
// nothing when the line does not start as the writer starts it.
std::optional<std::string> leading_key(std::string_view body) {
    static constexpr std::string_view KEY_AT = "{\"op\": \"module\", \"key\": \"";
    if (body.substr(0, KEY_AT.size()) != KEY_AT) return std::nullopt;
    std::size_t q = KEY_AT.size();
    bool escaped = false;
    while (q < body.size() && body[q] != '"') {
        escaped = escaped || body[q] == '\\';
        q += body[q] == '\\' ? 2 : 1;
    }
    if (q >= body.size()) return std::nullopt;
    if (!escaped) return std::string(body.substr(KEY_AT.size(), q - KEY_AT.size()));
    try {
        return common::parse_json(body.substr(KEY_AT.size() - 1, q + 2 - KEY_AT.size())).get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

JournalRead read_journal(const std::string& path, std::size_t from, const std::string* only_key) {
    JournalRead out;
    Mapped m;
    m.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (m.fd < 0) return out;
    if (::fstat(m.fd, &m.st) != 0 || !S_ISREG(m.st.st_mode)) {
        out.exists = true;
        out.problem = "not a regular file";
        return out;
    }
    out.exists = true;
    out.sig = FileSignature::of(m.st);
    out.size = static_cast<std::size_t>(m.st.st_size);
    if (out.size > 0) {
        void* p = ::mmap(nullptr, out.size, PROT_READ, MAP_PRIVATE, m.fd, 0);
        if (p == MAP_FAILED) {
            out.problem = std::strerror(errno);
            return out;
        }
        m.map = p;
        m.size = out.size;
    }
    const std::string_view t = m.text();
    std::size_t pos = from;
    std::string key_needle;
    if (only_key) key_needle = "\"key\": " + common::dump_json(Json(*only_key), -1) + ",";
    out.sound_end = std::min(from, t.size());
    while (pos < t.size()) {
        const std::size_t nl = t.find('\n', pos);
        if (nl == std::string_view::npos) {
            out.problem = "the last line is incomplete";
            break;
        }
        const std::string_view line = t.substr(pos, nl - pos);
        if (line.size() < 18 || line[16] != ' ') {
            out.problem = "a line is damaged";
            break;
        }
        const std::string_view body = line.substr(17);
        unsigned long long want = 0;
        if (std::sscanf(std::string(line.substr(0, 16)).c_str(), "%16llx", &want) != 1 || want != fnv1a(body)) {
            out.problem = "a line fails its check";
            break;
        }
        const bool first = pos == 0;
        pos = nl + 1;
        // Other modules' records are sound (their check passed) but of no interest here beyond
        // the counter and the log length, which sit in the line's first members.
        static constexpr std::string_view MODULE_OP = "{\"op\": \"module\"";
        if (!first && only_key && body.substr(0, MODULE_OP.size()) == MODULE_OP &&
            body.find(key_needle) == std::string_view::npos) {
            const auto nm = leading_number(body, "\"next_module\": ");
            const auto to = leading_number(body, "\"log_to\": ");
            // Unparsed, but not unchecked: a key naming a file outside the project ends the
            // sound part here, as it does for a reader that parses every record.
            const auto key = leading_key(body);
            if (!nm || !to || !key || !common::is_safe_key(*key)) {
                out.problem = "a record is damaged";
                break;
            }
            out.max_next_module = std::max(out.max_next_module, static_cast<long long>(*nm));
            out.log_end = std::max(out.log_end, static_cast<std::size_t>(*to));
            out.sound_end = pos;
            continue;
        }
        Json j;
        try {
            j = parse_json_fast(body);
        } catch (const std::exception&) {
            out.problem = "a line is not JSON";
            break;
        }
        if (first) {
            out.header = header_from(j);
            if (!out.header) {
                out.problem = "the header is damaged or of another version";
                break;
            }
        } else if (j.value("op", std::string()) == "rebase") {
            out.rebase = sig_from(j.value("base", Json()));
            if (!out.rebase) {
                out.problem = "a line is damaged";
                break;
            }
        } else {
            auto r = record_from(j);
            if (!r) {
                out.problem = "a record is damaged";
                break;
            }
            out.max_next_module = std::max(out.max_next_module, r->next_module);
            out.log_end = std::max(out.log_end, r->log_from + r->log.size());
            if (!only_key || r->key == *only_key) out.records.push_back(std::move(*r));
        }
        out.sound_end = pos;
    }
    if (from == 0 && !out.header && out.problem.empty()) out.problem = "the journal is empty";
    return out;
}

bool journal_in_base(const JournalRead& j, const FileSignature& base_now) {
    if (!j.rebase) return false;
    if (base_now == *j.rebase) return true;
    // A copied project has new inodes and times: the size still tells the two bases apart.
    const bool was_old_base = j.header && base_now == j.header->base;
    return !was_old_base && base_now.size == j.rebase->size;
}

void apply_journal_record(Json& data, const JournalRecord& r, std::size_t log_base) {
    Json& modules = data["modules"];
    append_member(modules, r.key, r.record);
    Json& counters = data["counters"];
    const Json& nm = counters["next_module"];
    if (!nm.is_number_integer() || nm.get<long long>() < r.next_module) counters["next_module"] = r.next_module;
    if (r.updated) data["project"]["updated"] = *r.updated;
    Json& log = data["log"];
    for (std::size_t i = 0; i < r.log.size(); ++i)
        if (r.log_from + i >= log_base + log.size()) log.push_back(r.log[i]);
}

std::optional<JournalHeader> index_registry_text(std::string_view t, const FileSignature& sig, std::size_t log_count,
                                                 long long next_module) {
    JournalHeader h;
    h.base = sig;
    h.log_count = log_count;
    h.next_module = next_module;
    const std::string project_at = "\n  \"project\": {";
    std::size_t p = t.find(project_at);
    if (p == std::string_view::npos) return std::nullopt;
    auto pend = object_end(t, p + project_at.size() - 1, 2);
    if (!pend) return std::nullopt;
    h.project = {p + project_at.size() - 1, *pend};
    const std::string modules_at = "\n  \"modules\": {";
    std::size_t m = t.find(modules_at, *pend);
    if (m == std::string_view::npos) return std::nullopt;
    std::size_t pos = m + modules_at.size();
    if (pos < t.size() && t[pos] == '}') return h;  // no modules
    while (true) {
        // Each member: "\n    \"key\": {" ... "\n    }" then "," or the end of "modules".
        if (t.compare(pos, 6, "\n    \"") != 0) return std::nullopt;
        const std::size_t kbegin = pos + 5;
        std::size_t q = kbegin + 1;
        while (q < t.size() && t[q] != '"') q += t[q] == '\\' ? 2 : 1;
        if (q >= t.size() || t.compare(q, 4, "\": {") != 0) return std::nullopt;
        std::string key;
        const std::string_view quoted = t.substr(kbegin, q + 1 - kbegin);
        if (quoted.find('\\') == std::string_view::npos) {
            key.assign(quoted.substr(1, quoted.size() - 2));
        } else {
            try {
                key = common::parse_json(quoted).get<std::string>();
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        const std::size_t vbegin = q + 3;
        auto vend = object_end(t, vbegin, 4);
        if (!vend) return std::nullopt;
        h.modules[key] = {vbegin, *vend};
        pos = *vend;
        if (pos < t.size() && t[pos] == ',') {
            ++pos;
            continue;
        }
        if (t.compare(pos, 4, "\n  }") != 0) return std::nullopt;
        return h;
    }
}

void write_journal_header(const std::string& path, const JournalHeader& h) {
    Json j = Json::object();
    j["journal"] = JOURNAL_SCHEMA;
    j["base"] = sig_json(h.base);
    j["log_count"] = h.log_count;
    j["next_module"] = h.next_module;
    j["project"] = Json::array({h.project.begin, h.project.end});
    Json modules(Json::value_t::object);
    modules.get_ref<Json::object_t&>().reserve(h.modules.size());
    for (const auto& [key, span] : h.modules)
        append_absent_member(modules, key, Json::array({span.begin, span.end}));
    j["modules"] = std::move(modules);
    common::atomic_write(path, line_of(j));
}

namespace {
std::size_t append_line(const std::string& path, std::size_t sound_end, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw common::FileError(path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw common::FileError(path + ": not a regular file");
    }
    // A writer killed mid-line left bytes no reader accepts; the next line must not join them.
    if (static_cast<std::size_t>(st.st_size) != sound_end && ::ftruncate(fd, static_cast<off_t>(sound_end)) != 0) {
        const std::string err = std::strerror(errno);
        ::close(fd);
        throw common::FileError(path + ": " + err);
    }
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::pwrite(fd, line.data() + done, line.size() - done, static_cast<off_t>(sound_end + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string err = std::strerror(errno);
            ::close(fd);
            throw common::FileError(path + ": " + err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fdatasync(fd) != 0) {
        const std::string err = std::strerror(errno);
        ::close(fd);
        throw common::FileError(path + ": " + err);
    }
    ::close(fd);
    return sound_end + line.size();
}
}  // namespace

std::size_t append_journal_record(const std::string& path, std::size_t sound_end, const JournalRecord& r) {
    Json j = Json::object();
    j["op"] = "module";
    j["key"] = r.key;
    j["next_module"] = r.next_module;
    j["log_from"] = r.log_from;
    j["log_to"] = r.log_from + r.log.size();
    if (r.updated) j["updated"] = *r.updated;
    j["log"] = r.log;
    // The record (the last member) is dumped where it is and its text put straight into the
    // line: a large module's record, copied into `j` and then held as text twice, made the
    // save of one module cost several times its record.
    std::string head = common::dump_json(j, -1);
    head.pop_back();  // the closing brace
    const std::string record = common::dump_json(r.record, -1);
    static constexpr std::string_view member = ", \"record\": ";
    std::string line;
    line.reserve(SUM_WIDTH + head.size() + member.size() + record.size() + 2);
    line.append(SUM_WIDTH, ' ');
    line += head;
    line += member;
    line += record;
    line += '}';
    frame_line(line);
    return append_line(path, sound_end, line);
}

std::size_t append_journal_rebase(const std::string& path, std::size_t sound_end, const FileSignature& base) {
    Json j = Json::object();
    j["op"] = "rebase";
    j["base"] = sig_json(base);
    return append_line(path, sound_end, line_of(j));
}

}  // namespace tarvik::project_model
