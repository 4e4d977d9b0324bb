/*
 * Converts between a QSplitter's pane sizes and its divider positions measured from its start,
 * counting visible panes only. positions_from_sizes and sizes_from_positions undo each other for
 * ordered positions when total equals the sizes plus handles. sash_coords writes the positions out
 * as coordinate pairs. place_sashes reads them back, clamps them into order and range, and turns
 * them into sizes for setSizes.
 */
#include "tarvik/shell/pane_layout.hpp"

#include <QSplitter>

namespace tarvik::shell {

// Each divider sits at the end of its pane, and the next pane starts one handle later. Sizes [100,
// 200, 50] with handle 5 give [100, 305]. Zero or one pane gives no positions.
std::vector<int> positions_from_sizes(const std::vector<int>& sizes, int handle) {
    std::vector<int> out;
    int pos = 0;
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
        pos += sizes[i];
        out.push_back(pos);
        pos += handle;
    }
    return out;
}

// Each pane runs from the previous divider's end to the next position, floored at 0, and the last
// pane takes the rest of total. Positions [100, 305] with handle 5 and total 360 give [100, 200,
// 50].
std::vector<int> sizes_from_positions(const std::vector<int>& positions, int handle, int total) {
    std::vector<int> sizes;
    int prev_end = 0;  // where the pane after the previous divider starts
    for (int p : positions) {
        const int s = std::max(0, p - prev_end);
        sizes.push_back(s);
        prev_end = prev_end + s + handle;
    }
    sizes.push_back(std::max(0, total - prev_end));
    return sizes;
}

namespace {

std::vector<int> visible_indexes(const QSplitter* s) {
    std::vector<int> idx;
    for (int i = 0; i < s->count(); ++i) {
        if (!s->widget(i)->isHidden()) idx.push_back(i);
    }
    return idx;
}

int splitter_length(const QSplitter* s) { return s->orientation() == Qt::Horizontal ? s->width() : s->height(); }

}  // namespace

// Hidden panes have no divider of their own, so only visible panes' sizes are used. A null
// splitter gives an empty array.
common::Json sash_coords(const QSplitter* splitter) {
    common::Json out = common::Json::array();
    if (!splitter) return out;
    const QList<int> all = splitter->sizes();
    std::vector<int> sizes;
    for (int i : visible_indexes(splitter)) sizes.push_back(all.value(i));
    for (int p : positions_from_sizes(sizes, splitter->handleWidth())) {
        if (splitter->orientation() == Qt::Horizontal) out.push_back(common::Json::array({p, 0}));
        else out.push_back(common::Json::array({0, p}));
    }
    return out;
}

void place_sashes(QSplitter* splitter, const common::Json& coords) {
    if (!splitter || !coords.is_array()) return;
    const std::vector<int> vis = visible_indexes(splitter);
    if (vis.size() < 2) return;
    const QList<int> all = splitter->sizes();
    std::vector<int> sizes;
    for (int i : vis) sizes.push_back(all.value(i));
    const int handle = splitter->handleWidth();
    std::vector<int> pos = positions_from_sizes(sizes, handle);
    const bool horizontal = splitter->orientation() == Qt::Horizontal;
    for (std::size_t k = 0; k < coords.size() && k < pos.size(); ++k) {
        const auto& c = coords[k];
        if (!c.is_array() || c.size() != 2 || !c[0].is_number() || !c[1].is_number()) continue;
        // Fractional coordinates are truncated toward zero.
        pos[k] = static_cast<int>((horizontal ? c[0] : c[1]).get<double>());
    }
    // Keep the dividers in order and inside the splitter before turning them into sizes.
    const int total = splitter_length(splitter);
    for (std::size_t k = 0; k < pos.size(); ++k) {
        const int lo = k == 0 ? 0 : pos[k - 1] + handle;
        // Each divider is kept at least one handle past the one before it and at most total minus
        // handle. std::max keeps the upper bound no lower than the lower bound, as clamp requires.
        // With total 300 and handle 5, stored [400, 10] become [295, 300].
        pos[k] = std::clamp(pos[k], lo, std::max(lo, total - handle));
    }
    const std::vector<int> new_sizes = sizes_from_positions(pos, handle, total);
    // Hidden panes get size 0; visible panes take the computed sizes at their own indexes.
    QList<int> full(splitter->count(), 0);
    for (std::size_t k = 0; k < vis.size(); ++k) full[vis[k]] = new_sizes[k];
    splitter->setSizes(full);
}

}  // namespace tarvik::shell
