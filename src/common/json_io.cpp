/*
 * Turns nlohmann ordered JSON into the product's fixed text form and reads text back with a
 * nesting limit. dump_json walks containers with its own stack of frames and hands every leaf to
 * write_scalar, which uses write_string for escaping and write_float for Python-style numbers.
 * parse_json runs check_json_depth before nlohmann's parser and turns its out_of_range into
 * parse_error, so read_json_file, extract_json and their callers see one kind of failure. json_str
 * builds on dump_json for values that are not text.
 */
#include "common/json_io.hpp"

#include "common/atomic_file.hpp"
#include "common/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tarvik::common {

namespace {

const char HEX[] = "0123456789abcdef";

void put_u16(std::string& out, unsigned v) {
    char buf[6] = {'\\', 'u', HEX[(v >> 12) & 15], HEX[(v >> 8) & 15], HEX[(v >> 4) & 15], HEX[v & 15]};
    out.append(buf, 6);
}

// Bytes that leave the plain-ASCII fast path: controls, the quote, the backslash, DEL and
// every byte of a non-ASCII character.
constexpr std::array<bool, 256> SPECIAL = [] {
    std::array<bool, 256> t{};
    // c >= 0x7F takes DEL and every byte from 0x80 up, so both lead and continuation bytes of
    // UTF-8 leave the fast path.
    for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = c < 0x20 || c == '"' || c == '\\' || c >= 0x7F;
    return t;
}();

// Invalid UTF-8 is written as U+FFFD escapes, decided character by character on the way, so
// valid text (nearly all of it) is scanned once.
void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        std::size_t j = i;
        while (j < n && !SPECIAL[static_cast<unsigned char>(s[j])]) ++j;
        out.append(s.data() + i, j - i);
        i = j;
        if (i >= n) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out.append("\\\"", 2); break;
                case '\\': out.append("\\\\", 2); break;
                case '\n': out.append("\\n", 2); break;
                case '\r': out.append("\\r", 2); break;
                case '\t': out.append("\\t", 2); break;
                case '\b': out.append("\\b", 2); break;
                case '\f': out.append("\\f", 2); break;
                default: put_u16(out, c); break;
            }
            ++i;
            continue;
        }
        std::size_t bad = 1;
        // A length of 0 means the sequence is rejected; `bad` then says how many bytes one U+FFFD
        // replaces.
        std::size_t len = utf8_char_len(s, i, &bad);
        if (!len) {
            put_u16(out, 0xFFFD);
            i += bad;
            continue;
        }
        unsigned cp;
        if (len == 2) {
            // e.g. "é" = C3 A9: (0x03 << 6) | 0x29 = 0xE9.
            cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
        } else if (len == 3) {
            cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        } else {
            cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        }
        i += len;
        if (cp >= 0x10000) {
            // e.g. U+1F600: 0xF600 after the subtraction, giving 0xD83D then 0xDE00.
            cp -= 0x10000;
            put_u16(out, 0xD800 + (cp >> 10));
            put_u16(out, 0xDC00 + (cp & 0x3FF));
        } else {
            put_u16(out, cp);
        }
    }
    out.push_back('"');
}

// Python's float repr: shortest round-trip digits, exponent form below 1e-4 and from 1e16.
void write_float(std::string& out, double v) {
    // Spelled as Python's json module spells them.
    if (std::isnan(v)) { out.append("NaN"); return; }
    if (std::isinf(v)) { out.append(v < 0 ? "-Infinity" : "Infinity"); return; }
    char buf[64];
    // to_chars without a precision gives the shortest digits that read back to the same double.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci looks like "-1.2345e+05"
    bool neg = sci[0] == '-';
    std::string body = neg ? sci.substr(1) : sci;
    auto epos = body.find('e');
    std::string mant = body.substr(0, epos);
    int exp = std::stoi(body.substr(epos + 1));
    std::string digits;
    for (char ch : mant) if (ch != '.') digits.push_back(ch);
    std::string r;
    // e.g. 1.5e-5 gives "1.5e-05", 1e16 gives "1e+16"; 0.00123 ("1.23e-03") takes the next branch
    // and gives "0.00123".
    if (exp < -4 || exp >= 16) {
        r = digits.substr(0, 1);
        if (digits.size() > 1) r += "." + digits.substr(1);
        char eb[16];
        // At least two exponent digits, as Python writes them.
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        r += eb;
    } else if (exp < 0) {
        r = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else {
        std::size_t ip = static_cast<std::size_t>(exp) + 1;
        if (digits.size() <= ip) {
            // e.g. 150 ("1.5e+02"): digits "15", ip 3, so "150.0"; 3.25: ip 1, so "3.25".
            r = digits + std::string(ip - digits.size(), '0') + ".0";
        } else {
            r = digits.substr(0, ip) + "." + digits.substr(ip);
        }
    }
    if (neg) out.push_back('-');
    out.append(r);
}

void write_scalar(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
        case Json::value_t::boolean: out.append(v.get<bool>() ? "true" : "false"); return;
        case Json::value_t::number_integer: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
            out.append(buf, r.ptr);
            return;
        }
        case Json::value_t::number_unsigned: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
            out.append(buf, r.ptr);
            return;
        }
        case Json::value_t::number_float: write_float(out, v.get<double>()); return;
        // Null, and any type not named above, is written as null.
        default: out.append("null"); return;
    }
}

