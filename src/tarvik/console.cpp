/*
 * Builds the bottom-pane console as a read-only output view above one input row and routes what is
 * typed there. Return on the input runs _submit, which records non-blank lines in the history and
 * hands every line to on_submit. The console's event filter on the input takes Up and Down first
 * and walks that history, while write appends coloured text through a cursor of its own.
 */
#include "tarvik/console.hpp"

#include "tarvik/gui_helpers.hpp"
#include "tarvik/theme.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

namespace tarvik::shell {

bool ConsoleInput::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride) {
        auto* k = static_cast<QKeyEvent*>(e);
        // QKeySequence::Redo does not stand for Ctrl+Y on every platform, so that chord is tested
        // on its own; ignoring the override leaves the key to the shortcut system rather than the
        // line edit's own undo.
        if (k->matches(QKeySequence::Undo) || k->matches(QKeySequence::Redo) ||
            (k->key() == Qt::Key_Y && k->modifiers() == Qt::ControlModifier)) {
            e->ignore();
            return false;
        }
    }
    return QLineEdit::event(e);
}

Console::Console(QWidget* parent, SubmitCallback cb) : QWidget(parent), on_submit(std::move(cb)) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    _out = new QPlainTextEdit(this);
    _out->setReadOnly(true);
    // What the program wrote is not the user's edit: Ctrl+Z must never take output back.
    _out->setUndoRedoEnabled(false);
    _out->setFrameShape(QFrame::NoFrame);
    _out->setFont(FONT());
    _out->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _out->setWordWrapMode(QTextOption::WordWrap);
    _out->document()->setDocumentMargin(8);
    QPalette op = _out->palette();
    op.setColor(QPalette::Base, theme_color("console_bg"));
    op.setColor(QPalette::Text, theme_color("console_fg"));
    _out->setPalette(op);
    attach_context_menu(_out, true);
    // Stretch 1 gives the output all spare height, while the input row keeps its natural height
    // below it.
    v->addWidget(_out, 1);

    auto* row = new QWidget(this);
    // Without auto-fill, the row's Window colour would not be painted behind the glyph and the
    // input.
    row->setAutoFillBackground(true);
    QPalette rp = row->palette();
    rp.setColor(QPalette::Window, theme_color("panel"));
    row->setPalette(rp);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(6, 2, 6, 2);
    h->setSpacing(6);
    auto* glyph = new QLabel(QString::fromUtf8("❯"), row);
    glyph->setFont(FONT());
    QPalette gp = glyph->palette();
    gp.setColor(QPalette::WindowText, theme_color("accent"));
    glyph->setPalette(gp);
    h->addWidget(glyph);
    _in = new ConsoleInput(row);
    _in->setFrame(false);
    _in->setFont(FONT());
    QPalette ip = _in->palette();
    ip.setColor(QPalette::Base, theme_color("bg"));
    ip.setColor(QPalette::Text, theme_color("fg"));
    _in->setPalette(ip);
    attach_context_menu(_in, false);
    h->addWidget(_in, 1);
    v->addWidget(row);

    connect(_in, &QLineEdit::returnPressed, this, [this] { _submit(); });
    // Installed so that eventFilter sees key presses on the input before QLineEdit handles them.
    _in->installEventFilter(this);
}

void Console::write(const std::string& text, const std::string& tag) {
    QTextCharFormat f;
    if (tag == "err") f.setForeground(theme_color("err"));
    else if (tag == "meta") f.setForeground(theme_color("accent"));
    else if (tag == "stdin") f.setForeground(theme_color("stdin"));
    else f.setForeground(theme_color("console_fg"));
    // A cursor of its own on the document appends at the end without moving the user's cursor or
    // selection in the output.
    QTextCursor c(_out->document());
    c.movePosition(QTextCursor::End);
    c.insertText(QString::fromStdString(text), f);
    _out->verticalScrollBar()->setValue(_out->verticalScrollBar()->maximum());
}

void Console::clear() { _out->clear(); }

bool Console::eventFilter(QObject* watched, QEvent* e) {
    if (watched == _in && e->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(e)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            _walk_history(key == Qt::Key_Up ? -1 : 1);
            return true;
        }
    }
    return QWidget::eventFilter(watched, e);
}

void Console::_submit() {
    const std::string line = _in->text().toStdString();
    _in->clear();
    // Whitespace-only lines still reach on_submit but never enter the history; repeated lines are
    // each recorded.
    if (!QString::fromStdString(line).trimmed().isEmpty()) _history.push_back(line);
    // An index equal to the history's size is the blank line past the newest entry.
    _hist_index = _history.size();
    if (on_submit) on_submit(line);
}

void Console::_walk_history(int step) {
    if (_history.empty()) return;
    // Up steps back by one and Down forward, and the clamp keeps the index in 0..size. With
    // history {a, b} at index 2: Up shows b, Up shows a, a further Up stays on a, and Down twice
    // reaches 2, which leaves the line empty. Whatever was typed before is replaced.
    long idx = static_cast<long>(_hist_index) + step;
    idx = std::clamp(idx, 0L, static_cast<long>(_history.size()));
    _hist_index = static_cast<std::size_t>(idx);
    _in->clear();
    if (_hist_index < _history.size()) _in->setText(QString::fromStdString(_history[_hist_index]));
}

}  // namespace tarvik::shell
