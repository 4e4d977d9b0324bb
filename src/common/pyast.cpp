// Python syntax trees: the plain C++ side (checks before parsing, lines, segments, helpers).
// Everything that touches Python lives in pyast_python.cpp.
#include "common/pyast.hpp"

#include "common/pyast_internal.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>

namespace tarvik::common::pyast {

namespace {

std::vector<std::size_t> compute_line_starts(std::string_view s) {
    std::vector<std::size_t> starts;
    starts.reserve(s.size() / 32 + 2);
    starts.push_back(0);
    const char* p = s.data();
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        if (c == '\n') {
            starts.push_back(i + 1);
        } else if (c == '\r') {
            if (i + 1 < n && p[i + 1] == '\n') ++i;
            starts.push_back(i + 1);
        }
    }
    return starts;
}

int line_of(const std::vector<std::size_t>& starts, std::size_t offset) {
    auto it = std::upper_bound(starts.begin(), starts.end(), offset);
    return static_cast<int>(it - starts.begin());
}

// Offset of the first byte that is not valid UTF-8 (as Python's strict decoder sees it: no
// overlong forms, no surrogates, nothing above U+10FFFF), or npos; `reason` as the codec says.
std::size_t invalid_utf8(std::string_view s, const char*& reason) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        // ASCII fast path, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            reason = "invalid start byte";
            return i;
        }
        for (int k = 1; k < len; ++k) {
            if (i + k >= n) {
                reason = "unexpected end of data";
                return i;
            }
            const unsigned char b = p[i + k];
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) {
                reason = "invalid continuation byte";
                return i;
            }
        }
        i += static_cast<std::size_t>(len);
    }
    return std::string_view::npos;
}

std::string line_suffix(int line) { return " (<unknown>, line " + std::to_string(line) + ")"; }

// CPython's parser recurses in C down to its own limits; the worst sources need about 1 MB of
// stack (measured: they pass with 1 MB and crash with 512 KB). Threads with less room left than
// NEEDED_STACK parse on a helper thread that has PARSER_STACK.
constexpr std::size_t NEEDED_STACK = 2u << 20;
constexpr std::size_t PARSER_STACK = 16u << 20;

// Room left on this thread's stack. The stack's low end is looked up once per thread (for the
// main thread glibc reads /proc/self/maps to find it).
std::size_t stack_left() {
    thread_local std::uintptr_t low = [] {
        std::uintptr_t lo = 0;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* base = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0) lo = reinterpret_cast<std::uintptr_t>(base);
            pthread_attr_destroy(&attr);
        }
        return lo;
    }();
    if (low == 0) return PARSER_STACK;  // unknown: assume enough
    char here;
    const auto sp = reinterpret_cast<std::uintptr_t>(&here);
    return sp > low ? sp - low : 0;
}

// Runs a call into CPython's parser or compiler with enough stack under it (see NEEDED_STACK).
bool with_parser_stack(const std::function<bool()>& call) {
    if (stack_left() >= NEEDED_STACK) return call();
    struct Job {
        const std::function<bool()>* call;
        bool ok = false;
        std::exception_ptr failure;
    } job{&call};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, PARSER_STACK);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            try {
                j->ok = (*j->call)();
            } catch (...) {
                j->failure = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return call();  // no thread: try on this one
    pthread_join(thread, nullptr);
    if (job.failure) std::rethrow_exception(job.failure);
    return job.ok;
}

}  // namespace

const char* field_name(Field f) {
    static const char* const names[] = {
        "body", "orelse", "finalbody", "handlers", "decorator_list", "returns", "bases", "keywords",
        "targets", "target", "value", "values", "op", "ops", "annotation", "iter", "test", "items",
        "subject", "cases", "exc", "cause", "msg", "names", "left", "right", "operand", "args", "keys",
        "elts", "elt", "generators", "key", "comparators", "func", "format_spec", "slice", "lower",
        "upper", "step", "ifs", "type", "posonlyargs", "vararg", "kwonlyargs", "kw_defaults", "kwarg",
        "defaults", "context_expr", "optional_vars", "pattern", "guard", "patterns", "cls",
        "kwd_patterns", "type_ignores", "argtypes",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == static_cast<std::size_t>(Field::Count_));
    const auto i = static_cast<std::size_t>(f);
    return i < static_cast<std::size_t>(Field::Count_) ? names[i] : "";
}

const char* kind_name(Kind k) {
    static const char* const names[] = {
        "Module", "ClassDef", "FunctionDef", "AsyncFunctionDef", "Import", "ImportFrom", "alias",
        "If", "For", "AsyncFor", "While", "Try", "TryStar", "ExceptHandler", "With", "AsyncWith",
        "withitem", "Match", "match_case", "Assign", "AugAssign", "AnnAssign", "Expr", "Return",
        "Call", "Attribute", "Name", "Constant", "keyword", "arguments", "arg", "OtherStmt",
        "OtherExpr", "OtherPattern", "Other",
    };
    static_assert(sizeof(names) / sizeof(names[0]) == static_cast<std::size_t>(Kind::Other) + 1);
    return names[static_cast<std::size_t>(k)];
}

