// The scene's level of detail under a walk of zoom steps: a step updates only the modules whose
// switching zoom it crosses, so after every step each module must show what a scene built
// afresh at that zoom shows.
#include "kgraph/drawing.hpp"
#include "kgraph/ui/kg_scene.hpp"

#include <gtest/gtest.h>

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QImage>

#include <map>

#include <cmath>
#include <string>
#include <vector>

namespace tarvik::kgraph::ui {
namespace {

// Modules of radii from 4 to 600 with names of differing length, each holding one function
// (a module without contents has no detail to switch).
Drawing ladder() {
    Drawing d;
    double r = 4;
    for (int i = 0; i < 40; ++i, r *= 1.14) {
        const std::string key = std::string(static_cast<std::size_t>(1 + i % 7), 'm') + std::to_string(i) + ".py";
        const Point c{i * 1500.0, 0};
        d.module_nodes.push_back(d.nodes.size());
        d.nodes.push_back({NodeKind::Module, key, key, c, r, i});
        d.nodes.push_back({NodeKind::Function, key + "::f", "f", c, R_FN, i});
    }
    return d;
}

struct State {
    bool detail, label, dot;
    bool operator==(const State&) const = default;
};

std::vector<State> states(const KGScene& s, const Drawing& d) {
    std::vector<State> out;
    for (std::size_t i : d.module_nodes) {
        const std::string& k = d.nodes[i].key;
        out.push_back({s.detail_shown(k), s.label_shown(k), s.dotted(k)});
    }
    return out;
}

TEST(KgSceneTest, ZoomStepsShowWhatAFreshSceneShows) {
    const Drawing d = ladder();
    QGraphicsScene qs;
    KGScene stepped(&qs, QColor(DEFAULT_LABEL_COLOUR));
    stepped.build(d);

    // Wheel fifths out to far beyond every switch, back in past them, and a few jumps.
    std::vector<double> zooms;
    double z = 1;
    for (int i = 0; i < 160; ++i) zooms.push_back(z *= std::pow(0.9, 0.2));
    for (int i = 0; i < 320; ++i) zooms.push_back(z *= std::pow(1.1, 0.2));
    for (double j : {0.001, 20.0, 0.05, 0.5, 0.002}) zooms.push_back(j);
    // Exactly on a switch: a bubble of radius 4 at DETAIL_PX / 4 is on the edge of its detail.
    zooms.push_back(DETAIL_PX / 4);
    zooms.push_back(DOT_PX / 4);

    std::size_t seen_detail = 0, seen_dot = 0, seen_label = 0;
    for (double zoom : zooms) {
        stepped.set_zoom(zoom);
        QGraphicsScene fresh_qs;
        KGScene fresh(&fresh_qs, QColor(DEFAULT_LABEL_COLOUR));
        fresh.set_zoom(zoom);
        fresh.build(d);
        const std::vector<State> got = states(stepped, d), want = states(fresh, d);
        ASSERT_EQ(got, want) << "zoom " << zoom;
        for (const State& s : got) {
            seen_detail += s.detail;
            seen_dot += s.dot;
            seen_label += s.label;
            EXPECT_FALSE(s.dot && (s.detail || s.label)) << "a dot shows nothing else, zoom " << zoom;
        }
    }
    // The walk crossed every kind of switch (else the comparison proves little).
    EXPECT_GT(seen_detail, 0u);
    EXPECT_GT(seen_dot, 0u);
    EXPECT_GT(seen_label, 0u);

    // The states themselves, at a few radii on screen.
    stepped.set_zoom(0.5);
    for (std::size_t i : d.module_nodes) {
        const DrawNode& n = d.nodes[i];
        EXPECT_EQ(stepped.detail_shown(n.key), n.r * 0.5 >= DETAIL_PX) << n.key;
        EXPECT_EQ(stepped.dotted(n.key), n.r * 0.5 < DOT_PX) << n.key;
    }

    // Without the level of detail every module is drawn whole at every zoom.
    stepped.set_zoom(0.001);
    stepped.set_level_of_detail(false);
    for (std::size_t i : d.module_nodes) {
        EXPECT_TRUE(stepped.detail_shown(d.nodes[i].key));
        EXPECT_FALSE(stepped.dotted(d.nodes[i].key));
    }
}

// Two modules 10 000 units apart, each holding one function, joined by a call line between the
// bubbles' centres and a dashed import line between the functions.
Drawing far_pair() {
    Drawing d;
    for (int i = 0; i < 2; ++i) {
        const std::string key = i ? "b.py" : "a.py";
        const Point c{i * 10000.0, 0};
        d.module_nodes.push_back(d.nodes.size());
        d.nodes.push_back({NodeKind::Module, key, key, c, 60, i});
        d.nodes.push_back({NodeKind::Function, key + "::f", "f", {c.x, 20}, R_FN, i});
    }
    d.edges.push_back({"a.py", "b.py", false, {0, 0}, {10000, 0}});
    d.edges.push_back({"a.py::f", "b.py::f", true, {0, 20}, {10000, 20}});
    return d;
}

// What a `width` by 100 view shows of the scene at full size, its top left at `corner`.
QImage look(QGraphicsScene& qs, QPointF corner, int width = 200) {
    QGraphicsView v(&qs);
    v.setFrameShape(QFrame::NoFrame);
    v.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    v.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    v.setRenderHint(QPainter::Antialiasing);
    v.setBackgroundBrush(QColor(CANVAS_BG));
    v.setSceneRect(QRectF(corner, QSizeF(width, 100)));
    v.resize(width, 100);
    return v.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The rows of column x that are not the canvas.
std::vector<int> inked(const QImage& img, int x) {
    std::vector<int> rows;
    for (int y = 0; y < img.height(); ++y)
        if (img.pixel(x, y) != QColor(CANVAS_BG).rgb()) rows.push_back(y);
    return rows;
}

TEST(KgSceneTest, LinesAreDrawnAcrossTheViewWithTheirDashesAndFollowADrag) {
    const Drawing d = far_pair();
    QGraphicsScene qs;
    KGScene s(&qs, QColor(DEFAULT_LABEL_COLOUR));
    s.build(d);
    ASSERT_TRUE(s.detail_shown("a.py"));

    // The middle of both lines, both ends far outside: the call line on the edge of rows 49 and
    // 50, the import line on row 70 (a dash or a gap at any one column, so look along the row).
    const QImage middle = look(qs, {4900, -50});
    EXPECT_EQ(inked(middle, 100), (std::vector<int>{49, 50})) << "the call line crosses the view";
    int dashed = 0;
    for (int x = 0; x < 200; ++x) dashed += middle.pixel(x, 70) != QColor(CANVAS_BG).rgb();
    EXPECT_GT(dashed, 60);
    EXPECT_LT(dashed, 140) << "dashes and gaps";

    // b.py dragged 60 down: the call line now runs to (10000, 60), through (5000, 30).
    std::map<std::string, Point> positions{{"a.py", {0, 0}}, {"a.py::f", {0, 20}}, {"b.py", {10000, 60}}, {"b.py::f", {10000, 80}}};
    s.move("b.py", {"b.py", "b.py::f"}, QPointF(0, 60), positions);
    const QImage moved = look(qs, {4900, -50});
    const std::vector<int> rows = inked(moved, 100);
    ASSERT_FALSE(rows.empty());
    EXPECT_GE(rows.front(), 78);
    EXPECT_LE(rows.back(), 81);
    EXPECT_EQ(moved.pixel(100, 50), QColor(CANVAS_BG).rgb()) << "nothing left at the old place";

    // A lit line is drawn in the light colour, wider.
    s.highlight("b.py");
    const std::vector<int> lit = inked(look(qs, {4900, -50}), 100);
    EXPECT_GT(lit.size(), rows.size());
}

}  // namespace
}  // namespace tarvik::kgraph::ui
