// The LLM client against the fake provider: configuration loading and saving, both wire
// formats as the server receives them, reply extraction, every failure message, and
// abandoning a call in flight.
#include "common/llm_client.hpp"
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using namespace tarvik::common;
using tarvik::testing::FakeProvider;
using tarvik::testing::FakeReply;
using namespace std::chrono_literals;

namespace {

// Name of the environment variable that carries the key; SetUp sets it to KEY_VALUE before each
// client test and TearDown removes it, so no test depends on the caller's real environment.
const char* const KEY_VAR = "TARVIK_TEST_LLM_KEY";
const char* const KEY_VALUE = "test-key-0123456789";
// A key variable that SetUp always unsets. It lets tests reach the "variable unavailable" path
// while the endpoint is still confirmed for it in the home settings.
const char* const UNSET_VAR = "TARVIK_TEST_LLM_UNSET";

// Writes the text as exact bytes and truncates any earlier content. The default-config test relies
// on this to plant invalid UTF-8 and empty files.
void write_config(const std::string& text) {
    std::ofstream out(API_CONFIG_PATH(), std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns the saved config byte for byte, so the save test can search it for secrets and check its
// indentation.
std::string read_config() {
    std::ifstream in(API_CONFIG_PATH(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lists the keys in the order the object yields them. The key-order expectations below compare
// these lists directly, so they hold only if Json keeps members in insertion order.
std::vector<std::string> keys_of(const Json& obj) {
    std::vector<std::string> keys;
    for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
    return keys;
}

// A three-message history that ends with a user turn. Both wire formats must forward it unchanged:
// the Anthropic format sends it as is, and the OpenAI format sends it after an optional system
// message.
Json conversation() {
    return Json::array({Json{{"role", "user"}, {"content", "first question"}},
                        Json{{"role", "assistant"}, {"content", "first answer"}},
                        Json{{"role", "user"}, {"content", "second question"}}});
}

// Turns a call into the text of the LlmError it throws. Any other exception propagates and fails
// the test. The "<no LlmError>" result makes a call that did not throw fail any message comparison
// with readable output.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const LlmError& e) {
        return e.what();
    }
    return "<no LlmError>";
}

// A HOME-relative config file and the key variable exist only for the test that uses them.
class ApiConfigTest : public ::testing::Test {
protected:
    // Removing the file before and after each test keeps each configuration case independent of
    // earlier tests and of a real user file under HOME.
    void SetUp() override { std::remove(API_CONFIG_PATH().c_str()); }
    void TearDown() override { std::remove(API_CONFIG_PATH().c_str()); }
};

// The home settings confirm the fake provider for the test's key variables, as a user would
// have to: a key goes to no endpoint the user did not name.
void confirm_in_home(const std::vector<std::string>& endpoints) {
    // Confirms every endpoint for both KEY_VAR and UNSET_VAR. Cases that use the unset variable
    // therefore fail on the missing key and not on an unconfirmed endpoint.
    Json list = Json::array();
    for (const auto& e : endpoints)
        for (const char* var : {KEY_VAR, UNSET_VAR}) list.push_back(Json{{"endpoint", e}, {"api_key_env", var}});
    // Replaces the whole home config file. A later call, such as the one in RefusedConnection,
    // drops the confirmation written by SetUp.
    write_config(dump_json(Json{{"confirmed_endpoints", list}}));
}

class LlmClientTest : public ::testing::Test {
protected:
    // The fake must start before the confirmation is written, because base() is only known once it
    // is listening.
    void SetUp() override {
        fake.start();
        confirm_in_home({fake.base()});
        // The last argument 1 overwrites any value the environment already had, so the key is
        // always KEY_VALUE.
        setenv(KEY_VAR, KEY_VALUE, 1);
        unsetenv(UNSET_VAR);
    }
    void TearDown() override {
        fake.stop();
        unsetenv(KEY_VAR);
        std::remove(API_CONFIG_PATH().c_str());
    }
    FakeProvider fake;
};

}  // namespace

// ---- configuration ---------------------------------------------------------------------

TEST_F(ApiConfigTest, DefaultsWhenFileMissingOrUnusable) {
    // The compact dump also fixes the member order of the defaults. A reordering in
    // load_api_config breaks this comparison even if every value is right.
    const std::string expected =
        R"({"provider":"anthropic","base_url":"https://api.anthropic.com/v1/messages",)"
        R"("model":"claude-sonnet-4-6","api_key_env":"ANTHROPIC_API_KEY","max_tokens":4000,)"
        R"("timeout":120,"models":["claude-sonnet-4-6"]})";
    EXPECT_EQ(load_api_config().dump(), expected) << "no file";
    // The cases are an empty file, broken JSON, an array, a bare string and a file that starts
    // with undecodable bytes. Each one falls back to the full defaults.
    for (const char* text : {"", "{not json", "[1, 2]", "\"provider\"", "\xff\xfe{}"}) {
        write_config(text);
        EXPECT_EQ(load_api_config().dump(), expected) << "file: " << text;
    }
}

TEST_F(ApiConfigTest, KeyVariableAndModelRules) {
    struct Case {
        const char* what;
        const char* file;
        const char* key_env;
        std::vector<std::string> models;
    };
    // Each case gives a file, the key variable load_api_config must settle on, and the resulting
    // model list. The list's first entry must also become "model".
    const Case cases[] = {
        {"leftover variable of another preset is dropped", R"({"provider":"openai","api_key_env":"ANTHROPIC_API_KEY"})",
         "OPENAI_API_KEY", {"claude-sonnet-4-6"}},
        {"own variable kept, trimmed", R"({"provider":"openai","api_key_env":"  MY_TEAM_KEY \t"})", "MY_TEAM_KEY",
         {"claude-sonnet-4-6"}},
        {"custom: every preset variable is a leftover", R"({"provider":"custom","api_key_env":"OPENAI_API_KEY"})", "",
         {"claude-sonnet-4-6"}},
        {"unknown provider follows the custom preset", R"({"provider":"lmstudio","api_key_env":"DEEPSEEK_API_KEY"})", "",
         {"claude-sonnet-4-6"}},
        {"legacy env: reference", R"({"provider":"openai","api_key":"env:LEGACY_VAR"})", "LEGACY_VAR",
         {"claude-sonnet-4-6"}},
        {"legacy env: beats a dropped leftover",
         R"({"provider":"openai","api_key_env":"ZAI_API_KEY","api_key":"env:LEGACY_VAR"})", "LEGACY_VAR",
         {"claude-sonnet-4-6"}},
        {"legacy key_ref", R"({"provider":"mistral","key_ref":"REF_VAR"})", "REF_VAR", {"claude-sonnet-4-6"}},
        {"clear key never used", R"({"provider":"openai","api_key":"sk-clear-secret"})", "OPENAI_API_KEY",
         {"claude-sonnet-4-6"}},
        {"model alone makes the list", R"({"provider":"openai","model":"gpt-4o"})", "OPENAI_API_KEY", {"gpt-4o"}},
        {"blank entries dropped, first becomes model",
         R"({"provider":"openai","model":"ignored","models":["  ","  gpt-4o ","o3"]})", "OPENAI_API_KEY",
         {"gpt-4o", "o3"}},
        {"all blank and no model: the preset's model", R"({"provider":"mistral","model":" ","models":[""]})",
         "MISTRAL_API_KEY", {"mistral-large-latest"}},
        {"models not a list", R"({"provider":"deepseek","model":"deepseek-chat","models":"x,y"})", "DEEPSEEK_API_KEY",
         {"deepseek-chat"}},
    };
    // All cases share one file path, and write_config truncates it, so no case sees members left
    // over from the one before it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_config(c.file);
        Json cfg = load_api_config();
        EXPECT_EQ(cfg["api_key_env"], c.key_env);
        EXPECT_EQ(cfg["models"], Json(c.models));
        EXPECT_EQ(cfg["model"], c.models.front());
        // Legacy key members are dropped on load whatever else the case tests, so no clear key
        // survives in memory.
        for (const char* legacy : {"api_key", "key_ref", "keys"}) EXPECT_FALSE(cfg.contains(legacy)) << legacy;
    }
}

TEST_F(ApiConfigTest, UnknownMembersKeptInPlaceAndBadTypesFallBack) {
    // The file mixes a valid override (timeout 30), an unknown member (theme), a known provider
    // (zai) and two members of the wrong type: max_tokens as text and model as a number.
    write_config(R"({"timeout": 30, "theme": {"dark": true}, "provider": "zai", "max_tokens": "lots", "model": 7})");
    Json cfg = load_api_config();
    // Known members come first in default order, with "timeout" in its usual place. The unknown
    // "theme" follows where it would in the merged object, and "models" comes last.
    EXPECT_EQ(keys_of(cfg), (std::vector<std::string>{"provider", "base_url", "model", "api_key_env", "max_tokens",
                                                      "timeout", "theme", "models"}));
    EXPECT_EQ(cfg["provider"], "zai");
    EXPECT_EQ(cfg["timeout"], 30);
    EXPECT_EQ(cfg["theme"], Json({{"dark", true}}));
    // The text "lots" is not a number, so the default 4000 is kept. Likewise the numeric model 7
    // falls back to the default model name.
    EXPECT_EQ(cfg["max_tokens"], 4000);
    EXPECT_EQ(cfg["model"], "claude-sonnet-4-6");
    // The zai provider supplies its own preset variable, because the file names none.
    EXPECT_EQ(cfg["api_key_env"], "ZAI_API_KEY");
}

// The file holds a clear key and a "keys" map as an older layout would. Both must vanish on the
// first save.
TEST_F(ApiConfigTest, SaveNeverWritesAKeyAndRoundTrips) {
    // A file from an earlier version with a key in clear migrates on the next save.
    write_config(R"({"provider":"openai","api_key":"sk-clear-secret","keys":{"openai":"sk-other"},"extra":[1]})");
    Json cfg = load_api_config();
    // Legacy members added to the in-memory config after loading must still be stripped by the
    // save itself, not only by the loader.
    cfg["key_ref"] = "SOME_VAR";  // legacy members put back by a careless caller
    cfg["api_key"] = "sk-in-memory-secret";
    ASSERT_TRUE(save_api_config(cfg));

    const std::string text = read_config();
    // The check covers both the secret values and the member names, so a renamed but still written
    // key member would also be caught.
    for (const char* banned : {"sk-clear-secret", "sk-other", "sk-in-memory-secret", "\"api_key\"", "\"keys\"",
                               "\"key_ref\""})
        EXPECT_EQ(text.find(banned), std::string::npos) << banned << " in\n" << text;

    Json reloaded = load_api_config();
    // With the two legacy members removed, the in-memory config and the reloaded one must match
    // exactly. This includes the unknown "extra" member.
    cfg.erase("key_ref");
    cfg.erase("api_key");
    EXPECT_EQ(reloaded.dump(), cfg.dump());
    EXPECT_EQ(reloaded["api_key_env"], "OPENAI_API_KEY");
    // Looks for a two-space indented "provider" line, which fixes the indentation of the saved
    // file.
    EXPECT_NE(text.find("\n  \"provider\": \"openai\""), std::string::npos) << "indentation 2:\n" << text;
}

TEST_F(ApiConfigTest, SaveReportsFailure) {
    // A home that is a plain file: nothing can be created below it.
    const std::string home = std::getenv("HOME");
    // A regular file used as HOME: the config path then lies below a non-folder, so creating it
    // fails.
    const std::string blocker = home + "/not-a-folder";
    std::ofstream(blocker) << "x";
    setenv("HOME", blocker.c_str(), 1);
    const bool saved = save_api_config(default_api_config());
    // HOME is restored before any expectation, so the remaining tests and TearDown work against
    // the real home.
    setenv("HOME", home.c_str(), 1);
    std::remove(blocker.c_str());
    EXPECT_FALSE(saved);
    // A config that is not an object is refused instead of being written.
    EXPECT_FALSE(save_api_config(Json::array()));
}

// ---- wire formats ----------------------------------------------------------------------

TEST_F(LlmClientTest, AnthropicRequestAndReply) {
    // config_for points the named provider's format at the fake server and uses the given key
    // variable.
    Json cfg = fake.config_for("anthropic", KEY_VAR);
    // A float such as 1234.0 must arrive as the integer 1234, as checked below.
    cfg["max_tokens"] = 1234.0;  // hand-edited as a float: sent as an integer
    fake.push(FakeReply::reply("hello there"));
    fake.push(FakeReply::reply("second"));

    EXPECT_EQ(api_chat(cfg, conversation(), "be brief"), "hello there");
    // An empty system text leaves "system" out of the body altogether; the second request's key
    // list shows this.
    EXPECT_EQ(api_chat(cfg, conversation(), ""), "second");

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const auto& r = reqs[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/messages");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-api-key"), KEY_VALUE);
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    // The Anthropic format carries the key only in x-api-key and never as a bearer token.
    EXPECT_FALSE(r.has_header("authorization"));
    Json body = r.json();
    // Key order of the body matters here: model, max_tokens, messages, optional system, then
    // stream.
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "max_tokens", "messages", "system", "stream"}));
    EXPECT_EQ(body["model"], "fake-model");
    EXPECT_TRUE(body["max_tokens"].is_number_integer());
    EXPECT_EQ(body["max_tokens"], 1234);
    EXPECT_EQ(body["messages"], conversation());
    EXPECT_EQ(body["system"], "be brief");

    EXPECT_EQ(keys_of(reqs[1].json()), (std::vector<std::string>{"model", "max_tokens", "messages", "stream"}));
}

