// The graph's picture: node order, labels and colours, the saved arrangement laid over the
// computed layout, and the SVG text.
#include "kg_fixture.hpp"
#include "kgraph/drawing.hpp"

#include <gtest/gtest.h>

#include <QXmlStreamReader>

#include <cmath>
#include <map>

namespace tarvik::kgraph::test {
namespace {

using common::dump_json;
using common::parse_json;

// lib.py: class Store (get, put) and function helper; app.py imports it and calls into it.
struct Picture {
    KgProject p{{{"lib.py", "class Store:\n    def get(self):\n        pass\n    def put(self):\n        pass\n\ndef helper():\n    pass\n"},
                 {"app.py", "import lib\n\ndef main():\n    lib.helper()\n"}}};
    // Modules are registered lib.py first, then app.py; the expected node order and module indices
    // below follow that order.
    Graph graph = build_graph(p.registry_in_order({"lib.py", "app.py"}));
    EdgeSet edges = analyze_edges(p.tp.root(), graph);
    Layout layout = compute_layout(graph, &edges);
};

// What parse_svg gathers: a count per element name, the lines with a dash pattern, the text
// contents in document order, and the circle centres.
struct SvgCounts {
    std::map<std::string, int> elements;
    int dashed = 0;
    std::vector<std::string> texts;
    std::vector<std::pair<double, double>> circles;
};

SvgCounts parse_svg(const std::string& text) {
    SvgCounts c;
    QXmlStreamReader xml(QString::fromStdString(text));
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        const std::string name = xml.name().toString().toStdString();
        ++c.elements[name];
        const auto a = xml.attributes();
        if (name == "line" && a.hasAttribute("stroke-dasharray")) ++c.dashed;
        if (name == "circle") c.circles.emplace_back(a.value("cx").toDouble(), a.value("cy").toDouble());
        // readElementText consumes up to the closing tag, so the loop does not meet the text's
        // content again.
        if (name == "text") c.texts.push_back(xml.readElementText().toStdString());
    }
    // EXPECT rather than ASSERT, since gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return c;
}

TEST(KgraphDrawing, NodesNestInDrawingOrderWithLabelsAndColours) {
    Picture pic;
    const Drawing d = build_drawing(pic.layout, pic.layout.positions, pic.edges);
    std::vector<std::string> keys;
    for (const DrawNode& n : d.nodes) keys.push_back(n.key);
    // Each module comes first, then each of its classes followed by that class's methods, then the
    // module's functions.
    EXPECT_EQ(keys, (std::vector<std::string>{"lib.py", "lib.py::Store", "lib.py::Store.get", "lib.py::Store.put",
                                              "lib.py::helper", "app.py", "app.py::main"}));
    // module_nodes indexes d.nodes, so app.py sits at 5 and takes the second palette colour.
    EXPECT_EQ(d.module_nodes, (std::vector<std::size_t>{0, 5}));
    EXPECT_STREQ(d.nodes[5].colour(), PALETTE[1]);

    const DrawNode& module = d.nodes[0];
    // A module's label sits 14 units below the top of its circle and a class's sits 10; a
    // function's sits 18 below its centre.
    EXPECT_EQ(module.label_pos(), (Point{module.center.x, module.center.y - module.r + 14}));
    const DrawNode& cls = d.nodes[1];
    EXPECT_EQ(cls.label, "Store");
    EXPECT_EQ(cls.label_pos(), (Point{cls.center.x, cls.center.y - cls.r + 10}));
    EXPECT_EQ(d.nodes[2].label, "get");
    EXPECT_EQ(d.nodes[2].r, R_FN);
    EXPECT_EQ(d.nodes[2].label_pos(), (Point{d.nodes[2].center.x, d.nodes[2].center.y + 18}));

    ASSERT_EQ(d.edges.size(), 2u);  // (app.py, lib.py, import), (app.py::main, lib.py::helper, call)
    EXPECT_TRUE(d.edges[0].import);
    EXPECT_FALSE(d.edges[1].import);
    // A call edge ends at the callee's layout position.
    EXPECT_EQ(d.edges[1].b, pic.layout.positions.at("lib.py::helper"));
}

TEST(KgraphDrawing, SavedArrangementOverlaysOnlyKnownNodesWithTwoNumbers) {
    Picture pic;
    std::map<std::string, Point> pos = pic.layout.positions;
    // Only lib.py and lib.py::Store are known nodes with two numbers: gone.py is unknown, app.py
    // has one number, main has a string, and helper has a string as its second value.
    const Json saved = parse_json(R"({"lib.py": [1.5, 2], "gone.py": [9, 9], "app.py": [1], "app.py::main": "x",
                                      "lib.py::helper": [3, "4"], "lib.py::Store": [10, 20]})");
    EXPECT_EQ(overlay_layout(saved, pos), 2u);
    EXPECT_EQ(pos.at("lib.py"), (Point{1.5, 2}));
    EXPECT_EQ(pos.at("lib.py::Store"), (Point{10, 20}));
    EXPECT_EQ(pos.at("app.py"), pic.layout.positions.at("app.py"));
    // No entry is added for the unknown gone.py.
    EXPECT_EQ(pos.size(), pic.layout.positions.size());
    // A saved value that is not an object overlays nothing.
    EXPECT_EQ(overlay_layout(parse_json("[1, 2]"), pos), 0u);

