// Reading streamed replies: the event reader under every way the bytes can be split, the two
// formats' decoders on good and broken streams, and the usage and cost arithmetic.
#include "common/llm_usage.hpp"
#include "common/sse_reader.hpp"

#include <gtest/gtest.h>

using namespace tarvik::common;

namespace {

std::vector<SseEvent> read_in_pieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    SseReader reader;
    std::vector<SseEvent> out;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        for (auto& e : reader.feed(std::string_view(bytes).substr(from, cut - from))) out.push_back(e);
        from = cut;
    }
    for (auto& e : reader.feed(std::string_view(bytes).substr(from))) out.push_back(e);
    if (auto last = reader.finish()) out.push_back(*last);
    return out;
}

std::string flat(const std::vector<SseEvent>& events) {
    std::string s;
    for (const auto& e : events) s += "[" + e.event + "|" + e.data + "]";
    return s;
}

}  // namespace

TEST(SseReader, SameEventsWhereverTheBytesAreSplit) {
    struct Case {
        const char* name;
        std::string stream;
        std::string expected;
    };
    const Case cases[] = {
        {"LF lines, named events", "event: a\ndata: {\"t\":\"h\xc3\xa9\"}\n\nevent: b\ndata: x\n\n",
         "[a|{\"t\":\"h\xc3\xa9\"}][b|x]"},
        {"CR LF and lone CR", "data: one\r\n\r\ndata: two\r\rdata:three\n\n", "[|one][|two][|three]"},
        {"comments, unknown fields, two data lines", ": keep-alive\nid: 7\nretry: 10\ndata: a\ndata: b\n\n",
         "[|a\nb]"},
        {"blank lines without data dispatch nothing", "\n\nevent: lonely\n\ndata: z\n\n", "[|z]"},
        {"four-byte character and no final blank line", "data: \xf0\x9d\x84\x9e!\n", "[|\xf0\x9d\x84\x9e!]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(flat(read_in_pieces(c.stream, {})), c.expected);
        // One cut anywhere (inside field names, inside UTF-8 sequences, between CR and LF), also
        // with an empty piece in it ...
        for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
            ASSERT_EQ(flat(read_in_pieces(c.stream, {cut})), c.expected) << "cut at " << cut;
            ASSERT_EQ(flat(read_in_pieces(c.stream, {cut, cut})), c.expected) << "empty piece at " << cut;
        }
        // ... and one byte at a time.
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < c.stream.size(); ++i) every.push_back(i);
        EXPECT_EQ(flat(read_in_pieces(c.stream, every)), c.expected);
    }
}

