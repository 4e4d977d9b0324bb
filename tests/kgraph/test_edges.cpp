// Import and call edges: every call form that resolves, and the look-alikes that must not.
#include "kg_fixture.hpp"
#include "kgraph/graph_keeper.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>

namespace tarvik::kgraph::test {
namespace {

// One parameter set holds the project's files and the exact call edges expected from them.
struct EdgeCase {
    const char* name;
    Files files;
    EdgeSet calls;  // the project's complete set of call edges
};

// The cases live in a function-local static, built once on the first call and shared by both
// parameterised tests.
const std::vector<EdgeCase>& edge_cases() {
    // The cases pin down these rules. A dotted import binds a name only with as. A relative import
    // matches on the module part as written: from .util in pkg/app.py reaches the top-level
    // util.py. from . import util is skipped. An import anywhere in a file counts for all of it. A
    // function never gets an edge to itself. Methods inherited through self resolve to nothing.
    // Calls on a call's result or an index never resolve. Calls inside nested functions and
    // classes give no edge, except that a nested function named like a method of its class is
    // credited to that method.
    static const std::vector<EdgeCase> cases = {
        {"bare_name_and_class_call",
         {{"app.py", "class Server:\n    pass\n\ndef helper():\n    pass\n\ndef main():\n    helper()\n    Server()\n"}},
         {call("app.py::main", "app.py::helper"), call("app.py::main", "app.py::Server")}},
        {"from_import_binds_name_and_alias",
         {{"util.py", "def run():\n    pass\n\ndef go():\n    pass\n"},
          {"app.py", "from util import run, go as start\n\ndef main():\n    run()\n    start()\n    go()\n"}},
         {call("app.py::main", "util.py::run"), call("app.py::main", "util.py::go")}},
        {"relative_import_compares_module_part_as_written",
         {{"util.py", "def run():\n    pass\n"},
          {"pkg/app.py", "from .util import run\n\ndef main():\n    run()\n"}},
         {call("pkg/app.py::main", "util.py::run")}},
        {"bare_dot_import_is_skipped",
         {{"util.py", "def run():\n    pass\n"}, {"app.py", "from . import util\n\ndef main():\n    util.run()\n"}},
         {}},
        {"dotted_import_binds_alias_only_with_as",
         {{"pkg/util.py", "def run():\n    pass\n"},
          {"a.py", "import pkg.util\n\ndef main():\n    pkg.util.run()\n"},
          {"b.py", "import pkg.util as u\n\ndef main():\n    u.run()\n"}},
         {call("b.py::main", "pkg/util.py::run")}},
        {"plain_import_binds_its_name",
         {{"util.py", "def run():\n    pass\n"}, {"app.py", "import util\n\ndef main():\n    util.run()\n"}},
         {call("app.py::main", "util.py::run")}},
        {"import_anywhere_counts_for_the_whole_file",
         {{"util.py", "def run():\n    pass\n"},
          {"app.py", "def first():\n    run()\n\ndef later():\n    from util import run\n"}},
         {call("app.py::first", "util.py::run")}},
        {"self_method_with_current_class",
         {{"app.py", "class A:\n    def f(self):\n        self.g()\n        self.missing()\n\n    def g(self):\n        pass\n"}},
         {call("app.py::A.f", "app.py::A.g")}},
        {"local_instance_method",
         {{"app.py", "class Server:\n    def start(self):\n        pass\n\n"
                     "def main():\n    x = Server()\n    x.start()\n"}},
         {call("app.py::main", "app.py::Server"), call("app.py::main", "app.py::Server.start")}},
        {"local_instance_through_alias_and_imported_class",
         {{"models.py", "class User:\n    def save(self):\n        pass\n"},
          {"app.py", "import models\nfrom models import User as U\n\n"
                     "def a():\n    m = models.User()\n    m.save()\n\n"
                     "def b():\n    u = U()\n    u.save()\n"}},
         {call("app.py::a", "models.py::User"), call("app.py::a", "models.py::User.save"),
          call("app.py::b", "models.py::User"), call("app.py::b", "models.py::User.save")}},
        {"instance_of_another_function_is_not_local",
         {{"app.py", "class Server:\n    def start(self):\n        pass\n\n"
                     "def make():\n    x = Server()\n\ndef use():\n    x.start()\n"}},
         {call("app.py::make", "app.py::Server")}},
        {"held_instance_two_levels",
         {{"db.py", "class Database:\n    def query(self):\n        pass\n"},
          {"app.py", "from db import Database\n\nclass Repo:\n    def __init__(self):\n        self.db = Database()\n\n"
                     "    def get(self):\n        self.db.query()\n        self.db.missing()\n        self.cache.query()\n"}},
         {call("app.py::Repo.__init__", "db.py::Database"), call("app.py::Repo.get", "db.py::Database.query")}},
        {"annotated_assignments_bind_like_plain_ones",
         {{"q.py", "class Queue:\n    def put(self):\n        pass\n"},
          {"app.py", "import q\n\nclass Worker:\n    def __init__(self):\n        self.out: q.Queue = q.Queue()\n\n"
                     "    def send(self):\n        self.out.put()\n\n"
                     "def main():\n    box: q.Queue = q.Queue()\n    box.put()\n    bare: q.Queue\n    bare.put()\n"}},
         {call("app.py::Worker.__init__", "q.py::Queue"), call("app.py::Worker.send", "q.py::Queue.put"),
          call("app.py::main", "q.py::Queue"), call("app.py::main", "q.py::Queue.put")}},
        {"held_instance_of_a_non_project_class_gives_nothing",
         {{"app.py", "import sqlite3\n\nclass Repo:\n    def __init__(self):\n        self.db = sqlite3.connect()\n\n"
                     "    def get(self):\n        self.db.execute()\n"}},
         {}},
        {"no_edge_to_itself",
         {{"app.py", "def fact(n):\n    return n * fact(n - 1)\n"}},
         {}},
        {"module_level_calls_and_main_guard_add_nothing",
         {{"app.py", "def main():\n    pass\n\nmain()\nif __name__ == '__main__':\n    main()\n"}},
         {}},
        {"function_defined_in_a_module_if_block_has_no_outgoing_edges",
         {{"app.py", "def helper():\n    pass\n\nif True:\n    def inside():\n        helper()\n"}},
         {}},
        {"inherited_method_through_self_gives_nothing",
         {{"app.py", "class Base:\n    def ping(self):\n        pass\n\n"
                     "class Child(Base):\n    def run(self):\n        self.ping()\n"}},
         {}},
        {"decorators_defaults_and_annotations_are_parts",
         {{"app.py", "def deco():\n    pass\n\ndef make():\n    pass\n\ndef kind():\n    pass\n\n"
                     "@deco()\nasync def f(x=make()) -> kind():\n    pass\n"}},
         {call("app.py::f", "app.py::deco"), call("app.py::f", "app.py::make"), call("app.py::f", "app.py::kind")}},
        {"nested_definitions_are_not_entered",
         {{"app.py", "def helper():\n    pass\n\n"
                     "def outer():\n    def inner():\n        helper()\n    class K:\n        x = helper()\n    return inner\n"}},
         {}},
        {"nested_function_in_method_keys_only_by_a_method_of_its_name",
         {{"app.py", "def log():\n    pass\n\nclass A:\n    def run(self):\n        def stop():\n            log()\n"
                     "        def free():\n            log()\n\n    def stop(self):\n        pass\n"}},
         {call("app.py::A.stop", "app.py::log")}},
        {"forms_that_must_not_resolve",
         {{"util.py", "def run():\n    pass\n"},
          {"app.py", "import os\nimport util\n\nclass S:\n    def run(self):\n        pass\n\n"
                     "def make():\n    return S()\n\n"
                     "def main(items):\n    make().run()\n    items[0].run()\n    util.run.__call__()\n"
                     "    S.run(None)\n    os.path.join('a')\n    print(len(items))\n    (lambda: 0)()\n"}},
         // make() itself resolves; nothing called on its result does.
         {call("app.py::make", "app.py::S"), call("app.py::main", "app.py::make")}},
    };
    return cases;
}

class EdgeForms : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeForms, ResolvesExactlyTheseCalls) {
    const EdgeCase& c = GetParam();
    // The files are written to disk, and the real registry registers every module before the graph
    // is built from its data.
    KgProject p(c.files);
    const EdgeSet edges = analyze_edges(p.tp.root(), build_graph(p.registry()));
    // Import edges are filtered out, so only calls are compared.
    EXPECT_EQ(only(edges, EDGE_CALL), c.calls);
}

// The same forms through the kept path: facts written to the cache file by one keeper, read
// back by the next without a parse, and resolved again.
TEST_P(EdgeForms, KeptFactsResolveTheSame) {
    const EdgeCase& c = GetParam();
    KgProject p(c.files);
    // The registry is reconciled with the folder first, so both keepers see every module.
    project_model::DesignationManager dm(p.tp.root());
    dm.reconcile_files();
    const std::string cache = p.tp.path(GRAPH_CACHE_FILE);
    // A temporary keeper builds the state and writes the cache file; it is destroyed before the
    // second keeper opens the same file.
    GraphKeeper(p.tp.root(), cache).state(&dm);
    GraphKeeper next(p.tp.root(), cache);
    const auto state = next.state(&dm);
    // Zero parses shows the facts came from the cache, and an empty note shows the file was read
    // without complaint.
    EXPECT_EQ(next.parses(), 0u);
    EXPECT_EQ(next.take_note(), "");
    // Resolving the kept facts must give exactly the edges that a fresh parse gives in
    // ResolvesExactlyTheseCalls.
    EXPECT_EQ(only(state->edges(), EDGE_CALL), c.calls);
}

// Each instance is named after its case, so case names must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Kgraph, EdgeForms, ::testing::ValuesIn(edge_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KgraphEdges, ImportEdgesOnlyForProjectModules) {
    KgProject p({{"pkg/util.py", "def run():\n    pass\n"},
                 {"pkg/__init__.py", "X = 1\n"},
                 {"app.py", "import os, pkg.util\nimport pkg\nfrom pkg.util import *\nfrom json import dumps\n"
                            "def main():\n    import pkg.__init__\n"}});
    // os and json are not project modules and give no edge. from pkg.util import * gives the same
    // edge as import pkg.util, and the set keeps it once. The function-level import pkg.__init__
    // still counts.
    const EdgeSet edges = analyze_edges(p.tp.root(), build_graph(p.registry()));
    // "import pkg" names pkg, not pkg/__init__.py: only the written dotted name matches.
    EXPECT_EQ(edges, (EdgeSet{import("app.py", "pkg/util.py"), import("app.py", "pkg/__init__.py")}));
}

