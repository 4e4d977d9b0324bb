/*
 * Parses JSON text in a single forward pass without recursion, either into a Json value
 * (DomReader) or into calls on a JsonEvents sink (EventReader); both read tokens through Lexer and
 * run the same three-state loop of Value, Key and After. Any input the lexer does not accept whole
 * throws the private NotFast, which parse_json_fast answers by parsing the whole text again with
 * common::parse_json and scan_json_events answers with false. DomReader keeps pending members on
 * flat value and key stacks with one frame per open container, so each object or array is filled
 * once at its final size. append_member and append_absent_member grow an object's member vector by
 * hand, moving the values into a larger vector instead of letting it reallocate.
 */
#include "project_model/json_fast.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace tarvik::project_model {

using common::Json;

namespace {

// Thrown when the input leaves the fast road; nlohmann's parser (or the caller) then decides.
struct NotFast {};

// Tokens of the fast road. Strings come back as views: into the text when they hold no escape,
// else into a scratch buffer that the next string reuses.
class Lexer {
public:
    // p_ walks the text and end_ is one past its last byte; no terminating NUL is assumed, so
    // every read checks p_ < end_ first.
    explicit Lexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

protected:
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    void expect(char c) {
        if (!at(c)) throw NotFast{};
        ++p_;
    }
    // Matches the keyword byte for byte without looking at what follows, so "truex" consumes
    // "true" and the After state then refuses the "x".
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // Called with p_ on the opening quote. A string without escapes comes back as a view into the
    // input. The first escape clears scratch_; from then on each run of plain bytes before a
    // backslash is appended together with the decoded escape, and the returned view points into
    // scratch_, which the next escaped string overwrites. A caller that keeps a string must copy
    // it before lexing another.
    std::string_view lex_string() {
        ++p_;  // opening quote
        const char* run = p_;
        bool escaped = false;
        while (true) {
            if (p_ == end_) throw NotFast{};
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            // Raw control characters are not allowed inside JSON strings.
            if (c < 0x20) throw NotFast{};
            if (c < 0x80 && c != '\\') {
                ++p_;
                continue;
            }
            // Multi-byte UTF-8 is validated but not decoded, so it stays part of the plain run.
            if (c >= 0x80) {
                std::size_t n = utf8_len(reinterpret_cast<const unsigned char*>(p_));
                if (!n) throw NotFast{};
                p_ += n;
                continue;
            }
            // Only the first escape of this string clears the buffer, so the previous string's
            // text does not leak into this one.
            if (!escaped) scratch_.clear();
            escaped = true;
            scratch_.append(run, static_cast<std::size_t>(p_ - run));
            ++p_;
            if (p_ == end_) throw NotFast{};
            const char e = *p_++;
            switch (e) {
                case '"': scratch_.push_back('"'); break;
                case '\\': scratch_.push_back('\\'); break;
                case '/': scratch_.push_back('/'); break;
                case 'b': scratch_.push_back('\b'); break;
                case 'f': scratch_.push_back('\f'); break;
                case 'n': scratch_.push_back('\n'); break;
                case 'r': scratch_.push_back('\r'); break;
                case 't': scratch_.push_back('\t'); break;
                case 'u': {
                    unsigned cp = read_u16();
                    // A low surrogate without a high one before it is refused.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) throw NotFast{};
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') throw NotFast{};
                        p_ += 2;
                        unsigned lo = read_u16();
                        if (lo < 0xDC00 || lo > 0xDFFF) throw NotFast{};
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(scratch_, cp);
                    break;
                }
                default: throw NotFast{};
            }
            run = p_;
        }
        std::string_view out;
        if (!escaped) {
            out = std::string_view(run, static_cast<std::size_t>(p_ - run));
        } else {
            scratch_.append(run, static_cast<std::size_t>(p_ - run));
            out = scratch_;
        }
        ++p_;  // closing quote
        return out;
    }

