// The one way out to an LLM provider, and the per-user API configuration that says where.
//
// Two wire formats cover every provider: the Anthropic Messages format (provider
// "anthropic") and the OpenAI-style chat-completions format (every other provider). The
// configuration names the environment variable that holds the API key; the key itself is
// read from the process environment at each call and is never stored, written, logged or
// put into an error message.
//
// Calls are blocking. A caller that must stay responsive to a stop request starts the call
// with start_api_chat() and waits on the handle in short slices; when it walks away the
// transfer is aborted through libcurl's progress callback (within about a second, well
// before the configured time-out) and whatever the server still sends is dropped.
//
// Replies are streamed unless the configuration says "stream": false: the text arrives as
// progress while the call runs, and the final text is the same as the whole reply would have
// been. Transient failures (throttling, overload, a dropped connection) are tried again with
// a visible notice; the token usage of every reply is kept with its outcome.
#pragma once

#include "common/json_io.hpp"
#include "common/llm_usage.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvik::common {

// Every failure of a call; what() is the text callers show to the user.
struct LlmError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ProviderPreset {
    std::string name;
    std::string base_url;     // the full URL requests are posted to
    std::string model;        // default model
    std::string api_key_env;  // "" for the local servers
    std::string label;        // as the settings dialog offers it
    long long context_tokens = 0;  // of the default model; 0 = unknown
};

// In the order the settings dialog and the role editor offer them.
extern const std::vector<ProviderPreset> PROVIDER_PRESETS;

// The preset of that name, or nullptr for a name that is not in the table.
const ProviderPreset* find_preset(const std::string& name);

// ~/.tarvik_config.json, resolved from the home folder at each call.
std::string API_CONFIG_PATH();

inline constexpr int DEFAULT_MAX_TOKENS = 4000;
inline constexpr int DEFAULT_TIMEOUT_SECS = 120;
// "reply_deadline": the longest one request may take from start to end, however steadily the
// server trickles (the time-out only bounds the silence between two pieces).
inline constexpr int DEFAULT_REPLY_DEADLINE_SECS = 600;

// provider, base_url, model, api_key_env, max_tokens, timeout of the "anthropic" preset.
Json default_api_config();

// The configuration from API_CONFIG_PATH() over the defaults. Never fails: a missing,
// unreadable or malformed file gives the defaults. Legacy key members are dropped, the key
// variable and the model list are normalised; unknown members are kept in place.
Json load_api_config();

// Writes the configuration without any key member. false when it could not be written.
bool save_api_config(const Json& cfg);

// True when a request may go without a key: provider "local" (an OpenAI-compatible model
// server of the user's own), or provider "custom" on plain HTTP at the loopback address.
bool is_local_custom(const Json& cfg);

// The context window a request is checked against: the configuration's "context_tokens", else
// the preset's figure when the model is the preset's default; 0 = no check.
long long context_window(const Json& cfg);

// What a running call reports before its outcome: pieces of reply text as they arrive, and
// notices (a retry wait, a fallback) meant for the user.
struct LlmProgress {
    enum class Kind { text, notice };
    Kind kind = Kind::text;
    std::string text;
};
using ProgressFn = std::function<void(const LlmProgress&)>;

struct LlmReply {
    std::string text;
    Usage usage;
    int tries = 1;
    bool streamed = false;
};

// Sends the conversation (a list of {"role", "content"} objects, oldest first) with the
// optional system text and answers the reply text. Throws LlmError.
std::string api_chat(const Json& cfg, const Json& messages, const std::string& system = {});
// api_chat with one user message and no system text.
std::string api_complete(const Json& cfg, const std::string& prompt);
// api_chat with the usage of the reply; `progress` (may be empty) runs on the calling thread.
LlmReply api_chat_reply(const Json& cfg, const Json& messages, const std::string& system = {},
                        const ProgressFn& progress = {});

// One tiny request to the configured endpoint: "reply: OK · 0.42 s · tokens 9 in / 2 out".
// Throws LlmError like any call.
std::string test_connection(const Json& cfg);

// One call running on its own thread. Dropping the last handle abandons the call.
class LlmCall {
public:
    struct State;
    explicit LlmCall(std::shared_ptr<State> state);
    ~LlmCall();
    LlmCall(const LlmCall&) = delete;
    LlmCall& operator=(const LlmCall&) = delete;

    // Waits up to `slice`; true once the reply or the failure is there.
    bool wait_for(std::chrono::milliseconds slice);
    // Like wait_for, but also returns early when progress is waiting to be taken.
    bool wait_for_progress(std::chrono::milliseconds slice);
    // The progress reported since the last take, oldest first (consecutive text pieces joined).
    std::vector<LlmProgress> take_progress();
    // The usage of the reply (all unknown until the call succeeded).
    Usage usage() const;
    // Blocks until the outcome is there: the reply text, or the failure rethrown as LlmError.
    // After abandon() it throws LlmError("API call abandoned.").
    std::string result();
    // Walks away without waiting; the transfer is aborted and its reply dropped.
    void abandon();
    bool abandoned() const;
    // True once the worker thread has no more network activity (also after an abandon).
    bool finished() const;

private:
    std::shared_ptr<State> _state;
};

std::shared_ptr<LlmCall> start_api_chat(Json cfg, Json messages, std::string system = {});
std::shared_ptr<LlmCall> start_api_complete(Json cfg, std::string prompt);
// test_connection as a call: its result() is the report line.
std::shared_ptr<LlmCall> start_test_connection(Json cfg);

// How often at most a waiter hands on streamed progress: about a frame. Longer batches left a
// window idle while a fast reply piled up, then gave it most of the reply at once.
inline constexpr std::chrono::milliseconds PROGRESS_BATCH{16};

// Waits on the call in slices, checking `stop` between them. The reply text, or nullopt
// when `stop` was raised (the call is then abandoned). Failures are rethrown as LlmError.
// `on_progress` (may be empty) receives the call's progress on the waiting thread in batches,
// at most every PROGRESS_BATCH.
std::optional<std::string> wait_api_call(LlmCall& call, const std::atomic<bool>& stop,
                                         std::chrono::milliseconds slice = std::chrono::milliseconds(500),
                                         const ProgressFn& on_progress = {});

}  // namespace tarvik::common
