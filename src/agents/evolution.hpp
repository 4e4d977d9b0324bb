// The evolution log: a project's append-only memory of what agents and the user did to the code
// and the mission (agents/evolution.json), with an undo/redo history of whole-log states
// (agents/evolution_history.json) and compaction of old entries into archives.
//
// Several EvolutionLog objects over one file may live in one process (the engine's worker, the
// main window's Edit menu, Planning). Every read-modify-write of the log holds one mutex per log
// file, shared process-wide and keyed by the file's absolute path, and re-reads the file first,
// so appends from different objects and threads are never lost. The undo history, by contrast, is
// per object: when two objects record states, the history file ends as the later writer's copy.
//
// The public members mirror the object's in-memory copy; read them only from the thread that
// uses the object, or through the operations, which lock.
#pragma once

#include "common/json_io.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::agents {

using common::Json;

class EvolutionLog {
public:
    static constexpr std::size_t MAX_STATES = 60;
    static constexpr std::size_t KEEP = 1500;

    explicit EvolutionLog(const std::string& project_folder);

    // Adds one entry (a JSON object whose members are in the writer's order; "ts" is added last
    // when absent). Never throws for file-system failures: the entry then lives only in this
    // object's memory and history.
    void append(Json entry);

    // "- reason" lines of the last k distinct failure reasons recorded for the designation, or
    // "(no recorded pitfalls)".
    std::string pitfalls(const std::string& designation, int k = 6);

    // Moves entries beyond the newest `keep` into agents/evolution_archive_<stamp>.json; answers
    // the archive's path, or nothing when there was nothing to move or a write failed.
    std::optional<std::string> compact(std::size_t keep = KEEP);

    // (true, "Restored N evolution entries") / (false, "Nothing to undo"). Throws
    // common::FileError when the log or history cannot be written.
    std::pair<bool, std::string> undo();
    // (true, "Reapplied N evolution entries") / (false, "Nothing to redo"). Throws
    // common::FileError.
    std::pair<bool, std::string> redo();

    std::string path;          // agents/evolution.json
    std::string history_path;  // agents/evolution_history.json
    Json entries = Json::array();
    std::vector<Json> states;  // each a whole entry array
    int cursor = -1;           // index of the state the log file holds

private:
    enum class FileState { Missing, Array, Damaged };
    Json _read_log(FileState* state) const;
    void _write_log(const Json& list, FileState state) const;  // throws FileError
    void _write_history() const;                               // throws FileError
    void _record_state(const Json& list);                      // throws FileError (history)

    std::mutex* _mutex;  // the file's process-wide mutex; never freed
};

// Equality of JSON values as the log compares states: objects by their members regardless of
// order, numbers by value.
bool json_equal(const Json& a, const Json& b);

}  // namespace tarvik::agents
