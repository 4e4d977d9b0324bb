// LLM client over libcurl.
//
// Transport choices and why:
// - One easy handle per call and no shared handle state, so calls on several worker threads
//   never touch each other. curl_global_init runs once per process (std::call_once) before
//   the first handle; curl_global_cleanup is never called, because an abandoned call may
//   still be winding down while the process exits.
// - The configured time-out bounds the connect (CURLOPT_CONNECTTIMEOUT) and every wait on
//   the reply, not the whole exchange: a long generation that keeps streaming is fine, a
//   server that goes silent for the time-out is not. The silence is measured in the progress
//   callback from the last byte moved in either direction. libcurl's own low-speed limit
//   cannot do this: it averages over several seconds, so the request upload alone keeps a
//   short time-out from firing for about five seconds. A server that trickles a byte now and
//   then never goes silent, so the whole exchange also has a deadline ("reply_deadline").
// - HTTP/1.1 only, so the reason phrase of an error status is what the server sent.
// - Redirects are not followed: a key must only ever reach the configured host.
// - CURLOPT_NOSIGNAL, as required for libcurl inside a multi-threaded program.
// - Loopback addresses bypass any proxy from the environment, so a local model server (or
//   the test provider) is reached directly.
// - Abandoning: start_api_chat() runs the call on its own thread. The progress callback
//   polls the call's abandon flag (libcurl invokes it at least once a second, also while
//   waiting for a silent server) and aborts the transfer, so an abandoned call ends within
//   about a second instead of at its time-out. Its outcome is dropped. Calls still running
//   at process exit are abandoned and joined by a static registry, so no worker thread is
//   left inside libcurl while the process tears down.
#include "common/llm_client.hpp"

#include "common/atomic_file.hpp"
#include "common/endpoint_trust.hpp"
#include "common/llm_retry.hpp"
#include "common/paths.hpp"
#include "common/sse_reader.hpp"
#include "common/text.hpp"

#include <curl/curl.h>

#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

