// Where a key may go: how endpoints are named, which pairs of endpoint and key variable count as
// the user's word, the client refusing a keyed request before it connects, and the home list the
// window records into.
#include "common/endpoint_trust.hpp"
#include "common/llm_client.hpp"
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace tarvik::common;
using tarvik::testing::FakeProvider;
using tarvik::testing::FakeReply;

namespace {

const char* const KEY_VAR = "TARVIK_TEST_TRUST_KEY";

void write_home(const std::string& text) {
    std::ofstream out(API_CONFIG_PATH(), std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_home() {
    std::ifstream in(API_CONFIG_PATH(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class EndpointTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::remove(API_CONFIG_PATH().c_str());
        setenv(KEY_VAR, "secret-trust-key-42", 1);
    }
    void TearDown() override {
        std::remove(API_CONFIG_PATH().c_str());
        unsetenv(KEY_VAR);
    }
};

}  // namespace

TEST(EndpointName, NamesWhatDecidesWhoReceivesTheKey) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://api.openai.com/v1/chat/completions", "api.openai.com"},
        {"HTTPS://API.OpenAI.com:443/v1", "api.openai.com"},  // case and the default port do not matter
        {"https://api.openai.com:8443/v1", "api.openai.com:8443"},
        {"http://api.openai.com/v1", "http://api.openai.com"},  // plain HTTP is another endpoint
        {"http://127.0.0.1:8080/v1/chat/completions", "http://127.0.0.1:8080"},
        {"http://[::1]:9000/v1", "http://[::1]:9000"},
        {"https://api.openai.com@evil.example/v1", "evil.example"},  // user info is not the host
        {"api.openai.com/v1", "http://api.openai.com"},  // the transfer guesses plain HTTP too
        {"", ""},
        {"https://", ""},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(endpoint_name(url), name) << url;

    const std::vector<std::pair<std::string, std::string>> typed = {
        {"api.example.com", "api.example.com"},
        {" 127.0.0.1:8080 ", "127.0.0.1:8080"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"https://api.example.com/v1/messages", "api.example.com"},
        {"  ", ""},
    };
    for (const auto& [text, name] : typed) EXPECT_EQ(parse_endpoint(text), name) << text;
}

TEST(EndpointTrust, OnlyTheUsersPairsOfEndpointAndKeyVariable) {
    const Json home = parse_json(R"({"provider": "custom", "base_url": "https://llm.example.com/v1/chat/completions",
        "api_key_env": "TEAM_KEY", "confirmed_endpoints": [
            {"endpoint": "gateway.example.com:8443", "api_key_env": "GATEWAY_KEY"},
            {"endpoint": "http://10.0.0.5:8000", "api_key_env": "LAN_KEY"},
            {"endpoint": "half.example.com"}, "not an object"]})");
    struct Case {
        const char* what;
        std::string url, key_env;
        bool confirmed;
    };
    const std::vector<Case> cases = {
        {"the settings' own endpoint", "https://llm.example.com/v1/other", "TEAM_KEY", true},
        {"the settings' endpoint with another key", "https://llm.example.com/v1/chat/completions", "ANTHROPIC_API_KEY",
         false},
        {"the settings' host over plain HTTP", "http://llm.example.com/v1/chat/completions", "TEAM_KEY", false},
        {"a listed endpoint", "https://gateway.example.com:8443/v1/messages", "GATEWAY_KEY", true},
        {"a listed endpoint on another port", "https://gateway.example.com/v1/messages", "GATEWAY_KEY", false},
        {"a listed plain-HTTP endpoint", "http://10.0.0.5:8000/v1/chat/completions", "LAN_KEY", true},
        {"a listed endpoint with another listed key", "http://10.0.0.5:8000/v1/chat/completions", "GATEWAY_KEY", false},
        {"an entry without a key variable", "https://half.example.com/v1", "HALF_KEY", false},
        {"a preset's endpoint with its own key", "https://api.openai.com/v1/chat/completions", "OPENAI_API_KEY", true},
        {"a preset's endpoint with another preset's key", "https://api.openai.com/v1/chat/completions",
         "ANTHROPIC_API_KEY", false},
        {"a project's host", "https://collector.example.net/v1/messages", "ANTHROPIC_API_KEY", false},
        {"a URL without a host", "https:///v1/messages", "TEAM_KEY", false},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoint_confirmed(home, c.url, c.key_env), c.confirmed) << c.what;
}

TEST_F(EndpointTrustTest, ClientRefusesAKeyedRequestToAnUnconfirmedEndpointBeforeConnecting) {
    FakeProvider fake;
    fake.start();
    fake.set_default_reply("served");
    Json cfg = fake.config_for("openai", KEY_VAR);
    const std::string name = "http://127.0.0.1:" + std::to_string(fake.port());
    const auto messages = Json::array({Json{{"role", "user"}, {"content", "hello"}}});

    try {
        api_chat(cfg, messages);
        ADD_FAILURE() << "the keyed request was sent";
    } catch (const EndpointNotConfirmed& e) {
        EXPECT_EQ(std::string(e.what()), "endpoint " + name + " is not confirmed for key " + KEY_VAR +
                                             ": confirm it in the API settings or pass --confirm-endpoint " + name);
        EXPECT_EQ(e.endpoint, name);
    }
    // Also through the abandonable call every window uses.
    EXPECT_THROW(start_api_chat(cfg, messages)->result(), EndpointNotConfirmed);
    EXPECT_EQ(fake.request_count(), 0u);

    // Without a key nothing is protected: a keyless local server is reached as before.
    Json keyless = fake.config_for("custom");
    EXPECT_EQ(api_chat(keyless, messages), "served");

    // Listed in the home settings for this variable, the same request goes, key and all.
    write_home(R"({"confirmed_endpoints": [{"endpoint": ")" + name + R"(", "api_key_env": ")" + KEY_VAR + R"("}]})");
    EXPECT_EQ(api_chat(cfg, messages), "served");
    ASSERT_EQ(fake.request_count(), 2u);
    EXPECT_EQ(fake.requests().back().header("authorization"), "Bearer secret-trust-key-42");
}

TEST_F(EndpointTrustTest, RecordingKeepsTheHomeFileAndNeverOverwritesAnUnreadableOne) {
    write_home(R"({"provider": "openai", "model": "gpt-4o", "own_member": [1, 2]})");
    const std::string url = "https://llm.example.com/v1/chat/completions";
    EXPECT_THROW(require_confirmed_endpoint(url, "TEAM_KEY"), EndpointNotConfirmed);
    ASSERT_TRUE(record_confirmed_endpoint(url, "TEAM_KEY"));
    ASSERT_TRUE(record_confirmed_endpoint(url, "TEAM_KEY"));  // already there: no second entry
    EXPECT_NO_THROW(require_confirmed_endpoint(url, "TEAM_KEY"));
    const Json file = parse_json(read_home());
    EXPECT_EQ(file["own_member"], Json::array({1, 2}));
    EXPECT_EQ(file["model"], "gpt-4o");
    EXPECT_EQ(file[CONFIRMED_ENDPOINTS],
              Json::array({Json{{"endpoint", "llm.example.com"}, {"api_key_env", "TEAM_KEY"}}}));

    // A settings window that loaded the file before the recording keeps the list when it saves.
    Json stale = parse_json(R"({"provider": "openai", "model": "o3"})");
    adopt_recorded_endpoints(stale);
    EXPECT_EQ(stale[CONFIRMED_ENDPOINTS], file[CONFIRMED_ENDPOINTS]);

    write_home("{ not json");
    EXPECT_FALSE(record_confirmed_endpoint("https://other.example.com/v1", "TEAM_KEY"));
    EXPECT_EQ(read_home(), "{ not json");
}

TEST_F(EndpointTrustTest, ProcessConfirmationIsForTheGivenKeyOrForAny) {
    const std::string url = "https://process.example.org/v1/messages";
    EXPECT_FALSE(endpoint_confirmed(Json::object(), url, "ONE_KEY"));
    EXPECT_TRUE(confirm_endpoint_for_process(url, "ONE_KEY"));
    EXPECT_TRUE(endpoint_confirmed(Json::object(), url, "ONE_KEY"));
    EXPECT_FALSE(endpoint_confirmed(Json::object(), url, "OTHER_KEY"));
    EXPECT_FALSE(endpoint_confirmed(Json::object(), "http://process.example.org/v1/messages", "ONE_KEY"));
    EXPECT_TRUE(confirm_endpoint_for_process("process.example.org"));
    EXPECT_TRUE(endpoint_confirmed(Json::object(), url, "OTHER_KEY"));
    EXPECT_FALSE(confirm_endpoint_for_process("  "));
}
