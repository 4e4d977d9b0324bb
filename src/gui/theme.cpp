/*
 * Holds the fixed colour table and turns it into colours, fonts, the application palette, accent
 * button styles and a drawn window icon. Font families are resolved once each against the
 * installed fonts and cached in function statics, while FONT and ui_font build a fresh QFont from
 * them on each call. apply_theme writes the table into one QPalette shared by the application and
 * its tooltips and sets the interface font, so widgets created afterwards inherit the dark look.
 */
#include "gui/theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QToolTip>
#include <QWidget>

namespace tarvik::gui {

const std::map<std::string, std::string> THEME = {
    {"bg", "#1e1f22"},         {"fg", "#dcdcdc"},       {"gutter_bg", "#2b2d30"},
    {"gutter_fg", "#606366"},  {"sel", "#214283"},      {"panel", "#2b2d30"},
    {"panel_fg", "#bbbbbb"},   {"accent", "#3574f0"},   {"kw", "#cf8e6d"},
    {"str", "#6aab73"},        {"num", "#2aacb8"},      {"comment", "#7a7e85"},
    {"builtin", "#c77dbb"},    {"console_bg", "#1e1f22"}, {"console_fg", "#dcdcdc"},
    {"err", "#f75464"},        {"stdin", "#6aab73"},    {"open_chk", "#6aab73"},
    {"code_bg", "#111418"},    {"defname", "#56a8f5"},
    {"landing", "#32436b"},    {"match", "#4a4430"},    {"match_current", "#8a6d1e"},
};

QColor theme_color(const std::string& key) {
    auto it = THEME.find(key);
    return it == THEME.end() ? QColor(Qt::magenta) : QColor(QString::fromStdString(it->second));
}

// Starting from the widget's current palette keeps every role not set here as it was.
void use_panel_colours(QWidget* tree) {
    QPalette p = tree->palette();
    p.setColor(QPalette::Base, theme_color("panel"));
    p.setColor(QPalette::Window, theme_color("panel"));
    p.setColor(QPalette::Text, theme_color("panel_fg"));
    p.setColor(QPalette::Highlight, theme_color("accent"));
    p.setColor(QPalette::HighlightedText, Qt::white);
    tree->setPalette(p);
}

namespace {

QString first_installed(std::initializer_list<const char*> wanted, QFontDatabase::SystemFont fallback) {
    const QStringList families = QFontDatabase::families();
    for (const char* name : wanted) {
        // The match ignores case but returns the wanted spelling; when none is installed, the
        // family of the system font of the given kind is used.
        if (families.contains(QString::fromUtf8(name), Qt::CaseInsensitive)) return QString::fromUtf8(name);
    }
    return QFontDatabase::systemFont(fallback).family();
}

}  // namespace

QString code_font_family() {
    // The family is chosen on the first call and kept for the process, so a font installed later
    // is not picked up.
    static const QString family = first_installed(
        {"Consolas", "DejaVu Sans Mono", "Liberation Mono", "Noto Sans Mono", "Menlo"}, QFontDatabase::FixedFont);
    return family;
}

QString ui_font_family() {
    static const QString family =
        first_installed({"Segoe UI", "DejaVu Sans", "Noto Sans", "Liberation Sans"}, QFontDatabase::GeneralFont);
    return family;
}

QFont FONT() {
    QFont f(code_font_family(), 11);
    // The hint and the fixed pitch steer Qt's font substitution toward a monospaced face if the
    // family cannot be loaded.
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    return f;
}

QFont ui_font(int point_size, bool bold) {
    QFont f(ui_font_family(), point_size);
    // The tree's folder and lock marks and the tab's lock are pictographs that text fonts
    // lack; without a font that has them they show as empty boxes and frozen files look like
    // any other. Symbola (Debian's fonts-symbola) has them in plain outline form.
    f.setFamilies({ui_font_family(), QStringLiteral("Symbola"), QStringLiteral("Noto Color Emoji")});
    f.setBold(bold);
    return f;
}

void apply_theme(QApplication& app) {
    // When the style cannot be created the current style stays, and only the palette and fonts are
    // applied.
    if (QStyle* fusion = QStyleFactory::create("Fusion")) app.setStyle(fusion);

    const QColor panel = theme_color("panel");
    const QColor panel_fg = theme_color("panel_fg");
    const QColor bg = theme_color("bg");
    const QColor fg = theme_color("fg");
    const QColor accent = theme_color("accent");
    const QColor disabled("#6f7277");

    QPalette p;
    p.setColor(QPalette::Window, panel);
    p.setColor(QPalette::WindowText, panel_fg);
    p.setColor(QPalette::Base, bg);
    p.setColor(QPalette::AlternateBase, panel);
    p.setColor(QPalette::Text, fg);
    p.setColor(QPalette::Button, panel);
    p.setColor(QPalette::ButtonText, panel_fg);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, theme_color("sel"));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, accent);
    p.setColor(QPalette::ToolTipBase, QColor(TOOLTIP_BG));
    p.setColor(QPalette::ToolTipText, QColor(TOOLTIP_FG));
    p.setColor(QPalette::PlaceholderText, disabled);
    // The shading roles derive from the panel colour: lighter(130) is 30% brighter and darker(160)
    // divides the brightness by 1.6, so frames and bevels stay in the panel's hue.
    p.setColor(QPalette::Light, panel.lighter(130));
    p.setColor(QPalette::Midlight, panel.lighter(115));
    p.setColor(QPalette::Mid, panel.darker(130));
    p.setColor(QPalette::Dark, panel.darker(160));
    p.setColor(QPalette::Shadow, Qt::black);
    // Only these three text roles get a disabled colour; every other role looks the same when
    // disabled.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabled);
    }
    app.setPalette(p);
    // Tooltips keep their own palette and font, so these are set apart from the application's.
    QToolTip::setPalette(p);
    QToolTip::setFont(ui_font(9));
    app.setFont(ui_font(10));
}

QIcon app_icon() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter painter(&pm);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(theme_color("accent"));
    painter.setPen(Qt::NoPen);
    // A 60-pixel square inset 2 pixels from each edge of the 64-pixel canvas, with corners of
    // radius 12.
    painter.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    painter.setPen(Qt::white);
    QFont f = ui_font(30, true);
    // The pixel size replaces the 30-point size, so the letter stays the same in the pixmap
    // whatever the screen's resolution.
    f.setPixelSize(40);
    painter.setFont(f);
    painter.drawText(pm.rect(), Qt::AlignCenter, "W");
    // Painting must end before the pixmap is handed to QIcon.
    painter.end();
    return QIcon(pm);
}

QPushButton* accent_push_button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    // Three shades of one accent: normal, pressed at darker(120), and disabled at darker(160) with
    // light grey text.
    b->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; padding: 3px 10px; }"
                             "QPushButton:pressed { background: %2; }"
                             "QPushButton:disabled { background: %3; color: #dddddd; }")
                         .arg(theme_color("accent").name(), theme_color("accent").darker(120).name(),
                              theme_color("accent").darker(160).name()));
    return b;
}

}  // namespace tarvik::gui
