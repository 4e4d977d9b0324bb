/*
 * Builds two kinds of read-only text windows and works out where a side window goes on screen.
 * RoleWorkspace and LiveViewWindow both get their text area from make_view and their colours from
 * a Palette, which palette_from_theme fills from a theme map over fixed fallbacks. RoleWorkspace
 * either replaces its text (set_text) or appends to it (append, working), and it scrolls to the
 * end every time. place_beside passes the anchor's frame and the screen's available area to
 * beside_placement, then applies the result to both windows. LiveViewWindow keeps the last text
 * loaded under a name, so the next load of that name can mark the changed lines; a streamed
 * builder reply replaces the view until the next load.
 */
#include "agents/ui/role_workspace.hpp"

#include "common/diff.hpp"
#include "common/ui_state.hpp"
#include "gui/gui_helpers.hpp"

#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <algorithm>

namespace tarvik::agents::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Each view is read-only, unwrapped, monospace at 10 points, with its vertical scroll bar always
// shown. The palette must hold text_bg and text, because at() throws std::out_of_range for a
// missing key.
QPlainTextEdit* make_view(QWidget* parent, const Palette& c) {
    auto* view = new QPlainTextEdit(parent);
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(10);
    view->setFont(mono);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    view->setStyleSheet(q("QPlainTextEdit { background: " + c.at("text_bg") + "; color: " + c.at("text") + "; }"));
    gui::attach_context_menu(view, true);
    return view;
}

// Needs panel and panel_fg. Set on the window, the QWidget rule also reaches child widgets unless
// their own sheet overrides it, as each view's sheet does.
void colour_window(QWidget* w, const Palette& c) {
    w->setStyleSheet(q("QWidget { background: " + c.at("panel") + "; color: " + c.at("panel_fg") + "; }"));
}

// Puts the text cursor after the last character, then pins the vertical scroll bar to its maximum
// so the newest text is in view.
void scroll_to_end(QPlainTextEdit* v) {
    v->moveCursor(QTextCursor::End);
    v->verticalScrollBar()->setValue(v->verticalScrollBar()->maximum());
}

// Splits on '\n' only and keeps empty pieces: "a\nb\n" gives {"a", "b", ""} and "" gives {""}. So
// the count matches the view's block count for the same text, and index j is the block that
// findBlockByNumber(j) finds.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
}

}  // namespace

BesidePlacement beside_placement(const QRect& anchor, int anchor_min_width, const QRect& keep_clear,
                                 const QRect& screen, QSize want) {
    // Bounding want to the screen first keeps the clamp below valid; with a taller want, the upper
    // bound would fall under screen.top().
    want = want.boundedTo(screen.size());
    // The top follows the anchor but is pulled up so the bottom stays on screen. Example: screen
    // rows 0..1079, want 800 tall and anchor top 500 give clamp(500, 0, 280) = 280.
    const int top = std::clamp(anchor.top(), screen.top(), screen.bottom() - want.height() + 1);
    // QRect::right() is left + width - 1. On a screen 0..1919 wide, an anchor whose right is 1399
    // leaves 520 pixels, which is at least MIN_BESIDE, so a 780-wide want shrinks to 520 at x
    // 1400.
    const int right_room = screen.right() - anchor.right();
    const int left_room = anchor.left() - screen.left();
    if (right_room >= MIN_BESIDE) {
        const int w = std::min(want.width(), right_room);
        return {{anchor.right() + 1, top, w, want.height()}, anchor};
    }
    // The left side is tried only after the right is too narrow; the window then ends just before
    // anchor.left().
    if (left_room >= MIN_BESIDE) {
        const int w = std::min(want.width(), left_room);
        return {{anchor.left() - w, top, w, want.height()}, anchor};
    }
    // A window as wide as the screen makes room at its right, as far as its own minimum allows.
    if (const int spare = screen.right() + 1 - (anchor.left() + anchor_min_width); spare >= MIN_BESIDE) {
        const int w = std::min(want.width(), spare);
        const QRect narrowed(anchor.left(), anchor.top(), screen.right() + 1 - w - anchor.left(), anchor.height());
        return {{narrowed.right() + 1, top, w, want.height()}, narrowed};
    }
    // No room beside it at all: the window covers what lies below the area to keep clear, if
    // there is enough of that, else the screen's bottom right.
    const int x = screen.right() - want.width() + 1;
    // The area below keep_clear must be at least MIN_BESIDE / 2 = 180 pixels high, and the
    // window's height shrinks to fit it. The anchor is returned unchanged in both covering cases.
    const int below = screen.bottom() - keep_clear.bottom();
    if (!keep_clear.isEmpty() && below >= MIN_BESIDE / 2)
        return {{x, keep_clear.bottom() + 1, want.width(), std::min(want.height(), below)}, anchor};
    return {{x, screen.bottom() - want.height() + 1, want.width(), want.height()}, anchor};
}

