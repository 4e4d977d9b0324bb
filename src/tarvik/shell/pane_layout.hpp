// Sash positions of a splitter in the stored form: one [x, y] pair per visible divider, in
// divider order, measured from the splitter's top-left corner (x for a horizontal splitter,
// y for a vertical one; the other coordinate is 0). The stored form is independent of the
// toolkit's size lists, so ~/.tarvik_ui.json stays readable by every version of the program.
#pragma once

#include "common/json_io.hpp"

#include <vector>

class QSplitter;

namespace tarvik::shell {

// [[x, y], …] for the dividers between the splitter's visible panes.
common::Json sash_coords(const QSplitter* splitter);

// Moves the dividers to the stored coordinates, in order. A malformed entry, or one beyond
// the dividers that exist, is skipped and that divider stays where it is. Pane minimums win
// over the stored positions.
void place_sashes(QSplitter* splitter, const common::Json& coords);

// The divider positions for a list of visible pane sizes and the divider width.
std::vector<int> positions_from_sizes(const std::vector<int>& sizes, int handle);
// The pane sizes that put the dividers at the positions within a total length.
std::vector<int> sizes_from_positions(const std::vector<int>& positions, int handle, int total);

}  // namespace tarvik::shell
