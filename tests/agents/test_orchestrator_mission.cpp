// The engine's core and mission step against the fake provider: what the step writes, what it
// sends, how it reads bad replies and provider failures, and how a stop ends a slow request.
#include "agents/evolution.hpp"
#include "common/text.hpp"
#include "engine_fixture.hpp"
#include "kgraph/graph_keeper.hpp"
#include "kgraph/memory.hpp"

#include <chrono>
#include <regex>
#include <thread>

using namespace tarvik;
using namespace tarvik::testing;
using common::Json;
using namespace std::chrono_literals;

namespace {

// Source imported as cart.py in most tests here; it holds a top-level function and a class method,
// so the skeleton sent to the mission agent can be checked for both "cart.py" and "Cart.add".
const char* const CART = "def total(items):\n    return sum(items)\n\n\nclass Cart:\n    def add(self, x):\n        pass\n";

// Default reply wraps the mission in a fence labelled Markdown, which the step must strip. O2
// lacks status and notes, so it renders as [open] with no dash. The requirements carry padding and
// an empty entry, and the directive is padded; the tests expect all of these trimmed and the empty
// one dropped.
Json mission_reply(const std::string& markdown = "```Markdown\n# Cart\n\nSum the items.\n```") {
    return Json{{"mission_markdown", markdown},
                {"objectives", Json::array({Json{{"id", "O1"}, {"goal", "sum works"}, {"status", "open"}, {"notes", "check floats"}},
                                            Json{{"id", "O2"}, {"goal", "add appends"}}})},
                {"requirements", Json::array({" R1. total([1, 2]) == 3 ", "", "R2. add keeps order"})},
                {"builder_directive", "  Fix total.  "}};
}

// Each parameter is a wire format name handed to EngineFixture, so one test body covers every
// instantiated provider format.
class MissionFormats : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(MissionFormats, StepWritesMissionObjectivesSeedAndLog) {
    EngineFixture f(GetParam());
    f.import("cart.py", CART);
    f.project.write("agents/instructions_mission.md", "# Old\n");
    // The JSON sits inside prose and a json fence, so the step has to find the object inside
    // surrounding text rather than parse the whole reply.
    f.fake.push(FakeReply::reply("Sure, here it is:\n```json\n" + json_reply(mission_reply()) + "\n```"));

    // The directive comes back trimmed. The guidance "only floats" ends the prompt and becomes the
    // reason of the scope_change entry checked below.
    EXPECT_EQ(f.engine().step_mission("only floats", ""), "Fix total.");
    EXPECT_EQ(f.engine().llm_calls(), 1);

