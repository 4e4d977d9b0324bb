// Reading JSON text that must be exactly in this program's written form (common::dump_json):
// strings with only the escapes the writer makes, integers only. Text that passes can be copied
// into new text unparsed and still read as the writer would have written it.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "common/json_io.hpp"

namespace tarvik::project_model::detail {

struct NotCanonical {};

// The value of a raw (still escaped) string of the writer's form; escapes are rare (names
// outside ASCII), so the plain case costs one scan.
inline std::string unescaped(std::string_view raw) {
    if (raw.find('\\') == std::string_view::npos) return std::string(raw);
    std::string quoted;
    quoted.reserve(raw.size() + 2);
    quoted.push_back('"');
    quoted.append(raw);
    quoted.push_back('"');
    try {
        return common::parse_json(quoted).get<std::string>();
    } catch (const std::exception&) {
        throw NotCanonical{};
    }
}

// A position in such a text, with the checks of its scalars; throws NotCanonical.
class CanonicalCursor {
public:
    explicit CanonicalCursor(std::string_view text) : t_(text) {}
    std::size_t pos() const { return p_; }

protected:
    char peek() const { return p_ < t_.size() ? t_[p_] : '\0'; }
    void expect(char c) {
        if (peek() != c) throw NotCanonical{};
        ++p_;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;  // upper case is not the writer's form
    }
    unsigned u16() {
        if (p_ + 4 > t_.size()) throw NotCanonical{};
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(t_[p_ + i]);
            if (h < 0) throw NotCanonical{};
            v = v * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return v;
    }

    // A string in the writer's form; answers its raw text between the quotes.
    std::string_view string() {
        expect('"');
        const std::size_t begin = p_;
        while (true) {
            // Most bytes are plain printable ASCII: skip them in a tight loop on a local index.
            {
                const char* s = t_.data();
                std::size_t p = p_;
                const std::size_t n = t_.size();
                while (p < n) {
                    const unsigned char c = static_cast<unsigned char>(s[p]);
                    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') break;
                    ++p;
                }
                p_ = p;
            }
            if (p_ >= t_.size()) throw NotCanonical{};
            const unsigned char c = static_cast<unsigned char>(t_[p_]);
            if (c == '"') break;
            if (c < 0x20 || c >= 0x7f) throw NotCanonical{};  // written as escapes
            if (c != '\\') {
                ++p_;
                continue;
            }
            ++p_;
            const char e = peek();
            ++p_;
            if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') continue;
            if (e != 'u') throw NotCanonical{};
            const unsigned v = u16();
            if (v >= 0xDC00 && v <= 0xDFFF) throw NotCanonical{};
            if (v >= 0xD800 && v <= 0xDBFF) {
                if (peek() != '\\' || p_ + 1 >= t_.size() || t_[p_ + 1] != 'u') throw NotCanonical{};
                p_ += 2;
                const unsigned lo = u16();
                if (lo < 0xDC00 || lo > 0xDFFF) throw NotCanonical{};
                continue;
            }
            const bool short_form = v == '"' || v == '\\' || v == '\n' || v == '\r' || v == '\t' || v == '\b' || v == '\f';
            if ((v >= 0x20 && v < 0x7f) || short_form) throw NotCanonical{};
        }
        std::string_view s = t_.substr(begin, p_ - begin);
        ++p_;
        return s;
    }

    void scalar() {
        const char c = peek();
        for (const char* lit : {"true", "false", "null"}) {
            const std::size_t n = std::strlen(lit);
            if (t_.compare(p_, n, lit) == 0) {
                p_ += n;
                return;
            }
        }
        // Integers only: anything with a fraction or exponent is left to the full writer.
        std::size_t q = p_;
        if (c == '-') ++q;
        if (q >= t_.size() || t_[q] < '0' || t_[q] > '9') throw NotCanonical{};
        if (t_[q] == '0' && q + 1 < t_.size() && t_[q + 1] >= '0' && t_[q + 1] <= '9') throw NotCanonical{};
        if (c == '-' && t_[q] == '0') throw NotCanonical{};
        while (q < t_.size() && t_[q] >= '0' && t_[q] <= '9') ++q;
        if (q - p_ > 18) throw NotCanonical{};  // beyond what every reader keeps exactly
        if (q < t_.size() && (t_[q] == '.' || t_[q] == 'e' || t_[q] == 'E')) throw NotCanonical{};
        p_ = q;
    }


    std::string_view t_;
    std::size_t p_ = 0;
};

}  // namespace tarvik::project_model::detail
