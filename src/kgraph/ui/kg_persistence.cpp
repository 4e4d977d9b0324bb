#include "kgraph/ui/kg_persistence.hpp"

#include "gui/gui_helpers.hpp"

#include <QPointer>
#include <QSplitter>
#include <QTimer>
#include <QWidget>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::kgraph::ui {

KGLayoutFile::KGLayoutFile(const std::string& project_folder)
    : _file((fs::path(project_folder) / LAYOUT_FILE).string()) {}

std::size_t KGLayoutFile::overlay(std::map<std::string, Point>& positions) {
    return read_saved_layout(_file, positions);
}

std::string KGLayoutFile::save(const Drawing& drawing) {
    const bool was_damaged = damaged();
    try {
        _file.write(layout_json(drawing), 1);
    } catch (const std::exception& e) {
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
    if (split_height > 300) return std::clamp(stored, 150, split_height - 150);
    return stored;
}

KGWindowState::KGWindowState(common::UIState& store, QWidget* window, QSplitter* split)
    : _store(store), _window(window), _split(split) {}

void KGWindowState::restore() {
    gui::persist_geometry(_window, _store, WINDOW_KEY, WINDOW_DEFAULT);
    QPointer<QWidget> window(_window);
    QTimer::singleShot(250, _window, [this, window] {
        if (!window) return;
        const common::Json g = _store.get(WINDOW_KEY, WINDOW_DEFAULT);
        if (g.is_string()) gui::apply_geometry(_window, g.get<std::string>());
        const common::Json s = _store.get(SASH_KEY, SASH_DEFAULT);
        const int stored = s.is_number_integer() ? s.get<int>() : SASH_DEFAULT;
        const int total = _split->height();
        const int top = place_divider(stored, total);
        _split->setSizes({top, std::max(0, total - top - _split->handleWidth())});
    });
}

void KGWindowState::save() {
    if (gui::is_normal_state(_window)) _store.set(WINDOW_KEY, gui::geometry_text(_window));
    const QList<int> sizes = _split->sizes();
    if (!sizes.isEmpty()) _store.set(SASH_KEY, sizes.front());
    _store.save();
}

}  // namespace tarvik::kgraph::ui
