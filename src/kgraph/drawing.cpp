/*
 * Turns a computed layout into a Drawing, writes it as SVG, and saves and restores node positions
 * as JSON. build_drawing walks the modules, emitting each module node, then its classes each
 * followed by their methods, then its free functions, all tagged with the module's ordinal.
 * Positions come from the position map, with the layout geometry as the fallback. project_drawing
 * chains the layout, the saved positions laid over it by read_saved_layout, and build_drawing for
 * one project folder.
 */
#include "kgraph/drawing.hpp"

#include "kgraph/json_object.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace fs = std::filesystem;

namespace tarvik::kgraph {

namespace {

constexpr double SVG_MARGIN = 40;

Point at(const std::map<std::string, Point>& positions, const std::string& key, Point fallback) {
    auto it = positions.find(key);
    return it == positions.end() ? fallback : it->second;
}

void num(std::string& out, double v) {
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%.2f", v);
    // "12.50" -> "12.5", "12.00" -> "12": shorter files, same picture.
    while (n > 0 && buf[n - 1] == '0') --n;
    if (n > 0 && buf[n - 1] == '.') --n;
    // A small negative prints as "-0.00", which trims to "-0"; it is written as "0".
    if (n == 2 && buf[0] == '-' && buf[1] == '0') {
        buf[0] = '0';
        n = 1;
    }
    out.append(buf, static_cast<std::size_t>(n));
}

// XML text: markup characters escaped, and the control characters XML 1.0 forbids dropped
// (a file name may hold them; the document must still parse).
void xml_text(std::string& out, std::string_view s) {
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            // Bytes at or above 0x20 pass through unchanged, UTF-8 sequences included; of the
            // control characters only tab and newline survive, so a carriage return is dropped.
            if (c >= 0x20 || c == '\t' || c == '\n') out += ch;
        }
    }
}

bool is_pair(const Json& v) { return v.is_array() && v.size() == 2 && v[0].is_number() && v[1].is_number(); }

