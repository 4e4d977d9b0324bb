/*
 * Turns a left press into a drag of a node and everything it contains, then applies pointer moves
 * to the caller's positions map in place. press chooses the root and the keys that move with it,
 * move shifts those keys by the pointer's step since the last event, and release reports whether
 * anything moved and resets the drag.
 */
#include "kgraph/ui/kg_drag.hpp"

#include <QGraphicsItem>

#include <cmath>

namespace tarvik::kgraph::ui {

namespace {

void append_range(const std::map<std::string, Point>& positions, const std::string& prefix,
                  std::vector<std::string>& out) {
    // The map is sorted, so keys sharing the prefix form one run from lower_bound. For a class
    // "m::A" with prefix "m::A.", this takes "m::A.run" but not "m::AB".
    for (auto it = positions.lower_bound(prefix); it != positions.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it)
        out.push_back(it->first);
}

}  // namespace

std::vector<std::string> KGDrag::keys_for(NodeKind kind, const std::string& key,
                                          const std::map<std::string, Point>& positions) {
    // The pressed node's own key is always first, and a function gets only itself.
    std::vector<std::string> keys{key};
    if (kind == NodeKind::Class) append_range(positions, key + ".", keys);
    if (kind == NodeKind::Module) append_range(positions, key + "::", keys);
    return keys;
}

bool KGDrag::press(QPointF scene_pos, const QGraphicsItem* item) {
    // The state is cleared first, so a press that finds nothing leaves the drag inactive.
    _root.clear();
    _keys.clear();
    _moved = false;
    _last = scene_pos;
    std::string key = KGScene::key_of(item);
    std::optional<NodeKind> kind = KGScene::kind_of(item);
    if (key.empty() || !kind) {
        kind.reset();
        for (const std::string& m : _scene.modules()) {
            const SceneNode* n = _scene.node(m);
            auto p = _positions.find(m);
            if (!n || p == _positions.end()) continue;
            // Hit if the press lies within the bubble's radius of its centre. For example, with
            // centre (0,0) and r 50, a press at (30,40) is at distance 50 and counts.
            if (std::hypot(scene_pos.x() - p->second.x, scene_pos.y() - p->second.y) <= n->r) {
                key = m;
                kind = NodeKind::Module;
                break;
            }
        }
    }
    if (!kind) return false;
    _root = key;
    _keys = keys_for(*kind, key, _positions);
    return true;
}

void KGDrag::move(QPointF scene_pos) {
    if (_root.empty()) return;
    const QPointF delta = scene_pos - _last;
    _last = scene_pos;
    // A press that does not move never sets _moved, so a plain click asks for no save.
    if (delta.isNull()) return;
    for (const std::string& k : _keys) {
        auto it = _positions.find(k);
        if (it == _positions.end()) continue;
        it->second.x += delta.x();
        it->second.y += delta.y();
    }
    // The positions are updated before this call, because the scene rebuilds line endpoints from
    // them.
    _scene.move(_root, _keys, delta, _positions);
    _moved = true;
}

bool KGDrag::release() {
    const bool moved = _moved;
    _root.clear();
    _keys.clear();
    _moved = false;
    return moved;
}

}  // namespace tarvik::kgraph::ui
