/*
 * UTF-8 helpers: code-point counting and cutting, validation and repair, newline handling,
 * Unicode-aware trimming and line splitting. valid_seq_len is the one decoder behind validation,
 * repair and utf8_char_len, so all three agree on where a bad sequence ends and how many bytes one
 * replacement covers. The cutting helpers only skip continuation bytes.
 */
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace tarvik::common {

namespace {

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Byte offset of the n-th code point (or s.size()).
std::size_t cp_offset(std::string_view s, std::size_t n) {
    // Each step passes one lead byte and its continuation bytes: for "aéb" and n = 2, i goes 0, 1,
    // then 3, so the offset is 3 and the prefix is "aé". An n past the end stops at s.size().
    std::size_t i = 0;
    while (i < s.size() && n > 0) {
        ++i;
        while (i < s.size() && is_cont(static_cast<unsigned char>(s[i]))) ++i;
        --n;
    }
    return i;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when invalid (maximal-subpart rules).
std::size_t valid_seq_len(std::string_view s, std::size_t i, std::size_t* bad_len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = s.size();
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // lo and hi narrow only the second byte, which rules out overlong forms (E0, F0), UTF-16
    // surrogates (ED) and code points above U+10FFFF (F4); later bytes need only 80..BF. C0, C1
    // and F5..FF are never valid leads.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else { *bad_len = 1; return 0; }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // *bad_len is the length of the invalid prefix: E2 82 followed by 'A' fails at k = 2, so
        // E2 82 becomes one replacement and 'A' is decoded next; a lead byte at the very end gives
        // 1.
        if (i + k >= n) { *bad_len = k; return 0; }
        unsigned char d = b(i + k);
        unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (d < l || d > h) { *bad_len = k; return 0; }
    }
    return need + 1;
}

bool is_space_cp(std::string_view s, std::size_t i, std::size_t* len) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // *len is how many bytes the space takes; the i + 1 and i + 2 checks keep a sequence cut off
    // at the end from reading past s.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) { *len = 1; return true; }
    // U+0085, U+00A0 (C2 85 / C2 A0); U+1680; U+2000..U+200A, U+2028, U+2029, U+202F, U+205F; U+3000
    if (c == 0xC2 && i + 1 < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + 1]);
        if (d == 0x85 || d == 0xA0) { *len = 2; return true; }
    }
    if (c == 0xE1 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x9A && (unsigned char)s[i + 2] == 0x80) { *len = 3; return true; }
    if (c == 0xE2 && i + 2 < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + 1]), e = static_cast<unsigned char>(s[i + 2]);
        if (d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) { *len = 3; return true; }
        if (d == 0x81 && e == 0x9F) { *len = 3; return true; }
    }
    if (c == 0xE3 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 && (unsigned char)s[i + 2] == 0x80) { *len = 3; return true; }
    return false;
}

}  // namespace

std::size_t utf8_char_len(std::string_view s, std::size_t i, std::size_t* bad_len) {
    std::size_t bad = 0;
    std::size_t len = valid_seq_len(s, i, &bad);
    // *bad_len is never left 0: a valid character reports 1.
    if (bad_len) *bad_len = bad ? bad : 1;
    return len;
}

std::size_t cp_len(std::string_view s) {
    std::size_t n = 0;
    // Counts non-continuation bytes, so each stray lead or invalid byte counts as one.
    for (char ch : s) n += !is_cont(static_cast<unsigned char>(ch));
    return n;
}

std::string cp_prefix(std::string_view s, std::size_t n) { return std::string(s.substr(0, cp_offset(s, n))); }

std::string cp_suffix(std::string_view s, std::size_t n) {
    std::size_t total = cp_len(s);
    // An n at or above the length gives the whole text.
    if (n >= total) return std::string(s);
    return std::string(s.substr(cp_offset(s, total - n)));
}

std::string cp_slice(std::string_view s, std::size_t start, std::size_t count) {
    // A start past the end gives offset s.size() and so an empty result.
    std::size_t a = cp_offset(s, start);
    std::string_view rest = s.substr(a);
    return std::string(rest.substr(0, cp_offset(rest, count)));
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        // Source text is overwhelmingly ASCII: skip eight bytes at a time while no high bit is set.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        std::size_t len = valid_seq_len(s, i, &bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 16);
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t len = valid_seq_len(s, i, &bad);
        if (len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad ? bad : 1;
        }
    }
    return out;
}

std::string normalize_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '\r') {
            out.push_back('\n');
            // The LF after a CR is skipped, so CR LF yields one LF, not two.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string trim_left(std::string_view s) {
    std::size_t i = 0, len = 0;
    while (i < s.size() && is_space_cp(s, i, &len)) i += len;
    return std::string(s.substr(i));
}

std::string trim_right(std::string_view s) {
    // Walk forward remembering where the trailing run of white space starts.
    std::size_t i = 0, len = 0, end = 0;
    while (i < s.size()) {
        if (is_space_cp(s, i, &len)) {
            i += len;
        } else {
            ++i;
            while (i < s.size() && is_cont(static_cast<unsigned char>(s[i]))) ++i;
            // end is the byte after the last non-space character, so "a\xC2\xA0" keeps only "a";
            // text that is all white space leaves end 0 and gives "".
            end = i;
        }
    }
    return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) { return trim_right(trim_left(s)); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    // The size check keeps s.size() - p.size() from wrapping around.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::vector<std::string> split_lines_keepends(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') {
            // CR LF stays one terminator: the index moves onto the LF before the line is cut.
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
            out.emplace_back(s.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    // Text after the last terminator is one more line; "a\n" gives only {"a\n"}, and empty input
    // gives no lines.
    if (start < s.size()) out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> split_lines(std::string_view s) {
    auto lines = split_lines_keepends(s);
    // Popping in a loop removes both bytes of a CR LF.
    for (auto& l : lines) {
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

}  // namespace tarvik::common
