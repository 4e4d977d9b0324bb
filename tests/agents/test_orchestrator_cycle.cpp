// Builder step, review step and the run cycle against the fake provider: scratch and change-set
// builds, planning, oracle repairs, protection of sound parts, every verdict, and a stop mid-run.
#include "agents/surgery.hpp"
#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "engine_fixture.hpp"

#include <chrono>
#include <thread>

using namespace tarvik;
using namespace tarvik::testing;
using common::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Two classes and a top-level function. Chains such as A.f, B.g and top below name these
// definitions.
const char* const BASE = "import os\n\n\nclass A:\n    def f(self):\n        return 1\n\n\nclass B:\n    def g(self):\n        return 2\n\n\ndef top():\n    return 3\n";

// Builds a change-set reply: changes maps a chain to replacement code, additions carry a target
// scope, and imports lists lines to add.
Json changeset(Json changes, Json additions = Json::array(), Json imports = Json::array(), const std::string& summary = "did it") {
    return Json{{"changes", std::move(changes)}, {"additions", std::move(additions)}, {"imports", std::move(imports)}, {"summary", summary}};
}
Json mission(const std::string& directive = "do the thing") {
    return Json{{"objectives", Json::array({Json{{"id", "O1"}, {"goal", "g"}, {"status", "open"}}})}, {"builder_directive", directive}};
}
// The percentage defaults to 100 or 50 by ok. extra overrides or adds members, which the tests use
// to feed out-of-range or wrongly typed values.
Json review(bool ok, const std::string& message = "", Json extra = Json::object()) {
    Json r{{"satisfactory", ok}, {"working_percentage", ok ? 100 : 50}, {"notes", "n"}, {"message_to_mission", message}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
}

// Replies are queued in order and each provider request takes the next one, so the list must match
// the exact sequence of requests a step makes.
void push(EngineFixture& f, std::initializer_list<Json> replies) {
    for (const auto& r : replies) f.fake.push(FakeReply::reply(json_reply(r)));
}

}  // namespace

TEST(BuildStep, ScratchBuilds) {
    {
        SCOPED_TRACE("non-python name: no compile, gate n/a, guidance stands in for the directive");
        EngineFixture f;
        push(f, {Json{{"filename", "app.txt"}, {"file", "hello"}, {"summary", "s"}}});
        // With no directive, the argument serves as guidance and the returned text is the file
        // body.
        EXPECT_EQ(f.engine().step_build("write hello"), "hello");
        EXPECT_NE(f.prompt_of(0).find("DIRECTIVE FROM THE MISSION AGENT:\n(none \u2014 follow the user guidance)\n"), std::string::npos);
        EXPECT_EQ(f.product("name"), "app.txt");
        EXPECT_EQ(f.product("gate"), "n/a");
        // A single request, because a non-python file gets no compile check and so no repair
        // round.
        EXPECT_EQ(f.fake.request_count(), 1u);
        EXPECT_FALSE(f.project.exists("agents/evolution.json"));
    }
    {
        SCOPED_TRACE("compile failure, repair without a file: first source kept, gate fail");
        EngineFixture f;
        f.set_product("directive", "build");
        // The second reply is the repair, and it has no file, so nothing replaces the first broken
        // source.
        push(f, {Json{{"filename", "x.py"}, {"file", "def broken(:\n"}}, Json{{"summary", "sorry"}}});
        f.engine().step_build();
        EXPECT_EQ(f.product("source"), "def broken(:\n");
        EXPECT_EQ(f.product("gate"), "fail");
        EXPECT_NE(f.product("gate_detail").get<std::string>().find("SyntaxError"), std::string::npos);
        // Request 1 is the repair prompt, and it carries the compile error of request 0's file.
        EXPECT_NE(f.prompt_of(1).find("COMPILE ERROR:\n"), std::string::npos);
    }
    {
        SCOPED_TRACE("no directive, no guidance; a reply without a file");
        EngineFixture f;
        EXPECT_THROW(
            {
                try {
                    // The inner try checks the exact message, then rethrows so EXPECT_THROW still
                    // sees the error type.
                    f.engine().step_build();
                } catch (const agents::OrchestratorError& e) {
                    EXPECT_STREQ(e.what(), "no directive yet \u2014 run the mission agent first, or type guidance into the builder chat");
                    throw;
                }
            },
            agents::OrchestratorError);
        // A file made only of whitespace counts as no file, so this throws even once a directive
        // exists.
        push(f, {Json{{"file", "   "}}});
        f.set_product("directive", "x");
        EXPECT_THROW(f.engine().step_build(), agents::OrchestratorError);
    }
}

