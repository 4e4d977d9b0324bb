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

#include <utility>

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

// A record line's members but the record itself.
bool head_from(const Json& j, JournalRecord& r) {
    try {
        r.key = j.at("key").get<std::string>();
        if (!common::is_safe_key(r.key)) return false;  // keys become paths
        if (j.contains("updated") && j["updated"].is_string()) r.updated = j["updated"].get<std::string>();
        r.next_module = j.at("next_module").get<long long>();
        r.log_from = j.at("log_from").get<std::size_t>();
        r.log = j.at("log");
        if (!r.log.is_array()) return false;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::optional<JournalRecord> record_from(const Json& j) {
    JournalRecord r;
    if (!head_from(j, r)) return std::nullopt;
    const auto rec = j.find("record");
    if (rec == j.end() || !rec->is_object() || !rec->contains("id")) return std::nullopt;
    r.record = *rec;
    return r;
}

// Where the value of the body's last member, "record", begins, when the line is in the
// writer's form (an object whose members before it are walked here, strings and all);
// nothing otherwise.
std::optional<std::size_t> record_value_at(std::string_view body) {
    static constexpr std::string_view NAME = "\"record\": ";
    if (body.size() < 2 || body.front() != '{' || body.back() != '}') return std::nullopt;
    int depth = 0;
    bool in_string = false;
    for (std::size_t p = 0; p < body.size(); ++p) {
        const char c = body[p];
        if (in_string) {
            if (c == '\\') ++p;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            // A member name of the line's own object follows "{" or ", ".
            if (depth == 1 && p >= 2 && body[p - 2] == ',' && body[p - 1] == ' ' &&
                body.compare(p, NAME.size(), NAME) == 0)
                return p + NAME.size();
            in_string = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return std::nullopt;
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
    // Where the line from `pos` ends (npos when it does not), letting go of the pages behind.
    std::size_t line_end(std::size_t pos) {
        const std::string_view t = text();
        for (std::size_t at = pos; at < t.size();) {
            const std::size_t to = std::min(t.size(), at + (std::size_t(4) << 20));
            const std::size_t nl = t.substr(0, to).find('\n', at);
            if (nl != std::string_view::npos) return nl;
            at = to;
            release_before(at);
        }
        return std::string_view::npos;
    }
    // The line sum of bytes [begin, end), letting go of the pages as it goes.
    std::uint64_t sum(std::size_t begin, std::size_t end) {
        std::uint64_t h = fnv1a(std::string_view());
        for (std::size_t at = begin; at < end;) {
            const std::size_t to = std::min(end, at + (std::size_t(4) << 20));
            h = common::fnv1a64(text().substr(at, to - at), h);
            at = to;
            release_before(at);
        }
        return h;
    }
    // Pages before `pos` are let go once read: a journal holding a large module's record would
    // otherwise count whole in the reader's memory.
    std::size_t released = 0;
    void release_before(std::size_t pos) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        const std::size_t upto = pos / page * page;
        if (upto < released) released = upto;  // a second pass over pages let go once
        if (!map || upto < released + (std::size_t(1) << 20)) return;
        ::madvise(static_cast<char*>(map) + released, upto - released, MADV_DONTNEED);
        released = upto;
    }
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

JournalRead read_journal(const std::string& path, std::size_t from, const std::string* only_key, bool unparsed) {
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
        const std::size_t nl = m.line_end(pos);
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
        if (std::sscanf(std::string(line.substr(0, 16)).c_str(), "%16llx", &want) != 1 || want != m.sum(pos + 17, nl)) {
            out.problem = "a line fails its check";
            break;
        }
        const bool first = pos == 0;
        const std::size_t body_at = pos + 17;
        pos = nl + 1;
        // Other modules' records are sound (their check passed) but of no interest here beyond
        // the counter and the log length, which sit in the line's first members.
        static constexpr std::string_view MODULE_OP = "{\"op\": \"module\"";
        if (!first && only_key && body.substr(0, MODULE_OP.size()) == MODULE_OP &&
            // The writer puts the key second: looking only there keeps a large line unread.
            body.compare(MODULE_OP.size() + 2, key_needle.size(), key_needle) != 0) {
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
            out.other_keys = true;
            out.sound_end = pos;
            m.release_before(pos);
            continue;
        }
        if (!first && unparsed && only_key && body.substr(0, MODULE_OP.size()) == MODULE_OP) {
            // The module's own record, left where it is: only the members before it are read.
            if (const auto at = record_value_at(body)) {
                JournalRecord r;
                Json head;
                try {
                    head = parse_json_fast(std::string(body.substr(0, *at - 12)) + "}");
                } catch (const std::exception&) {
                    out.problem = "a line is not JSON";
                    break;
                }
                if (!head_from(head, r) || head.contains("record")) {
                    out.problem = "a record is damaged";
                    break;
                }
                out.sound_end = pos;
                m.release_before(pos);
                out.max_next_module = std::max(out.max_next_module, r.next_module);
                out.log_end = std::max(out.log_end, r.log_from + r.log.size());
                if (r.key != *only_key) {
                    out.other_keys = true;
                    continue;
                }
                r.record = Json();
                r.text = JournalSpan{body_at + *at, body_at + body.size() - 1};
                out.records.push_back(std::move(r));
                continue;
            }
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
            else out.other_keys = true;
        }
        out.sound_end = pos;
        m.release_before(pos);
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

[[noreturn]] void fail(const std::string& path, int fd) {
    const std::string err = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw common::FileError(path + ": " + err);
}

// One line appended as it is made, so a line of a large record is never whole in memory. Its
// sum goes in front once the body is written; until finish() has synced it, the line is one
// no reader accepts (the sum is blank or wrong), and the next append cuts it off.
class LineWriter : public TextSink {
public:
    LineWriter(const std::string& path, std::size_t sound_end) : _path(path), _start(sound_end) {
        _fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (_fd < 0) fail(path, -1);
        struct stat st {};
        if (::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(_fd);
            throw common::FileError(path + ": not a regular file");
        }
        // A writer killed mid-line left bytes no reader accepts; the next line must not join them.
        if (static_cast<std::size_t>(st.st_size) != sound_end && ::ftruncate(_fd, static_cast<off_t>(sound_end)) != 0)
            fail(path, std::exchange(_fd, -1));
        _at = sound_end;
        _buf.assign(SUM_WIDTH, ' ');
        _buf.reserve(BUFFER);
    }
    ~LineWriter() override {
        if (_fd >= 0) ::close(_fd);
    }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void put(std::string_view text) override {
        _sum = common::fnv1a64(text, _sum);
        _buf.append(text);
        if (_buf.size() >= BUFFER) flush();
    }
    // Ends the line, puts its sum in front and syncs it; answers where the line ends.
    std::size_t finish() {
        _buf.push_back('\n');
        flush();
        char sum[SUM_WIDTH + 1];
        std::snprintf(sum, sizeof sum, "%016llx ", static_cast<unsigned long long>(_sum));
        write_at(sum, SUM_WIDTH, _start);
        if (::fdatasync(_fd) != 0) fail(_path, std::exchange(_fd, -1));
        ::close(std::exchange(_fd, -1));
        return _at;
    }

private:
    static constexpr std::size_t BUFFER = std::size_t(1) << 20;
    void flush() {
        write_at(_buf.data(), _buf.size(), _at);
        _at += _buf.size();
        _buf.clear();
    }
    void write_at(const char* p, std::size_t n, std::size_t at) {
        std::size_t done = 0;
        while (done < n) {
            ssize_t w = ::pwrite(_fd, p + done, n - done, static_cast<off_t>(at + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail(_path, std::exchange(_fd, -1));
            done += static_cast<std::size_t>(w);
        }
    }

    std::string _path;
    std::size_t _start, _at = 0;
    int _fd = -1;
    std::string _buf;
    std::uint64_t _sum = fnv1a(std::string_view());
};

std::size_t append_line(const std::string& path, std::size_t sound_end, const std::string& line) {
    // `line` is already framed: its body follows the sum's room, its line break ends it.
    LineWriter w(path, sound_end);
    w.put(std::string_view(line).substr(SUM_WIDTH, line.size() - SUM_WIDTH - 1));
    return w.finish();
}

}  // namespace

std::size_t append_journal_record(const std::string& path, std::size_t sound_end, const JournalRecord& r,
                                  std::size_t log_count, std::string_view log_text,
                                  const std::function<void(TextSink&)>& write_record) {
    Json j = Json::object();
    j["op"] = "module";
    j["key"] = r.key;
    j["next_module"] = r.next_module;
    j["log_from"] = r.log_from;
    j["log_to"] = r.log_from + log_count;
    if (r.updated) j["updated"] = *r.updated;
    // The log and then the record (the last member) are put after these members as they are
    // made: a large module's record, held as text and copied into a line, made the save of one
    // module cost several times its record.
    std::string head = common::dump_json(j, -1);
    head.pop_back();  // the closing brace
    LineWriter w(path, sound_end);
    w.put(head);
    w.put(", \"log\": [");
    w.put(log_text);
    w.put("], \"record\": ");
    write_record(w);
    w.put("}");
    return w.finish();
}

std::size_t append_journal_record(const std::string& path, std::size_t sound_end, const JournalRecord& r) {
    std::string log;
    for (const Json& e : r.log) {
        if (!log.empty()) log += ", ";
        log += common::dump_json(e, -1);
    }
    return append_journal_record(path, sound_end, r, r.log.size(), log,
                                 [&](TextSink& out) { out.put(common::dump_json(r.record, -1)); });
}

std::size_t append_journal_rebase(const std::string& path, std::size_t sound_end, const FileSignature& base) {
    Json j = Json::object();
    j["op"] = "rebase";
    j["base"] = sig_json(base);
    return append_line(path, sound_end, line_of(j));
}

}  // namespace tarvik::project_model
