// The kept graph: what an unchanged project costs a new build (nothing parsed), what a change
// costs (only the changed module parsed), and a damaged cache file.
#include "kg_fixture.hpp"
#include "kgraph/graph_keeper.hpp"
#include "kgraph/memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace tarvik::kgraph::test {
namespace {

using project_model::DesignationManager;

const Files PROJECT = {
    {"lib.py", "class Store:\n    def put(self):\n        pass\n\ndef helper():\n    pass\n"},
    {"app.py", "import lib\nfrom lib import helper\n\ndef main():\n    s = lib.Store()\n    s.put()\n    helper()\n"
               "    lib.extra()\n"},
    {"cli.py", "from app import main\n\ndef run():\n    main()\n"},
};

// The graph and edges a fresh build of the registry gives: what the kept state must equal.
EdgeSet fresh_edges(const KgProject& p, const DesignationManager& dm) {
    return analyze_edges(p.tp.root(), build_graph(dm.snapshot()));
}

std::set<std::string> module_keys(const GraphState& s) {
    std::set<std::string> keys;
    for (const GraphModule& m : s.graph.modules) keys.insert(m.key);
    return keys;
}

void set_mtime_ahead(const std::string& path, int seconds) {
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

TEST(KgraphKeeper, UnchangedProjectIsNotReadAgain) {
    KgProject p(PROJECT);
    DesignationManager dm(p.tp.root());
    dm.reconcile_files();
    GraphKeeper keeper(p.tp.root(), "");
    const auto first = keeper.state(&dm);
    EXPECT_EQ(keeper.parses(), 3u);
    EXPECT_EQ(first->edges(), fresh_edges(p, dm));
    EXPECT_TRUE(first->edges().count(call("cli.py::run", "app.py::main")));

    EXPECT_EQ(keeper.state(&dm), first);
    // Saved again with the same text: a new signature, no new parse, the same edges.
    p.tp.write("app.py", p.tp.read("app.py"));
    set_mtime_ahead(p.tp.path("app.py"), 5);
    EXPECT_EQ(keeper.state(&dm), first);
    EXPECT_EQ(keeper.parses(), 3u);
    EXPECT_EQ(keeper.resolutions(), 1u);
}

// Files changed behind the registry's back (another editor, a checkout): the kept graph follows
// them, looking only at the files the change notices name unless a whole folder moved.
TEST(KgraphKeeper, ChangesOutsideTheRegistryAreNoticedWithoutLookingAtEveryFile) {
    Files files = PROJECT;
    files.push_back({"pkg/tool.py", "from lib import helper\n\ndef go():\n    helper()\n"});
    KgProject p(files);
    DesignationManager dm(p.tp.root());
    dm.reconcile_files();
    GraphKeeper keeper(p.tp.root(), "");
    const auto first = keeper.state(&dm);
    std::size_t looked = keeper.looked_at();
    EXPECT_EQ(looked, 4u);
    EXPECT_EQ(keeper.state(&dm), first);
    EXPECT_EQ(keeper.looked_at(), looked);

    struct Change {
        const char* name;
        std::function<void()> make;
        std::size_t looks;  // files looked at for it
    };
    const std::vector<Change> changes = {
        {"edited in place", [&] { p.tp.write("cli.py", "from lib import helper\n\ndef run():\n    helper()\n"); }, 1},
        {"saved through a renamed copy",
         [&] {
             p.tp.write("app.py.swp", "import lib\n\ndef main():\n    lib.Store().put()\n");
             fs::rename(p.tp.path("app.py.swp"), p.tp.path("app.py"));
         },
         1},
        {"touched without change", [&] { set_mtime_ahead(p.tp.path("lib.py"), 5); }, 1},
        {"deleted", [&] { fs::remove(p.tp.path("pkg/tool.py")); }, 1},
        {"its folder replaced",
         [&] {
             fs::rename(p.tp.path("pkg"), p.tp.path("old_pkg"));
             p.tp.write("pkg/tool.py", "import lib\n\ndef go():\n    lib.helper()\n");
         },
         4},
        {"a file in the new folder edited", [&] { p.tp.write("pkg/tool.py", "def go():\n    pass\n"); }, 1},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        const auto before = keeper.state(&dm)->edges();
        c.make();
        const auto s = keeper.state(&dm);
        EXPECT_EQ(s->edges(), fresh_edges(p, dm));
        EXPECT_EQ(keeper.looked_at() - looked, c.looks);
        looked = keeper.looked_at();
    }
    EXPECT_EQ(keeper.parses(), 8u);  // the touched file was not parsed again
}

TEST(KgraphKeeper, ChangedModulesAreParsedAloneAndEdgesFollow) {
    KgProject p(PROJECT);
    DesignationManager dm(p.tp.root());
    dm.reconcile_files();
    GraphKeeper keeper(p.tp.root(), "");
    keeper.state(&dm);

    // The caller changes: its old call goes, its new one comes.
    p.tp.write("cli.py", "from lib import helper\n\ndef run():\n    helper()\n");
    ASSERT_TRUE(dm.sync_module("cli.py", p.tp.read("cli.py")));
    auto s = keeper.state(&dm);
    EXPECT_EQ(keeper.parses(), 4u);
    EXPECT_FALSE(s->edges().count(call("cli.py::run", "app.py::main")));
    EXPECT_TRUE(s->edges().count(call("cli.py::run", "lib.py::helper")));
    EXPECT_EQ(s->edges(), fresh_edges(p, dm));

    // The callee gains the function app.py already called: app.py's kept facts now resolve to
    // it, and only lib.py is parsed.
    p.tp.write("lib.py", p.tp.read("lib.py") + "\ndef extra():\n    pass\n");
    ASSERT_TRUE(dm.sync_module("lib.py", p.tp.read("lib.py")));
    s = keeper.state(&dm);
    EXPECT_EQ(keeper.parses(), 5u);
    EXPECT_TRUE(s->edges().count(call("app.py::main", "lib.py::extra")));
    EXPECT_EQ(s->edges(), fresh_edges(p, dm));
    EXPECT_EQ(s->callers("lib.py::helper"), (std::vector<std::string>{"app.py::main", "cli.py::run"}));
}

TEST(KgraphKeeper, DeletedAndRenamedModulesLeaveNothingBehind) {
    KgProject p(PROJECT);
    DesignationManager dm(p.tp.root());
    dm.reconcile_files();
    GraphKeeper keeper(p.tp.root(), "");
    keeper.state(&dm);

    fs::remove(p.tp.path("cli.py"));
    ASSERT_TRUE(dm.reconcile());
    auto s = keeper.state(&dm);
    EXPECT_EQ(module_keys(*s), (std::set<std::string>{"app.py", "lib.py"}));
    for (const Edge& e : s->edges()) EXPECT_EQ(e.source.rfind("cli.py", 0), std::string::npos) << e.source;
    EXPECT_TRUE(s->callers("app.py::main").empty());

    fs::create_directories(p.tp.path("pkg"));
    fs::rename(p.tp.path("lib.py"), p.tp.path("pkg/lib.py"));
    dm.rename_path("lib.py", "pkg/lib.py");
    s = keeper.state(&dm);
    EXPECT_EQ(module_keys(*s), (std::set<std::string>{"app.py", "pkg/lib.py"}));
    EXPECT_EQ(s->edges(), fresh_edges(p, dm));
    EXPECT_FALSE(s->edges().count(call("app.py::main", "lib.py::helper")));
    EXPECT_EQ(keeper.parses(), 4u);  // the renamed file once, nothing else
}

TEST(KgraphKeeper, CacheFileCarriesFactsToTheNextProcess) {
    KgProject p(PROJECT);
    DesignationManager dm(p.tp.root());
    dm.reconcile_files();
    const std::string cache = p.tp.path(GRAPH_CACHE_FILE);
    const auto built = GraphKeeper(p.tp.root(), cache).state(&dm);
    ASSERT_TRUE(fs::is_regular_file(cache));

    // Nothing changed: the edges themselves come from the file, nothing is resolved; a save
    // after that re-resolves the saved module and its importers over tables made then.
    {
        GraphKeeper same(p.tp.root(), cache);
        EXPECT_EQ(same.state(&dm)->edges(), built->edges());
        EXPECT_EQ(same.parses(), 0u);
        EXPECT_EQ(same.resolutions(), 0u);
        p.tp.write("lib.py", p.tp.read("lib.py") + "\ndef extra():\n    pass\n");
        ASSERT_TRUE(dm.sync_module("lib.py", p.tp.read("lib.py")));
        const auto s = same.state(&dm);
        EXPECT_TRUE(s->edges().count(call("app.py::main", "lib.py::extra")));
        EXPECT_EQ(s->edges(), fresh_edges(p, dm));
    }
    {
        // The keeper that went away left the edges as its saves made them.
        GraphKeeper reopened(p.tp.root(), cache);
        EXPECT_EQ(reopened.state(&dm)->edges(), fresh_edges(p, dm));
        EXPECT_EQ(reopened.resolutions(), 0u);
    }

    p.tp.write("cli.py", "from lib import helper\n\ndef run():\n    helper()\n");
    ASSERT_TRUE(dm.sync_module("cli.py", p.tp.read("cli.py")));
    GraphKeeper next(p.tp.root(), cache);
    const auto s = next.state(&dm);
    EXPECT_EQ(next.parses(), 1u);
    EXPECT_EQ(next.resolutions(), 1u);  // the kept edges were of other facts
    EXPECT_EQ(next.take_note(), "");
    EXPECT_EQ(s->edges(), fresh_edges(p, dm));
    EXPECT_NE(s->edges(), built->edges());
}

// A save appends the changed modules to the cache file rather than writing all of it again; a
// reader takes the latest block of each module, and an append cut short by a kill loses only
// what it carried.
TEST(KgraphKeeper, ChangesAreAppendedToTheCacheFile) {
    KgProject p(PROJECT);
    DesignationManager dm(p.tp.root());
    dm.reconcile_files();
    const std::string cache = p.tp.path(GRAPH_CACHE_FILE);
    GraphKeeper keeper(p.tp.root(), cache);
    keeper.state(&dm);
    const std::string whole = p.tp.read(GRAPH_CACHE_FILE);

    p.tp.write("cli.py", "from lib import helper\n\ndef run():\n    helper()\n");
    ASSERT_TRUE(dm.sync_module("cli.py", p.tp.read("cli.py")));
    keeper.state(&dm);
    const std::string appended = p.tp.read(GRAPH_CACHE_FILE);
    ASSERT_GT(appended.size(), whole.size());
    EXPECT_EQ(appended.substr(0, whole.size()), whole);

    {
        GraphKeeper next(p.tp.root(), cache);
        EXPECT_EQ(next.state(&dm)->edges(), fresh_edges(p, dm));
        EXPECT_EQ(next.parses(), 0u);
        EXPECT_EQ(next.take_note(), "");
    }

    // Torn inside the appended block: the older block of cli.py must not come back in its place.
    p.tp.write(GRAPH_CACHE_FILE, appended.substr(0, appended.size() - 4));
    GraphKeeper torn(p.tp.root(), cache);
    EXPECT_EQ(torn.state(&dm)->edges(), fresh_edges(p, dm));
    EXPECT_EQ(torn.parses(), 1u);
    EXPECT_NE(torn.take_note(), "");

    // A module gone is recorded as gone; repeated saves do not let the file grow without end.
    fs::remove(p.tp.path("cli.py"));
    ASSERT_TRUE(dm.reconcile());
    keeper.state(&dm);
    for (int i = 0; i < 20; ++i) {
        p.tp.write("app.py", p.tp.read("app.py") + "# " + std::to_string(i) + "\n");
        ASSERT_TRUE(dm.sync_module("app.py", p.tp.read("app.py")));
        keeper.state(&dm);
    }
    EXPECT_LT(p.tp.read(GRAPH_CACHE_FILE).size(), 3 * whole.size());
    GraphKeeper last(p.tp.root(), cache);
    EXPECT_EQ(last.state(&dm)->edges(), fresh_edges(p, dm));
    EXPECT_EQ(last.parses(), 0u);
}

TEST(KgraphKeeper, DamagedCacheIsReportedAndRebuilt) {
    struct Damage {
        const char* name;
        std::function<std::string(const std::string&)> spoil;
        bool facts_lost = true;  // else only the kept edges
    };
    const std::vector<Damage> damages = {
        {"garbage", [](const std::string&) { return std::string("\x01\x02 not a cache\n\xff"); }},
        {"another version",
         [](const std::string& t) { return "tarvik.graph-cache/99" + t.substr(t.find('\n')); }},
        {"cut mid-line", [](const std::string& t) { return t.substr(0, t.find("helper") + 2); }},
        {"a changed fact", [](const std::string& t) {
             std::string s = t;
             s.replace(s.find("helper"), 6, "helpex");
             return s;
         }},
        {"a changed edge",
         [](const std::string& t) {
             std::string s = t;
             const auto edges = s.find('\n', s.find("\nR\t") + 1) + 1;
             s[edges] = s[edges] == '0' ? '1' : '0';
             return s;
         },
         false},
        {"edges cut short", [](const std::string& t) { return t.substr(0, t.size() - 3); }, false},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        KgProject p(PROJECT);
        DesignationManager dm(p.tp.root());
        dm.reconcile_files();
        const std::string cache = p.tp.path(GRAPH_CACHE_FILE);
        GraphKeeper(p.tp.root(), cache).state(&dm);
        p.tp.write(GRAPH_CACHE_FILE, d.spoil(p.tp.read(GRAPH_CACHE_FILE)));

        GraphKeeper next(p.tp.root(), cache);
        const auto s = next.state(&dm);
        EXPECT_NE(next.take_note(), "");
        EXPECT_EQ(next.take_note(), "");  // said once
        if (d.facts_lost) EXPECT_GE(next.parses(), 1u);
        else EXPECT_EQ(next.parses(), 0u);
        EXPECT_EQ(next.resolutions(), 1u);
        EXPECT_EQ(s->edges(), fresh_edges(p, dm));
        // The rebuilt cache is sound again.
        GraphKeeper third(p.tp.root(), cache);
        EXPECT_EQ(third.state(&dm)->edges(), s->edges());
        EXPECT_EQ(third.parses(), 0u);
        EXPECT_EQ(third.resolutions(), 0u);
        EXPECT_EQ(third.take_note(), "");
    }
}

TEST(KgraphKeeper, MemoryOverKeptStateReadsCardsFromTheRegistry) {
    KgProject p(PROJECT);
    DesignationManager dm(p.tp.root());
    dm.reconcile_files();
    GraphKeeper keeper(p.tp.root(), "");
    const KGMemory kept(p.tp.root(), keeper.state(&dm), [&dm](const std::string& node) {
        auto hold = dm.lock();
        return node_card(dm.data, node);
    });
    const KGMemory fresh(p.tp.root(), dm.snapshot());
    EXPECT_EQ(kept.context_for("lib.py", {"helper", "Store.put"}), fresh.context_for("lib.py", {"helper", "Store.put"}));
    EXPECT_EQ(kept.caller_segments("lib.py", {"helper"}), fresh.caller_segments("lib.py", {"helper"}));
    EXPECT_NE(kept.caller_segments("lib.py", {"helper"}), "");
}

}  // namespace
}  // namespace tarvik::kgraph::test