// Builds the exception nlohmann's own parser throws, so callers handle one kind of failure.
[[noreturn]] void too_deep(std::size_t byte) {
    // Error id 101 with the byte position, the same form the parser's own syntax errors take.
    throw Json::parse_error::create(101, byte, "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
                                    nullptr);
}

}  // namespace

std::string dump_json(const Json& value, int indent, std::size_t size_hint) {
    std::string out;
    out.reserve(size_hint);
    // One append per line break: a newline followed by the indentation, cut from a fixed run.
    static const std::string breaks = "\n" + std::string(512, ' ');
    auto newline = [&](std::size_t depth) {
        std::size_t n = static_cast<std::size_t>(indent) * depth;
        if (n < breaks.size()) {
            out.append(breaks, 0, n + 1);
        } else {
            out.push_back('\n');
            out.append(n, ' ');
        }
    };
    // One open container: the next child to write and whether a comma is still owed before it.
    struct Frame {
        const Json* container;
        Json::const_iterator next;
        bool first;
    };
    std::vector<Frame> open;
    // Writes a scalar or an empty container whole; opens a non-empty container.
    auto begin = [&](const Json& v) {
        const bool object = v.is_object();
        if (!object && !v.is_array()) return write_scalar(out, v);
        // The comma expression makes this return void, like the write_scalar branch.
        if (v.empty()) return out.append(object ? "{}" : "[]"), void();
        out.push_back(object ? '{' : '[');
        open.push_back({&v, v.cbegin(), true});
    };
    begin(value);
    while (!open.empty()) {
        Frame& f = open.back();
        const std::size_t depth = open.size() - 1;
        const bool object = f.container->is_object();
        // The closing bracket goes on its own line at the opener's depth, lined up with it.
        if (f.next == f.container->cend()) {
            if (indent >= 0) newline(depth);
            out.push_back(object ? '}' : ']');
            open.pop_back();
            continue;
        }
        // Compact form separates with ", "; indented form puts "," at the end of the line and
        // breaks after it.
        if (!f.first) out.append(indent < 0 ? ", " : ",", indent < 0 ? 2 : 1);
        f.first = false;
        if (indent >= 0) newline(depth + 1);
        if (object) {
            write_string(out, f.next.key());
            out.append(": ", 2);
        }
        const Json& item = *f.next;
        ++f.next;  // before begin(), which may move the frames
        begin(item);
    }
    return out;
}

// Counts brackets outside strings only; a backslash skips the next character so an escaped quote
// does not end the string. With a limit of 512, the 513th unclosed bracket throws at its 1-based
// position.
void check_json_depth(std::string_view text) {
    int depth = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < n && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) too_deep(i + 1);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

Json parse_json(std::string_view text) {
    // The depth check runs first so the recursive parser never sees text deep enough to exhaust
    // the stack.
    check_json_depth(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::out_of_range& e) {
        // A number beyond double's range ("1e999") is malformed input like any other; callers
        // that handle parse_error must not be surprised by a second exception type.
        std::string what = e.what();
        // Strips nlohmann's bracketed exception id up to "] "; position 0 because the offending
        // byte is not known here.
        if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
        throw Json::parse_error::create(101, 0, what, nullptr);
    }
}

std::optional<Json> read_json_file(const std::string& path) {
    // The text is empty when the file could not be read, which includes a missing file.
    auto text = read_state_file(path).text;
    if (!text) return std::nullopt;
    try {
        return parse_json(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json extract_json(std::string_view reply) {
    auto a = reply.find('{');
    auto b = reply.rfind('}');
    if (a == std::string_view::npos || b == std::string_view::npos) throw std::runtime_error("no JSON object in reply");
    // When the last "}" comes before the first "{", e.g. "} x {", the span is empty and parse_json
    // throws parse_error.
    std::string_view span = b >= a ? reply.substr(a, b - a + 1) : std::string_view();
    return parse_json(span);
}

std::string json_str(const Json& obj, const char* key, const std::string& fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    // Values that are not text come back as compact JSON, e.g. 42 gives "42".
    return dump_json(*it, -1);
}

}  // namespace tarvik::common
