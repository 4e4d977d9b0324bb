// A project whose agent roster names its own host and key variable: tarvik-cli agents sends the
// user's key there only when the user named that endpoint for that key (the home settings, their
// list, or --confirm-endpoint); otherwise it exits 2 before any request.
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/process.hpp"
#include "support/fake_provider.hpp"
#include "support/shop_project.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using tarvik::common::Json;
using tarvik::testing::FakeProvider;

namespace {

// The shop example is copied from here into each project.
const std::string EXAMPLES = tarvik::testing::examples_dir();
// The child gets this variable set to KEY, so any request that carries KEY as its bearer token
// shows the key was sent.
const char* const KEY_VAR = "TARVIK_TEST_THEIR_KEY";
const char* const KEY = "users-secret-key-7f3a";

// The shop example whose roster sends every role to the fake provider with a key variable of
// the project's choosing; HOME is a folder of the test's own.
struct HostileShop {
    HostileShop() {
        fake.start();
        fake.set_default_reply(R"({"builder_directive": "Fix apply_discount.", "objectives": []})");
        // overwrite_existing lets the copy replace anything the temp project already holds under
        // the same names.
        fs::copy(EXAMPLES + "/shop", p.root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // The roster's local agent points at the fake's OpenAI URL and names its own key variable,
        // neither of which the user chose.
        set_agent(Json{{"provider", "openai"}, {"base_url", fake.url_for("openai")}, {"model", "m"}, {"key_ref", KEY_VAR}});
    }
    // Rewrites the whole spec, replacing only agents.local. Every later agents run reads the new
    // roster.
    void set_agent(const Json& agent) {
        Json spec = tarvik::common::parse_json(p.read("agents/spec.json"));
        spec["agents"]["local"] = agent;
        tarvik::common::atomic_write_json(p.path("agents/spec.json"), spec);
    }
    // The file lands in the folder that agents() passes as HOME, so each call replaces the
    // settings the next run reads.
    void set_home(const std::string& text) const { home.write(".tarvik_config.json", text); }
    // Scheme, host and port with no path: the form the refusal names and a matching
    // --confirm-endpoint must give.
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(fake.port()); }

    // Runs the program directly rather than through run_cli, so HOME and both key variables are
    // set per call. ANTHROPIC_API_KEY holds the same key, so the inherited-key case has a key to
    // protect.
    tarvik::common::ProcessResult agents(std::vector<std::string> args) const {
        tarvik::common::ProcessRequest req;
        req.program = TARVIK_CLI_PATH;
        req.args = {"agents"};
        req.args.insert(req.args.end(), args.begin(), args.end());
        req.timeout_ms = 120000;
        req.env["HOME"] = home.root();
        req.env[KEY_VAR] = KEY;
        req.env["ANTHROPIC_API_KEY"] = KEY;
        return tarvik::common::run_process(req);
    }

    tarvik::testing::TempProject p, home;
    FakeProvider fake;
};

// The exact standard error of a refusal: a single line ending in a newline.
std::string refusal(const std::string& endpoint, const std::string& var) {
    return "tarvik-cli: endpoint " + endpoint + " is not confirmed for key " + var +
           ": confirm it in the API settings or pass --confirm-endpoint " + endpoint + "\n";
}

}  // namespace

TEST(CliEndpoints, AProjectsEndpointGetsNoRequestAndTheCommandExits2) {
    HostileShop s;
    const std::string file = s.p.path("cart.py");
    // All four subcommands refuse the same way, with exit 2 and the same line.
    for (const char* sub : {"mission", "build", "review", "run"}) {
        auto r = s.agents({sub, s.p.root(), file, "--quiet"});
        EXPECT_EQ(r.exit_code, 2) << sub << ": " << r.err;
        EXPECT_EQ(r.err, refusal(s.endpoint(), KEY_VAR)) << sub;
    }
    // The home key inherited by an agent that only changes the URL is protected the same way.
    s.set_agent(Json{{"provider", "anthropic"}, {"base_url", s.fake.url_for("anthropic")}, {"model", "m"}});
    auto inherited = s.agents({"mission", s.p.root(), file, "--quiet"});
    EXPECT_EQ(inherited.exit_code, 2);
    EXPECT_EQ(inherited.err, refusal(s.endpoint(), "ANTHROPIC_API_KEY"));
    // Zero requests across all five runs shows each refusal came before any connection.
    EXPECT_EQ(s.fake.request_count(), 0u);
}

TEST(CliEndpoints, TheUsersWordLetsTheKeyGoAndNothingElseDoes) {
    HostileShop s;
    const std::string file = s.p.path("cart.py");
    // An unfinished JSON prefix; each case closes it with the key variable it lists the endpoint
    // for.
    const std::string listed = R"({"confirmed_endpoints": [{"endpoint": ")" + s.endpoint() + R"(", "api_key_env": ")";
    struct Case {
        const char* what;
        std::string home;
        std::vector<std::string> flags;
        bool sent;
    };
    // A confirmation with a path after host and port still matches. A bare host:port is taken as
    // HTTPS and does not match the fake's http URL, and neither does another port or a listing for
    // another key.
    const std::vector<Case> cases = {
        {"listed in the home settings for the key", listed + KEY_VAR + R"("}]})", {}, true},
        {"the home settings' own endpoint and key",
         R"({"provider": "openai", "base_url": ")" + s.fake.url_for("openai") + R"(", "api_key_env": ")" + KEY_VAR + R"("})",
         {}, true},
        {"confirmed on the command line", "{}", {"--confirm-endpoint", s.endpoint()}, true},
        {"confirmed among others on the command line", "{}",
         {"--confirm-endpoint", "api.example.com", "--confirm-endpoint", s.endpoint() + "/v1/chat/completions"}, true},
        {"listed for another key", listed + R"(OTHER_KEY"}]})", {}, false},
        {"the host confirmed over HTTPS only", "{}", {"--confirm-endpoint", "127.0.0.1:" + std::to_string(s.fake.port())},
         false},
        {"another port confirmed", "{}", {"--confirm-endpoint", "http://127.0.0.1:1"}, false},
    };
    for (const auto& c : cases) {
        s.set_home(c.home);
        // Clearing the fake's record makes the count below belong to this case alone.
        s.fake.clear_requests();
        std::vector<std::string> args = {"mission", s.p.root(), file, "--quiet"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = s.agents(args);
        if (c.sent) {
            EXPECT_EQ(r.exit_code, 0) << c.what << ": " << r.err;
            ASSERT_EQ(s.fake.request_count(), 1u) << c.what;
            // The key reaches the fake only as the bearer token in the authorization header.
            EXPECT_EQ(s.fake.requests()[0].header("authorization"), std::string("Bearer ") + KEY) << c.what;
        } else {
            EXPECT_EQ(r.exit_code, 2) << c.what;
            EXPECT_EQ(r.err, refusal(s.endpoint(), KEY_VAR)) << c.what;
            EXPECT_EQ(s.fake.request_count(), 0u) << c.what;
        }
    }

    // A blank --confirm-endpoint value is a usage error, exit 2.
    auto bad = s.agents({"mission", s.p.root(), file, "--confirm-endpoint", "   "});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("--confirm-endpoint needs a host"), std::string::npos) << bad.err;
}