    // The request: default system text, the instructions, the skeleton and the guidance.
    ASSERT_EQ(f.fake.request_count(), 1u);
    // The system text is looked for in the raw request body, while the remaining checks use the
    // prompt text the fixture extracts.
    const std::string body = f.fake.requests()[0].body;
    EXPECT_NE(body.find("You are the mission agent"), std::string::npos);
    const std::string prompt = f.prompt_of(0);
    EXPECT_NE(prompt.find("INSTRUCTIONS (verbatim):\n# Old\n"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("BASE FILE (cart.py)"), std::string::npos);
    EXPECT_NE(prompt.find("Cart.add"), std::string::npos);
    // No roles.mission.files are configured, so the project context section holds only "(none)".
    EXPECT_NE(prompt.find("PROJECT FILES AVAILABLE TO MISSION (project-wide context):\n(none)\n"), std::string::npos);
    EXPECT_TRUE(common::ends_with(prompt, "(none)\n\nUSER GUIDANCE:\nonly floats\n")) << prompt;

    // Mission file without the fence; spec updated; two evolution entries in order.
    EXPECT_EQ(f.project.read("agents/instructions_mission.md"), "# Cart\n\nSum the items.\n");
    // The spec keeps the mission without its trailing newline, while the written file ends with
    // one.
    EXPECT_EQ(f.records->spec["mission"], "# Cart\n\nSum the items.");
    Json log = f.read_json("agents/evolution.json");
    // Two entries, because the new mission differs from the "# Old" file written above; an
    // unchanged mission writes only the delegation, as the next test shows.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["verdict"], "scope_change");
    EXPECT_EQ(log[0]["reason"], "only floats");
    EXPECT_NE(log[0]["diff"].get<std::string>().find("--- mission-before\n+++ mission-after\n"), std::string::npos);
    EXPECT_EQ(log[1]["job"], "delegated build to Agent 2");
    EXPECT_EQ(log[1]["agent"], "fake");

    // Objectives files in their exact formats.
    Json obj = f.read_json("agents/objectives.json");
    // Checks member order: "objectives" is the first key of the file as read back.
    EXPECT_EQ(obj.begin().key(), "objectives");
    EXPECT_EQ(obj["cycle"], 0);
    // The timestamp is taken from the JSON file and reused to build the expected Markdown, so the
    // check does not depend on the clock.
    const std::string stamp = obj["updated"];
    EXPECT_EQ(f.project.read("agents/objectives.md"), "# Objectives\n_" + stamp +
                                                         " \u00b7 cycle 0_\n\n- **O1** [open] sum works \u2014 check floats\n"
                                                         "- **O2** [open] add appends\n");

    // Requirements trimmed, seeded, registry marked draft.
    EXPECT_EQ(f.product("requirements"), (Json{"R1. total([1, 2]) == 3", "R2. add keeps order"}));
    // The seeded instructions are named after cart.py's designation P1M1, with the directive as
    // purpose and the trimmed requirements.
    EXPECT_EQ(f.project.read("instructions/P1M1.md"),
              "# P1M1 \u2014 cart.py\n\n## Purpose\nFix total.\n\n## Requirements\nR1. total([1, 2]) == 3\nR2. add keeps order\n");
    Json reg = f.read_json("designations.json");
    EXPECT_EQ(reg["modules"]["cart.py"]["verified"]["spec_state"], "draft");

    // Conversation kept and the builder told.
    Json session = f.read_json("agents/mission_session.json");
    // One user prompt and one assistant reply make up the saved conversation after a single step.
    ASSERT_EQ(session["messages"].size(), 2u);
    EXPECT_EQ(session["messages"][1]["role"], "assistant");
    EXPECT_EQ(f.last_text("_role_status", "builder"), "ASSIGNED BY MISSION\n\nFix total.");
    EXPECT_EQ(f.payloads("_mission_spec").back(), "# Cart\n\nSum the items.");
    EXPECT_EQ(f.payloads("_mission_tokens").size(), 2u);

    // The key reached the provider only: no file in the project or the home folder holds it.
    if (GetParam() != "custom") {
        const auto req = f.fake.requests()[0];
        // The key header depends on the format: x-api-key for anthropic, authorization for openai;
        // the custom format is not checked for a header.
        const std::string sent = req.header(GetParam() == "anthropic" ? "x-api-key" : "authorization");
        EXPECT_NE(sent.find(ENGINE_KEY), std::string::npos) << sent << " / " << req.body.substr(0, 200);
    }
    EXPECT_EQ(files_containing(f.project.root(), ENGINE_KEY), std::vector<std::string>{});
    EXPECT_EQ(files_containing(getenv("HOME"), ENGINE_KEY), std::vector<std::string>{});
    // Event payloads are serialised and searched too, so the key cannot leak through anything the
    // engine emits.
    for (const auto& e : f.events) EXPECT_EQ(e.payload.dump().find(ENGINE_KEY), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(WireFormats, MissionFormats, ::testing::Values("anthropic", "openai", "custom"));

// The reply's mission differs from the file only by surrounding spaces and the missing fence, so
// it counts as the same mission. A confirmed spec_state must keep the seed file unwritten and emit
// no "meta" payload.
TEST(MissionStep, SameMissionWritesOnlyTheDelegationAndConfirmedSpecIsKept) {
    EngineFixture f;
    f.import("cart.py", CART);
    f.project.write("agents/instructions_mission.md", "# Cart\n\nSum the items.\n");
    {
        // The lock is scoped so it is released before step_mission runs.
        auto lock = f.registry().lock();
        f.registry().data["modules"]["cart.py"]["verified"] = Json{{"spec_state", "confirmed"}};
        f.registry().save();
    }
    f.fake.push(FakeReply::reply(json_reply(mission_reply("  # Cart\n\nSum the items.  "))));
    f.engine().step_mission();
    Json log = f.read_json("agents/evolution.json");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["verdict"], "delegated");
    EXPECT_FALSE(f.project.exists("instructions/P1M1.md"));
    EXPECT_TRUE(f.payloads("meta").empty());
}

// With the role unassigned the step returns an empty directive without a request. The builder
// still gets a status with fallback text, and the spec payload falls back to the placeholder
// checked below.
TEST(MissionStep, UnassignedMissionSendsNothing) {
    EngineFixture f;
    f.unassign("mission");
    EXPECT_EQ(f.engine().step_mission(), "");
    EXPECT_EQ(f.fake.request_count(), 0u);
    EXPECT_EQ(f.engine().llm_calls(), 0);
    EXPECT_EQ(f.product("objectives"), Json::array());
    EXPECT_EQ(f.last_text("_role_status", "builder"), "ASSIGNED BY MISSION\n\nNo build directive was returned.");
    EXPECT_EQ(f.payloads("_mission_spec").back(), "(no instructions \u2014 Tools \u25b8 Instructions Setup\u2026)");
}

// The system message and the one with numeric content are invalid, leaving 30 valid messages; the
// last 24 are indices 6 to 29, so the first loaded starts "6x".
TEST(MissionStep, ConversationLoadsTheLast24ValidMessagesAndTrimsToTheBudget) {
    EngineFixture f;
    Json msgs = Json::array();
    msgs.push_back(Json{{"role", "system"}, {"content", "drop me"}});
    msgs.push_back(Json{{"role", "user"}, {"content", 5}});
    for (int i = 0; i < 30; ++i)
        msgs.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i) + std::string(10000, 'x')}});
    f.project.write("agents/mission_session.json", common::dump_json(Json{{"updated", "x"}, {"messages", msgs}}));
    ASSERT_EQ(f.engine().mission_messages().size(), 24u);
    EXPECT_EQ(f.engine().mission_messages()[0]["content"].get<std::string>().substr(0, 2), "6x");

    f.fake.push(FakeReply::reply(json_reply(mission_reply())));
    // 30000 characters of guidance make the prompt large enough that the 24 loaded messages cannot
    // all be sent.
    f.engine().step_mission(std::string(30000, 'g'));
    // History plus the prompt stay within 180000 characters, and the newest messages are kept.
    Json sent = Json::array();  // the OpenAI-style body carries the system text as a message too
    const Json body = f.fake.requests()[0].json();
    for (const Json& m : body["messages"])
        if (m["role"] != "system") sent.push_back(m);
    std::size_t total = 0;
    for (const Json& m : sent) total += common::cp_len(m["content"].get<std::string>());
    EXPECT_LE(total, 180000u);
    // Dropped messages are at most 10002 code points each, so this bound shows the trimming
    // removed no more than it had to.
    EXPECT_GT(total + 10002, 180000u);  // one more message would not have fitted
    // The last sent message is the new prompt, so the one before it must be the newest history
    // entry, index 29: trimming drops from the oldest end.
    EXPECT_EQ(sent[sent.size() - 2]["content"].get<std::string>().substr(0, 3), "29x");
    // The trimmed list plus the reply becomes the conversation.
    EXPECT_EQ(f.read_json("agents/mission_session.json")["messages"].size(), sent.size() + 1);
}

