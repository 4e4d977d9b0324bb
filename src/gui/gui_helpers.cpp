/*
 * Parses, prints and applies window geometry texts, keeps a window's geometry in the UI-state
 * store, and builds the edit context menu and accent button for text fields. persist_geometry
 * restores a window through parse_geometry and apply_geometry, then leaves a GeometryKeeper on it.
 * The keeper debounces move, resize and state events and writes geometry_text back to the store
 * only while is_normal_state holds. attach_context_menu builds a fresh menu with build_edit_menu
 * on each right-click, and each action checks the widget's concrete class and does nothing once
 * the widget is gone.
 */
#include "gui/gui_helpers.hpp"
#include "gui/theme.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTextEdit>
#include <QTimer>

namespace tarvik::gui {

std::optional<GeometrySpec> parse_geometry(const std::string& text) {
    // Groups 1 and 2 hold the size, 3 and 5 the signs, and 4 and 6 the offsets; both parts are
    // optional, so "=" alone matches here and is rejected further down.
    static const QRegularExpression re(R"(^=?(?:(\d+)x(\d+))?(?:([+-])(-?\d+)([+-])(-?\d+))?$)");
    const QString t = QString::fromStdString(text).trimmed();
    if (t.isEmpty()) return std::nullopt;
    const auto m = re.match(t);
    if (!m.hasMatch()) return std::nullopt;
    GeometrySpec g;
    bool ok = true;
    // Width and height are set together, so a later reader may take height whenever width is
    // present; a number too long for int fails toInt and rejects the whole text.
    if (m.capturedLength(1)) {
        g.width = m.captured(1).toInt(&ok);
        if (!ok) return std::nullopt;
        g.height = m.captured(2).toInt(&ok);
        if (!ok || *g.width <= 0 || *g.height <= 0) return std::nullopt;
    }
    if (m.capturedLength(3)) {
        // With no primary screen the extents come from an empty rectangle, whose width and height
        // are 0.
        const QRect screen = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect();
        auto coord = [&](const QString& sign, const QString& num, int extent) -> std::optional<int> {
            bool fine = true;
            const int v = num.toInt(&fine);
            if (!fine) return std::nullopt;
            // A "-" offset counts from the far edge, less the window's own size when one was
            // given: "800x600-10+20" on a 1920-wide screen gives x = 1920 - 800 - 10 = 1110 and y
            // = 20, and without a size "-10" gives 1910.
            return sign == "+" ? v : extent - v;
        };
        g.x = coord(m.captured(3), m.captured(4), screen.width() - g.width.value_or(0));
        g.y = coord(m.captured(5), m.captured(6), screen.height() - g.height.value_or(0));
        if (!g.x || !g.y) return std::nullopt;
    }
    // A text with neither a size nor a position, such as "=", is rejected.
    if (!g.width && !g.x) return std::nullopt;
    return g;
}

std::string geometry_text(const QWidget* window) {
    const QPoint pos = window->pos();
    auto signed_coord = [](int v) { return "+" + std::to_string(v); };  // "+-5" for negatives
    return std::to_string(window->width()) + "x" + std::to_string(window->height()) + signed_coord(pos.x()) +
           signed_coord(pos.y());
}

bool apply_geometry(QWidget* window, const std::string& text) {
    const auto g = parse_geometry(text);
    if (!g) return false;
    // The parser fills width together with height and x together with y, so each pair is
    // dereferenced on the strength of its first member.
    if (g->width) window->resize(*g->width, *g->height);
    if (g->x) window->move(*g->x, *g->y);
    return true;
}

bool is_normal_state(const QWidget* window) {
    return !window->isMaximized() && !window->isMinimized() && window->isVisible();
}

namespace {

// Watches the window for moves and resizes and commits 800 ms after the last one. Being a
// child of the window, it and its timer die with the window, so a late commit cannot touch
// a destroyed widget.
class GeometryKeeper : public QObject {
public:
    // Parenting to the window makes the window own the keeper; the store reference must stay valid
    // for the window's whole life.
    GeometryKeeper(QWidget* window, common::UIState& store, std::string key)
        : QObject(window), _window(window), _store(store), _key(std::move(key)) {
        _timer.setSingleShot(true);
        _timer.setInterval(800);
        QObject::connect(&_timer, &QTimer::timeout, this, [this] { commit(); });
        window->installEventFilter(this);
    }

protected:
    // Always returns false, so every event still reaches the window; a state change also restarts
    // the timer, so leaving the maximised state is saved once it settles.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _window) {
            switch (event->type()) {
                case QEvent::Move:
                case QEvent::Resize:
                case QEvent::WindowStateChange:
                    _timer.start();  // restarting cancels the pending commit
                    break;
                default:
                    break;
            }
        }
        return false;
    }

private:
    // Runs on the timer's timeout; _window is a QPointer, so it reads as null once the window has
    // been destroyed.
    void commit() {
        if (!_window || !is_normal_state(_window)) return;  // keep the last normal geometry
        _store.set(_key, geometry_text(_window));
        _store.save();
    }

