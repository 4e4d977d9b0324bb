#include "agents/evolution.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/file_lock.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik::agents {

namespace {

// One mutex per log file for the life of the process. Entries are never removed: an object may
// outlive any count of others over the same file, and a mutex's address must stay valid.
std::mutex* mutex_for(const std::string& abs_path) {
    static std::mutex registry_guard;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard<std::mutex> lock(registry_guard);
    auto& slot = registry[abs_path];
    if (!slot) slot = std::make_unique<std::mutex>();
    return slot.get();
}

// The key of the registry: absolute, with symlinks in the existing part resolved, so that two
// spellings of one project folder share a mutex.
std::string canonical_path(const std::string& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(p), ec);
    fs::path canon = fs::weakly_canonical(abs, ec);
    return (ec ? abs.lexically_normal() : canon).string();
}

// One of the log's files, read only while it stays inside the project (the log goes into
// prompts). One over the size limit, or a link leading out, reads as "", which every reader
// here takes for a damaged file.
std::optional<std::string> state_text(const std::string& root, const std::string& path) {
    auto read = common::read_project_file(root, fs::path(path).lexically_relative(root).string());
    if (!read.text && !read.problem.empty()) return std::string();
    return std::move(read.text);
}

std::string message_with_count(const char* head, std::size_t n) {
    return std::string(head) + std::to_string(n) + " evolution entries";
}

}  // namespace

bool json_equal(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto jt = b.find(it.key());
            if (jt == b.end() || !json_equal(it.value(), *jt)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    return a == b;  // nlohmann compares integers and floats by value
}

EvolutionLog::EvolutionLog(const std::string& project_folder) {
    common::guard_project_writes(project_folder);
    // Only the project folder is resolved: agents/ as a link must stay visible to the write
    // guard, which refuses it when it leads out of the project.
    _root = canonical_path(project_folder);
    path = (fs::path(_root) / "agents" / "evolution.json").string();
    history_path = (fs::path(path).parent_path() / "evolution_history.json").string();
    _journal_path = (fs::path(path).parent_path() / ".evolution_pending.json").string();
    _mutex = mutex_for(path);

    std::lock_guard<std::mutex> lock(*_mutex);
    auto hold = _hold(false);
    if (hold) {
        common::remove_stale_temporaries(path);
        common::remove_stale_temporaries(history_path);
        common::remove_stale_temporaries(_journal_path);
        _complete_journal();
    }
    FileState st;
    entries = _read_log(&st);
    _load_history();
    if (states.empty() || !json_equal(states[static_cast<std::size_t>(cursor)], entries)) {
        try {
            _record_state(entries);
        } catch (const common::FileError&) {
            // Readers (the Verify tab, pitfalls) must work on a read-only project too.
        }
    }
}

// nullopt in a read-only project, where nothing will be written anyway. A lock file that is
// there but cannot serve throws for a change; an opening reader goes on without the tidying
// that needs the lock.
std::optional<common::FileLock> EvolutionLog::_hold(bool to_change) const {
    try {
        return common::FileLock::try_hold(path);
    } catch (const common::LockRefused&) {
        if (to_change) throw;
        return std::nullopt;
    }
}

void EvolutionLog::_load_history() {
    states.clear();
    cursor = -1;
    _history_sig = common::FileSignature::of(history_path);
    auto text = state_text(_root, history_path);
    if (!text) return;
    Json h;
    bool parsed = true;
    try {
        h = common::parse_json(*text);
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) common::backup_damaged(history_path);
    auto s = h.is_object() ? h.find("states") : h.end();
    auto c = h.is_object() ? h.find("cursor") : h.end();
    if (parsed && h.is_object() && s != h.end() && c != h.end() && s->is_array() && c->is_number_integer()) {
        bool all_arrays = true;
        for (const Json& state : *s) all_arrays = all_arrays && state.is_array();
        const long long cur = c->get<long long>();
        if (all_arrays && cur >= 0 && cur < static_cast<long long>(s->size())) {
            for (const Json& state : *s) states.push_back(state);
            cursor = static_cast<int>(cur);
        }
    }
}

// Under both locks, before any read-modify-write: finish a step a killed process began, and
// take up the history another object or process wrote since this one read it.
void EvolutionLog::_refresh() {
    _complete_journal();
    if (common::FileSignature::of(history_path) != _history_sig) _load_history();
}

// A step that moves the cursor changes the log and the history together. It is first written
// whole to the journal (the new history; the log is its state at the cursor), then to the two
// files, then the journal goes. A kill before the journal is in place leaves both files old;
// after it, the next object over the log finishes the step, so both end new.
void EvolutionLog::_complete_journal() {
    auto text = state_text(_root, _journal_path);
    if (!text) return;
    Json j;
    try {
        j = common::parse_json(*text);
    } catch (const std::exception&) {
    }
    auto s = j.is_object() ? j.find("states") : j.end();
    auto c = j.is_object() ? j.find("cursor") : j.end();
    if (s != j.end() && c != j.end() && s->is_array() && c->is_number_integer() && c->get<long long>() >= 0 &&
        c->get<long long>() < static_cast<long long>(s->size()) && (*s)[c->get<std::size_t>()].is_array()) {
        try {
            FileState st;
            (void)_read_log(&st);
            _write_log((*s)[c->get<std::size_t>()], st);
            common::atomic_write(history_path, *text);
        } catch (const common::FileError&) {
            return;  // kept for the next try
        }
    }
    ::unlink(_journal_path.c_str());
}

void EvolutionLog::_commit_step() {
    const std::string history = _history_text();
    common::atomic_write(_journal_path, history);
    FileState st;
    (void)_read_log(&st);
    _write_log(entries, st);
    common::atomic_write(history_path, history);
    _history_sig = common::FileSignature::of(history_path);
    ::unlink(_journal_path.c_str());
}

Json EvolutionLog::_read_log(FileState* state) const {
    std::error_code ec;
    *state = FileState::Missing;
    if (!fs::exists(path, ec)) return Json::array();
    auto text = state_text(_root, path);
    if (!text) return Json::array();  // unreadable: nothing to set aside either
    try {
        Json j = common::parse_json(*text);
        if (j.is_array()) {
            *state = FileState::Array;
            return j;
        }
    } catch (const std::exception&) {
    }
    *state = FileState::Damaged;
    return Json::array();
}

void EvolutionLog::_write_log(const Json& list, FileState state) const {
    // A hand-damaged log is evidence the user may want back; never overwrite it silently.
    if (state == FileState::Damaged) common::backup_damaged(path);
    common::atomic_write_json(path, list);
}

std::string EvolutionLog::_history_text() const {
    Json h = Json::object();
    h["cursor"] = cursor;
    Json arr = Json::array();
    for (const Json& s : states) arr.push_back(s);
    h["states"] = std::move(arr);
    return common::dump_json(h, 2);
}

void EvolutionLog::_write_history() {
    common::atomic_write(history_path, _history_text());
    _history_sig = common::FileSignature::of(history_path);
}

void EvolutionLog::_record_state(const Json& list) {
    if (cursor + 1 < static_cast<int>(states.size())) states.resize(static_cast<std::size_t>(std::max(cursor + 1, 0)));
    if (states.empty() || !json_equal(states.back(), list)) states.push_back(list);
    if (states.size() > MAX_STATES) states.erase(states.begin(), states.end() - MAX_STATES);
    cursor = static_cast<int>(states.size()) - 1;
    _write_history();
}

void EvolutionLog::append(Json entry) {
    if (!entry.is_object()) entry = Json::object();
    if (!entry.contains("ts")) entry["ts"] = common::now_iso();

    std::lock_guard<std::mutex> lock(*_mutex);
    auto hold = _hold(true);
    _refresh();
    FileState st;
    entries = _read_log(&st);
    entries.push_back(std::move(entry));
    try {
        _write_log(entries, st);
    } catch (const common::FileError&) {
        // The entry stays in memory and history; the next append starts from the file again.
    }
    try {
        _record_state(entries);
    } catch (const common::FileError&) {
    }
}

std::string EvolutionLog::pitfalls(const std::string& designation, int k) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(*_mutex);
        std::vector<std::string> seen;
        for (const Json& e : entries) {
            if (!e.is_object()) continue;
            auto d = e.find("designation");
            if (d == e.end() || !d->is_string() || d->get_ref<const std::string&>() != designation) continue;
            auto v = e.find("verdict");
            if (v == e.end() || !v->is_string()) continue;
            const std::string& verdict = v->get_ref<const std::string&>();
            if (verdict != "fail" && verdict != "repair" && verdict != "discarded") continue;
            std::string reason = common::cp_prefix(common::trim(common::json_str(e, "verdict_reason")), 160);
            if (reason.empty() || std::find(seen.begin(), seen.end(), reason) != seen.end()) continue;
            seen.push_back(reason);
            lines.push_back("- " + reason);
        }
    }
    if (lines.empty()) return "(no recorded pitfalls)";
    std::size_t from = (k > 0 && static_cast<std::size_t>(k) < lines.size()) ? lines.size() - static_cast<std::size_t>(k) : 0;
    return common::join(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()), "\n");
}

