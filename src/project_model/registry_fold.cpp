/*
 * Folds one module's save into the registry file without parsing it: it checks that the base file
 * still has the signature the index recorded, then writes a new staged file strictly in order.
 * Unchanged ranges of the base are copied across, and the "project" and "counters" objects are
 * re-emitted with their updated members. The module's record is replaced, or a new one is added
 * after the last record, and log entries the base lacks are appended. The returned header holds
 * every span moved to its offset in the new text. Any text not where or what the expected layout
 * says answers nullopt.
 */
#include "project_model/registry_fold.hpp"

#include "common/json_io.hpp"
#include "project_model/json_fast.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvik::project_model {

using common::Json;

namespace {

// Thrown when the base's text is short or not where the layout expects; fold_module_saves turns it
// into nullopt.
struct NotLaidOut {};

// The compact form of a value of the writer's form, turned into its indented form as it
// sits `depth` levels deep, as it passes.
class IndentingSink : public TextSink {
public:
    // State lasts across put() calls, so a value may arrive in pieces; each new line is indented 2
    // * depth spaces. Example at depth 1: {"a": [1, 2]} becomes "{\n    \"a\": [\n      1,\n
    // 2\n    ]\n  }".
    IndentingSink(TextSink& out, int depth) : _out(out), _depth(depth) {}
    void put(std::string_view t) override {
        _tmp.clear();
        for (const char c : t) {
            // The line break after an opening bracket waits for the next character, so that an
            // empty container is not split.
            if (_open) {
                // The bracket before opened a container: an empty one stays "{}" or "[]".
                _open = false;
                if (c == '}' || c == ']') {
                    --_depth;
                    _tmp.push_back(c);
                    continue;
                }
                newline();
            }
            // Escapes are tracked so an escaped quote does not end the string, and brackets or
            // commas inside strings pass through untouched.
            if (_in_string) {
                _tmp.push_back(c);
                if (_escaped) _escaped = false;
                else if (c == '\\') _escaped = true;
                else if (c == '"') _in_string = false;
                continue;
            }
            // The space of the compact ", " is dropped because the line break replaces it; the
            // space in ": " is kept.
            if (_skip_space) {
                _skip_space = false;
                if (c == ' ') continue;
            }
            switch (c) {
            case '"':
                _in_string = true;
                _tmp.push_back(c);
                break;
            case '{':
            case '[':
                _tmp.push_back(c);
                ++_depth;
                _open = true;
                break;
            case '}':
            case ']':
                --_depth;
                newline();
                _tmp.push_back(c);
                break;
            case ',':
                _tmp.push_back(c);
                newline();
                _skip_space = true;
                break;
            default:
                _tmp.push_back(c);
                break;
            }
        }
        _out.put(_tmp);
    }

private:
    void newline() {
        _tmp.push_back('\n');
        _tmp.append(static_cast<std::size_t>(2 * _depth), ' ');
    }
    TextSink& _out;
    int _depth;
    bool _open = false, _in_string = false, _escaped = false, _skip_space = false;
    std::string _tmp;
};

// The staged file, written in order: text put here and ranges of the base copied in.
class StagedSink : public TextSink {
public:
    // Opens the temp file of a fresh staged write to fill it directly; O_NOFOLLOW refuses a
    // symlink there. A failure throws FileError, which fold_module_saves does not catch.
    StagedSink(const std::string& path, std::optional<common::StagedWrite>& staged) {
        staged.emplace(path, std::string());
        _temp = staged->temp_path();
        _fd = ::open(_temp.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        if (_fd < 0) fail();
    }
    ~StagedSink() override {
        if (_fd >= 0) ::close(_fd);
    }
    StagedSink(const StagedSink&) = delete;
    StagedSink& operator=(const StagedSink&) = delete;

    // _size counts buffered bytes too, so size() is always the offset in the output of the next
    // byte put.
    void put(std::string_view t) override {
        _buf.append(t);
        _size += t.size();
        if (_buf.size() >= BUFFER) flush();
    }
    // Bytes [begin, end) of the base, copied by the kernel where it can.
    void copy(int from_fd, std::size_t begin, std::size_t end) {
        // The buffer is written first so the copied bytes land after the text already put.
        // copy_file_range with a null out-offset writes at, and advances, the same file offset as
        // write().
        flush();
        off_t in = static_cast<off_t>(begin);
        std::size_t left = end - begin;
        while (left > 0) {
            const ssize_t n = ::copy_file_range(from_fd, &in, _fd, nullptr, left, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // not supported here (or the base shrank): plain reads below
            left -= static_cast<std::size_t>(n);
        }
        // Whatever copy_file_range left is read and written by hand; a base ending before `end`
        // throws NotLaidOut.
        std::string chunk;
        while (left > 0) {
            chunk.resize(std::min<std::size_t>(left, BUFFER));
            const ssize_t n = ::pread(from_fd, chunk.data(), chunk.size(), in);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw NotLaidOut{};
            write_all(chunk.data(), static_cast<std::size_t>(n));
            in += n;
            left -= static_cast<std::size_t>(n);
        }
        _size += end - begin;
    }
    std::size_t size() const { return _size; }
    // Writes the last buffered bytes and syncs them to disk before closing; a failed fsync throws
    // FileError.
    void finish() {
        flush();
        if (::fsync(_fd) != 0) fail();
        ::close(_fd);
        _fd = -1;
    }

private:
    static constexpr std::size_t BUFFER = std::size_t(1) << 20;
    [[noreturn]] void fail() { throw common::FileError("cannot write '" + _temp + "': " + std::strerror(errno)); }
    void flush() {
        write_all(_buf.data(), _buf.size());
        _buf.clear();
    }
    void write_all(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(_fd, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) fail();
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    std::string _temp;
    int _fd = -1;
    std::string _buf;
    std::size_t _size = 0;
};

// Reads exactly [begin, end); reaching end of file first throws NotLaidOut rather than returning a
// short string.
std::string read_at(int fd, std::size_t begin, std::size_t end) {
    std::string s(end - begin, '\0');
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::pread(fd, s.data() + done, s.size() - done, static_cast<off_t>(begin + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw NotLaidOut{};
        done += static_cast<std::size_t>(n);
    }
    return s;
}

// The writer's form of a small value sitting `depth` levels deep.
std::string indented(const Json& v, int depth) {
    StringSink s;
    IndentingSink in(s, depth);
    in.put(common::dump_json(v, -1));
    return std::move(s.text);
}

// The value that starts at `open` (a '{') in `window` ends at the first line holding only
// `indent` spaces and '}' (deeper lines are indented further; strings hold no raw breaks).
std::size_t object_end_in(std::string_view window, std::size_t open, int indent) {
    const std::string close = "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "}";
    const std::size_t at = window.find(close, open);
    if (at == std::string_view::npos) throw NotLaidOut{};
    return at + close.size();
}

}  // namespace

std::optional<JournalHeader> fold_module_saves(const std::string& path, int base_fd, const JournalHeader& index,
                                               const ModuleFold& fold, std::optional<common::StagedWrite>& staged) {
    struct stat st {};
    // A base whose signature differs from the one the index was built on may have other offsets,
    // so nothing is folded.
    if (::fstat(base_fd, &st) != 0 || common::FileSignature::of(st) != index.base) return std::nullopt;
    const auto size = static_cast<std::size_t>(st.st_size);
    try {
        // Where the places sit: "project" by the index, "counters" right after it, the module's
        // record by the index (a new one goes after the last record), the log at the end.
        const JournalSpan project = index.project;
        Json project_value = parse_json_fast(read_at(base_fd, project.begin, project.end));
        project_value["updated"] = fold.updated;

        static constexpr std::string_view COUNTERS = ",\n  \"counters\": {";
        // The whole counters object must fit in 4096 bytes after "project"; otherwise
        // object_end_in throws and the answer is nullopt.
        const std::size_t window_end = std::min(size, project.end + 4096);
        const std::string after_project = read_at(base_fd, project.end, window_end);
        if (after_project.compare(0, COUNTERS.size(), COUNTERS) != 0) return std::nullopt;
        // COUNTERS ends with the '{', so this is that brace's offset in after_project (16 for its
        // 17 characters).
        const std::size_t counters_open = COUNTERS.size() - 1;
        const std::size_t counters_close = object_end_in(after_project, counters_open, 2);
        const JournalSpan counters{project.end + counters_open, project.end + counters_close};
        Json counters_value = parse_json_fast(after_project.substr(counters_open, counters_close - counters_open));
        counters_value["next_module"] = fold.next_module;

        std::size_t modules_close = 0;  // where "\n  }" closes "modules"
        // The record ending furthest on is the last one, and "modules" closes right after it. A
        // registry with no module records is not folded here.
        for (const auto& [name, span] : index.modules) modules_close = std::max(modules_close, span.end);
        if (modules_close == 0) return std::nullopt;
        const auto existing = index.modules.find(fold.key);
        static constexpr std::string_view LOG_OPEN = "\n  },\n  \"log\": [";
        if (read_at(base_fd, modules_close, modules_close + LOG_OPEN.size()) != LOG_OPEN) return std::nullopt;
        static constexpr std::string_view LOG_CLOSE = "\n  ]\n}";
        const std::size_t log_open_end = modules_close + LOG_OPEN.size();
        // An empty log is "[]\n}" ending the file exactly; a non-empty one must end the file with
        // LOG_CLOSE.
        const bool log_empty = read_at(base_fd, log_open_end, std::min(size, log_open_end + 3)) == "]\n}";
        if (log_empty ? log_open_end + 3 != size
                      : size < LOG_CLOSE.size() || read_at(base_fd, size - LOG_CLOSE.size(), size) != LOG_CLOSE)
            return std::nullopt;
        // New entries go right after "[" when the log is empty, otherwise just before the closing
        // "\n  ]\n}".
        const std::size_t log_insert = log_empty ? log_open_end : size - LOG_CLOSE.size();

        // The new text, in order.
        StagedSink out(path, staged);
        JournalHeader h;
        h.next_module = fold.next_module;
        // Each span in h is taken from out.size() at the moment of writing, so these steps must
        // run in this order.
        out.copy(base_fd, 0, project.begin);
        const std::string project_text = indented(project_value, 1);
        h.project = {out.size(), out.size() + project_text.size()};
        out.put(project_text);
        out.copy(base_fd, project.end, counters.begin);
        out.put(indented(counters_value, 1));
        // How far a byte at `old_pos` of the base moves when it is copied to the current end of
        // the output.
        auto moved = [&](std::size_t old_pos) {
            return static_cast<std::ptrdiff_t>(out.size()) - static_cast<std::ptrdiff_t>(old_pos);
        };
        // An existing record is cut at its value, so its key is copied unchanged. A new one goes
        // at modules_close behind ",\n    \"key\": ", the comma following the previous last
        // record.
        const std::size_t cut = existing != index.modules.end() ? existing->second.begin : modules_close;
        // Copying keeps offsets' difference, so every record before the cut moves by this same
        // amount.
        const std::ptrdiff_t before_shift = moved(counters.end);
        out.copy(base_fd, counters.end, cut);
        JournalSpan record;
        if (existing == index.modules.end()) {
            out.put(",\n    ");
            out.put(common::dump_json(Json(fold.key), -1));
            out.put(": ");
        }
        record.begin = out.size();
        {
            IndentingSink in(out, 2);
            fold.write_record(in);
        }
        record.end = out.size();
        // Records after the old one shift by the change in length of the replaced record.
        const std::size_t resume = existing != index.modules.end() ? existing->second.end : modules_close;
        const std::ptrdiff_t after_shift = moved(resume);
        out.copy(base_fd, resume, log_insert);
        for (const auto& [name, span] : index.modules) {
            if (name == fold.key) continue;
            const std::ptrdiff_t shift = span.begin < cut ? before_shift : after_shift;
            h.modules[name] = {static_cast<std::size_t>(static_cast<std::ptrdiff_t>(span.begin) + shift),
                               static_cast<std::size_t>(static_cast<std::ptrdiff_t>(span.end) + shift)};
        }
        h.modules[fold.key] = record;

        // The log: the base's entries, then those of the journaled saves the base lacks (a
        // save's entries are placed by their position, so one already in the base is not
        // repeated), then the new save's.
        std::size_t count = index.log_count;
        // Only the first entry into an empty log goes without a leading comma.
        bool first = log_empty;
        auto entry = [&](std::string_view compact) {
            out.put(first ? "\n    " : ",\n    ");
            first = false;
            IndentingSink in(out, 2);
            in.put(compact);
            ++count;
        };
        // An entry at position log_from + i below count is already present and is skipped.
        // Example: count 5 and a save with log_from 4 and three entries: position 4 is skipped,
        // positions 5 and 6 are added, and count ends at 7.
        if (fold.saves)
            for (const JournalRecord& r : *fold.saves)
                for (std::size_t i = 0; i < r.log.size(); ++i)
                    if (r.log_from + i >= count) entry(common::dump_json(r.log[i], -1));
        // The new save's entries must start exactly after all entries now present, or their
        // positions would not match.
        if (fold.log_from != count) return std::nullopt;
        std::size_t from = 0;
        for (std::size_t i = 0; i < fold.log_count; ++i) {
            // Entries are flat objects: each ends at the first "}" outside a string.
            std::size_t p = from;
            bool in_string = false;
            for (; p < fold.log_text.size(); ++p) {
                const char c = fold.log_text[p];
                if (in_string) {
                    if (c == '\\') ++p;
                    else if (c == '"') in_string = false;
                } else if (c == '"') {
                    in_string = true;
                } else if (c == '}') {
                    break;
                }
            }
            entry(fold.log_text.substr(from, p + 1 - from));
            // log_text separates entries by ", ", so the next one starts three bytes past this
            // "}".
            from = p + 3;  // past "}, "
        }
        // An empty log that gained entries closes on its own line; one that gained none keeps
        // "]\n}". A non-empty log copies the base's own closing.
        if (log_empty) out.put(count > index.log_count ? "\n  ]\n}" : "]\n}");
        else out.copy(base_fd, log_insert, size);
        out.finish();
        h.log_count = count;
        return h;
    } catch (const NotLaidOut&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace tarvik::project_model
