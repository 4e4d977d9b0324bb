/*
 * A loopback HTTP/1.1 server that imitates two chat APIs for tests. start binds a socket and runs
 * an accept thread, which gives each connection a worker thread running _serve. _serve reads one
 * request, records it, tells waiters and the on_request callback, picks the wire format from the
 * path, and answers with the next scripted FakeReply, the default reply, or an echo of the last
 * user message. Replies are plain JSON bodies or event streams, optionally chunked, delayed, cut
 * short or failed. The mutex _m and condition _cv guard the script, the recorded requests and the
 * open sockets; stop() ends every thread.
 */
#include "support/fake_provider.hpp"

#include "common/llm_client.hpp"
#include "common/text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvik::testing {

namespace {

// A request head may take up to 1 MiB and a body up to 64 MiB. fill gives up once the buffer
// passes their sum, and a larger Content-Length is answered with 413.
constexpr std::size_t MAX_HEAD_BYTES = 1u << 20;
constexpr std::size_t MAX_BODY_BYTES = 64u << 20;
// Every poll waits at most this long, so the accept and read loops recheck _stopping about ten
// times a second.
constexpr int POLL_SLICE_MS = 100;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Returns an empty string when s holds only whitespace.
std::string trim_ws(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

enum class Format { anthropic, openai, unknown };

// The query string is cut off before the suffix test. For example, "/v1/chat/completions?x=1" is
// openai. Any path ending in neither suffix is unknown and gets a 404.
Format format_of(std::string path) {
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
    if (ends_with(path, "/v1/messages")) return Format::anthropic;
    if (ends_with(path, "/chat/completions")) return Format::openai;
    return Format::unknown;
}

// Text of a message content: a string, or the "text" parts of a list of blocks.
std::string content_text(const Json& content) {
    // Content that is neither a string nor an array gives empty text. Blocks without a string
    // "text" are skipped, and the rest are joined with no separator.
    if (content.is_string()) return content.get<std::string>();
    std::string out;
    if (content.is_array())
        for (const auto& part : content)
            if (part.is_object() && part.contains("text") && part["text"].is_string())
                out += part["text"].get<std::string>();
    return out;
}

// Scans the messages from the end and takes the first user entry. Invalid JSON, a missing list or
// no user message all give empty text, and the echo is then just "echo: ".
std::string last_user_message(const std::string& body) {
    try {
        Json data = Json::parse(body);
        if (!data.is_object() || !data.contains("messages") || !data["messages"].is_array()) return {};
        const Json& msgs = data["messages"];
        for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
            if (it->is_object() && it->value("role", "") == "user" && it->contains("content"))
                return content_text((*it)["content"]);
    } catch (const std::exception&) {
    }
    return {};
}

// Loops until every byte is out, because send may write only part. MSG_NOSIGNAL makes a write to a
// closed peer return an error instead of raising SIGPIPE, and an interrupted call is retried.
bool send_all(int fd, std::string_view data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string path_of_url(const std::string& url) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

}  // namespace

namespace {

// The neutral usage object of a script in the member names of a format.
Json usage_in(const Json& usage, bool anthropic) {
    // Scripts give usage under neutral keys; this renames them for one format. Keys that are
    // absent stay absent, and a usage value that is not an object gives an empty object.
    Json out = Json::object();
    if (!usage.is_object()) return out;
    auto copy = [&](const char* from, const char* to) {
        if (usage.contains(from)) out[to] = usage[from];
    };
    if (anthropic) {
        copy("input", "input_tokens");
        copy("output", "output_tokens");
        copy("cache_read", "cache_read_input_tokens");
        copy("cache_creation", "cache_creation_input_tokens");
    } else {
        copy("input", "prompt_tokens");
        copy("output", "completion_tokens");
        // total_tokens is added only when both counts are numbers, e.g. input 10 and output 5 give
        // 15.
        if (usage.contains("input") && usage.contains("output") && usage["input"].is_number() &&
            usage["output"].is_number())
            out["total_tokens"] = usage["input"].get<long long>() + usage["output"].get<long long>();
        if (usage.contains("cache_read")) out["prompt_tokens_details"] = Json{{"cached_tokens", usage["cache_read"]}};
    }
    return out;
}

// Cuts text into successive pieces with cp_prefix, so joining the pieces gives the text back. A
// count of zero is treated as one, and empty text gives no deltas.
std::vector<std::string> deltas_of(const std::string& text, std::size_t chars) {
    std::vector<std::string> out;
    if (chars == 0) chars = 1;
    // Walks the text once: slicing from the start for every delta made a long reply quadratic.
    std::string_view rest = text;
    while (!rest.empty()) {
        std::string piece = tarvik::common::cp_prefix(rest, chars);
        rest.remove_prefix(piece.size());
        out.push_back(std::move(piece));
    }
    return out;
}

// A named event gets an `event:` line. Every event ends with a blank line, which send_body's
// by-event splitting relies on.
std::string sse(const std::string& event, const Json& data) {
    std::string out;
    if (!event.empty()) out += "event: " + event + "\n";
    return out + "data: " + data.dump() + "\n\n";
}

}  // namespace

// A complete non-streaming message holding one text block and stop reason end_turn. Usage is added
// only when the reply has a usage object.
Json anthropic_reply_body(const std::string& text, const Json& usage) {
    Json body = Json::object();
    body["id"] = "msg_fake";
    body["type"] = "message";
    body["role"] = "assistant";
    body["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
    body["stop_reason"] = "end_turn";
    if (usage.is_object()) body["usage"] = usage_in(usage, true);
    return body;
}

// A complete non-streaming completion with a single choice at index 0 and finish reason stop.
// Usage is added only when the reply has a usage object.
Json openai_reply_body(const std::string& text, const Json& usage) {
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = text;
    Json choice = Json::object();
    choice["index"] = 0;
    choice["message"] = message;
    choice["finish_reason"] = "stop";
    Json body = Json::object();
    body["id"] = "chatcmpl-fake";
    body["object"] = "chat.completion";
    body["choices"] = Json::array({choice});
    if (usage.is_object()) body["usage"] = usage_in(usage, false);
    return body;
}

// The event order is message_start, content_block_start, ping, one delta per piece, then
// content_block_stop, message_delta and message_stop. The start event reports output_tokens as 1;
// the full output count comes only in message_delta.
std::string anthropic_stream_body(const FakeReply& r) {
    std::string out;
    Json start_usage = usage_in(r.usage, true);
    if (start_usage.contains("output_tokens")) start_usage["output_tokens"] = 1;
    Json message = Json{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"}, {"content", Json::array()}};
    if (r.usage.is_object()) message["usage"] = start_usage;
    out += sse("message_start", Json{{"type", "message_start"}, {"message", message}});
    out += sse("content_block_start", Json{{"type", "content_block_start"},
                                           {"index", 0},
                                           {"content_block", Json{{"type", "text"}, {"text", ""}}}});
    out += sse("ping", Json{{"type", "ping"}});
    int sent = 0;
    for (const auto& d : deltas_of(r.text, r.delta_chars)) {
        // error_after_deltas n stops after n deltas, so 0 sends none. The default of -1 never
        // equals the count.
        if (sent == r.error_after_deltas) break;
        out += sse("content_block_delta", Json{{"type", "content_block_delta"},
                                               {"index", 0},
                                               {"delta", Json{{"type", "text_delta"}, {"text", d}}}});
        ++sent;
    }
    // A reply set to fail ends with an error event and no stop events, so the client sees the
    // stream break.
    if (r.error_after_deltas >= 0) {
        out += sse("error", Json{{"type", "error"}, {"error", Json{{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
        return out;
    }
    out += sse("content_block_stop", Json{{"type", "content_block_stop"}, {"index", 0}});
    // omit_end ends the stream after content_block_stop, with no message_delta or message_stop.
    if (r.omit_end) return out;
    Json delta = Json{{"type", "message_delta"}, {"delta", Json{{"stop_reason", "end_turn"}}}};
    if (r.usage.is_object()) {
        Json u = Json::object();
        Json full = usage_in(r.usage, true);
        if (full.contains("output_tokens")) u["output_tokens"] = full["output_tokens"];
        delta["usage"] = u;
    }
    out += sse("message_delta", delta);
    out += sse("message_stop", Json{{"type", "message_stop"}});
    return out;
}

// A role chunk comes first, then one chunk per delta and a finish chunk with "stop". A usage chunk
// with an empty choices list follows only when the client asked for include_usage and the reply
// has usage. The stream closes with the [DONE] line.
std::string openai_stream_body(const FakeReply& r, bool include_usage) {
    auto chunk = [](Json delta, Json finish) {
        return Json{{"id", "chatcmpl-fake"},
                    {"object", "chat.completion.chunk"},
                    {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    };
    std::string out = sse("", chunk(Json{{"role", "assistant"}, {"content", ""}}, nullptr));
    int sent = 0;
    for (const auto& d : deltas_of(r.text, r.delta_chars)) {
        if (sent == r.error_after_deltas) break;
        out += sse("", chunk(Json{{"content", d}}, nullptr));
        ++sent;
    }
    if (r.error_after_deltas >= 0) {
        out += sse("", Json{{"error", Json{{"message", "Overloaded"}, {"type", "overloaded_error"}}}});
        return out;
    }
    // omit_end leaves out both the finish chunk and [DONE].
    if (r.omit_end) return out;
    out += sse("", chunk(Json::object(), "stop"));
    if (include_usage && r.usage.is_object()) {
        Json last = Json{{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"choices", Json::array()}};
        last["usage"] = usage_in(r.usage, false);
        out += sse("", last);
    }
    return out + "data: [DONE]\n\n";
}

// ---- FakeReply -----------------------------------------------------------------------

FakeReply FakeReply::reply(std::string text) {
    FakeReply r;
    r.text = std::move(text);
    return r;
}

// The reason becomes the message of a JSON error body. Because raw_body is set, _serve sends that
// body unchanged and never streams it.
FakeReply FakeReply::error(int status, std::string reason) {
    FakeReply r;
    r.status = status;
    Json err = Json::object();
    err["type"] = "error";
    err["error"] = Json{{"type", "fake_error"}, {"message", reason}};
    r.raw_body = err.dump();
    r.reason = std::move(reason);
    return r;
}

FakeReply FakeReply::raw(std::string body, int status, std::string reason) {
    FakeReply r;
    r.raw_body = std::move(body);
    r.status = status;
    r.reason = std::move(reason);
    return r;
}

FakeReply FakeReply::dropped() {
    FakeReply r;
    r.drop = true;
    return r;
}

// The retry-after header is added only when a value is given.
FakeReply FakeReply::busy(int status, std::string reason, std::string retry_after) {
    FakeReply r = error(status, std::move(reason));
    if (!retry_after.empty()) r.headers.emplace_back("retry-after", std::move(retry_after));
    return r;
}

// The builders are rvalue-qualified so they chain on a temporary, e.g.
// FakeReply::reply("x").after(d).with_header(...), and each moves the reply on.
FakeReply FakeReply::after(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
}

FakeReply FakeReply::with_usage(long long input, long long output, long long cache_read,
                                long long cache_creation) && {
    usage = Json{{"input", input}, {"output", output}};
    if (cache_read >= 0) usage["cache_read"] = cache_read;
    if (cache_creation >= 0) usage["cache_creation"] = cache_creation;
    return std::move(*this);
}

FakeReply FakeReply::with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

// bytes sets how the answer is split on the wire, with 0 meaning whole or one event at a time.
// chars_per_delta sets how the text is split into stream deltas.
FakeReply FakeReply::in_chunks(std::size_t bytes, std::size_t chars_per_delta) && {
    chunk_bytes = bytes;
    delta_chars = chars_per_delta;
    return std::move(*this);
}

// ---- RecordedRequest -----------------------------------------------------------------

std::string RecordedRequest::header(const std::string& lower_name) const {
    // Takes the lowercased name, because _serve lowercases header names when it stores them. A
    // missing header gives an empty string.
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// Parses the body on each call, so a body that is not JSON makes this throw.
Json RecordedRequest::json() const { return Json::parse(body); }

// ---- FakeProvider --------------------------------------------------------------------

FakeProvider::~FakeProvider() { stop(); }

int FakeProvider::start(int port) {
    // Calling start again while listening returns the current port without binding again.
    if (_listen_fd >= 0) return _port;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("fake provider: socket: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, 64) < 0) {
        std::string why = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("fake provider: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
    }
    // Reads back the port actually bound, which is how start(0) learns the free port it got.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _listen_fd = fd;
    _port = ntohs(addr.sin_port);
    // Cleared before the thread starts, so that a server stopped earlier does not make the new
    // accept loop exit at once.
    _stopping = false;
    _acceptor = std::thread([this] { _accept_loop(); });
    return _port;
}

// Does nothing when the server never started, which keeps the destructor's call harmless.
void FakeProvider::stop() {
    if (_listen_fd < 0) return;
    {
        // Under the lock, so that a worker between its check and its wait cannot miss it.
        std::lock_guard<std::mutex> lock(_m);
        _stopping = true;
    }
    _cv.notify_all();
    // The acceptor is joined first, so no worker can be added after the list is swapped out below.
    if (_acceptor.joinable()) _acceptor.join();
    std::vector<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(_m);
        // Shutting each open socket wakes its worker from poll or recv. The worker closes the
        // socket itself in finish.
        for (int fd : _open_fds) ::shutdown(fd, SHUT_RDWR);
        workers.swap(_workers);
    }
    _cv.notify_all();
    for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
    ::close(_listen_fd);
    _listen_fd = -1;
}

std::string FakeProvider::base() const { return "http://127.0.0.1:" + std::to_string(_port); }

// An unknown provider falls back to the custom preset. Only the preset's path is kept and put
// after this server's own address.
std::string FakeProvider::url_for(const std::string& provider) const {
    const auto* preset = tarvik::common::find_preset(provider);
    if (!preset) preset = tarvik::common::find_preset("custom");
    return base() + path_of_url(preset->base_url);
}

Json FakeProvider::config_for(const std::string& provider, const std::string& api_key_env, int timeout,
                              const std::string& model) const {
    Json cfg = Json::object();
    cfg["provider"] = provider;
    cfg["base_url"] = url_for(provider);
    cfg["model"] = model;
    cfg["api_key_env"] = api_key_env;
    // A fixed token limit; the model list holds just the one model named.
    cfg["max_tokens"] = 4000;
    cfg["timeout"] = timeout;
    cfg["models"] = Json::array({model});
    return cfg;
}

void FakeProvider::push(FakeReply r) {
    std::lock_guard<std::mutex> lock(_m);
    _script.push_back(std::move(r));
}

void FakeProvider::push_replies(const std::vector<std::string>& texts) {
    for (const auto& t : texts) push(FakeReply::reply(t));
}

void FakeProvider::clear_script() {
    std::lock_guard<std::mutex> lock(_m);
    _script.clear();
}

std::size_t FakeProvider::script_left() const {
    std::lock_guard<std::mutex> lock(_m);
    return _script.size();
}

void FakeProvider::set_default_reply(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(_m);
    _default_reply = std::move(text);
}

void FakeProvider::on_request(std::function<void(const RecordedRequest&)> cb) {
    std::lock_guard<std::mutex> lock(_m);
    _on_request = std::move(cb);
}

std::vector<RecordedRequest> FakeProvider::requests() const {
    std::lock_guard<std::mutex> lock(_m);
    return _requests;
}

std::size_t FakeProvider::request_count() const {
    std::lock_guard<std::mutex> lock(_m);
    return _requests.size();
}

// Waits until at least n requests are recorded or the timeout passes, and reports which happened.
// _serve notifies _cv after each request it records.
bool FakeProvider::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(_m);
    return _cv.wait_for(lock, timeout, [&] { return _requests.size() >= n; });
}

void FakeProvider::clear_requests() {
    std::lock_guard<std::mutex> lock(_m);
    _requests.clear();
}

// A string entry becomes a text reply. An object with status 400 or more starts from error(), so
// it gets a JSON error body unless "raw" replaces it. The reason defaults to "OK" only for 200:
// {"status": 429} gives reason "Error" and that error body. Text defaults to empty and delta_chars
// to 8.
FakeReply FakeProvider::reply_from_json(const Json& e) {
    if (e.is_string()) return FakeReply::reply(e.get<std::string>());
    if (!e.is_object()) throw std::runtime_error("script entry is neither a text nor an object");
    const int status = e.value("status", 200);
    FakeReply r = status >= 400 ? FakeReply::error(status, e.value("reason", std::string("Error"))) : FakeReply();
    r.text = e.value("text", "");
    r.status = status;
    r.reason = e.value("reason", status == 200 ? std::string("OK") : std::string("Error"));
    r.delay = std::chrono::milliseconds(e.value("delay_ms", 0));
    // A raw value that is not a string is sent as its JSON text.
    if (e.contains("raw")) r.raw_body = e["raw"].is_string() ? e["raw"].get<std::string>() : e["raw"].dump();
    r.content_type = e.value("content_type", "application/json");
    r.drop = e.value("drop", false);
    if (auto h = e.find("headers"); h != e.end() && h->is_object())
        for (auto it = h->begin(); it != h->end(); ++it)
            r.headers.emplace_back(it.key(), it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
    if (e.contains("usage")) r.usage = e["usage"];
    r.ignore_stream = e.value("ignore_stream", false);
    r.refuse_stream = e.value("refuse_stream", false);
    r.delta_chars = e.value("delta_chars", std::size_t{8});
    r.chunk_bytes = e.value("chunk_bytes", std::size_t{0});
    r.chunk_delay = std::chrono::milliseconds(e.value("chunk_delay_ms", 0));
    r.error_after_deltas = e.value("error_after_deltas", -1);
    r.drop_after_deltas = e.value("drop_after_deltas", -1);
    r.omit_end = e.value("omit_end", false);
    if (e.contains("raw_stream") && e["raw_stream"].is_string()) r.raw_stream = e["raw_stream"].get<std::string>();
    return r;
}

// Entries are queued in file order after anything already queued. A bad entry throws partway
// through, and the entries before it stay queued.
void FakeProvider::load_script_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read script file " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    Json script;
    try {
        script = Json::parse(ss.str());
    } catch (const std::exception& e) {
        throw std::runtime_error("script file " + path + " is not JSON: " + e.what());
    }
    if (!script.is_array()) throw std::runtime_error("script file " + path + " must hold a JSON list");
    for (const auto& entry : script) push(reply_from_json(entry));
}

// Takes replies in order: the front of the script, then the default reply, then an echo. The lock
// is released before the echo parses the body.
FakeReply FakeProvider::_next_reply(const RecordedRequest& req) {
    std::unique_lock<std::mutex> lock(_m);
    if (!_script.empty()) {
        FakeReply r = std::move(_script.front());
        _script.pop_front();
        return r;
    }
    if (_default_reply) return FakeReply::reply(*_default_reply);
    lock.unlock();
    return FakeReply::reply("echo: " + last_user_message(req.body));
}

// Returns true when the whole time passed, and false when stop woke it early.
bool FakeProvider::_sleep_interruptibly(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(_m);
    return !_cv.wait_for(lock, d, [&] { return _stopping.load(); });
}

void FakeProvider::_accept_loop() {
    while (!_stopping) {
        pollfd p{_listen_fd, POLLIN, 0};
        int rc = ::poll(&p, 1, POLL_SLICE_MS);
        // Timeouts, errors and a stop all go back to the loop test, which ends the loop once
        // _stopping is set.
        if (rc <= 0 || _stopping) continue;
        int fd = ::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(_m);
        // Checked again under the lock, so no worker is added after stop has taken the list.
        if (_stopping) {
            ::close(fd);
            break;
        }
        // Finished workers are joined and dropped on each new connection, which keeps the list
        // from growing without bound.
        for (auto it = _workers.begin(); it != _workers.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = _workers.erase(it);
            } else {
                ++it;
            }
        }
        // The socket is registered before its thread starts, so stop can always shut it down.
        _open_fds.push_back(fd);
        // The flag is shared with the thread and set after _serve returns, so joining a flagged
        // worker does not wait long.
        auto done = std::make_shared<std::atomic<bool>>(false);
        _workers.push_back(Worker{std::thread([this, fd, done] {
                                      _serve(fd);
                                      *done = true;
                                  }),
                                  done});
    }
}

void FakeProvider::_serve(int fd) {
    // Reads until `want` bytes are buffered or the header end appears; false on close/stop.
    std::string buf;
    // Returns true at once when enough is already buffered. A poll timeout or EINTR loops again; a
    // peer close, a read error, a stop or an oversized buffer returns false.
    auto fill = [&](auto&& enough) {
        char chunk[16384];
        while (!enough()) {
            if (_stopping) return false;
            pollfd p{fd, POLLIN, 0};
            int rc = ::poll(&p, 1, POLL_SLICE_MS);
            if (rc < 0 && errno != EINTR) return false;
            if (rc <= 0) continue;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buf.append(chunk, static_cast<std::size_t>(n));
            if (buf.size() > MAX_HEAD_BYTES + MAX_BODY_BYTES) return false;
        }
        return true;
    };
    // The socket leaves _open_fds under the lock before it is closed, so stop never shuts down a
    // descriptor number that may have been reused.
    auto finish = [&] {
        std::lock_guard<std::mutex> lock(_m);
        _open_fds.erase(std::remove(_open_fds.begin(), _open_fds.end(), fd), _open_fds.end());
        ::close(fd);
    };
    // The body in pieces of `piece` bytes (0: whole, or one event at a time when `by_event`),
    // with `pause` between them.
    auto send_body = [&](const std::string& body, std::size_t piece, std::chrono::milliseconds pause, bool by_event) {
        // With piece 0 and by_event, each event is sent whole, up to and including its blank line:
        // "a\n\nb\n\n" goes out as "a\n\n" and then "b\n\n".
        if (piece == 0 && !by_event) return send_all(fd, body);
        std::size_t off = 0;
        while (off < body.size() && !_stopping) {
            std::size_t end = off + piece;
            if (piece == 0) {
                end = body.find("\n\n", off);
                end = end == std::string::npos ? body.size() : end + 2;
            }
            end = std::min(end, body.size());
            if (!send_all(fd, std::string_view(body).substr(off, end - off))) return false;
            off = end;
            // The pause falls only between pieces, never after the last. A stop during the pause
            // ends the send.
            if (pause.count() > 0 && off < body.size() && !_sleep_interruptibly(pause)) return false;
        }
        return true;
    };
    // Every plain answer carries Content-Length and Connection: close, and the write side is shut
    // afterwards so the client sees the end.
    auto respond = [&](int status, const std::string& reason, const std::string& content_type,
                       const std::string& body, const std::vector<std::pair<std::string, std::string>>& extra = {},
                       std::size_t piece = 0, std::chrono::milliseconds pause = {}) {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
        head += "Content-Type: " + content_type + "\r\n";
        for (const auto& [name, value] : extra) head += name + ": " + value + "\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (piece == 0) {
            send_all(fd, head + body);
        } else {
            // TCP_NODELAY sends each small piece at once instead of letting the kernel join pieces
            // together.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (send_all(fd, head)) send_body(body, piece, pause, false);
        }
        ::shutdown(fd, SHUT_WR);
    };

    // A head with no blank line within the cap, or a connection closed early, is dropped without
    // an answer.
    std::size_t head_end = std::string::npos;
    if (!fill([&] {
            head_end = buf.find("\r\n\r\n");
            return head_end != std::string::npos || buf.size() > MAX_HEAD_BYTES;
        }) ||
        head_end == std::string::npos) {
        finish();
        return;
    }

    RecordedRequest req;
    {
        std::istringstream lines(buf.substr(0, head_end));
        std::string line;
        std::getline(lines, line);
        // Only the method and path are taken from the request line; the protocol version is
        // ignored.
        std::istringstream first(trim_ws(line));
        first >> req.method >> req.path;
        while (std::getline(lines, line)) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = lower(trim_ws(line.substr(0, colon)));
            std::string value = trim_ws(line.substr(colon + 1));
            auto [it, fresh] = req.headers.emplace(name, value);
            // A repeated header is joined to the first with ", ".
            if (!fresh) it->second += ", " + value;
        }
    }

    // With no Content-Length the body is empty. A request that sends Transfer-Encoding instead is
    // refused, because chunked bodies are not read.
    std::size_t length = 0;
    if (req.has_header("content-length")) {
        try {
            // A value that stoull cannot parse throws, and the request gets a 400.
            length = std::stoull(req.header("content-length"));
        } catch (const std::exception&) {
            respond(400, "Bad Request", "text/plain", "bad Content-Length\n");
            finish();
            return;
        }
    } else if (req.has_header("transfer-encoding")) {
        respond(411, "Length Required", "text/plain", "send a Content-Length\n");
        finish();
        return;
    }
    if (length > MAX_BODY_BYTES) {
        respond(413, "Payload Too Large", "text/plain", "body too large\n");
        finish();
        return;
    }
    // Clients that wait for permission before sending the body get the interim reply here.
    if (lower(req.header("expect")) == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // Adding 4 skips the CRLF CRLF that ends the head.
    const std::size_t body_start = head_end + 4;
    if (!fill([&] { return buf.size() >= body_start + length; })) {
        finish();
        return;
    }
    req.body = buf.substr(body_start, length);

    // The callback is copied under the lock and called outside it, so it may call provider methods
    // that take _m without deadlocking.
    std::function<void(const RecordedRequest&)> cb;
    {
        std::lock_guard<std::mutex> lock(_m);
        _requests.push_back(req);
        cb = _on_request;
    }
    _cv.notify_all();
    if (cb) cb(req);

    // Requests are recorded before routing, so 404 and 405 requests also appear in requests().
    const Format format = format_of(req.path);
    if (format == Format::unknown) {
        respond(404, "Not Found", "application/json", R"({"error":{"message":"no such endpoint"}})");
        finish();
        return;
    }
    if (req.method != "POST") {
        respond(405, "Method Not Allowed", "application/json", R"({"error":{"message":"POST only"}})");
        finish();
        return;
    }

    // A reply is taken only after the path and method checks pass, so rejected requests use up no
    // script entry.
    FakeReply reply = _next_reply(req);
    if (reply.delay.count() > 0 && !_sleep_interruptibly(reply.delay)) {
        finish();
        return;
    }
    // The connection is closed with no answer at all.
    if (reply.drop) {
        ::shutdown(fd, SHUT_RDWR);
        finish();
        return;
    }
    // A body that is not JSON counts as a non-streaming request.
    bool wants_stream = false, include_usage = false;
    try {
        Json data = Json::parse(req.body);
        wants_stream = data.is_object() && data.value("stream", false);
        include_usage = wants_stream && data.contains("stream_options") &&
                        data["stream_options"].is_object() && data["stream_options"].value("include_usage", false);
    } catch (const std::exception&) {
    }
    // refuse_stream matters only when the client asked for a stream; otherwise the reply takes the
    // normal path.
    if (wants_stream && reply.refuse_stream) {
        respond(400, "Bad Request", "application/json",
                R"({"error":{"message":"stream is not supported by this server","type":"invalid_request_error"}})");
    } else if (wants_stream && !reply.ignore_stream && reply.status == 200 && !reply.raw_body) {
        // A script's own stream is sent from where it is: copying megabytes per request would
        // be the fake server's cost, not the client's.
        std::string made;
        // When the reply has no stream of its own, one is built. A script stream is copied only
        // when it has to be cut; otherwise the reference at 1125 sends it in place.
        if (!reply.raw_stream)
            made = format == Format::anthropic ? anthropic_stream_body(reply) : openai_stream_body(reply, include_usage);
        else if (reply.drop_after_deltas >= 0)
            made = *reply.raw_stream;
        std::string& events = reply.raw_stream && reply.drop_after_deltas < 0 ? *reply.raw_stream : made;
        if (reply.drop_after_deltas >= 0) {
            // Cut right after the n-th text delta, as a connection that breaks mid-reply.
            const std::string mark = format == Format::anthropic ? "event: content_block_delta" : "\"delta\":{\"content\"";
            std::size_t pos = 0;
            for (int i = 0; i <= reply.drop_after_deltas && pos != std::string::npos; ++i) {
                pos = events.find(mark, pos == 0 ? 0 : pos + 1);
            }
            if (pos != std::string::npos) events.resize(events.rfind("\n\n", pos) + 2);
        }
        // A stream has no Content-Length; shutting the write side marks its end.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
        for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        head += "Connection: close\r\n\r\n";
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // When chunk_bytes is 0 the stream goes out one event at a time.
        if (send_all(fd, head)) send_body(events, reply.chunk_bytes, reply.chunk_delay, true);
        ::shutdown(fd, SHUT_WR);
    } else {
        // This branch also serves a stream request whose reply has a non-200 status, a raw body or
        // ignore_stream set, so the client gets a plain body.
        std::string body;
        if (reply.raw_body)
            body = *reply.raw_body;
        else
            body = (format == Format::anthropic ? anthropic_reply_body(reply.text, reply.usage)
                                                : openai_reply_body(reply.text, reply.usage))
                       .dump();
        respond(reply.status, reply.reason, reply.content_type, body, reply.headers, reply.chunk_bytes,
                reply.chunk_delay);
    }
    // Let the client read the answer before the socket goes away.
    char sink[256];
    // Reads and discards for at most 20 slices of 100 ms, and stops early when the peer closes or
    // a read fails.
    for (int i = 0; i < 20 && !_stopping; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, POLL_SLICE_MS) > 0 && ::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    finish();
}

}  // namespace tarvik::testing
