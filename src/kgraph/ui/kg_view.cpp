#include "kgraph/ui/kg_view.hpp"

#include <QGraphicsItem>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace tarvik::kgraph::ui {

KGView::KGView(QGraphicsScene* scene, KGDrag& drag, QWidget* parent) : QGraphicsView(scene, parent), _drag(drag) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::ClickFocus);
    setMouseTracking(true);
    setRenderHint(QPainter::Antialiasing);
    setTransformationAnchor(QGraphicsView::NoAnchor);
    setResizeAnchor(QGraphicsView::NoAnchor);
    setViewportUpdateMode(QGraphicsView::SmartViewportUpdate);
    setDragMode(QGraphicsView::NoDrag);
}

double KGView::zoom() const { return transform().m11(); }

QGraphicsItem* KGView::node_item_at(QPoint viewport_pos) const {
    for (QGraphicsItem* item : items(viewport_pos))
        if (KGScene::kind_of(item)) return item;
    return nullptr;
}

void KGView::zoom_step(bool in, QPoint viewport_pos) {
    const double f = in ? ZOOM_IN : ZOOM_OUT;
    // Keep the scene point under the pointer where it is, as the wheel user expects.
    const QPointF anchor = mapToScene(viewport_pos);
    scale(f, f);
    const QPointF moved = mapFromScene(anchor);
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + int(moved.x() - viewport_pos.x()));
    verticalScrollBar()->setValue(verticalScrollBar()->value() + int(moved.y() - viewport_pos.y()));
}

void KGView::mousePressEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QGraphicsView::mousePressEvent(e);
    const QPoint p = e->position().toPoint();
    QGraphicsItem* item = node_item_at(p);
    _pressed_key = QString::fromStdString(KGScene::key_of(item));
    _panning = !_drag.press(mapToScene(p), item);
    _pan_last = p;
    if (_panning) setCursor(Qt::ClosedHandCursor);
    e->accept();
}

void KGView::mouseMoveEvent(QMouseEvent* e) {
    const QPoint p = e->position().toPoint();
    if (e->buttons() & Qt::LeftButton) {
        if (_drag.active()) {
            _drag.move(mapToScene(p));
        } else if (_panning) {
            const QPoint d = p - _pan_last;
            horizontalScrollBar()->setValue(horizontalScrollBar()->value() - d.x());
            verticalScrollBar()->setValue(verticalScrollBar()->value() - d.y());
        }
        _pan_last = p;
        e->accept();
        return;
    }
    const QString key = QString::fromStdString(KGScene::key_of(node_item_at(p)));
    if (key != _hover) {
        _hover = key;
        emit hoverChanged(key);
    }
    QGraphicsView::mouseMoveEvent(e);
}

void KGView::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) return QGraphicsView::mouseReleaseEvent(e);
    const bool moved = _drag.release();
    if (_panning) unsetCursor();
    _panning = false;
    if (moved) emit arrangementChanged();
    else emit nodeClicked(_pressed_key);
    e->accept();
}

void KGView::wheelEvent(QWheelEvent* e) {
    const int notches = e->angleDelta().y() / 120;
    const QPoint p = e->position().toPoint();
    for (int i = 0; i < std::abs(notches); ++i) zoom_step(notches > 0, p);
    e->accept();
}

void KGView::leaveEvent(QEvent* e) {
    if (!_hover.isEmpty()) {
        _hover.clear();
        emit hoverChanged({});
    }
    QGraphicsView::leaveEvent(e);
}

}  // namespace tarvik::kgraph::ui
