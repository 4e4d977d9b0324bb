// The designation registry of one project: stable, hierarchical names for every module,
// class and function (P1M2C1F3), their revisions, and an append-only action log, kept in
// `designations.json` at the project root.
//
// Threads. The registry belongs to the UI thread, but the agent engine reads it and writes
// one member from its worker. Rather than asking every caller to marshal onto one thread,
// the registry carries its own (recursive) mutex:
//  - every public operation takes it for its whole duration, so operations are atomic with
//    respect to each other;
//  - code that walks `data` directly must hold `lock()` while it does; code that changes it
//    does so inside update(), which takes the locks in the one safe order (file lock, then
//    mutex). A save() made while holding lock() still writes, but without waiting for the
//    file lock: waiting there could deadlock with a worker's update().
//  - parsing Python source, the expensive part of a sync, happens before the mutex is taken,
//    so a worker's sync does not stall the UI thread for the length of a parse.
// Other processes. The IDE, a second window and tarvik-cli run from a git hook share the file.
// Every change is one locked read-modify-write (update()): it holds the file's advisory lock
// (common::FileLock), re-reads the file when another writer replaced it since this registry
// read it, applies its change to what is on disk now, and writes once. So no registration is
// lost and no number is handed out twice, whichever process writes last.
//
// Shape checks. A file that parses but does not have the registry's shape (a top-level array,
// "modules" that is not an object, a record without a text "id", a counter that is not an
// integer, ...) is treated exactly like a damaged one: set aside with backup_damaged and
// replaced by a fresh registry in memory. Only what the registry relies on is checked;
// annotation texts and members other parts add ("verified", "last_commit") may hold anything.
#pragma once

#include "common/chain.hpp"
#include "common/file_lock.hpp"
#include "common/json_io.hpp"
#include "common/pyast.hpp"
#include "project_model/registry_log.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik::common {
class StagedWrite;
}

namespace tarvik::project_model {

using common::Chain;
using common::ChainLink;
using common::Json;

inline constexpr const char* DESIGNATIONS_FILE = "designations.json";
inline constexpr const char* DESIGNATIONS_SCHEMA = "tarvik.designations/1";
extern const char* const DESIGNATIONS_NOTE;

// Folder names the open sequence's start-up scan skips (besides dot folders and __pycache__).
extern const std::vector<std::string> SCAN_SKIP_DIRS;

// The definitions that belong to a scope (module, class or function node), in order: its
// body's class/def/async def statements, looking through if/try/with/async with blocks
// (body, else, finally, then each except handler) but not into loops, match, try/except*
// or other definitions.
std::vector<const common::pyast::Node*> iter_defs(const common::pyast::Node& scope);

// Module key of a path: relative to root with "/" separators; "" when the path is outside
// root, is root itself, or lies under the top-level originals/, iterations/ or Snapshots/.
std::string module_key(const std::string& root, const std::string& path);
// True for names ending in ".py" or ".pyw": the only files the registry knows.
bool is_python_file(std::string_view name);

class DesignationManager;
class DefOutline;
class MappedRange;
struct JournalRead;
struct JournalRecord;
struct TextSink;
struct JournalHeader;

// What the start-up scan (reconcile, then reconcile_files) would do, decided without building
// the registry in memory: true when it would load without error, produce no note and write
// nothing. The registry file is still read and checked in full. For tools that scan trees
// which are usually unchanged (CI); any doubt answers false, and the caller runs the scan.
// Modules the scan would skip for their size get their notes in *skipped (see ScanReport).
bool scan_is_noop(const std::string& project_folder, const std::vector<std::string>& skip_dirs = SCAN_SKIP_DIRS,
                  std::vector<std::string>* skipped = nullptr);

// Line number (1-based) to the deepest live, registered designation covering it.
using LineMap = std::map<int, std::string>;
// Empty without a registry, a key, or a live record for the key. On a syntax error every line
// carries the module designation. Lines are counted like str.splitlines(), at least one.
LineMap designation_line_map(std::string_view source, const std::string& key, const DesignationManager* registry);
// The same over the caller's parse of `source`, for a caller that needs the parse itself too.
LineMap designation_line_map(std::string_view source, const common::pyast::ParseResult& parsed, const std::string& key,
                             const DesignationManager* registry);

// A designation in its full form with a copy of the record it names.
struct Designated {
    std::string designation;
    Json record;
};

// How a registry is opened. Commands that only read (graph, layout, recall, line maps) open it
// ReadOnly: a damaged file is reported and left alone; setting it aside belongs to writers.
enum class RegistryAccess { Write, ReadOnly };
// When a registry reads its file. Deferred: not in the constructor but at its first change or
// scan, under the registry's locks; until then `data` is a fresh registry and `load_error` is
// empty. For a window that paints before a large registry is read on a worker, and for
// commands that look at one module (see load_module).
enum class RegistryLoad { Now, Deferred };

// Progress of the start-up scan: files looked at so far, of how many.
using ScanProgress = std::function<void(std::size_t done, std::size_t total)>;

class DesignationManager {
public:
    using Mutex = std::recursive_mutex;
    using Lock = std::unique_lock<Mutex>;