namespace tarvik::common {

// The context windows are those the providers publish for the default models; another model
// gets no check unless its agent sets "context_tokens".
const std::vector<ProviderPreset> PROVIDER_PRESETS = {
    {"anthropic", "https://api.anthropic.com/v1/messages", "claude-sonnet-4-6", "ANTHROPIC_API_KEY", "Anthropic",
     200000},
    {"openai", "https://api.openai.com/v1/chat/completions", "gpt-4o-mini", "OPENAI_API_KEY", "OpenAI", 128000},
    {"mistral", "https://api.mistral.ai/v1/chat/completions", "mistral-large-latest", "MISTRAL_API_KEY", "Mistral",
     128000},
    {"deepseek", "https://api.deepseek.com/chat/completions", "deepseek-chat", "DEEPSEEK_API_KEY", "DeepSeek", 128000},
    {"qwen", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1/chat/completions", "qwen-plus",
     "DASHSCOPE_API_KEY", "Qwen", 131072},
    {"zai", "https://api.z.ai/api/paas/v4/chat/completions", "glm-4.5", "ZAI_API_KEY", "Z.ai", 128000},
    {"local", "http://127.0.0.1:8080/v1/chat/completions", "local", "", "OpenAI-compatible (local)", 0},
    {"custom", "http://127.0.0.1:8080/v1/chat/completions", "local", "", "Custom", 0},
};

const ProviderPreset* find_preset(const std::string& name) {
    for (const auto& p : PROVIDER_PRESETS)
        if (p.name == name) return &p;
    return nullptr;
}

std::string API_CONFIG_PATH() { return home_dir() + "/.tarvik_config.json"; }

namespace {

const char* const LEGACY_KEY_MEMBERS[] = {"api_key", "key_ref", "keys"};
constexpr std::size_t MAX_REPLY_BYTES = 64u << 20;

const ProviderPreset& custom_preset() { return *find_preset("custom"); }

// A text member, or the fallback when it is absent or not text.
std::string text_of(const Json& obj, const char* key, const std::string& fallback = {}) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// A numeric member as a number: integers, floats and numeric text are accepted.
std::optional<double> number_of(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number()) {
        double v = it->get<double>();
        if (std::isfinite(v)) return v;
        return std::nullopt;
    }
    if (it->is_string()) {
        std::string s = trim(it->get<std::string>());
        if (s.empty()) return std::nullopt;
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        if (end && *end == '\0' && std::isfinite(v)) return v;
    }
    return std::nullopt;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string env_value(const std::string& name) {
    if (name.empty()) return {};
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
}

bool is_preset_key_variable(const std::string& name) {
    for (const auto& p : PROVIDER_PRESETS)
        if (!p.api_key_env.empty() && p.api_key_env == name) return true;
    return false;
}

}  // namespace

Json default_api_config() {
    const ProviderPreset& a = PROVIDER_PRESETS.front();
    Json cfg = Json::object();
    cfg["provider"] = a.name;
    cfg["base_url"] = a.base_url;
    cfg["model"] = a.model;
    cfg["api_key_env"] = a.api_key_env;
    cfg["max_tokens"] = DEFAULT_MAX_TOKENS;
    cfg["timeout"] = DEFAULT_TIMEOUT_SECS;
    return cfg;
}

Json load_api_config() {
    Json cfg = default_api_config();
    Json file = Json::object();
    if (auto parsed = read_json_file(API_CONFIG_PATH()); parsed && parsed->is_object()) file = std::move(*parsed);

    for (auto it = file.begin(); it != file.end(); ++it) cfg[it.key()] = it.value();

    // The members this client relies on keep their defaults when the file has the wrong
    // type for them; a hand-edited file must not break every later call.
    const Json defaults = default_api_config();
    for (const char* k : {"provider", "base_url", "model", "api_key_env"})
        if (!cfg[k].is_string()) cfg[k] = defaults[k];
    for (const char* k : {"max_tokens", "timeout"})
        if (!cfg[k].is_number()) cfg[k] = defaults[k];

    const std::string provider = cfg["provider"].get<std::string>();
    const ProviderPreset* found = find_preset(provider);
    const ProviderPreset& preset = found ? *found : custom_preset();
    const std::string& expected = preset.api_key_env;

    for (const char* k : LEGACY_KEY_MEMBERS) cfg.erase(k);

    std::string key_env;
    if (file.contains("api_key_env")) {
        std::string own = trim(text_of(file, "api_key_env"));
        // A preset variable other than the expected one is a leftover of a provider switch.
        if (!(is_preset_key_variable(own) && own != expected)) key_env = own;
    }
    if (key_env.empty()) {
        std::string legacy = text_of(file, "api_key");
        if (starts_with(legacy, "env:")) key_env = trim(std::string_view(legacy).substr(4));
        // A legacy "api_key" holding a key in clear is never used.
    }
    if (key_env.empty()) key_env = trim(text_of(file, "key_ref"));
    if (key_env.empty()) key_env = expected;
    cfg["api_key_env"] = key_env;

    Json models = Json::array();
    if (auto it = file.find("models"); it != file.end() && it->is_array()) {
        for (const auto& m : *it) {
            std::string s;
            if (m.is_string())
                s = trim(m.get<std::string>());
            else if (m.is_number())
                s = m.dump();
            if (!s.empty()) models.push_back(s);
        }
    }
    if (models.empty()) {
        std::string model = trim(cfg["model"].get<std::string>());
        models.push_back(model.empty() ? preset.model : model);
    }
    cfg["models"] = models;
    cfg["model"] = models.front();
    return cfg;
}

bool save_api_config(const Json& cfg) {
    if (!cfg.is_object()) return false;
    Json copy = cfg;
    for (const char* k : LEGACY_KEY_MEMBERS) copy.erase(k);
    try {
        atomic_write_json(API_CONFIG_PATH(), copy, 2);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool is_local_custom(const Json& cfg) {
    const std::string provider = text_of(cfg, "provider", "anthropic");
    if (provider == "local") return true;
    if (provider != "custom") return false;
    const std::string url = text_of(cfg, "base_url");
    return starts_with(url, "http://127.0.0.1") || starts_with(url, "http://localhost");
}

namespace {
struct Request {
    std::string url;
    std::vector<std::string> headers;
    Json body;
    bool anthropic = false;
    bool stream = false;
    bool local_server = false;  // a model server of the user's own, not a hosted provider
    long timeout_ms = DEFAULT_TIMEOUT_SECS * 1000L;
    long deadline_ms = DEFAULT_REPLY_DEADLINE_SECS * 1000L;
};

// The endpoints that refused a streamed request: asked whole from then on, for the life of
// the process.
std::mutex g_no_stream_mutex;
std::set<std::string> g_no_stream_urls;

bool endpoint_streams(const std::string& url) {
    std::lock_guard<std::mutex> lock(g_no_stream_mutex);
    return g_no_stream_urls.count(url) == 0;
}

void remember_no_stream(const std::string& url) {
    std::lock_guard<std::mutex> lock(g_no_stream_mutex);
    g_no_stream_urls.insert(url);
}

std::size_t conversation_chars(const Json& messages, const std::string& system) {
    std::size_t n = cp_len(system);
    for (const auto& m : messages) {
        if (!m.is_object()) continue;
        auto c = m.find("content");
        if (c == m.end()) continue;
        n += c->is_string() ? cp_len(c->get_ref<const std::string&>()) : cp_len(c->dump());
    }
    return n;
}

Request build_request(const Json& cfg, const Json& messages, const std::string& system) {
    if (!cfg.is_object()) throw LlmError("API not configured.");
    const std::string provider = text_of(cfg, "provider", "anthropic");
    Request req;
    req.url = text_of(cfg, "base_url");
    req.local_server = provider == "local" || provider == "custom";
    const std::string model = text_of(cfg, "model");
    const std::string key_env = trim(text_of(cfg, "api_key_env"));
    // Surrounding white space is a copy-and-paste slip; the key travels in a header line,
    // where it would otherwise break the request.
    const std::string key = trim(env_value(key_env));

    if (req.url.empty() || model.empty()) throw LlmError("API not configured.");
    if (key.empty() && !is_local_custom(cfg))
        throw LlmError("API key environment variable '" + (key_env.empty() ? std::string("(not set)") : key_env) +
                       "' is unavailable.");
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7F)
            throw LlmError("API key environment variable '" + key_env + "' holds an unusable value.");
    // The configuration may come from a project; the key still goes only where the user said.
    if (!key.empty()) require_confirmed_endpoint(req.url, key_env);
    if (!messages.is_array()) throw LlmError("API conversation is not a list of messages.");

    // A prompt larger than the window would be cut by the server without a word, and the
    // reply would answer a different question: refuse it before anything is sent.
    if (const long long window = context_window(cfg); window > 0) {
        const long long estimate = estimate_tokens(conversation_chars(messages, system));
        if (estimate > window)
            throw LlmError("the prompt (~" + std::to_string(estimate) + " tokens) is larger than " + model +
                           "'s context window (" + std::to_string(window) + " tokens)");
    }

    if (auto t = number_of(cfg, "timeout"); t && *t > 0) req.timeout_ms = std::max(1L, std::lround(*t * 1000.0));
    if (auto d = number_of(cfg, "reply_deadline"); d && *d > 0)
        req.deadline_ms = std::max(1L, std::lround(std::min(*d, 1e9) * 1000.0));
    auto stream_member = cfg.find("stream");
    req.stream = !(stream_member != cfg.end() && stream_member->is_boolean() && !stream_member->get<bool>()) &&
                 endpoint_streams(req.url);

    Json body = Json::object();
    body["model"] = model;
    if (provider == "anthropic") {
        req.anthropic = true;
        long long max_tokens = DEFAULT_MAX_TOKENS;
        if (auto m = number_of(cfg, "max_tokens")) max_tokens = static_cast<long long>(*m);
        body["max_tokens"] = max_tokens;
        body["messages"] = messages;
        if (!system.empty()) body["system"] = system;
        if (req.stream) body["stream"] = true;
        req.headers = {"content-type: application/json", "x-api-key: " + key, "anthropic-version: 2023-06-01"};
    } else {
        Json msgs = Json::array();
        if (!system.empty()) msgs.push_back(Json{{"role", "system"}, {"content", system}});
        for (const auto& m : messages) msgs.push_back(m);
        body["messages"] = std::move(msgs);
        if (req.stream) {
            body["stream"] = true;
            body["stream_options"] = Json{{"include_usage", true}};
        }
        req.headers = {"Content-Type: application/json"};
        if (!key.empty()) req.headers.push_back("Authorization: Bearer " + key);
    }
    // An empty "Expect:" keeps libcurl from waiting for a 100-continue on large prompts.
    req.headers.push_back("Expect:");
    req.body = std::move(body);
    return req;
}

void without_stream(Request& req) {
    req.stream = false;
    req.body.erase("stream");
    req.body.erase("stream_options");
}

void ensure_curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string standard_reason(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 529: return "Site Overloaded";
        default: return "";
    }
}

const char* const DISCARDED = " \u2014 the partial reply was discarded";

// One failed exchange. `retryable` failures are tried again while tries are left; `label`
// names the trouble in the retry notice.
struct AttemptFailed : LlmError {
    AttemptFailed(std::string message, bool retry, std::string what_label,
                  std::optional<std::chrono::milliseconds> server_hint = std::nullopt)
        : LlmError(std::move(message)), retryable(retry), label(std::move(what_label)), hint(server_hint) {}
    bool retryable;
    std::string label;
    std::optional<std::chrono::milliseconds> hint;
};

// Called with each piece of streamed text as it is decoded, on the transfer's thread.
using TextSink = std::function<void(const std::string&)>;

struct Exchange {
    CURL* handle = nullptr;
    std::string body;
    std::string reason;  // of the last status line
    std::string retry_after, retry_after_ms;
    bool too_large = false;
    bool idle_timeout = false;
    bool past_deadline = false;
    bool got_bytes = false;  // any header or body byte of a reply
    const std::atomic<bool>* abandon = nullptr;
    std::chrono::milliseconds idle_limit{0};
    std::chrono::steady_clock::time_point deadline;
    bool connected = false;
    curl_off_t last_ul = -1, last_dl = -1;
    std::chrono::steady_clock::time_point last_activity;

    // Streaming: decided on the first body byte from the status and the content type, so that
    // a server answering a streamed request with a plain body is read as such.
    bool decided = false;
    bool streaming = false;
    bool anthropic = false;
    SseReader sse;
    std::optional<StreamDecoder> decoder;
    bool shown = false;  // text went to the sink
    TextSink sink;

    std::string batch;  // the text of one network read, handed on at once

    void take(const SseEvent& ev) { batch += decoder->apply(ev); }
    void deliver() {
        if (batch.empty()) return;
        shown = true;
        if (sink) sink(batch);
        batch.clear();
    }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * n;
    ex->got_bytes = true;
    if (!ex->decided) {
        ex->decided = true;
        long status = 0;
        char* type = nullptr;
        curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(ex->handle, CURLINFO_CONTENT_TYPE, &type);
        ex->streaming = status >= 200 && status < 300 && type && starts_with(lower_ascii(type), "text/event-stream");
        if (ex->streaming) ex->decoder.emplace(ex->anthropic);
    }
    if (ex->streaming) {
        // A read carries dozens of events; the sink (a lock and a wake-up on the waiting side)
        // is called once for all their text.
        ex->sse.feed(std::string_view(data, len), [ex](const SseEvent& ev) { ex->take(ev); });
        ex->deliver();
        if (ex->decoder->error()) return 0;
        if (ex->decoder->text().size() > MAX_REPLY_BYTES || ex->sse.pending() > MAX_REPLY_BYTES) {
            ex->too_large = true;
            return 0;
        }
        return len;
    }
    if (ex->body.size() + len > MAX_REPLY_BYTES) {
        ex->too_large = true;
        return 0;
    }
    ex->body.append(data, len);
    return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const size_t len = size * n;
    ex->got_bytes = true;
    std::string_view line(data, len);
    if (starts_with(line, "HTTP/")) {
        // "HTTP/1.1 401 Unauthorized": a later status line (after a 100 Continue) replaces
        // an earlier one.
        ex->reason.clear();
        ex->retry_after.clear();
        ex->retry_after_ms.clear();
        auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos) ex->reason = trim(line.substr(sp2 + 1));
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    const std::string name = lower_ascii(trim(line.substr(0, colon)));
    if (name == "retry-after") ex->retry_after = trim(line.substr(colon + 1));
    if (name == "retry-after-ms") ex->retry_after_ms = trim(line.substr(colon + 1));
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->abandon && ex->abandon->load()) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (now >= ex->deadline) {
        ex->past_deadline = true;
        return 1;
    }
    if (!ex->connected) {
        // Until the request is on its way the connect time-out is in charge.
        curl_off_t pretransfer = 0;
        if (curl_easy_getinfo(ex->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer <= 0)
            return 0;
        ex->connected = true;
        ex->last_activity = now;
    }
    if (dlnow != ex->last_dl || ulnow != ex->last_ul) {
        ex->last_dl = dlnow;
        ex->last_ul = ulnow;
        ex->last_activity = now;
    } else if (now - ex->last_activity >= ex->idle_limit) {
        ex->idle_timeout = true;
        return 1;
    }
    return 0;
}

std::string seconds_text(long ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(ms) / 1000.0);
    return buf;
}

std::string no_proxy_list() {
    const char* env = std::getenv("no_proxy");
    if (!env || !*env) env = std::getenv("NO_PROXY");
    std::string list = env ? env : "";
    if (trim(list) == "*") return "*";
    if (!list.empty()) list += ",";
    return list + "127.0.0.1,localhost,::1";
}

// Text of a content value that some OpenAI-compatible servers send as a list of parts.
std::string join_text_parts(const Json& parts) {
    std::string out;
    for (const auto& p : parts)
        if (p.is_object())
            if (auto t = p.find("text"); t != p.end() && t->is_string()) out += t->get<std::string>();
    return out;
}

Json parse_reply_body(const std::string& body) {
    try {
        return parse_json(body);
    } catch (const Json::parse_error& e) {
        std::string what = e.what();
        // nlohmann prefixes its own exception id; the rest is the useful part.
        if (starts_with(what, "[json.exception.")) {
            if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
        }
        throw LlmError("API reply is not JSON: " + what);
    }
}

LlmReply extract_reply(const std::string& body, bool anthropic) {
    Json data = parse_reply_body(body);
    if (!data.is_object()) throw LlmError("API reply is not a JSON object");
    LlmReply out;
    auto usage = data.find("usage");
    const Json no_usage;
    if (anthropic) {
        out.usage = usage_from_anthropic(usage == data.end() ? no_usage : *usage);
        auto content = data.find("content");
        if (content == data.end() || content->is_null()) return out;
        if (!content->is_array()) throw LlmError("API reply member 'content' is not a list");
        out.text = join_text_parts(*content);
        return out;
    }
    out.usage = usage_from_openai(usage == data.end() ? no_usage : *usage);

    auto choices = data.find("choices");
    if (choices == data.end() || !choices->is_array() || choices->empty()) {
        // OpenAI-compatible servers sometimes answer an error with status 200.
        if (auto err = data.find("error"); err != data.end() && err->is_object()) {
            if (auto m = err->find("message"); m != err->end() && m->is_string())
                throw LlmError("API error: " + m->get<std::string>());
        }
        throw LlmError("API reply has no 'choices'");
    }
    const Json& first = (*choices)[0];
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object() ||
        !first["message"].contains("content"))
        throw LlmError("API reply lacks 'choices[0].message.content'");
    const Json& content = first["message"]["content"];
    if (content.is_string())
        out.text = content.get<std::string>();
    else if (content.is_array())
        out.text = join_text_parts(content);
    else if (!content.is_null())
        throw LlmError("API reply member 'choices[0].message.content' is not text");
    return out;
}

