// Where a text goes when it is made piece by piece: a string, or a file it is streamed to
// (a journal line of a large record) without ever being whole in memory.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::project_model {

struct TextSink {
    virtual ~TextSink() = default;
    virtual void put(std::string_view text) = 0;
};

struct StringSink : TextSink {
    std::string text;
    void put(std::string_view t) override { text.append(t); }
};

}  // namespace tarvik::project_model