TEST(KgraphEdges, BadModulesContributeNothingAndBreakNothing) {
    KgProject p({{"good.py", "from util import run\n\ndef main():\n    run()\n"},
                 {"util.py", "def run():\n    pass\n"},
                 {"broken.py", "import util\n\ndef a():\n    util.run()\n"},
                 {"latin.py", "import util\n\ndef b():\n    util.run()\n"},
                 {"gone.py", "import util\n\ndef c():\n    util.run()\n"},
                 {"folder.py", "import util\n\ndef d():\n    util.run()\n"},
                 {"linked.py", "import util\n\ndef e():\n    util.run()\n"}});
    // The registry is read while every file is sound, so the graph below still has all seven
    // modules as nodes.
    const Json data = p.registry();
    // Each file other than good.py and util.py is then spoiled a different way: a syntax error, a
    // raw byte that is not valid UTF-8, removal, a folder in its place, and a link to a file
    // outside the project.
    p.tp.write("broken.py", "import util\n\ndef a(:\n    util.run()\n");
    p.tp.write("latin.py", "import util\n# caf\xe9\n\ndef b():\n    util.run()\n");
    std::filesystem::remove(p.tp.path("gone.py"));
    std::filesystem::remove(p.tp.path("folder.py"));
    std::filesystem::create_directory(p.tp.path("folder.py"));  // opens, but cannot be read
    // A registered module replaced by a link out of the project is not read.
    QTemporaryDir outside;
    // The target lives in a temporary folder outside the project root, which is removed when
    // outside goes out of scope.
    const std::string elsewhere = outside.path().toStdString() + "/linked.py";
    {
        std::FILE* f = std::fopen(elsewhere.c_str(), "w");
        std::fputs("import util\n\ndef e():\n    util.run()\n", f);
        std::fclose(f);
    }
    std::filesystem::remove(p.tp.path("linked.py"));
    // The link target holds the same importing text, so any edge from linked.py would mean the
    // link was read.
    std::filesystem::create_symlink(elsewhere, p.tp.path("linked.py"));

    const Graph g = build_graph(data);
    // ASSERT stops here if the module is missing, before it is dereferenced.
    ASSERT_NE(g.module("broken.py"), nullptr);
    EXPECT_NE(g.module("broken.py")->function("a"), nullptr);  // still a node
    // Only good.py yields edges; the spoiled modules add none and do not stop the others.
    EXPECT_EQ(analyze_edges(p.tp.root(), g),
              (EdgeSet{import("good.py", "util.py"), call("good.py::main", "util.py::run")}));
}

TEST(KgraphEdges, AnalyzerReadsTextInMemory) {
    KgProject p({{"util.py", "def run():\n    pass\n"}, {"app.py", "import util\n\ndef main():\n    util.run()\n"}});
    const Graph g = build_graph(p.registry());
    // The analyzer resolves against the graph it was given, and add_module parses text passed in
    // rather than reading a file.
    EdgeAnalyzer a(g);
    EdgeSet out;
    // CRLF line endings still give both the import and the call.
    EXPECT_TRUE(a.add_module("app.py", "import util\r\n\r\ndef main():\r\n    util.run()\r\n", out));
    EXPECT_EQ(out, (EdgeSet{import("app.py", "util.py"), call("app.py::main", "util.py::run")}));
    // An unregistered module key or a syntax error returns false.
    EXPECT_FALSE(a.add_module("nowhere.py", "import util\n", out));
    EXPECT_FALSE(a.add_module("app.py", "def (\n", out));
    // Failed adds leave out untouched, so it still holds the two edges from the first call.
    EXPECT_EQ(out.size(), 2u);
}

}  // namespace
}  // namespace tarvik::kgraph::test
