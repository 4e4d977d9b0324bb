// The evolution log: a project's append-only memory of what agents and the user did to the code
// and the mission (agents/evolution.json), with an undo/redo history of whole-log states
// (agents/evolution_history.json) and compaction of old entries into archives.
//
// Several EvolutionLog objects over one file may live in one process (the engine's worker, the
// main window's Edit menu, Planning), and other processes (tarvik-cli) may work on it too.
// Every read-modify-write of the log holds one mutex per log file, shared process-wide and keyed
// by the file's absolute path, and the file's advisory lock (common::FileLock) against other
// processes. Under them it re-reads the log, and the history when another object or process
// rewrote it since this one read it, so neither entries nor undo states are lost.
//
// Undo and redo change the log and the history together through a journal
// (agents/.evolution_pending.json): a kill leaves both files old or, once the next object over
// the log has finished the step, both new.
//
// The public members mirror the object's in-memory copy; read them only from the thread that
// uses the object, or through the operations, which lock.
#pragma once

#include "common/file_lock.hpp"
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
    std::string _history_text() const;
    void _write_history();                                     // throws FileError
    void _record_state(const Json& list);                      // throws FileError (history)
    std::optional<common::FileLock> _hold(bool to_change) const;
    void _load_history();
    void _refresh();
    void _complete_journal();
    void _commit_step();  // writes log and history of an undo/redo; throws FileError

    std::mutex* _mutex;  // the file's process-wide mutex; never freed
    std::string _journal_path;
    std::string _root;  // the project folder, resolved
    common::FileSignature _history_sig;  // the history file as this object last read or wrote it
};

// Equality of JSON values as the log compares states: objects by their members regardless of
// order, numbers by value.
bool json_equal(const Json& a, const Json& b);

}  // namespace tarvik::agents
