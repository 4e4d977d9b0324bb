// The canvas: a QGraphicsView that turns the left button into drags (KGDrag) or panning, the
// wheel into zoom about the pointer, and hovering into a highlighted node.
//
// Zoom is the view's transform: 1.1 per notch away from the user, 0.9 per notch toward. The
// arrangement stays in scene coordinates, so a zoom never rewrites kg_layout.json and a rebuild
// or reopening shows the same picture the user arranged, at full size.
#pragma once

#include "kgraph/ui/kg_drag.hpp"

#include <QGraphicsView>

namespace tarvik::kgraph::ui {

inline constexpr double ZOOM_IN = 1.1;
inline constexpr double ZOOM_OUT = 0.9;

class KGView : public QGraphicsView {
    Q_OBJECT
public:
    KGView(QGraphicsScene* scene, KGDrag& drag, QWidget* parent = nullptr);

    // One wheel step about a point of the viewport (true: away from the user).
    void zoom_step(bool in, QPoint viewport_pos);
    double zoom() const;

    // The topmost node item at a viewport point, or null.
    QGraphicsItem* node_item_at(QPoint viewport_pos) const;

signals:
    // A press that moved something was released.
    void arrangementChanged();
    // Pressed and released on a node without moving it ("" on empty canvas).
    void nodeClicked(const QString& key);
    // The node under the pointer changed ("" when none).
    void hoverChanged(const QString& key);

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    KGDrag& _drag;
    bool _panning = false;
    QPoint _pan_last;
    QString _pressed_key;
    QString _hover;
};

}  // namespace tarvik::kgraph::ui
