#include "kgraph/ui/kg_scene.hpp"

#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPen>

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

// A circle around its own origin. A hollow one (bubble, class) is hit only on its outline, so a
// press in its empty inside falls through to what lies beneath: the module drag.
class CircleItem : public QGraphicsItem {
public:
    CircleItem(double r, const QPen& pen, const QBrush& brush, bool hollow, QGraphicsItem* parent)
        : QGraphicsItem(parent), _r(r), _pen(pen), _brush(brush), _hollow(hollow) {}

    QRectF boundingRect() const override {
        const double e = _r + GRAB + 1;
        return {-e, -e, 2 * e, 2 * e};
    }
    QPainterPath shape() const override {
        QPainterPath p;
        if (_hollow) {
            p.setFillRule(Qt::OddEvenFill);
            p.addEllipse(QPointF(0, 0), _r + GRAB, _r + GRAB);
            p.addEllipse(QPointF(0, 0), _r - GRAB, _r - GRAB);
        } else {
            p.addEllipse(QPointF(0, 0), _r + 1, _r + 1);
        }
        return p;
    }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        painter->setPen(_pen);
        painter->setBrush(_brush);
        painter->drawEllipse(QPointF(0, 0), _r, _r);
    }

private:
    double _r;
    QPen _pen;
    QBrush _brush;
    bool _hollow;
};

// Text centred on its origin, drawn at the same pixel size whatever the zoom.
class LabelItem : public QGraphicsItem {
public:
    LabelItem(const QString& text, const QFont& font, const QFontMetricsF& fm, const QColor& colour,
              QGraphicsItem* parent)
        : QGraphicsItem(parent), _text(text), _font(font), _colour(colour) {
        const double w = fm.horizontalAdvance(text), h = fm.height();
        _rect = QRectF(-w / 2, -h / 2, w, h);
        setFlag(ItemIgnoresTransformations);
    }
    QRectF boundingRect() const override { return _rect; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        painter->setFont(_font);
        painter->setPen(_colour);
        painter->drawText(_rect, Qt::AlignCenter, _text);
    }

private:
    QString _text;
    const QFont& _font;  // owned by KGScene, which outlives its items
    QColor _colour;
    QRectF _rect;
};

QFont label_font(int pt, bool bold) {
    QFont f("Segoe UI", pt);
    f.setStyleHint(QFont::SansSerif);
    f.setBold(bold);
    return f;
}

}  // namespace

KGScene::KGScene(QGraphicsScene* scene, QColor label_colour)
    : _scene(scene),
      _label_colour(label_colour),
      _module_font(label_font(MODULE_FONT_PT, true)),
      _class_font(label_font(CLASS_FONT_PT, true)),
      _function_font(label_font(FUNCTION_FONT_PT, false)) {}

void KGScene::clear() {
    _scene->clear();
    _nodes.clear();
    _lines.clear();
    _modules.clear();
    _highlighted.clear();
}