// The provider's own words in an error body, if it has any.
std::string error_message_of(const std::string& body) {
    try {
        Json data = parse_json(body);
        if (data.is_object())
            if (auto err = data.find("error"); err != data.end()) {
                if (err->is_object()) return json_str(*err, "message");
                if (err->is_string()) return err->get<std::string>();
            }
    } catch (const std::exception&) {
    }
    return {};
}

// One HTTP exchange. Answers the reply, or throws LlmError (AttemptFailed when it is worth
// knowing whether to try again).
LlmReply perform(const Request& req, const std::atomic<bool>* abandon, const TextSink& sink) {
    ensure_curl_global();
    std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
    if (!h) throw LlmError("API connection failed: the HTTP client could not start");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    for (const auto& line : req.headers) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) throw LlmError("API connection failed: out of memory");
        (void)headers.release();
        headers.reset(next);
    }
    const std::string payload = dump_json(req.body, -1);

    Exchange ex;
    ex.handle = h.get();
    ex.abandon = abandon;
    ex.idle_limit = std::chrono::milliseconds(req.timeout_ms);
    ex.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(req.deadline_ms);
    ex.anthropic = req.anthropic;
    ex.sink = sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string no_proxy = no_proxy_list();
    static const std::string user_agent = std::string("tarvik/") + TARVIK_VERSION;

    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, req.timeout_ms);
    // A streamed reply is some thirty times the size of its text and arrives faster than the
    // window shows it: a larger receive buffer drains what has piled up in the socket in fewer
    // reads (libcurl's default is 16 KiB).
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    const std::string discarded = ex.shown ? DISCARDED : "";
    if (rc == CURLE_OK && ex.streaming)
        if (auto last = ex.sse.finish()) {
            ex.take(*last);
            ex.deliver();
        }
    if (ex.streaming && ex.decoder->error()) {
        throw AttemptFailed("API stream error: " + *ex.decoder->error() + discarded, !ex.shown,
                            "stream failed (" + cp_prefix(*ex.decoder->error(), 80) + ")");
    }
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK && abandon && abandon->load()) throw LlmError("API call abandoned.");
        if (ex.idle_timeout)
            throw LlmError("API reply timed out: no data for " + seconds_text(req.timeout_ms) + " s" + discarded);
        // Not tried again: a server this slow would only spend the next try the same way.
        if (ex.past_deadline)
            throw LlmError("API reply took longer than " + seconds_text(req.deadline_ms) + " s" + discarded);
        if (ex.too_large) throw LlmError("API reply is larger than " + std::to_string(MAX_REPLY_BYTES >> 20) + " MiB");
        std::string reason = trim(errbuf);
        if (reason.empty()) reason = curl_easy_strerror(rc);
        long request_bytes = 0;
        curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_bytes);
        const bool sent = request_bytes > 0;
        if (ex.streaming)
            throw AttemptFailed("API stream broke off: " + reason + discarded, !ex.shown, "stream broke off");
        switch (rc) {
            case CURLE_COULDNT_CONNECT:
                if (req.local_server)
                    throw LlmError("no server answers at " + req.url + " \u2014 is the model server running?");
                throw LlmError("API connection failed: " + reason);
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CACERT_BADFILE:
                throw LlmError("API connection failed: " + reason);
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
                if (!ex.got_bytes)
                    throw AttemptFailed((sent ? "API reply failed: " : "API connection failed: ") + reason, true,
                                        "connection dropped before any reply");
                throw LlmError("API reply failed: " + reason);
            case CURLE_OPERATION_TIMEDOUT:
                if (!sent) throw LlmError("API connection failed: " + reason);
                throw LlmError("API reply timed out: " + reason);
            case CURLE_URL_MALFORMAT:
            case CURLE_UNSUPPORTED_PROTOCOL:
                throw LlmError("API base URL is not usable: " + reason);
            default:
                if (!sent) throw LlmError("API connection failed: " + reason);
                throw LlmError("API reply failed: " + reason);
        }
    }

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        std::string reason = ex.reason.empty() ? standard_reason(status) : ex.reason;
        const std::string message = "API HTTP " + std::to_string(status) + ": " + reason;
        if (status == 400 && req.stream && lower_ascii(error_message_of(ex.body)).find("stream") != std::string::npos)
            throw AttemptFailed(message, false, "refuses streaming");
        const bool retry = is_retryable_status(status);
        throw AttemptFailed(message, retry, "provider busy (HTTP " + std::to_string(status) + " " + reason + ")",
                            retry ? retry_after_hint(ex.retry_after_ms, ex.retry_after, std::chrono::system_clock::now())
                                  : std::nullopt);
    }
    if (ex.streaming) {
        if (!ex.decoder->complete())
            throw AttemptFailed("API stream ended before the reply was complete" + discarded, !ex.shown,
                                "stream ended early");
        LlmReply out;
        out.text = ex.decoder->text();
        out.usage = ex.decoder->usage();
        out.streamed = true;
        return out;
    }
    return extract_reply(ex.body, req.anthropic);
}

