// The registry's action log as it was read from disk, held as each entry's compact JSON text.
//
// The log is never trimmed: on a project of 10 000 modules it holds ~300 000 entries, and as
// parsed JSON objects (five members, each a separately allocated string) they cost ~600 bytes
// apiece, a third of the whole registry in memory, while nothing but an occasional look back
// for an iteration ever reads them. As text they cost what they weigh in the file.
#pragma once

#include "common/json_io.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::project_model {

class RegistryLog {
public:
    std::size_t size() const { return _ends.size(); }
    bool empty() const { return _ends.empty(); }
    void clear();
    // Takes every entry of `entries` (an array), leaving it empty; entries keep their order.
    void take(common::Json& entries);
    // The entry at i, parsed afresh; its compact text.
    common::Json at(std::size_t i) const;
    std::string_view text(std::size_t i) const;

private:
    std::string _text;               // the entries' compact texts, back to back
    std::vector<std::size_t> _ends;  // where each entry's text ends
};

}  // namespace tarvik::project_model