// Starts from five fixed entries and takes a theme value only for those keys, and only when it is
// non-empty. Other theme keys are ignored, and a null theme gives the fallbacks.
Palette palette_from_theme(const std::map<std::string, std::string>* theme) {
    Palette p{{"panel", "#2b2d30"}, {"panel_fg", "#bbbbbb"}, {"text_bg", "#1e1f22"}, {"text", "#dcdcdc"}, {"accent", "#3574f0"}};
    if (theme)
        for (auto& [k, v] : p)
            if (auto it = theme->find(k); it != theme->end() && !it->second.empty()) v = it->second;
    return p;
}

// The window deletes itself when closed. The approve button exists only when approve is callable,
// so approve_button() is otherwise null. With a UIState, gui::persist_geometry gets the key
// "agents.ws." plus the role and the size "780x640"; without one, the window is just resized to
// 780x640.
RoleWorkspace::RoleWorkspace(QWidget* parent, const std::string& role, const std::string& agent, const Palette& colours,
                             std::function<void()> approve, common::UIState* ui)
    : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(q(role + " workspace \u2014 " + (agent.empty() ? "(unassigned)" : agent)));
    colour_window(this, colours);
    auto* lay = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    _status = new QLabel("idle", this);
    top->addWidget(_status);
    top->addStretch(1);
    if (approve) {
        _approve = new QPushButton("Approve \u2192 Active File", this);
        // The lambda holds its own copy of the std::function, so it does not depend on the
        // constructor's argument.
        connect(_approve, &QPushButton::clicked, this, [approve] { approve(); });
        top->addWidget(_approve);
    }
    lay->addLayout(top);
    _content = make_view(this, colours);
    lay->addWidget(_content, 1);
    if (ui) gui::persist_geometry(this, *ui, "agents.ws." + role, "780x640");
    else resize(780, 640);
}

void RoleWorkspace::place_beside(QWidget* anchor, const QRect& keep_clear) {
    const QRect frame = anchor->frameGeometry();
    // Uses the screen under the anchor's centre, else the primary one. With no screen at all,
    // nothing moves.
    const QScreen* screen = QGuiApplication::screenAt(frame.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    // A maximised window cannot give room; a normal one may narrow down to its minimum.
    const bool may_narrow = gui::is_normal_state(anchor) && !anchor->isFullScreen();
    // min_width is in frame terms: the anchor's minimum client width plus its border width (frame
    // width minus client width). When narrowing is not allowed it is the current frame width. That
    // makes beside_placement's spare equal to the right-hand room that already failed, so the
    // anchor is never resized.
    const int min_width = may_narrow ? anchor->minimumSizeHint().width() + (frame.width() - anchor->width()) : frame.width();
    const BesidePlacement p = beside_placement(frame, min_width, keep_clear, screen->availableGeometry(), size());
    // A positive difference means the anchor was narrowed. Its client width drops by the same
    // number of pixels, since the border width does not change.
    if (const int narrower = frame.width() - p.anchor.width(); narrower > 0)
        anchor->resize(anchor->width() - narrower, anchor->height());
    resize(p.window.size());
    move(p.window.topLeft());
}

// Replaces the whole text and stamps the status with the local date and time, joined by a literal
// T.
void RoleWorkspace::set_text(const std::string& s) {
    _status->setText("updated " + QDateTime::currentDateTime().toString("yyyy-MM-ddTHH:mm:ss"));
    _content->setPlainText(q(s));
    scroll_to_end(_content);
}

// Inserts through a separate cursor at the document's end, so the view's own cursor and selection
// are untouched; the status label stays as it was.
void RoleWorkspace::append(const std::string& s) {
    QTextCursor c(_content->document());
    c.movePosition(QTextCursor::End);
    c.insertText(q(s));
    scroll_to_end(_content);
}

// Shows msg in the status and also writes it into the text on its own bracketed line: "thinking"
// becomes "\n[thinking]\n".
void RoleWorkspace::working(const std::string& msg) {
    _status->setText(q(msg));
    append("\n[" + msg + "]\n");
}

// Self-deleting window with the same geometry handling as RoleWorkspace, under the key
// agents.liveview and the size 760x680.
LiveViewWindow::LiveViewWindow(QWidget* parent, const Palette& colours, common::UIState* ui) : QWidget(parent, Qt::Window) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Live View");
    colour_window(this, colours);
    auto* lay = new QVBoxLayout(this);
    _header = new QLabel("(no file loaded)", this);
    QFont bold = _header->font();
    bold.setBold(true);
    _header->setFont(bold);
    lay->addWidget(_header);
    _content = make_view(this, colours);
    lay->addWidget(_content, 1);
    _status = new QLabel("waiting\u2026", this);
    _status->setStyleSheet("color: #3574f0;");
    lay->addWidget(_status);
    if (ui) gui::persist_geometry(this, *ui, "agents.liveview", "760x680");
    else resize(760, 680);
}

