// Connection mappings: the store and its file, reading LLM replies, the prompt, and the
// module-by-module generation loop against the fake provider.
#include "kg_fixture.hpp"
#include "kgraph/mappings.hpp"
#include "kgraph/memory.hpp"
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::kgraph::test {
namespace {

using Kind = GenerationEvent::Kind;
using testing::FakeProvider;
using testing::FakeReply;

std::vector<std::string> corrupt_copies(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename().string().rfind("kg_mappings.json.corrupt_", 0) == 0) out.push_back(e.path().string());
    return out;
}

TEST(KgraphMappings, UpsertKeepsPlaceRemoveDropsAllAndFileIsTheStoredForm) {
    testing::TempProject tp;
    MappingStore store(tp.root());
    store.load();
    EXPECT_FALSE(store.damaged());
    ASSERT_TRUE(store.upsert("routing", "app.py :: Router.route"));
    ASSERT_TRUE(store.upsert("storage", "db.py :: Store.get \u2014 reads"));
    // "routing" keeps its first position and only its mapping text changes, as the rows check
    // below shows.
    ASSERT_TRUE(store.upsert("routing", "app.py :: dispatch"));  // in place, not appended
    EXPECT_EQ(store.rows(), (std::vector<MappingRow>{{"routing", "app.py :: dispatch"}, {"storage", "db.py :: Store.get \u2014 reads"}}));
    EXPECT_EQ(tp.read("kg_mappings.json"),
              "[\n  {\n    \"functionality\": \"routing\",\n    \"mapping\": \"app.py :: dispatch\"\n  },\n"
              "  {\n    \"functionality\": \"storage\",\n    \"mapping\": \"db.py :: Store.get \\u2014 reads\"\n  }\n]");

    const std::string before = tp.read("kg_mappings.json");
    // Deleting the file first shows that remove rewrites it even when no row matched: the file
    // comes back with the same bytes.
    fs::remove(tp.path("kg_mappings.json"));
    ASSERT_TRUE(store.remove("nothing like it"));
    EXPECT_EQ(tp.read("kg_mappings.json"), before) << "an unmatched remove still writes the rows";

    // A hand-edited file may name a functionality twice: remove drops every such row.
    tp.write("kg_mappings.json", R"([{"functionality": "r", "mapping": "1"}, {"functionality": "s", "mapping": null},
                                     {"functionality": "r", "mapping": "2"}])");
    // A fresh store reads the hand-edited file; the null mapping loads as an empty string, which
    // is why the row left after remove is {"s", ""}.
    MappingStore again(tp.root());
    again.load();
    EXPECT_EQ(again.rows().size(), 3u);
    ASSERT_TRUE(again.remove("r"));
    EXPECT_EQ(again.rows(), (std::vector<MappingRow>{{"s", ""}}));
    // load_mapping_rows reads the same file for graph memory, so this equality ties both readers
    // to one stored form.
    EXPECT_EQ(load_mapping_rows(tp.root()), again.rows()) << "graph memory reads what the store wrote";
}

// Each input is malformed in its own way: not JSON, an object instead of an array, entries that
// are not objects, a non-string functionality, and a non-string mapping. Every one must load as no
// rows and mark the store damaged.
TEST(KgraphMappings, DamagedFileReadsEmptyAndIsSetAsideByTheFirstChangeOnly) {
    for (const std::string bad : {"not json", "{\"functionality\": \"a\"}", "[1, 2]", "[{\"functionality\": 3}]",
                                  "[{\"functionality\": \"a\", \"mapping\": [\"x\"]}]"}) {
        SCOPED_TRACE(bad);
        // A fresh project per case keeps corrupt copies from earlier cases out of the count.
        testing::TempProject tp;
        tp.write("kg_mappings.json", bad);
        MappingStore store(tp.root());
        store.load();
        EXPECT_TRUE(store.rows().empty());
        EXPECT_TRUE(store.damaged());
        EXPECT_TRUE(load_mapping_rows(tp.root()).empty());
        // load leaves the damaged file as it is and makes no copy; the copy waits for the first
        // change.
        EXPECT_EQ(tp.read("kg_mappings.json"), bad) << "opening alone changes nothing";
        EXPECT_TRUE(corrupt_copies(tp.root()).empty());

        // The first change copies the bad bytes to a kg_mappings.json.corrupt_ file before writing
        // the new rows, and set_aside reports that copy's file name.
        ASSERT_TRUE(store.upsert("a", "b"));
        const auto copies = corrupt_copies(tp.root());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(tp.read(fs::path(copies[0]).filename().string()), bad);
        EXPECT_EQ(store.set_aside(), fs::path(copies[0]).filename().string());
        // After the first change the store is no longer damaged, so a second change makes no
        // further copy; both rows are then on disk.
        ASSERT_TRUE(store.upsert("c", "d"));
        EXPECT_EQ(corrupt_copies(tp.root()).size(), 1u) << "set aside once";
        EXPECT_EQ(load_mapping_rows(tp.root()).size(), 2u);
    }
}

