#include "kgraph/ui/kg_scene.hpp"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QPen>

#include <algorithm>
#include <array>
#include <cmath>

namespace tarvik::kgraph::ui {

namespace {

constexpr double GRAB = 3;  // pixels either side of an outline that still count as on it
constexpr const char* HIGHLIGHT_COLOUR = "#e6e6e6";

QPen cosmetic(const QColor& c, double width) {
    QPen p(c, width);
    p.setCosmetic(true);  // outlines and lines keep their pixel width at every zoom
    return p;
}

QPen line_pen(bool import, bool highlighted) {
    QPen p = cosmetic(QColor(highlighted ? HIGHLIGHT_COLOUR : import ? EDGE_IMPORT_COLOUR : EDGE_CALL_COLOUR),
                      highlighted ? 2 : 1);
    if (import) p.setDashPattern({4, 4});
    return p;
}

constexpr int CIRCLE_TYPE = QGraphicsItem::UserType + 1;
constexpr int LABEL_TYPE = QGraphicsItem::UserType + 2;

}  // namespace

class NodeItem : public QGraphicsItem {
public:
    NodeItem(NodeKind kind, const std::string* key, QGraphicsItem* parent)
        : QGraphicsItem(parent), kind(kind), key(key) {}
    const NodeKind kind;
    const std::string* const key;  // the key in KGScene's node map, which outlives its items
};

namespace {

// A circle around its own origin. A hollow one (bubble, class) is hit only on its outline, so a
// press in its empty inside falls through to what lies beneath: the module drag.
class CircleItem : public NodeItem {
public:
    CircleItem(NodeKind kind, const std::string* key, double r, const QPen& pen, const QBrush& brush,
               QGraphicsItem* parent)
        : NodeItem(kind, key, parent), _r(r), _pen(pen), _brush(brush) {}

    int type() const override { return CIRCLE_TYPE; }
    QRectF boundingRect() const override {
        const double e = _r + GRAB + 1;
        return {-e, -e, 2 * e, 2 * e};
    }
    QPainterPath shape() const override {
        QPainterPath p;
        if (kind != NodeKind::Function) {
            p.setFillRule(Qt::OddEvenFill);
            p.addEllipse(QPointF(0, 0), _r + GRAB, _r + GRAB);
            p.addEllipse(QPointF(0, 0), _r - GRAB, _r - GRAB);
        } else {
            p.addEllipse(QPointF(0, 0), _r + 1, _r + 1);
        }
        return p;
    }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        // Zoomed far out, a circle is a few pixels across: a dot in its colour looks the same and
        // costs a fraction of stroking an antialiased outline, ten thousand times per repaint.
        const double px = _r * QStyleOptionGraphicsItem::levelOfDetailFromTransform(painter->worldTransform());
        if (px < 2.5) {
            painter->fillRect(QRectF(-_r, -_r, 2 * _r, 2 * _r), _pen.color());
            return;
        }
        painter->setPen(_pen);
        painter->setBrush(_brush);
        painter->drawEllipse(QPointF(0, 0), _r, _r);
    }

private:
    double _r;
    QPen _pen;
    QBrush _brush;
};

// Text centred on its origin, drawn at the same pixel size whatever the zoom, and only while
// it fits the room its node has on screen (`room` scene units at the scene's zoom).
class LabelItem : public NodeItem {
public:
    LabelItem(NodeKind kind, const std::string* key, const QString& text, const KGScene::Metrics& m,
              const QColor& colour, double room, const double* zoom, QGraphicsItem* parent)
        : NodeItem(kind, key, parent), _text(text), _font(m.font), _colour(colour), _room(room), _zoom(zoom) {
        const double w = m.width(text) + 2, h = m.height;
        _rect = QRectF(-w / 2, -h / 2, w, h);
        setFlag(ItemIgnoresTransformations);
    }
    int type() const override { return LABEL_TYPE; }
    bool shown() const { return _rect.width() <= _room * *_zoom; }
    QRectF boundingRect() const override { return _rect; }
    // A label that is not drawn cannot be pressed either.
    QPainterPath shape() const override {
        QPainterPath p;
        if (shown()) p.addRect(_rect);
        return p;
    }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        if (!shown()) return;
        painter->setFont(_font);
        painter->setPen(_colour);
        painter->drawText(_rect, Qt::AlignCenter, _text);
    }

private:
    QString _text;
    const QFont& _font;  // owned by KGScene, which outlives its items
    QColor _colour;
    QRectF _rect;
    double _room;
    const double* _zoom;  // KGScene's
};

