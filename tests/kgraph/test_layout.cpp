// Nested-circle layout: the worked geometry, ring ordering, the grid, and determinism.
#include "kg_fixture.hpp"
#include "kgraph/layout.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace tarvik::kgraph::test {
namespace {

using common::dump_json;
using common::parse_json;

GraphClass cls(std::string name, std::vector<std::string> methods) {
    GraphClass c{std::move(name), "C1", {}};
    int n = 0;
    for (auto& m : methods) c.functions.emplace_back(std::move(m), "F" + std::to_string(++n));
    return c;
}

GraphModule mod(std::string key, std::vector<GraphClass> classes, std::vector<std::string> functions) {
    GraphModule m{std::move(key), "M1", std::move(classes), {}};
    for (auto& f : functions) m.functions.emplace_back(std::move(f), "F9");
    return m;
}

// app.py: class Server (start, stop, handle), functions main and load; util.py: function log.
Graph worked_graph() {
    return Graph{{mod("app.py", {cls("Server", {"start", "stop", "handle"})}, {"main", "load"}),
                  mod("util.py", {}, {"log"})}};
}

EdgeSet worked_edges() {
    return {call("app.py::main", "app.py::Server"),         call("app.py::main", "app.py::Server.start"),
            call("app.py::Server.start", "app.py::Server.handle"), call("app.py::Server.handle", "app.py::load"),
            call("app.py::load", "util.py::log"),           import("app.py", "util.py")};
}

void expect_near(Point p, double x, double y, const std::string& what) {
    EXPECT_NEAR(p.x, x, 0.006) << what;
    EXPECT_NEAR(p.y, y, 0.006) << what;
}

TEST(KgraphLayout, WorkedExample) {
    const Graph g = worked_graph();
    const EdgeSet edges = worked_edges();

    const Adjacency adj = _adjacency(g, edges);
    const Weights<Unit>& units = adj.units.at("app.py");
    EXPECT_EQ(units.at({'C', "Server"}).at({'F', "main"}), 2);
    EXPECT_EQ(units.at({'F', "load"}).at({'C', "Server"}), 1);
    EXPECT_FALSE(adj.units.count("util.py"));
    EXPECT_EQ(adj.methods.at({"app.py", "Server"}), (Weights<std::string>{{"start", {{"handle", 1}}}, {"handle", {{"start", 1}}}}));

    const Layout l = compute_layout(g, &edges);
    ASSERT_EQ(l.geometry.size(), 2u);
    const ModuleGeometry& app = l.geometry[0];
    EXPECT_NEAR(app.R, 147.18, 0.006);
    expect_near(app.center, 227.18, 227.18, "app.py");
    ASSERT_EQ(app.classes.size(), 1u);
    EXPECT_NEAR(app.classes[0].r, 45.59, 0.006);
    expect_near(app.classes[0].c, 227.18, 151.59, "Server");
    ASSERT_EQ(app.functions.size(), 2u);
    EXPECT_EQ(app.functions[0].first, "main");  // ring order: Server, main, load
    expect_near(app.functions[0].second, 292.64, 264.97, "main");
    EXPECT_EQ(app.functions[1].first, "load");
    expect_near(app.functions[1].second, 161.72, 264.97, "load");

    const auto& methods = app.classes[0].methods;
    ASSERT_EQ(methods.size(), 3u);
    EXPECT_EQ(methods[0].first, "start");  // ties on total weight go to the one that sorts last
    expect_near(methods[0].second, 227.18, 127.00, "start");
    EXPECT_EQ(methods[1].first, "handle");
    expect_near(methods[1].second, 248.47, 163.88, "handle");
    EXPECT_EQ(methods[2].first, "stop");
    expect_near(methods[2].second, 205.88, 163.88, "stop");

    const ModuleGeometry& util = l.geometry[1];
    EXPECT_NEAR(util.R, 86, 1e-9);
    expect_near(util.center, 530.35, 166.00, "util.py");
    expect_near(util.functions.at(0).second, 530.35, 121.00, "log");

    // Every node has a position under its key.
    EXPECT_EQ(l.positions.size(), 9u);
    EXPECT_EQ(l.positions.at("app.py::Server.handle"), methods[1].second);
    EXPECT_EQ(l.positions.at("util.py::log"), util.functions[0].second);
}

TEST(KgraphLayout, ChainGreedyOrder) {
    // Without weights, or with fewer than three items: sorted, classes before functions.
    EXPECT_EQ(_chain({{'F', "b"}, {'F', "a"}, {'C', "Z"}, {'C', "Y"}}, nullptr),
              (std::vector<Unit>{{'C', "Y"}, {'C', "Z"}, {'F', "a"}, {'F', "b"}}));
    const Weights<std::string> two{{"y", {{"x", 5}}}, {"x", {{"y", 5}}}};
    EXPECT_EQ(_chain({"y", "x"}, &two), (std::vector<std::string>{"x", "y"}));
    // Heaviest first (d: 3), then the strongest link to the last placed (d-b: 2), then zero
    // weights fall back to sort order (a before c).
    const Weights<std::string> w{{"d", {{"b", 2}, {"e", 1}}}, {"b", {{"d", 2}}}, {"e", {{"d", 1}}}};
    EXPECT_EQ(_chain({"e", "d", "c", "b", "a"}, &w), (std::vector<std::string>{"d", "b", "a", "c", "e"}));
}

// The ring-order rule in its plainest form (every unplaced item compared at every step),
// against which the chain that only visits neighbours is checked.
std::vector<std::string> chain_by_rule(std::vector<std::string> items, const Weights<std::string>& w) {
    std::sort(items.begin(), items.end());
    auto weight = [&](const std::string& a, const std::string& b) {
        auto r = w.find(a);
        if (r == w.end()) return 0;
        auto c = r->second.find(b);
        return c == r->second.end() ? 0 : c->second;
    };
    std::size_t first = 0;
    long best_total = -1;
    for (std::size_t i = 0; i < items.size(); ++i) {
        long total = 0;
        if (auto r = w.find(items[i]); r != w.end())
            for (const auto& [o, n] : r->second) total += n;
        if (total >= best_total) best_total = total, first = i;
    }
    std::vector<std::string> out{items[first]};
    std::vector<bool> used(items.size());
    used[first] = true;
    while (out.size() < items.size()) {
        std::size_t pick = 0;
        int best = -1;
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!used[i] && weight(out.back(), items[i]) > best) best = weight(out.back(), items[i]), pick = i;
        out.push_back(items[pick]);
        used[pick] = true;
    }
    return out;
}