double round1(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

Point DrawNode::label_pos() const {
    switch (kind) {
    // Module and class labels sit inside their circle near its top: a module of radius 100 centred
    // at y 500 puts its label at y 414, while function labels sit just below their small circle.
    case NodeKind::Module: return {center.x, center.y - r + 14};
    case NodeKind::Class: return {center.x, center.y - r + 10};
    case NodeKind::Function: break;
    }
    return {center.x, center.y + R_FN + 7};
}

Drawing build_drawing(const Layout& layout, const std::map<std::string, Point>& positions, const EdgeSet& edges) {
    Drawing d;
    for (const Edge& e : edges) {
        auto a = positions.find(e.source);
        auto b = positions.find(e.target);
        // An edge whose end has no position is dropped, although a node missing from the map still
        // gets a fallback position below.
        if (a == positions.end() || b == positions.end()) continue;
        d.edges.push_back({e.source, e.target, e.kind == EDGE_IMPORT, a->second, b->second});
    }
    int index = 0;
    for (const ModuleGeometry& m : layout.geometry) {
        // module_nodes records where each module's node lands in nodes; its classes and functions
        // follow it there.
        d.module_nodes.push_back(d.nodes.size());
        d.nodes.push_back({NodeKind::Module, m.key, m.key, at(positions, m.key, m.center), m.R, index});
        for (const ClassGeometry& c : m.classes) {
            const std::string ckey = node_key(m.key, c.name);
            d.nodes.push_back({NodeKind::Class, ckey, c.name, at(positions, ckey, c.c), c.r, index});
            for (const auto& [method, p] : c.methods) {
                // A method's key is its class's key with a dot and the method name appended.
                const std::string mkey = ckey + "." + method;
                d.nodes.push_back({NodeKind::Function, mkey, method, at(positions, mkey, p), R_FN, index});
            }
        }
        for (const auto& [fn, p] : m.functions) {
            const std::string fkey = node_key(m.key, fn);
            d.nodes.push_back({NodeKind::Function, fkey, fn, at(positions, fkey, p), R_FN, index});
        }
        ++index;
    }
    return d;
}

std::string drawing_svg(const Drawing& drawing, const std::string& label_colour) {
    double x0 = 0, y0 = 0, x1 = 400, y1 = 300;  // an empty graph still gives a small canvas
    if (!drawing.nodes.empty()) {
        x0 = y0 = std::numeric_limits<double>::max();
        x1 = y1 = std::numeric_limits<double>::lowest();
        for (const DrawNode& n : drawing.nodes) {
            x0 = std::min(x0, n.center.x - n.r);
            y0 = std::min(y0, n.center.y - n.r);
            x1 = std::max(x1, n.center.x + n.r);
            // A function's label is drawn below its circle, so its box reaches a further R_FN
            // down.
            y1 = std::max(y1, n.center.y + n.r + (n.kind == NodeKind::Function ? R_FN : 0));
        }
        // For example, a single module of radius 100 at the origin spans -100 to 100, and the
        // 40-unit margin makes the canvas 280 by 280, starting at -140.
        x0 -= SVG_MARGIN;
        y0 -= SVG_MARGIN;
        x1 += SVG_MARGIN;
        y1 += SVG_MARGIN;
    }
    std::string out;
    out.reserve(256 + drawing.edges.size() * 110 + drawing.nodes.size() * 260);
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"";
    num(out, x1 - x0);
    out += "\" height=\"";
    num(out, y1 - y0);
    out += "\" viewBox=\"";
    for (double v : {x0, y0, x1 - x0, y1 - y0}) {
        num(out, v);
        out += ' ';
    }
    // The loop leaves a space after the fourth number, which is overwritten here with the closing
    // quote.
    out.back() = '"';
    out += ">\n<rect x=\"";
    num(out, x0);
    out += "\" y=\"";
    num(out, y0);
    out += "\" width=\"";
    num(out, x1 - x0);
    out += "\" height=\"";
    num(out, y1 - y0);
    out += "\" fill=\"";
    out += CANVAS_BG;
    out += "\"/>\n<g fill=\"none\" stroke-width=\"1\">\n";
    // Edges are written before the nodes, so circles and labels paint over the lines.
    for (const DrawEdge& e : drawing.edges) {
        out += "<line x1=\"";
        num(out, e.a.x);
        out += "\" y1=\"";
        num(out, e.a.y);
        out += "\" x2=\"";
        num(out, e.b.x);
        out += "\" y2=\"";
        num(out, e.b.y);
        out += "\" stroke=\"";
        out += e.import ? EDGE_IMPORT_COLOUR : EDGE_CALL_COLOUR;
        out += e.import ? "\" stroke-dasharray=\"4 4\"/>\n" : "\"/>\n";
    }
    out += "</g>\n<g font-family=\"'Segoe UI', 'DejaVu Sans', sans-serif\" text-anchor=\"middle\" "
           "dominant-baseline=\"central\">\n";
    for (const DrawNode& n : drawing.nodes) {
        const char* colour = n.colour();
        out += "<circle cx=\"";
        num(out, n.center.x);
        out += "\" cy=\"";
        num(out, n.center.y);
        out += "\" r=\"";
        num(out, n.r);
        out += "\" stroke=\"";
        out += colour;
        switch (n.kind) {
        case NodeKind::Module: out += "\" stroke-width=\"2\" fill=\"none\"/>\n"; break;
        case NodeKind::Class: out += "\" stroke-width=\"1\" fill=\"none\"/>\n"; break;
        case NodeKind::Function:
            // Function circles are filled with the canvas colour, hiding any line that passes
            // beneath them; module and class circles stay hollow.
            out += "\" stroke-width=\"1\" fill=\"";
            out += CANVAS_BG;
            out += "\"/>\n";
            break;
        }
        const Point lp = n.label_pos();
        out += "<text x=\"";
        num(out, lp.x);
        out += "\" y=\"";
        num(out, lp.y);
        switch (n.kind) {
        case NodeKind::Module:
            out += "\" font-size=\"10pt\" font-weight=\"bold\" fill=\"";
            out += colour;
            break;
        case NodeKind::Class:
            out += "\" font-size=\"8pt\" font-weight=\"bold\" fill=\"";
            // The caller's colour text is escaped, since it goes into an attribute as given.
            xml_text(out, label_colour);
            break;
        case NodeKind::Function:
            out += "\" font-size=\"7pt\" fill=\"";
            xml_text(out, label_colour);
            break;
        }
        out += "\">";
        xml_text(out, n.label);
        out += "</text>\n";
    }
    out += "</g>\n</svg>\n";
    return out;
}

std::size_t overlay_layout(const Json& saved, std::map<std::string, Point>& positions) {
    if (!saved.is_object()) return 0;
    std::size_t taken = 0;
    for (auto it = saved.begin(); it != saved.end(); ++it) {
        // Only keys already in positions are taken, so saved entries for vanished nodes are
        // ignored and new nodes keep their computed place; the count is of entries applied.
        if (!is_pair(it.value())) continue;
        auto pos = positions.find(it.key());
        if (pos == positions.end()) continue;
        pos->second = {it.value()[0].get<double>(), it.value()[1].get<double>()};
        ++taken;
    }
    return taken;
}

Json layout_json(const Drawing& drawing) {
    JsonObjectBuilder out(drawing.nodes.size());
    // Coordinates are rounded to one decimal, so a reload restores each position to within 0.05.
    for (const DrawNode& n : drawing.nodes) out.set(n.key, Json::array({round1(n.center.x), round1(n.center.y)}));
    return out.take();
}

std::size_t read_saved_layout(JsonStateFile& file, std::map<std::string, Point>& positions) {
    // The loader is given a check that accepts only a JSON object; when it yields nothing, no
    // position changes and the count is 0.
    auto doc = file.load([](const Json& d) { return d.is_object(); });
    return doc ? overlay_layout(*doc, positions) : 0;
}

Drawing project_drawing(const std::string& project_folder, const Graph& graph, const EdgeSet& edges) {
    const Layout layout = compute_layout(graph, &edges);
    // The layout's positions are copied so saved ones can overwrite them, while the layout's
    // geometry still supplies the computed fallbacks.
    std::map<std::string, Point> positions = layout.positions;
    JsonStateFile file((fs::path(project_folder) / LAYOUT_FILE).string());
    read_saved_layout(file, positions);
    return build_drawing(layout, positions, edges);
}

}  // namespace tarvik::kgraph