TEST(BuildStep, ChangeSetIsAppliedAndGated) {
    EngineFixture f;
    f.import("m.py", BASE);
    f.set_product("directive", "change f");
    f.set_product("protected_chains", Json{"B.g"});
    // B.g is offered a change even though it is protected, and an addition into class A plus a new
    // import ride along.
    push(f, {changeset(Json{{"A.f", "def f(self):\n    return 10\n"}, {"B.g", "def g(self):\n    return 20\n"}},
                       Json::array({Json{{"scope", "A"}, {"code", "def h(self):\n    return 4\n"}}}), Json{"import sys"})});
    f.engine().step_build();
    const std::string src = f.product("source");
    EXPECT_NE(src.find("return 10"), std::string::npos);
    EXPECT_NE(src.find("return 2\n"), std::string::npos);  // protected: dropped before application
    EXPECT_NE(src.find("import sys"), std::string::npos);
    // Only what was applied is listed. The addition appears under its scope as A.(addition), and
    // the dropped B.g is absent.
    EXPECT_EQ(f.product("touched"), (Json{"A.f", "A.(addition)"}));
    EXPECT_EQ(f.product("gate"), "pass");
    // The diff compares the base with the new source under before and after headers.
    EXPECT_NE(f.product("diff").get<std::string>().find("--- before\n+++ after\n"), std::string::npos);
    // Below the planning threshold the builder sees the whole base file.
    EXPECT_NE(f.prompt_of(0).find("CURRENT CODE (complete file):\n" + std::string(BASE)), std::string::npos);
    Json log = f.read_json("agents/evolution.json");
    // The job text counts the two applied items, matching touched.
    EXPECT_EQ(log.back()["job"], "2 change(s) applied");
    EXPECT_EQ(log.back()["verdict"], "pass");
    EXPECT_EQ(f.project.read("m.py"), BASE);  // the product lives in memory only
}

TEST(BuildStep, RejectedAttemptsAreRepairedThenGiveUpKeepingTheBase) {
    EngineFixture f;
    f.import("m.py", BASE);
    f.set_product("directive", "fix");
    // Three replies for three attempts. The first names a chain that does not exist, the second
    // targets scope Nope, and the third sends a whole file.
    push(f, {changeset(Json{{"missing", "def missing():\n    pass\n"}, {"top", "def top():\n    return 30\n"}}),
             changeset(Json::object(), Json::array({Json{{"scope", "Nope"}, {"code", "def z(self): pass"}}})),
             Json{{"file", BASE}, {"summary", "whole file"}}});
    f.engine().step_build();
    // The repair prompt quotes the oracle's rejection of the first attempt.
    EXPECT_NE(f.prompt_of(1).find("PREVIOUS ATTEMPT FAILED THE ORACLE \u2014 fix this exact error:\nmissing: missing not found"),
              std::string::npos)
        << f.prompt_of(1);
    EXPECT_NE(f.prompt_of(2).find("addition[Nope]: "), std::string::npos);
    // The initial request plus two repairs, after which the step gives up.
    EXPECT_EQ(f.fake.request_count(), 3u);
    EXPECT_EQ(f.product("source"), BASE);
    EXPECT_EQ(f.product("diff"), "");
    EXPECT_EQ(f.product("gate"), "fail");
    EXPECT_NE(f.product("gate_detail").get<std::string>().find("whole-file reply is refused"), std::string::npos);
    EXPECT_EQ(f.product("touched"), Json::array());
    Json log = f.read_json("agents/evolution.json");
    // A single fail record covers the whole step, not one per attempt.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["verdict"], "fail");
    // The failure becomes a pitfall of the next build of this file.
    push(f, {changeset(Json::object())});
    f.engine().step_build();
    // Request 3 is the next build, and its prompt now includes the failure distilled from the log.
    EXPECT_NE(f.prompt_of(3).find("KNOWN PITFALLS (distilled from this file's evolution log"), std::string::npos);
    EXPECT_NE(f.workspace_log("builder").find("[no changes proposed this cycle]"), std::string::npos);
}

