// The final check's core: what it gathers and sends, how it reads the model's reply, and the
// bytes of the report it keeps.
#include "verify/project_check.hpp"

#include "agents/evolution.hpp"
#include "common/llm_client.hpp"
#include "common/text.hpp"
#include "support/fake_provider.hpp"
#include "verify/verify_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik {
namespace {

using common::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::TempProject;
using testing::verification_file;
using namespace verify;

// Builds n copies of unit back to back, so length in characters can differ from length in bytes:
// 100000 copies of a two-byte unit are 200000 bytes but 100000 characters.
std::string repeat(const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// Builds the "modules" object the check reads, keyed by project-relative path; live entries get
// deleted false and the rest deleted true, and all live ones share one id, so only keys and the
// flag matter here.
Json registry_of(const std::vector<std::string>& live, const std::vector<std::string>& deleted = {}) {
    Json modules = Json::object();
    for (const auto& k : live) modules[k] = Json{{"id", "M1"}, {"deleted", false}};
    for (const auto& k : deleted) modules[k] = Json{{"id", "M9"}, {"deleted", true}};
    return Json{{"modules", modules}};
}

// ---- gathering ------------------------------------------------------------------------

TEST(VerifySource, BudgetIsSpentInPathOrderAndCountsCharacters) {
    // No budget is passed, so the default applies: the expected text keeps 100000 + 100000 + 20000
    // = 220000 characters of file content, the budget running out 20000 characters into c.py.
    TempProject p;
    // Two-byte characters: a byte count would cut the first module already.
    p.write("a.py", repeat("\xc3\xa9", 100000));
    p.write("b.py", repeat("x", 100000));
    p.write("c.py", repeat("y", 50000));
    p.write("gone.py", "deleted modules are neither read nor counted");
    // The registry names c, b, a, yet the text comes out a, b, c, so gathering follows path order
    // rather than registry order.
    const SourceContext ctx = gather_source(p.root(), registry_of({"c.py", "b.py", "a.py"}, {"gone.py"}));

    EXPECT_EQ(ctx.registered, 3);
    // Only c.py was cut; a.py and b.py fit whole and are not listed.
    EXPECT_EQ(ctx.truncated, std::vector<std::string>{"c.py"});
    const std::string expected = "--- FILE: a.py ---\n" + repeat("\xc3\xa9", 100000) + "\n\n--- FILE: b.py ---\n" +
                                 repeat("x", 100000) + "\n\n--- FILE: c.py ---\n" + repeat("y", 20000);
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints a byte size instead of two strings
    // over 300000 bytes long.
    EXPECT_TRUE(ctx.source == expected) << "source of " << ctx.source.size() << " bytes differs";
    EXPECT_EQ(coverage_text(ctx.truncated), "Source context limit reached. Treat unseen portions as uncertain: c.py");
}

// With a budget of 10 characters, a.py (5) and c.py (5) fill it exactly; the empty b.py is
// skipped, and d.py and e.py are listed as truncated though nothing of them was read, because no
// budget remained.
TEST(VerifySource, ExactFillListsLaterModulesAndSkipsEmptyOrForeignOnes) {
    TempProject p;
    p.write("a.py", "12345");
    p.write("b.py", "");  // empty: skipped, not truncated
    p.write("c.py", "67890");
    p.write("d.py", "never read");
    p.write("e.py", "never read");
    const SourceContext exact = gather_source(p.root(), registry_of({"a.py", "b.py", "c.py", "d.py", "e.py"}), 10);
    EXPECT_EQ(exact.source, "--- FILE: a.py ---\n12345\n\n--- FILE: c.py ---\n67890");
    EXPECT_EQ(exact.truncated, (std::vector<std::string>{"d.py", "e.py"}));
    // The empty b.py still counts as registered, so the count is 5 while only two files appear.
    EXPECT_EQ(exact.registered, 5);
    EXPECT_NE(coverage_text(exact.truncated), "All registered module source supplied.");

    // A hand-edited registry must not make the check read files outside the project, nor
    // block on a special file.
    TempProject outside;
    outside.write("secret.py", "TOKEN = 'do-not-send'\n");
    // link.py lies inside the project but points at the outside file.
    fs::create_symlink(outside.path("secret.py"), p.path("link.py"));
    // A registry key that climbs out of the project through parent-directory steps.
    const std::string escape = fs::relative(outside.path("secret.py"), p.root()).generic_string();
    const SourceContext foreign = gather_source(p.root(), registry_of({escape, "link.py", "a.py"}));
    EXPECT_EQ(foreign.source, "--- FILE: a.py ---\n12345");
    // Rejected entries still count as registered, but are not listed as truncated.
    EXPECT_EQ(foreign.registered, 3);
    EXPECT_TRUE(foreign.truncated.empty());
}

// The string is dropped as a non-object and the "3 change(s) applied" entry for its pass verdict;
// the mission-specification entry is kept despite verdict pass, and the scope_change entry is
// kept.
TEST(VerifyChanges, ScopeChangesBecomeRecordsNewestEightyKept) {
    Json entries = Json::array();
    entries.push_back("not an object");
    entries.push_back(Json{{"job", "3 change(s) applied"}, {"verdict", "pass"}, {"diff", "+x = 1"}});
    // Only added lines count: the ---/+++ headers, the @@ line, the removed and the context line
    // are skipped, "+  new line  " is trimmed, and the two blank additions are dropped, leaving
    // ["new line", "second"].
    entries.push_back(Json{{"ts", "t1"},
                           {"agent", "mission"},
                           {"reason", "r"},
                           {"job", "Mission Specification updated"},
                           {"verdict", "pass"},
                           {"diff", "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+  new line  \n+\n+   \n context\n+second"}});
    std::string many;
    for (int i = 0; i < 30; ++i) many += "+line" + std::to_string(i) + "\n";
    entries.push_back(Json{{"verdict", "scope_change"}, {"diff", many}});

    const Json rec = change_records(entries);
    ASSERT_EQ(rec.size(), 2u);
    // Keys come out in the order when, source, reason, added_or_changed, filled from ts, agent and
    // reason.
    EXPECT_EQ(rec[0].dump(),
              R"({"when":"t1","source":"mission","reason":"r","added_or_changed":["new line","second"]})");
    // An entry without ts gets an empty "when" rather than no key.
    EXPECT_EQ(rec[1]["when"], "");
    ASSERT_EQ(rec[1]["added_or_changed"].size(), MAX_CHANGE_LINES);
    // The first lines are kept, line0 through line23, so this holds with MAX_CHANGE_LINES at 24.
    EXPECT_EQ(rec[1]["added_or_changed"].back(), "line23");

    Json lots = Json::array();
    for (int i = 0; i < 100; ++i) lots.push_back(Json{{"ts", std::to_string(i)}, {"verdict", "scope_change"}});
    const Json kept = change_records(lots);
    ASSERT_EQ(kept.size(), MAX_CHANGES);
    // The 100 - 80 = 20 oldest entries are dropped; the kept ones run from "20" to "99" in log
    // order.
    EXPECT_EQ(kept.front()["when"], "20");
    EXPECT_EQ(kept.back()["when"], "99");
}

TEST(VerifyInputs, GatheredFromDiskWithMissionCapAndDamagedLog) {
    TempProject p;
    testing::make_verify_project(p);
    CheckInputs in = gather_inputs(p.root());
    // The file's trailing newline is trimmed.
    EXPECT_EQ(in.mission, "# Mission\n\nA counter with add() and reset().");
    EXPECT_EQ(in.evolution_entries, 1u);
    ASSERT_EQ(in.changes.size(), 1u);
    // Taken from the "+Add reset()." line of the fixture's diff.
    EXPECT_EQ(in.changes[0]["added_or_changed"], Json::array({"Add reset()."}));
    EXPECT_EQ(in.source.registered, 2);
    EXPECT_NE(in.source.source.find("--- FILE: counter.py ---\ndef add(n):"), std::string::npos);
    EXPECT_TRUE(in.warnings.empty());

    // Whitespace around MISSION_LIMIT + 50 characters; after trimming the mission is cut to
    // exactly MISSION_LIMIT code points.
    p.write("agents/instructions_mission.md", "\n  " + repeat("m", MISSION_LIMIT + 50) + "\n");
    p.write("agents/evolution.json", "{\"damaged\": ");
    in = gather_inputs(p.root());
    EXPECT_EQ(common::cp_len(in.mission), MISSION_LIMIT);
    // A damaged log gives no changes and one warning instead of an exception.
    EXPECT_TRUE(in.changes.empty());
    ASSERT_EQ(in.warnings.size(), 1u);
    EXPECT_NE(in.warnings[0].find("evolution.json is damaged"), std::string::npos);
    EXPECT_EQ(p.read("agents/evolution.json"), "{\"damaged\": ") << "a reader leaves the log for its next writer";

    // A project with no mission, registry or log gives empty inputs, not an error.
    TempProject empty;
    in = gather_inputs(empty.root());
    EXPECT_EQ(in.mission, "");
    EXPECT_EQ(in.source.registered, 0);
    EXPECT_EQ(in.source.source, "");
}

TEST(VerifyPrompt, FieldsFilledOnceAndNoChangesSaidSo) {
    CheckInputs in;
    // Shaped like the prompt's own %(name)s fields; since each field is filled once, these stay
    // literal instead of being replaced by source or coverage.
    in.mission = "Keep %(source)s literal, and %(coverage)s too.";
    in.source.source = "--- FILE: a.py ---\nx = '\xc3\xa9'";
    const std::string prompt = build_prompt(in);
    EXPECT_TRUE(common::starts_with(prompt, "Aggregate the before-state contract and subsequent\n"));
    EXPECT_NE(prompt.find("CANONICAL MISSION:\nKeep %(source)s literal, and %(coverage)s too.\n\n"), std::string::npos);
    // With no changes the section holds a fixed placeholder line.
    EXPECT_NE(prompt.find("LATER SCOPE CHANGES FROM EVOLUTION LOG:\n(no later scope changes recorded)\n\n"),
              std::string::npos);
    EXPECT_NE(prompt.find("CURRENT PROJECT SOURCE:\n--- FILE: a.py ---\nx = '\xc3\xa9'\n\n"), std::string::npos);
    // An empty truncated list gives the all-supplied coverage line, and the prompt ends with it.
    EXPECT_TRUE(common::ends_with(prompt, "SOURCE COVERAGE:\nAll registered module source supplied.\n"));

    in.changes = change_records(Json::array({Json{{"verdict", "scope_change"}, {"reason", "caf\xc3\xa9"}}}));
    EXPECT_NE(build_prompt(in).find("EVOLUTION LOG:\n[\n  {\n    \"when\": \"\",\n    \"source\": \"\",\n"
                                    "    \"reason\": \"caf\\u00e9\",\n    \"added_or_changed\": []\n  }\n]\n"),
              std::string::npos);
}

// ---- reading the reply -------------------------------------------------------------------

TEST(VerifyReply, VerdictsIdsAndMembersNormalised) {
    // The non-object 42 is dropped but keeps its position: a missing or empty id becomes R plus
    // the entry's 1-based place in the reply, so the third entry is R3 and the fifth, with id "",
    // is R5; the numeric id 7 becomes "7".
    const Json checks = Json::array({Json{{"id", "A"}, {"requirement", "r1"}, {"verdict", "PASS"}, {"evidence", "e"}},
                                     42,
                                     Json{{"verdict", "missing"}},
                                     Json{{"id", 7}, {"verdict", "partial"}},
                                     Json{{"id", ""}, {"requirement", nullptr}},
                                     Json{{"verdict", "Present"}},
                                     Json{{"verdict", "fail"}},
                                     Json{{"verdict", "unknown"}}});
    const CheckOutcome out = read_reply(testing::reply_text(checks), "mission", {"big.py"});
    const Json& got = out.report["checks"];
    // PASS and Present map to correct, missing and fail to incorrect, and partial, unknown and an
    // absent verdict to uncertain.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"A", "correct"},    {"R3", "incorrect"}, {"7", "uncertain"},
        {"R5", "uncertain"}, {"R6", "correct"},   {"R7", "incorrect"}, {"R8", "uncertain"}};
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i]["id"], expected[i].first) << i;
        EXPECT_EQ(got[i]["verdict"], expected[i].second) << i;
    }
    // Members keep the order id, requirement, verdict, evidence.
    EXPECT_EQ(got[0].dump(), R"({"id":"A","requirement":"r1","verdict":"correct","evidence":"e"})");
    EXPECT_EQ(got[4]["requirement"], "");
    EXPECT_EQ(out.report["counts"].dump(), R"({"correct":2,"incorrect":2,"uncertain":3})");
    // 2 / 7 is 28.57 percent, rounded to 29.
    EXPECT_EQ(out.report["score"], 29);  // 2 of 7
    EXPECT_EQ(out.report["source_truncated"], Json::array({"big.py"}));
    // 15 characters, the length of a started stamp like the one in the report test below.
    EXPECT_EQ(out.report["started"].get<std::string>().size(), 15u);
}

