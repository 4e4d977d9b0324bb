// The graph's picture, free of any toolkit: which circles, lines and labels go where and in
// which colour. The window's scene and the SVG writer both draw from this one description, so
// the window's vector snapshot and `tarvik-cli graph --svg` are the same drawing.
//
// Also here: the per-project arrangement file kg_layout.json (node key -> [x, y]), which the
// window writes after a drag and the command line reads to draw what the user arranged.
#pragma once

#include "kgraph/edges.hpp"
#include "kgraph/layout.hpp"
#include "kgraph/state_file.hpp"

#include <array>
#include <map>
#include <string>
#include <vector>

namespace tarvik::kgraph {

inline constexpr const char* LAYOUT_FILE = "kg_layout.json";

inline constexpr const char* CANVAS_BG = "#1e1f22";          // also the fill of function circles
inline constexpr const char* EDGE_CALL_COLOUR = "#7a7e85";    // solid
inline constexpr const char* EDGE_IMPORT_COLOUR = "#3574f0";  // dashed 4 on, 4 off
inline constexpr const char* DEFAULT_LABEL_COLOUR = "#bbbbbb";
inline constexpr std::array<const char*, 8> PALETTE{"#3574f0", "#6aab73", "#cf8e6d", "#c77dbb",
                                                    "#2aacb8", "#f0a732", "#f75464", "#9aa7ff"};

// Label fonts (family "Segoe UI"): module 10 bold, class 8 bold, function 7.
inline constexpr int MODULE_FONT_PT = 10;
inline constexpr int CLASS_FONT_PT = 8;
inline constexpr int FUNCTION_FONT_PT = 7;

enum class NodeKind { Module, Class, Function };

struct DrawNode {
    NodeKind kind = NodeKind::Module;
    std::string key;    // node key
    std::string label;  // module key, class name, or function/method name
    Point center;
    double r = 0;
    int module = 0;     // index of the module in geometry order: colour and hit-test order

    // Where the label's centre goes: inside the top of a bubble or class, below a function.
    Point label_pos() const;
    const char* colour() const { return PALETTE[static_cast<std::size_t>(module) % PALETTE.size()]; }
};

struct DrawEdge {
    std::string source, target;
    bool import = false;
    Point a, b;
};

struct Drawing {
    std::vector<DrawEdge> edges;  // drawn first, so circles cover their ends
    // Per module: the bubble, then each class followed by its methods, then the functions.
    std::vector<DrawNode> nodes;
    // Index into nodes of each module's bubble, in module order.
    std::vector<std::size_t> module_nodes;
};

// The picture for these positions (the computed ones with the user's arrangement laid over):
// radii and ring membership come from the layout, centres from `positions`. Edges with an end
// that has no position are left out.
Drawing build_drawing(const Layout& layout, const std::map<std::string, Point>& positions, const EdgeSet& edges);

// SVG 1.1 text of the whole drawing on the canvas colour, with a margin around it.
std::string drawing_svg(const Drawing& drawing, const std::string& label_colour = DEFAULT_LABEL_COLOUR);

// ---- kg_layout.json ----

// Lays the saved pairs over `positions` for keys that exist there; other keys and entries
// that are not two numbers are ignored. Returns how many were taken.
std::size_t overlay_layout(const Json& saved, std::map<std::string, Point>& positions);
// {node key: [x, y]} rounded to one decimal, in drawing order (graph and ring order).
Json layout_json(const Drawing& drawing);

// Reads kg_layout.json of the project and lays it over `positions`. A damaged file is left
// for `file` to set aside on its first write.
std::size_t read_saved_layout(JsonStateFile& file, std::map<std::string, Point>& positions);

// The computed layout of graph and edges with the project's saved arrangement laid over it,
// drawn: what the window shows when it opens.
Drawing project_drawing(const std::string& project_folder, const Graph& graph, const EdgeSet& edges);

}  // namespace tarvik::kgraph
