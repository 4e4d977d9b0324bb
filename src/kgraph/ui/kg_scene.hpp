// The graph's QGraphicsScene, built from a Drawing (kgraph/drawing.hpp) and indexed by node key
// so that a drag touches only what it moves.
//
// Items nest like the code: a module bubble holds its class circles and function circles as
// child items, a class circle its method circles, and each circle its label. Moving a bubble
// therefore moves everything inside it with one setPos, and a drag step costs the moved root
// item plus the lines that end among the moved nodes, whatever the module's size. Lines are
// drawn below every circle, so circles cover their ends. Bubbles, and the groups of
// lines that leave them, are gathered by the cell of a coarse grid they fall in, so that a
// repaint of a corner of a large graph skips every other cell with one test each.
//
// The lines that leave one module are drawn by one item (LineBundle) in a few batched calls,
// each line cut to the repainted rectangle first: zoomed in, most lines on screen are long ones
// that cross the view, and one item per line cost a bounds test, a transform and a stroke
// clipped by the toolkit for every such line on every repaint.
//
// Labels ignore the view's scaling: zooming changes distances and radii, never the text size.
// So a label is drawn only while it fits the room its node has on screen (a bubble's or class's
// width, a function's distance to its nearest sibling): zoomed out, names would cover each
// other and the circles they name.
//
// Level of detail, so that ten thousand modules paint as fast as ten: a module's contents and
// the lines that leave it hang below one item each, which is hidden while the module is smaller
// on screen than DETAIL_PX. Zoomed out, a repaint visits the bubbles only; zoomed in, the
// contents and lines of modules off screen are skipped by their item's bounds.
//
// Zoomed out further, a bubble is a dot a few pixels across, and a repaint that visits ten
// thousand items spends most of its time in the toolkit's bookkeeping per item rather than in
// drawing. So a bubble smaller than DOT_PX is hidden and drawn by one item for all such dots
// (ModuleDots), in a batch per colour; the view finds a dotted module for a press or a hover
// through dot_at(). A zoom step touches only the modules whose state it changes: each module's
// switching zooms are kept sorted, and a step visits those between the old zoom and the new.
#pragma once

#include "kgraph/drawing.hpp"

#include <QColor>
#include <QFont>
#include <QLineF>
#include <QPointF>
#include <QRectF>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class QGraphicsItem;
class QGraphicsScene;

namespace tarvik::kgraph::ui {

class DetailItem;
class GroupItem;
class LineBundle;
class ModuleDots;

// A module's bubble radius on screen, in pixels, from which its contents and lines are drawn.
inline constexpr double DETAIL_PX = 40;
// A module's bubble radius on screen, in pixels, below which it is drawn as a dot.
inline constexpr double DOT_PX = 2.5;

struct SceneNode {
    QGraphicsItem* circle = nullptr;
    QGraphicsItem* label = nullptr;
    DetailItem* detail = nullptr;  // modules: the item holding their classes and functions
    GroupItem* group = nullptr;    // modules: the item holding the lines that start inside them
    GroupItem* tile = nullptr;     // modules: the grid cell's item holding the bubble
    NodeKind kind = NodeKind::Module;
    int module = 0;
    double r = 0;
    std::vector<int> lines;  // indexes into the scene's lines with an end at this node
    // Modules: what the current zoom shows, kept here so that a zoom step need not ask the items.
    bool detailed = true, named = true, dotted = false;
};

struct SceneLine {
    std::string source, target;
    bool import = false;
    QLineF line;
    LineBundle* bundle = nullptr;  // the item that draws it, with the other lines of its module
    bool highlighted = false;
    unsigned stamp = 0;  // last drag step that redrew it
};

// What a press on a circle or a label means: the node it stands for. Lines are never pressed.
class NodeItem;

class KGScene {
public:
    KGScene(QGraphicsScene* scene, QColor label_colour);

    // Clears the scene and draws the drawing.
    void build(const Drawing& drawing);
    void clear();

    QGraphicsScene* scene() const { return _scene; }
    const SceneNode* node(const std::string& key) const;
    const std::vector<SceneLine>& lines() const { return _lines; }
    // The line is drawn at the current zoom (its module's contents are).
    static bool line_shown(const SceneLine& line);
    // Module keys in drawing order (the order presses try bubbles in).
    const std::vector<std::string>& modules() const { return _modules; }

    // The node key an item stands for (its own data, or its label's circle), or "".
    static std::string key_of(const QGraphicsItem* item);
    static std::optional<NodeKind> kind_of(const QGraphicsItem* item);

    // Moves the root item of a drag by `delta` (its nested items follow) and redraws every line
    // with an end among `moved`, from `positions` (already updated by the caller).
    void move(const std::string& root, const std::vector<std::string>& moved, QPointF delta,
              const std::map<std::string, Point>& positions);

    // Draws the lines of one node brighter (hover, selection); "" restores them.
    void highlight(const std::string& key);

    // The view's scale changed: labels and levels of detail follow it.
    void set_zoom(double zoom);
    // Off: every module's contents are drawn at every zoom (what the benchmark compares with).
    void set_level_of_detail(bool on) {
        _lod = on;
        _apply_all();
    }
    double zoom() const { return _zoom; }
    // The label of a node is drawn (and can be pressed) at the current zoom.
    bool label_shown(const std::string& key) const;
    // The module's classes, functions and lines are drawn at the current zoom.
    bool detail_shown(const std::string& module_key) const;
    // The scene rectangle of every bubble as it now stands (drags included): what "Fit all" shows.
    QRectF bounds() const;
    // The module drawn as a dot nearest to a scene point, within `slack` scene units of its
    // bubble: its (hidden) bubble item, or null.
    QGraphicsItem* dot_at(QPointF scene_pos, double slack) const;
    // The module is drawn as a dot at the current zoom.
    bool dotted(const std::string& module_key) const;

    // Advance of each ASCII character per label font: identifiers and file names are nearly
    // always ASCII, and summing a table is far cheaper than shaping every label at build time.
    struct Metrics {
        QFont font;
        double ascii[128] = {};
        double height = 0;
        double fallback = 0;  // for any other character
        explicit Metrics(QFont f);
        double width(const QString& text) const;
    };

private:
    void _apply(std::size_t module_index);
    void _apply_all();

    QGraphicsScene* _scene;
    QColor _label_colour;
    Metrics _module_font, _class_font, _function_font;
    std::unordered_map<std::string, SceneNode> _nodes;
    std::vector<SceneLine> _lines;
    std::vector<std::string> _modules;
    std::vector<SceneNode*> _module_nodes;  // the same, by module index
    // The zooms at which a module's detail, dot or name switches, ascending, with the module's
    // index: a zoom step applies only those between its old and new zoom.
    std::vector<std::pair<double, int>> _switches;
    ModuleDots* _dots = nullptr;
    std::string _highlighted;
    unsigned _stamp = 0;
    double _zoom = 1;
    bool _lod = true;
};

}  // namespace tarvik::kgraph::ui