TEST(VerifyReply, UnusableRepliesFailWithTheirReason) {
    // The last three give NO_CHECKS: an empty array, an array left empty once non-objects are
    // dropped, and "checks" holding an object instead of an array.
    const std::pair<std::string, std::string> cases[] = {
        {"I cannot help with that.", "the model's reply holds no JSON object"},
        {"{\"checks\": [ }", "the model's reply is not valid JSON"},
        {testing::reply_text(Json::array()), NO_CHECKS},
        {testing::reply_text(Json::array({"x", 1})), NO_CHECKS},
        {"{\"checks\": {\"id\": \"R1\"}}", NO_CHECKS},
    };
    for (const auto& [reply, message] : cases) {
        try {
            read_reply(reply, "m", {});
            ADD_FAILURE() << "accepted: " << reply;
        } catch (const CheckError& e) {
            EXPECT_TRUE(common::starts_with(e.what(), message)) << e.what();
        }
    }
}

// 5/8 = 62.5 and 1/8 = 12.5 round down to the even 62 and 12, 3/8 = 37.5 and 7/8 = 87.5 round up
// to the even 38 and 88, while 2/3 = 66.67 simply rounds to 67.
TEST(VerifyReply, ScoreRoundsHalvesToEven) {
    const struct {
        std::size_t correct, total;
        int score;
    } cases[] = {{5, 8, 62}, {3, 8, 38}, {1, 8, 12}, {7, 8, 88}, {1, 2, 50}, {1, 3, 33}, {2, 3, 67}, {0, 4, 0}, {4, 4, 100}};
    for (const auto& c : cases) EXPECT_EQ(score_of(c.correct, c.total), c.score) << c.correct << "/" << c.total;
}

