// Snapshots: a Markdown picture of one Python file for pasting into a conversation or a
// review. An "overview" lists every class and function signature with its designation; an
// "open" snapshot shows the source of the entities whose open box is ticked, with the parts
// left collapsed folded to their signature. Nothing here touches widgets, the source or the
// registry.
#pragma once

#include "common/pyast.hpp"

#include <map>
#include <string>
#include <string_view>

namespace tarvik::project_model {

class DesignationManager;

// Dotted chain ("Class.method") to ticked; a missing chain is collapsed.
using OpenStates = std::map<std::string, bool>;

// The body below the header lines, as a list of lines joined with line feeds (no final one).
// `key` and `registry` only supply the designation suffixes; either may be empty / null.
std::string snapshot_body(const common::pyast::Tree& tree, std::string_view kind, const OpenStates& states,
                          const std::string& key, const DesignationManager* registry);

// The whole file: "# NAME — KIND", "_YYYY-MM-DD HH:MM:SS_", an empty line, the body, one final
// line feed.
std::string snapshot_document(const std::string& file_name, std::string_view kind, const std::string& when,
                              const std::string& body);

// Outcome of writing one snapshot, worded for the console.
struct SnapshotOutcome {
    bool ok = false;
    std::string tag;      // "meta" on success, "err" otherwise
    std::string message;  // the console line
    std::string path;     // the written file ("" unless ok)
};

// Parses `source` (the editor's buffer, unsaved edits included), picks the kind ("open" when
// `any_open` else "overview") and writes Snapshots/<stem>_<kind>_<stamp>.md under
// `base_folder` atomically. Failures come back as "Snapshot: syntax error: …", "Snapshot dir: …"
// or "Snapshot failed: …".
SnapshotOutcome write_snapshot(const std::string& file_path, std::string_view source, const std::string& base_folder,
                               const OpenStates& states, bool any_open, const std::string& key,
                               const DesignationManager* registry);

}  // namespace tarvik::project_model
