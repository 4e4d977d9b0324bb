// What a run spends: usage per role in the run record, streamed text reaching the host as it
// arrives, a transient provider failure that no longer ends the run, and the caps that stop it.
#include "common/text.hpp"
#include "engine_fixture.hpp"

using namespace tarvik;
using namespace tarvik::testing;
using common::Json;
using namespace std::chrono_literals;

namespace {

const char* const BASE = "def top():\n    return 3\n";

Json mission() {
    return Json{{"objectives", Json::array({Json{{"id", "O1"}, {"goal", "g"}, {"status", "open"}}})},
                {"builder_directive", "make top return 4"}};
}
Json changeset() {
    return Json{{"changes", Json{{"top", "def top():\n    return 4\n"}}},
                {"additions", Json::array()},
                {"imports", Json::array()},
                {"summary", "did it"}};
}
Json review(bool ok) {
    return Json{{"satisfactory", ok}, {"working_percentage", ok ? 100 : 50}, {"notes", "n"}, {"message_to_mission", "again"}};
}

void priced(EngineFixture& f, const Json& price) {
    std::lock_guard<std::mutex> lock(f.records->mutex);
    f.records->spec["agents"]["fake"]["prices"] = Json{{"fake-model", price}};
}

}  // namespace

// The replies are consumed in push order. Mission gets the first one, and the builder's first try
// gets the busy reply. Its retry waits the 10 ms the header asks for and gets the changeset, and
// the reviewer's passing verdict then ends the run after one round.
TEST(RunUsage, RecordCarriesUsagePerRoleAndTheTextStreamsToTheHost) {
    EngineFixture f("anthropic");
    f.import("m.py", BASE);
    // Prices count dollars per million tokens, as the checks below show: the builder's 2000 in and
    // 400 out give (2000·3 + 400·15) / 1e6 = 0.012.
    priced(f, Json{{"input", 3}, {"output", 15}});
    // The mission reply reports 1000 input and 200 output tokens and reaches the host in 5 stream
    // pieces.
    f.fake.push(FakeReply::reply(json_reply(mission())).with_usage(1000, 200).in_chunks(5));
    f.fake.push(FakeReply::busy(529, "Overloaded").with_header("retry-after-ms", "10"));
    f.fake.push(FakeReply::reply(json_reply(changeset())).with_usage(2000, 400).in_chunks(3));
    f.fake.push(FakeReply::reply(json_reply(review(true))).with_usage(500, 100));

    Json record = f.engine().run();
    EXPECT_EQ(record["verdict"], "pass");
    EXPECT_FALSE(record.contains("stopped"));
    const Json& usage = record["usage"];
    // Only the answered try is counted, so the busy reply does not appear: the builder shows one
    // request.
    EXPECT_EQ(usage["builder"], Json::parse(R"({"requests":1,"input_tokens":2000,"output_tokens":400,
        "cache_read_tokens":0,"cache_creation_tokens":0,"cost_usd":0.012})"));
    // Totals sum the three answered requests: 1000 + 2000 + 500 = 3500 in and 200 + 400 + 100 =
    // 700 out.
    EXPECT_EQ(usage["total"]["requests"], 3);
    EXPECT_EQ(usage["total"]["input_tokens"], 3500);
    EXPECT_EQ(usage["total"]["output_tokens"], 700);
    // (10500 + 10500) / 1e6 = 0.021 dollars, compared with a tolerance because it is a
    // floating-point sum.
    EXPECT_NEAR(usage["total"]["cost_usd"].get<double>(), (3500 * 3 + 700 * 15) / 1e6, 1e-9);
    // The run record saved under agents/, named after the run's started value, holds the same
    // usage as the returned record.
    EXPECT_EQ(f.read_json("agents/run_" + record["started"].get<std::string>() + ".json")["usage"], usage);

    // The builder's reply reached the host piece by piece and adds up to the reply.
    std::string builder_text;
    std::size_t pieces = 0;
    // Each _stream payload is a [role, text] pair, so only the builder's pieces are gathered here.
    for (const auto& p : f.payloads("_stream"))
        if (p[0] == "builder") {
            builder_text += p[1].get<std::string>();
            ++pieces;
        }
    EXPECT_EQ(builder_text, json_reply(changeset()));
    EXPECT_GE(pieces, 1u);
    // The overload cost a retry, shown in the log, not the run.
    bool retry_seen = false;
    for (const auto& m : f.payloads("meta"))
        retry_seen |= m.get<std::string>().rfind("builder agent: provider busy (HTTP 529 Overloaded): try 2 of 4", 0) == 0;
    EXPECT_TRUE(retry_seen);
    // Each _usage payload holds the role at index 0 and the running totals at index 2. The
    // reviewer's is last, by which point all 3 requests are counted.
    const auto last_usage = f.payloads("_usage").back();
    EXPECT_EQ(last_usage[0], "reviewer");
    EXPECT_EQ(last_usage[2]["requests"], 3);
    // The 0.021-dollar total is shown to two decimals as $0.02 in the host's ok message.
    EXPECT_NE(f.payloads("ok").at(0).get<std::string>().find("tokens 3500 in / 700 out \u00b7 $0.02"), std::string::npos);
}