TEST(KgraphLayout, ChainFollowsTheRuleOnRandomWeights) {
    // Sparse and dense tables, ties everywhere (weights 1..3), names repeated, and weights
    // naming items that are not on the ring.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        const int n = 3 + static_cast<int>(rng() % 14);
        std::vector<std::string> items;
        for (int i = 0; i < n; ++i) items.push_back(std::string(1, static_cast<char>('a' + rng() % 12)));
        Weights<std::string> w;
        const int edges = static_cast<int>(rng() % (2 * n));
        for (int e = 0; e < edges; ++e) {
            const std::string a(1, static_cast<char>('a' + rng() % 14)), b(1, static_cast<char>('a' + rng() % 14));
            if (a == b) continue;
            const int k = 1 + static_cast<int>(rng() % 3);
            w[a][b] += k;
            w[b][a] += k;
        }
        if (w.empty()) continue;
        EXPECT_EQ(_chain(items, &w), chain_by_rule(items, w)) << "round " << round;
    }
}

TEST(KgraphLayout, BubblesGridAndSmallCases) {
    Graph g{{mod("a.py", {}, {}), mod("b.py", {cls("One", {"only"}), cls("None_", {})}, {}), mod("c.py", {}, {"f"}),
             mod("d.py", {}, {}), mod("e.py", {}, {})}};
    const Layout l = compute_layout(g, nullptr);
    ASSERT_EQ(l.geometry.size(), 5u);
    const auto& a = l.geometry[0];
    EXPECT_EQ(a.R, 60);
    EXPECT_TRUE(a.classes.empty() && a.functions.empty());
    expect_near(a.center, 140, 140, "a.py");

    const auto& b = l.geometry[1];
    ASSERT_EQ(b.classes.size(), 2u);
    EXPECT_EQ(b.classes[0].name, "None_");
    EXPECT_EQ(b.classes[0].r, 39);  // no methods
    EXPECT_EQ(b.classes[1].r, 39);  // one method
    EXPECT_EQ(b.classes[1].methods.at(0).second, (Point{b.classes[1].c.x, b.classes[1].c.y + 2}));

    // A single unit sits on the ring above the centre, not at it.
    const auto& c = l.geometry[2];
    EXPECT_EQ(c.R, 15 + 30 + 15 + 26);
    expect_near(c.functions.at(0).second, c.center.x, c.center.y - 45, "c.py::f");

    // Five modules: rows of three and two, aligned at the top, each row as tall as its tallest.
    const double row1 = 2 * std::max({a.R, b.R, c.R});
    EXPECT_EQ(a.center.y - a.R, 80);
    EXPECT_EQ(c.center.y - c.R, 80);
    EXPECT_EQ(l.geometry[3].center.x - l.geometry[3].R, 80);
    EXPECT_EQ(l.geometry[3].center.y - l.geometry[3].R, 80 + row1 + 70);
    EXPECT_EQ(l.geometry[4].center.x, 80 + 2 * 60 + 70 + 60);
    EXPECT_EQ(b.center.x - b.R, 80 + 2 * a.R + 70);

    const Layout empty = compute_layout(Graph{}, nullptr);
    EXPECT_TRUE(empty.geometry.empty() && empty.positions.empty());
    EXPECT_TRUE(empty.nodes_json().empty());
}