    // Opens the registry of the project folder; never throws for a bad designations.json
    // (see load_error). Nothing is written until the first save. A writer also clears the
    // temporaries that killed runs left beside the file.
    explicit DesignationManager(const std::string& project_folder, RegistryAccess access = RegistryAccess::Write,
                                RegistryLoad load = RegistryLoad::Now);
    DesignationManager(const DesignationManager&) = delete;
    DesignationManager& operator=(const DesignationManager&) = delete;

    const std::string root;  // absolute project folder
    const std::string path;  // absolute path of designations.json
    std::string load_error;  // "" or the message of a failed load (set by the constructor)
    std::string write_error; // "" when the last write reached the disk, else why it did not
    std::string journal_note;  // "" or what was wrong with designations.journal at the last load
    // The registry; hold lock() to read or change it from outside. Its "log" holds only the
    // entries appended since the file was read: those read with it are kept apart, as text
    // (see log(); a large project's log would otherwise be a third of this in memory).
    Json data;

    // Holds the registry for a multi-step read.
    class Hold {
    public:
        explicit Hold(const DesignationManager& dm);
        ~Hold();
        Hold(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        Hold& operator=(Hold&&) = delete;

    private:
        const DesignationManager* _dm;
        Lock _lock;
    };
    [[nodiscard]] Hold lock() const;
    // A copy of `data`, taken under the lock (its "log" as described there).
    Json snapshot() const;
    // The whole registry as its file holds it, log included (a copy: costly on a large project).
    Json whole() const;
    // The whole action log, oldest first, parsed afresh. With `containing`, only the entries
    // whose compact JSON text (", " and ": " separators) contains it: a cheap filter for a
    // caller after one kind of entry, which still checks the entries it gets.
    Json log(std::string_view containing = {}) const;
    std::size_t log_size() const;
    // Change stamps, for views that keep what they made from an unchanged registry. Every change
    // of `data` through this registry (loads and reloads included) takes a new stamp from one
    // sequence for the whole process. A change confined to one module's record (a checkpoint
    // sync, an autosave's currency) stamps that module; any other stamps the whole registry.
    // Read them under lock().
    std::uint64_t generation() const { return _generation; }              // the latest stamp
    std::uint64_t whole_generation() const { return _whole_generation; }  // the latest beyond one module
    std::uint64_t module_generation(const std::string& key) const;       // the module's latest, or 0

    // Writes the whole registry as it is in memory, under the file lock. A failed write is
    // otherwise ignored (the in-memory registry stays ahead of the disk); the answer says
    // whether it reached the disk (write_error says why not). Changes belong in update().
    bool save();

