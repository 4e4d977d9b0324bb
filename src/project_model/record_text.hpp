// A checkpoint sync of one module done on the text of its record, for a module too large for
// its record to be parsed: a 8 MB module of short functions has a record of ~60 MB of text,
// which as a parsed document takes several hundred MB. The record's text is read once into a
// compact model (names, ids, hashes, counters and where each record sits in the text), the
// sync runs on the model (sync_scope.hpp, the same walk as on a parsed registry), and the new
// record is written as text, every record and member the sync did not touch copied from the old
// text. The result is byte for byte the record dump_json(…, -1) would write after the sync on
// the parsed record, with the same log.
//
// Only text in the writer's form (json_canonical.hpp) is taken, in either layout (the
// registry's indented one or a journal line's compact one), and only a record of the shape a
// full load accepts; anything else answers false and the caller takes the full path, which
// reports damage as every load does.
#pragma once

#include "project_model/def_outline.hpp"
#include "project_model/text_sink.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvik::project_model {

// A range of a file, mapped read-only. A sequential reader tells it how far it has got and the
// pages behind are let go, so a record read once counts in the process's memory a window at a
// time rather than whole.
class MappedRange {
public:
    MappedRange() = default;
    MappedRange(const MappedRange&) = delete;
    MappedRange& operator=(const MappedRange&) = delete;
    ~MappedRange();
    // Maps [begin, end) of the open file `fd` (which may be closed afterwards); false when it is
    // not a regular file, is shorter than `end` or cannot be mapped.
    bool open(int fd, std::size_t begin, std::size_t end);
    std::string_view text() const { return {_text, _size}; }
    // Lets go of the pages before `pos` (an offset in text()); reading them again still works.
    void release_before(std::size_t pos);

private:
    void* _map = nullptr;
    std::size_t _map_size = 0;
    const char* _text = nullptr;
    std::size_t _size = 0;
    std::size_t _released = 0;  // offset in the mapping up to which pages were let go
    std::size_t _lead = 0;      // bytes of the mapping before text()
};

class ModuleRecordSync {
public:
    // `old` is the module's record in the writer's form, or empty for a module the registry
    // lacks; it must outlive this object. `reached(pos)` hears how far a sequential read of
    // `old` has got (see MappedRange::release_before).
    explicit ModuleRecordSync(std::string_view old, std::function<void(std::size_t)> reached = {});
    ~ModuleRecordSync();
    ModuleRecordSync(const ModuleRecordSync&) = delete;
    ModuleRecordSync& operator=(const ModuleRecordSync&) = delete;

    // Reads the old record into the model; false when it is not one this form vouches for.
    bool read();
    // The sync of the module `key` whose source and definitions are given, stamped `ts`.
    // *next_module is the registry's module counter, raised when the module is new.
    void sync(const std::string& key, std::string_view source, const DefOutline& outline, const std::string& ts,
              long long* next_module);
    // The new record, compact (", " and ": " separators).
    void write(TextSink& out);
    // The module record's own members, with "classes" and "functions" left empty.
    std::string head();
    // The log entries the sync appended, compact, separated by ", ".
    const std::string& log_text() const;
    std::size_t log_count() const;

private:
    struct Model;
    std::unique_ptr<Model> _m;
};

}  // namespace tarvik::project_model