TEST(BuildStep, ImportsOnlyAndPlanningThreshold) {
    {
        SCOPED_TRACE("an import already present changes nothing; a new one is gated");
        EngineFixture f;
        f.import("m.py", BASE);
        f.set_product("directive", "d");
        // import os is already in BASE, so the first build changes nothing. import json is new.
        push(f, {changeset(Json::object(), Json::array(), Json{"import os"}), changeset(Json::object(), Json::array(), Json{"import json"})});
        f.engine().step_build();
        // An empty detail shows that no gate ran for the unchanged source.
        EXPECT_EQ(f.product("gate_detail"), "");
        f.engine().step_build();
        // The changed source goes through the gate, which has nothing configured to run.
        EXPECT_EQ(f.product("gate_detail"), "(no harnesses, test_cmd, or run gate)");
        EXPECT_NE(f.product("source").get<std::string>().find("import json"), std::string::npos);
    }
    for (std::size_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        EngineFixture f;
        std::string big = BASE;
        // The base plus "\n\n# " (4 code points) plus the x's plus "\n" (1) totals 24000 + extra,
        // so the x count is 24000 - len(BASE) - 5 + extra.
        big += "\n\n# " + std::string(24000 - common::cp_len(BASE) - 5 + extra, 'x') + "\n";
        ASSERT_EQ(common::cp_len(big), 24000 + extra);
        f.import("big.py", big);
        f.set_product("directive", "d");
        // Only the larger file triggers planning, which consumes this reply first. ghost names a
        // chain that does not exist.
        if (extra) push(f, {Json{{"change_targets", Json{"A.f"}}, {"context_targets", Json{"top", "ghost"}}}});
        push(f, {changeset(Json{{"A.f", "def f(self):\n    return 11\n"}})});
        f.engine().step_build();
        if (extra) {
            const std::string p = f.prompt_of(1);
            EXPECT_NE(p.find("(targeted segments only"), std::string::npos);
            // The segment is shown at its original indentation inside class A, so "return 1" keeps
            // eight spaces.
            EXPECT_NE(p.find("### A.f\ndef f(self):\n        return 1"), std::string::npos) << p.substr(0, 3000);
            EXPECT_NE(p.find("### top\n"), std::string::npos);
            // Padding outside the targeted segments stays out of the prompt.
            EXPECT_EQ(p.find("xxxxxxxxxx"), std::string::npos);
            // The plan line lists every target, ghost included, even though ghost has no segment.
            EXPECT_NE(f.workspace_log("builder").find("[plan] targets: A.f, top, ghost"), std::string::npos);
        } else {
            // At exactly 24000 code points there is no plan call, so request 0 already carries the
            // whole file.
            EXPECT_NE(f.prompt_of(0).find("xxxxxxxxxx"), std::string::npos);
        }
        // Applied to the complete base either way.
        const std::string src = f.product("source");
        // The tail of the x padding survives, which shows the change was applied to the full file,
        // not the planned excerpt.
        EXPECT_TRUE(common::ends_with(src, std::string(100, 'x') + "\n"));
        EXPECT_NE(src.find("return 11"), std::string::npos);
    }
}