// How a call reports and waits while it runs; empty members do nothing / sleep plainly.
struct CallHooks {
    const std::atomic<bool>* abandon = nullptr;
    ProgressFn progress;
    // Waits up to `d`; false when the call was abandoned meanwhile.
    std::function<bool(std::chrono::milliseconds)> sleep;
};

LlmReply chat_impl(const Json& cfg, const Json& messages, const std::string& system, const CallHooks& hooks) {
    Request req = build_request(cfg, messages, system);
    const RetryPolicy policy = RetryPolicy::from_config(cfg);
    thread_local std::mt19937_64 rng{std::random_device{}()};
    auto notify = [&](const std::string& text) {
        if (hooks.progress) hooks.progress(LlmProgress{LlmProgress::Kind::notice, text});
    };
    const TextSink sink = [&](const std::string& piece) {
        if (hooks.progress) hooks.progress(LlmProgress{LlmProgress::Kind::text, piece});
    };
    bool fell_back = false;
    for (int attempt = 1;; ++attempt) {
        try {
            LlmReply reply = perform(req, hooks.abandon, sink);
            reply.tries = attempt;
            return reply;
        } catch (const AttemptFailed& failure) {
            if (failure.label == "refuses streaming" && !fell_back) {
                // Asked whole from now on, and this try does not count against the others.
                fell_back = true;
                remember_no_stream(req.url);
                without_stream(req);
                notify("the server at " + req.url + " does not stream: asking for whole replies");
                --attempt;
                continue;
            }
            if (!failure.retryable || attempt >= policy.tries) throw LlmError(failure.what());
            const auto wait = policy.wait_before(attempt + 1, failure.hint, rng);
            notify(failure.label + ": try " + std::to_string(attempt + 1) + " of " + std::to_string(policy.tries) +
                   " in " + wait_text(wait));
            if (hooks.sleep) {
                if (!hooks.sleep(wait)) throw LlmError("API call abandoned.");
            } else {
                std::this_thread::sleep_for(wait);
            }
        }
    }
}

