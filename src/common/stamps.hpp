// Timestamps and the short content hash stored in the registry.
#pragma once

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

}  // namespace tarvik::common