TEST(StreamDecoder, BothFormatsGiveTextUsageAndEnd) {
    StreamDecoder a(true);
    std::string shown;
    for (const auto& ev : std::vector<SseEvent>{
             {"message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1,"cache_read_input_tokens":3}}})"},
             {"ping", R"({"type":"ping"})"},
             {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"},
             {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"},
             {"brand_new_event", R"({"type":"brand_new_event","x":1})"},
             {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"},
             {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"},
         })
        shown += a.apply(ev);
    EXPECT_FALSE(a.error());
    EXPECT_EQ(a.text(), "Hello");
    EXPECT_EQ(shown, "Hello");
    EXPECT_TRUE(a.complete());  // the stop reason suffices when message_stop is lost
    EXPECT_EQ(a.usage().input_tokens, 12);
    EXPECT_EQ(a.usage().output_tokens, 7);
    EXPECT_EQ(a.usage().cache_read_tokens, 3);

    StreamDecoder o(false);
    for (const char* data : {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
                             R"({"choices":[{"index":0,"delta":{"content":"Hi "},"finish_reason":null}]})",
                             R"({"choices":[{"index":0,"delta":{"content":null},"finish_reason":null}]})",
                             R"({"choices":[{"index":0,"delta":{"content":"there"},"finish_reason":null}]})"})
        o.apply({"", data});
    EXPECT_FALSE(o.complete());
    o.apply({"", R"({"choices":[],"usage":{"prompt_tokens":20,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":5}}})"});
    o.apply({"", " [DONE]"});
    EXPECT_TRUE(o.complete());
    EXPECT_EQ(o.text(), "Hi there");
    // Cached prompt tokens are split out of the input so that they are not counted twice.
    EXPECT_EQ(o.usage().input_tokens, 15);
    EXPECT_EQ(o.usage().cache_read_tokens, 5);
    EXPECT_EQ(o.usage().output_tokens, 4);
}

TEST(StreamDecoder, BrokenStreamsBecomeErrorsNotText) {
    struct Case {
        bool anthropic;
        SseEvent event;
        std::string error;
    };
    const Case cases[] = {
        {true, {"error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"},
         "Overloaded (overloaded_error)"},
        {false, {"", R"({"error":{"message":"quota exceeded"}})"}, "quota exceeded"},
        {false, {"error", R"({"message":"bad"})"}, "bad"},
        {true, {"content_block_delta", R"({"type":"content_block_delta","delta":{"type":"text_delta","te)"},
         "a streamed event is not JSON: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"te"},
        {false, {"", "[1,2]"}, "a streamed event is not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        StreamDecoder d(c.anthropic);
        EXPECT_EQ(d.apply(c.event), "");
        ASSERT_TRUE(d.error().has_value());
        EXPECT_EQ(*d.error(), c.error);
        // Nothing after an error counts.
        d.apply({"", R"({"choices":[{"delta":{"content":"late"}}]})"});
        EXPECT_EQ(d.text(), "");
    }
}

TEST(StreamDecoder, TextDeltasReadExactlyAsTheJsonSays) {
    // Text deltas take a path of their own that builds no document: escapes, key order, blanks
    // and odd neighbours must come out as a JSON parser reads them, and whatever a parser
    // refuses must still be refused.
    struct Case {
        bool anthropic;
        std::string data;
        std::string text;   // expected text, when there is no error
        std::string error;  // expected start of the error
        bool complete = false;
    };
    const std::string not_json = "a streamed event is not JSON";
    const Case cases[] = {
        {false, R"({"choices":[{"delta":{"content":"q\"b\\s\/ \b\f\n\r\t\u00e9\u20ac\ud834\udd1e"}}]})",
         "q\"b\\s/ \b\f\n\r\t\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", ""},
        {false, " { \"choices\" : [ { \"delta\" : { \"content\" : \"a b\" } , \"finish_reason\" : \"stop\" } ] } ", "a b", "",
         true},
        {false, R"({"id":"c1","created":1694268190,"x":[1,-2.5,true,false,null,{"y":[]}],"choices":[{"index":0,"delta":{"content":"caf)"
                "\xc3\xa9"
                R"("},"logprobs":null,"finish_reason":null},{"delta":{"content":"second choice"}}],"usage":null})",
         "caf\xc3\xa9", ""},
        {false, R"({"choices":[{"delta":{"content":"with usage"}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
         "with usage", ""},
        {true, R"({"delta":{"text":"order\n","type":"text_delta"},"index":0,"type":"content_block_delta"})", "order\n", ""},
        {true, R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{}"}})", "", ""},
        // An escaped key names the same member as the plain one.
        {false, R"({"choices":[{"delta":{"con\u0074ent":"escaped key"}}]})", "escaped key", ""},
        {true, R"({"type":"content_block_delta","delta":{"type":"text_delta","t\u0065xt":"escaped"}})", "escaped", ""},
        // What a JSON parser refuses: a lone surrogate, a raw control character, bytes that are
        // not UTF-8, a number too large for a double, text after the value.
        {false, R"({"choices":[{"delta":{"content":"\ud834x"}}]})", "", not_json},
        {false, "{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}", "", not_json},
        {true, "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xff\"}}", "", not_json},
        {false, R"({"created":1e999,"choices":[{"delta":{"content":"big"}}]})", "", not_json},
        {false, R"({"choices":[{"delta":{"content":"x"}}]} trailing)", "", not_json},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        StreamDecoder d(c.anthropic);
        const std::string shown = d.apply({"", c.data});
        if (c.error.empty()) {
            EXPECT_EQ(d.error().value_or(""), "");
            EXPECT_EQ(shown, c.text);
            EXPECT_EQ(d.text(), c.text);
            EXPECT_EQ(d.complete(), c.complete);
        } else {
            ASSERT_TRUE(d.error());
            EXPECT_EQ(d.error()->rfind(c.error, 0), 0u) << *d.error();
            EXPECT_EQ(d.text(), "");
        }
    }
    StreamDecoder u(false);
    u.apply({"", R"({"choices":[{"delta":{"content":"with usage"}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})"});
    EXPECT_EQ(u.usage().output_tokens, 2);
}

