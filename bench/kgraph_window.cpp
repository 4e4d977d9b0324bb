// Graph window benchmark over a registered copy of the interpreter's standard library.
//
// The copy (every .py file under the folder, default /usr/lib/python3.11) is registered and its
// graph and edges computed outside the timing. Then, each best of N runs:
//   layout   compute_layout(graph, edges)                      (the baseline)
//   scene    build_drawing + KGScene::build: every circle, label and line as scene items
//   drag     one drag step of the module with the most nodes: its positions, its root item and
//            the lines that end inside it (mean of 200 steps)
// Targets: scene <= 10 x layout; drag step <= 1 % of scene.
//
// Then the painted window at two sizes of project, side by side: the registered copy (about 700
// modules) and COPIES copies of its graph under distinct folder names (about 10 000 modules and
// 250 000 definitions; copying the graph rather than the files keeps the parse out of the run).
// Each in a 1240x800 view opened on "Fit all":
//   repaint  one full repaint of the viewport
//   pan      a 40-pixel pan step with a full repaint (an upper bound: a real pan repaints only
//            the uncovered strip)
//   zoom     one small wheel step (a fifth of a notch) about the centre, with its repaint
//   close    clearing the scene, as closing the window does (one run)
// The repaint is the view at rest; pan and zoom steps are drawn without antialiasing, as the
// view draws them until it has been still for a moment (then it repaints as at rest).
// The large project is also measured with the level of detail switched off (every module's
// contents and lines drawn at every zoom): that is the baseline the level of detail answers.
// And it is measured zoomed in 8 and 32 times from "Fit all" on the middle, where many modules
// are drawn whole and the lines between them cross the view.
// Targets at 10 000 modules, on "Fit all" and zoomed in: repaint <= 33 ms, pan and zoom steps
// <= 16 ms.
// Cost model: a repaint tests each cell of a grid over the graph (about 32 modules each) once,
// draws every bubble smaller than a few pixels in one pass over a plain array, and visits the
// items of the cells on screen; hidden contents cost nothing. The lines of a module shown in
// detail are one item: each is cut to the repainted rectangle and drawn in one call per pen, so
// a line costs its pixels on screen, not its length. A zoom step also updates the
// modules whose detail, name or dot switches between its old and new zoom, found in a sorted
// list.
//
// usage: bench_kgraph_window [folder] [runs] [copies]
#include "bench_util.hpp"
#include "kgraph/drawing.hpp"
#include "kgraph/edges.hpp"
#include "kgraph/graph.hpp"
#include "kgraph/layout.hpp"
#include "kgraph/ui/kg_drag.hpp"
#include "kgraph/ui/kg_scene.hpp"
#include "kgraph/ui/kg_view.hpp"
#include "project_model/designations.hpp"

#include <QApplication>
#include <QGraphicsScene>
#include <QPixmap>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
namespace kg = tarvik::kgraph;

