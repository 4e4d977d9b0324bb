/*
 * Exercises the evolution log under agents/. Each append writes the whole entry list to
 * evolution.json and adds a snapshot to evolution_history.json, and that file's cursor and states
 * drive undo and redo. The helpers read both files back as JSON, so each case checks what reached
 * disk rather than only the object's fields. The cases cover the snapshot cap, damaged files moved
 * aside, many objects and threads sharing one file, a pending journal finished by the next object,
 * compaction into archives, pitfall extraction, and order-blind JSON comparison.
 */
#include "agents/evolution.hpp"

#include "common/json_io.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

using namespace tarvik::agents;
using tarvik::common::dump_json;
using tarvik::common::Json;
using tarvik::common::parse_json;
using tarvik::testing::TempProject;

namespace fs = std::filesystem;

namespace {

// Builds one builder record. Verdict and verdict_reason are the fields pitfalls() reads, and
// designation ties the record to one file.
Json entry(const std::string& job, const std::string& designation = "main.py", const std::string& verdict = "pass",
           const std::string& reason = "") {
    // The keys start with run so the first test can check that append keeps the writer's key order
    // and adds ts last.
    return Json{{"run", ""},
                {"agent", "builder"},
                {"level", "file"},
                {"designation", designation},
                {"job", job},
                {"verdict", verdict},
                {"verdict_by", "oracle"},
                {"verdict_reason", reason}};
}

Json log_file(const TempProject& p) { return parse_json(p.read("agents/evolution.json")); }
Json history_file(const TempProject& p) { return parse_json(p.read("agents/evolution_history.json")); }

// Lists the names in agents/ that begin with prefix (rfind at position 0 is a starts-with test),
// sorted so results do not depend on directory order.
std::vector<std::string> files_matching(const TempProject& p, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(p.path("agents")))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(EvolutionLog, FirstAppendCreatesLogAndTwoStateHistory) {
    TempProject p;
    {
        // The inner scope ends this object before the files are read, so the checks see only what
        // was written to disk.
        EvolutionLog log(p.root());
        log.append(entry("1 change(s) applied"));
    }
    const Json log = log_file(p);
    ASSERT_EQ(log.size(), 1u);
    std::vector<std::string> keys;
    // Taking front and back only means something if Json keeps insertion order. Sorted keys would
    // put agent first, not run.
    for (auto& [k, v] : log[0].items()) keys.push_back(k);
    EXPECT_EQ(keys.back(), "ts");
    EXPECT_EQ(keys.front(), "run");
    // The stamp has seconds precision and no zone suffix, so regex_match must match the whole
    // string.
    EXPECT_TRUE(std::regex_match(log[0]["ts"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")));

    const Json h = history_file(p);
    EXPECT_EQ(h.begin().key(), "cursor");
    EXPECT_EQ(h["cursor"], 1);
    // A first append leaves two states: the empty log before it and the one-entry log after it.
    // Cursor 1 points at the latter.
    EXPECT_EQ(h["states"], (Json{Json::array(), log}));

    // A writer's own "ts" is kept where it stands.
    EvolutionLog again(p.root());
    Json e = {{"ts", "2024-01-01T00:00:00"}, {"job", "x"}};
    // This is a second object over the same files, so the entry lands at index 1, stored
    // unchanged.
    again.append(e);
    EXPECT_EQ(log_file(p)[1], e);
}

TEST(EvolutionLog, UndoRedoAndTheRedoBranch) {
    TempProject p;
    EvolutionLog log(p.root());
    EXPECT_EQ(log.undo(), std::make_pair(false, std::string("Nothing to undo")));
    log.append(entry("first"));
    log.append(entry("second"));
    // Undo moves the cursor from 2 to 1 and writes state 1 back. The message counts the entries in
    // the restored state, not the entries removed.
    EXPECT_EQ(log.undo(), std::make_pair(true, std::string("Restored 1 evolution entries")));
    EXPECT_EQ(log_file(p).size(), 1u);
    EXPECT_EQ(log.entries.size(), 1u);
    // Redo moves the cursor back to 2, so the message reports the two entries of that state.
    EXPECT_EQ(log.redo(), std::make_pair(true, std::string("Reapplied 2 evolution entries")));
    EXPECT_EQ(log_file(p)[1]["job"], "second");
    EXPECT_EQ(log.redo(), std::make_pair(false, std::string("Nothing to redo")));

    EXPECT_TRUE(log.undo().first);
    log.append(entry("third"));  // discards the redo branch
    EXPECT_EQ(log.redo(), std::make_pair(false, std::string("Nothing to redo")));
    EXPECT_EQ(log_file(p).size(), 2u);
    EXPECT_EQ(log_file(p)[1]["job"], "third");

    // A later object picks the history up from the file.
    EvolutionLog other(p.root());
    // The cursor comes from evolution_history.json, not from the first object's memory.
    EXPECT_EQ(other.cursor, log.cursor);
    // Because of that shared cursor, other can undo third and bring back the one-entry state.
    EXPECT_EQ(other.undo(), std::make_pair(true, std::string("Restored 1 evolution entries")));
}

TEST(EvolutionLog, UndoFirstRecordsAHandEditedLog) {
    TempProject p;
    EvolutionLog log(p.root());
    log.append(entry("a"));
    Json edited = log_file(p);
    edited.push_back(Json{{"job", "typed by the user"}});
    // The file changes behind the object's back, so the next step has to notice that it no longer
    // matches the current state.
    p.write("agents/evolution.json", dump_json(edited));
    // The edit becomes a state of its own, so undo goes back to the log before it...
    EXPECT_EQ(log.undo(), std::make_pair(true, std::string("Restored 1 evolution entries")));
    // ...and redo brings the user's text back.
    EXPECT_EQ(log.redo(), std::make_pair(true, std::string("Reapplied 2 evolution entries")));
    // The redo restores the hand-typed entry byte for byte, not a re-serialised copy of the
    // object's entries.
    EXPECT_EQ(log_file(p), edited);
}

TEST(EvolutionLog, HistoryKeepsSixtyStates) {
    TempProject p;
    EvolutionLog log(p.root());
    // 65 appends would give 66 states, with the empty one included. The cap of 60 drops the six
    // oldest.
    for (int i = 0; i < 65; ++i) log.append(Json{{"job", std::to_string(i)}});
    const Json h = history_file(p);
    EXPECT_EQ(h["states"].size(), 60u);
    // Cursor 59 is the last index of the 60 kept states.
    EXPECT_EQ(h["cursor"], 59);
    EXPECT_EQ(h["states"][0].size(), 6u);  // states for 0..5 entries fell off
    int undos = 0;
    while (log.undo().first) ++undos;
    // 59 undos reach state 0, the oldest kept, which holds six entries. One more undo reports
    // nothing to undo.
    EXPECT_EQ(undos, 59);
    EXPECT_EQ(log_file(p).size(), 6u);
}

TEST(EvolutionLog, DamagedFilesAreSetAsideNotLost) {
    TempProject p;
    // This is truncated JSON that cannot parse.
    p.write("agents/evolution.json", "[{\"job\": \"half");
    // The history itself parses, but a cursor of 5 over a single state fails validation.
    p.write("agents/evolution_history.json", "{\"cursor\": 5, \"states\": [[]]}");  // cursor out of range
    EvolutionLog log(p.root());
    EXPECT_TRUE(log.entries.empty());
    EXPECT_EQ(log.cursor, 0);
    // Both files are rejected, so the object starts as if fresh: no entries, one empty state and
    // cursor 0.
    EXPECT_EQ(log.states.size(), 1u);
    log.append(entry("after damage"));
    // The append rewrites the damaged log, so only the new entry remains.
    EXPECT_EQ(log_file(p).size(), 1u);
    const auto copies = files_matching(p, "evolution.json.corrupt_");
    ASSERT_EQ(copies.size(), 1u);
    // The unreadable log is kept aside with its exact original bytes.
    EXPECT_EQ(p.read("agents/" + copies[0]), "[{\"job\": \"half");
}

TEST(EvolutionLog, ObjectsOverOneFileNeverLoseEntries) {
    TempProject p;
    // 4 threads times 15 appends, plus the final one, gives 61 entries expected.
    constexpr int THREADS = 4, EACH = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) {
                // A fresh object each time, as the windows make them, and one long-lived per thread.
                EvolutionLog(p.root()).append(Json{{"job", "t" + std::to_string(t) + "-" + std::to_string(i)}});
            }
        });
    EvolutionLog long_lived(p.root());  // created before most appends: must re-read, not overwrite
    for (auto& th : threads) th.join();
    // If long_lived wrote its stale view, the 60 thread entries would vanish and the count would
    // drop to 1.
    long_lived.append(Json{{"job", "last"}});

    const Json log = log_file(p);
    std::set<std::string> jobs;
    for (const Json& e : log) jobs.insert(e["job"].get<std::string>());
    EXPECT_EQ(log.size(), static_cast<std::size_t>(THREADS * EACH + 1));
    // Distinct job names equal to the entry count means no entry was duplicated or overwritten by
    // a concurrent writer.
    EXPECT_EQ(jobs.size(), log.size());
    EXPECT_EQ(log.back()["job"], "last");
}

// Two objects over one log (the Edit menu's and the Agent Workspace's): each step starts from
// the history the other wrote, so an undo never brings back what the other just undid, and
// an interrupted step is finished by the next object.
TEST(EvolutionLog, StepsOfAnotherObjectAreTakenUp) {
    TempProject p;
    EvolutionLog a(p.root()), b(p.root());
    a.append(entry("one"));
    b.append(entry("two"));
    EXPECT_EQ(b.undo(), (std::pair<bool, std::string>{true, "Restored 1 evolution entries"}));
    // a starts from b's history (cursor 1), so it undoes to state 0 with zero entries instead of
    // restoring one.
    EXPECT_EQ(a.undo(), (std::pair<bool, std::string>{true, "Restored 0 evolution entries"}));
    EXPECT_EQ(log_file(p), Json::array());
    EXPECT_EQ(b.redo(), (std::pair<bool, std::string>{true, "Reapplied 1 evolution entries"}));
    // a's redo starts from b's cursor 1 and moves to 2.
    EXPECT_EQ(a.redo(), (std::pair<bool, std::string>{true, "Reapplied 2 evolution entries"}));
    // Undo and redo only move the cursor, so three states remain: empty, one entry and two
    // entries.
    EXPECT_EQ(history_file(p)["states"].size(), 3u);

    // A step killed after its journal was written: the log still old, the history still old.
    Json pending = history_file(p);
    pending["cursor"] = 1;
    // The journal is the history as it would be after an undo to cursor 1.
    p.write("agents/.evolution_pending.json", dump_json(pending));
    EvolutionLog c(p.root());
    EXPECT_EQ(c.cursor, 1);
    EXPECT_EQ(log_file(p).size(), 1u);
    EXPECT_EQ(history_file(p)["cursor"], 1);
    // Constructing c applies the journal. The cursor becomes 1, the log is rewritten to state 1's
    // single entry, the history is saved and the journal is deleted.
    EXPECT_FALSE(p.exists("agents/.evolution_pending.json"));
    EXPECT_EQ(c.states.size(), 3u);  // the redo state survived
}

TEST(EvolutionLog, CompactMovesOldestEntriesToArchives) {
    TempProject p;
    EvolutionLog log(p.root());
    for (int i = 0; i < 10; ++i) log.append(Json{{"job", std::to_string(i)}});
    // With exactly ten entries and a keep of ten, nothing moves, so no archive is written and
    // nullopt is returned.
    EXPECT_FALSE(log.compact(10).has_value());
    EXPECT_TRUE(files_matching(p, "evolution_archive_").empty());

    // Keeping the newest 4 of 10 moves the 6 oldest, jobs 0 through 5, into an archive in
    // oldest-first order.
    auto archive = log.compact(4);
    ASSERT_TRUE(archive.has_value());
    // The archive name carries an eight-digit and a six-digit stamp joined by a dash.
    EXPECT_TRUE(std::regex_match(fs::path(*archive).filename().string(),
                                 std::regex(R"(evolution_archive_\d{8}-\d{6}\.json)")))
        << *archive;
    const Json archived = parse_json(p.read("agents/" + fs::path(*archive).filename().string()));
    ASSERT_EQ(archived.size(), 6u);
    EXPECT_EQ(archived[0]["job"], "0");
    EXPECT_EQ(archived[5]["job"], "5");
    const Json kept = log_file(p);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0]["job"], "6");
    // The in-memory entries are replaced too, not only the file.
    EXPECT_EQ(log.entries, kept);

    // A second compaction in the same second gets its own archive.
    auto second = log.compact(1);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *archive);
    EXPECT_EQ(files_matching(p, "evolution_archive_").size(), 2u);
    // The first archive is not overwritten and still holds its six entries.
    EXPECT_EQ(parse_json(p.read("agents/" + fs::path(*archive).filename().string())).size(), 6u);
}