TEST(StreamDecoder, ADeltaShapedLikeTheLastReadsAsTheJsonSays) {
    // After one text delta, the next ones with the same bytes around the text take a shorter
    // path: what lies between those bytes must still be read as a JSON parser reads it.
    struct Case {
        bool anthropic;
        std::string between;  // what stands where the first delta had its text
        std::string text;
        bool error = false;
    };
    const Case cases[] = {
        {false, R"("q\"b\u00e9\ud834\udd1e")", "q\"b\xc3\xa9\xf0\x9d\x84\x9e"},
        {false, R"("")", ""},
        {false, "null", ""},
        // The string ends early and another member follows: still JSON, with its own text.
        {false, R"("a","role":"b")", "a"},
        {false, R"("a\")", "", true},
        {false, R"("a"x)", "", true},
        {false, "\"tab\there\"", "", true},
        {false, "\"\xff\"", "", true},
        {false, R"("\ud834x")", "", true},
        {true, R"("x\ny")", "x\ny"},
        {true, R"("a","extra":[1,{"b":null}])", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.between);
        const std::string head = c.anthropic ? R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)"
                                             : R"({"id":"c","choices":[{"index":0,"delta":{"content":)";
        const std::string tail = c.anthropic ? "}}" : R"(},"finish_reason":null}]})";
        StreamDecoder d(c.anthropic);
        ASSERT_EQ(d.apply({"", head + "\"first \"" + tail}), "first ");
        // A parser's reading of the same event decides what the shorter path must give.
        const std::string data = head + c.between + tail;
        if (c.error) {
            d.apply({"", data});
            EXPECT_TRUE(d.error()) << "text: " << d.text();
            continue;
        }
        EXPECT_EQ(d.apply({"", data}), c.text);
        EXPECT_EQ(d.text(), "first " + c.text);
        EXPECT_FALSE(d.error());
        EXPECT_FALSE(d.complete());
    }
    // Bytes after the text that differ from the last delta's are read, not assumed.
    StreamDecoder g(false);
    g.apply({"", R"({"choices":[{"delta":{"content":"a"},"finish_reason":null}]})"});
    g.apply({"", R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})"});
    EXPECT_TRUE(g.complete());
    EXPECT_EQ(g.text(), "ab");
}

TEST(LlmUsage, OnlySaneWholeNumbersCount) {
    const Json u = Json::parse(R"({"input_tokens": 10, "output_tokens": "7", "cache_read_input_tokens": -2,
                                   "cache_creation_input_tokens": 1e15})");
    const Usage got = usage_from_anthropic(u);
    EXPECT_EQ(got.input_tokens, 10);
    EXPECT_FALSE(got.output_tokens);
    EXPECT_FALSE(got.cache_read_tokens);
    EXPECT_FALSE(got.cache_creation_tokens);
    EXPECT_FALSE(got.known());
    EXPECT_EQ(usage_from_openai(Json::parse(R"({"prompt_tokens": 3.0, "completion_tokens": 2.5})")).output_tokens,
              std::nullopt);
    EXPECT_FALSE(usage_from_openai(Json("usage")).input_tokens);
}

TEST(LlmUsage, CostFromThePriceTableOrAReasonWhyNot) {
    const Json cfg = Json::parse(R"({"prices": {
        "m": {"input": 3, "output": 15, "cache_read": 0.3},
        "cheap": {"input": 0.5, "output": 1},
        "bad": {"input": "3", "output": 15}}})");
    Usage u;
    u.input_tokens = 1'000'000;
    u.output_tokens = 100'000;
    struct Case {
        const char* model;
        long long cache_read, cache_write;
        std::optional<double> usd;
        std::string reason;
    };
    const Case cases[] = {
        {"m", 0, 0, 3 + 1.5, ""},
        {"m", 1'000'000, 0, 3 + 1.5 + 0.3, ""},
        {"m", 0, 10, std::nullopt, "no cache price for m"},
        {"cheap", 0, 0, 0.5 + 0.1, ""},
        {"bad", 0, 0, std::nullopt, "no price for bad"},
        {"unlisted", 0, 0, std::nullopt, "no price for unlisted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Usage x = u;
        x.cache_read_tokens = c.cache_read;
        x.cache_creation_tokens = c.cache_write;
        const Cost cost = cost_of(x, price_for(cfg, c.model), c.model);
        ASSERT_EQ(cost.usd.has_value(), c.usd.has_value());
        if (c.usd) EXPECT_NEAR(*cost.usd, *c.usd, 1e-9);
        EXPECT_EQ(cost.unknown_reason, c.reason);
    }

    UsageTotals totals;
    totals.add(u, cost_of(u, price_for(cfg, "cheap"), "cheap"));
    EXPECT_EQ(totals.summary(), "tokens 1000000 in / 100000 out \u00b7 $0.60");
    EXPECT_NEAR(totals.to_json()["cost_usd"].get<double>(), 0.6, 1e-9);
    // One unpriced or usage-less request makes the total cost unknown, never a smaller figure.
    totals.add(Usage{}, cost_of(Usage{}, price_for(cfg, "cheap"), "cheap"));
    totals.add(u, cost_of(u, std::nullopt, "other"));
    EXPECT_EQ(totals.summary(),
              "tokens 2000000 in / 200000 out (+1 request without usage) \u00b7 cost unknown (no usage in the reply)");
    const Json j = totals.to_json();
    EXPECT_FALSE(j.contains("cost_usd"));
    EXPECT_EQ(j["requests"], 3);
    EXPECT_EQ(j["requests_without_usage"], 1);
}