std::vector<int> Node::decorator_lines() const {
    std::vector<int> lines;
    for (const Node* d : decorator_list()) lines.push_back(d->lineno);
    return lines;
}

int Node::first_line_with_decorators() const {
    auto decorators = decorator_list();
    return decorators.empty() ? lineno : decorators.front()->lineno;
}

Tree::Tree(std::shared_ptr<const detail::TreeData> d) : data_(std::move(d)), nodes_(data_->nodes) {}

std::string_view Tree::source() const { return data_ ? std::string_view(data_->source) : std::string_view(); }

int Tree::line_count() const {
    if (!data_) return 0;
    const auto& s = data_->line_starts;
    // A final line break does not open a further line.
    return static_cast<int>(s.size()) - (s.back() == data_->source.size() && s.size() > 1 ? 1 : 0);
}

std::size_t Tree::line_offset(int lineno) const {
    if (!data_) return 0;
    const auto& s = data_->line_starts;
    if (lineno < 1) return 0;
    if (static_cast<std::size_t>(lineno) > s.size()) return data_->source.size();
    return s[static_cast<std::size_t>(lineno) - 1];
}

std::string_view Tree::source_segment(const Node& node) const {
    if (!data_ || !node.has_position() || node.end_lineno < node.lineno || node.end_lineno > line_count()) return {};
    // Columns are clamped to their line (terminator included), as Python's byte slices clamp.
    auto at = [&](int line, int col) {
        const std::size_t start = line_offset(line);
        const std::size_t len = line_offset(line + 1) - start;
        return start + std::min(len, static_cast<std::size_t>(std::max(0, col)));
    };
    const std::size_t begin = at(node.lineno, node.col_offset);
    const std::size_t end = at(node.end_lineno, node.end_col_offset);
    if (end <= begin) return {};
    return std::string_view(data_->source).substr(begin, end - begin);
}

namespace {

// The same text is often parsed again moments later: a product located chain by chain, a buffer
// read by the gutter and then by the structure panel. Trees are immutable and shared, so the
// last few are handed out again instead of being parsed anew.
class RecentTrees {
public:
    static constexpr std::size_t SLOTS = 8;
    static constexpr std::size_t MAX_TEXT = 4 << 20;  // larger texts are not kept

    std::optional<Tree> find(std::string_view source, std::size_t hash) {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const Slot& s : _slots) {
            if (s.hash == hash && s.tree.source() == source) return s.tree;
        }
        return std::nullopt;
    }
    void keep(std::size_t hash, const Tree& tree) {
        if (tree.source().size() > MAX_TEXT) return;
        std::lock_guard<std::mutex> lock(_mutex);
        _slots[_next] = {hash, tree};
        _next = (_next + 1) % SLOTS;
    }

private:
    struct Slot {
        std::size_t hash = 0;
        Tree tree;
    };
    std::mutex _mutex;
    std::array<Slot, SLOTS> _slots;
    std::size_t _next = 0;
};

RecentTrees& recent_trees() {
    static RecentTrees recent;
    return recent;
}

ParseResult parse_anew(std::string_view utf8_source, std::size_t piece_bytes, bool statements_only = false);

}  // namespace

ParseResult parse(std::string_view utf8_source) {
    const std::size_t hash = std::hash<std::string_view>{}(utf8_source);
    if (auto kept = recent_trees().find(utf8_source, hash)) return std::move(*kept);
    ParseResult r = parse_anew(utf8_source, detail::PIECE_BYTES);
    if (r.ok()) recent_trees().keep(hash, r.tree());
    return r;
}

namespace {

// NUL bytes and text that is not UTF-8 never reach the parser; the refusal names the line of
// the first bad byte.
std::optional<SyntaxErrorInfo> refused_bytes(std::string_view utf8_source, const std::vector<std::size_t>& line_starts) {
    // A C string cannot carry NUL; CPython 3.11 refuses it with a ValueError that has no line.
    if (auto nul = utf8_source.find('\0'); nul != std::string_view::npos) {
        const int line = line_of(line_starts, nul);
        return SyntaxErrorInfo{"source code string cannot contain null bytes" + line_suffix(line), line,
                               static_cast<int>(nul - line_starts[static_cast<std::size_t>(line) - 1]) + 1};
    }
    // The caller promises UTF-8; refuse anything else rather than let offsets drift.
    const char* reason = "";
    if (auto bad = invalid_utf8(utf8_source, reason); bad != std::string_view::npos) {
        const int line = line_of(line_starts, bad);
        const std::size_t col = bad - line_starts[static_cast<std::size_t>(line) - 1];
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(utf8_source[bad]));
        return SyntaxErrorInfo{"(unicode error) 'utf-8' codec can't decode byte " + std::string(byte) +
                                   " in position " + std::to_string(col) + ": " + reason + line_suffix(line),
                               line, static_cast<int>(col) + 1};
    }
    return std::nullopt;
}