TEST(MissionStep, ProjectContextSkipsMissingFilesAndStopsAtTheCap) {
    EngineFixture f;
    f.project.write("a.md", std::string(100000, 'a'));
    f.project.write("b.md", std::string(70000, 'b'));  // cut to 24000 each
    for (int i = 0; i < 7; ++i) f.project.write("c" + std::to_string(i) + ".md", std::string(24000, 'c'));
    f.project.write("late.md", "LATE");
    // missing.md comes first and is skipped without using any of the cap; late.md comes after the
    // cap is reached and must not appear.
    Json files = Json::array({"missing.md", "a.md", "b.md"});
    for (int i = 0; i < 7; ++i) files.push_back("c" + std::to_string(i) + ".md");
    files.push_back("late.md");
    f.records->spec["roles"]["mission"]["files"] = files;
    f.fake.push(FakeReply::reply(json_reply(mission_reply())));
    f.engine().step_mission();
    const std::string prompt = f.prompt_of(0);
    EXPECT_EQ(prompt.find("missing.md"), std::string::npos);
    EXPECT_NE(prompt.find("--- a.md ---\n" + std::string(24000, 'a') + "\n--- b.md ---"), std::string::npos);
    // 2 + 5 files of 24000 reach 168000 >= 160000: the notice follows c4.
    EXPECT_NE(prompt.find(std::string(24000, 'c') + "\n(project context cap reached;"), std::string::npos);
    EXPECT_EQ(prompt.find("--- c5.md"), std::string::npos);
    EXPECT_EQ(prompt.find("LATE"), std::string::npos);
}