// Every one of these providers uses the OpenAI-style format. The system text becomes a leading
// "system" message instead of a member of its own.
TEST_F(LlmClientTest, OpenAiStyleRequestForEachProvider) {
    for (const char* provider : {"openai", "mistral", "deepseek", "qwen", "zai"}) {
        SCOPED_TRACE(provider);
        fake.clear_requests();
        Json cfg = fake.config_for(provider, KEY_VAR);
        fake.push(FakeReply::reply(std::string("from ") + provider));
        fake.push(FakeReply::reply("no system"));
        EXPECT_EQ(api_chat(cfg, conversation(), "sys text"), std::string("from ") + provider);
        EXPECT_EQ(api_chat(cfg, conversation()), "no system");

        auto reqs = fake.requests();
        ASSERT_EQ(reqs.size(), 2u);
        const auto& r = reqs[0];
        // The path the server saw must equal the provider's URL with the fake's base stripped, so
        // each preset's path reaches the wire intact.
        EXPECT_EQ(r.path, fake.url_for(provider).substr(fake.base().size()));
        EXPECT_EQ(r.header("content-type"), "application/json");
        EXPECT_EQ(r.header("authorization"), std::string("Bearer ") + KEY_VALUE);
        EXPECT_FALSE(r.has_header("x-api-key"));
        EXPECT_FALSE(r.has_header("anthropic-version"));
        Json body = r.json();
        // Unlike the Anthropic body, this format sends no max_tokens. It asks for usage in the
        // stream through stream_options.
        EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "messages", "stream", "stream_options"}));
        EXPECT_EQ(body["stream_options"], Json::parse(R"({"include_usage":true})"));
        Json expected = Json::array({Json{{"role", "system"}, {"content", "sys text"}}});
        for (const auto& m : conversation()) expected.push_back(m);
        EXPECT_EQ(body["messages"], expected);
        EXPECT_EQ(reqs[1].json()["messages"], conversation());
    }
}

