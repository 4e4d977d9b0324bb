// The per-user store of window geometries, sash positions and open tabs (~/.tarvik_ui.json).
// One instance serves the whole process so that no window's save overwrites keys another
// window wrote since the file was read. UI thread only.
#pragma once

#include "common/json_io.hpp"

#include <string>

namespace tarvik::common {

class UIState {
public:
    // Reads the file; a missing, unreadable or non-object file gives an empty store.
    UIState();
    explicit UIState(std::string path);

    // ~/.tarvik_ui.json under the current HOME.
    static std::string PATH();

    Json get(const std::string& key, const Json& fallback = Json()) const;
    // Stores only a different value, and only then marks the store changed.
    void set(const std::string& key, const Json& value);
    // Writes the whole map when changed; a failed write keeps the mark so the next save retries.
    void save();

    bool changed() const { return _changed; }
    const std::string& path() const { return _path; }

private:
    std::string _path;
    Json _data = Json::object();
    bool _changed = false;
};

}  // namespace tarvik::common
