/*
 * Lays items out in lines: _arrange fills each line greedily by claimed width, then gives a line's
 * spare width to its expanding items, serving both setGeometry (placing) and heightForWidth
 * (measuring only). minimumSize is the widest single claim, so the parent need never be wider than
 * one item.
 */
#include "gui/flow_layout.hpp"

#include <QWidget>

#include <algorithm>
#include <vector>

namespace tarvik::gui {

namespace {

bool grows(const QLayoutItem* item) { return item->expandingDirections() & Qt::Horizontal; }

// An expanding item claims only its minimum while the lines are filled; it grows afterwards.
int claim(const QLayoutItem* item) {
    // A fixed item claims its preferred width, never below its minimum.
    return grows(item) ? item->minimumSize().width() : std::max(item->sizeHint().width(), item->minimumSize().width());
}

}  // namespace

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), _spacing(spacing) {}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { _items.append(item); }

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < _items.size() ? _items.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const { return _arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : _items)
        if (!item->isEmpty()) size = size.expandedTo(QSize(claim(item), item->minimumSize().height()));
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // One line: the width the row wants when nothing has to wrap.
    int width = 0, height = 0, shown = 0;
    for (const QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        width += item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
        ++shown;
    }
    const QMargins m = contentsMargins();
    return {width + std::max(0, shown - 1) * _spacing + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    _arrange(rect, true);
}

int FlowLayout::_arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    std::vector<std::vector<QLayoutItem*>> lines(1);
    int used = 0;
    for (QLayoutItem* item : _items) {
        if (item->isEmpty()) continue;
        const int w = claim(item);
        // The first item of a line is placed even when wider than the area. With width 200,
        // spacing 6 and claims 80, 80, 80, the second fits at 166 and the third would reach 252,
        // so it opens a second line.
        if (!lines.back().empty() && used + _spacing + w > area.width()) {
            lines.emplace_back();
            used = 0;
        }
        used += (lines.back().empty() ? 0 : _spacing) + w;
        lines.back().push_back(item);
    }
    if (lines.back().empty()) lines.pop_back();
    // Measuring calls set this too, so lines() reports the last width asked about, laid out or
    // not.
    _lines = static_cast<int>(lines.size());
    int y = area.top();
    for (const auto& line : lines) {
        int natural = 0, growers = 0, height = 0;
        for (QLayoutItem* item : line) {
            natural += claim(item);
            growers += grows(item) ? 1 : 0;
            height = std::max(height, item->sizeHint().height());
        }
        natural += _spacing * static_cast<int>(line.size() - 1);
        const int spare = std::max(0, area.width() - natural);
        int x = area.left();
        for (QLayoutItem* item : line) {
            int w = claim(item);
            // Growers split the spare equally, capped at their preferred width: a spare of 34
            // lifts a grower claiming 80 with a hint of 150 to 114.
            if (grows(item)) w = std::min(w + spare / growers, std::max(w, item->sizeHint().width()));
            w = std::min(w, area.width());
            // Items shorter than the line are centred vertically in it.
            if (apply) item->setGeometry(QRect(x, y + (height - item->sizeHint().height()) / 2, w, item->sizeHint().height()));
            x += w + _spacing;
        }
        y += height + _spacing;
    }
    const QMargins m = contentsMargins();
    // The spacing added after the last line is taken back; no shown items gives just the margins.
    return (lines.empty() ? 0 : y - _spacing - area.top()) + m.top() + m.bottom();
}

}  // namespace tarvik::gui
