// Timestamps and the short content hash stored in the registry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik::common {

// Local time, "YYYY-MM-DDTHH:MM:SS": fields inside JSON records and logs.
std::string now_iso();
// Local time, "YYYYMMDD-HHMMSS": parts of file names.
std::string file_stamp();
// First 12 lowercase hex digits of SHA-1 over the UTF-8 text. Part of the registry's file
// format: changing the cut or the encoding would mark every module stale.
std::string sha1_text(std::string_view text);

// FNV-1a over the bytes, 64 bits: tells an edited text or a torn line from an intact one
// (nothing adversarial). `basis` is the starting value; files that store these sums keep the
// basis they were first written with.
inline constexpr std::uint64_t FNV1A64_BASIS = 14695981039346656037ull;
inline std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t basis = FNV1A64_BASIS) {
    std::uint64_t h = basis;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace tarvik::common