TEST(VerifyReply, AggregatedSpecLosesItsFencesOrFallsBackToTheMission) {
    // An opening fence goes with its md or MarkDown tag even with text after it on the same line,
    // the closing fence and surrounding whitespace go too, and backticks not at the start stay.
    const std::pair<std::string, std::string> cases[] = {
        {"```md\n# Spec\n- a\n```", "# Spec\n- a"},
        {"  ```MarkDown  # Spec\n```  ", "# Spec"},
        {"```\n# Spec\n```", "# Spec"},
        {"# Spec with ``` inside\n", "# Spec with ``` inside"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_fences(in), out) << in;
    const Json one = Json::array({Json{{"verdict", "correct"}}});
    // The reply's aggregated spec is empty, so the mission is used, trimmed of its surrounding
    // spaces.
    EXPECT_EQ(read_reply(testing::reply_text(one, "", ""), "  # Mission  ", {}).aggregated, "# Mission");
}

// ---- the report ----------------------------------------------------------------------------

TEST(VerifyReport, FilesHoldTheRecordInKeyOrderWithEscapes) {
    TempProject p;
    CheckOutcome out;
    // Trailing spaces on a line and extra blank lines at the end are removed on writing, leaving
    // one final newline.
    out.aggregated = "# Spec\n- caf\xc3\xa9   \n\n";
    // normalise_checks takes the whole reply object and numbers the id-less check R1.
    const Json checks = normalise_checks(Json{{"checks", Json::array({Json{{"requirement", "na\xc3\xafve \xf0\x9f\x99\x82"},
                                                                           {"verdict", "correct"},
                                                                           {"evidence", "a.py: f"}}})}});
    // Arguments are checks, summary, truncated modules, started stamp and finished stamp; the
    // started stamp also names the numbered report file.
    out.report = build_report(checks, "fine", {"b.py"}, "20260102-030405", "2026-01-02T03:04:05");
    write_report(p.root(), out);

    const std::string expected =
        "{\n"
        "  \"_schema\": \"tarvik.project-verification/1\",\n"
        "  \"started\": \"20260102-030405\",\n"
        "  \"finished\": \"2026-01-02T03:04:05\",\n"
        "  \"score\": 100,\n"
        "  \"counts\": {\n    \"correct\": 1,\n    \"incorrect\": 0,\n    \"uncertain\": 0\n  },\n"
        "  \"checks\": [\n    {\n      \"id\": \"R1\",\n      \"requirement\": \"na\\u00efve \\ud83d\\ude42\",\n"
        "      \"verdict\": \"correct\",\n      \"evidence\": \"a.py: f\"\n    }\n  ],\n"
        "  \"summary\": \"fine\",\n"
        "  \"source_truncated\": [\n    \"b.py\"\n  ]\n"
        "}\n";
    EXPECT_EQ(p.read("agents/verification/project_20260102-030405.json"), expected);
    EXPECT_EQ(p.read("agents/verification/latest_project_report.json"), expected);
    EXPECT_EQ(p.read(verification_file(verify::AGGREGATED_FILE)), "# Spec\n- caf\xc3\xa9\n");
}

TEST(VerifyReport, FailedWriteRestoresWhatItReplaced) {
    TempProject p;
    p.write(verification_file(verify::AGGREGATED_FILE), "previous spec\n");
    p.write("agents/verification/latest_project_report.json", "{\"previous\": true}\n");
    // A folder where the report file goes makes its write fail after the spec was replaced.
    fs::create_directories(p.path("agents/verification/project_20260102-030405.json"));
    CheckOutcome out;
    out.aggregated = "new spec";
    out.report = build_report(Json::array({Json{{"id", "R1"}, {"verdict", "correct"}}}), "", {}, "20260102-030405", "x");
    // write_report throws and puts back both files it had replaced.
    EXPECT_THROW(write_report(p.root(), out), CheckError);
    EXPECT_EQ(p.read(verification_file(verify::AGGREGATED_FILE)), "previous spec\n");
    EXPECT_EQ(p.read("agents/verification/latest_project_report.json"), "{\"previous\": true}\n");

    // Here the latest report's path is a folder; after the failure neither the spec nor the
    // numbered report is left in a project that had none.
    TempProject fresh;
    fs::create_directories(fresh.path("agents/verification/latest_project_report.json"));
    EXPECT_THROW(write_report(fresh.root(), out), CheckError);
    EXPECT_FALSE(fresh.exists(verification_file(verify::AGGREGATED_FILE)));
    EXPECT_FALSE(fresh.exists("agents/verification/project_20260102-030405.json"));
}

// ---- the whole check against the fake provider ------------------------------------------------

TEST(VerifyRun, OneRequestWithSystemTextThenReportsOrFailsWithoutFiles) {
    FakeProvider fake;
    fake.start();
    TempProject p;
    testing::make_verify_project(p);
    const CheckInputs in = gather_inputs(p.root());
    const std::string prompt = build_prompt(in);
    // A provider config pointing at the fake server, reading its key from TARVIK_VERIFY_TEST_KEY.
    const Json cfg = fake.config_for("anthropic", "TARVIK_VERIFY_TEST_KEY");
    setenv("TARVIK_VERIFY_TEST_KEY", "k-123", 1);
    // The check runs with the home settings, whose endpoint may receive their key.
    ASSERT_TRUE(common::save_api_config(cfg));

    fake.push(FakeReply::reply(testing::reply_text(
        Json::array({Json{{"id", "R1"}, {"verdict", "correct"}}, Json{{"id", "R2"}, {"verdict", "incorrect"}}}))));
    const CheckOutcome out = run_check(p.root(), cfg, prompt, in.mission, in.source.truncated);
    ASSERT_EQ(fake.request_count(), 1u);
    const Json body = fake.requests()[0].json();
    // The request holds the system text and a single user message carrying the prompt.
    EXPECT_EQ(body["system"], SYSTEM_TEXT);
    EXPECT_EQ(body["messages"], Json::array({Json{{"role", "user"}, {"content", prompt}}}));
    EXPECT_EQ(out.report["score"], 50);
    const std::string latest = p.read("agents/verification/latest_project_report.json");
    // report_file_name gives the numbered file's name from the report; both files hold the same
    // bytes.
    EXPECT_EQ(latest, p.read("agents/verification/" + report_file_name(out.report)));
    EXPECT_EQ(p.read(verification_file(verify::AGGREGATED_FILE)), "# Aggregated\n- add\n- reset\n");

    // A provider error and a reply without checks leave the earlier report as it was.
    fake.push(FakeReply::error(403, "Forbidden"));  // not retried: one request
    fake.push(FakeReply::reply(testing::reply_text(Json::array())));
    // The first run consumes the 403 and the second the empty-checks reply, each failing with
    // exactly its own message.
    for (const std::string expected : {"API HTTP 403: Forbidden", NO_CHECKS}) {
        try {
            run_check(p.root(), cfg, prompt, in.mission, {});
            ADD_FAILURE() << "no failure";
        } catch (const CheckError& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
        EXPECT_EQ(p.read("agents/verification/latest_project_report.json"), latest);
    }
    // Only the successful run's report exists; failed runs leave no numbered file.
    int reports = 0;
    for (const auto& e : fs::directory_iterator(p.path("agents/verification")))
        reports += common::starts_with(e.path().filename().string(), "project_");
    EXPECT_EQ(reports, 1);
    // Removes the key and the saved home settings so later tests start without them.
    unsetenv("TARVIK_VERIFY_TEST_KEY");
    std::remove(common::API_CONFIG_PATH().c_str());
}

}  // namespace
}  // namespace tarvik
