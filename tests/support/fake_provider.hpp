// A stand-in LLM provider for tests and key-less demos: a small HTTP/1.1 server on
// 127.0.0.1 that speaks both wire formats at the request paths of the provider presets,
// records every request and answers from a script.
//
// The wire format follows the request path: a path ending in "/v1/messages" gets the
// Anthropic shape {"content":[{"type":"text","text":...}]}, a path ending in
// "/chat/completions" the OpenAI shape {"choices":[{"message":{"role":"assistant",
// "content":...}}]}; any other path gets 404. A request asking for "stream": true gets the
// reply as server-sent events of its format (text in small deltas, written in pieces of any
// size), unless the reply says to ignore or refuse streaming. When the script is empty the server answers
// with the default reply, or echoes the last user message, so a hand-started server
// keeps answering.
//
// Plain POSIX sockets with one thread per connection: a delayed or dropped answer on one
// connection never holds up another, and stop() interrupts delays so tests end promptly.
#pragma once

#include "common/json_io.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::testing {

using Json = tarvik::common::Json;

struct FakeReply {
    std::string text;                      // wrapped in the shape of the request's format
    int status = 200;
    std::string reason = "OK";             // the reason phrase of the status line
    std::chrono::milliseconds delay{0};    // wait before answering (or dropping)
    std::optional<std::string> raw_body;   // sent as is instead of a wrapped reply
    std::string content_type = "application/json";
    bool drop = false;                     // close the connection without any answer
    std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
    // Token counts, copied as they are (any JSON type) into the format's usage member:
    // {"input", "output", "cache_read", "cache_creation"}; null = no usage member at all.
    Json usage;

    // How the body goes out, streamed or whole: in pieces of this size (0 = a whole body at
    // once, a stream one event at a time), with a pause between pieces.
    std::size_t chunk_bytes = 0;
    std::chrono::milliseconds chunk_delay{0};

    // Streaming, when the request asked for it.
    bool ignore_stream = false;        // answer with the whole JSON body anyway
    bool refuse_stream = false;        // answer 400 "stream is not supported"
    std::size_t delta_chars = 8;       // code points per text delta
    int error_after_deltas = -1;       // send an error event after that many deltas, then end
    int drop_after_deltas = -1;        // close the connection after that many deltas
    bool omit_end = false;             // no stop reason and no end marker
    std::optional<std::string> raw_stream;  // sent verbatim as the event stream

    static FakeReply reply(std::string text);
    // An error status with a provider-like JSON error body.
    static FakeReply error(int status, std::string reason);
    static FakeReply raw(std::string body, int status = 200, std::string reason = "OK");
    static FakeReply dropped();
    // A retryable status with a "retry-after" header (empty: none).
    static FakeReply busy(int status, std::string reason, std::string retry_after = {});
    FakeReply after(std::chrono::milliseconds d) &&;
    FakeReply with_usage(long long input, long long output, long long cache_read = -1,
                         long long cache_creation = -1) &&;
    FakeReply with_header(std::string name, std::string value) &&;
    FakeReply in_chunks(std::size_t bytes, std::size_t chars_per_delta = 8) &&;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;

    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
    std::string header(const std::string& lower_name) const;
    Json json() const;  // the body parsed (member order kept); throws when it is not JSON
};

class FakeProvider {
public:
    FakeProvider() = default;
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    // Listens on 127.0.0.1:port (0 = a free port) and answers from background threads.
    // Returns the port; throws std::runtime_error when it cannot listen.
    int start(int port = 0);
    // Closes the listener and every open connection, interrupting delays. Idempotent.
    void stop();
    int port() const { return _port; }

    // "http://127.0.0.1:<port>"
    std::string base() const;
    // The request URL on this server for a provider preset's path ("anthropic", "openai",
    // "deepseek", ...); an unknown name gives the "custom" path /v1/chat/completions.
    std::string url_for(const std::string& provider) const;
    // A configuration pointing the provider at this server, in the shape load_api_config
    // gives. The key variable is the caller's to set (or "" for provider "custom").
    Json config_for(const std::string& provider, const std::string& api_key_env = "", int timeout = 10,
                    const std::string& model = "fake-model") const;

    // Script: replies are used in order, one per request.
    void push(FakeReply r);
    void push_replies(const std::vector<std::string>& texts);
    void clear_script();
    std::size_t script_left() const;
    // Answer once the script is used up; nullopt echoes the last user message.
    void set_default_reply(std::optional<std::string> text);

    // Called on the connection's thread for every request received (after recording).
    void on_request(std::function<void(const RecordedRequest&)> cb);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    // Waits until at least n requests were received; false on time-out.
    bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
    void clear_requests();

    // Loads a script file: a JSON list whose entries are reply texts or objects with the
    // members "text", "status", "reason", "delay_ms", "raw", "content_type", "drop",
    // "headers" (object), "usage" (object), "ignore_stream", "refuse_stream", "delta_chars",
    // "chunk_bytes", "chunk_delay_ms", "error_after_deltas", "drop_after_deltas", "omit_end", "raw_stream".
    // Throws std::runtime_error on a malformed file.
    void load_script_file(const std::string& path);
    static FakeReply reply_from_json(const Json& entry);

private:
    void _accept_loop();
    void _serve(int fd);
    FakeReply _next_reply(const RecordedRequest& req);
    bool _sleep_interruptibly(std::chrono::milliseconds d);

    int _listen_fd = -1;
    int _port = 0;
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;

    mutable std::mutex _m;
    mutable std::condition_variable _cv;
    std::deque<FakeReply> _script;
    std::optional<std::string> _default_reply;
    std::vector<RecordedRequest> _requests;
    std::function<void(const RecordedRequest&)> _on_request;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> _workers;  // finished ones are joined as new connections arrive
    std::vector<int> _open_fds;
};

// The shapes the server answers with, for tests that build raw bodies.
Json anthropic_reply_body(const std::string& text, const Json& usage = Json());
Json openai_reply_body(const std::string& text, const Json& usage = Json());
// The event stream the server sends for a reply (the whole of it, before any chunking).
std::string anthropic_stream_body(const FakeReply& reply);
std::string openai_stream_body(const FakeReply& reply, bool include_usage);

}  // namespace tarvik::testing