    // Checks the JSON number grammar first and only then converts with std::from_chars over
    // exactly the scanned bytes; the r.ptr checks require the conversion to use every one of them.
    Json lex_number() {
        const char* start = p_;
        const bool neg = *p_ == '-';
        if (neg) ++p_;
        auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
        if (!digit()) throw NotFast{};
        // A leading zero ends the integer part, so "012" stops after the 0 and the After state
        // then refuses the 1.
        if (*p_ == '0') ++p_;
        else
            while (digit()) ++p_;
        bool is_float = false;
        if (at('.')) {
            is_float = true;
            ++p_;
            if (!digit()) throw NotFast{};
            while (digit()) ++p_;
        }
        if (at('e') || at('E')) {
            is_float = true;
            ++p_;
            if (at('+') || at('-')) ++p_;
            if (!digit()) throw NotFast{};
            while (digit()) ++p_;
        }
        if (!is_float) {
            // nlohmann: a non-negative integer is unsigned, a negative one signed; integers out
            // of range become floats there, which is left to it.
            if (neg) {
                // A negative integer that does not fit in int64_t makes from_chars report an
                // error, which leaves the fast road.
                std::int64_t v;
                auto r = std::from_chars(start, p_, v);
                if (r.ec != std::errc() || r.ptr != p_) throw NotFast{};
                return Json(v);
            }
            // Likewise above the uint64_t maximum: 18446744073709551615 still fits,
            // 18446744073709551616 does not.
            std::uint64_t v;
            auto r = std::from_chars(start, p_, v);
            if (r.ec != std::errc() || r.ptr != p_) throw NotFast{};
            return Json(v);
        }
        double d;
        auto r = std::from_chars(start, p_, d);
        // Results out of double's range, such as 1e400, make from_chars report an error; isfinite
        // also refuses any infinity that comes back.
        if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) throw NotFast{};
        return Json(d);
    }

    // A scalar at p_ (string excluded), or NotFast.
    Json lex_scalar() {
        // p_ < end_ holds here because the Value state checks for the end before calling.
        const char c = *p_;
        if (c == '-' || (c >= '0' && c <= '9')) return lex_number();
        if (literal("true")) return Json(true);
        if (literal("false")) return Json(false);
        if (literal("null")) return Json(nullptr);
        throw NotFast{};
    }

    const char* p_;
    const char* end_;

private:
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads exactly four hex digits in either case; "00e9" gives 0xE9.
    unsigned read_u16() {
        if (end_ - p_ < 4) throw NotFast{};
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) throw NotFast{};
            v = v * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return v;
    }

    // 0xE9 becomes 0xC3 0xA9 (0xC0 | 3, then 0x80 | 0x29).
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // Length of the well-formed UTF-8 sequence at p (RFC 3629, as nlohmann checks it), or 0.
    std::size_t utf8_len(const unsigned char* p) const {
        // Bytes left from p; cont refuses any index at or past it, so a sequence cut off by the
        // end of input gives 0.
        const std::size_t left = static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(end_) - p);
        auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
            return i < left && p[i] >= lo && p[i] <= hi;
        };
        const unsigned c = p[0];
        // 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads begin at 0xC2.
        if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
        // After 0xE0 the second byte must be at least 0xA0, refusing overlong three-byte forms.
        if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
        // After 0xED the second byte stops at 0x9F, keeping the surrogates U+D800..U+DFFF out.
        if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
        if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
        // 0xF4 followed by at most 0x8F caps code points at U+10FFFF; leads from 0xF5 up and stray
        // continuation bytes give 0.
        if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
        return 0;
    }

    std::string scratch_;
};

// Builds the document. Members are parked on value/key stacks until their container closes,
// then moved into a container of exactly their number.
class DomReader : Lexer {
public:
    using Lexer::Lexer;

