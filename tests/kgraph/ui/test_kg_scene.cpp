// The scene's level of detail under a walk of zoom steps: a step updates only the modules whose
// switching zoom it crosses, so after every step each module must show what a scene built
// afresh at that zoom shows.
#include "kgraph/drawing.hpp"
#include "kgraph/ui/kg_scene.hpp"

#include <gtest/gtest.h>

#include <QGraphicsScene>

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

}  // namespace
}  // namespace tarvik::kgraph::ui