TEST(EvolutionLog, PitfallsAreDistinctRecentFailureReasons) {
    TempProject p;
    EvolutionLog log(p.root());
    // Two leading spaces and 158 x's come before the escaped bytes, so only trimming plus the
    // length cap can produce the expected cut.
    const std::string long_reason = "  " + std::string(158, 'x') + "\xc3\xa9\xc3\xa9\xc3\xa9 tail";
    log.append(entry("j", "main.py", "fail", "  imports os twice  "));
    log.append(entry("j", "main.py", "pass", "passing runs are not pitfalls"));
    log.append(entry("j", "main.py", "repair", "forgot self"));
    log.append(entry("j", "main.py", "fail", "imports os twice"));  // duplicate keeps the first place
    log.append(entry("j", "other.py", "fail", "someone else's"));
    log.append(entry("j", "main.py", "discarded", long_reason));
    log.append(entry("j", "main.py", "fail", "   "));
    log.append(Json{{"designation", "main.py"}, {"verdict", "fail"}});  // no reason at all

    const std::string cut = std::string(158, 'x') + "\xc3\xa9\xc3\xa9";  // 160 code points
    // Traced: fail, repair and discarded reasons count, and pass does not. The second "imports os
    // twice" matches once trimmed and is dropped. other.py is skipped, and blank or absent reasons
    // are skipped. The long reason is trimmed and cut at 158 + 2 = 160 code points. Each reason
    // becomes a "- " line.
    EXPECT_EQ(log.pitfalls("main.py"), "- imports os twice\n- forgot self\n- " + cut);
    // A limit of 2 keeps the two most recent distinct reasons and still lists them oldest first.
    EXPECT_EQ(log.pitfalls("main.py", 2), "- forgot self\n- " + cut);
    // The designation must match exactly, so "main" finds nothing and gets the placeholder text.
    EXPECT_EQ(log.pitfalls("main"), "(no recorded pitfalls)");
    // Entries of other tools that are not objects are read past.
    Json with_junk = log_file(p);
    with_junk.push_back(42);
    with_junk.push_back(Json{{"designation", 3}, {"verdict", "fail"}, {"verdict_reason", "typed oddly"}});
    p.write("agents/evolution.json", dump_json(with_junk));
    // A bare number and a record whose designation is not a string are skipped rather than thrown
    // on, so other.py still yields only its own reason.
    EXPECT_EQ(EvolutionLog(p.root()).pitfalls("other.py"), "- someone else's");
}

TEST(JsonEqual, ObjectsCompareByMembersNotOrder) {
    // Member order is ignored, and 1 and 1.0 compare equal.
    EXPECT_TRUE(json_equal(parse_json(R"({"a": 1, "b": [1, {"x": 2, "y": 3}]})"),
                           parse_json(R"({"b": [1.0, {"y": 3, "x": 2}], "a": 1})")));
    // A missing member is not the same as a member set to null.
    EXPECT_FALSE(json_equal(parse_json(R"({"a": 1})"), parse_json(R"({"a": 1, "b": null})")));
    // Array order still matters.
    EXPECT_FALSE(json_equal(parse_json("[1, 2]"), parse_json("[2, 1]")));
}