Json one_user_message(const std::string& prompt) {
    return Json::array({Json{{"role", "user"}, {"content", prompt}}});
}

}  // namespace

long long context_window(const Json& cfg) {
    if (!cfg.is_object()) return 0;
    if (auto it = cfg.find("context_tokens"); it != cfg.end() && !it->is_null()) {
        if (auto n = token_count(cfg, "context_tokens")) return *n;
        return 0;
    }
    const ProviderPreset* preset = find_preset(text_of(cfg, "provider"));
    if (preset && preset->context_tokens > 0 && text_of(cfg, "model") == preset->model) return preset->context_tokens;
    return 0;
}

std::string api_chat(const Json& cfg, const Json& messages, const std::string& system) {
    return chat_impl(cfg, messages, system, {}).text;
}

std::string api_complete(const Json& cfg, const std::string& prompt) {
    return api_chat(cfg, one_user_message(prompt), {});
}

LlmReply api_chat_reply(const Json& cfg, const Json& messages, const std::string& system, const ProgressFn& progress) {
    CallHooks hooks;
    hooks.progress = progress;
    return chat_impl(cfg, messages, system, hooks);
}

namespace {

// The connection test as a job of its own, so that it can also run as an abandonable call.
LlmReply connection_report(const Json& cfg, const CallHooks& hooks) {
    Json small = cfg;
    small["max_tokens"] = 16;
    small["tries"] = 1;
    const auto t0 = std::chrono::steady_clock::now();
    LlmReply reply = chat_impl(small, one_user_message("Reply with the single word OK."), {}, hooks);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    char latency[32];
    std::snprintf(latency, sizeof latency, "%.2f s", static_cast<double>(ms.count()) / 1000.0);
    UsageTotals totals;
    totals.add(reply.usage, Cost{std::nullopt, ""});
    std::string usage = reply.usage.known() ? "tokens " + std::to_string(totals.input_tokens) + " in / " +
                                                  std::to_string(totals.output_tokens) + " out"
                                            : "usage not reported";
    reply.text = "reply: " + cp_prefix(trim(reply.text), 200) + " \u00b7 " + latency + " \u00b7 " + usage;
    return reply;
}

}  // namespace