ParseResult parse_anew(std::string_view utf8_source, std::size_t piece_bytes, bool statements_only) {
    auto data = std::make_shared<detail::TreeData>();
    data->statements_only = statements_only;
    data->source.assign(utf8_source.data(), utf8_source.size());
    data->line_starts = compute_line_starts(data->source);
    // A leading byte-order mark is the encoding mark Python itself strips from a file: the
    // parser never sees it, and line 1 starts after it, so columns and segments stay right.
    if (utf8_source.substr(0, 3) == "\xEF\xBB\xBF") data->text_start = data->line_starts[0] = 3;

    if (auto refused = refused_bytes(utf8_source, data->line_starts)) return std::move(*refused);

    const auto pieces = detail::split_top_level(data->source, data->text_start, piece_bytes);
    SyntaxErrorInfo err;
    if (with_parser_stack([&] { return detail::python_parse(*data, pieces.data(), pieces.size(), err); }))
        return detail::TreeData::make_tree(std::move(data));
    if (pieces.size() == 1) return err;
    // A piece that does not parse: the error users get is the one of the whole module (a piece
    // may fail for want of what came before it, and its lines are its own).
    auto whole = std::make_shared<detail::TreeData>();
    whole->source = std::move(data->source);
    whole->text_start = data->text_start;
    whole->statements_only = data->statements_only;
    whole->line_starts = std::move(data->line_starts);
    data.reset();
    const detail::Piece all{whole->text_start, whole->source.size(), 1};
    if (!with_parser_stack([&] { return detail::python_parse(*whole, &all, 1, err); })) return err;
    return detail::TreeData::make_tree(std::move(whole));
}

}  // namespace

namespace detail {
ParseResult parse_in_pieces(std::string_view utf8_source, std::size_t piece_bytes, bool statements_only) {
    return parse_anew(utf8_source, piece_bytes, statements_only);
}
}  // namespace detail

namespace detail {
std::optional<SyntaxErrorInfo> parse_statements_in_runs(std::string_view utf8_source, std::size_t piece_bytes,
                                                        const std::function<void(const Tree&, std::size_t)>& piece,
                                                        const std::function<void()>& restart) {
    const std::size_t start = utf8_source.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    const auto runs = split_top_level(utf8_source, start, piece_bytes);
    auto whole = [&]() -> std::optional<SyntaxErrorInfo> {
        ParseResult r = parse_anew(utf8_source, piece_bytes, true);
        if (!r) return r.error();
        piece(r.tree(), 0);
        return std::nullopt;
    };
    if (runs.size() == 1) return whole();
    {
        std::vector<std::size_t> starts = compute_line_starts(utf8_source);
        if (start) starts[0] = start;
        if (auto refused = refused_bytes(utf8_source, starts)) return refused;
    }
    for (const Piece& run : runs) {
        // Each run is parsed as a module of its own, as parse() parses it, and let go before
        // the next: only one run's tree is ever held.
        auto data = std::make_shared<TreeData>();
        data->statements_only = true;
        data->source.assign(utf8_source.substr(run.begin, run.end - run.begin));
        data->line_starts = compute_line_starts(data->source);
        const Piece all{0, data->source.size(), 1};
        SyntaxErrorInfo err;
        if (!with_parser_stack([&] { return python_parse(*data, &all, 1, err); })) {
            restart();
            return whole();
        }
        piece(TreeData::make_tree(std::move(data)), run.begin);
    }
    return std::nullopt;
}
}  // namespace detail

std::optional<SyntaxErrorInfo> parse_statements_in_runs(std::string_view utf8_source,
                                                        const std::function<void(const Tree&, std::size_t)>& piece,
                                                        const std::function<void()>& restart) {
    return detail::parse_statements_in_runs(utf8_source, detail::RUN_BYTES, piece, restart);
}

ParseResult parse_statements(std::string_view utf8_source) {
    return parse_anew(utf8_source, detail::PIECE_BYTES, true);
}

std::optional<SyntaxErrorInfo> compile_error(std::string_view utf8_source) {
    // Text CPython cannot be handed (NUL, bad UTF-8) gets parse()'s refusal and message; a
    // syntax error comes from the compiler in the parser's own words.
    const char* reason = "";
    if (utf8_source.find('\0') != std::string_view::npos || invalid_utf8(utf8_source, reason) != std::string_view::npos)
        return parse(utf8_source).error();
    const std::string text(utf8_source.substr(utf8_source.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0));
    SyntaxErrorInfo err;
    if (!with_parser_stack([&] { return detail::python_compile(text.c_str(), err); })) return err;
    return std::nullopt;
}

Tree parse_or_throw(std::string_view utf8_source) {
    ParseResult r = parse(utf8_source);
    if (!r.ok()) throw PySyntaxError(r.error());
    return std::move(r.tree());
}

std::vector<const Node*> direct_defs(const Node& scope) {
    std::vector<const Node*> defs;
    for (const Node* s : scope.body())
        if (s->is_def()) defs.push_back(s);
    return defs;
}

}  // namespace tarvik::common::pyast
