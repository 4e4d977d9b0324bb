// Graph memory: cards, the recall block and caller code, with their caps; mapping rows.
#include "common/text.hpp"
#include "kg_fixture.hpp"
#include "kgraph/layout.hpp"
#include "kgraph/memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarvik::kgraph::test {
namespace {

using common::cp_len;

// Counts non-overlapping occurrences: each search resumes after the previous match, so "aa" occurs
// twice in "aaaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
    return n;
}

TEST(KgraphMemory, RecallBlockExactForm) {
    KgProject p({{"lib.py", "def target():\n    helper()\n\ndef helper():\n    pass\n"},
                 {"app.py", "from lib import target\n\ndef main():\n    target()\n"},
                 {"kg_mappings.json",
                  R"([{"functionality": "entry", "mapping": "lib.py :: target \u2014 starts"},)"
                  R"( {"functionality": "other", "mapping": "app.py :: main"}])"}});
    const KGMemory kg(p.tp.root(), p.registry_in_order({"lib.py", "app.py"}));
    // target is named twice yet appears once; callers, callees and the mapping row whose text
    // names target each get their own section.
    EXPECT_EQ(kg.context_for("lib.py", {"target", "target"}),
              "TARGET [P1M1F1] lib.py::target  \u00b7  def target()\n"
              "  called by:\n"
              "    [P1M2F1] app.py::main  \u00b7  def main()\n"
              "  calls:\n"
              "    [P1M1F2] lib.py::helper  \u00b7  def helper()\n"
              "  mapped functionality:\n"
              "    - entry: lib.py :: target \u2014 starts");
    // An empty name list gives the fixed placeholder, and a name absent from the registry gives
    // its key marked unregistered with no sections.
    EXPECT_EQ(kg.context_for("lib.py", {}), "(no graph memory for these)");
    EXPECT_EQ(kg.context_for("lib.py", {"nothing.here"}), "TARGET lib.py::nothing.here  (unregistered)");
    EXPECT_EQ(kg.callers("lib.py::nothing.here"), std::vector<std::string>{});
}

// Cards come from registry records. A function card is ID, key and signature without its colon or
// trailing spaces (the inner double space kept), then the trimmed description cut to 140 code
// points; a class with no description is just ID and key.
TEST(KgraphMemory, CardsFromTheRegistry) {
    KgProject p(Files{{"srv.py", "class Server:\n    def start(self):\n        pass\n\n    def run(self,  port=8080):  \n        pass\n"}});
    Json data = p.registry_in_order({"srv.py"});
    Json& server = data["modules"]["srv.py"]["classes"]["Server"];
    std::string long_text = "  ";
    // "été " is 4 code points in 6 bytes, so 50 rounds give 200 code points, more than the 140
    // kept; the length check counts code points, so a cut by bytes would fail it.
    for (int i = 0; i < 50; ++i) long_text += "\u00e9t\u00e9 ";  // 4 code points, 6 bytes each round
    server["functions"]["run"]["description"] = long_text;
    // The class stays in the cards even though deleted, while kg.graph() leaves it out.
    server["deleted"] = true;  // cards walk the registry, deleted records included
    data["modules"]["srv.py"]["description"] = "  the server module ";

    const KGMemory kg(p.tp.root(), data);
    EXPECT_EQ(kg.card("srv.py::Server.run"),
              "[P1M1F2] srv.py::Server.run  \u00b7  def run(self,  port=8080)  \u00b7  " +
                  common::cp_prefix(common::trim(long_text), 140));
    EXPECT_EQ(cp_len(kg.card("srv.py::Server.run")), cp_len("[P1M1F2] srv.py::Server.run  \u00b7  def run(self,  port=8080)  \u00b7  ") + 140);
    EXPECT_EQ(kg.card("srv.py::Server"), "[P1M1C1] srv.py::Server");
    EXPECT_EQ(kg.card("srv.py"), "[P1M1] srv.py  \u00b7  the server module");
    EXPECT_EQ(kg.card("srv.py::Server.stop"), "srv.py::Server.stop  (unregistered)");
    EXPECT_EQ(kg.card("nope.py"), "nope.py  (unregistered)");
    EXPECT_TRUE(kg.graph().module("srv.py")->classes.empty());  // the graph keeps live records only

    // With the module's id removed, the module part of the function's ID prints as "?" while the
    // project and function parts remain: P1?F1.
    data["modules"]["srv.py"].erase("id");
    EXPECT_EQ(KGMemory(p.tp.root(), data).card("srv.py::Server.start"), "[P1?F1] srv.py::Server.start  \u00b7  def start(self)");
}