// The JSON object is found inside prose and a code fence. Entries with no name, an empty name, or
// that are not objects are dropped; a missing or null mapping becomes empty text, and numbers are
// kept as their text, so 7 and 8 become "7" and "8".
TEST(KgraphMappings, ReplyRowsAreReadLeniently) {
    const auto rows = rows_from_reply(
        "Here you go:\n```json\n{\"mappings\": [{\"functionality\": \"routing\", \"mapping\": \"app.py :: route\"},"
        " {\"mapping\": \"no name\"}, {\"functionality\": \"\", \"mapping\": \"empty name\"},"
        " {\"functionality\": \"parsing\"}, {\"functionality\": \"io\", \"mapping\": null}, \"stray\","
        " {\"functionality\": 7, \"mapping\": 8}]}\n```");
    EXPECT_EQ(rows, (std::vector<MappingRow>{{"routing", "app.py :: route"}, {"parsing", ""}, {"io", ""}, {"7", "8"}}));
    // A null or absent mappings list gives no rows; only a reply with no JSON object at all
    // throws.
    EXPECT_TRUE(rows_from_reply("{\"mappings\": null}").empty());
    EXPECT_TRUE(rows_from_reply("{}").empty());
    try {
        rows_from_reply("I could not find any areas.");
        FAIL() << "no JSON must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no JSON object in reply");
    }
}

// The module path appears twice, in the example mapping and after MODULE:, and the source is
// copied unchanged: its '%(rel)s' stays literal, so no format substitution touches the source.
TEST(KgraphMappings, PromptNamesTheModuleTwiceAndCutsTheSource) {
    EXPECT_EQ(map_prompt("pkg/a.py", "x = '%(rel)s'\n"),
              "Read this Python module and extract its major functional\n"
              "areas \u2014 \"this part of the code does A, this part does B\". Respond ONLY with\n"
              "JSON:\n"
              "{\"mappings\": [{\"functionality\": \"short area name\",\n"
              "  \"mapping\": \"pkg/a.py :: Class.method, other_func \u2014 what these parts do\"}]}\n"
              "MODULE: pkg/a.py\n"
              "SOURCE:\n"
              "x = '%(rel)s'\n\n");
    // Each é is one character in two bytes; if the source is cut at MAX_MAP_SRC characters it adds
    // 2 * MAX_MAP_SRC bytes to the empty-source prompt, which a cut by bytes would not.
    std::string big;
    for (int i = 0; i < 30005; ++i) big += "\u00e9";  // two bytes each: the cut counts characters
    const std::string p = map_prompt("a.py", big);
    EXPECT_EQ(p.size(), map_prompt("a.py", "").size() + 2 * MAX_MAP_SRC);
}

// A cell's text can never end its cell or its row; the plain listing keeps one line per row.
TEST(KgraphMappings, ExportsKeepEachTextInItsCellAndEachRowOnItsLine) {
    // With no rows the Markdown export is only the header and separator lines, and the listing is
    // empty.
    EXPECT_EQ(mappings_markdown({}), "| Functionality | Mapping |\n| --- | --- |\n");
    EXPECT_EQ(mappings_listing({}), "");
    struct Case {
        std::string text, cell, listed;
    };
    // Each case gives raw text, its cell form and its listing form: pipes and backslashes are
    // escaped in cells, every line break (\n, \r\n, lone \r) becomes <br> in a cell and an escape
    // in the listing, and ESC stays raw in cells but is written \x1b in the listing while the tab
    // is kept in both.
    const Case cases[] = {
        {"plain text", "plain text", "plain text"},
        {"a|b", "a\\|b", "a|b"},
        // A backslash before a pipe would otherwise escape the escape and free the pipe.
        {"a\\|b", "a\\\\\\|b", "a\\\\|b"},
        {"one\ntwo", "one<br>two", "one\\ntwo"},
        {"one\r\ntwo\rthree", "one<br>two<br>three", "one\\r\\ntwo\\rthree"},
        {"x\x1b[2Jy\tz", "x\x1b[2Jy\tz", "x\\x1b[2Jy\tz"},
    };
    for (const Case& c : cases) {
        // The same text fills both columns, so one case checks the escaping of functionality and
        // mapping alike.
        EXPECT_EQ(mappings_markdown({{c.text, c.text}}),
                  "| Functionality | Mapping |\n| --- | --- |\n| " + c.cell + " | " + c.cell + " |\n")
            << c.text;
        EXPECT_EQ(mappings_listing({{c.text, c.text}}), c.listed + ": " + c.listed + "\n") << c.text;
    }
}