// The first piece of a stream clears the text and its marks and switches the header and status;
// later pieces only append.
void LiveViewWindow::stream_piece(const std::string& text) {
    if (!_streaming) {
        _streaming = true;
        _header->setText("builder reply");
        _content->setExtraSelections({});
        _content->clear();
        _status->setText(QString::fromUtf8("builder reply arriving\u2026"));
    }
    QTextCursor c(_content->document());
    c.movePosition(QTextCursor::End);
    c.insertText(q(text));
    // Only the scroll bar is moved, not the view's cursor, so the bottom of the reply stays in
    // view.
    _content->verticalScrollBar()->setValue(_content->verticalScrollBar()->maximum());
}

// Does nothing unless a stream is open; the streamed text stays shown until the next load_source.
void LiveViewWindow::end_stream() {
    if (!_streaming) return;
    _streaming = false;
    _status->setText("builder reply complete");
}

// Also ends any open stream. _previous becomes this text for the next comparison.
void LiveViewWindow::load_source(const std::string& name, const std::string& text, bool highlight) {
    _streaming = false;
    // Old text counts only when the same name was loaded last; a different name makes this a fresh
    // load with nothing to compare.
    const std::string old = name == _name ? _previous : std::string();
    _name = name;
    _previous = text;
    _header->setText(q(name));
    _content->setPlainText(q(text));
    _highlighted.clear();
    if (highlight && !old.empty()) {
        for (const auto& op : common::diff_opcodes(lines_of(old), lines_of(text)))
            if (op.tag == common::DiffTag::Replace || op.tag == common::DiffTag::Insert)
                for (std::size_t j = op.j1; j < op.j2; ++j) _highlighted.push_back(static_cast<int>(j));
        QList<QTextEdit::ExtraSelection> marks;
        for (int line : _highlighted) {
            QTextEdit::ExtraSelection sel;
            sel.format.setBackground(QColor(CHANGED_BG));
            // Full-width selection paints the whole line, not just its characters, so an empty
            // changed line still shows.
            sel.format.setProperty(QTextFormat::FullWidthSelection, true);
            sel.cursor = QTextCursor(_content->document()->findBlockByNumber(line));
            marks.push_back(sel);
        }
        _content->setExtraSelections(marks);
    } else {
        // Clears marks left by the previous load.
        _content->setExtraSelections({});
    }
    // "updated: " appears whenever non-empty old text for the same name existed, even when
    // highlight is false.
    _status->setText(q((old.empty() ? "loaded: " : "updated: ") + name));
    // Centres the first changed line so the change is in view.
    if (!_highlighted.empty()) {
        QTextCursor c(_content->document()->findBlockByNumber(_highlighted.front()));
        _content->setTextCursor(c);
        _content->centerCursor();
    }
}

}  // namespace tarvik::agents::ui