// Room, in scene units, for the labels of function circles that share a parent: the distance
// to the nearest sibling, so that neighbouring names do not run into each other.
std::vector<double> sibling_room(const std::vector<Point>& centres) {
    constexpr double ALONE = 8 * R_FN;
    std::vector<double> room(centres.size(), ALONE);
    // Rings hold a few dozen circles; beyond a few hundred the nearest of the following few in
    // ring order is close enough.
    const std::size_t window = centres.size() > 400 ? 8 : centres.size();
    for (std::size_t i = 0; i < centres.size(); ++i)
        for (std::size_t j = i + 1; j < centres.size() && j <= i + window; ++j) {
            const double d = std::hypot(centres[i].x - centres[j].x, centres[i].y - centres[j].y);
            room[i] = std::min(room[i], d);
            room[j] = std::min(room[j], d);
        }
    return room;
}

}  // namespace

// Everything inside a module bubble hangs below this item, so that one visibility switch and one
// bounds test stand for all of it. It paints nothing; its bounds are the bubble plus room for
// the names below its outermost functions.
class DetailItem : public QGraphicsItem {
public:
    DetailItem(double r, QGraphicsItem* parent) : QGraphicsItem(parent), _rect(-r - 40, -r - 40, 2 * r + 80, 2 * r + 80) {
        setFlag(ItemContainsChildrenInShape);
    }
    QRectF boundingRect() const override { return _rect; }
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}

private:
    QRectF _rect;
};

// Items gathered under one, in scene coordinates, with bounds that grow as drags move them: off
// screen, the whole group is skipped by one test. The lines that start inside one module form a
// group; so do the bubbles (and the line groups) of one cell of a grid over the graph, so that a
// repaint zoomed in on a corner tests a few hundred cells rather than every module's items.
class GroupItem : public QGraphicsItem {
public:
    // `outer`: the group holding this one, which grows with it.
    explicit GroupItem(GroupItem* outer = nullptr) : QGraphicsItem(outer), _outer(outer) {
        setFlag(ItemContainsChildrenInShape);
    }
    QRectF boundingRect() const override { return _rect; }
    void paint(QPainter*, const QStyleOptionGraphicsItem*, QWidget*) override {}
    void include(const QRectF& r) {
        if (_rect.contains(r)) return;
        prepareGeometryChange();
        _rect = _rect.isNull() ? r : _rect.united(r);
        if (_outer) _outer->include(r);
    }
    void include(const QLineF& l) { include(QRectF(l.p1(), l.p2()).normalized().adjusted(-2, -2, 2, 2)); }

private:
    QRectF _rect;
    GroupItem* _outer;
};