namespace {

// Best wall and CPU time of `runs` calls of fn, each after an untimed prepare(). The machine may
// be shared: CPU time is the steadier figure, and both are printed.
struct Best {
    double wall = 1e100, cpu = 1e100;
};
template <class Prep, class Fn> Best best_of(int runs, Prep&& prepare, Fn&& fn) {
    Best b;
    for (int r = 0; r < runs; ++r) {
        prepare();
        const double c0 = tarvik::bench::cpu_now();
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        b.wall = std::min(b.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        b.cpu = std::min(b.cpu, tarvik::bench::cpu_now() - c0);
    }
    return b;
}

// `copies` copies of the graph and its edges, each under its own folder name.
std::pair<kg::Graph, kg::EdgeSet> replicate(const kg::Graph& g, const kg::EdgeSet& edges, int copies) {
    kg::Graph out;
    kg::EdgeSet out_edges;
    for (int c = 0; c < copies; ++c) {
        const std::string prefix = "copy" + std::to_string(c) + "/";
        for (kg::GraphModule m : g.modules) {
            m.key = prefix + m.key;
            out.modules.push_back(std::move(m));
        }
        for (const kg::Edge& e : edges) out_edges.insert({prefix + e.source, prefix + e.target, e.kind});
    }
    return {std::move(out), std::move(out_edges)};
}

struct Painted {
    std::size_t modules = 0, definitions = 0, items = 0;
    Best repaint, pan, zoom;
    Best close;
};

// The window's canvas over the graph, opened on "Fit all", and its three timings.
Painted paint_figures(const kg::Graph& graph, const kg::EdgeSet& edges, bool lod, int runs, double magnify = 1) {
    Painted p;
    p.modules = graph.modules.size();
    const kg::Layout layout = kg::compute_layout(graph, &edges);
    p.definitions = layout.positions.size() - graph.modules.size();
    QGraphicsScene qscene;
    qscene.setItemIndexMethod(QGraphicsScene::NoIndex);
    kg::ui::KGScene scene(&qscene, QColor("#bbbbbb"));
    std::map<std::string, kg::Point> positions = layout.positions;
    scene.build(kg::build_drawing(layout, positions, edges));
    scene.set_level_of_detail(lod);
    p.items = static_cast<std::size_t>(qscene.items().size());
    const QRectF b = scene.bounds();
    qscene.setSceneRect(b.adjusted(-2000, -2000, 2000, 2000));
    kg::ui::KGDrag drag(scene, positions);
    kg::ui::KGView view(&qscene, drag);
    view.setBackgroundBrush(QColor(kg::CANVAS_BG));
    QObject::connect(&view, &kg::ui::KGView::zoomChanged, [&](double z, bool) { scene.set_zoom(z); });
    view.fit_rect = [&] { return scene.bounds(); };
    view.resize(1240, 800);
    view.show();
    QApplication::processEvents();
    view.fit_all();
    if (magnify != 1) view.set_view(view.zoom() * magnify, b.center());
    auto nothing = [] {};
    p.repaint = best_of(runs, nothing, [&] { (void)view.viewport()->grab(); });
    int sign = 1;
    p.pan = best_of(runs, nothing, [&] {
        view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->value() + 40 * sign);
        sign = -sign;
        (void)view.viewport()->grab();
    });
    const QPointF mid(620, 400);
    p.zoom = best_of(runs, nothing, [&] {
        view.zoom_wheel(sign * 24, mid);
        sign = -sign;
        (void)view.viewport()->grab();
    });
    view.hide();
    p.close = best_of(1, nothing, [&] { scene.clear(); });
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const fs::path source_root = argc > 1 ? argv[1] : "/usr/lib/python3.11";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const int copies = argc > 3 ? std::max(1, std::atoi(argv[3])) : 14;

    QTemporaryDir tmp;
    if (!tmp.isValid()) return 2;
    const fs::path root = fs::path(tmp.path().toStdString()) / "stdlib";
    for (const auto& e : fs::recursive_directory_iterator(source_root, fs::directory_options::skip_permission_denied)) {
        if (!e.is_regular_file() || e.path().extension() != ".py") continue;
        const fs::path dst = root / e.path().lexically_relative(source_root);
        fs::create_directories(dst.parent_path());
        fs::copy_file(e.path(), dst, fs::copy_options::overwrite_existing);
    }
    tarvik::project_model::DesignationManager reg(root.string());
    reg.reconcile_files({});
    const kg::Graph graph = kg::build_graph(reg.snapshot());
    const kg::EdgeSet edges = kg::analyze_edges(root.string(), graph);

    auto nothing = [] {};
    kg::Layout layout;
    const Best layout_t = best_of(runs, nothing, [&] { layout = kg::compute_layout(graph, &edges); });

    QGraphicsScene qscene;
    qscene.setItemIndexMethod(QGraphicsScene::NoIndex);  // as the window sets it
    kg::ui::KGScene scene(&qscene, QColor("#bbbbbb"));
    std::map<std::string, kg::Point> positions;
    // Clearing the previous scene is not part of building the next one.
    const Best scene_t = best_of(runs, [&] { scene.clear(); }, [&] {
        positions = layout.positions;
        scene.build(kg::build_drawing(layout, positions, edges));
    });

    // The module with the most nodes, dragged by its empty inside.
    const kg::ModuleGeometry* big = &layout.geometry.front();
    std::size_t big_nodes = 0;
    for (const auto& m : layout.geometry) {
        std::size_t n = 1 + m.functions.size();
        for (const auto& c : m.classes) n += 1 + c.methods.size();
        if (n > big_nodes) {
            big_nodes = n;
            big = &m;
        }
    }
    std::size_t big_lines = 0;
    for (const auto& l : scene.lines())
        big_lines += l.source.rfind(big->key, 0) == 0 || l.target.rfind(big->key, 0) == 0;
    kg::ui::KGDrag drag(scene, positions);
    const kg::Point c = positions.at(big->key);
    if (!drag.press(QPointF(c.x, c.y), nullptr) || drag.root() != big->key) {
        std::printf("press did not pick the module %s\n", big->key.c_str());
        return 1;
    }
    constexpr int STEPS = 200;
    const Best drag_t = best_of(runs, nothing, [&] {
        for (int i = 1; i <= STEPS; ++i) drag.move(QPointF(c.x + (i % 2 ? 3 : 0), c.y + (i % 2 ? 2 : 0)));
    });
    drag.release();
    const double drag_wall = drag_t.wall / STEPS, drag_cpu = drag_t.cpu / STEPS;

    std::printf("corpus: %s, %zu modules, %zu nodes, %zu edges drawn, %zu scene items\n", source_root.c_str(),
                graph.modules.size(), layout.positions.size(), scene.lines().size(), static_cast<std::size_t>(qscene.items().size()));
    std::printf("dragged module: %s (%zu nodes, %zu lines with an end in it)\n", big->key.c_str(), big_nodes, big_lines);
    std::printf("best of %d            wall s      cpu s\n", runs);
    std::printf("baseline compute_layout  %9.5f  %9.5f\n", layout_t.wall, layout_t.cpu);
    std::printf("scene build              %9.5f  %9.5f   ratio to layout: wall %.2f, cpu %.2f (target <= 10)\n",
                scene_t.wall, scene_t.cpu, scene_t.wall / layout_t.wall, scene_t.cpu / layout_t.cpu);
    std::printf("drag step                %9.6f  %9.6f   share of build: wall %.3f %%, cpu %.3f %% (target <= 1 %%)\n",
                drag_wall, drag_cpu, 100 * drag_wall / scene_t.wall, 100 * drag_cpu / scene_t.cpu);
    const bool ok = scene_t.cpu <= 10 * layout_t.cpu && drag_cpu <= 0.01 * scene_t.cpu;
    std::printf("%s (judged on CPU time)\n", ok ? "all targets met" : "TARGET MISSED");

    // The painted window, small project against large.
    const auto [big_graph, big_edges] = replicate(graph, edges, copies);
    const Painted small = paint_figures(graph, edges, true, runs);
    const Painted large = paint_figures(big_graph, big_edges, true, runs);
    const Painted nearer = paint_figures(big_graph, big_edges, true, runs, 8);
    const Painted close_up = paint_figures(big_graph, big_edges, true, runs, 32);
    const Painted flat = paint_figures(big_graph, big_edges, false, std::min(runs, 3));
    std::printf("\npainted canvas 1240x800 on \"Fit all\", best of %d, ms (wall / cpu)\n", runs);
    std::printf("%-34s %17s %17s %17s %17s\n", "", "repaint", "pan step", "zoom step", "close");
    auto row = [](const char* name, const Painted& p) {
        std::printf("%-34s %8.2f /%7.2f %8.2f /%7.2f %8.2f /%7.2f %8.1f /%7.1f   (%zu modules, %zu definitions, %zu items)\n",
                    name, 1e3 * p.repaint.wall, 1e3 * p.repaint.cpu, 1e3 * p.pan.wall, 1e3 * p.pan.cpu,
                    1e3 * p.zoom.wall, 1e3 * p.zoom.cpu, 1e3 * p.close.wall, 1e3 * p.close.cpu, p.modules,
                    p.definitions, p.items);
    };
    row("one copy, level of detail", small);
    row("copies, level of detail", large);
    row("copies, level of detail, x8 in", nearer);
    row("copies, level of detail, x32 in", close_up);
    row("copies, no level of detail (base)", flat);
    // Judged on CPU time, as above: the machine may be shared.
    auto within = [](const Painted& p) { return p.repaint.cpu <= 0.033 && p.pan.cpu <= 0.016 && p.zoom.cpu <= 0.016; };
    const bool painted_ok = within(large) && within(nearer) && within(close_up);
    std::printf("%s (large project on \"Fit all\", x8 and x32 in, cpu: repaint <= 33 ms, pan and zoom steps <= 16 ms)\n",
                painted_ok ? "painted targets met" : "PAINTED TARGET MISSED");
    return 0;
}