    // One locked read-modify-write: takes the file lock, reloads `data` when another writer
    // replaced the file since it was read, runs `change` on it, and writes when `change`
    // answers true. Answers false only when a needed write failed (see write_error). Call it
    // without holding lock(): the file lock is always taken before the registry's mutex.
    bool update(const std::function<bool(Json& data)>& change);

    // Folds the journal of checkpoint saves into designations.json (one full write), so that
    // plain JSON readers see every save. True when nothing was pending or the write succeeded.
    // The IDE calls it when a project closes; a full write of any other change does it too.
    bool compact();
    // Saves journaled since the last full write (this process's and others' seen so far).
    std::size_t journal_pending() const { return _journal_records; }
    // Reads only what a look at one module needs: the module's record (with its journaled
    // saves) and the small top-level members, not the rest of a large registry. Only while the
    // registry has not read its file (RegistryLoad::Deferred); false when the file cannot be
    // read that way, and the caller then lets the full load happen (any other use of the
    // registry does it). Afterwards `data` holds that one module.
    bool load_module(const std::string& key);
    // Checkpoint save: registers/revises/renames/deletes the module's definitions. False on a
    // syntax error (nothing changes); the parser's message goes to *syntax_error when given.
    bool sync_module(const std::string& key, std::string_view source, std::string* syntax_error = nullptr);
    // Autosave: records only the content hash and the stale flag; writes only on a change.
    void update_current(const std::string& key, std::string_view source);
    // Full designation of the chain's record in the module (the module's own for an empty
    // chain). Deleted nested records are found too (look at "deleted"); a deleted module is not.
    std::optional<Designated> designation(const std::string& key, const Chain& chain) const;

    // Marks the module, or every module under the folder key, deleted; always saves.
    void mark_deleted_under(const std::string& key);
    // Marks live modules whose file is gone deleted; true when anything changed.
    bool reconcile();
    // Start-up scan: registers new and restored modules, records currency of the others.
    // Returns the notes ("registered new module: K", "stale (edited outside a checkpoint
    // save): K") in order.
    std::vector<std::string> reconcile_files(const std::vector<std::string>& skip_dirs = SCAN_SKIP_DIRS);
    // Whether the file was read (always, unless the load was deferred and nothing changed yet).
    // Read it under lock().
    bool loaded() const { return !_deferred; }
    // What opening a project does: reconcile() and reconcile_files() with one write at the
    // end, so a run killed half-way leaves the registry as it was. Parsing happens outside the
    // registry's mutex, so readers (the gutter) are served while a worker scans.
    struct ScanReport {
        bool deleted_any = false;        // reconcile() marked a vanished module deleted
        std::vector<std::string> notes;  // reconcile_files()'s notes
        // Modules over MAX_MODULE_BYTES, left unread ("not scanned: KEY is too large (...)"):
        // warnings for the console, not changes, so they cause no write.
        std::vector<std::string> skipped;
    };
    ScanReport open_scan(const std::vector<std::string>& skip_dirs = SCAN_SKIP_DIRS, const ScanProgress& progress = {});
    // Moves a module or every module under a folder key, keeping ids and history.
    void rename_path(const std::string& old_key, const std::string& new_key);
    // Logs an "iteration" entry and saves. `before_write`, when given, gets the registry's new
    // text under the file lock before it is written (for the copy kept beside the iteration);
    // when it throws, the entry is taken back and nothing is written.
    void log_iteration(const std::string& key, const std::string& iteration_name,
                       const std::function<void(const std::string& registry_text)>& before_write = {});

    // The module's live structure for annotation prompts, or nothing without a record.
    std::optional<Json> skeleton_for(const std::string& key) const;
    // Writes an LLM annotation reply into the module and its entities (members of unexpected
    // types are skipped one by one), renews the project's "updated" and saves. False when the
    // save did not reach the disk (write_error says why).
    bool apply_annotation(const std::string& key, const Json& reply);
    // The project-level reply: "description", "how_it_works", "outline" when present and not
    // null; saves (false as above). The project's "updated" stamp is left alone.
    bool apply_project_annotation(const Json& reply);