// The lines that leave one module, drawn by one item with one call per pen. A repaint cuts each
// line to the repainted rectangle before drawing it: zoomed in, nearly every line on screen
// crosses the view with both ends far outside, and the bounds of such a line cover the view
// whether or not the line itself does. It is never hit by the scene's item search.
class LineBundle : public GroupItem {
public:
    LineBundle(const std::vector<SceneLine>& all, GroupItem* outer) : GroupItem(outer), _all(all) {
        setFlag(ItemUsesExtendedStyleOption);  // for the exposed rectangle: a pan paints a strip
    }
    void add(int index) {
        _members.push_back(index);
        include(_all[static_cast<std::size_t>(index)].line);
    }
    // A member's line moved from `before` (already stored) or changed its pen: both places repaint.
    void changed(const QLineF& before, const QLineF& after) {
        update(area(before));
        include(after);
        update(area(after));
    }
    QPainterPath shape() const override { return {}; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) override {
        const double zoom = QStyleOptionGraphicsItem::levelOfDetailFromTransform(painter->worldTransform());
        if (zoom <= 0) return;
        const double pad = 3 / zoom;  // the widest pen and its antialiased edge
        const QRectF box = option->exposedRect.adjusted(-pad, -pad, pad, pad);
        for (auto& batch : _batches) batch.clear();
        for (int i : _members) {
            const SceneLine& l = _all[static_cast<std::size_t>(i)];
            double t0 = 0, t1 = 1;
            if (!cut(l.line, box, t0, t1)) continue;
            // Dashes are counted from where the line starts: a dashed line keeps its start, so
            // that a strip repainted during a pan puts its dashes where the toolkit put them
            // when it drew the rest of the view.
            if (l.import) t0 = 0;
            auto& batch = _batches[(l.import ? 1 : 0) + (l.highlighted ? 2 : 0)];
            batch.push_back(t0 == 0 && t1 == 1 ? l.line : QLineF(l.line.pointAt(t0), l.line.pointAt(t1)));
        }
        // Lit lines last, over the others.
        static const std::array<QPen, 4> pens{line_pen(false, false), line_pen(true, false), line_pen(false, true),
                                              line_pen(true, true)};
        for (std::size_t b = 0; b < _batches.size(); ++b) {
            if (_batches[b].empty()) continue;
            painter->setPen(pens[b]);
            painter->drawLines(_batches[b].data(), static_cast<int>(_batches[b].size()));
        }
    }

private:
    static QRectF area(const QLineF& l) { return QRectF(l.p1(), l.p2()).normalized().adjusted(-2, -2, 2, 2); }
    // Narrows [t0, t1] to the part of the line inside `r`; false when none is.
    static bool cut(const QLineF& l, const QRectF& r, double& t0, double& t1) {
        const double dx = l.dx(), dy = l.dy();
        const double p[4] = {-dx, dx, -dy, dy};
        const double q[4] = {l.x1() - r.left(), r.right() - l.x1(), l.y1() - r.top(), r.bottom() - l.y1()};
        for (int k = 0; k < 4; ++k) {
            if (p[k] == 0) {
                if (q[k] < 0) return false;
                continue;
            }
            const double t = q[k] / p[k];
            if (p[k] < 0) t0 = std::max(t0, t);
            else t1 = std::min(t1, t);
        }
        return t0 <= t1;
    }

    const std::vector<SceneLine>& _all;  // KGScene's, which outlives its items
    std::vector<int> _members;
    std::array<std::vector<QLineF>, 4> _batches;  // call, import, lit call, lit import; kept between repaints
};

namespace {

// Cells of a grid over the module centres, each holding about MODULES_PER_CELL modules; their
// group items are made as the first module of a cell asks.
class Grid {
public:
    static constexpr double MODULES_PER_CELL = 32;

    Grid(QGraphicsScene* scene, const Drawing& d, double z) : _scene(scene), _z(z) {
        double x1 = 0, y1 = 0;
        bool first = true;
        for (std::size_t i : d.module_nodes) {
            const Point c = d.nodes[i].center;
            _x0 = first ? c.x : std::min(_x0, c.x);
            _y0 = first ? c.y : std::min(_y0, c.y);
            x1 = first ? c.x : std::max(x1, c.x);
            y1 = first ? c.y : std::max(y1, c.y);
            first = false;
        }
        const double cells = std::max(1.0, double(d.module_nodes.size()) / MODULES_PER_CELL);
        _cell = std::max(1.0, std::sqrt(std::max(x1 - _x0, 1.0) * std::max(y1 - _y0, 1.0) / cells));
    }
    GroupItem* at(Point c) {
        const auto key = std::make_pair(std::llround(std::floor((c.x - _x0) / _cell)), std::llround(std::floor((c.y - _y0) / _cell)));
        GroupItem*& g = _groups[key];
        if (!g) {
            g = new GroupItem;
            g->setZValue(_z);
            _scene->addItem(g);
        }
        return g;
    }

private:
    QGraphicsScene* _scene;
    double _z;
    double _x0 = 0, _y0 = 0, _cell = 1;
    std::map<std::pair<long long, long long>, GroupItem*> _groups;
};

}  // namespace

