// libFuzzer target for the JSON readers and the writer: the general reader, the registry's fast
// reader, the event scan and the reply extractor, on arbitrary bytes.
//
// What counts as a finding: a crash or sanitizer report (a stack overflow from deep nesting is
// one); any exception other than nlohmann's parse_error (or the extractor's "no JSON object");
// the two readers disagreeing on whether the text is JSON or on the value it holds; the event
// scan accepting text the readers refuse; a value the writer writes that does not read back as
// the same value, in both the indented and the compact form.
//
// Run (build as fuzz/CMakeLists.txt says, target json_fuzz):
//   ASAN_OPTIONS=detect_leaks=0 build-fuzz/fuzz/json_fuzz -max_total_time=600 -max_len=8192 \
//       build-fuzz/fuzz/corpus-json_fuzz fuzz/corpus/json
// The seeds include text nested just past the depth cap, so the refusal path is mutated from
// the start.
#include "common/json_io.hpp"
#include "project_model/json_fast.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using tarvik::common::Json;
namespace common = tarvik::common;
namespace pm = tarvik::project_model;

namespace {

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "json_fuzz: %s\n%.*s\n", what, static_cast<int>(std::min<std::size_t>(input.size(), 2000)),
                 input.data());
    std::abort();
}

// Counts events so the scan's work is not optimised away, and checks that they nest.
struct Sink : pm::JsonEvents {
    long depth = 0, events = 0;
    void begin_object() override { ++depth, ++events; }
    void end_object() override { --depth, ++events; }
    void begin_array() override { ++depth, ++events; }
    void end_array() override { --depth, ++events; }
    void key(std::string_view) override { ++events; }
    void string(std::string_view) override { ++events; }
    void scalar(const Json&) override { ++events; }
};

template <class Fn>
std::optional<Json> read(Fn&& fn) {
    try {
        return fn();
    } catch (const Json::parse_error&) {
        return std::nullopt;
    }
}

void round_trip(const Json& v, std::string_view input) {
    for (int indent : {2, 1, -1}) {
        const std::string text = common::dump_json(v, indent);
        auto back = read([&] { return common::parse_json(text); });
        if (!back) finding("written text does not read back", input);
        if (*back != v) finding("written text reads back as another value", input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto general = read([&] { return common::parse_json(text); });
    auto fast = read([&] { return pm::parse_json_fast(text); });
    if (general.has_value() != fast.has_value()) finding("readers disagree on validity", text);
    if (general && *general != *fast) finding("readers disagree on the value", text);

    Sink sink;
    if (pm::scan_json_events(text, sink)) {
        if (!general) finding("event scan accepted text the readers refuse", text);
        if (sink.depth != 0) finding("event scan did not balance", text);
    }
    if (general) round_trip(*general, text);

    try {
        Json reply = common::extract_json(text);
        round_trip(reply, text);
    } catch (const Json::parse_error&) {
    } catch (const std::runtime_error& e) {
        if (std::string_view(e.what()) != "no JSON object in reply") finding("unexpected extractor error", text);
    }
    return 0;
}
