// Writing only what a checkpoint sync changed. A sync of one module changes four places of the
// registry: the project's "updated" stamp, the module counter, that module's record, and the
// end of the log. On a 10 MB registry, serialising the whole document again costs more than the
// parse and the sync together, so the new text is made from the old one by replacing those four
// places, which gives exactly the bytes a full rewrite would.
//
// That holds only when the old text is itself exactly the writer's form of its data. The scan
// proves it (indentation, separators, escapes, integers, no repeated names) and otherwise
// answers nothing, and the caller writes the whole document.
#pragma once

#include "common/json_io.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::project_model {

// Where a sync of one module reads and writes in a registry text that is exactly in the
// writer's form: [begin, end) of each value.
struct SyncLayout {
    struct Span {
        std::size_t begin = 0, end = 0;
        bool found = false;
    };
    Span updated, next_module, module, modules, log;
    std::size_t modules_count = 0, log_count = 0;
    // Every top-level member but "modules" and "log" (small: a sync can parse them on their own).
    std::vector<std::pair<std::string, Span>> top;
};
// Nothing when `base` is not in the writer's form (or `key` needs escapes).
std::optional<SyncLayout> scan_sync_layout(std::string_view base, const std::string& key);

// `base` is the registry text on disk, and `after` the registry after one sync of `key` on the
// data parsed from `base` (nothing else changed, log entries only appended). Answers the text
// of `after` in the writer's form, or nothing when `base` is not in the writer's form or the
// places cannot be found; the caller then writes the whole document. The entries of
// `after`'s "log" are the log's from position `log_base` on.
std::optional<std::string> splice_module_sync(std::string_view base, const common::Json& after, const std::string& key,
                                              std::size_t log_base = 0);
// The same on a layout already scanned. With `partial`, `after` holds only what such a sync
// reads: the top-level members of `layout.top`, "modules" with the one module, and "log" with
// only the entries the sync appended.
std::optional<std::string> splice_module_sync(std::string_view base, const SyncLayout& layout, const common::Json& after,
                                              const std::string& key, bool partial, std::size_t log_base = 0);

}  // namespace tarvik::project_model