std::optional<std::string> EvolutionLog::compact(std::size_t keep) {
    std::lock_guard<std::mutex> lock(*_mutex);
    auto hold = _hold(true);
    _refresh();
    FileState st;
    entries = _read_log(&st);
    if (entries.size() <= keep) return std::nullopt;

    const std::size_t cut = entries.size() - keep;
    Json archived = Json::array(), kept = Json::array();
    for (std::size_t i = 0; i < entries.size(); ++i) (i < cut ? archived : kept).push_back(entries[i]);

    // Two compactions within one second must not overwrite each other's archive.
    const fs::path folder = fs::path(path).parent_path();
    const std::string stamp = common::file_stamp();
    fs::path archive = folder / ("evolution_archive_" + stamp + ".json");
    std::error_code ec;
    for (int n = 2; fs::exists(archive, ec); ++n)
        archive = folder / ("evolution_archive_" + stamp + "_" + std::to_string(n) + ".json");
    try {
        common::atomic_write_json(archive.string(), archived);
        _write_log(kept, st);
    } catch (const common::FileError&) {
        return std::nullopt;
    }
    entries = std::move(kept);
    return archive.string();
}

std::pair<bool, std::string> EvolutionLog::undo() {
    std::lock_guard<std::mutex> lock(*_mutex);
    auto hold = _hold(true);
    _refresh();
    FileState st;
    Json live = _read_log(&st);
    if (cursor < 0 || static_cast<std::size_t>(cursor) >= states.size() ||
        !json_equal(live, states[static_cast<std::size_t>(cursor)]))
        _record_state(live);
    entries = std::move(live);
    if (cursor <= 0) return {false, "Nothing to undo"};
    --cursor;
    entries = states[static_cast<std::size_t>(cursor)];
    _commit_step();
    return {true, message_with_count("Restored ", entries.size())};
}

std::pair<bool, std::string> EvolutionLog::redo() {
    std::lock_guard<std::mutex> lock(*_mutex);
    auto hold = _hold(true);
    _refresh();
    if (cursor < 0 || cursor + 1 >= static_cast<int>(states.size())) return {false, "Nothing to redo"};
    ++cursor;
    entries = states[static_cast<std::size_t>(cursor)];
    _commit_step();
    return {true, message_with_count("Reapplied ", entries.size())};
}

}  // namespace tarvik::agents
