#include "common/sse_reader.hpp"

#include "common/text.hpp"

#include <array>
#include <cstring>

namespace tarvik::common {

std::optional<SseEvent> SseReader::finish() {
    if (!_line.empty()) {
        std::string last = std::move(_line);
        _line.clear();
        if (_take_line(last)) {
            SseEvent ev = _current;
            _event_handed();
            return ev;
        }
    }
    if (!_has_data) return std::nullopt;
    SseEvent ev = std::move(_current);
    _current = {};
    _has_data = false;
    return ev;
}

std::size_t SseReader::_line_end(std::string_view bytes, std::size_t from) {
    const char* p = bytes.data() + from;
    const std::size_t rest = bytes.size() - from;
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', rest));
    // Servers end lines with LF; a CR is looked for only before it.
    const std::size_t span = lf ? static_cast<std::size_t>(lf - p) : rest;
    if (const auto* cr = static_cast<const char*>(std::memchr(p, '\r', span))) return from + (cr - p);
    return lf ? from + span : std::string_view::npos;
}

void SseReader::_event_handed() {
    // clear() keeps the capacity for the next event.
    _current.event.clear();
    _current.data.clear();
    _has_data = false;
}

bool SseReader::_take_line(std::string_view line) {
    if (line.empty()) {
        if (_has_data) return true;
        _event_handed();
        return false;
    }
    if (line.front() == ':') return false;  // a comment, used by servers as a keep-alive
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
        _current.event.assign(value);
    }
    // "id", "retry" and unknown fields carry nothing a reply needs.
    return false;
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

// Nearly every event of a long reply is a text delta. Building a JSON document for each of them
// cost more than everything else the client does with a stream, so this reader walks the event
// once and keeps only the text. It is strict, and gives up (nullopt) on anything it does not
// settle itself: another kind of event, a member of unexpected type, usage or an error, a lone
// surrogate, bytes that are not UTF-8, numbers the full parser might refuse, deep nesting. Such
// events go through the full parser, so both paths agree on every input.
struct TextDelta {
    std::string text;
    bool finished = false;  // a finish reason came with it
    // Where the text's string token starts (its opening quote) and ends (after its closing
    // quote), when the text was a string.
    std::size_t text_from = 0, text_to = 0;
};

class DeltaReader {
public:
    explicit DeltaReader(std::string_view s) : _s(s) {}

    // The whole input is exactly one JSON string of valid UTF-8, decoded into `out`.
    bool read_string(std::string& out) {
        return is_valid_utf8(_s) && !_s.empty() && _s.front() == '"' && _string(&out) && _i == _s.size();
    }

    std::optional<TextDelta> read(bool anthropic) {
        if (!is_valid_utf8(_s)) return std::nullopt;
        TextDelta out;
        const bool ok = anthropic ? _anthropic_event(out) : _openai_chunk(out);
        if (!ok) return std::nullopt;
        _ws();
        if (_i != _s.size()) return std::nullopt;
        return out;
    }

private:
    static constexpr int MAX_DEPTH = 32;

    // {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"..."}}
    bool _anthropic_event(TextDelta& out) {
        bool is_delta = false, has_text = false;
        auto delta_member = [&](std::string_view k) {
            if (k == "type") {
                std::string type;
                if (_peek() == 'n') return _literal("null");
                return _string(&type) && type == "text_delta";
            }
            if (k == "text") return !has_text && _text_string(out) && (has_text = true);
            return _value(2);
        };
        auto top_member = [&](std::string_view k) {
            if (k == "type") {
                std::string type;
                return !is_delta && _string(&type) && type == "content_block_delta" && (is_delta = true);
            }
            if (k == "delta") return _object(delta_member);
            return _value(1);
        };
        return _object(top_member) && is_delta && has_text;
    }

    // {"choices":[{"delta":{"content":"..."},"finish_reason":null}], ...}
    bool _openai_chunk(TextDelta& out) {
        bool has_choices = false;
        auto delta_member = [&](std::string_view k) {
            if (k == "content") {
                if (_peek() == 'n') return _literal("null");
                return _text_string(out);
            }
            return _value(4);
        };
        auto choice_member = [&](std::string_view k) {
            if (k == "delta") return _object(delta_member);
            if (k == "finish_reason") {
                if (_peek() == 'n') return _literal("null");
                out.finished = true;
                return _string(nullptr);
            }
            return _value(3);
        };
        auto top_member = [&](std::string_view k) {
            if (k == "choices") {
                if (has_choices) return false;
                has_choices = true;
                bool first = true;
                return _array([&] {
                    if (!first) return _value(2);
                    first = false;
                    return _object(choice_member);
                }) && !first;
            }
            if (k == "error" || k == "usage") return _literal("null");
            return _value(1);
        };
        return _object(top_member) && has_choices;
    }

    bool _text_string(TextDelta& out) {
        _ws();
        out.text_from = _i;
        if (!_string(&out.text)) return false;
        out.text_to = _i;
        return true;
    }

    void _ws() {
        // Providers send compact JSON: most calls find no white space at all.
        while (_i < _s.size() && static_cast<unsigned char>(_s[_i]) <= ' ' &&
               (_s[_i] == ' ' || _s[_i] == '\t' || _s[_i] == '\n' || _s[_i] == '\r'))
            ++_i;
    }
    char _peek() {
        _ws();
        return _i < _s.size() ? _s[_i] : '\0';
    }
    bool _eat(char c) {
        if (_peek() != c) return false;
        ++_i;
        return true;
    }
    bool _literal(std::string_view word) {
        _ws();
        if (_s.substr(_i, word.size()) != word) return false;
        _i += word.size();
        return true;
    }