TEST(KgraphLayout, NodesJsonOneMemberPerKey) {
    // A class and a module function of the same name share a node key: one member, in the
    // class's place, holding what was put last (the function's).
    const Graph g{{mod("d.py", {cls("X", {"m"})}, {"f", "X"})}};
    const Layout l = compute_layout(g, nullptr);
    const Json j = l.nodes_json();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"d.py", "d.py::X", "d.py::X.m", "d.py::f"}));
    EXPECT_EQ(j["d.py::X"]["r"].get<double>(), R_FN);
    ASSERT_EQ(l.geometry[0].functions.at(0).first, "X");
    EXPECT_EQ(j["d.py::X"]["center"][0].get<double>(), l.geometry[0].functions.at(0).second.x);
}

TEST(KgraphLayout, SameGraphAndEdgesGiveTheSameBits) {
    KgProject p({{"util.py", "def log():\n    pass\n\nclass Store:\n    def get(self):\n        log()\n"},
                 {"app.py", "import util\nfrom util import Store\n\nclass Server:\n    def start(self):\n        self.handle()\n"
                            "    def handle(self):\n        s = Store()\n        s.get()\n\ndef main():\n    Server().start()\n"
                            "    util.log()\n"}});
    auto layout_bytes = [&] {
        const Graph g = build_graph(p.registry_in_order({"app.py", "util.py"}));
        const EdgeSet e = analyze_edges(p.tp.root(), g);
        return dump_json(compute_layout(g, &e).nodes_json(), 1);
    };
    const std::string first = layout_bytes();
    EXPECT_EQ(layout_bytes(), first);

    // Shortest round-trip doubles: equal text means equal bits.
    const Graph g = build_graph(p.registry_in_order({"app.py", "util.py"}));
    const EdgeSet e = analyze_edges(p.tp.root(), g);
    const Layout l = compute_layout(g, &e);
    const Json parsed = parse_json(first);
    const Point server = l.positions.at("app.py::Server");
    EXPECT_EQ(parsed["app.py::Server"]["center"][0].get<double>(), server.x);
    EXPECT_EQ(parsed["app.py::Server"]["center"][1].get<double>(), server.y);
    EXPECT_EQ(parsed.size(), l.positions.size());
}

}  // namespace
}  // namespace tarvik::kgraph::test
