// A project state file of the graph (kg_layout.json, kg_mappings.json) that may have been
// damaged by hand editing or a crash of another tool.
//
// A file that does not parse, or parses to the wrong shape, reads as empty, but stays where it
// is until the first write replaces it; that write first copies it aside as
// "<name>.corrupt_<stamp>". So merely opening a window never destroys what the user may still
// want back, and the copy is made once, when it matters.
#pragma once

#include "common/json_io.hpp"

#include <functional>
#include <optional>
#include <string>

namespace tarvik::kgraph {

using common::Json;

class JsonStateFile {
public:
    enum class Status { Missing, Ok, Damaged };

    explicit JsonStateFile(std::string path) : _path(std::move(path)) {}

    // Reads the file; `shape_ok` decides whether a parsed document is usable. The document, or
    // nullopt when the file is missing or damaged (see status()).
    std::optional<Json> load(const std::function<bool(const Json&)>& shape_ok);

    // Writes through atomic_write_json, setting a damaged file aside first. Throws
    // common::FileError, also when a damaged file cannot be copied aside (it is then left as is).
    void write(const Json& value, int indent);

    Status status() const { return _status; }
    // Base name of the copy a write made of a damaged file, or "".
    const std::string& set_aside() const { return _set_aside; }
    const std::string& path() const { return _path; }

private:
    std::string _path;
    Status _status = Status::Missing;
    std::string _set_aside;
};

}  // namespace tarvik::kgraph
