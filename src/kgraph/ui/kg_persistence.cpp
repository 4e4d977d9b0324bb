/*
 * Keeps the graph window's state between openings. KGLayoutFile reads and writes the project's
 * layout file through JsonStateFile, returning status text instead of throwing. KGWindowState
 * restores the window geometry and divider from the shared UI store and saves them back. overlay()
 * must run before view() is read, because it resets and refills the saved view.
 */
#include "kgraph/ui/kg_persistence.hpp"

#include "gui/gui_helpers.hpp"

#include <QPointer>
#include <QSplitter>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::kgraph::ui {

KGLayoutFile::KGLayoutFile(const std::string& project_folder)
    : _file((fs::path(project_folder) / LAYOUT_FILE).string()) {}

std::size_t KGLayoutFile::overlay(std::map<std::string, Point>& positions) {
    _view.reset();
    // Any JSON object is accepted. Anything else reads as damaged and places no nodes.
    auto doc = _file.load([](const Json& d) { return d.is_object(); });
    if (!doc) return 0;
    if (auto v = doc->find(VIEW_KEY); v != doc->end() && v->is_object()) {
        const Json zoom = v->value("zoom", Json());
        const Json centre = v->value("centre", Json());
        // The view is kept only if zoom is a positive, finite number and centre is an array of two
        // numbers. Otherwise _view stays empty.
        if (zoom.is_number() && zoom.get<double>() > 0 && std::isfinite(zoom.get<double>()) && centre.is_array() &&
            centre.size() == 2 && centre[0].is_number() && centre[1].is_number())
            _view = SavedView{zoom.get<double>(), {centre[0].get<double>(), centre[1].get<double>()}};
    }
    return overlay_layout(*doc, positions);
}

std::string KGLayoutFile::save(const Drawing& drawing, const std::optional<SavedView>& view) {
    // The status is read before writing, because write() turns Damaged into Ok.
    const bool was_damaged = damaged();
    try {
        Json doc = layout_json(drawing);
        if (view) {
            Json v = Json::object();
            v["zoom"] = view->zoom;
            // The centre is rounded to one decimal place, so 123.456 is stored as 123.5.
            v["centre"] = Json::array({std::round(view->centre.x * 10) / 10, std::round(view->centre.y * 10) / 10});
            doc[VIEW_KEY] = v;
        }
        _file.write(doc, 1);
    } catch (const std::exception& e) {
        // On failure, _changed stays set, so a later save (at closing, for example) tries again.
        return std::string("layout save failed: ") + e.what();
    }
    _changed = false;
    if (was_damaged && !_file.set_aside().empty()) return "layout saved (damaged file kept as " + _file.set_aside() + ")";
    return "layout saved";
}

std::string KGLayoutFile::remove() {
    std::error_code ec;
    fs::remove(_file.path(), ec);
    _changed = false;
    _file.load([](const Json&) { return true; });  // now Missing: nothing left to set aside
    return ec ? ec.message() : std::string();
}

int place_divider(int stored, int split_height) {
    // A stored 700 in a 600-pixel split becomes 450. In a 250-pixel split, 700 is returned
    // unchanged.
    if (split_height > 300) return std::clamp(stored, 150, split_height - 150);
    return stored;
}

KGWindowState::KGWindowState(common::UIState& store, QWidget* window, QSplitter* split)
    : _store(store), _window(window), _split(split) {}

void KGWindowState::restore() {
    gui::persist_geometry(_window, _store, WINDOW_KEY, WINDOW_DEFAULT);
    // The deferred call checks the window still exists before touching it or its splitter.
    QPointer<QWidget> window(_window);
    QTimer::singleShot(250, _window, [this, window] {
        if (!window) return;
        const common::Json g = _store.get(WINDOW_KEY, WINDOW_DEFAULT);
        if (g.is_string()) gui::apply_geometry(_window, g.get<std::string>());
        const common::Json s = _store.get(SASH_KEY, SASH_DEFAULT);
        const int stored = s.is_number_integer() ? s.get<int>() : SASH_DEFAULT;
        const int total = _split->height();
        const int top = place_divider(stored, total);
        // The bottom pane gets the remaining height minus the handle, never less than zero.
        _split->setSizes({top, std::max(0, total - top - _split->handleWidth())});
    });
}

void KGWindowState::save() {
    // Geometry is stored only in the normal state, so a maximised or minimised size is not
    // remembered.
    if (gui::is_normal_state(_window)) _store.set(WINDOW_KEY, gui::geometry_text(_window));
    const QList<int> sizes = _split->sizes();
    // Only the top pane's size is stored. restore() derives the bottom pane from the split's
    // height.
    if (!sizes.isEmpty()) _store.set(SASH_KEY, sizes.front());
    _store.save();
}

}  // namespace tarvik::kgraph::ui