// The custom preset may run without a key variable, and then no authorization header is sent.
// Naming a variable adds the bearer header.
TEST_F(LlmClientTest, LocalCustomServerNeedsNoKey) {
    fake.push_replies({"keyless", "keyed"});
    EXPECT_EQ(api_chat(fake.config_for("custom", ""), conversation()), "keyless");
    EXPECT_EQ(api_chat(fake.config_for("custom", KEY_VAR), conversation()), "keyed");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[0].has_header("authorization"));
    EXPECT_EQ(reqs[1].header("authorization"), std::string("Bearer ") + KEY_VALUE);
}

// api_complete wraps one prompt as a single user message and sends no system member.
TEST_F(LlmClientTest, ApiCompleteSendsOneUserMessage) {
    fake.push(FakeReply::reply("done"));
    EXPECT_EQ(api_complete(fake.config_for("anthropic", KEY_VAR), "the prompt"), "done");
    Json body = fake.requests().at(0).json();
    EXPECT_FALSE(body.contains("system"));
    EXPECT_EQ(body["messages"], Json::parse(R"([{"role":"user","content":"the prompt"}])"));
}

TEST_F(LlmClientTest, ReplyTextExtraction) {
    struct Case {
        const char* provider;
        std::string body;
        std::string text;
    };
    // Anthropic text blocks are joined and other block types skipped, so "Hel" + "lo" gives
    // "Hello". A reply without content yields "". Only the first OpenAI choice counts, and null
    // content yields "". Escaped and raw UTF-8 both decode.
    const Case cases[] = {
        {"anthropic",
         R"({"content":[{"type":"text","text":"Hel"},{"type":"tool_use","id":"t1"},{"type":"text","text":"lo"}]})",
         "Hello"},
        {"anthropic", R"({"id":"msg","stop_reason":"max_tokens"})", ""},
        {"anthropic", R"({"content":[{"type":"text","text":"Gr\u00fc\u00dfe \ud83d\ude00"}]})", "Grüße 😀"},
        {"openai", R"({"choices":[{"message":{"role":"assistant","content":"first"}},{"message":{"content":"x"}}]})",
         "first"},
        {"openai", R"({"choices":[{"message":{"role":"assistant","content":null}}]})", ""},
        {"openai", "{\"choices\":[{\"message\":{\"content\":\"raw UTF-8 \xc3\xa9\"}}]}", "raw UTF-8 é"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        fake.push(FakeReply::raw(c.body));
        EXPECT_EQ(api_chat(fake.config_for(c.provider, KEY_VAR), conversation()), c.text);
    }
}

// ---- failures --------------------------------------------------------------------------

TEST_F(LlmClientTest, ConfigurationFailuresSendNothing) {
    struct Case {
        const char* what;
        Json cfg;
        std::string message;
    };
    // An empty base URL and an empty model both end in the same "not configured" message.
    Json no_url = fake.config_for("openai", KEY_VAR);
    no_url["base_url"] = "";
    Json no_model = fake.config_for("anthropic", KEY_VAR);
    no_model["model"] = "";
    // With no key variable, custom is accepted only for a server the fake runs. Pointed at a
    // remote host, it must fail as a missing key.
    Json remote_custom = fake.config_for("custom", "");
    remote_custom["base_url"] = "http://192.0.2.1:8080/v1/chat/completions";
    const Case cases[] = {
        {"empty base URL", no_url, "API not configured."},
        {"empty model", no_model, "API not configured."},
        {"variable unset", fake.config_for("openai", UNSET_VAR),
         std::string("API key environment variable '") + UNSET_VAR + "' is unavailable."},
        {"no variable for Anthropic", fake.config_for("anthropic", ""),
         "API key environment variable '(not set)' is unavailable."},
        {"custom on a remote host", remote_custom, "API key environment variable '(not set)' is unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(failure_of([&] { api_chat(c.cfg, conversation()); }), c.message);
    }
    // None of the failures sends a request. The checks all run before any connection is made.
    EXPECT_EQ(fake.request_count(), 0u);

    // The key is read afresh at each call: setting the variable later is enough.
    setenv(UNSET_VAR, "late-key", 1);
    // The key is now set, so the same config succeeds, and the header shows the new value.
    fake.push(FakeReply::reply("now it works"));
    EXPECT_EQ(api_chat(fake.config_for("openai", UNSET_VAR), conversation()), "now it works");
    unsetenv(UNSET_VAR);
    EXPECT_EQ(fake.requests().at(0).header("authorization"), "Bearer late-key");
}

TEST_F(LlmClientTest, ServerFailureMessages) {
    struct Case {
        const char* provider;
        FakeReply reply;
        // A trailing "..." means only the text before it is compared as a prefix. The rest of
        // those messages carries details from the parser or transport.
        std::string message;  // exact, or a prefix when it ends with "..."
    };
    const Case cases[] = {
        {"anthropic", FakeReply::error(401, "Unauthorized"), "API HTTP 401: Unauthorized"},
        {"openai", FakeReply::error(429, "Slow Down Please"), "API HTTP 429: Slow Down Please"},
        {"openai", FakeReply::raw(R"({"choices":[{"message":{"content":"x"}}]})", 503, "Busy"), "API HTTP 503: Busy"},
        {"openai", FakeReply::raw("<html>Bad gateway</html>"), "API reply is not JSON: ..."},
        {"anthropic", FakeReply::raw(R"({"content":[{"type":"text","te)"), "API reply is not JSON: ..."},
        {"openai", FakeReply::raw("{}"), "API reply has no 'choices'"},
        {"openai", FakeReply::raw(R"({"choices":[]})"), "API reply has no 'choices'"},
        {"openai", FakeReply::raw(R"({"choices":[{"index":0}]})"), "API reply lacks 'choices[0].message.content'"},
        {"openai", FakeReply::raw(R"({"choices":[{"message":{"content":42}}]})"),
         "API reply member 'choices[0].message.content' is not text"},
        {"openai", FakeReply::raw(R"({"error":{"message":"model not found"}})"), "API error: model not found"},
        {"anthropic", FakeReply::raw(R"({"content":"flat text"})"), "API reply member 'content' is not a list"},
        {"anthropic", FakeReply::raw("[]"), "API reply is not a JSON object"},
        {"openai", FakeReply::dropped(), "API reply failed: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fake.push(c.reply);
        Json cfg = fake.config_for(c.provider, KEY_VAR);
        // One try makes each failure surface at once. Otherwise retryable cases such as 503 or a
        // dropped connection would take further scripted replies.
        cfg["tries"] = 1;  // retries have their own tests
        const std::string got = failure_of([&] { api_chat(cfg, conversation()); });
        if (c.message.size() > 3 && c.message.compare(c.message.size() - 3, 3, "...") == 0)
            EXPECT_EQ(got.rfind(c.message.substr(0, c.message.size() - 3), 0), 0u) << got;
        else
            EXPECT_EQ(got, c.message);
        // No failure message may contain the key value, whatever the server sent.
        EXPECT_EQ(got.find(KEY_VALUE), std::string::npos);
    }
    // Exactly one request per case confirms that "tries" = 1 held for every case.
    EXPECT_EQ(fake.request_count(), std::size(cases));
}

TEST_F(LlmClientTest, RefusedConnection) {
    FakeProvider closed;
    // The server is started only to obtain a real endpoint, confirmed in HOME, then stopped. The
    // call then meets a closed port that is still confirmed for the key.
    const Json cfg = [&] {
        closed.start();
        Json c = closed.config_for("openai", KEY_VAR);
        confirm_in_home({closed.base()});
        closed.stop();
        return c;
    }();
    const std::string got = failure_of([&] { api_chat(cfg, conversation()); });
    // The message must begin with the fixed prefix and carry some transport detail after it.
    EXPECT_EQ(got.rfind("API connection failed: ", 0), 0u) << got;
    EXPECT_GT(got.size(), std::string("API connection failed: ").size());
}

TEST_F(LlmClientTest, SilentServerTimesOutAtTheConfiguredLimit) {
    fake.push(FakeReply::reply("too late").after(8s));
    const auto t0 = std::chrono::steady_clock::now();
    // The third argument of config_for sets the time-out to 1 s; the reply is scripted to come 8 s
    // later.
    const std::string got = failure_of([&] { api_chat(fake.config_for("openai", KEY_VAR, 1), conversation()); });
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got.rfind("API reply timed out", 0), 0u) << got;
    // One second of silence is the limit; the reply was 8 s away.
    EXPECT_LT(elapsed, 6s);
}

// ---- abandonable calls -----------------------------------------------------------------

TEST_F(LlmClientTest, StartedCallDeliversReplyOrFailure) {
    // The first reply comes after 300 ms, so wait_api_call must loop past its first 50 ms step.
    // The second reply is a 401 for the next call.
    fake.push(FakeReply::reply("async reply").after(300ms));
    fake.push(FakeReply::error(401, "Unauthorized"));
    std::atomic<bool> stop{false};

    auto call = start_api_chat(fake.config_for("anthropic", KEY_VAR), conversation(), "sys");
    EXPECT_EQ(wait_api_call(*call, stop, 50ms), std::optional<std::string>("async reply"));
    EXPECT_TRUE(call->finished());

    auto failing = start_api_complete(fake.config_for("anthropic", KEY_VAR), "p");
    // A failure in the worker comes back out of wait_api_call as the same LlmError that a direct
    // call would throw.
    EXPECT_EQ(failure_of([&] { wait_api_call(*failing, stop, 50ms); }), "API HTTP 401: Unauthorized");
}

TEST_F(LlmClientTest, AbandonedCallEndsEarlyAndDropsItsReply) {
    // The server would answer after 20 s and the time-out is 60 s: the caller must neither
    // wait for the one nor the other.
    fake.push(FakeReply::reply("late reply").after(20s));
    auto call = start_api_chat(fake.config_for("openai", KEY_VAR, 60), conversation());
    // Waiting until the fake has the request ensures that stopping hits a transfer in flight, not
    // one still being set up.
    ASSERT_TRUE(fake.wait_for_requests(1, 10s));

    std::atomic<bool> stop{false};
    // Stop is raised 200 ms into the wait; the reply is 20 s away and the time-out is 60 s.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply = wait_api_call(*call, stop, 100ms);
    const auto walked_away_after = std::chrono::steady_clock::now() - t0;
    stopper.join();

    EXPECT_FALSE(reply.has_value());
    // Giving up through stop marks the call as abandoned; wait_api_call returns no value instead
    // of throwing.
    EXPECT_TRUE(call->abandoned());
    EXPECT_LT(walked_away_after, 5s);

    // The transfer itself stops well before the reply or the time-out.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!call->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(call->finished());
    // After abandonment, reading the result throws a fixed message instead of delivering the late
    // reply.
    EXPECT_EQ(failure_of([&] { call->result(); }), "API call abandoned.");
}

TEST_F(LlmClientTest, CallInFlightAtProcessExit) {
    // The threadsafe style runs the death test in a fresh process, which is needed here because
    // the fake server and the call both start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with a call still waiting on a 30 s reply. Exit code 3 means the request
    // never arrived, so exit code 0 shows that std::exit completed with a live worker thread.
    EXPECT_EXIT(
        {
            FakeProvider server;
            server.start();
            server.push(FakeReply::reply("never seen").after(30s));
            auto call = start_api_chat(server.config_for("custom", "", 60), conversation());
            if (!server.wait_for_requests(1, 10s)) std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- retries ---------------------------------------------------------------------------

namespace {

// A configuration whose waits are short: the server's retry-after-ms hint is honoured.
FakeReply quick_busy(int status, const std::string& reason) {
    // The retry-after-ms value 20 makes the retry wait short. The notice below shows it rounded to
    // one decimal as "0.0 s".
    return FakeReply::error(status, reason).with_header("retry-after-ms", "20");
}

// Collects notice-kind progress separately and joins every other progress text, which is the
// streamed reply pieces.
struct Collected {
    std::vector<std::string> notices;
    std::string text;
    ProgressFn fn() {
        return [this](const LlmProgress& p) {
            if (p.kind == LlmProgress::Kind::notice) notices.push_back(p.text);
            else text += p.text;
        };
    }
};

}  // namespace

TEST_F(LlmClientTest, TransientStatusesAreRetriedOthersAreNot) {
    struct Case {
        int status;
        const char* reason;
        bool retried;
    };
    // 408, 429, 5xx and 529 count as transient and get a second try. The other 4xx statuses fail
    // at once with the plain HTTP message.
    const Case cases[] = {{408, "Request Timeout", true},  {429, "Too Many Requests", true},
                          {500, "Internal Server Error", true}, {502, "Bad Gateway", true},
                          {503, "Service Unavailable", true}, {504, "Gateway Timeout", true},
                          {529, "Overloaded", true},        {400, "Bad Request", false},
                          {401, "Unauthorized", false},     {403, "Forbidden", false},
                          {404, "Not Found", false},        {422, "Unprocessable Entity", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Clearing the script stops the unused "second try" reply of a non-retried case from
        // answering the next case's first request.
        fake.clear_script();
        fake.clear_requests();
        fake.push(quick_busy(c.status, c.reason));
        fake.push(FakeReply::reply("second try"));
        Collected seen;
        const Json cfg = fake.config_for("anthropic", KEY_VAR);
        if (c.retried) {
            const LlmReply reply = api_chat_reply(cfg, conversation(), "", seen.fn());
            EXPECT_EQ(reply.text, "second try");
            EXPECT_EQ(reply.tries, 2);
            ASSERT_EQ(seen.notices.size(), 1u);
            // The default is four tries. After the first busy reply, the notice announces try 2 of
            // 4 and the 20 ms wait.
            EXPECT_EQ(seen.notices[0], "provider busy (HTTP " + std::to_string(c.status) + " " + c.reason +
                                           "): try 2 of 4 in 0.0 s");
            EXPECT_EQ(fake.request_count(), 2u);
        } else {
            EXPECT_EQ(failure_of([&] { api_chat_reply(cfg, conversation(), "", seen.fn()); }),
                      "API HTTP " + std::to_string(c.status) + ": " + c.reason);
            EXPECT_TRUE(seen.notices.empty());
            EXPECT_EQ(fake.request_count(), 1u);
        }
    }
}

// The script is two 503 replies and then a 529; with tries set to 3, the reply after those is
// never requested.
TEST_F(LlmClientTest, AfterTheLastTryTheLastStatusIsReported) {
    for (int i = 0; i < 2; ++i) fake.push(quick_busy(503, "Service Unavailable"));
    fake.push(quick_busy(529, "Overloaded"));
    fake.push(FakeReply::reply("never reached"));
    Json cfg = fake.config_for("openai", KEY_VAR);
    cfg["tries"] = 3;
    Collected seen;
    // The reported failure is the status of the third and last try, 529, not the first status
    // seen.
    EXPECT_EQ(failure_of([&] { api_chat_reply(cfg, conversation(), "", seen.fn()); }), "API HTTP 529: Overloaded");
    EXPECT_EQ(fake.request_count(), 3u);
    // Two notices, one before each retry. The last one announces try 3 of 3 after the second 503.
    EXPECT_EQ(seen.notices.size(), 2u);
    EXPECT_EQ(seen.notices.back().rfind("provider busy (HTTP 503 Service Unavailable): try 3 of 3 in ", 0), 0u);
}

TEST_F(LlmClientTest, ServerHintsAreHonouredWithinTheLongestWait) {
    using clock = std::chrono::steady_clock;
    struct Case {
        const char* name;
        FakeReply busy;
        double longest_wait;
        std::chrono::milliseconds at_least, below;
    };
    // Retry-After "1" waits about a second. "604800" is cut to the 0.3 s longest_wait. With both
    // headers present, retry-after-ms 150 wins over Retry-After 30.
    const Case cases[] = {
        {"seconds", FakeReply::busy(429, "Too Many Requests", "1"), 60, 900ms, 3000ms},
        {"a week, capped", FakeReply::busy(529, "Overloaded", "604800"), 0.3, 250ms, 2000ms},
        {"milliseconds win", FakeReply::busy(503, "Busy", "30").with_header("retry-after-ms", "150"), 60, 120ms,
         2000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.clear_script();
        fake.push(c.busy);
        fake.push(FakeReply::reply("ok"));
        Json cfg = fake.config_for("openai", KEY_VAR);
        cfg["longest_wait"] = c.longest_wait;
        const auto t0 = clock::now();
        EXPECT_EQ(api_chat(cfg, conversation()), "ok");
        const auto took = clock::now() - t0;
        // The lower bounds sit a little under the expected wait (900 ms for 1 s, 120 ms for 150
        // ms) to absorb timer slack.
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
}

TEST_F(LlmClientTest, DroppedConnectionBeforeAnyReplyIsRetried) {
    fake.push(FakeReply::dropped());
    fake.push(FakeReply::reply("after the drop"));
    Collected seen;
    EXPECT_EQ(api_chat_reply(fake.config_for("openai", KEY_VAR), conversation(), "", seen.fn()).text, "after the drop");
    ASSERT_EQ(seen.notices.size(), 1u);
    // A connection dropped before any reply counts as transient, like a busy status, and its
    // notice uses the same "try n of m" form.
    EXPECT_EQ(seen.notices[0].rfind("connection dropped before any reply: try 2 of 4 in ", 0), 0u) << seen.notices[0];
}

TEST_F(LlmClientTest, StopDuringARetryWaitReturnsPromptly) {
    // The 30 s Retry-After is long enough that only the stop can explain a prompt end.
    fake.push(FakeReply::busy(529, "Overloaded", "30"));
    auto call = start_api_chat(fake.config_for("anthropic", KEY_VAR), conversation());
    std::atomic<bool> stop{false};
    std::vector<std::string> notices;
    std::chrono::steady_clock::time_point stopped_at;
    // The retry notice arrives before the wait starts. Raising stop from inside the callback tests
    // a stop that lands during the wait itself.
    const auto reply = wait_api_call(*call, stop, 100ms, [&](const LlmProgress& p) {
        if (p.kind != LlmProgress::Kind::notice) return;
        notices.push_back(p.text);
        stopped_at = std::chrono::steady_clock::now();
        stop = true;
    });
    EXPECT_FALSE(reply.has_value());
    // wait_api_call must return within half a second of the stop, well short of the 30 s hint.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 500ms);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "provider busy (HTTP 529 Overloaded): try 2 of 4 in 30 s");
    // The worker leaves its wait too, instead of sleeping out the 30 s.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!call->finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(call->finished());
    // Still one request: the worker left its wait without making the second try.
    EXPECT_EQ(fake.request_count(), 1u);
}

// ---- streaming -------------------------------------------------------------------------

TEST_F(LlmClientTest, StreamedTextEqualsTheWholeReplyInBothFormats) {
    // Multi-byte characters and odd piece sizes put chunk boundaries inside UTF-8 sequences,
    // inside field names and between the lines of an event.
    std::string text = "Grüße — naïve café ✓ 𝄞 ";
    // Twenty lines of JSON-like text, so braces in the reply cannot be confused with the stream's
    // own JSON framing.
    for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + ": {\"json\": [1, 2]}\n";
    for (const char* provider : {"anthropic", "openai"}) {
        for (std::size_t chunk : {1u, 3u, 7u, 0u}) {
            SCOPED_TRACE(std::string(provider) + " chunk " + std::to_string(chunk));
            fake.clear_requests();
            Json whole_cfg = fake.config_for(provider, KEY_VAR);
            // With stream set to false the body is requested whole, and the request carries no
            // "stream" member at all (first request below).
            whole_cfg["stream"] = false;
            // Input 40, output 60, cached 5. For the OpenAI format the expected input is 40 − 5 =
            // 35.
            fake.push(FakeReply::reply(text).with_usage(40, 60, 5));
            const LlmReply whole = api_chat_reply(whole_cfg, conversation());

            fake.push(FakeReply::reply(text).with_usage(40, 60, 5).in_chunks(chunk, 3));
            Collected seen;
            const LlmReply streamed = api_chat_reply(fake.config_for(provider, KEY_VAR), conversation(), "", seen.fn());

            EXPECT_FALSE(whole.streamed);
            EXPECT_TRUE(streamed.streamed);
            EXPECT_EQ(streamed.text, whole.text);
            EXPECT_EQ(whole.text, text);
            EXPECT_EQ(seen.text, text);
            for (const Usage* u : {&whole.usage, &streamed.usage}) {
                // OpenAI counts cached tokens inside the prompt; they are split out.
                EXPECT_EQ(u->input_tokens, std::string(provider) == "anthropic" ? 40 : 35);
                EXPECT_EQ(u->output_tokens, 60);
                EXPECT_EQ(u->cache_read_tokens, 5);
            }
            auto reqs = fake.requests();
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_FALSE(reqs[0].json().contains("stream"));
            EXPECT_EQ(reqs[1].json()["stream"], true);
        }
    }
}

TEST_F(LlmClientTest, ServersThatDoNotStream) {
    // Ignoring the flag: the plain body is read as such.
    FakeReply plain = FakeReply::reply("plain body").with_usage(3, 2);
    // ignore_stream answers a streaming request with a plain body. The client reads it whole and
    // reports streamed as false.
    plain.ignore_stream = true;
    fake.push(plain);
    const LlmReply got = api_chat_reply(fake.config_for("openai", KEY_VAR), conversation());
    EXPECT_EQ(got.text, "plain body");
    EXPECT_FALSE(got.streamed);
    EXPECT_EQ(got.usage.output_tokens, 2);

    // Refusing it: asked again without, once, and remembered for the endpoint.
    FakeReply refusing = FakeReply::reply("unused");
    refusing.refuse_stream = true;
    fake.push(refusing);
    fake.push(FakeReply::reply("whole reply"));
    fake.push(FakeReply::reply("next call"));
    fake.clear_requests();
    // config_for("custom") is called without a key variable. The base URL gets a "/refusing" path,
    // so the fallback is tied to that endpoint.
    Json cfg = fake.config_for("custom");
    cfg["base_url"] = fake.base() + "/refusing/v1/chat/completions";
    Collected seen;
    // The refusal makes the client ask again without streaming on the same call. It reports this
    // once as a notice containing "does not stream".
    EXPECT_EQ(api_chat_reply(cfg, conversation(), "", seen.fn()).text, "whole reply");
    EXPECT_EQ(api_chat(cfg, conversation()), "next call");
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(reqs[0].json().contains("stream"));
    EXPECT_FALSE(reqs[1].json().contains("stream"));
    // The third request, from a new call to the same endpoint, also goes without "stream", because
    // the refusal was remembered.
    EXPECT_FALSE(reqs[2].json().contains("stream"));
    ASSERT_EQ(seen.notices.size(), 1u);
    EXPECT_NE(seen.notices[0].find("does not stream"), std::string::npos);
}

TEST_F(LlmClientTest, MidStreamFailures) {
    struct Case {
        const char* name;
        std::function<void(FakeReply&)> shape;
        std::size_t requests;
        // A case whose outcome starts with "API" must throw that exact message. Any other outcome
        // is the reply text, and the requests count says whether a retry took place.
        std::string outcome;  // the reply text, or the failure's beginning when it starts "API"
    };
    // Failures before any text reaches the caller are retried. Failures after text has been
    // delivered are not: the partial reply is discarded and reported.
    const Case cases[] = {
        {"error event before any text: retried", [](FakeReply& r) { r.error_after_deltas = 0; }, 2, "recovered"},
        {"error event after text: discarded", [](FakeReply& r) { r.error_after_deltas = 2; }, 1,
         "API stream error: Overloaded (overloaded_error) \u2014 the partial reply was discarded"},
        {"connection cut after text", [](FakeReply& r) { r.drop_after_deltas = 2; }, 1,
         "API stream ended before the reply was complete \u2014 the partial reply was discarded"},
        {"no end marker", [](FakeReply& r) { r.omit_end = true; }, 1,
         "API stream ended before the reply was complete \u2014 the partial reply was discarded"},
        {"garbage data line", [](FakeReply& r) { r.raw_stream = "data: {\"choices\": [\n\n"; }, 2, "recovered"},
    };
    for (const char* provider : {"anthropic", "openai"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(provider) + ": " + c.name);
            fake.clear_script();
            fake.clear_requests();
            FakeReply first = FakeReply::reply("some partial text here");
            c.shape(first);
            fake.push(first);
            fake.push(FakeReply::reply("recovered"));
            Collected seen;
            std::string got;
            try {
                got = api_chat_reply(fake.config_for(provider, KEY_VAR), conversation(), "", seen.fn()).text;
            } catch (const LlmError& e) {
                got = e.what();
            }
            EXPECT_EQ(got, c.outcome);
            EXPECT_EQ(fake.request_count(), c.requests);
        }
    }
}

TEST_F(LlmClientTest, IdleTimeOutAppliesBetweenChunks) {
    // An event every 80 ms keeps a 1 s time-out happy although the whole reply takes twice as
    // long; a pause longer than the time-out ends it.
    FakeReply slow = FakeReply::reply("slow but steady wins");
    // One character per event every 80 ms gives 20 events for the 20-character text. That is about
    // 1.6 s in all, but no gap reaches the 1 s idle time-out.
    slow.delta_chars = 1;
    slow.chunk_delay = 80ms;
    fake.push(slow);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(api_chat(fake.config_for("openai", KEY_VAR, 1), conversation()), "slow but steady wins");
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 1200ms);

    FakeReply stalling = FakeReply::reply("stalls");
    stalling.delta_chars = 3;
    // A 2.5 s pause between chunks is longer than the 1 s idle limit, so the call ends with the
    // idle time-out message.
    stalling.chunk_delay = 2500ms;
    fake.push(stalling);
    EXPECT_EQ(failure_of([&] { api_chat(fake.config_for("openai", KEY_VAR, 1), conversation()); }),
              "API reply timed out: no data for 1 s");
}

TEST_F(LlmClientTest, ATricklingServerMeetsTheReplyDeadline) {
    // Headers, then a byte every 100 ms: never silent for the 5 s time-out, yet the whole reply
    // would take over ten seconds. The deadline ends it, streamed or whole, without another try.
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        FakeReply trickle = FakeReply::reply("a reply that arrives far too slowly to be worth the wait");
        // One byte every 100 ms keeps the connection busy, so the 5 s idle time-out never fires.
        // Only reply_deadline can end the call.
        trickle.chunk_bytes = 1;
        trickle.chunk_delay = 100ms;
        fake.push(trickle);
        fake.clear_requests();
        Json cfg = fake.config_for("openai", KEY_VAR, 5);
        cfg["stream"] = stream;
        // The call must stop close to 1.5 s: at least that, under 4 s, and with one request, since
        // a deadline failure is not retried.
        cfg["reply_deadline"] = 1.5;
        const auto t0 = std::chrono::steady_clock::now();
        const std::string failure = failure_of([&] { api_chat(cfg, conversation()); });
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(failure.rfind("API reply took longer than 1.5 s", 0), 0u) << failure;
        EXPECT_GE(took, 1500ms);
        EXPECT_LT(took, 4s);
        EXPECT_EQ(fake.request_count(), 1u);
    }
    // A steady reply inside the deadline is untouched by it.
    fake.push(FakeReply::reply("quick"));
    Json cfg = fake.config_for("openai", KEY_VAR, 5);
    cfg["reply_deadline"] = 1.5;
    EXPECT_EQ(api_chat(cfg, conversation()), "quick");
}

// ---- local servers, context window, connection test ---------------------------------------

TEST_F(LlmClientTest, LocalPresetNeedsNoKeyAndNamesARefusedServer) {
    fake.push(FakeReply::reply("local answer"));
    // The local preset sends no key when no variable is named, and no authorization header is
    // sent.
    Json cfg = fake.config_for("local", "");
    EXPECT_EQ(api_chat(cfg, conversation()), "local answer");
    EXPECT_FALSE(fake.requests().at(0).has_header("authorization"));
    ASSERT_NE(find_preset("local"), nullptr);
    EXPECT_EQ(find_preset("local")->label, "OpenAI-compatible (local)");
    EXPECT_EQ(find_preset("local")->base_url, "http://127.0.0.1:8080/v1/chat/completions");

    FakeProvider closed;
    closed.start();
    // A config aimed at a stopped server, as in RefusedConnection. For the local preset the
    // refused connection is reported with the base URL and a hint that the model server may not be
    // running.
    Json gone = closed.config_for("local", "");
    closed.stop();
    EXPECT_EQ(failure_of([&] { api_chat(gone, conversation()); }),
              "no server answers at " + gone["base_url"].get<std::string>() + " \u2014 is the model server running?");
}

TEST_F(LlmClientTest, PromptLargerThanTheContextWindowIsNotSent) {
    Json cfg = fake.config_for("openai", KEY_VAR);
    // A 10-token window is far below the estimate for a 100-character message plus "sys!", so the
    // call is refused before any request.
    cfg["context_tokens"] = 10;
    const Json big = Json::array({Json{{"role", "user"}, {"content", std::string(100, 'x')}}});
    EXPECT_EQ(failure_of([&] { api_chat(cfg, big, "sys!"); }),
              "the prompt (~26 tokens) is larger than fake-model's context window (10 tokens)");
    EXPECT_EQ(fake.request_count(), 0u);
    // The preset's own figure applies to its default model only.
    EXPECT_EQ(context_window(Json{{"provider", "anthropic"}, {"model", "claude-sonnet-4-6"}}), 200000);
    EXPECT_EQ(context_window(Json{{"provider", "anthropic"}, {"model", "another"}}), 0);
    EXPECT_EQ(context_window(Json{{"provider", "local"}, {"model", "local"}, {"context_tokens", "lots"}}), 0);
}

TEST_F(LlmClientTest, TestConnectionReportsReplyLatencyAndUsage) {
    fake.push(FakeReply::reply("OK").with_usage(9, 1));
    // The report starts with the reply text, then the elapsed seconds and the token counts from
    // the reply's usage, separated by middle dots.
    const std::string report = test_connection(fake.config_for("anthropic", KEY_VAR));
    EXPECT_EQ(report.rfind("reply: OK \u00b7 ", 0), 0u) << report;
    EXPECT_NE(report.find(" s \u00b7 tokens 9 in / 1 out"), std::string::npos) << report;
    // The connection test caps its request at 16 tokens, whatever the config's max_tokens.
    EXPECT_EQ(fake.requests().at(0).json()["max_tokens"], 16);
}