    // Value expects a value, Key a member name and its colon, After a comma, the current
    // container's closer or, at top level, the end of text. Each finished scalar or container is
    // pushed on values_; when a container closes, everything pushed since its frame opened becomes
    // its members.
    Json run() {
        enum class State { Value, Key, After } state = State::Value;
        skip_ws();
        while (true) {
            switch (state) {
                case State::Value: {
                    if (p_ == end_) throw NotFast{};
                    const char c = *p_;
                    if (c == '{' || c == '[') {
                        ++p_;
                        skip_ws();
                        const bool obj = c == '{';
                        if (at(obj ? '}' : ']')) {
                            ++p_;
                            // An empty container needs no frame: it is pushed finished, like a
                            // scalar.
                            values_.emplace_back(obj ? Json::value_t::object : Json::value_t::array);
                            state = State::After;
                        } else {
                            // Too deep for the fast road: the fallback reports it as damage.
                            if (frames_.size() >= common::MAX_JSON_DEPTH) throw NotFast{};
                            // The frame keeps the stack sizes at opening; everything above those
                            // marks belongs to this container.
                            frames_.push_back({obj, values_.size(), keys_.size()});
                            state = obj ? State::Key : State::Value;
                        }
                        continue;
                    }
                    // Copied at once, because the next escaped string may overwrite scratch_.
                    if (c == '"') values_.emplace_back(std::string(lex_string()));
                    else values_.push_back(lex_scalar());
                    state = State::After;
                    continue;
                }
                case State::Key: {
                    skip_ws();
                    // A member name must be a string, which also sends a trailing comma such as
                    // {"a":1,} to the fallback.
                    if (!at('"')) throw NotFast{};
                    // One key is pushed per object member, which build_object relies on.
                    keys_.emplace_back(lex_string());
                    skip_ws();
                    expect(':');
                    skip_ws();
                    state = State::Value;
                    continue;
                }
                case State::After: {
                    skip_ws();
                    if (frames_.empty()) {
                        if (p_ != end_) throw NotFast{};
                        // values_ holds exactly the one top-level value here.
                        return std::move(values_.back());
                    }
                    const Frame f = frames_.back();
                    if (at(',')) {
                        ++p_;
                        skip_ws();
                        state = f.object ? State::Key : State::Value;
                        continue;
                    }
                    expect(f.object ? '}' : ']');
                    frames_.pop_back();
                    // Built before the stacks shrink, because the builders move out of the entries
                    // above the frame's marks.
                    Json built = f.object ? build_object(f) : build_array(f);
                    // Drops the moved-from entries, so the new container takes their place on the
                    // stack.
                    values_.resize(f.values);
                    keys_.resize(f.keys);
                    values_.push_back(std::move(built));
                    continue;
                }
            }
        }
    }

private:
    struct Frame {
        bool object;
        std::size_t values, keys;
    };

    // Each member pushed one key and one value, so n also counts the keys above f.keys.
    Json build_object(const Frame& f) {
        const std::size_t n = values_.size() - f.values;
        // Duplicate names are legal JSON with parser-specific meaning; leave them to nlohmann.
        if (n <= 16) {
            for (std::size_t i = 1; i < n; ++i)
                for (std::size_t j = 0; j < i; ++j)
                    if (keys_[f.keys + i] == keys_[f.keys + j]) throw NotFast{};
        } else {
            // The views point into keys_, which does not change during the check.
            std::unordered_set<std::string_view> seen;
            seen.reserve(n * 2);
            for (std::size_t i = 0; i < n; ++i)
                if (!seen.insert(keys_[f.keys + i]).second) throw NotFast{};
        }
        Json out(Json::value_t::object);
        auto& m = out.get_ref<Json::object_t&>();
        // The members live in a vector; reserving n before moving them in means it never
        // reallocates, so no member is copied.
        m.reserve(n);
        for (std::size_t i = 0; i < n; ++i) m.emplace_back(std::move(keys_[f.keys + i]), std::move(values_[f.values + i]));
        return out;
    }

    Json build_array(const Frame& f) {
        Json out(Json::value_t::array);
        auto& a = out.get_ref<Json::array_t&>();
        a.reserve(values_.size() - f.values);
        for (std::size_t i = f.values; i < values_.size(); ++i) a.push_back(std::move(values_[i]));
        return out;
    }

    std::vector<Json> values_;
    std::vector<std::string> keys_;
    // One entry per open non-empty container; its size is the nesting depth checked against
    // MAX_JSON_DEPTH.
    std::vector<Frame> frames_;
};

// Reports the document as events; nothing is built.
class EventReader : Lexer {
public:
    EventReader(std::string_view text, JsonEvents& sink) : Lexer(text), sink_(sink) {}