    // Written back: every node, one decimal, drawing order.
    pos["lib.py"] = {1.25, 2.04};
    const Json out = layout_json(build_drawing(pic.layout, pos, {}));
    EXPECT_EQ(out.begin().key(), "lib.py");
    // Values are written to one decimal: 1.25 becomes 1.3 and 2.04 becomes 2.0.
    EXPECT_EQ(dump_json(out["lib.py"], -1), "[1.3, 2.0]");
    EXPECT_EQ(out.size(), pos.size());
}

TEST(KgraphDrawing, ProjectDrawingUsesTheSavedFileAndIgnoresADamagedOne) {
    Picture pic;
    // The arrangement is read from kg_layout.json in the project root; app.py is node 5.
    pic.p.tp.write("kg_layout.json", R"({"app.py": [500, 600]})");
    Drawing d = project_drawing(pic.p.tp.root(), pic.graph, pic.edges);
    EXPECT_EQ(d.nodes[5].center, (Point{500, 600}));
    // edges[0] is the import from app.py, so its start point moves with the node.
    EXPECT_EQ(d.edges[0].a, (Point{500, 600})) << "lines follow the arrangement";

    // For cut-off JSON, the computed layout is used instead.
    pic.p.tp.write("kg_layout.json", "{\"app.py\": [500, ");
    d = project_drawing(pic.p.tp.root(), pic.graph, pic.edges);
    EXPECT_EQ(d.nodes[5].center, pic.layout.positions.at("app.py"));
    EXPECT_EQ(pic.p.tp.read("kg_layout.json"), "{\"app.py\": [500, ") << "reading never rewrites";
}

TEST(KgraphDrawing, SvgHoldsEveryCircleLineAndLabelAndParsesWithOddNames) {
    Picture pic;
    const Drawing d = build_drawing(pic.layout, pic.layout.positions, pic.edges);
    const SvgCounts c = parse_svg(drawing_svg(d));
    EXPECT_EQ(c.elements.at("circle"), 7);
    EXPECT_EQ(c.elements.at("line"), 2);
    EXPECT_EQ(c.dashed, 1);
    EXPECT_EQ(c.texts, (std::vector<std::string>{"lib.py", "Store", "get", "put", "helper", "app.py", "main"}));
    // Circle coordinates are written rounded to two decimals.
    EXPECT_DOUBLE_EQ(c.circles[5].first, std::round(pic.layout.positions.at("app.py").x * 100) / 100);

    // Module keys are file names: markup and control characters must not break the document.
    Layout odd;
    odd.geometry.push_back({"a&b<c>\"d\x01.py", {100, 100}, 60, {}, {}});
    const SvgCounts o = parse_svg(drawing_svg(build_drawing(odd, {}, {})));
    // The markup characters come back intact after parsing, and the control character is dropped.
    EXPECT_EQ(o.texts, (std::vector<std::string>{"a&b<c>\"d.py"}));
    EXPECT_EQ(parse_svg(drawing_svg(Drawing{})).elements.at("rect"), 1) << "an empty graph is still a picture";
}

}  // namespace
}  // namespace tarvik::kgraph::test