    // A fresh registry as a new project starts with.
    static Json fresh_registry(const std::string& project_name);

private:
    enum class ReadOutcome { Ok, Missing, Unreadable, Damaged };
    ReadOutcome _read_file(Json* out, std::string* problem, std::string* text = nullptr);
    void _load();
    void _reload_if_changed();
    bool _write();
    bool _mark_vanished_deleted(const std::string& ts);
    ScanReport _scan(const std::vector<std::string>& skip_dirs, bool deletions, const ScanProgress& progress);
    void _sync_parsed(const std::string& key, std::string_view source, const DefOutline& outline);
    bool _sync_focused(const std::string& key, std::string_view source, const DefOutline& outline);
    void _log(const std::string& ts, const std::string& action, const std::string& designation,
              const std::string& name, const std::string& module);
    Json* _module(const std::string& key);
    const Json* _module(const std::string& key) const;
    std::optional<Designated> _designation_ref(const std::string& key, const Chain& chain, const Json** rec) const;
    friend LineMap designation_line_map(std::string_view, const std::string&, const DesignationManager*);
    friend LineMap designation_line_map(std::string_view, const common::pyast::ParseResult&, const std::string&,
                                        const DesignationManager*);

    mutable Mutex _mutex;
    RegistryLog _log_head;  // the log's entries as the file held them, before data["log"]'s
    std::size_t _log_count() const;
    void _take_log();  // moves the just-read data["log"] into _log_head
    bool _deferred = false;  // the file is still to be read (RegistryLoad::Deferred)
    void _finish_deferred();
    std::uint64_t _generation = 0;
    std::uint64_t _whole_generation = 0;
    std::unordered_map<std::string, std::uint64_t> _module_generations;
    std::string _only_module;  // set by a change to one module's record inside update()
    void _touch();
    void _touch_module(const std::string& key);
    bool _held_outside() const;  // this thread holds lock()
    std::optional<common::FileLock> _hold_file() const;
    mutable std::string _lock_refused;  // why the last _hold_file found the lock file unusable
    const bool _read_only;
    common::FileSignature _disk_sig;  // the file as this registry last read or wrote it
    std::size_t _last_text_size = 0;  // reserve hint for the next save's text
    std::optional<std::string> _pending_text;  // text already made for the next write
    // The file's text when `data` is exactly what it parses to (else empty): a sync then
    // writes by splicing its module into it (see registry_splice.hpp).
    std::string _base_text;
    bool _base_valid = false;
    std::string _splice_key;  // the one module the change being written synced

    // The journal of checkpoint saves (see registry_journal.hpp). Used once the registry's text
    // is large enough that rewriting it costs more than a save should.
    const std::string _journal_path;
    common::FileSignature _journal_sig;  // the journal as this registry last read or wrote it
    std::size_t _journal_end = 0;        // where its last sound line ends
    bool _journal_live = false;          // it exists with a header for the base on disk
    std::size_t _journal_records = 0;    // records in it that the base does not hold
    std::size_t _journal_bytes = 0;      // its size
    std::size_t _log_before = 0;         // the log's length before the change being written
    bool _journal_wanted() const;
    bool _append_journal(const std::string& key);
    void _read_journal_into_data();
    bool _put_text(std::string text, std::size_t log_count, long long next_module);
    bool _put_staged(common::StagedWrite& staged,
                     const std::function<std::optional<JournalHeader>(const common::FileSignature&)>& index,
                     std::string* text);
    void _drop_base_text();
    bool _focused_part(const std::string& key, Json* part, std::size_t* log_end, JournalRead* jr,
                       MappedRange* record_text = nullptr);
    bool _sync_record_text(const std::string& key, std::string_view source, const DefOutline& outline);
    bool _fold_record_text(const JournalRead& journal, const JournalRecord& r, std::size_t log_count,
                           std::string_view log_text, const std::function<void(TextSink&)>& write_record);
};

}  // namespace tarvik::project_model
