// tarvik-cli verify, run as the real program with its own HOME pointing at the fake provider.
#include "common/atomic_file.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_provider.hpp"
#include "verify/verify_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik {
namespace {

using common::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::TempProject;
using testing::verification_file;

// Each test gets a fresh fake provider, a separate home folder whose config points at it, and a
// freshly built verify project.
class CliVerify : public ::testing::Test {
protected:
    void SetUp() override {
        fake.start();
        common::atomic_write_json(home.path(".tarvik_config.json"), fake.config_for("custom"));
        testing::make_verify_project(project);
    }

    // Runs the real program as a child process with HOME set to the fixture's home, so it reads
    // the config written in SetUp.
    common::ProcessResult cli(std::vector<std::string> args) {
        return testing::run_cli(std::move(args), {.home = home.root()});
    }

    FakeProvider fake;
    TempProject home;
    TempProject project;
};

TEST_F(CliVerify, PrintsScoreAndFindingsAndExitsByIncorrectVerdicts) {
    // Three checks: "pass" is printed as correct, "missing" as incorrect, "maybe" as uncertain.
    // One correct of three gives 33%, and the single incorrect verdict makes the exit code 1. Tabs
    // and newlines inside a field print as spaces, so each finding stays one tab-separated line.
    fake.push(FakeReply::reply(testing::reply_text(Json::array(
        {Json{{"id", "R1"}, {"requirement", "add()\tincrements"}, {"verdict", "pass"}, {"evidence", "counter.py:\nadd"}},
         Json{{"requirement", "reset()"}, {"verdict", "missing"}, {"evidence", "no reset in counter.py"}},
         Json{{"requirement", "speed"}, {"verdict", "maybe"}}}))));
    auto r = cli({"verify", project.root()});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out,
              "33% correct (correct 1, incorrect 1, uncertain 1)\n"
              "correct\tadd() increments\tcounter.py: add\n"
              "incorrect\treset()\tno reset in counter.py\n"
              "uncertain\tspeed\t\n");
    ASSERT_EQ(fake.request_count(), 1u);
    // The second message of the one request carries the project source and the confirmed mission's
    // record.
    const std::string sent = fake.requests()[0].json()["messages"][1]["content"];
    EXPECT_NE(sent.find("--- FILE: counter.py ---\ndef add(n):"), std::string::npos);
    EXPECT_NE(sent.find("\"reason\": \"confirmed Planning draft\""), std::string::npos);

    // The latest report and its copy, named by the report's "started" field, hold the same text.
    const std::string latest = project.read("agents/verification/latest_project_report.json");
    const Json report = common::parse_json(latest);
    EXPECT_EQ(report["score"], 33);
    EXPECT_EQ(project.read("agents/verification/project_" + report["started"].get<std::string>() + ".json"), latest);

    // One correct check gives 100% and exit 0; a missing requirement and evidence print as empty
    // fields.
    fake.push(FakeReply::reply(testing::reply_text(Json::array({Json{{"verdict", "correct"}}}))));
    r = cli({"verify", project.root()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "100% correct (correct 1, incorrect 0, uncertain 0)\ncorrect\t\t\n");
}

TEST_F(CliVerify, FailuresAreOneLineAndLeaveTheEarlierReport) {
    project.write("agents/verification/latest_project_report.json", "{\"earlier\": 1}\n");
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string err;
    };
    // The cases run in order and keep their effects: the mission case runs with designations.json
    // already removed, so its message shows the mission check is reported before the registry
    // check.
    const Case cases[] = {
        {"provider error", [&] { fake.push(FakeReply::error(403, "Forbidden")); },
         "tarvik-cli: Verification failed: API HTTP 403: Forbidden\n"},
        {"reply not JSON", [&] { fake.push(FakeReply::reply("Sorry, no.")); },
         "tarvik-cli: Verification failed: the model's reply holds no JSON object\n"},
        {"no checks", [&] { fake.push(FakeReply::reply(testing::reply_text(Json::array()))); },
         "tarvik-cli: Verification failed: the model returned no requirement checks\n"},
        {"empty registry", [&] { fs::remove(project.path("designations.json")); },
         "tarvik-cli: No registered project source is available.\n"},
        {"missing mission", [&] { fs::remove(project.path("agents/instructions_mission.md")); },
         "tarvik-cli: Confirm agents/instructions_mission.md in Planning before verification.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        auto r = cli({"verify", project.root()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(project.read("agents/verification/latest_project_report.json"), "{\"earlier\": 1}\n");
        EXPECT_FALSE(project.exists(verification_file(verify::AGGREGATED_FILE)));
    }
    // Only the first three cases reach the provider; the last two are refused before anything is
    // sent.
    EXPECT_EQ(fake.request_count(), 3u) << "refusals send nothing";

    // A missing project argument and a path that is not a folder both exit 2, unlike the failures
    // above, which exit 1.
    auto usage = cli({"verify"});
    EXPECT_EQ(usage.exit_code, 2);
    auto not_folder = cli({"verify", project.path("nowhere")});
    EXPECT_EQ(not_folder.exit_code, 2);
    EXPECT_NE(not_folder.err.find("not a folder"), std::string::npos);
}

TEST_F(CliVerify, InputsShowsWhatWouldBeSentWithoutSendingIt) {
    // A damaged evolution.json is reported on stderr but does not stop --inputs, which still exits
    // 0 with an empty change list.
    project.write("agents/evolution.json", "[not json");
    // Set in this process before the run so the child inherits it, and removed afterwards so later
    // tests do not see it.
    setenv("TARVIK_CLI_VERIFY_SECRET", "sk-never-printed", 1);
    common::atomic_write_json(home.path(".tarvik_config.json"),
                              Json{{"provider", "openai"}, {"api_key_env", "TARVIK_CLI_VERIFY_SECRET"}});
    auto r = cli({"verify", project.root(), "--inputs"});
    unsetenv("TARVIK_CLI_VERIFY_SECRET");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_EQ(r.err, "tarvik-cli: agents/evolution.json is damaged; no scope changes were read from it.\n");
    // The endpoint names the key's variable but its value is never printed.
    EXPECT_EQ(r.out.find("sk-never-printed"), std::string::npos);
    const Json in = common::parse_json(r.out);
    EXPECT_EQ(in["mission"], "# Mission\n\nA counter with add() and reset().");
    EXPECT_EQ(in["changes"], Json::array());
    EXPECT_EQ(in["registered"], 2);
    EXPECT_EQ(in["coverage"], "All registered module source supplied.");
    EXPECT_EQ(in["endpoint"]["provider"], "openai");
    EXPECT_EQ(in["endpoint"]["api_key_env"], "TARVIK_CLI_VERIFY_SECRET");
    EXPECT_TRUE(common::starts_with(in["source"].get<std::string>(), "--- FILE: counter.py ---\n"));
}

}  // namespace
}  // namespace tarvik
