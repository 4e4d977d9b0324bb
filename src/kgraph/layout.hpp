// Nested-circle layout: each module a bubble, its top-level classes and module-level functions
// on a ring inside it, each class's methods on a ring inside the class.
//
// A pure function of the graph and the edges, computed without a GUI. Nothing here iterates a
// hashed container or reads a clock, so the same graph order and edges give the same doubles
// on every run. Units that call each other are put next to each other on their ring (a greedy
// chain, quadratic per ring) so that call lines stay short.
//
// Coordinates are canvas pixels, x to the right, y downward.
#pragma once

#include "kgraph/edges.hpp"
#include "kgraph/graph.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::kgraph {

inline constexpr double R_FN = 11;                  // a function or method circle as drawn
inline constexpr double FN_UNIT_RADIUS = R_FN + 4;  // a module function's room on its ring
inline constexpr double EMPTY_MODULE_RADIUS = 60;
inline constexpr double RING_CLEARANCE = 30;
inline constexpr double RING_SPACING = 1.7;
inline constexpr double BUBBLE_MARGIN = 26;
inline constexpr double GRID_ORIGIN = 80;
inline constexpr double GRID_GAP = 70;

// 30 + 9 * sqrt(max(methods, 1)).
double class_radius(std::size_t methods);
// max(class radius - R_FN - 10, 0.45 * class radius).
double method_ring(double class_r);

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// A direct member of a module's bubble: kind 'C' (top-level class) or 'F' (module function).
// Ordered by kind first (classes before functions), then name by code point.
struct Unit {
    char kind = 'F';
    std::string name;
    auto operator<=>(const Unit&) const = default;
    bool operator==(const Unit&) const = default;
};

// Symmetric weights: w[a][b] == w[b][a] == number of edges between a and b.
template <class T> using Weights = std::map<T, std::map<T, int>>;

struct Adjacency {
    std::map<std::string, Weights<Unit>> units;                                  // by module key
    std::map<std::pair<std::string, std::string>, Weights<std::string>> methods;  // by (module, class)
};

// Unit weights per module and method weights per class, from edges of any kind.
Adjacency _adjacency(const Graph& graph, const EdgeSet& edges);

// Ring order: sorted order when there are fewer than three items or no weights; else a greedy
// chain that starts at the heaviest item and always continues with the item most bound to the
// one placed last.
std::vector<Unit> _chain(std::vector<Unit> items, const Weights<Unit>* weights);
std::vector<std::string> _chain(std::vector<std::string> items, const Weights<std::string>* weights);

struct ClassGeometry {
    std::string name;
    Point c;
    double r = 0;
    std::vector<std::pair<std::string, Point>> methods;  // ring order
};

struct ModuleGeometry {
    std::string key;
    Point center;
    double R = 0;
    std::vector<ClassGeometry> classes;                    // ring order
    std::vector<std::pair<std::string, Point>> functions;  // ring order
};

struct Layout {
    std::vector<ModuleGeometry> geometry;  // graph order
    // Centre of every node by node key (modules, classes, methods, module functions).
    std::map<std::string, Point> positions;

    // {module key: {"center": [x, y], "R": r, "classes": {name: {"c": [x, y], "r": r}},
    //  "functions": {name: [x, y]}}}
    Json geometry_json() const;
    // {node key: {"center": [x, y], "r": radius as drawn}} in graph and ring order; methods and
    // functions have radius R_FN.
    Json nodes_json() const;
};

// `edges` may be null (no weights: every ring in sorted order).
Layout compute_layout(const Graph& graph, const EdgeSet* edges);

}  // namespace tarvik::kgraph
