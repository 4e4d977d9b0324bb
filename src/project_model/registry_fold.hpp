// Folding the journal of one module's saves into designations.json without reading the rest
// of the registry. When a large module is saved again and again, each save's journal line is
// as large as its record, so the journal soon asks to be folded in; a fold through the parsed
// registry cost twenty times the file in memory. Here the new file is the old one copied
// around the places a save changes (the project's "updated" stamp, the module counter, the
// module's record and the log's end), with the module's new record written into it as it is
// made. Only a file whose journal index vouches for these places is folded so; anything else
// answers nothing and the caller folds through the full load.
#pragma once

#include "common/atomic_file.hpp"
#include "project_model/registry_journal.hpp"
#include "project_model/text_sink.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::project_model {

struct ModuleFold {
    std::string key;
    std::string updated;        // the project's new "updated" stamp
    long long next_module = 1;  // the new module counter
    // Saves of the module already in the journal (only their log entries are taken: the new
    // record replaces theirs), then the log entries of the save being folded in.
    const std::vector<JournalRecord>* saves = nullptr;
    std::size_t log_from = 0;  // log position of the first entry of log_text
    std::size_t log_count = 0;
    std::string_view log_text;  // compact entries separated by ", "
    std::function<void(TextSink&)> write_record;  // the module's new record, compact
};

// Writes the folded registry to a file staged beside `path` (the base, open as `base_fd`,
// indexed by `index`) and answers the index of the new text (its signature, log length and
// counter filled in), or nothing when the base is not laid out as the index says. Throws
// common::FileError when the staged file cannot be written.
std::optional<JournalHeader> fold_module_saves(const std::string& path, int base_fd, const JournalHeader& index,
                                               const ModuleFold& fold, std::optional<common::StagedWrite>& staged);

}  // namespace tarvik::project_model
