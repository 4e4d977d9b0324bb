// What a left-button press on the graph means, and the moves that follow it.
//
// A press on a function or method circle (or its name) drags that circle alone; on a class's
// outline or name, the class with its methods; on a bubble's outline or name, the whole module.
// A press on nothing that decides (the empty inside of a bubble or of a class circle, or a line)
// drags the first module, in drawing order, whose bubble contains the point. Anywhere else the
// press pans the view, which is the view's business, not this class's.
//
// Each move step shifts the positions of the dragged keys and asks the scene to move one root
// item and redraw the lines that end among them; the layout is never recomputed.
#pragma once

#include "kgraph/ui/kg_scene.hpp"

#include <QPointF>

#include <map>
#include <string>
#include <vector>

class QGraphicsItem;

namespace tarvik::kgraph::ui {

class KGDrag {
public:
    KGDrag(KGScene& scene, std::map<std::string, Point>& positions) : _scene(scene), _positions(positions) {}

    // The keys that move with a node: a function alone, a class with its methods, a module with
    // everything in it. `positions` is sorted, so each is one range.
    static std::vector<std::string> keys_for(NodeKind kind, const std::string& key,
                                             const std::map<std::string, Point>& positions);

    // `item` is the topmost item under the pointer (null when none). True when a drag started;
    // false means the press should pan.
    bool press(QPointF scene_pos, const QGraphicsItem* item);
    void move(QPointF scene_pos);
    // Ends the press; true when it moved something (the arrangement then wants saving).
    bool release();

    const KGScene& scene() const { return _scene; }
    bool active() const { return !_root.empty(); }
    const std::string& root() const { return _root; }
    const std::vector<std::string>& keys() const { return _keys; }

private:
    KGScene& _scene;
    std::map<std::string, Point>& _positions;
    std::string _root;
    std::vector<std::string> _keys;
    QPointF _last;
    bool _moved = false;
};

}  // namespace tarvik::kgraph::ui
