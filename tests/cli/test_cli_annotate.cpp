// tarvik-cli annotate, run as the real program against the fake provider in both wire formats.
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/llm_client.hpp"
#include "common/process.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik {
namespace {

using common::Json;

struct CliAnnotate : ::testing::TestWithParam<const char*> {
    testing::FakeProvider fake;
    testing::TempProject tp;
    void SetUp() override {
        fake.start();
        setenv("TARVIK_TEST_CLI_KEY", "cli-test-key", 1);
        // The child reads the same throw-away HOME as this process.
        ASSERT_TRUE(common::save_api_config(fake.config_for(GetParam(), "TARVIK_TEST_CLI_KEY", 5)));
        tp.write("app.py", "def main():\n    pass\n");
    }
    common::ProcessResult cli(const std::vector<std::string>& args) {
        return testing::run_cli(args);
    }
    Json registry() { return common::parse_json(tp.read("designations.json")); }
};

TEST_P(CliAnnotate, ModuleThenProject) {
    fake.push_replies({R"({"description": "entry point", "functions": {"main": "starts it"}})",
                       R"({"description": "tiny", "how_it_works": "main runs", "outline": "app.py"})"});
    auto r = cli({"annotate", tp.root(), tp.path("app.py")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Annotating app.py via " + std::string(GetParam()) +
                         "/fake-model\xE2\x80\xA6\ndesignations.json updated for app.py \u00b7 tokens unknown (1 reply without usage)\n");
    EXPECT_EQ(registry()["modules"]["app.py"]["functions"]["main"]["description"], "starts it");

    r = cli({"annotate", tp.root()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "designations.json: project overview updated. \u00b7 tokens unknown (1 reply without usage)\n");
    EXPECT_EQ(registry()["project"]["outline"], "app.py");
    // The module's prompt carried its skeleton and source; the project's the module list.
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].body.find("def main()"), std::string::npos);
    EXPECT_NE(reqs[1].body.find("entry point"), std::string::npos);
    EXPECT_EQ(reqs[0].body.find("cli-test-key"), std::string::npos);
}

TEST_P(CliAnnotate, BadInputAndFailuresAreOneLine) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err_start;
    };
    fake.push(testing::FakeReply::error(500, "Internal Server Error"));
    const std::vector<Case> cases = {
        {{"annotate"}, 2, "tarvik-cli: usage: tarvik-cli annotate PROJECT [FILE]"},
        {{"annotate", tp.path("nope")}, 2, "tarvik-cli: not a project folder"},
        {{"annotate", tp.root(), "/etc/hosts"}, 2, "tarvik-cli: path outside the project"},
        {{"annotate", tp.root(), tp.path("app.py")}, 1, "tarvik-cli: Annotate failed: "},
    };
    for (const auto& c : cases) {
        auto r = cli(c.args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(registry()["modules"]["app.py"]["description"], nullptr);
}

// The disk stops taking the registry while the reply is on its way (a folder takes its place, as
// a full disk or an immutable file would refuse it): the annotation exists only in memory, so
// the command fails and says why rather than report it written.
TEST_P(CliAnnotate, ARegistryThatCannotBeWrittenFailsTheCommand) {
    ASSERT_EQ(cli({"sync", tp.root(), tp.path("app.py")}).exit_code, 0);
    const std::string kept = tp.read("designations.json");
    fake.on_request([&](const testing::RecordedRequest&) {
        fs::remove(tp.path("designations.json"));
        fs::create_directory(tp.path("designations.json"));
    });
    for (const bool with_file : {true, false}) {
        fake.push_replies({R"({"description": "entry point", "how_it_works": "main runs", "outline": "app.py"})"});
        std::vector<std::string> args{"annotate", tp.root()};
        if (with_file) args.push_back(tp.path("app.py"));
        auto r = cli(args);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("tarvik-cli: designations.json was not written: "), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("updated"), std::string::npos) << r.out;
        fs::remove_all(tp.path("designations.json"));
        tp.write("designations.json", kept);
    }
    EXPECT_EQ(fake.request_count(), 2u);
}

TEST_P(CliAnnotate, ATricklingServerFailsAtTheReplyDeadline) {
    // A server that answers a byte at a time never falls silent for the time-out.
    Json cfg = fake.config_for(GetParam(), "TARVIK_TEST_CLI_KEY", 5);
    cfg["reply_deadline"] = 1;
    ASSERT_TRUE(common::save_api_config(cfg));
    testing::FakeReply trickle =
        testing::FakeReply::reply(R"({"description": "entry point", "functions": {"main": "starts it"}})");
    trickle.chunk_bytes = 1;
    trickle.chunk_delay = std::chrono::milliseconds(100);
    fake.push(trickle);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = cli({"annotate", tp.root(), tp.path("app.py")});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("API reply took longer than 1 s"), std::string::npos) << r.err;
    EXPECT_EQ(fake.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothWireFormats, CliAnnotate, ::testing::Values("anthropic", "openai"));

}  // namespace
}  // namespace tarvik