// Every module bubble that is too small on screen to be worth an item of its own, drawn as a
// square of its colour: at that size it looks the same as the circle, and one pass over a
// plain array with one fill call per colour replaces ten thousand items' visits. It is never
// hit by the scene's item search (its shape is empty); presses find dots through dot_at().
class ModuleDots : public QGraphicsItem {
public:
    ModuleDots() {
        setFlag(ItemUsesExtendedStyleOption);  // for the exposed rectangle: a pan paints a strip
    }
    // Module `index` (in module order), not shown until show(index, true).
    void add(QPointF centre, double r, std::size_t colour) {
        _dots.push_back({centre, r, colour, false});
        grow(_dots.back());
    }
    void show(std::size_t index, bool on) {
        _dots[index].on = on;
        update(rect_of(_dots[index]));
    }
    void move_to(std::size_t index, QPointF centre) {
        Dot& d = _dots[index];
        if (d.on) update(rect_of(d));
        d.centre = centre;
        grow(d);
        if (d.on) update(rect_of(d));
    }
    // The nearest shown dot within `slack` of its bubble, by index; -1 when none.
    int nearest(QPointF p, double slack) const {
        int best = -1;
        double best_d = 0;
        for (std::size_t i = 0; i < _dots.size(); ++i) {
            const Dot& d = _dots[i];
            if (!d.on) continue;
            const double gap = std::hypot(p.x() - d.centre.x(), p.y() - d.centre.y()) - d.r;
            if (gap <= slack && (best < 0 || gap < best_d)) {
                best = static_cast<int>(i);
                best_d = gap;
            }
        }
        return best;
    }

    QRectF boundingRect() const override { return _rect; }
    QPainterPath shape() const override { return {}; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) override {
        const QRectF seen = option->exposedRect;
        for (auto& batch : _batches) batch.clear();
        for (const Dot& d : _dots)
            if (d.on) {
                const QRectF r = rect_of(d);
                if (seen.intersects(r)) _batches[d.colour].push_back(r);
            }
        painter->setPen(Qt::NoPen);
        for (std::size_t c = 0; c < _batches.size(); ++c) {
            if (_batches[c].empty()) continue;
            painter->setBrush(QColor(PALETTE[c]));
            painter->drawRects(_batches[c].data(), static_cast<int>(_batches[c].size()));
        }
    }

private:
    struct Dot {
        QPointF centre;
        double r;
        std::size_t colour;
        bool on;
    };
    static QRectF rect_of(const Dot& d) { return {d.centre.x() - d.r, d.centre.y() - d.r, 2 * d.r, 2 * d.r}; }
    void grow(const Dot& d) {
        const QRectF r = rect_of(d);
        if (_rect.contains(r)) return;
        prepareGeometryChange();
        _rect = _rect.isNull() ? r : _rect.united(r);
    }

    std::vector<Dot> _dots;
    QRectF _rect;
    std::array<std::vector<QRectF>, PALETTE.size()> _batches;  // kept between repaints: no allocation per frame
};

namespace {

QFont label_font(int pt, bool bold) {
    QFont f("Segoe UI", pt);
    f.setStyleHint(QFont::SansSerif);
    f.setBold(bold);
    return f;
}

}  // namespace

KGScene::Metrics::Metrics(QFont f) : font(std::move(f)) {
    const QFontMetricsF fm(font);
    for (int c = 32; c < 127; ++c) ascii[c] = fm.horizontalAdvance(QChar(c));
    height = fm.height();
    fallback = fm.horizontalAdvance(QChar(0x4E2D));  // a wide glyph: never too narrow
}

double KGScene::Metrics::width(const QString& text) const {
    double w = 0;
    for (QChar ch : text) w += ch.unicode() < 128 ? ascii[ch.unicode()] : fallback;
    return w;
}

KGScene::KGScene(QGraphicsScene* scene, QColor label_colour)
    : _scene(scene),
      _label_colour(label_colour),
      _module_font(label_font(MODULE_FONT_PT, true)),
      _class_font(label_font(CLASS_FONT_PT, true)),
      _function_font(label_font(FUNCTION_FONT_PT, false)) {}