    QPointer<QWidget> _window;
    common::UIState& _store;
    std::string _key;
    QTimer _timer;
};

bool is_multiline(QWidget* w) { return qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QTextEdit*>(w); }

// Only the line edit returns its selection unchanged, because it cannot hold paragraph separators.
QString selected_text(QWidget* w) {
    if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
        // QTextCursor separates lines with U+2029; the clipboard wants line feeds.
        return p->textCursor().selectedText().replace(QChar::ParagraphSeparator, '\n');
    }
    if (auto* t = qobject_cast<QTextEdit*>(w)) return t->textCursor().selectedText().replace(QChar::ParagraphSeparator, '\n');
    if (auto* l = qobject_cast<QLineEdit*>(w)) return l->selectedText();
    return {};
}

}  // namespace

void persist_geometry(QWidget* window, common::UIState& store, const std::string& key,
                      const std::string& default_geometry) {
    if (!window) return;
    const common::Json stored = store.get(key);
    // A stored string wins and a missing entry (null) takes the default; any other stored type
    // gives an empty text, so nothing is applied and the screen clamp below is skipped too.
    const std::string text = stored.is_string() ? stored.get<std::string>() : (stored.is_null() ? default_geometry : "");
    if (!text.empty()) apply_geometry(window, text);  // a rejected text leaves the toolkit's size
    // A first start on a small screen: the default size must not reach past the screen, where
    // its edge and its buttons could not be seen.
    if (stored.is_null() && window->isWindow())
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            window->resize(window->size().boundedTo(screen->availableGeometry().size()));
    // The window owns the keeper through its parent, so nothing here deletes it.
    new GeometryKeeper(window, store, key);
}

QMenu* build_edit_menu(QWidget* widget, bool read_only, QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setTearOffEnabled(false);
    // The guard turns null if the widget is destroyed while the menu is open; each action checks
    // it before casting, and the widget is also each action's context object.
    QPointer<QWidget> w(widget);
    if (!read_only) {
        menu->addAction("Cut", widget, [w] {
            if (!w) return;
            if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->cut();
            else if (auto* t = qobject_cast<QTextEdit*>(w)) t->cut();
            else if (auto* l = qobject_cast<QLineEdit*>(w)) l->cut();
        });
    }
    menu->addAction("Copy", widget, [w] {
        if (!w) return;
        QClipboard* cb = QGuiApplication::clipboard();
        // Clearing first means an empty selection leaves the clipboard empty rather than holding
        // older text.
        cb->clear();
        const QString sel = selected_text(w);
        if (!sel.isEmpty()) cb->setText(sel);
    });
    if (!read_only) {
        menu->addAction("Paste", widget, [w] {
            if (!w) return;
            if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->paste();
            else if (auto* t = qobject_cast<QTextEdit*>(w)) t->paste();
            else if (auto* l = qobject_cast<QLineEdit*>(w)) l->paste();
        });
    }
    menu->addSeparator();
    menu->addAction("Select All", widget, [w] {
        if (!w) return;
        if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->selectAll();
        else if (auto* t = qobject_cast<QTextEdit*>(w)) t->selectAll();
        else if (auto* l = qobject_cast<QLineEdit*>(w)) l->selectAll();
    });
    return menu;
}

void attach_context_menu(QWidget* widget, bool read_only) {
    if (!widget || !(is_multiline(widget) || qobject_cast<QLineEdit*>(widget))) return;
    widget->setContextMenuPolicy(Qt::CustomContextMenu);
    // Dropping every earlier connection of this signal keeps a second call from opening two menus
    // on one press.
    QObject::disconnect(widget, &QWidget::customContextMenuRequested, nullptr, nullptr);
    QObject::connect(widget, &QWidget::customContextMenuRequested, widget, [widget, read_only](const QPoint&) {
        widget->setFocus(Qt::MouseFocusReason);
        QMenu* menu = build_edit_menu(widget, read_only, widget);
        // Each press builds a new menu; deletion on close keeps these menus from piling up as
        // children of the widget, and the popup goes to the global pointer position rather than
        // the signal's widget-local point.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(QCursor::pos());
    });
}

QPushButton* accent_button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    // The pressed shade is the same accent entry darkened by a factor of 1.2.
    b->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; padding: 3px 10px; }"
                             "QPushButton:pressed { background: %2; }")
                         .arg(theme_color("accent").name(), theme_color("accent").darker(120).name()));
    return b;
}

}  // namespace tarvik::gui
