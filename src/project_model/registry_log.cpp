#include "project_model/registry_log.hpp"

#include "project_model/json_fast.hpp"

namespace tarvik::project_model {

using common::Json;

void RegistryLog::clear() {
    std::string().swap(_text);
    std::vector<std::size_t>().swap(_ends);
}

void RegistryLog::take(Json& entries) {
    if (!entries.is_array()) return;
    _ends.reserve(_ends.size() + entries.size());
    for (Json& e : entries) {
        _text += common::dump_json(e, -1);
        _ends.push_back(_text.size());
        e = Json();  // its memory goes back as the text grows, so the two are never both whole
    }
    entries = Json::array();
    _text.shrink_to_fit();
}

std::string_view RegistryLog::text(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : _ends[i - 1];
    return std::string_view(_text).substr(begin, _ends[i] - begin);
}

Json RegistryLog::at(std::size_t i) const { return parse_json_fast(text(i)); }

}  // namespace tarvik::project_model