void KGScene::clear() {
    // Items added since the event loop last ran wait in the toolkit's list for a polish pass,
    // and deleting each one searches that list: clearing a scene built in the same turn (a
    // rebuild, a window closed at once) grew with the square of its items, a second for 80 000
    // items. The queued pass empties the list first.
    QCoreApplication::sendPostedEvents(_scene, QEvent::MetaCall);
    _scene->clear();
    _nodes.clear();
    _lines.clear();
    _modules.clear();
    _module_nodes.clear();
    _switches.clear();
    _dots = nullptr;
    _highlighted.clear();
}

void KGScene::build(const Drawing& drawing) {
    clear();
    std::array<QPen, PALETTE.size()> outline1, outline2;
    for (std::size_t i = 0; i < PALETTE.size(); ++i) {
        outline1[i] = cosmetic(QColor(PALETTE[i]), 1);
        outline2[i] = cosmetic(QColor(PALETTE[i]), 2);
    }
    const QBrush function_fill{QColor(CANVAS_BG)};

    // Label room for function circles, by the parent they share (the nodes come grouped).
    std::vector<double> room(drawing.nodes.size(), 0);
    {
        std::size_t i = 0;
        while (i < drawing.nodes.size()) {
            const DrawNode& n = drawing.nodes[i];
            if (n.kind != NodeKind::Function) {
                room[i] = 2 * n.r;
                ++i;
                continue;
            }
            // A run of functions: the methods of one class, or a module's functions.
            std::size_t j = i;
            std::vector<Point> centres;
            while (j < drawing.nodes.size() && drawing.nodes[j].kind == NodeKind::Function) centres.push_back(drawing.nodes[j++].center);
            const std::vector<double> r = sibling_room(centres);
            std::copy(r.begin(), r.end(), room.begin() + static_cast<std::ptrdiff_t>(i));
            i = j;
        }
    }

    _nodes.reserve(drawing.nodes.size());
    _dots = new ModuleDots;
    _scene->addItem(_dots);
    // Lines below every circle: their cells lie under the bubbles' cells.
    Grid bubbles(_scene, drawing, 0), line_cells(_scene, drawing, -1);
    GroupItem* tile = nullptr;
    QGraphicsItem* module_item = nullptr;
    QGraphicsItem* class_item = nullptr;
    std::string class_prefix;  // class key + "." while its methods follow
    Point module_c, class_c;
    DetailItem* detail = nullptr;
    for (std::size_t idx = 0; idx < drawing.nodes.size(); ++idx) {
        const DrawNode& n = drawing.nodes[idx];
        const std::size_t colour = static_cast<std::size_t>(n.module) % PALETTE.size();
        auto [slot, fresh] = _nodes.try_emplace(n.key);
        const std::string* key = &slot->first;
        QGraphicsItem* parent = nullptr;
        Point origin;
        CircleItem* circle = nullptr;
        const Metrics* metrics = &_function_font;
        switch (n.kind) {
        case NodeKind::Module:
            tile = bubbles.at(n.center);
            circle = new CircleItem(n.kind, key, n.r, outline2[colour], Qt::NoBrush, tile);
            module_item = circle;
            module_c = n.center;
            class_item = nullptr;
            class_prefix.clear();
            _modules.push_back(n.key);
            metrics = &_module_font;
            detail = new DetailItem(n.r, circle);
            _dots->add(QPointF(n.center.x, n.center.y), n.r, colour);
            break;
        case NodeKind::Class:
            parent = detail;
            origin = module_c;
            circle = new CircleItem(n.kind, key, n.r, outline1[colour], Qt::NoBrush, parent);
            class_item = circle;
            class_c = n.center;
            class_prefix = n.key + ".";
            metrics = &_class_font;
            break;
        case NodeKind::Function:
            const bool method = class_item && n.key.compare(0, class_prefix.size(), class_prefix) == 0;
            parent = method ? class_item : detail;
            origin = method ? class_c : module_c;
            circle = new CircleItem(n.kind, key, n.r, outline1[colour], function_fill, parent);
            break;
        }
        circle->setPos(n.center.x - origin.x, n.center.y - origin.y);
        auto* label = new LabelItem(n.kind, key, QString::fromStdString(n.label), *metrics,
                                    n.kind == NodeKind::Module ? QColor(PALETTE[colour]) : _label_colour, room[idx],
                                    &_zoom, circle);
        const Point lp = n.label_pos();
        label->setPos(lp.x - n.center.x, lp.y - n.center.y);

        slot->second = SceneNode{circle, label, n.kind == NodeKind::Module ? detail : nullptr, nullptr, nullptr, n.kind, n.module, n.r, {}};
        if (n.kind == NodeKind::Module) {
            slot->second.tile = tile;
            tile->include(circle->mapRectToScene(detail->boundingRect()));
        }
    }

    // Lines after the circles in the scene's order but below them by z, grouped by the module
    // they leave.
    std::vector<LineBundle*> groups(_modules.size(), nullptr);
    _lines.reserve(drawing.edges.size());
    for (const DrawEdge& e : drawing.edges) {
        auto src = _nodes.find(e.source);
        if (src == _nodes.end()) continue;
        const std::size_t m = static_cast<std::size_t>(src->second.module);
        if (m >= groups.size()) continue;
        if (!groups[m]) {
            SceneNode& module = _nodes[_modules[m]];
            groups[m] = new LineBundle(_lines, line_cells.at({module.circle->x(), module.circle->y()}));
            module.group = groups[m];
        }
        _lines.push_back({e.source, e.target, e.import, QLineF(e.a.x, e.a.y, e.b.x, e.b.y), groups[m]});
        groups[m]->add(static_cast<int>(_lines.size() - 1));
    }
    for (std::size_t i = 0; i < _lines.size(); ++i) {
        if (auto it = _nodes.find(_lines[i].source); it != _nodes.end()) it->second.lines.push_back(static_cast<int>(i));
        if (_lines[i].target != _lines[i].source)
            if (auto it = _nodes.find(_lines[i].target); it != _nodes.end()) it->second.lines.push_back(static_cast<int>(i));
    }
    _module_nodes.clear();
    _switches.clear();
    for (const std::string& m : _modules) {
        SceneNode& n = _nodes.find(m)->second;
        const int index = static_cast<int>(_module_nodes.size());
        _module_nodes.push_back(&n);
        const double width = static_cast<const LabelItem*>(n.label)->boundingRect().width();
        for (double at : {DETAIL_PX / n.r, DOT_PX / n.r, width / (2 * n.r)}) _switches.emplace_back(at, index);
    }
    std::sort(_switches.begin(), _switches.end());
    // Every module's level of detail for the zoom the view already has.
    _apply_all();
}

