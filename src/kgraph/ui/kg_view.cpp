#include "kgraph/ui/kg_view.hpp"

#include <QGraphicsItem>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tarvik::kgraph::ui {

KGView::KGView(QGraphicsScene* scene, KGDrag& drag, QWidget* parent) : QGraphicsView(scene, parent), _drag(drag) {
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::ClickFocus);
    setMouseTracking(true);
    setRenderHint(QPainter::Antialiasing);
    setTransformationAnchor(QGraphicsView::NoAnchor);
    // A resized window keeps what the user looked at in its middle.
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    setViewportUpdateMode(QGraphicsView::SmartViewportUpdate);
    // Every item sets the pen, brush and font it draws with, so the painter's state need not be
    // saved around each of ten thousand bubbles.
    setOptimizationFlags(QGraphicsView::DontSavePainterState | QGraphicsView::DontAdjustForAntialiasing);
    setDragMode(QGraphicsView::NoDrag);
    _settle.setSingleShot(true);
    _settle.setInterval(SETTLE_MS);
    connect(&_settle, &QTimer::timeout, this, [this] { _settled(); });
}

void KGView::_moving() {
    setRenderHint(QPainter::Antialiasing, false);  // repaints the whole view only when it changes
    _settle.start();
}

void KGView::_settled() {
    _settle.stop();
    setRenderHint(QPainter::Antialiasing, true);
    viewport()->update();
}

void KGView::scrollContentsBy(int dx, int dy) {
    if (dx || dy) _moving();
    QGraphicsView::scrollContentsBy(dx, dy);
}

double KGView::zoom() const { return transform().m11(); }

QGraphicsItem* KGView::node_item_at(QPoint viewport_pos) const {
    auto first_node = [](const QList<QGraphicsItem*>& found) -> QGraphicsItem* {
        for (QGraphicsItem* item : found)
            if (KGScene::kind_of(item)) return item;
        return nullptr;
    };
    QGraphicsItem* exact = first_node(items(viewport_pos));
    // Zoomed out, an outline's grab band and a function circle shrink below a pixel and could
    // not be hit: with nothing exactly under the pointer, a few pixels of slack. At full size
    // and beyond the bands are wide enough, and the empty inside of a class stays empty.
    constexpr int SLACK = 3;
    if (exact || zoom() >= 1) return exact;
    if (QGraphicsItem* near = first_node(items(QRect(viewport_pos - QPoint(SLACK, SLACK), QSize(2 * SLACK + 1, 2 * SLACK + 1)))))
        return near;
    // Bubbles drawn as dots have no item of their own on the canvas.
    return _drag.scene().dot_at(mapToScene(viewport_pos), (SLACK + 0.5) / zoom());
}

void KGView::zoom_step(bool in, QPoint viewport_pos) { _zoom_by(in ? ZOOM_IN : ZOOM_OUT, viewport_pos); }

void KGView::zoom_wheel(int angle, QPointF viewport_pos) {
    if (angle == 0) return;
    const double notches = double(angle) / WHEEL_NOTCH;
    _zoom_by(notches > 0 ? std::pow(ZOOM_IN, notches) : std::pow(ZOOM_OUT, -notches), viewport_pos);
}

void KGView::_zoom_by(double factor, QPointF viewport_pos) {
    const double z = zoom();
    factor = std::clamp(z * factor, MIN_ZOOM, MAX_ZOOM) / z;
    if (factor == 1) return;
    _fit_pending = false;
    _moving();
    // Keep the scene point under the pointer where it is, as the wheel user expects.
    const QPointF anchor = mapToScene(viewport_pos.toPoint());
    scale(factor, factor);
    const QPointF moved = mapFromScene(anchor);
    horizontalScrollBar()->setValue(horizontalScrollBar()->value() + qRound(moved.x() - viewport_pos.x()));
    verticalScrollBar()->setValue(verticalScrollBar()->value() + qRound(moved.y() - viewport_pos.y()));
    emit zoomChanged(zoom(), true);
    emit viewMoved();
}

void KGView::set_view(double z, QPointF scene_centre) {
    z = std::clamp(z, MIN_ZOOM, MAX_ZOOM);
    setTransform(QTransform::fromScale(z, z));
    centerOn(scene_centre);
    _settled();  // not the user moving: drawn smooth at once
    emit zoomChanged(zoom(), false);
}

QPointF KGView::centre() const { return mapToScene(viewport()->rect().center()); }

void KGView::fit_all() {
    const QRectF r = fit_rect ? fit_rect() : QRectF();
    if (r.isEmpty()) return;
    const QSize vp = viewport()->size();
    if (vp.width() < 2 || vp.height() < 2) return;
    constexpr double MARGIN = 12;  // pixels left free around the graph
    const double z = std::min({(vp.width() - 2 * MARGIN) / r.width(), (vp.height() - 2 * MARGIN) / r.height(), FIT_MAX_ZOOM});
    set_view(std::max(z, MIN_ZOOM), r.center());
}

void KGView::resizeEvent(QResizeEvent* e) {
    QGraphicsView::resizeEvent(e);
    if (_fit_pending) fit_all();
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
            if (!d.isNull()) {
                _fit_pending = false;
                emit viewMoved();
            }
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
    zoom_wheel(e->angleDelta().y(), e->position());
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
