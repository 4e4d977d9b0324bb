// tarvik-cli graph / layout / recall, run as the real program.
#include "common/json_io.hpp"
#include "common/process.hpp"
#include "project_model/designations.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tarvik {
namespace {

using common::Json;
namespace fs = std::filesystem;

common::ProcessResult cli(const std::vector<std::string>& args) {
    return testing::run_cli(args);
}

// lib.py is synced before app.py, so lib is M1 and app M2, as recall's output shows. app imports
// lib, calls lib.target, constructs Store and calls Store.get.
struct GraphProject {
    testing::TempProject tp;
    GraphProject() {
        tp.write("lib.py", "class Store:\n    def get(self):\n        pass\n\ndef target():\n    pass\n");
        tp.write("app.py", "import lib\nfrom lib import Store\n\ndef main():\n    lib.target()\n    s = Store()\n    s.get()\n");
        project_model::DesignationManager dm(tp.root());
        dm.sync_module("lib.py", tp.read("lib.py"));
        dm.sync_module("app.py", tp.read("app.py"));
    }
};

// Each module becomes a node with its classes and functions. The edge list is one import edge plus
// call edges, ordered by source and then target.
TEST(CliGraph, GraphPrintsNodesAndSortedEdges) {
    GraphProject p;
    auto r = cli({"graph", p.tp.root()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json out = common::parse_json(r.out);
    // Ids count within their own scope: Store.get and target are both F1.
    EXPECT_EQ(out["graph"]["lib.py"], Json::parse(R"({"id": "M1", "classes": {"Store": {"id": "C1", "functions": {"get": "F1"}}},
                                                      "functions": {"target": "F1"}})"));
    // Constructing Store() counts as a call edge to the class itself, alongside the method call
    // s.get().
    EXPECT_EQ(out["edges"], Json::parse(R"([["app.py", "lib.py", "import"],
                                            ["app.py::main", "lib.py::Store", "call"],
                                            ["app.py::main", "lib.py::Store.get", "call"],
                                            ["app.py::main", "lib.py::target", "call"]])"));
}

TEST(CliGraph, LayoutIsTheSameTextOnEveryRun) {
    GraphProject p;
    auto a = cli({"layout", p.tp.root()});
    auto b = cli({"layout", p.tp.root()});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    const Json out = common::parse_json(a.out);
    // One entry per node, keyed by module or by module::qualified name.
    EXPECT_EQ(out.size(), 6u);  // 2 modules, 1 class, 1 method, 2 functions
    EXPECT_EQ(out["lib.py::Store.get"]["r"], 11);
    // Registry order: lib.py first on the row, app.py beside it, both aligned at the top.
    EXPECT_EQ(out["lib.py"]["center"][0].get<double>() - out["lib.py"]["r"].get<double>(), 80);
    // Center y minus radius gives app.py's top edge, also 80.
    EXPECT_EQ(out["app.py"]["center"][1].get<double>() - out["app.py"]["r"].get<double>(), 80);
}

// The target's line carries its designation and signature, followed by its callers, then each
// caller's full source under a ### CALLER heading.
TEST(CliGraph, RecallPrintsTheBlockThenCallerCode) {
    GraphProject p;
    auto r = cli({"recall", p.tp.root(), "lib.py", "target"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "TARGET [P1M1F1] lib.py::target  \u00b7  def target()\n"
              "  called by:\n"
              "    [P1M2F1] app.py::main  \u00b7  def main()\n"
              "\n"
              "### CALLER app.py::main\n"
              "def main():\n    lib.target()\n    s = Store()\n    s.get()\n");
}

// recall keeps the graph in agents/graph_cache.txt and reads it from there while the registry is
// unchanged; a save since (the journal grew) must not be hidden by what was kept.
TEST(CliGraph, RecallKeepsItsGraphAndSeesLaterSaves) {
    GraphProject p;
    // Enough other modules for a registry that keeps a journal (from 1 MiB).
    for (int i = 0; i < 100; ++i) {
        std::string src;
        for (int f = 0; f < 60; ++f)
            src += "def function_number_" + std::to_string(f) + "(first, second, third=None):\n    return first\n\n";
        p.tp.write("pkg/m" + std::to_string(i) + ".py", src);
    }
    ASSERT_EQ(cli({"scan", p.tp.root()}).exit_code, 0);
    // Without this size the later sync would not journal, and the test would not exercise the
    // cache going stale.
    ASSERT_GE(fs::file_size(p.tp.path("designations.json")), 1u << 20);

    const std::string expected = "TARGET [P1M1F1] lib.py::target  \u00b7  def target()\n"
                                 "  called by:\n"
                                 "    [P1M2F1] app.py::main  \u00b7  def main()\n";
    auto first = cli({"recall", p.tp.root(), "lib.py", "target"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out.substr(0, expected.size()), expected);
    // The first recall leaves a kept graph containing a G line.
    EXPECT_NE(p.tp.read("agents/graph_cache.txt").find("\nG\t"), std::string::npos);
    auto again = cli({"recall", p.tp.root(), "lib.py", "target"});
    // The second recall reads the kept graph and must match the first exactly, with nothing on
    // standard error.
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, "");

    // main is replaced by start. The sync appends to the journal instead of rewriting
    // designations.json.
    p.tp.write("app.py", "import lib\n\ndef start():\n    lib.target()\n");
    ASSERT_EQ(cli({"sync", p.tp.root(), p.tp.path("app.py")}).exit_code, 0);
    ASSERT_TRUE(fs::exists(p.tp.path("designations.journal")));
    auto later = cli({"recall", p.tp.root(), "lib.py", "target"});
    ASSERT_EQ(later.exit_code, 0) << later.err;
    // start is F2 because main held F1, so ids are not reused. Finding start and not main shows
    // the recall read the journal rather than the kept graph.
    EXPECT_NE(later.out.find("    [P1M2F2] app.py::start  \u00b7  def start()\n"), std::string::npos) << later.out;
    EXPECT_EQ(later.out.find("app.py::main"), std::string::npos) << later.out;
}

TEST(CliGraph, BadInputIsOneLineAndNonZero) {
    GraphProject p;
    p.tp.write("broken/designations.json", "{not json");
    // Usage errors exit 2: missing arguments, a missing folder, --svg without a path, --png, and
    // an unknown export form. Exit 1 covers a module missing from the registry and a registry that
    // does not parse.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"graph"}, 2},
        {{"layout", p.tp.path("nowhere")}, 2},
        {{"recall", p.tp.root(), "lib.py"}, 2},
        {{"recall", p.tp.root(), "missing.py", "x"}, 1},
        {{"graph", p.tp.path("broken")}, 1},
        {{"graph", p.tp.root(), "--svg"}, 2},
        {{"graph", p.tp.root(), "--png", p.tp.path("x.png")}, 2},
        {{"mappings", p.tp.root(), "--export", "csv"}, 2},
        {{"mappings", p.tp.path("nowhere")}, 2},
    };
    // Each failure is one line on standard error with nothing on standard output.
    for (const auto& [args, code] : cases) {
        auto r = cli(args);
        EXPECT_EQ(r.exit_code, code) << args[0] << " " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    // An empty registry is not bad input: an empty graph and an empty layout.
    testing::TempProject empty;
    // A project with no registry yields an empty graph and an empty layout, not an error.
    EXPECT_EQ(common::parse_json(cli({"graph", empty.root()}).out), Json::parse(R"({"graph": {}, "edges": []})"));
    EXPECT_EQ(common::parse_json(cli({"layout", empty.root()}).out), Json::object());
}

TEST(CliGraph, SvgDrawsTheSavedArrangement) {
    GraphProject p;
    // app.py's saved position is used as given; the entry for main, which is not a coordinate
    // pair, is ignored, yet main is still drawn.
    p.tp.write("kg_layout.json", R"({"app.py": [700.5, 90], "app.py::main": "damaged entry"})");
    auto r = cli({"graph", p.tp.root(), "--svg", p.tp.path("out/graph.svg")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.empty());
    const std::string svg = p.tp.read("out/graph.svg");
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("<circle cx=\"700.5\" cy=\"90\""), std::string::npos) << "the moved bubble";
    EXPECT_NE(svg.find(">main</text>"), std::string::npos);
    EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos) << "the import line";
}

TEST(CliGraph, MappingsPrintInEachFormAndRefuseADamagedFile) {
    GraphProject p;
    EXPECT_EQ(cli({"mappings", p.tp.root()}).out, "") << "no file: no rows";
    // With no file, md still prints the table header and separator.
    EXPECT_EQ(cli({"mappings", p.tp.root(), "--export", "md"}).out, "| Functionality | Mapping |\n| --- | --- |\n");

    // The second row is a project's attempt to add a column and a row of its own.
    p.tp.write("kg_mappings.json", R"([{"functionality": "routing", "mapping": "app.py :: main"},
                                       {"functionality": "a|b", "mapping": "x |\n| forged | row"},
                                       {"functionality": "unmapped", "mapping": null}])");
    // The plain form prints one "functionality: mapping" line per row, with newlines escaped as \n
    // and null shown as empty.
    EXPECT_EQ(cli({"mappings", p.tp.root()}).out, "routing: app.py :: main\na|b: x |\\n| forged | row\nunmapped: \n");
    // md escapes each | and turns each newline into <br>, so the forged column and row stay inside
    // a single cell.
    EXPECT_EQ(cli({"mappings", p.tp.root(), "--export", "md"}).out,
              "| Functionality | Mapping |\n| --- | --- |\n| routing | app.py :: main |\n"
              "| a\\|b | x \\|<br>\\| forged \\| row |\n| unmapped |  |\n");
    // json returns the rows as written, except that a null mapping becomes "".
    EXPECT_EQ(common::parse_json(cli({"mappings", p.tp.root(), "--export", "json"}).out),
              Json::parse(R"([{"functionality": "routing", "mapping": "app.py :: main"},
                              {"functionality": "a|b", "mapping": "x |\n| forged | row"},
                              {"functionality": "unmapped", "mapping": ""}])"));

    // An object instead of a list is refused with exit 1, and the file is left as it was.
    p.tp.write("kg_mappings.json", "{\"routing\": 1}");
    auto r = cli({"mappings", p.tp.root()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tarvik-cli: cannot read kg_mappings.json: not a list of mapping rows\n");
    EXPECT_EQ(p.tp.read("kg_mappings.json"), "{\"routing\": 1}");
}

}  // namespace
}  // namespace tarvik
