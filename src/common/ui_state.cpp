/*
 * A JSON object of UI settings held in memory and written out whole by save, only after set has
 * changed a value.
 */
#include "common/ui_state.hpp"

#include "common/atomic_file.hpp"
#include "common/paths.hpp"

namespace tarvik::common {

std::string UIState::PATH() { return home_dir() + "/.tarvik_ui.json"; }

UIState::UIState() : UIState(PATH()) {}

UIState::UIState(std::string path) : _path(std::move(path)) {
    // Anything but a readable JSON object leaves the empty default object.
    if (auto j = read_json_file(_path); j && j->is_object()) _data = std::move(*j);
}

Json UIState::get(const std::string& key, const Json& fallback) const {
    auto it = _data.find(key);
    return it == _data.end() ? fallback : *it;
}

void UIState::set(const std::string& key, const Json& value) {
    auto it = _data.find(key);
    // An equal value leaves the change mark alone, so the next save skips the write.
    if (it != _data.end() && *it == value) return;
    _data[key] = value;
    _changed = true;
}

void UIState::save() {
    if (!_changed) return;
    try {
        atomic_write_json(_path, _data, 2);
        _changed = false;
    } catch (const std::exception&) {
        // The UI never stops over this file; the mark stays so the next save retries.
    }
}

}  // namespace tarvik::common
