// Reading a streamed reply: one incremental server-sent-events reader, and a decoder that turns
// its events into reply text, usage and an end marker for either wire format.
//
// Bytes arrive in whatever pieces the network delivers: a piece may end inside a line, inside a
// field name or inside a UTF-8 sequence. The reader keeps the unfinished line and only ever hands
// out complete events, so nothing downstream sees half a character or half a JSON value.
#pragma once

#include "common/llm_usage.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::common {

struct SseEvent {
    std::string event;  // "" when the event had no "event:" field
    std::string data;   // the "data:" lines joined with "\n"
};

class SseReader {
public:
    // Appends the piece and hands each event it completed, in order, to `on_event`. The event
    // is only valid during the call: its buffers are reused for the next one, so a long reply
    // of tiny events costs no allocation per event.
    template <class OnEvent>
    void feed(std::string_view bytes, OnEvent&& on_event);
    // Appends the piece and answers the events it completed, in order.
    std::vector<SseEvent> feed(std::string_view bytes) {
        std::vector<SseEvent> out;
        feed(bytes, [&](const SseEvent& ev) { out.push_back(ev); });
        return out;
    }
    // The event left open when the stream ended without a blank line after it, if any.
    std::optional<SseEvent> finish();
    // Bytes held that do not yet form a complete line.
    std::size_t pending() const { return _line.size(); }

private:
    // True when the line completed an event, which is then in _current.
    bool _take_line(std::string_view line);
    // Where the first CR or LF at or after `from` is, or npos.
    static std::size_t _line_end(std::string_view bytes, std::size_t from);
    void _event_handed();

    std::string _line;
    bool _after_cr = false;
    SseEvent _current;
    bool _has_data = false;
};

template <class OnEvent>
void SseReader::feed(std::string_view bytes, OnEvent&& on_event) {
    if (bytes.empty()) return;
    std::size_t start = 0;
    // The LF of a CR LF split across two pieces must not end a second, empty line.
    if (_after_cr && bytes.front() == '\n') start = 1;
    _after_cr = false;
    while (start < bytes.size()) {
        // A stream is megabytes of short lines: the line ends are found with memchr rather than
        // by looking at every byte.
        const std::size_t end = _line_end(bytes, start);
        if (end == std::string_view::npos) break;
        bool complete;
        if (_line.empty()) {
            complete = _take_line(bytes.substr(start, end - start));
        } else {
            _line.append(bytes.substr(start, end - start));
            complete = _take_line(_line);
            _line.clear();
        }
        if (complete) {
            on_event(static_cast<const SseEvent&>(_current));
            _event_handed();
        }
        start = end + 1;
        // A lone CR, a lone LF and CR LF each end a line.
        if (bytes[end] == '\r') {
            if (start == bytes.size()) _after_cr = true;
            else if (bytes[start] == '\n') ++start;
        }
    }
    if (start < bytes.size()) _line.append(bytes.substr(start));
}

// What one streamed reply amounts to so far. The decoder never throws: a malformed event becomes
// `error`, an unknown event type is ignored, a JSON value that fails to parse is an error.
class StreamDecoder {
public:
    explicit StreamDecoder(bool anthropic) : _anthropic(anthropic) {}

    // Applies one event; answers the text it added ("" for none).
    std::string apply(const SseEvent& ev);

    const std::string& text() const { return _text; }
    const Usage& usage() const { return _usage; }
    // The end marker arrived ("message_stop", "[DONE]") or the reply said why it stopped.
    bool complete() const { return _done || _stop_seen; }
    // The provider reported an error inside the stream, or a data line was not JSON.
    const std::optional<std::string>& error() const { return _error; }
    bool saw_events() const { return _events > 0; }

private:
    // The text of an event shaped like the last text delta, which differs from it only in the
    // text: nullopt for anything else.
    std::optional<std::string> _apply_same_shape(const std::string& data);
    std::string _apply_anthropic(const std::string& type, const Json& data);
    std::string _apply_openai(const Json& data);

    bool _anthropic;
    std::string _text;
    Usage _usage;
    bool _done = false;
    bool _stop_seen = false;
    std::optional<std::string> _error;
    std::size_t _events = 0;
    // A long reply's text deltas are one envelope around different text: the bytes before and
    // after the text of the last delta read in full.
    struct {
        std::string head, tail;
        bool finished = false;
        bool known = false;
    } _shape;
};

}  // namespace tarvik::common