    // The same state machine as DomReader's, but values are reported as they are read and a frame
    // keeps only whether it is an object. Events go out before the rest of the text is checked, so
    // a later NotFast can follow events already delivered.
    void run() {
        enum class State { Value, Key, After } state = State::Value;
        std::vector<bool> frames;  // true for an object
        skip_ws();
        while (true) {
            switch (state) {
                case State::Value: {
                    if (p_ == end_) throw NotFast{};
                    const char c = *p_;
                    if (c == '{' || c == '[') {
                        ++p_;
                        skip_ws();
                        const bool obj = c == '{';
                        // Reported before the depth check, so a document nested too deep still
                        // yields its opening events.
                        obj ? sink_.begin_object() : sink_.begin_array();
                        if (at(obj ? '}' : ']')) {
                            ++p_;
                            obj ? sink_.end_object() : sink_.end_array();
                            state = State::After;
                        } else {
                            if (frames.size() >= common::MAX_JSON_DEPTH) throw NotFast{};
                            frames.push_back(obj);
                            state = obj ? State::Key : State::Value;
                        }
                        continue;
                    }
                    // The view may point into scratch_ and is valid only during the sink's call.
                    if (c == '"') sink_.string(lex_string());
                    else sink_.scalar(lex_scalar());
                    state = State::After;
                    continue;
                }
                case State::Key: {
                    skip_ws();
                    if (!at('"')) throw NotFast{};
                    sink_.key(lex_string());
                    skip_ws();
                    expect(':');
                    skip_ws();
                    state = State::Value;
                    continue;
                }
                case State::After: {
                    skip_ws();
                    if (frames.empty()) {
                        if (p_ != end_) throw NotFast{};
                        return;
                    }
                    const bool obj = frames.back();
                    if (at(',')) {
                        ++p_;
                        skip_ws();
                        state = obj ? State::Key : State::Value;
                        continue;
                    }
                    expect(obj ? '}' : ']');
                    frames.pop_back();
                    obj ? sink_.end_object() : sink_.end_array();
                    continue;
                }
            }
        }
    }

private:
    JsonEvents& sink_;
};

}  // namespace

// Any NotFast discards the fast reader's partial work and the whole text is parsed again from its
// start, so malformed input, deep nesting and duplicate names all get the common parser's result
// or exception.
Json parse_json_fast(std::string_view text) {
    try {
        return DomReader(text).run();
    } catch (const NotFast&) {
        return common::parse_json(text);
    }
}

// True only when the whole document was scanned. Exceptions other than NotFast and JsonEventsStop,
// including any other a sink throws, reach the caller.
bool scan_json_events(std::string_view text, JsonEvents& sink) {
    try {
        EventReader(text, sink).run();
        return true;
    } catch (const NotFast&) {
        return false;
    } catch (const JsonEventsStop&) {
        return false;
    }
}

// A non-object, null included, first becomes an empty object. A name already present is found by a
// linear scan and its value replaced where it stands, keeping the member order; otherwise the
// member is appended.
Json& append_member(Json& object, const std::string& key, Json value) {
    if (!object.is_object()) object = Json::object();
    auto& m = object.get_ref<Json::object_t&>();
    for (auto& kv : m)
        if (kv.first == key) return kv.second = std::move(value);
    return append_absent_member(object, key, std::move(value));
}

// The name is not looked for, so passing one already present adds a second member with it.
Json& append_absent_member(Json& object, const std::string& key, Json value) {
    if (!object.is_object()) object = Json::object();
    auto& m = object.get_ref<Json::object_t&>();
    if (m.size() == m.capacity()) {
        Json::object_t grown;
        // Room for 8 members when fewer than 4 are held, else twice the count: 3 full gives 8, 10
        // full gives 20.
        grown.reserve(m.size() < 4 ? 8 : m.size() * 2);
        // Keys are const inside the pairs and are copied; only the values are moved, so their
        // contents are never deep-copied.
        for (auto& kv : m) grown.emplace_back(kv.first, std::move(kv.second));
        m.swap(grown);
    }
    m.emplace_back(key, std::move(value));
    return m.back().second;
}

}  // namespace tarvik::project_model
