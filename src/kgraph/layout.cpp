/*
 * Places every node in nested circles. For each module, in graph order, the top-level classes and
 * module functions become units. The units are ordered by the greedy chain over the module's unit
 * weights from _adjacency, a ring is sized from their diameters, and the bubble around that ring
 * is set on a row-by-row grid. Each class's methods are chained over per-class weights onto an
 * inner ring. Results are kept both as ModuleGeometry records in graph order and as a flat
 * positions map by node key; geometry_json and nodes_json read only the records.
 */
#include "kgraph/layout.hpp"

#include "kgraph/json_object.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <unordered_map>

namespace tarvik::kgraph {

namespace {

constexpr double PI = std::numbers::pi;

// Sorting first makes ties resolve the same way on every run and lets neighbours be found by
// binary search. Example with items A, B, C, D and weights A–C 3, C–D 2, B–D 1: the totals are A
// 3, B 1, C 5, D 3, so the chain starts at C. It takes A (3 beats 2), finds no unplaced neighbour
// of A and falls back to B, the lowest unplaced item, then takes D: C, A, B, D.
template <class T> std::vector<T> chain_impl(std::vector<T> items, const Weights<T>* weights) {
    std::sort(items.begin(), items.end());
    if (items.size() < 3 || !weights || weights->empty()) return items;
    const std::size_t n = items.size();

    // Each item's weights as (item index, weight) in item order, so that a step of the chain
    // looks only at the last placed item's neighbours: comparing it against every unplaced
    // item made a ring of n units cost n^2 (minutes for a module of many small functions).
    // Equal items share a row, as a lookup by value would give them.
    std::vector<std::vector<std::pair<std::size_t, int>>> rows(n);
    // A total sums the item's whole weight entry, weights toward names absent from items included;
    // totals only choose the starting item.
    std::vector<long> totals(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && items[i] == items[i - 1]) {
            rows[i] = rows[i - 1];
            totals[i] = totals[i - 1];
            continue;
        }
        auto it = weights->find(items[i]);
        if (it == weights->end()) continue;
        for (const auto& [other, w] : it->second) {
            totals[i] += w;
            // Binary search over the sorted items: every copy of `other` gets its own entry, and a
            // name absent from items adds none.
            auto lo = std::lower_bound(items.begin(), items.end(), other);
            for (; lo != items.end() && *lo == other; ++lo) rows[i].emplace_back(static_cast<std::size_t>(lo - items.begin()), w);
        }
    }

    // Heaviest first; among equal totals the one that sorts last.
    std::size_t first = 0;
    // Starting below zero lets an item with total 0 still be chosen, and >= moves the choice to
    // the later index on ties.
    long best_total = -1;
    for (std::size_t i = 0; i < n; ++i) {
        if (totals[i] >= best_total) {
            best_total = totals[i];
            first = i;
        }
    }

    std::vector<T> out;
    out.reserve(n);
    std::vector<bool> used(n, false);
    // Placed items never become free again, so this index only moves forward and the fallback
    // scans the list once over the whole chain.
    std::size_t lowest_free = 0;  // every item below it is placed
    std::size_t last = first;
    for (;;) {
        out.push_back(items[last]);
        used[last] = true;
        if (out.size() == n) break;
        // Most bound to the last placed; among equal weights (zero too) the one that sorts first.
        std::size_t pick = n;
        int best = 0;
        for (const auto& [j, w] : rows[last])
            if (!used[j] && w > best) {
                best = w;
                pick = j;
            }
        // No unplaced neighbour with positive weight: continue with the first unplaced item in
        // sorted order. The scan stops because out holds fewer than n items here, so at least one
        // item is unused.
        if (pick == n) {
            while (used[lowest_free]) ++lowest_free;
            pick = lowest_free;
        }
        last = pick;
    }
    return out;
}

// With n = 4, i = 0 gives angle -π/2, the point (cx, cy - ring), and i = 1 gives angle 0, the
// point (cx + ring, cy), to the right.
Point on_ring(Point centre, double ring, std::size_t i, std::size_t n) {
    // First item straight above the centre, the others clockwise on screen (y grows downward).
    const double angle = 2 * PI * static_cast<double>(i) / static_cast<double>(n) - PI / 2;
    return {centre.x + ring * std::cos(angle), centre.y + ring * std::sin(angle)};
}

Json point_json(Point p) { return Json::array({p.x, p.y}); }

}  // namespace

// Zero methods count as one, so the smallest radius is 39; four methods give 30 + 9 * 2 = 48.
double class_radius(std::size_t methods) {
    return 30 + 9 * std::sqrt(static_cast<double>(std::max<std::size_t>(methods, 1)));
}