void KGScene::_apply(std::size_t index) {
    SceneNode& n = *_module_nodes[index];
    const bool detailed = !_lod || n.r * _zoom >= DETAIL_PX;
    if (detailed != n.detailed) {
        n.detailed = detailed;
        n.detail->setVisible(detailed);
        if (n.group) n.group->setVisible(detailed);
    }
    // A name that does not fit is skipped whole: a label that ignores the view's scale costs a
    // transform of its own on every repaint even when it then draws nothing.
    const bool named = static_cast<const LabelItem*>(n.label)->shown();
    if (named != n.named) {
        n.named = named;
        n.label->setVisible(named);
    }
    const bool dotted = _lod && n.r * _zoom < DOT_PX;
    if (dotted != n.dotted) {
        n.dotted = dotted;
        n.circle->setVisible(!dotted);
        _dots->show(index, dotted);
    }
}

void KGScene::_apply_all() {
    for (std::size_t i = 0; i < _module_nodes.size(); ++i) _apply(i);
}

void KGScene::set_zoom(double zoom) {
    const double from = _zoom;
    _zoom = zoom;
    if (zoom == from) return;
    // Each switching zoom was computed by a division the state tests above do not make: a hair
    // of room either side keeps a module that sits on its switch from being missed.
    const double lo = std::min(from, zoom) * (1 - 1e-9), hi = std::max(from, zoom) * (1 + 1e-9);
    auto it = std::lower_bound(_switches.begin(), _switches.end(), std::make_pair(lo, -1));
    for (; it != _switches.end() && it->first <= hi; ++it) _apply(static_cast<std::size_t>(it->second));
    // The labels inside modules read the zoom as they paint; the view repaints after a zoom anyway.
}

