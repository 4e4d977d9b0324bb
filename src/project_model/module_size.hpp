// The largest module the program reads as Python. CPython's parser needs many times a module's
// size in memory and time (a 25 MB module took minutes and gigabytes), so every reader that
// parses whole modules refuses larger ones: the registry's scan and sync, the surgery commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvik::project_model {

inline constexpr std::size_t MAX_MODULE_BYTES = std::size_t(8) << 20;

// "WHAT is too large (N bytes; the limit is 8 MB)"
inline std::string too_large_message(const std::string& what, std::uintmax_t size) {
    return what + " is too large (" + std::to_string(size) + " bytes; the limit is " +
           std::to_string(MAX_MODULE_BYTES >> 20) + " MB)";
}

}  // namespace tarvik::project_model
