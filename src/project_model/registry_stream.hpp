// A full write of the registry without its whole text in memory.
//
// A first scan of a project of 10 000 modules builds a registry of ~150 MB of text from a
// document several times that size. Made as one string, the text (and its growth by doubling)
// came on top of the document at the moment of the write, which set the scan's peak memory.
// Written here, only one module record's text is in memory at a time.
//
// registry_text makes the same text whole in memory, for the callers that need it as a string.
#pragma once

#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "project_model/registry_journal.hpp"
#include "project_model/registry_log.hpp"

#include <optional>
#include <string>

namespace tarvik::project_model {

// The registry's text exactly as common::dump_json(data, 2) forms it, made piece by piece.
// While it is smaller than JOURNAL_FROM_BYTES it is only held in memory (a small registry keeps
// its text to splice later saves into, and such a write is no different from before); from
// there on it is staged to `path` a piece at a time and the memory reused.
class RegistryTextWriter {
public:
    // The registry `data` whose log entries are those of `head` (when given) followed by
    // data["log"]'s. Throws common::FileError when the staged file cannot be written.
    RegistryTextWriter(const std::string& path, const common::Json& data, const RegistryLog* head = nullptr);
    ~RegistryTextWriter();
    RegistryTextWriter(const RegistryTextWriter&) = delete;
    RegistryTextWriter& operator=(const RegistryTextWriter&) = delete;

    std::size_t size() const { return _written + _buf.size(); }
    // True when the text went to a staged file (complete and synced); false when it is held.
    bool staged() const { return _staged.has_value(); }
    common::StagedWrite& staging() { return *_staged; }
    std::string take_text() { return std::move(_buf); }
    // Where "project" and each module record sit in the text, as index_registry_text would
    // find them (base, log count and module counter are the caller's); nothing when the text is
    // not in the form a journal can index.
    const std::optional<JournalHeader>& index() const { return _index; }

private:
    void put(std::string_view s);
    void put_nested(const common::Json& value, int depth);
    void flush();
    void write(const common::Json& data);
    void write_log(const common::Json& tail);

    std::string _path;  // "" for a text made only in memory
    const RegistryLog* _head = nullptr;
    std::string _buf;
    std::size_t _written = 0;  // bytes already in the staged file
    std::optional<common::StagedWrite> _staged;
    int _fd = -1;
    std::optional<JournalHeader> _index;
};

// The registry's whole text (as RegistryTextWriter forms it), in memory at any size.
std::string registry_text(const common::Json& data, const RegistryLog* head = nullptr);

}  // namespace tarvik::project_model