bool KGScene::dotted(const std::string& module_key) const {
    const SceneNode* n = node(module_key);
    return n && n->kind == NodeKind::Module && n->dotted;
}

QGraphicsItem* KGScene::dot_at(QPointF scene_pos, double slack) const {
    if (!_dots) return nullptr;
    const int i = _dots->nearest(scene_pos, slack);
    return i < 0 ? nullptr : _module_nodes[static_cast<std::size_t>(i)]->circle;
}

bool KGScene::label_shown(const std::string& key) const {
    const SceneNode* n = node(key);
    return n && n->label->isVisible() && static_cast<const LabelItem*>(n->label)->shown();
}

bool KGScene::line_shown(const SceneLine& line) { return line.bundle && line.bundle->isVisible(); }

bool KGScene::detail_shown(const std::string& module_key) const {
    const SceneNode* n = node(module_key);
    return n && n->detail && n->detail->isVisible();
}

QRectF KGScene::bounds() const {
    QRectF r;
    for (const std::string& m : _modules) {
        const SceneNode& n = _nodes.find(m)->second;
        const QPointF c = n.circle->pos();
        const QRectF b(c.x() - n.r, c.y() - n.r, 2 * n.r, 2 * n.r);
        r = r.isNull() ? b : r.united(b);
    }
    return r;
}

const SceneNode* KGScene::node(const std::string& key) const {
    auto it = _nodes.find(key);
    return it == _nodes.end() ? nullptr : &it->second;
}

namespace {
const NodeItem* as_node(const QGraphicsItem* item) {
    if (!item || (item->type() != CIRCLE_TYPE && item->type() != LABEL_TYPE)) return nullptr;
    return static_cast<const NodeItem*>(item);
}
}  // namespace

std::string KGScene::key_of(const QGraphicsItem* item) {
    const NodeItem* n = as_node(item);
    return n ? *n->key : std::string();
}

std::optional<NodeKind> KGScene::kind_of(const QGraphicsItem* item) {
    const NodeItem* n = as_node(item);
    if (!n) return std::nullopt;
    return n->kind;
}

void KGScene::move(const std::string& root, const std::vector<std::string>& moved, QPointF delta,
                   const std::map<std::string, Point>& positions) {
    if (const SceneNode* n = node(root)) {
        n->circle->moveBy(delta.x(), delta.y());
        const SceneNode& module = *_module_nodes[static_cast<std::size_t>(n->module)];
        if (n->kind == NodeKind::Module) _dots->move_to(static_cast<std::size_t>(n->module), n->circle->pos());
        // The cell keeps what it holds within its bounds, names below the moved circles included.
        const QRectF moved_rect = n->kind == NodeKind::Module ? n->circle->mapRectToScene(n->detail->boundingRect())
                                                               : n->circle->sceneBoundingRect().adjusted(-40, -40, 40, 40);
        module.tile->include(moved_rect);
    }
    ++_stamp;
    for (const std::string& key : moved) {
        const SceneNode* n = node(key);
        if (!n) continue;
        for (int i : n->lines) {
            SceneLine& l = _lines[static_cast<std::size_t>(i)];
            if (l.stamp == _stamp) continue;
            l.stamp = _stamp;
            auto a = positions.find(l.source), b = positions.find(l.target);
            if (a != positions.end() && b != positions.end()) {
                const QLineF before = l.line;
                l.line = QLineF(a->second.x, a->second.y, b->second.x, b->second.y);
                l.bundle->changed(before, l.line);
            }
        }
    }
}

void KGScene::highlight(const std::string& key) {
    if (key == _highlighted) return;
    auto paint = [this](const std::string& k, bool on) {
        if (const SceneNode* n = node(k))
            for (int i : n->lines) {
                SceneLine& l = _lines[static_cast<std::size_t>(i)];
                l.highlighted = on;
                l.bundle->changed(l.line, l.line);
            }
    };
    paint(_highlighted, false);
    _highlighted = key;
    paint(_highlighted, true);
}

}  // namespace tarvik::kgraph::ui