// Fixture for the generation loop: three one-function modules, a fake provider started on
// construction, a stop flag handed to generate_mappings, and every reported event kept in arrival
// order.
struct Generation {
    KgProject project{{{"a.py", "def a():\n    pass\n"}, {"b.py", "def b():\n    pass\n"}, {"c.py", "def c():\n    pass\n"}}};
    FakeProvider fake;
    std::atomic<bool> stop{false};
    std::vector<GenerationEvent> events;

    Generation() { fake.start(); }
    void run(const std::vector<std::string>& modules) {
        generate_mappings(project.tp.root(), modules, fake.config_for("custom"), common::start_api_chat, stop,
                          [this](GenerationEvent e) { events.push_back(std::move(e)); });
    }
    // Reduces events to kind and module so a test can compare the whole sequence in one check.
    std::vector<std::pair<Kind, std::string>> kinds() const {
        std::vector<std::pair<Kind, std::string>> out;
        for (const auto& e : events) out.emplace_back(e.kind, e.module);
        return out;
    }
};

// Three replies are queued for the three readable modules; gone.py does not exist and is skipped
// without a request. The third reply has no JSON, so c.py fails and End follows.
TEST(KgraphMappings, GenerationPostsEachModuleAndStopsAtTheFirstFailure) {
    Generation g;
    g.fake.push_replies({R"({"mappings": [{"functionality": "alpha", "mapping": "a.py :: a"}]})",
                         R"({"mappings": [{"functionality": "beta", "mapping": "b.py :: b"}, {"functionality": "alpha", "mapping": "later"}]})",
                         "sorry, no JSON here"});
    g.run({"a.py", "gone.py", "b.py", "c.py"});
    EXPECT_EQ(g.kinds(), (std::vector<std::pair<Kind, std::string>>{
                             {Kind::Rows, "a.py"}, {Kind::Skipped, "gone.py"}, {Kind::Rows, "b.py"}, {Kind::Failed, "c.py"}, {Kind::End, ""}}));
    // Rows come through as the reply gave them, including an "alpha" that repeats one already
    // reported for a.py.
    EXPECT_EQ(g.events[2].rows, (std::vector<MappingRow>{{"beta", "b.py :: b"}, {"alpha", "later"}}));
    EXPECT_EQ(g.events[3].error, "no JSON object in reply");

    const auto requests = g.fake.requests();
    ASSERT_EQ(requests.size(), 3u) << "one request per readable module";
    const Json body = requests[0].json();
    // The request carries a short JSON-only instruction as the first message and the module's
    // map_prompt text as the second.
    EXPECT_EQ(body["messages"][0]["content"], "Respond ONLY with JSON.");
    EXPECT_EQ(body["messages"][1]["content"], map_prompt("a.py", "def a():\n    pass\n"));
}

// A provider error status makes the module Failed with the status code in its message. A file
// holding byte 0xff is not UTF-8, so it fails before anything is sent and the run ends there,
// leaving a.py unsent too.
TEST(KgraphMappings, GenerationFailsOnProviderErrorsAndNonUtf8Files) {
    Generation g;
    g.project.tp.write("bin.py", std::string("x = '\xff'\n"));
    g.fake.push(FakeReply::error(403, "Forbidden"));
    g.run({"a.py"});
    ASSERT_EQ(g.events.size(), 2u);
    EXPECT_EQ(g.events[0].kind, Kind::Failed);
    EXPECT_NE(g.events[0].error.find("403"), std::string::npos) << g.events[0].error;

    g.events.clear();
    g.run({"bin.py", "a.py"});
    ASSERT_EQ(g.events.size(), 2u);
    EXPECT_EQ(g.events[0].kind, Kind::Failed);
    EXPECT_EQ(g.events[0].module, "bin.py");
    // The single request counted is the one from the earlier 403 run; the second run sent none.
    EXPECT_EQ(g.fake.request_count(), 1u) << "nothing is sent for a file that is not UTF-8";
}

// The only queued reply is delayed 20 seconds, and a second thread sets stop once the fake has
// seen the request. a.py is reported Stopped, b.py is never started, and the run must return in
// under 5 seconds, so the loop stops waiting on the pending reply.
TEST(KgraphMappings, StopAbandonsTheCallInFlight) {
    Generation g;
    g.fake.push(FakeReply::reply(R"({"mappings": []})").after(std::chrono::seconds(20)));
    std::thread stopper([&] {
        g.fake.wait_for_requests(1, std::chrono::seconds(5));
        g.stop = true;
    });
    const auto t0 = std::chrono::steady_clock::now();
    g.run({"a.py", "b.py"});
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(g.kinds(), (std::vector<std::pair<Kind, std::string>>{{Kind::Stopped, "a.py"}, {Kind::End, ""}}));
}

}  // namespace
}  // namespace tarvik::kgraph::test
