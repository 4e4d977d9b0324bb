// The two GUI services every window shares: remembering a window's geometry in the UI-state
// store, and the standard right-click edit menu of text fields.
#pragma once

#include "common/ui_state.hpp"

#include <QRect>

#include <optional>
#include <string>

class QMenu;
class QPushButton;
class QString;
class QWidget;

namespace tarvik::gui {

// A geometry text "WxH", "WxH+X+Y" or "+X+Y" (a position may be written "+-N" when negative;
// "-N" counts from the right or bottom edge of the primary screen, as window managers read it).
struct GeometrySpec {
    std::optional<int> width, height;
    std::optional<int> x, y;
};
// nullopt for anything malformed or a size that is not positive.
std::optional<GeometrySpec> parse_geometry(const std::string& text);
// The window's size and frame position as "WxH+X+Y".
std::string geometry_text(const QWidget* window);
// Applies a geometry text; false (and nothing changed) when the text is rejected.
bool apply_geometry(QWidget* window, const std::string& text);

// True when the window is neither maximised nor minimised and is shown: only then is its
// geometry worth remembering.
bool is_normal_state(const QWidget* window);

// Restores the window from store[key] (or default_geometry, shrunk to fit the screen, when the
// store has nothing), then
// commits its geometry to the store 800 ms after the last move or resize while it is in normal
// state. A stored text that is rejected is ignored, not replaced by the default.
void persist_geometry(QWidget* window, common::UIState& store, const std::string& key,
                      const std::string& default_geometry);

// Right-click menu "Cut", "Copy", "Paste", separator, "Select All" (Cut and Paste left out when
// read_only) on a QPlainTextEdit, QTextEdit or QLineEdit. The press focuses the widget and pops
// the menu at the pointer.
void attach_context_menu(QWidget* widget, bool read_only = false);
// A button in the accent colour with white text ("▶ Run", "Create", "Save").
QPushButton* accent_button(const QString& text, QWidget* parent);

// The same menu, built but not shown (the caller owns it).
QMenu* build_edit_menu(QWidget* widget, bool read_only, QWidget* parent = nullptr);

}  // namespace tarvik::gui