std::string test_connection(const Json& cfg) { return connection_report(cfg, {}).text; }

// ---- abandonable calls ---------------------------------------------------------------

struct LlmCall::State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string reply;
    Usage usage;
    std::vector<LlmProgress> progress;
    std::exception_ptr error;
    std::atomic<bool> abandoned{false};
};

namespace {

// Owns every worker thread, so that none is left running inside libcurl while the process
// exits: at exit each running call is abandoned and joined. Constructed after libcurl's
// global initialisation, so it is destroyed before anything that initialisation set up.
class CallRegistry {
public:
    void launch(std::shared_ptr<LlmCall::State> state, std::function<void()> work) {
        std::lock_guard<std::mutex> lock(_m);
        for (auto it = _calls.begin(); it != _calls.end();) {
            bool done;
            {
                std::lock_guard<std::mutex> sl(it->second->m);
                done = it->second->done;
            }
            if (done) {
                it->first.join();
                it = _calls.erase(it);
            } else {
                ++it;
            }
        }
        std::thread t(std::move(work));
        _calls.emplace_back(std::move(t), std::move(state));
    }

    ~CallRegistry() {
        std::lock_guard<std::mutex> lock(_m);
        for (auto& c : _calls) {
            {
                std::lock_guard<std::mutex> sl(c.second->m);
                c.second->abandoned = true;
            }
            c.second->cv.notify_all();
        }
        for (auto& c : _calls)
            if (c.first.joinable()) c.first.join();
    }

private:
    std::mutex _m;
    std::vector<std::pair<std::thread, std::shared_ptr<LlmCall::State>>> _calls;
};

CallRegistry& registry() {
    ensure_curl_global();
    static CallRegistry r;
    return r;
}

using CallJob = std::function<LlmReply(const CallHooks&)>;

std::shared_ptr<LlmCall> start_call(CallJob job) {
    auto state = std::make_shared<LlmCall::State>();
    auto work = [state, job = std::move(job)] {
        CallHooks hooks;
        hooks.abandon = &state->abandoned;
        hooks.progress = [&state](const LlmProgress& p) {
            bool first;
            {
                std::lock_guard<std::mutex> lock(state->m);
                if (state->abandoned) return;
                first = state->progress.empty();
                // Consecutive pieces of text are one item: a waiter that looks rarely takes one
                // string, not thousands.
                if (p.kind == LlmProgress::Kind::text && !first && state->progress.back().kind == LlmProgress::Kind::text)
                    state->progress.back().text += p.text;
                else
                    state->progress.push_back(p);
            }
            // Only the first piece of a batch is news to a waiter; waking it for every sliver
            // cost a thread switch per event.
            if (first) state->cv.notify_all();
        };
        hooks.sleep = [&state](std::chrono::milliseconds d) {
            std::unique_lock<std::mutex> lock(state->m);
            return !state->cv.wait_for(lock, d, [&] { return state->abandoned.load(); });
        };
        LlmReply reply;
        std::exception_ptr error;
        try {
            reply = job(hooks);
        } catch (const LlmError&) {
            error = std::current_exception();
        } catch (const std::exception& e) {
            error = std::make_exception_ptr(LlmError(e.what()));
        } catch (...) {
            error = std::make_exception_ptr(LlmError("API call failed"));
        }
        {
            std::lock_guard<std::mutex> lock(state->m);
            if (!state->abandoned) {
                state->reply = std::move(reply.text);
                state->usage = reply.usage;
                state->error = error;
            }
            state->done = true;
        }
        state->cv.notify_all();
    };
    try {
        registry().launch(state, std::move(work));
    } catch (const std::system_error& e) {
        throw LlmError(std::string("API call could not start: ") + e.what());
    }
    return std::make_shared<LlmCall>(state);
}

}  // namespace

