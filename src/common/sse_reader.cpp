#include "common/sse_reader.hpp"

#include "common/text.hpp"

namespace tarvik::common {

std::vector<SseEvent> SseReader::feed(std::string_view bytes) {
    std::vector<SseEvent> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c != '\n' && c != '\r') {
            _after_cr = false;
            continue;
        }
        // A lone CR, a lone LF and CR LF each end a line; the LF of a CR LF split across two
        // pieces must not end a second, empty line.
        const bool lf_of_crlf = c == '\n' && _after_cr && i == start && _line.empty();
        _after_cr = c == '\r';
        if (lf_of_crlf) {
            start = i + 1;
            continue;
        }
        if (_line.empty()) {
            _take_line(bytes.substr(start, i - start), out);
        } else {
            _line.append(bytes.substr(start, i - start));
            _take_line(_line, out);
            _line.clear();
        }
        start = i + 1;
    }
    _line.append(bytes.substr(start));
    return out;
}

std::optional<SseEvent> SseReader::finish() {
    std::vector<SseEvent> out;
    if (!_line.empty()) {
        std::string last = std::move(_line);
        _line.clear();
        _take_line(last, out);
    }
    if (!out.empty()) return out.front();
    if (!_has_data) return std::nullopt;
    SseEvent ev = std::move(_current);
    _current = {};
    _has_data = false;
    return ev;
}

void SseReader::_take_line(std::string_view line, std::vector<SseEvent>& out) {
    if (line.empty()) {
        if (_has_data) out.push_back(std::move(_current));
        _current = {};
        _has_data = false;
        return;
    }
    if (line.front() == ':') return;  // a comment, used by servers as a keep-alive
    std::string_view field = line, value;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (_has_data) _current.data += '\n';
        _current.data.append(value);
        _has_data = true;
    } else if (field == "event") {
        _current.event = std::string(value);
    }
    // "id", "retry" and unknown fields carry nothing a reply needs.
}

namespace {

std::string error_text(const Json& data) {
    const Json* err = &data;
    if (auto e = data.find("error"); e != data.end()) err = &*e;
    if (err->is_object()) {
        std::string kind = json_str(*err, "type");
        std::string message = json_str(*err, "message");
        if (!message.empty() && !kind.empty() && kind != "error") return message + " (" + kind + ")";
        if (!message.empty()) return message;
        if (!kind.empty()) return kind;
    }
    if (err->is_string()) return err->get<std::string>();
    return "unspecified error";
}

std::string parts_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    std::string out;
    if (v.is_array())
        for (const auto& p : v)
            if (p.is_object())
                if (auto t = p.find("text"); t != p.end() && t->is_string()) out += t->get<std::string>();
    return out;
}

}  // namespace

std::string StreamDecoder::apply(const SseEvent& ev) {
    if (_error || _done) return {};
    ++_events;
    if (!_anthropic && trim(ev.data) == "[DONE]") {
        _done = true;
        return {};
    }
    Json data;
    try {
        data = parse_json(ev.data);
    } catch (const std::exception&) {
        if (ev.event == "ping" || (ev.data.empty() && !ev.event.empty())) return {};
        _error = "a streamed event is not JSON: " + cp_prefix(ev.data, 80);
        return {};
    }
    if (!data.is_object()) {
        _error = "a streamed event is not a JSON object";
        return {};
    }
    if (_anthropic) {
        std::string type = json_str(data, "type");
        if (type.empty()) type = ev.event;
        return _apply_anthropic(type, data);
    }
    if (ev.event == "error") {
        _error = error_text(data);
        return {};
    }
    return _apply_openai(data);
}

std::string StreamDecoder::_apply_anthropic(const std::string& type, const Json& data) {
    if (type == "content_block_delta") {
        auto delta = data.find("delta");
        if (delta == data.end() || !delta->is_object()) return {};
        // Only text deltas form the reply; thinking and tool-input deltas do not.
        if (json_str(*delta, "type", "text_delta") != "text_delta") return {};
        auto t = delta->find("text");
        if (t == delta->end() || !t->is_string()) return {};
        std::string piece = t->get<std::string>();
        _text += piece;
        return piece;
    }
    if (type == "message_start") {
        if (auto m = data.find("message"); m != data.end() && m->is_object())
            if (auto u = m->find("usage"); u != m->end()) _usage.merge(usage_from_anthropic(*u));
        return {};
    }
    if (type == "message_delta") {
        if (auto u = data.find("usage"); u != data.end()) _usage.merge(usage_from_anthropic(*u));
        if (auto d = data.find("delta"); d != data.end() && d->is_object())
            if (auto s = d->find("stop_reason"); s != d->end() && s->is_string()) _stop_seen = true;
        return {};
    }
    if (type == "message_stop") {
        _done = true;
        return {};
    }
    if (type == "error") {
        _error = error_text(data);
        return {};
    }
    // ping, content_block_start/stop and event types added later carry no text.
    return {};
}

std::string StreamDecoder::_apply_openai(const Json& data) {
    if (auto err = data.find("error"); err != data.end() && !err->is_null()) {
        _error = error_text(data);
        return {};
    }
    if (auto u = data.find("usage"); u != data.end() && u->is_object()) _usage.merge(usage_from_openai(*u));
    auto choices = data.find("choices");
    if (choices == data.end() || !choices->is_array() || choices->empty()) return {};
    const Json& first = (*choices)[0];
    if (!first.is_object()) return {};
    if (auto f = first.find("finish_reason"); f != first.end() && f->is_string()) _stop_seen = true;
    auto delta = first.find("delta");
    if (delta == first.end() || !delta->is_object()) return {};
    auto content = delta->find("content");
    if (content == delta->end()) return {};
    std::string piece = parts_text(*content);
    _text += piece;
    return piece;
}

}  // namespace tarvik::common