// Ten callers c0..c9, ten callees g0..g9 and ten mapping rows all naming target. The block keeps 8
// callers, 8 callees and 4 rows, while callers, callees and mapping_rows_for still return all ten.
TEST(KgraphMemory, RecallCapsCallersCalleesMappingsAndLength) {
    std::string lib = "def target():\n";
    std::string app = "from lib import target\n\n";
    std::string rows = "[";
    for (int i = 0; i < 10; ++i) {
        const std::string n = std::to_string(i);
        lib += "    g" + n + "()\n";
        app += "def c" + n + "():\n    target()\n\n";
        rows += std::string(i ? ", " : "") + R"({"functionality": "f)" + n + R"(", "mapping": "lib.py :: target"})";
    }
    for (int i = 0; i < 10; ++i) lib += "\ndef g" + std::to_string(i) + "():\n    pass\n";
    KgProject p({{"lib.py", lib}, {"app.py", app}, {"kg_mappings.json", rows + "]"}});
    const KGMemory kg(p.tp.root(), p.registry_in_order({"lib.py", "app.py"}));

    ASSERT_EQ(kg.callers("lib.py::target").size(), 10u);
    ASSERT_EQ(kg.callees("lib.py::target").size(), 10u);
    const std::string block = kg.context_for("lib.py", {"target"});
    EXPECT_EQ(count(block, "    [P1M2F"), 8u);  // callers
    EXPECT_EQ(count(block, "    [P1M1F"), 8u);  // callees
    EXPECT_EQ(count(block, "    - f"), 4u);     // mapping rows
    // Callers are sorted before the cap, so c0 through c7 are kept and c8 is the first one
    // dropped.
    EXPECT_NE(block.find("app.py::c7"), std::string::npos);  // sorted: c0..c7
    EXPECT_EQ(block.find("app.py::c8"), std::string::npos);
    EXPECT_EQ(kg.mapping_rows_for("target").size(), 10u);

    // The whole block is cut to the cap in characters; an unregistered module repeated fills it.
    EXPECT_EQ(kg.context_for("lib.py", {"target"}, 100), common::cp_prefix(block, 100));
    std::vector<std::string> many;
    // 300 unregistered names make far more text than the default cap, which this shows to be 4000
    // code points.
    for (int i = 0; i < 300; ++i) many.push_back("\u00e9" + std::to_string(i));
    EXPECT_EQ(cp_len(kg.context_for("lib.py", many)), 4000u);
}

TEST(KgraphMemory, CallerSegmentsCaps) {
    // Five callers whose definitions are over 3000 characters: four segments of 2000, then the
    // total of 8000 is reached and the fifth is skipped.
    std::string app = "from lib import target, other\n\n";
    // Each caller holds an é and 3000 x characters, so every definition is longer than the
    // 2000-character segment cap.
    const std::string pad(3000, 'x');
    for (int i = 1; i <= 5; ++i)
        app += "def c" + std::to_string(i) + "():\n    target()\n    other()\n    s = '\u00e9" + pad + "'\n\n";
    KgProject p({{"lib.py", "def target():\n    pass\n\ndef other():\n    pass\n\ndef lonely():\n    pass\n"},
                 {"app.py", app}});
    const KGMemory kg(p.tp.root(), p.registry_in_order({"lib.py", "app.py"}));

    // Every c calls both target and other, yet each caller appears only once.
    const std::string code = kg.caller_segments("lib.py", {"target", "other"});
    EXPECT_EQ(count(code, "### CALLER "), 4u);
    EXPECT_EQ(code.find("### CALLER app.py::c5"), std::string::npos);
    const std::string first_head = "### CALLER app.py::c1\n";
    ASSERT_EQ(code.rfind(first_head, 0), 0u);
    // Takes the text between the first header and the blank line before the second header: the
    // first segment's body.
    const std::string first = code.substr(first_head.size(), code.find("\n\n### CALLER app.py::c2") - first_head.size());
    EXPECT_EQ(cp_len(first), 2000u);  // characters, not bytes: the segment holds an é
    EXPECT_EQ(first.rfind("def c1():\n    target()\n", 0), 0u);

    // Small caps: each caller once, blocks joined by an empty line; the total may overshoot by one.
    EXPECT_EQ(kg.caller_segments("lib.py", {"target", "other"}, 9, 10),
              "### CALLER app.py::c1\ndef c1():\n\n### CALLER app.py::c2\ndef c2():");
    // lonely has no callers and missing is not registered, so neither yields a header or any text.
    EXPECT_EQ(kg.caller_segments("lib.py", {"lonely", "missing"}), "");

    // Caller files are read when asked; one that vanished since is skipped.
    std::filesystem::remove(p.tp.path("app.py"));
    EXPECT_EQ(kg.caller_segments("lib.py", {"target"}), "");
}