LlmCall::LlmCall(std::shared_ptr<State> state) : _state(std::move(state)) {}

LlmCall::~LlmCall() { abandon(); }

bool LlmCall::wait_for(std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> lock(_state->m);
    return _state->cv.wait_for(lock, slice, [&] { return _state->done; });
}

bool LlmCall::wait_for_progress(std::chrono::milliseconds slice) {
    std::unique_lock<std::mutex> lock(_state->m);
    _state->cv.wait_for(lock, slice, [&] { return _state->done || !_state->progress.empty(); });
    return _state->done;
}

std::vector<LlmProgress> LlmCall::take_progress() {
    std::lock_guard<std::mutex> lock(_state->m);
    std::vector<LlmProgress> out;
    out.swap(_state->progress);
    return out;
}

Usage LlmCall::usage() const {
    std::lock_guard<std::mutex> lock(_state->m);
    return _state->usage;
}

std::string LlmCall::result() {
    std::unique_lock<std::mutex> lock(_state->m);
    _state->cv.wait(lock, [&] { return _state->done || _state->abandoned.load(); });
    if (_state->abandoned) throw LlmError("API call abandoned.");
    if (_state->error) std::rethrow_exception(_state->error);
    return _state->reply;
}

void LlmCall::abandon() {
    {
        std::lock_guard<std::mutex> lock(_state->m);
        _state->abandoned = true;
        _state->reply.clear();
        _state->progress.clear();
        _state->error = nullptr;
    }
    _state->cv.notify_all();
}