TEST(BuildStep, ChangeSetOnAStdlibModuleKeepsEveryOtherByte) {
    auto text = common::read_text_file("/usr/lib/python3.11/textwrap.py");
    // The test depends on that interpreter's stdlib file at that path and skips when it is absent.
    if (!text) GTEST_SKIP() << "no stdlib textwrap.py";
    EngineFixture f;
    f.import("textwrap.py", *text);
    f.set_product("directive", "d");
    // One method is replaced inside TextWrapper, and a module-level function is added through the
    // empty scope.
    push(f, {changeset(Json{{"TextWrapper._split", "def _split(self, text):\n    return [text]\n"}},
                       Json::array({Json{{"scope", ""}, {"code", "def extra():\n    return 0\n"}}}))});
    f.engine().step_build();
    ASSERT_EQ(f.product("gate"), "pass") << f.product("gate_detail");
    const std::string out = f.product("source");
    // Everything before the replaced method and after it up to the addition is byte-identical.
    const std::size_t start = text->find("    def _split(self, text):");
    const std::size_t end = text->find("    def _fix_sentence_endings");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(out.substr(0, start), text->substr(0, start));
    const std::string tail = text->substr(end);
    const std::size_t at = out.find(tail);
    ASSERT_NE(at, std::string::npos);
    // The replacement is re-indented to method level and followed by one blank line before the
    // next method.
    EXPECT_EQ(out.substr(start, at - start), "    def _split(self, text):\n        return [text]\n\n");
    // The empty-scope addition is appended at the file's end after two blank lines.
    EXPECT_EQ(out.substr(at + tail.size()), "\n\ndef extra():\n    return 0\n");
    EXPECT_TRUE(common::pyast::parse(out).ok());
}

TEST(ReviewStep, VerdictsProtectionAndRequirements) {
    EngineFixture f;
    f.import("m.py", BASE);
    f.set_product("objectives", Json::array({Json{{"id", "O1"}, {"goal", "g"}, {"status", "open"}}}));
    f.set_product("gate", "fail");
    // Out-of-range percentage, an unknown objective id, a needs_work part, a score given as a
    // string, and a bare number in parts.
    push(f, {review(true, "", Json{{"working_percentage", 150},
                                     {"objectives_status", Json{{"O1", "done"}, {"O9", "done"}}},
                                     {"parts", Json::array({Json{{"chain", "A.f"}, {"score", 95}, {"status", "sound"}},
                                                            Json{{"chain", "B.g"}, {"score", 95}, {"status", "needs_work"}},
                                                            Json{{"chain", "top"}, {"score", "89"}, {"status", "sound"}}, 7})}})});
    auto [ok, message] = f.engine().step_review();
    EXPECT_FALSE(ok);  // a failed gate overrules a satisfied reviewer
    EXPECT_NE(f.last_text("_ws", "reviewer").find("VERDICT: NOT satisfactory (compile gate failed)"), std::string::npos);
    // 150 is clamped to 100.
    EXPECT_EQ(f.product("working_percentage"), 100);
    // Only A.f qualifies. B.g is needs_work, and top's score arrives as the string "89".
    EXPECT_EQ(f.product("protected_chains"), Json{"A.f"});
    // The bare number 7 is dropped, leaving the three object parts.
    EXPECT_EQ(f.product("review_parts").size(), 3u);
    EXPECT_EQ(f.product("objectives")[0]["status"], "done");
    // The objective status is saved to objectives.json as well as kept in the product.
    EXPECT_EQ(f.read_json("agents/objectives.json")["objectives"][0]["status"], "done");
    // The diff is empty, so the whole file is shown.
    EXPECT_NE(f.prompt_of(0).find("PRODUCT (m.py) \u2014 complete file:\n" + std::string(BASE)), std::string::npos);

    f.set_product("gate", "pass");
    f.set_product("requirements", Json{"R1. old"});
    // "abc" is not a number. The requirement with spaces is trimmed, and the empty one is dropped.
    push(f, {review(false, "fix B", Json{{"working_percentage", "abc"}, {"new_requirements", Json{" R2. new ", ""}}})});
    std::tie(ok, message) = f.engine().step_review();
    EXPECT_FALSE(ok);
    // The new requirements are appended under a heading to the reviewer's message.
    EXPECT_EQ(message, "fix B\nNEW REQUIREMENTS FROM REVIEW:\nR2. new");
    EXPECT_EQ(f.product("requirements"), (Json{"R1. old", "R2. new"}));
    // The merged requirements also reach the instructions file on disk.
    EXPECT_NE(f.project.read("instructions/P1M1.md").find("R1. old\nR2. new\n"), std::string::npos);
    EXPECT_EQ(f.product("working_percentage"), 0);
    EXPECT_NE(f.last_text("_role_status", "reviewer").find("ISSUES FOUND \u00b7 0% working"), std::string::npos);

    // A reply lacking every expected member counts as not satisfactory and clears the protected
    // chains.
    push(f, {Json{{"note", "no members"}}});
    std::tie(ok, message) = f.engine().step_review();
    EXPECT_FALSE(ok);
    EXPECT_EQ(f.product("protected_chains"), Json::array());

    f.set_product("source", "");
    // With no product source there is nothing to review, so the step throws.
    EXPECT_THROW(f.engine().step_review(), agents::OrchestratorError);
}

