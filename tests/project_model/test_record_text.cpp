// A sync done on a record's text must give exactly the record and log a sync of the parsed
// record gives, refuse text it cannot vouch for, and keep designations.json in the writer's
// form when a large module's saves are folded into it.
#include "common/json_io.hpp"
#include "common/pyast.hpp"
#include "common/stamps.hpp"
#include "project_model/def_outline.hpp"
#include "project_model/designations.hpp"
#include "project_model/record_text.hpp"
#include "project_model/registry_journal.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::project_model {
namespace {

using common::Json;
using testing::TempProject;

// One module through several saves: classes with methods, nested and decorated functions,
// definitions inside if/try, renames (a function and a class), a deletion and its return, two
// definitions of one name, and a name outside ASCII.
const std::vector<std::string> VERSIONS = {
    "import functools\n"
    "class Shop:\n    def add(self, x):\n        return x\n    def total(self):\n        def inner():\n            return 1\n        return inner()\n"
    "@functools.cache\ndef price(n):\n    return n * 2\n"
    "if True:\n    def guarded():\n        pass\n"
    "def gr\xC3\xB6\xC3\x9F" "e():\n    return 3\n",

    "import functools\n"
    "class Shop:\n    def add(self, x):\n        return x + 1\n    def total(self):\n        def inner():\n            return 2\n        return inner()\n"
    "@functools.cache\ndef cost(n):\n    return n * 2\n"
    "try:\n    def guarded():\n        pass\nexcept Exception:\n    def fallback():\n        pass\n"
    "def twice():\n    return 1\ndef twice():\n    return 2\n",

    "class Store:\n    def add(self, x):\n        return x + 1\n    def total(self):\n        def inner():\n            return 2\n        return inner()\n"
    "async def cost(n):\n    return n\n"
    "def gr\xC3\xB6\xC3\x9F" "e():\n    return 3\n",
};

DefOutline outline_of(const std::string& source) {
    DefOutline outline(source);
    auto error = common::pyast::parse_statements_in_runs(
        source, [&](const common::pyast::Tree& t, std::size_t at) { outline.add(t, at); }, [&] { outline.clear(); });
    EXPECT_FALSE(error) << error->message;
    return outline;
}

// Log entries without their time stamps (the two paths stamp them a moment apart).
Json without_ts(Json log) {
    for (Json& e : log) e.erase("ts");
    return log;
}

TEST(RecordText, ASyncOnTheTextGivesTheParsedSyncsRecordAndLog) {
    TempProject tp;
    const std::string key = "pkg/shop.py";
    tp.write(key, VERSIONS[0]);
    DesignationManager parsed(tp.root());
    ASSERT_TRUE(parsed.sync_module(key, VERSIONS[0]));
    for (std::size_t v = 1; v < VERSIONS.size() + 1; ++v) {
        // The last round brings the first version back: deleted records are restored.
        const std::string& source = VERSIONS[v % VERSIONS.size()];
        const Json before = parsed.data["modules"][key];
        const std::size_t log_before = parsed.log_size();
        ASSERT_TRUE(parsed.sync_module(key, source));
        const Json after = parsed.data["modules"][key];
        const Json log = parsed.log();
        const Json appended(log.begin() + static_cast<std::ptrdiff_t>(log_before), log.end());
        ASSERT_FALSE(appended.empty());
        // Both layouts the record is stored in: a journal line's and designations.json's.
        for (int indent : {-1, 2}) {
            SCOPED_TRACE("version " + std::to_string(v) + ", indent " + std::to_string(indent));
            const std::string old = common::dump_json(before, indent);
            const DefOutline outline = outline_of(source);
            ModuleRecordSync text(old);
            ASSERT_TRUE(text.read());
            long long next_module = 7;
            text.sync(key, source, outline, "2026-01-01T00:00:00", &next_module);
            StringSink out;
            text.write(out);
            EXPECT_EQ(out.text, common::dump_json(after, -1));
            EXPECT_EQ(next_module, 7);
            EXPECT_EQ(without_ts(common::parse_json("[" + text.log_text() + "]")), without_ts(appended));
            EXPECT_EQ(text.log_count(), appended.size());
        }
    }
}

TEST(RecordText, ANewModuleIsNumberedFromTheCounter) {
    TempProject tp;
    DesignationManager parsed(tp.root());
    const std::string source = VERSIONS[0];
    ASSERT_TRUE(parsed.sync_module("a.py", "x = 1\n"));
    ASSERT_TRUE(parsed.sync_module("new.py", source));
    ModuleRecordSync text("");
    ASSERT_TRUE(text.read());
    long long next_module = 2;
    text.sync("new.py", source, outline_of(source), "2026-01-01T00:00:00", &next_module);
    StringSink out;
    text.write(out);
    EXPECT_EQ(out.text, common::dump_json(parsed.data["modules"]["new.py"], -1));
    EXPECT_EQ(next_module, 3);
    const Json head = common::parse_json(text.head());
    EXPECT_EQ(head["id"], "M2");
    EXPECT_EQ(head["functions"], Json::object());  // the head leaves the definitions out
}

TEST(RecordText, TextItCannotVouchForIsRefused) {
    const std::string good = R"({"id": "M1", "deleted": false, "functions": {"f": {"id": "F1", "hash": "abc"}}})";
    ModuleRecordSync ok(good);
    EXPECT_TRUE(ok.read());
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"an escape the writer does not make", R"({"id": "\u004d1"})"},
        {"a fraction", R"({"id": "M1", "x": 1.5})"},
        {"a repeated member", R"({"id": "M1", "id": "M2"})"},
        {"a repeated definition", R"({"id": "M1", "functions": {"f": {"id": "F1"}, "f": {"id": "F2"}}})"},
        {"a revision that is text", R"({"id": "M1", "revision": "1"})"},
        {"a counter below its start", R"({"id": "M1", "next_function": 0})"},
        {"a bucket that is a list", R"({"id": "M1", "classes": []})"},
        {"a record without an id", R"({"id": "M1", "functions": {"f": {"hash": "abc"}}})"},
        {"a stale flag that is text", R"({"id": "M1", "stale": "no"})"},
        {"trailing text", R"({"id": "M1"} {})"},
        {"a torn record", R"({"id": "M1", "functions": {"f": {"id": "F1")"},
    };
    for (const auto& [why, text] : bad) {
        ModuleRecordSync sync(text);
        EXPECT_FALSE(sync.read()) << why;
    }
}