// The fixture gets no provider argument and sets no price. With the reviewer unassigned, the run
// makes exactly two requests.
TEST(RunUsage, UnpricedAndUsagelessRepliesStayUnknown) {
    EngineFixture f;
    f.import("m.py", BASE);
    f.unassign("reviewer");
    f.fake.push(FakeReply::reply(json_reply(mission())).with_usage(10, 5));
    f.fake.push(FakeReply::reply(json_reply(changeset())));  // a local server without usage
    Json record = f.engine().run();
    const Json& total = record["usage"]["total"];
    EXPECT_EQ(total["requests"], 2);
    EXPECT_EQ(total["input_tokens"], 10);
    // The reply without usage still counts as a request, adds no tokens, and is tallied separately
    // so the totals do not look complete.
    EXPECT_EQ(total["requests_without_usage"], 1);
    // With no price, the total carries no cost at all rather than a zero cost, and the role names
    // the reason.
    EXPECT_FALSE(total.contains("cost_usd"));
    EXPECT_EQ(record["usage"]["mission"]["cost_unknown"], "no price for fake-model");
}

// Each case sets one cap and leaves the other fields zero. Tokens: after mission 900 + 100 = 1000
// is under 1500, so the builder is sent and brings the total to 3600. Cost: mission alone costs
// (900·3 + 100·15) / 1e6 = 0.0042, already over 0.001. Without a price, cost cannot be checked, so
// the run stops after the first request.
TEST(RunBudget, ACapEndsTheRunAfterTheRequestInFlight) {
    struct Case {
        const char* name;
        agents::Budget budget;
        bool priced;
        std::size_t requests;
        std::string why;
    };
    const Case cases[] = {
        {"requests", {2, 0, 0}, false, 2, "budget: request cap reached (2 of 2)"},
        {"tokens", {0, 1500, 0}, false, 2, "budget: token cap reached (3600 of 1500)"},
        {"cost", {0, 0, 0.001}, true, 1, "budget: cost cap reached ($0.0042 of $0.0010)"},
        {"cost without a price", {0, 0, 5}, false, 1, "budget: cost cap cannot be checked: cost unknown (no price for fake-model)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineFixture f;
        f.import("m.py", BASE);
        if (c.priced) priced(f, Json{{"input", 3}, {"output", 15}});
        f.fake.push(FakeReply::reply(json_reply(mission())).with_usage(900, 100));
        f.fake.push(FakeReply::reply(json_reply(changeset())).with_usage(2200, 400));
        // A failing review plus six spare mission replies lets an uncapped run go on for more
        // rounds, so only the cap can explain where it stops.
        f.fake.push(FakeReply::reply(json_reply(review(false))).with_usage(10, 10));
        for (int i = 0; i < 6; ++i) f.fake.push(FakeReply::reply(json_reply(mission())).with_usage(1, 1));
        f.engine().set_budget(c.budget);
        Json record = f.engine().run();
        // The check runs between requests: the request that crosses the cap is completed and
        // counted, and no later one is sent.
        EXPECT_EQ(f.fake.request_count(), c.requests);
        EXPECT_EQ(record["stopped"], "budget");
        // Prefix match on the stop reason. On failure it prints the record's whole budget text.
        EXPECT_EQ(common::json_str(record, "budget").rfind(c.why, 0), 0u) << record["budget"];
        EXPECT_EQ(record["usage"]["total"]["requests"], c.requests);
        // The verdict is judged as for any end: a passing gate gives pass_with_warnings, and the
        // product stays for Approve.
        EXPECT_EQ(record["verdict"], c.requests >= 2 ? "pass_with_warnings" : "fail");
        // With two requests the builder's change has already been applied, so the product holds
        // top returning 4.
        if (c.requests >= 2) EXPECT_EQ(f.product("source"), "def top():\n    return 4\n");
        // The same reason reaches the host as its first err payload.
        EXPECT_NE(f.payloads("err").at(0).get<std::string>().find(c.why), std::string::npos);
    }
}

TEST(RunBudget, ASingleStepFailsWithBudgetReached) {
    EngineFixture f;
    f.import("m.py", BASE);
    f.fake.push(FakeReply::reply(json_reply(mission())));
    f.engine().set_budget({0, 100, 0});
    f.engine().step_mission();
    // The reply had no usage: the token cap cannot be checked, so nothing more is sent.
    EXPECT_THROW(f.engine().step_build(), agents::BudgetReached);
    // Only the mission request went out; the refused build step sent nothing.
    EXPECT_EQ(f.fake.request_count(), 1u);
}

// Agent settings are read from the shared spec each time a step runs, so edits made between steps
// take effect on the next request.
TEST(AgentSettings, StreamOffAndContextWindowPerAgent) {
    EngineFixture f;
    f.import("m.py", BASE);
    {
        // The spec is shared with the engine, so edits are made under the records mutex.
        std::lock_guard<std::mutex> lock(f.records->mutex);
        f.records->spec["agents"]["fake"]["stream"] = false;
    }
    f.fake.push(FakeReply::reply(json_reply(mission())));
    f.engine().step_mission();
    // With streaming off, the request body has no stream member and the host gets no stream
    // pieces.
    EXPECT_FALSE(f.fake.requests().at(0).json().contains("stream"));
    EXPECT_TRUE(f.payloads("_stream").empty());

    {
        std::lock_guard<std::mutex> lock(f.records->mutex);
        f.records->spec["agents"]["fake"]["context_tokens"] = 50;
    }
    // try/catch instead of EXPECT_THROW so the message text can be checked.
    try {
        f.engine().step_build();
        ADD_FAILURE() << "an oversized prompt was accepted";
    } catch (const agents::OrchestratorError& e) {
        const std::string what = e.what();
        // The prompt size is an estimate, shown after a tilde, which is why only the text around
        // the number is matched.
        EXPECT_EQ(what.rfind("builder agent: the prompt (~", 0), 0u) << what;
        EXPECT_NE(what.find(" tokens) is larger than fake-model's context window (50 tokens)"), std::string::npos) << what;
    }
    // The oversized prompt is refused before sending, so the count stays at the mission's single
    // request.
    EXPECT_EQ(f.fake.request_count(), 1u);
}
