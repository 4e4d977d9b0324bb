/*
 * Loads a JSON state file while tracking whether it is missing, usable or damaged. write()
 * consults that status, so a file that failed to load is copied aside before its first overwrite.
 */
#include "kgraph/state_file.hpp"

#include "common/atomic_file.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::kgraph {

std::optional<Json> JsonStateFile::load(const std::function<bool(const Json&)>& shape_ok) {
    std::error_code ec;
    if (!fs::exists(fs::path(_path), ec)) {
        _status = Status::Missing;
        return std::nullopt;
    }
    // The status is set to Damaged before reading, so each early return below (unreadable,
    // unparsable or wrong shape) leaves it damaged.
    _status = Status::Damaged;
    auto raw = common::read_state_file(_path).text;  // an oversized file stays Damaged
    if (!raw) return std::nullopt;
    try {
        Json doc = common::parse_json(*raw);
        if (!shape_ok(doc)) return std::nullopt;
        _status = Status::Ok;
        return doc;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void JsonStateFile::write(const Json& value, int indent) {
    if (_status == Status::Damaged) {
        auto copy = common::backup_damaged(_path);
        // The throw comes before the atomic write, so a damaged file that cannot be copied is left
        // untouched.
        if (!copy) throw common::FileError("cannot set aside the damaged " + fs::path(_path).filename().string());
        _set_aside = fs::path(*copy).filename().string();
        // The status becomes Ok after one copy, so later writes do not set aside the file this
        // write produced.
        _status = Status::Ok;
    }
    common::atomic_write_json(_path, value, indent);
    _status = Status::Ok;
}

}  // namespace tarvik::kgraph