// For a class radius of 48 the ring is max(48 - 11 - 10, 21.6) = 27, so a method circle of radius
// R_FN on it ends 10 px inside the class outline.
double method_ring(double class_r) { return std::max(class_r - R_FN - 10, 0.45 * class_r); }

std::vector<Unit> _chain(std::vector<Unit> items, const Weights<Unit>* weights) {
    return chain_impl(std::move(items), weights);
}

std::vector<std::string> _chain(std::vector<std::string> items, const Weights<std::string>* weights) {
    return chain_impl(std::move(items), weights);
}

// Keys split at the first "::" into module and dotted name. Only edges with both ends in one
// module and below module level count. A unit edge counts when the ends lie in different units. A
// method edge counts when both ends have a dot, share the top segment and differ in the rest.
// Calls within one unit and self-calls therefore add nothing at their level.
Adjacency _adjacency(const Graph& graph, const EdgeSet& edges) {
    Adjacency adj;
    // Class names per module, for telling a class's unit from a function's.
    std::unordered_map<std::string_view, std::set<std::string_view>> classes_of;
    for (const GraphModule& m : graph.modules) {
        auto& names = classes_of[m.key];
        for (const GraphClass& c : m.classes) names.insert(c.name);
    }

    struct End {
        std::string_view module, dotted, top, rest;
    };
    auto end_of = [](std::string_view key) {
        End e;
        auto sep = key.find("::");
        if (sep == std::string_view::npos) {
            e.module = key;
            return e;
        }
        e.module = key.substr(0, sep);
        e.dotted = key.substr(sep + 2);
        auto dot = e.dotted.find('.');
        e.top = e.dotted.substr(0, dot);
        if (dot != std::string_view::npos) e.rest = e.dotted.substr(dot + 1);
        return e;
    };
    // A top segment is a class unit only when the same module declares a class of that name; any
    // other dotted name, such as "f.inner", falls under the function unit f.
    auto unit_of = [&](const End& e) {
        auto it = classes_of.find(e.module);
        bool is_class = it != classes_of.end() && it->second.count(e.top);
        return Unit{is_class ? 'C' : 'F', std::string(e.top)};
    };

    for (const Edge& edge : edges) {
        const End a = end_of(edge.source), b = end_of(edge.target);
        if (a.module != b.module || a.dotted.empty() || b.dotted.empty()) continue;
        const Unit ua = unit_of(a), ub = unit_of(b);
        if (ua != ub) {
            auto& w = adj.units[std::string(a.module)];
            ++w[ua][ub];
            ++w[ub][ua];
        }
        const bool both_methods = a.dotted.find('.') != std::string_view::npos &&
                                  b.dotted.find('.') != std::string_view::npos;
        if (both_methods && a.top == b.top && a.rest != b.rest) {
            auto& w = adj.methods[{std::string(a.module), std::string(a.top)}];
            ++w[std::string(a.rest)][std::string(b.rest)];
            ++w[std::string(b.rest)][std::string(a.rest)];
        }
    }
    return adj;
}