TEST(RunCycle, SatisfiedFirstCycleEndsWithPassAndClearsEvidence) {
    EngineFixture f;
    f.import("m.py", BASE);
    f.set_product("evidence", "Traceback (most recent call last):\n  boom");
    // A single cycle needs three replies: mission, builder and reviewer.
    push(f, {mission(), changeset(Json{{"top", "def top():\n    return 4\n"}}), review(true)});
    Json record = f.engine().run("Traceback boom", "guide me");
    EXPECT_EQ(record["verdict"], "pass");
    EXPECT_EQ(record["cycles"].size(), 1u);
    EXPECT_EQ(record["llm_calls"], 3);
    EXPECT_EQ(f.product("evidence"), "");
    // Request 1 is the builder call, and it carries the runtime evidence passed to run.
    EXPECT_NE(f.prompt_of(1).find("RUNTIME ERROR EVIDENCE"), std::string::npos);
    const auto oks = f.payloads("ok");
    ASSERT_EQ(oks.size(), 1u);
    // rfind at position 0 is a starts-with test. Tokens are unknown because the fake replies carry
    // no usage data.
    EXPECT_EQ(oks[0].get<std::string>().rfind("RUN \u2191 pass after 1 cycle(s) \u00b7 3 LLM call(s) \u00b7 tokens unknown (3 replies "
                                              "without usage) \u2014 iteration of m.py", 0), 0u) << oks[0];
    // The record file is named from its own started value.
    Json stored = f.read_json("agents/run_" + record["started"].get<std::string>() + ".json");
    EXPECT_EQ(stored, record);
    std::vector<std::string> keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"started", "product", "cycles", "verdict", "llm_calls", "sandbox", "usage", "finished"}));
    // The sandbox field depends on whether bwrap works on the machine running the test.
    EXPECT_EQ(stored["sandbox"], common::bwrap_usable("bwrap") ? "bwrap" : "none");
    EXPECT_EQ(f.project.read("m.py"), BASE);
}

class ThreeCycles : public ::testing::TestWithParam<bool> {};