TEST(MissionStep, BadRepliesFailNamingTheRoleAndLeaveRecordsParseable) {
    struct Case {
        const char* what;
        FakeReply reply;
        const char* expected;
    };
    // Expectations are substrings: provider errors need only the role prefix or the status code,
    // and the empty reply only the prefix.
    const std::vector<Case> cases = {
        {"prose", FakeReply::reply("I cannot do that."), "mission agent: reply holds no usable JSON object"},
        {"truncated", FakeReply::reply("{\"objectives\": [{\"id\": \"O1\""), "mission agent: reply holds no usable JSON"},
        {"empty", FakeReply::reply(""), "mission agent:"},
        {"objectives as text", FakeReply::reply("{\"objectives\": \"O1\"}"), "mission agent: \"objectives\" is not a list"},
        {"objective not object", FakeReply::reply("{\"objectives\": [3]}"), "mission agent: an objective is not an object"},
        {"401", FakeReply::error(401, "Unauthorized"), "mission agent: "},
        {"429", FakeReply::error(429, "Too Many Requests"), "429"},
        {"500", FakeReply::error(500, "Internal Server Error"), "500"},
        {"dropped", FakeReply::dropped(), "mission agent: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EngineFixture f("openai");
        // With a single try, a failing status surfaces at once instead of being retried.
        f.records->spec["agents"]["fake"]["tries"] = 1;  // a busy provider's retries are tested apart
        f.fake.push(c.reply);
        // If the step throws no OrchestratorError the message stays empty and the find below
        // fails, so a bad reply that is accepted fails the case.
        std::string message;
        try {
            f.engine().step_mission();
        } catch (const agents::OrchestratorError& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        EXPECT_EQ(message.find(ENGINE_KEY), std::string::npos);
        // A session file may or may not exist after a failure, but when present it must still
        // parse, and objectives are never written.
        if (f.project.exists("agents/mission_session.json")) EXPECT_NO_THROW(f.read_json("agents/mission_session.json"));
        EXPECT_FALSE(f.project.exists("agents/objectives.json"));
    }
}

TEST(MissionStep, StopDuringASlowReplyEndsTheStepPromptlyAndLaterCallsSendNothing) {
    EngineFixture f;
    // The reply is held back 8 s; the stopper waits up to 5 s for the request to arrive, then a
    // further 100 ms, so the stop lands while the request is in flight.
    f.fake.push(FakeReply::reply(json_reply(mission_reply())).after(8000ms));
    std::thread stopper([&] {
        f.fake.wait_for_requests(1, 5000ms);
        std::this_thread::sleep_for(100ms);
        f.engine().stop();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(f.engine().step_mission(), agents::OrchestratorStopped);
    const auto waited = std::chrono::steady_clock::now() - t0;
    stopper.join();
    EXPECT_LT(waited, 4000ms);  // far below the 8 s reply: the request was abandoned
    // The abandoned request is not counted as a call, and no conversation is saved for it.
    EXPECT_EQ(f.engine().llm_calls(), 0);
    EXPECT_FALSE(f.project.exists("agents/mission_session.json"));

    // After clearing, a second step must throw before sending anything: the stop stays in effect
    // for the engine.
    f.fake.clear_requests();
    EXPECT_THROW(f.engine().step_mission(), agents::OrchestratorStopped);
    EXPECT_EQ(f.fake.request_count(), 0u);
}

// Every Run makes a fresh engine; engines sharing a keeper (as the workspace's do) parse the
// project once, and a later engine still sees a save made in between.
TEST(Orchestrator, EnginesOfOneProjectShareTheKeptGraph) {
    EngineFixture f;
    f.import("lib.py", "def target():\n    pass\n");
    f.import("app.py", "from lib import target\n\ndef main():\n    target()\n");
    auto keeper = std::make_shared<kgraph::GraphKeeper>(f.project.root(), "");
    f.engine().set_graph_keeper(keeper);
    ASSERT_NE(f.engine().kg(), nullptr);
    EXPECT_EQ(f.engine().kg()->callers("lib.py::target"), std::vector<std::string>{"app.py::main"});
    // Two modules give two parses; the fresh engine below reuses the keeper's graph, so the count
    // stays at 2.
    EXPECT_EQ(keeper->parses(), 2u);

    f.fresh_engine().set_graph_keeper(keeper);
    ASSERT_NE(f.engine().kg(), nullptr);
    EXPECT_EQ(f.engine().kg()->callers("lib.py::target"), std::vector<std::string>{"app.py::main"});
    EXPECT_EQ(keeper->parses(), 2u);

    // Re-importing app.py alone makes the next engine reparse only that module, taking the count
    // from 2 to 3.
    f.import("app.py", "from lib import target\n\ndef start():\n    target()\n");
    f.fresh_engine().set_graph_keeper(keeper);
    ASSERT_NE(f.engine().kg(), nullptr);
    EXPECT_EQ(f.engine().kg()->callers("lib.py::target"), std::vector<std::string>{"app.py::start"});
    EXPECT_EQ(f.engine().kg()->card("app.py::start"), "[P1M2F1] app.py::start  \u00b7  def start()");  // a rename keeps the id
    EXPECT_EQ(keeper->parses(), 3u);
}

// tarvik-cli reads only its module's record (a registry whose load is deferred): graph memory then
// takes its nodes from the graph cache and the cards from the records it names, and must say what
// a full registry would.
TEST(Orchestrator, AnEngineOverOneModulesRecordRecallsAsTheWholeRegistryWould) {
    EngineFixture f;
    f.import("lib.py", "def target():\n    pass\n");
    f.import("app.py", "from lib import target\n\ndef main():\n    target()\n");
    ASSERT_NE(f.engine().kg(), nullptr);
    // Context from the fully loaded registry is the reference that each deferred-load engine must
    // reproduce exactly.
    const std::string whole = f.engine().kg()->context_for("lib.py", {"target"});
    ASSERT_NE(whole.find("[P1M2F1] app.py::main"), std::string::npos) << whole;
    // The registry is compacted before the deferred-load engines are built, and the test requires
    // the compaction to report success.
    ASSERT_TRUE(f.registry().compact());

    const std::string cache = f.project.path(kgraph::GRAPH_CACHE_FILE);
    for (int run = 0; run < 2; ++run) {  // the first reads the registry whole once, the next does not
        SCOPED_TRACE(run);
        project_model::DesignationManager one(f.project.root(), project_model::RegistryAccess::Write,
                                              project_model::RegistryLoad::Deferred);
        // The engine gets the deferred-load registry, an empty object and a callback that ignores
        // every event.
        agents::Orchestrator engine(f.project.root(), &one, f.records, common::Json::object(), nullptr,
                                    [](const common::Json&, const std::string&) {});
        // Giving the keeper the cache path lets the second run take its nodes from the cache
        // written by the first, with no parse.
        auto keeper = std::make_shared<kgraph::GraphKeeper>(f.project.root(), cache);
        engine.set_graph_keeper(keeper);
        ASSERT_NE(engine.kg(), nullptr);
        EXPECT_EQ(engine.kg()->context_for("lib.py", {"target"}), whole);
        EXPECT_EQ(engine.kg()->graph().modules.size(), 2u);
        EXPECT_EQ(keeper->parses(), run == 0 ? 2u : 0u);
        auto hold = one.lock();
        // Taking the registry lock must not force the deferred registry to load in full.
        EXPECT_FALSE(one.loaded());
    }
}

TEST(Orchestrator, TouchedChainsMapToBareDesignations) {
    EngineFixture f;
    f.import("pkg/store.py", "class Store:\n    def save(self):\n        pass\n\n\ndef helper():\n    pass\n");
    // A revision raises the suffix; the mapping strips it.
    f.registry().sync_module("pkg/store.py", "class Store:\n    def save(self):\n        return 1\n\n\ndef helper():\n    pass\n");
    auto found = f.registry().designation("pkg/store.py", {{"C", "Store"}, {"F", "save"}});
    ASSERT_TRUE(found);
    // After sync_module's revision the stored designation carries a parenthesised suffix, which
    // _touched_designations must strip.
    EXPECT_NE(found->designation.find("("), std::string::npos) << found->designation;
    // Unknown names such as "nope" are dropped and the others keep their input order.
    EXPECT_EQ(f.engine()._touched_designations({"Store.save", "nope", "helper"}), (std::vector<std::string>{"P1M1C1F1", "P1M1F1"}));
    f.set_product("rel", "");
    // With an empty product rel, no module is looked up and nothing maps.
    EXPECT_TRUE(f.engine()._touched_designations({"helper"}).empty());
}

TEST(Orchestrator, WholeNumberReadingOfReplyMembers) {
    // Numbers are truncated toward zero and booleans become 1 or 0; strings count only as padded
    // whole numbers with an optional sign, and everything else, including "4.5", null and arrays,
    // reads as 0.
    const std::vector<std::pair<Json, long long>> cases = {
        {95, 95}, {95.9, 95}, {-3.7, -3}, {true, 1}, {false, 0}, {" +42 ", 42}, {"-7", -7},
        {"4.5", 0}, {"abc", 0}, {"", 0}, {nullptr, 0}, {Json::array({1}), 0}};
    for (const auto& [v, expected] : cases) EXPECT_EQ(agents::to_whole(v), expected) << v.dump();
}
