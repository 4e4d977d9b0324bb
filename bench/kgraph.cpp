// Knowledge-graph benchmark: graph construction, edge analysis and layout over a registered
// copy of the interpreter's standard library, against CPython's ast.parse over the same files.
//
// The copy (every .py file under the folder, default /usr/lib/python3.11) is registered with the
// designation registry's start-up scan, outside the timing. Then, each best of N runs:
//   graph   build_graph(registry data)
//   edges   analyze_edges(project, graph): reads and parses every registered module once
//   layout  compute_layout(graph, edges)
// Baseline: `/usr/bin/python3 -I -c` reads the registered files first and times only a loop of
// ast.parse over them. Targets: edges <= 1.5 x baseline; graph and layout each < 0.1 x baseline.
//
// usage: bench_kgraph [folder] [runs]
#include "bench_util.hpp"
#include "common/process.hpp"
#include "kgraph/edges.hpp"
#include "kgraph/graph.hpp"
#include "kgraph/layout.hpp"
#include "project_model/designations.hpp"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace kg = tarvik::kgraph;

namespace {

const char* const PY_LOOP = tarvik::bench::AST_PARSE_FILES_LOOP;

template <class Fn> double best_of(int runs, Fn&& fn) {
    double best = 1e100;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const fs::path source_root = argc > 1 ? argv[1] : "/usr/lib/python3.11";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    QTemporaryDir tmp;
    if (!tmp.isValid()) return 2;
    const fs::path root = fs::path(tmp.path().toStdString()) / "stdlib";
    std::size_t copied = 0;
    for (const auto& e : fs::recursive_directory_iterator(source_root, fs::directory_options::skip_permission_denied)) {
        if (!e.is_regular_file() || e.path().extension() != ".py") continue;
        const fs::path dst = root / e.path().lexically_relative(source_root);
        fs::create_directories(dst.parent_path());
        fs::copy_file(e.path(), dst, fs::copy_options::overwrite_existing);
        ++copied;
    }

    const auto r0 = std::chrono::steady_clock::now();
    tarvik::project_model::DesignationManager reg(root.string());
    reg.reconcile_files({});
    const kg::Json data = reg.snapshot();
    const double register_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();

    kg::Graph graph;
    const double graph_s = best_of(runs, [&] { graph = kg::build_graph(data); });
    std::size_t classes = 0, functions = 0;
    for (const auto& m : graph.modules) {
        classes += m.classes.size();
        functions += m.functions.size();
        for (const auto& c : m.classes) functions += c.functions.size();
    }
    kg::EdgeSet edges;
    const double edges_s = best_of(runs, [&] { edges = kg::analyze_edges(root.string(), graph); });
    std::size_t calls = 0;
    for (const auto& e : edges) calls += e.kind == kg::EDGE_CALL;
    kg::Layout layout;
    const double layout_s = best_of(runs, [&] { layout = kg::compute_layout(graph, &edges); });

    std::printf("corpus: %s, %zu .py files copied, %zu modules registered (%.1f s), %zu classes, %zu functions\n",
                source_root.c_str(), copied, graph.modules.size(), register_s, classes, functions);
    std::printf("edges: %zu (%zu call, %zu import); positions: %zu\n", edges.size(), calls, edges.size() - calls,
                layout.positions.size());

    const fs::path list = fs::path(tmp.path().toStdString()) / "files.txt";
    {
        std::ofstream out(list);
        for (const auto& m : graph.modules) out << (root / m.key).string() << "\n";
    }
    tarvik::common::ProcessRequest req;
    req.program = "/usr/bin/python3";
    req.args = {"-I", "-c", PY_LOOP, list.string(), std::to_string(runs)};
    req.timeout_ms = 600000;
    const auto py = tarvik::common::run_process(req);
    const double base = py.ok() ? std::atof(py.out.c_str()) : 0;
    if (base <= 0) {
        std::printf("python3 ast.parse loop failed: %s %s\n", py.error.c_str(), py.err.c_str());
        return 1;
    }

    std::printf("baseline python3 ast.parse loop:  %8.4f s  (best of %d)\n", base, runs);
    std::printf("build_graph:                      %8.4f s  ratio %.4f  (target < 0.10)\n", graph_s, graph_s / base);
    std::printf("analyze_edges:                    %8.4f s  ratio %.4f  (target <= 1.50)\n", edges_s, edges_s / base);
    std::printf("compute_layout:                   %8.4f s  ratio %.4f  (target < 0.10)\n", layout_s, layout_s / base);
    const bool ok = graph_s < 0.1 * base && edges_s <= 1.5 * base && layout_s < 0.1 * base;
    std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
    return 0;
}