TEST_P(ThreeCycles, UnsatisfiedReviewerVerdictFollowsTheLastGateAndFeedbackFlows) {
    const bool last_gate_passes = GetParam();
    {
        EngineFixture f;
        f.import("m.py", BASE);
        const Json good = changeset(Json{{"top", "def top():\n    return 4\n"}});
        const Json bad = changeset(Json{{"top", "def top(:\n"}});
        push(f, {mission(), good, review(false, "try again")});
        push(f, {mission(), good, review(false)});
        push(f, {mission(), last_gate_passes ? good : bad});
        // A bad build fails the compile check and takes two repair replies before the review, so
        // the request indices match in both variants.
        if (!last_gate_passes) push(f, {bad, bad});
        push(f, {review(false, "still not")});
        Json record = f.engine().run("", "first-cycle guidance");
        // Three unsatisfied cycles end in pass_with_warnings when the last gate passed, and in
        // fail otherwise.
        EXPECT_EQ(record["verdict"], last_gate_passes ? "pass_with_warnings" : "fail");
        EXPECT_EQ(record["cycles"].size(), 3u);
        EXPECT_EQ(f.payloads(last_gate_passes ? "ok" : "err").size(), 1u);
        // Guidance reaches only cycle 1; cycle 2 gets the review's message, cycle 3 the gate.
        EXPECT_NE(f.prompt_of(0).find("USER GUIDANCE:\nfirst-cycle guidance"), std::string::npos);
        // Request 3 is cycle 2's mission call.
        EXPECT_EQ(f.prompt_of(3).find("first-cycle guidance"), std::string::npos);
        EXPECT_NE(f.prompt_of(3).find("FEEDBACK (reviewer verdict or runtime error evidence)"), std::string::npos);
        EXPECT_NE(f.prompt_of(3).find("try again"), std::string::npos);
        // Request 6 is cycle 3's mission call, and it sees cycle 2's passing gate.
        EXPECT_NE(f.prompt_of(6).find("\ngate: pass\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(RunCycle, ThreeCycles, ::testing::Bool());

TEST(RunCycle, UnassignedReviewerStopsAfterTheFirstCycle) {
    EngineFixture f;
    f.import("m.py", BASE);
    f.unassign("reviewer");
    // One initial build plus two repairs, all failing to compile.
    push(f, {mission(), changeset(Json{{"top", "def top(:\n"}}), changeset(Json{{"top", "def top(:\n"}}),
             changeset(Json{{"top", "def top(:\n"}})});
    Json record = f.engine().run();
    EXPECT_EQ(record["verdict"], "fail");
    // Without a reviewer the run stops after the first cycle and records a placeholder review.
    EXPECT_EQ(record["cycles"], Json::array({Json{{"cycle", 1}, {"gate", "fail"}, {"review", "(reviewer unassigned)"}}}));
}

TEST(RunCycle, TheGatesCopiesGoWhenTheRunEnds) {
    EngineFixture f;
    PrivateTmp tmp;
    f.import("m.py", BASE);
    f.unassign("reviewer");
    // A test command makes the gate actually run something, which is what creates copies in the
    // temp directory.
    f.set_spec("test_cmd", "python3 -c pass");
    push(f, {mission(), changeset(Json{{"top", "def top():\n    return 4\n"}})});
    Json record = f.engine().run();
    EXPECT_EQ(record["cycles"][0]["gate"], "pass") << record.dump();
    // Nothing is left in the private temp directory once the run returns.
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
}

TEST(RunCycle, StopDuringTheBuilderCallWritesNoRunRecord) {
    EngineFixture f;
    f.import("m.py", BASE);
    push(f, {mission()});
    // The builder reply is delayed 8 s, so the stop arrives while that call is still pending.
    f.fake.push(FakeReply::reply(json_reply(changeset(Json::object()))).after(8000ms));
    std::thread stopper([&] {
        // The wait is for request 2, the builder call, which follows the mission call.
        f.fake.wait_for_requests(2, 10000ms);
        std::this_thread::sleep_for(100ms);
        f.engine().stop();
    });
    EXPECT_THROW(f.engine().run(), agents::OrchestratorStopped);
    stopper.join();
    for (const auto& e : fs::directory_iterator(f.project.path("agents")))
        EXPECT_EQ(e.path().filename().string().rfind("run_", 0), std::string::npos) << e.path();
    // The evolution log, if touched, is still valid JSON.
    EXPECT_NO_THROW(f.read_json("agents/evolution.json"));
    EXPECT_EQ(f.project.read("m.py"), BASE);
    EXPECT_EQ(f.product("source"), BASE);
    // No ok payload is emitted for a stopped run.
    EXPECT_TRUE(f.payloads("ok").empty());
}