// Every case must give no rows at all, even where the first row is valid ("row not an object",
// "mapping not text"); "undecodable" holds an invalid UTF-8 byte, and "a folder" puts a directory
// where the file should be.
TEST(KgraphMemory, MappingFileOfTheWrongShapeGivesNoRows) {
    const std::vector<std::pair<const char*, std::string>> bad = {
        {"not json", "[{\"functionality\": \"a\", "},
        {"object", R"({"functionality": "a", "mapping": "target"})"},
        {"row not an object", R"([{"functionality": "a", "mapping": "target"}, "target"])"},
        {"mapping not text", R"([{"functionality": "a", "mapping": "target"}, {"functionality": "b", "mapping": 5}])"},
        {"undecodable", "[{\"functionality\": \"a\", \"mapping\": \"target \xff\"}]"},
        {"a folder", ""},
    };
    for (const auto& [what, text] : bad) {
        KgProject p(Files{{"lib.py", "def target():\n    pass\n"}});
        if (std::string(what) == "a folder") std::filesystem::create_directory(p.tp.path("kg_mappings.json"));
        else p.tp.write("kg_mappings.json", text);
        const KGMemory kg(p.tp.root(), p.registry());
        EXPECT_TRUE(kg.mapping_rows().empty()) << what;
        // With no rows the block is only the TARGET card; target has no callers or callees here,
        // so no other section appears.
        EXPECT_EQ(kg.context_for("lib.py", {"target"}), "TARGET [P1M1F1] lib.py::target  \u00b7  def target()") << what;
    }
    // A null mapping and a missing functionality still load as two rows. Only the row whose
    // mapping text mentions target matches, printed with an empty functionality as "- : uses
    // target".
    KgProject p(Files{{"kg_mappings.json", R"([{"functionality": "a", "mapping": null}, {"mapping": "uses target"}])"}});
    const KGMemory kg(p.tp.root(), p.registry());
    EXPECT_EQ(kg.mapping_rows_for("target"), std::vector<std::string>{"- : uses target"});
    EXPECT_EQ(kg.mapping_rows().size(), 2u);
}

// None of these shapes holds a usable module record: an empty object, an array, modules as an
// array, a module that is a string, and a fresh registry. Each must give an empty graph, no edges
// and an empty layout.
TEST(KgraphMemory, EmptyOrMisshapenRegistryGivesAnEmptyGraph) {
    testing::TempProject tp;
    for (const Json& data : {Json::object(), Json::array(), Json{{"modules", Json::array()}},
                             Json{{"modules", {{"a.py", "not a record"}}}},
                             project_model::DesignationManager::fresh_registry("x")}) {
        const KGMemory kg(tp.root(), data);
        EXPECT_TRUE(kg.graph().empty()) << data.dump();
        const EdgeSet edges = kg.edges();
        EXPECT_TRUE(edges.empty());
        EXPECT_TRUE(compute_layout(kg.graph(), &edges).geometry.empty());
    }
}

}  // namespace
}  // namespace tarvik::kgraph::test
