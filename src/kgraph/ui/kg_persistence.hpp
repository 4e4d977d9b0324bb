// What the graph window keeps between openings.
//
// Per project, in kg_layout.json: the user's arrangement (node key -> [x, y]) and, under the key
// "@view" (no node key starts with "@"), the zoom and the scene point at the view's centre. It
// is written after a drag, shortly after the user zooms or pans, and at closing when something
// changed since the last write, never merely because the window was opened; a damaged file
// reads as empty and is copied aside by the first write.
//
// Per user, in the shared UI-state store: the window's geometry ("kgraph.window") and the
// canvas/mappings divider ("kgraph.vpane_sash").
#pragma once

#include "common/ui_state.hpp"
#include "kgraph/drawing.hpp"
#include "kgraph/state_file.hpp"

#include <map>
#include <optional>
#include <string>

class QSplitter;
class QWidget;

namespace tarvik::kgraph::ui {

inline constexpr const char* WINDOW_KEY = "kgraph.window";
inline constexpr const char* WINDOW_DEFAULT = "1000x820";
inline constexpr const char* SASH_KEY = "kgraph.vpane_sash";
inline constexpr int SASH_DEFAULT = 560;

inline constexpr const char* VIEW_KEY = "@view";

struct SavedView {
    double zoom = 1;
    Point centre;
};

class KGLayoutFile {
public:
    explicit KGLayoutFile(const std::string& project_folder);

    // Lays the saved arrangement over `positions`; returns how many nodes it placed. Also
    // reads the saved view (see view()).
    std::size_t overlay(std::map<std::string, Point>& positions);
    // The view saved with the arrangement read last; none when there was none or it was not
    // a positive zoom and a point.
    const std::optional<SavedView>& view() const { return _view; }
    // Writes the drawing's positions and the view. The status text: "layout saved" (with a
    // note when a damaged file was set aside) or "layout save failed: " + the error.
    std::string save(const Drawing& drawing, const std::optional<SavedView>& view = std::nullopt);
    // Removes the file (a missing one is no error); "" or the error.
    std::string remove();

    void mark_changed() { _changed = true; }
    bool changed() const { return _changed; }
    bool damaged() const { return _file.status() == JsonStateFile::Status::Damaged; }
    const std::string& path() const { return _file.path(); }

private:
    JsonStateFile _file;
    bool _changed = false;
    std::optional<SavedView> _view;
};

// The divider position to apply: limited to [150, height - 150] when the split is over 300
// pixels high, so neither pane can be squeezed away by a value stored for a larger window.
int place_divider(int stored, int split_height);

class KGWindowState {
public:
    KGWindowState(common::UIState& store, QWidget* window, QSplitter* split);

    // Geometry at once (and tracked from then on), geometry again and the divider 250 ms later,
    // once the window manager has settled the first size.
    void restore();
    // Geometry (in normal state only) and divider into the store, then the store to disk.
    void save();

private:
    common::UIState& _store;
    QWidget* _window;
    QSplitter* _split;
};

}  // namespace tarvik::kgraph::ui
