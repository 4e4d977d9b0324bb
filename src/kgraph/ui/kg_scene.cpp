#include "kgraph/ui/kg_scene.hpp"

#include <QFontMetricsF>
#include <QGraphicsItem>
#include <QGraphicsLineItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QPen>

#include <array>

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
        painter->setPen(_pen);
        painter->setBrush(_brush);
        painter->drawEllipse(QPointF(0, 0), _r, _r);
    }

private:
    double _r;
    QPen _pen;
    QBrush _brush;
};

// Text centred on its origin, drawn at the same pixel size whatever the zoom.
class LabelItem : public NodeItem {
public:
    LabelItem(NodeKind kind, const std::string* key, const QString& text, const KGScene::Metrics& m,
              const QColor& colour, QGraphicsItem* parent)
        : NodeItem(kind, key, parent), _text(text), _font(m.font), _colour(colour) {
        const double w = m.width(text) + 2, h = m.height;
        _rect = QRectF(-w / 2, -h / 2, w, h);
        setFlag(ItemIgnoresTransformations);
    }
    int type() const override { return LABEL_TYPE; }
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
    _scene->clear();
    _nodes.clear();
    _lines.clear();
    _modules.clear();
    _highlighted.clear();
}

void KGScene::build(const Drawing& drawing) {
    clear();
    const QPen import_pen = line_pen(true, false), call_pen = line_pen(false, false);
    std::array<QPen, PALETTE.size()> outline1, outline2;
    for (std::size_t i = 0; i < PALETTE.size(); ++i) {
        outline1[i] = cosmetic(QColor(PALETTE[i]), 1);
        outline2[i] = cosmetic(QColor(PALETTE[i]), 2);
    }
    const QBrush function_fill{QColor(CANVAS_BG)};

    _lines.reserve(drawing.edges.size());
    for (const DrawEdge& e : drawing.edges) {
        auto* item = new QGraphicsLineItem(e.a.x, e.a.y, e.b.x, e.b.y);
        item->setPen(e.import ? import_pen : call_pen);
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
        const std::size_t colour = static_cast<std::size_t>(n.module) % PALETTE.size();
        auto [slot, fresh] = _nodes.try_emplace(n.key);
        const std::string* key = &slot->first;
        QGraphicsItem* parent = nullptr;
        Point origin;
        CircleItem* circle = nullptr;
        const Metrics* metrics = &_function_font;
        switch (n.kind) {
        case NodeKind::Module:
            circle = new CircleItem(n.kind, key, n.r, outline2[colour], Qt::NoBrush, nullptr);
            module_item = circle;
            module_c = n.center;
            class_item = nullptr;
            class_prefix.clear();
            _modules.push_back(n.key);
            metrics = &_module_font;
            break;
        case NodeKind::Class:
            parent = module_item;
            origin = module_c;
            circle = new CircleItem(n.kind, key, n.r, outline1[colour], Qt::NoBrush, parent);
            class_item = circle;
            class_c = n.center;
            class_prefix = n.key + ".";
            metrics = &_class_font;
            break;
        case NodeKind::Function:
            const bool method = class_item && n.key.compare(0, class_prefix.size(), class_prefix) == 0;
            parent = method ? class_item : module_item;
            origin = method ? class_c : module_c;
            circle = new CircleItem(n.kind, key, n.r, outline1[colour], function_fill, parent);
            break;
        }
        circle->setPos(n.center.x - origin.x, n.center.y - origin.y);
        auto* label = new LabelItem(n.kind, key, QString::fromStdString(n.label), *metrics,
                                    n.kind == NodeKind::Module ? QColor(PALETTE[colour]) : _label_colour, circle);
        const Point lp = n.label_pos();
        label->setPos(lp.x - n.center.x, lp.y - n.center.y);

        if (!parent) _scene->addItem(circle);
        slot->second = SceneNode{circle, n.kind, n.module, n.r, {}};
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