std::string chain_module(int functions, const std::string& tail = "") {
    std::string s;
    for (int i = 0; i < functions; ++i) s += "def f" + std::to_string(i) + "(): return f" + std::to_string(i + 1) + "()\n";
    return s + tail;
}

TEST(RecordText, ALargeModulesSavesAreFoldedInTheWritersForm) {
    // Large enough that one save's journal line asks for the journal to be folded at the next.
    TempProject tp;
    const std::string key = "chain.py";
    const int n = 40000;
    tp.write(key, chain_module(n));
    tp.write("small.py", "def s():\n    pass\n");
    { DesignationManager(tp.root()).open_scan(); }
    const std::vector<std::string> edits = {
        chain_module(n, "class Added:\n    def m(self):\n        pass\n"),
        chain_module(n - 1, "def f39999_renamed(): return 0\nclass Added:\n    def m(self):\n        return 1\n"),
    };
    TempProject reference;  // the same saves through the parsed registry
    reference.write(key, chain_module(n));
    reference.write("small.py", "def s():\n    pass\n");
    DesignationManager parsed(reference.root());
    parsed.open_scan();

    const std::string journal = (fs::path(tp.root()) / JOURNAL_FILE).string();
    for (std::size_t i = 0; i < edits.size(); ++i) {
        SCOPED_TRACE("save " + std::to_string(i));
        DesignationManager cli(tp.root(), RegistryAccess::Write, RegistryLoad::Deferred);
        ASSERT_TRUE(cli.sync_module(key, edits[i]));
        EXPECT_EQ(cli.write_error, "");
        // Done on the text: the registry never read its file, and holds the module's own
        // members without its definitions.
        EXPECT_FALSE(cli.loaded());
        EXPECT_TRUE(cli.data["modules"][key]["functions"].empty());
        ASSERT_TRUE(parsed.sync_module(key, edits[i]));
        if (i == 0) {
            const JournalRead first = read_journal(journal);
            ASSERT_EQ(first.records.size(), 1u);
            ASSERT_GE(first.size, journal_compact_at(first.header->base.size));
        }
    }
    // The second save folded: the journal is its header alone, and the file is what the writer
    // makes of what it holds.
    const JournalRead j = read_journal(journal);
    ASSERT_TRUE(j.header);
    EXPECT_TRUE(j.records.empty());
    const std::string text = tp.read("designations.json");
    DesignationManager reread(tp.root());
    ASSERT_EQ(reread.load_error, "");
    const std::string rewritten = common::dump_json(reread.whole(), 2);
    EXPECT_EQ(text.size(), rewritten.size());
    EXPECT_TRUE(text == rewritten) << "the folded file is not in the writer's form";
    // Its index is the one a full write would make.
    const auto expected = index_registry_text(text, j.header->base, reread.log_size(),
                                              reread.data["counters"]["next_module"].get<long long>());
    ASSERT_TRUE(expected);
    EXPECT_EQ(j.header->log_count, expected->log_count);
    for (const auto& [name, span] : expected->modules) {
        EXPECT_EQ(j.header->modules.at(name).begin, span.begin) << name;
        EXPECT_EQ(j.header->modules.at(name).end, span.end) << name;
    }
    // And it holds what the parsed registry made of the same saves.
    EXPECT_TRUE(reread.data["modules"] == parsed.data["modules"]) << "the records differ from the parsed sync's";
    EXPECT_EQ(without_ts(reread.log()), without_ts(parsed.log()));
    EXPECT_EQ(reread.data["counters"], parsed.data["counters"]);
}

}  // namespace
}  // namespace tarvik::project_model
