// The registry's journal: checkpoint saves of single modules appended beside designations.json,
// so that a save costs what its module costs instead of a rewrite of the whole registry.
//
// designations.journal is a text of lines "<16 hex digits> <compact JSON>\n", the digits being
// a 64-bit FNV-1a of the JSON. The first line is the header: the signature of the
// designations.json it extends (the base), the base's log length and module counter, and where
// each module's record and the "project" member sit in the base's text (so one module can be
// read without parsing the rest). Every further line is either
//   - a module record: the module's whole record after a save, the project's "updated" stamp,
//     the module counter, and the log entries the save appended, with the log position of the
//     first one; or
//   - a rebase marker: "the base is about to become the file with this signature", written by
//     a full write just before it renames its new designations.json into place.
//
// Reading stops at the first line that is torn or fails its check (a writer killed mid-line):
// what precedes it is sound, and whatever follows was never acknowledged as saved.
//
// Replaying is idempotent: a module record replaces the module's, the counter takes the larger
// value, and a log entry is appended only when the log is shorter than its position. So a
// journal replayed onto a base that already holds it (a full write killed between its rename
// and the journal's reset) changes nothing; the rebase marker lets readers skip it outright.
#pragma once

#include "common/file_lock.hpp"
#include "common/json_io.hpp"
#include "project_model/text_sink.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik::project_model {

inline constexpr const char* JOURNAL_FILE = "designations.journal";
inline constexpr const char* JOURNAL_SCHEMA = "tarvik.designations-journal/1";

// Below this size a registry is rewritten whole on every save: that costs no more than a
// journal line, and designations.json stays current for every reader.
inline constexpr std::size_t JOURNAL_FROM_BYTES = std::size_t(1) << 20;
// A journal this long (against its base's size) is folded in by the next save: replaying it
// on every load would otherwise come to cost more than the rewrite.
inline std::size_t journal_compact_at(std::size_t base_size) {
    return std::max<std::size_t>(std::size_t(8) << 20, base_size / 8);
}

struct JournalSpan {
    std::size_t begin = 0, end = 0;
};

struct JournalHeader {
    common::FileSignature base;  // the designations.json this journal extends
    std::size_t log_count = 0;   // the base's log length
    long long next_module = 1;   // the base's module counter
    JournalSpan project;         // the base's "project" value
    std::unordered_map<std::string, JournalSpan> modules;  // each module record in the base
};

struct JournalRecord {
    std::string key;
    common::Json record;  // the module's whole record after the save
    std::optional<std::string> updated;  // the project's "updated" stamp, when the save set it
    long long next_module = 1;
    std::size_t log_from = 0;  // log position of the first entry of `log`
    common::Json log = common::Json::array();
    // Where the record's value sits in the journal file, when the reader was asked to leave it
    // unparsed (`record` is then null).
    std::optional<JournalSpan> text;
};

struct JournalRead {
    bool exists = false;
    std::optional<JournalHeader> header;  // nothing when absent, damaged or of another version
    std::vector<JournalRecord> records;   // in order, up to the first unsound line
    std::optional<common::FileSignature> rebase;  // a full write's marker, when one was reached
    bool other_keys = false;        // with `only_key`: records of other modules were skipped
    long long max_next_module = 0;  // over every record read, skipped ones included
    std::size_t log_end = 0;        // the log length the records reach, skipped ones included
    std::size_t sound_end = 0;  // bytes up to the end of the last sound line
    std::size_t size = 0;       // bytes in the file
    common::FileSignature sig;  // the journal file as read
    std::string problem;        // why reading stopped early ("" when it read to the end)
};

// Reads the journal. With `from` > 0 the header is assumed read and only lines from that byte
// on are taken (the tail another writer appended since). With `only_key`, records of other
// modules are skipped without being parsed; with `unparsed` too, that module's records are
// not parsed either but located (JournalRecord::text), when their lines are in the writer's
// form, for a reader of the record's text.
JournalRead read_journal(const std::string& path, std::size_t from = 0, const std::string* only_key = nullptr,
                         bool unparsed = false);

// Whether the journal's records are already part of `base_now` (a full write put them there),
// in which case they must not be replayed.
bool journal_in_base(const JournalRead& j, const common::FileSignature& base_now);

// Applies one record to a whole registry (or to a registry holding only that module). The
// entries of data["log"] are the log's from position `log_base` on (those before it are kept
// elsewhere).
void apply_journal_record(common::Json& data, const JournalRecord& r, std::size_t log_base = 0);

// The header of a fresh journal for the base text just written (or read) with signature `sig`.
// Nothing when the text is not in the writer's form (then no index can be vouched for).
std::optional<JournalHeader> index_registry_text(std::string_view text, const common::FileSignature& sig,
                                                 std::size_t log_count, long long next_module);

// Replaces the journal with a header and no records (atomic: a rename). Throws common::FileError.
void write_journal_header(const std::string& path, const JournalHeader& h);
// Appends one line and syncs it before answering; `sound_end` is where the last sound line
// ended (a torn tail from a killed writer is cut off first). Answers the new end. Throws
// common::FileError.
std::size_t append_journal_record(const std::string& path, std::size_t sound_end, const JournalRecord& r);
// The same for a record made as it is written: `log_text` holds the save's log entries (compact,
// separated by ", "), and `write_record` puts the record's compact text into the sink.
std::size_t append_journal_record(const std::string& path, std::size_t sound_end, const JournalRecord& r,
                                  std::size_t log_count, std::string_view log_text,
                                  const std::function<void(TextSink&)>& write_record);
std::size_t append_journal_rebase(const std::string& path, std::size_t sound_end, const common::FileSignature& base);

}  // namespace tarvik::project_model