    // An object whose members `member(key)` reads; a key seen twice gives up, since parsers
    // disagree about which one counts. Keys are looked at in place: one with an escape, or an
    // object with many members, is left to the full parser.
    template <class Member>
    bool _object(Member&& member) {
        if (!_eat('{')) return false;
        std::array<std::string_view, 16> keys;
        std::size_t count = 0;
        if (_eat('}')) return true;
        for (;;) {
            std::string_view key;
            if (count == keys.size() || !_plain_key(key) || !_eat(':')) return false;
            for (std::size_t k = 0; k < count; ++k)
                if (keys[k] == key) return false;
            if (!member(key)) return false;
            keys[count++] = key;
            if (_eat(',')) continue;
            return _eat('}');
        }
    }

    bool _plain_key(std::string_view& key) {
        if (!_eat('"')) return false;
        const std::size_t from = _i;
        while (_i < _s.size() && _s[_i] != '"') {
            if (_s[_i] == '\\' || static_cast<unsigned char>(_s[_i]) < 0x20) return false;
            ++_i;
        }
        if (_i == _s.size()) return false;
        key = _s.substr(from, _i++ - from);
        return true;
    }

    template <class Element>
    bool _array(Element&& element) {
        if (!_eat('[')) return false;
        if (_eat(']')) return true;
        for (;;) {
            if (!element()) return false;
            if (_eat(',')) continue;
            return _eat(']');
        }
    }

    // Any value, checked and skipped.
    bool _value(int depth) {
        if (depth > MAX_DEPTH) return false;
        switch (_peek()) {
            case '{': return _object([&](std::string_view) { return _value(depth + 1); });
            case '[': return _array([&] { return _value(depth + 1); });
            case '"': return _string(nullptr);
            case 't': return _literal("true");
            case 'f': return _literal("false");
            case 'n': return _literal("null");
            default: return _number();
        }
    }

    // Plain integers and decimals only: an exponent can overflow, which the full parser refuses.
    bool _number() {
        const std::size_t start = _i;
        if (_i < _s.size() && _s[_i] == '-') ++_i;
        auto digits = [&] {
            const std::size_t from = _i;
            while (_i < _s.size() && _s[_i] >= '0' && _s[_i] <= '9') ++_i;
            return _i - from;
        };
        if (_i < _s.size() && _s[_i] == '0') ++_i;
        else if (digits() == 0) return false;
        if (_i < _s.size() && _s[_i] == '.') {
            ++_i;
            if (digits() == 0) return false;
        }
        return _i - start <= 15;
    }

    static int _hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool _code_unit(unsigned& out) {
        if (_i + 4 > _s.size()) return false;
        out = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = _hex(_s[_i + k]);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        _i += 4;
        return true;
    }
    static void _append_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A string, decoded into *out (skipped when out is null).
    bool _string(std::string* out) {
        if (!_eat('"')) return false;
        for (;;) {
            const std::size_t run = _i;
            while (_i < _s.size() && _s[_i] != '"' && _s[_i] != '\\' && static_cast<unsigned char>(_s[_i]) >= 0x20) ++_i;
            if (out) out->append(_s.substr(run, _i - run));
            if (_i >= _s.size() || static_cast<unsigned char>(_s[_i]) < 0x20) return false;
            if (_s[_i++] == '"') return true;
            if (_i >= _s.size()) return false;
            const char e = _s[_i++];
            char plain = 0;
            switch (e) {
                case '"': plain = '"'; break;
                case '\\': plain = '\\'; break;
                case '/': plain = '/'; break;
                case 'b': plain = '\b'; break;
                case 'f': plain = '\f'; break;
                case 'n': plain = '\n'; break;
                case 'r': plain = '\r'; break;
                case 't': plain = '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!_code_unit(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        unsigned low = 0;
                        if (_s.substr(_i, 2) != "\\u") return false;
                        _i += 2;
                        if (!_code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    if (out) _append_utf8(*out, cp);
                    continue;
                }
                default: return false;
            }
            if (out) *out += plain;
        }
    }

    std::string_view _s;
    std::size_t _i = 0;
};

bool is_done_marker(const std::string& data) {
    // Checked on every event: the common case is long and not the marker.
    return data.size() < 32 && trim(data) == "[DONE]";
}

}  // namespace

std::string StreamDecoder::apply(const SseEvent& ev) {
    if (_error || _done) return {};
    ++_events;
    if (!_anthropic && is_done_marker(ev.data)) {
        _done = true;
        return {};
    }
    if (_anthropic || ev.event != "error") {
        if (auto piece = _apply_same_shape(ev.data)) return std::move(*piece);
        if (auto delta = DeltaReader(ev.data).read(_anthropic)) {
            if (delta->finished) _stop_seen = true;
            if (delta->text_to > delta->text_from) {
                _shape.head.assign(ev.data, 0, delta->text_from);
                _shape.tail.assign(ev.data, delta->text_to);
                _shape.finished = delta->finished;
                _shape.known = true;
            }
            _text += delta->text;
            return std::move(delta->text);
        }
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

std::optional<std::string> StreamDecoder::_apply_same_shape(const std::string& data) {
    if (!_shape.known) return std::nullopt;
    const std::size_t head = _shape.head.size(), tail = _shape.tail.size();
    if (data.size() < head + tail + 2 || data.compare(0, head, _shape.head) != 0 ||
        data.compare(data.size() - tail, tail, _shape.tail) != 0)
        return std::nullopt;
    // Around the text the event is byte for byte one the full reader accepted, so a string
    // token that fills exactly the gap leaves every other member as it was.
    std::string piece;
    if (!DeltaReader(std::string_view(data).substr(head, data.size() - head - tail)).read_string(piece))
        return std::nullopt;
    if (_shape.finished) _stop_seen = true;
    _text += piece;
    return piece;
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
