// The canvas: a QGraphicsView that turns the left button into drags (KGDrag) or panning, the
// wheel into zoom about the pointer, and hovering into a highlighted node.
//
// Zoom is the view's transform: 1.1 per notch away from the user, 0.9 per notch toward, and the
// same in proportion for the smaller steps a touchpad sends (a fifth of a notch zooms by
// 1.1^(1/5)). The arrangement stays in scene coordinates; the zoom and the view's centre are
// kept beside it in kg_layout.json by the window.
//
// "Fit all" shows every bubble, never magnified beyond full size. The window asks for it when it
// opens without a saved view; until the user zooms or pans, each resize fits again, so the
// window manager's late sizing still ends on the whole graph.
//
// While the user pans or zooms, the canvas is drawn without antialiasing, and drawn again with
// it once the view has been still for SETTLE_MS: zoomed in on a large graph, smoothing the
// edges of hundreds of long lines is most of a repaint, and a step must keep up with the
// pointer. What the view shows at rest is unchanged.
#pragma once

#include "kgraph/ui/kg_drag.hpp"

#include <QGraphicsView>
#include <QTimer>

#include <functional>

namespace tarvik::kgraph::ui {

inline constexpr double ZOOM_IN = 1.1;
inline constexpr double ZOOM_OUT = 0.9;
inline constexpr int WHEEL_NOTCH = 120;  // angleDelta units of one wheel notch
inline constexpr double FIT_MAX_ZOOM = 1.0;
inline constexpr double MIN_ZOOM = 1e-4, MAX_ZOOM = 50;
inline constexpr int SETTLE_MS = 150;  // stillness after which a moved view is drawn smooth again

class KGView : public QGraphicsView {
    Q_OBJECT
public:
    KGView(QGraphicsScene* scene, KGDrag& drag, QWidget* parent = nullptr);

    // One wheel step about a point of the viewport (true: away from the user).
    void zoom_step(bool in, QPoint viewport_pos);
    // A wheel turn of `angle` eighths of a degree (120 per notch; touchpads send less).
    void zoom_wheel(int angle, QPointF viewport_pos);
    double zoom() const;
    // Sets the zoom and centre directly (a saved view).
    void set_view(double zoom, QPointF scene_centre);
    QPointF centre() const;

    // What "Fit all" shows: a scene rectangle (empty: nothing to show).
    std::function<QRectF()> fit_rect;
    void fit_all();
    // Fit again at each resize until the user zooms or pans.
    void fit_on_resize(bool on) { _fit_pending = on; }
    bool fit_pending() const { return _fit_pending; }
    // Drawn at full quality: not within SETTLE_MS of a pan or zoom step.
    bool settled() const { return !_settle.isActive(); }

    // The topmost node item at a viewport point, or null.
    QGraphicsItem* node_item_at(QPoint viewport_pos) const;

signals:
    // A press that moved something was released.
    void arrangementChanged();
    // Pressed and released on a node without moving it ("" on empty canvas).
    void nodeClicked(const QString& key);
    // The node under the pointer changed ("" when none).
    void hoverChanged(const QString& key);
    // The scale changed (zoom, fit), and whether the user did it.
    void zoomChanged(double zoom, bool by_user);
    // The user moved the view (pan or zoom).
    void viewMoved();

protected:
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void wheelEvent(QWheelEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void _zoom_by(double factor, QPointF viewport_pos);
    // A pan or zoom step: rough drawing until the view settles.
    void _moving();
    void _settled();
    KGDrag& _drag;
    bool _panning = false;
    QPoint _pan_last;
    QString _pressed_key;
    QString _hover;
    bool _fit_pending = false;
    QTimer _settle;
};

}  // namespace tarvik::kgraph::ui
