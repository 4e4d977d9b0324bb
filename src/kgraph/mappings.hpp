// Connection mappings: short human rows saying which parts of the code do what ("request
// routing" -> "app/server.py :: Router.route, dispatch — maps paths to handlers"), kept per
// project in kg_mappings.json, edited in the graph window, generated module by module by the
// LLM, exported as Markdown or JSON, and recalled by graph memory.
//
// Everything here is free of widgets; the generation loop runs on whatever thread calls it and
// reports through a callback, so the window, the command line and tests drive the same code.
#pragma once

#include "common/json_io.hpp"
#include "common/llm_client.hpp"
#include "kgraph/state_file.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::kgraph {

using common::Json;

inline constexpr const char* MAPPINGS_FILE = "kg_mappings.json";
inline constexpr std::size_t MAX_MAP_SRC = 30000;
inline constexpr const char* MAP_SYSTEM = "Respond ONLY with JSON.";
extern const char* const MAP_PROMPT;

struct MappingRow {
    std::string functionality;  // the row's identity
    std::string mapping;
    bool operator==(const MappingRow&) const = default;
};

// Rows of a parsed kg_mappings.json; nullopt when it is not an array of objects whose
// "functionality" and "mapping" are text (or absent/null).
std::optional<std::vector<MappingRow>> rows_from_json(const Json& doc);
Json rows_to_json(const std::vector<MappingRow>& rows);

// The rows of `kg_mappings.json` in the project folder. A file that is missing, unreadable, not
// JSON, not an array of objects, or whose "functionality"/"mapping" members are neither text nor
// null gives no rows at all: a half-read file would recall a misleading subset.
std::vector<MappingRow> load_mapping_rows(const std::string& project_folder);

// "| Functionality | Mapping |", "| --- | --- |", then one line per row, each ended by LF.
// A cell's text is escaped so that it stays one cell: "\" and "|" get a backslash and line
// breaks become "<br>". Rendered, the cell reads as the user wrote it; raw, a row can never
// add a row or a column, whatever a project's file holds.
std::string mappings_markdown(const std::vector<MappingRow>& rows);
// The plain listing: "functionality: mapping", one line per row. "\", line breaks and other
// control characters are shown escaped ("\\", "\n", "\r", "\x1b"), so a row stays one
// line and a project's text cannot drive the terminal.
std::string mappings_listing(const std::vector<MappingRow>& rows);

class MappingStore {
public:
    explicit MappingStore(const std::string& project_folder);

    // Rows from the file; none when it is missing or damaged (damaged() then tells).
    void load();
    // Writes the rows; a failure is kept in last_error() rather than thrown, since a store
    // edit must never take the window down.
    bool save();
    // The first row with that functionality takes the mapping, or a new row is appended; saves.
    bool upsert(const std::string& functionality, const std::string& mapping);
    // Drops every row with that functionality; saves (also when nothing matched).
    bool remove(const std::string& functionality);

    const std::vector<MappingRow>& rows() const { return _rows; }
    const std::string& path() const { return _file.path(); }
    bool damaged() const { return _file.status() == JsonStateFile::Status::Damaged; }
    // Base name of the copy made of a damaged file by the first save, or "".
    const std::string& set_aside() const { return _file.set_aside(); }
    const std::string& last_error() const { return _error; }

private:
    JsonStateFile _file;
    std::vector<MappingRow> _rows;
    std::string _error;
};

// MAP_PROMPT for one module, its source cut to MAX_MAP_SRC characters.
std::string map_prompt(const std::string& module_key, const std::string& source);

// Rows of one reply: every entry of "mappings" that is an object with a non-empty
// "functionality"; a missing "mapping" gives an empty one. Throws what extract_json throws.
std::vector<MappingRow> rows_from_reply(const std::string& reply);

// Starts one chat call (start_api_chat's shape); tests and the IDE pass their own.
using ChatStarter = std::function<std::shared_ptr<common::LlmCall>(Json cfg, Json messages, std::string system)>;

struct GenerationEvent {
    enum class Kind {
        Rows,     // one module done: its rows (possibly none)
        Skipped,  // the module's file could not be read
        Failed,   // the run ended at this module; `error` says why
        Stopped,  // the stop flag was raised; the run ended before this module was done
        End,      // always last
    };
    Kind kind = Kind::End;
    std::string module;
    std::vector<MappingRow> rows;
    std::string error;
    common::Usage usage;  // of this module's request (Rows only)
    common::Cost cost;
};

// One request per module in order, each waited for in slices against `stop`. Every module's
// rows are posted as soon as they are in, so a failure later in the run keeps what earlier
// modules gave. Ends with exactly one End event.
void generate_mappings(const std::string& project_folder, const std::vector<std::string>& modules, const Json& cfg,
                       const ChatStarter& chat, const std::atomic<bool>& stop,
                       const std::function<void(GenerationEvent)>& post);

}  // namespace tarvik::kgraph