void KGScene::build(const Drawing& drawing) {
    clear();
    const QFontMetricsF module_fm(_module_font), class_fm(_class_font), function_fm(_function_font);

    _lines.reserve(drawing.edges.size());
    for (const DrawEdge& e : drawing.edges) {
        auto* item = new QGraphicsLineItem(e.a.x, e.a.y, e.b.x, e.b.y);
        item->setPen(line_pen(e.import, false));
        item->setZValue(-1);
        _scene->addItem(item);
        _lines.push_back({e.source, e.target, e.import, item, 0});
    }

    _nodes.reserve(drawing.nodes.size());
    QGraphicsItem* module_item = nullptr;
    QGraphicsItem* class_item = nullptr;
    std::string class_prefix;  // class key + "." while its methods follow
    Point module_c, class_c;
    for (const DrawNode& n : drawing.nodes) {
        const QColor colour(n.colour());
        QGraphicsItem* parent = nullptr;
        Point origin;
        CircleItem* circle = nullptr;
        switch (n.kind) {
        case NodeKind::Module:
            circle = new CircleItem(n.r, cosmetic(colour, 2), Qt::NoBrush, true, nullptr);
            module_item = circle;
            module_c = n.center;
            class_item = nullptr;
            class_prefix.clear();
            _modules.push_back(n.key);
            break;
        case NodeKind::Class:
            parent = module_item;
            origin = module_c;
            circle = new CircleItem(n.r, cosmetic(colour, 1), Qt::NoBrush, true, parent);
            class_item = circle;
            class_c = n.center;
            class_prefix = n.key + ".";
            break;
        case NodeKind::Function:
            const bool method = class_item && n.key.compare(0, class_prefix.size(), class_prefix) == 0;
            parent = method ? class_item : module_item;
            origin = method ? class_c : module_c;
            circle = new CircleItem(n.r, cosmetic(colour, 1), QColor(CANVAS_BG), false, parent);
            break;
        }
        circle->setPos(n.center.x - origin.x, n.center.y - origin.y);
        const QString key = QString::fromStdString(n.key);
        const int kind = static_cast<int>(n.kind) + 1;
        circle->setData(ROLE_KIND, kind);
        circle->setData(ROLE_KEY, key);

        const QFont& font = n.kind == NodeKind::Module ? _module_font : n.kind == NodeKind::Class ? _class_font : _function_font;
        const QFontMetricsF& fm = n.kind == NodeKind::Module ? module_fm : n.kind == NodeKind::Class ? class_fm : function_fm;
        auto* label = new LabelItem(QString::fromStdString(n.label), font, fm,
                                    n.kind == NodeKind::Module ? colour : _label_colour, circle);
        const Point lp = n.label_pos();
        label->setPos(lp.x - n.center.x, lp.y - n.center.y);
        label->setData(ROLE_KIND, kind);
        label->setData(ROLE_KEY, key);

        if (!parent) _scene->addItem(circle);
        _nodes[n.key] = SceneNode{circle, n.kind, n.module, n.r, {}};
    }
    for (std::size_t i = 0; i < _lines.size(); ++i) {
        if (auto it = _nodes.find(_lines[i].source); it != _nodes.end()) it->second.lines.push_back(static_cast<int>(i));
        if (_lines[i].target != _lines[i].source)
            if (auto it = _nodes.find(_lines[i].target); it != _nodes.end()) it->second.lines.push_back(static_cast<int>(i));
    }
}

const SceneNode* KGScene::node(const std::string& key) const {
    auto it = _nodes.find(key);
    return it == _nodes.end() ? nullptr : &it->second;
}

std::string KGScene::key_of(const QGraphicsItem* item) {
    return item ? item->data(ROLE_KEY).toString().toStdString() : std::string();
}

std::optional<NodeKind> KGScene::kind_of(const QGraphicsItem* item) {
    const int kind = item ? item->data(ROLE_KIND).toInt() : 0;
    if (kind < 1 || kind > 3) return std::nullopt;
    return static_cast<NodeKind>(kind - 1);
}

void KGScene::move(const std::string& root, const std::vector<std::string>& moved, QPointF delta,
                   const std::map<std::string, Point>& positions) {
    if (const SceneNode* n = node(root)) n->circle->moveBy(delta.x(), delta.y());
    ++_stamp;
    for (const std::string& key : moved) {
        const SceneNode* n = node(key);
        if (!n) continue;
        for (int i : n->lines) {
            SceneLine& l = _lines[static_cast<std::size_t>(i)];
            if (l.stamp == _stamp) continue;
            l.stamp = _stamp;
            auto a = positions.find(l.source), b = positions.find(l.target);
            if (a != positions.end() && b != positions.end())
                l.item->setLine(a->second.x, a->second.y, b->second.x, b->second.y);
        }
    }
}

void KGScene::highlight(const std::string& key) {
    if (key == _highlighted) return;
    auto paint = [this](const std::string& k, bool on) {
        if (const SceneNode* n = node(k))
            for (int i : n->lines) {
                SceneLine& l = _lines[static_cast<std::size_t>(i)];
                l.item->setPen(line_pen(l.import, on));
                l.item->setZValue(on ? -0.5 : -1);
            }
    };
    paint(_highlighted, false);
    _highlighted = key;
    paint(_highlighted, true);
}

}  // namespace tarvik::kgraph::ui