// Bubbles go left to right, ceil(sqrt(module count)) per row. Each new row starts below the
// tallest bubble of the previous row plus GRID_GAP. With 10 modules per_row is 4, giving rows of
// 4, 4 and 2.
Layout compute_layout(const Graph& graph, const EdgeSet* edges) {
    Layout out;
    const Adjacency adj = edges ? _adjacency(graph, *edges) : Adjacency{};

    const std::size_t n_mods = graph.modules.size();
    const std::size_t per_row =
        std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(std::max<std::size_t>(n_mods, 1))))));
    double x = GRID_ORIGIN, y = GRID_ORIGIN, row_h = 0;
    std::size_t in_row = 0;

    out.geometry.reserve(n_mods);
    for (const GraphModule& m : graph.modules) {
        std::vector<Unit> units;
        std::map<Unit, double> radius;
        std::unordered_map<std::string_view, const GraphClass*> class_named;
        for (const GraphClass& c : m.classes) {
            class_named.try_emplace(c.name, &c);  // the first of a name, as GraphModule::cls finds
            Unit u{'C', c.name};
            radius[u] = class_radius(c.functions.size());
            units.push_back(std::move(u));
        }
        for (const auto& f : m.functions) {
            Unit u{'F', f.first};
            radius[u] = FN_UNIT_RADIUS;
            units.push_back(std::move(u));
        }
        auto wit = adj.units.find(m.key);
        const std::vector<Unit> ring_order = _chain(std::move(units), wit == adj.units.end() ? nullptr : &wit->second);

        double ring = 0, R = EMPTY_MODULE_RADIUS;
        if (!ring_order.empty()) {
            double largest = 0, diameters = 0;
            for (const Unit& u : ring_order) {
                largest = std::max(largest, radius[u]);
                diameters += 2 * radius[u];
            }
            // The ring's circumference must hold RING_SPACING times the sum of unit diameters,
            // hence the division by 2π; the first term keeps the ring from shrinking below the
            // largest unit. Three module functions of radius 15 give 1.7 * 90 / 2π ≈ 24.4, so ring
            // = 15 + 30 = 45 and R = 45 + 15 + 26 = 86.
            ring = std::max(largest + RING_CLEARANCE, RING_SPACING * diameters / (2 * PI));
            R = ring + largest + BUBBLE_MARGIN;
        }

        if (in_row == per_row) {
            x = GRID_ORIGIN;
            y += row_h + GRID_GAP;
            row_h = 0;
            in_row = 0;
        }
        ModuleGeometry g;
        g.key = m.key;
        g.center = {x + R, y + R};
        g.R = R;
        x += 2 * R + GRID_GAP;
        row_h = std::max(row_h, 2 * R);
        ++in_row;

        for (std::size_t i = 0; i < ring_order.size(); ++i) {
            const Unit& u = ring_order[i];
            const Point at = on_ring(g.center, ring, i, ring_order.size());
            if (u.kind == 'F') {
                g.functions.emplace_back(u.name, at);
                continue;
            }
            ClassGeometry cg;
            cg.name = u.name;
            cg.c = at;
            cg.r = radius[u];
            const GraphClass* gc = class_named.at(u.name);
            std::vector<std::string> methods;
            for (const auto& meth : gc->functions) methods.push_back(meth.first);
            auto mit = adj.methods.find({m.key, u.name});
            methods = _chain(std::move(methods), mit == adj.methods.end() ? nullptr : &mit->second);
            // A lone method sits just below the class centre instead of on a ring. A class with no
            // methods gets none, and the ring branch never calls on_ring with n = 0.
            if (methods.size() == 1) {
                cg.methods.emplace_back(methods[0], Point{at.x, at.y + 2});
            } else {
                const double mr = method_ring(cg.r);
                for (std::size_t j = 0; j < methods.size(); ++j)
                    cg.methods.emplace_back(methods[j], on_ring(at, mr, j, methods.size()));
            }
            g.classes.push_back(std::move(cg));
        }

        // Keys are the module key alone, and node_key for classes, Class.method and module
        // functions; a later node with the same key overwrites the earlier position.
        out.positions[g.key] = g.center;
        for (const ClassGeometry& c : g.classes) {
            out.positions[node_key(g.key, c.name)] = c.c;
            for (const auto& [meth, p] : c.methods) out.positions[node_key(g.key, c.name + "." + meth)] = p;
        }
        for (const auto& [fn, p] : g.functions) out.positions[node_key(g.key, fn)] = p;
        out.geometry.push_back(std::move(g));
    }
    return out;
}

Json Layout::geometry_json() const {
    JsonObjectBuilder out(geometry.size());
    for (const ModuleGeometry& g : geometry) {
        JsonObjectBuilder classes(g.classes.size());
        for (const ClassGeometry& c : g.classes) classes.set(c.name, Json{{"c", point_json(c.c)}, {"r", c.r}});
        JsonObjectBuilder functions(g.functions.size());
        for (const auto& [fn, p] : g.functions) functions.set(fn, point_json(p));
        out.set(g.key, Json{{"center", point_json(g.center)}, {"R", g.R}, {"classes", classes.take()},
                            {"functions", functions.take()}});
    }
    return out.take();
}

Json Layout::nodes_json() const {
    std::size_t count = 0;
    for (const ModuleGeometry& g : geometry) {
        count += 1 + g.functions.size();
        for (const ClassGeometry& c : g.classes) count += 1 + c.methods.size();
    }
    JsonObjectBuilder out(count);
    auto put = [&](const std::string& key, Point p, double r) {
        out.set(key, Json{{"center", point_json(p)}, {"r", r}});
    };
    for (const ModuleGeometry& g : geometry) {
        put(g.key, g.center, g.R);
        for (const ClassGeometry& c : g.classes) {
            put(node_key(g.key, c.name), c.c, c.r);
            for (const auto& [meth, p] : c.methods) put(node_key(g.key, c.name + "." + meth), p, R_FN);
        }
        for (const auto& [fn, p] : g.functions) put(node_key(g.key, fn), p, R_FN);
    }
    return out.take();
}

}  // namespace tarvik::kgraph
