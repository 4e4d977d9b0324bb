// The colour table and fonts every window of the program reads, and the application-wide
// look built from them (Fusion style with a dark palette, so menus, dialogs, scroll bars and
// message boxes match the panels instead of the desktop's light default).
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>

#include <map>
#include <string>

class QWidget;

class QApplication;
class QPushButton;
class QString;
class QWidget;

namespace tarvik::gui {

// Key to colour text ("#rrggbb"). Fixed for the life of the program; nobody changes it.
extern const std::map<std::string, std::string> THEME;

// Colours that are not in the table but still belong to the look.
inline constexpr const char* DESIG_GUTTER_BG = "#25272b";
inline constexpr const char* TOOLTIP_BG = "#3c3f41";
inline constexpr const char* TOOLTIP_FG = "#dcdcdc";

// THEME[key] as a QColor; an unknown key is a programming error and gives magenta so it shows.
QColor theme_color(const std::string& key);

// The colours of the left panes' trees (project and structure): panel background and text,
// accent selection.
void use_panel_colours(QWidget* tree);

// The code font: "Consolas" 11 when installed, else the first installed of a few monospaced
// substitutes (DejaVu Sans Mono first). The family is chosen once per process.
QFont FONT();
// Interface text: "Segoe UI" when installed, else DejaVu Sans (or the system's general font),
// with a symbol font behind it for the tree's and tabs' pictographs (📁, 🔒).
QFont ui_font(int point_size, bool bold = false);

// The family names actually chosen, for diagnostics and tests.
QString code_font_family();
QString ui_font_family();

// Fusion style, palette from THEME, tooltip colours. Call once after the QApplication exists.
void apply_theme(QApplication& app);

// A push button in the accent colour: the one primary action of a row (Send, Confirm).
QPushButton* accent_push_button(const QString& text, QWidget* parent);

// The window icon: drawn, so no resource file has to travel with the executable.
QIcon app_icon();

}  // namespace tarvik::gui