bool LlmCall::abandoned() const { return _state->abandoned.load(); }

bool LlmCall::finished() const {
    std::lock_guard<std::mutex> lock(_state->m);
    return _state->done;
}

std::shared_ptr<LlmCall> start_api_chat(Json cfg, Json messages, std::string system) {
    return start_call([cfg = std::move(cfg), messages = std::move(messages), system = std::move(system)](
                          const CallHooks& hooks) { return chat_impl(cfg, messages, system, hooks); });
}

std::shared_ptr<LlmCall> start_api_complete(Json cfg, std::string prompt) {
    return start_api_chat(std::move(cfg), one_user_message(prompt), {});
}

std::shared_ptr<LlmCall> start_test_connection(Json cfg) {
    return start_call([cfg = std::move(cfg)](const CallHooks& hooks) { return connection_report(cfg, hooks); });
}

std::optional<std::string> wait_api_call(LlmCall& call, const std::atomic<bool>& stop,
                                         std::chrono::milliseconds slice, const ProgressFn& on_progress) {
    auto drain = [&] {
        if (!on_progress) return;
        for (const auto& p : call.take_progress()) on_progress(p);
    };
    const auto step = [&] { return on_progress ? call.wait_for_progress(slice) : call.wait_for(slice); };
    for (;;) {
        bool done = step();
        if (stop.load()) {
            call.abandon();
            return std::nullopt;
        }
        drain();
        if (done) break;
        // A server that cuts its reply finely would otherwise hand the waiter (and any window
        // behind it) thousands of slivers a second; a short pause gathers them into batches,
        // and ends at once when the reply is complete.
        if (on_progress) call.wait_for(PROGRESS_BATCH);
    }
    return call.result();
}

}  // namespace tarvik::common
