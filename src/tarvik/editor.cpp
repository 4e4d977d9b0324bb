/*
 * Implements the code editor: a QPlainTextEdit with two gutters in its left viewport margin,
 * language-aware indentation and a delayed re-highlight. editor_key classifies a key once for both
 * event, which claims those keys ahead of application shortcuts, and keyPressEvent, which acts on
 * them. set_content loads a buffer with _loading set so the load neither marks it dirty nor calls
 * on_change. Each later text edit goes through _on_contents_change, which sets dirty, notifies the
 * owner and restarts a 200 ms single-shot timer whose timeout re-highlights and repaints the
 * gutters.
 */
#include "tarvik/editor.hpp"

#include "tarvik/gui_helpers.hpp"
#include "tarvik/highlight_rules.hpp"
#include "tarvik/gutters.hpp"
#include "tarvik/highlighter.hpp"
#include "tarvik/theme.hpp"

#include <QKeyEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>

namespace tarvik::shell {

EditorKey editor_key(const QKeyEvent* e) {
    // Only these four modifiers count, so the keypad flag is dropped: keypad Enter with no other
    // modifier still yields Return.
    const auto mods = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const int key = e->key();
    // Shift+Return and Meta+Return still auto-indent; with Ctrl or Alt the key falls through to
    // the default handling.
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !(mods & (Qt::ControlModifier | Qt::AltModifier)))
        return EditorKey::Return;
    if (key == Qt::Key_Tab && mods == Qt::NoModifier) return EditorKey::Indent;
    if (key == Qt::Key_Backtab || (key == Qt::Key_Tab && mods == Qt::ShiftModifier)) return EditorKey::Dedent;
    if (key == Qt::Key_Z && mods == Qt::ControlModifier) return EditorKey::Undo;
    if ((key == Qt::Key_Y && mods == Qt::ControlModifier) ||
        (key == Qt::Key_Z && mods == (Qt::ControlModifier | Qt::ShiftModifier)))
        return EditorKey::Redo;
    return EditorKey::None;
}

Editor::Editor(QWidget* parent, ChangeCallback cb) : QPlainTextEdit(parent), on_change(std::move(cb)) {
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setFont(FONT());
    // A tab character spans TAB_SPACES space widths of the editor font.
    setTabStopDistance(TAB_SPACES * fontMetrics().horizontalAdvance(QLatin1Char(' ')));
    document()->setDocumentMargin(8);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    QPalette pal = palette();
    pal.setColor(QPalette::Base, theme_color("bg"));
    pal.setColor(QPalette::Text, theme_color("fg"));
    pal.setColor(QPalette::Highlight, theme_color("sel"));
    pal.setColor(QPalette::HighlightedText, theme_color("fg"));
    setPalette(pal);

    // Built while the document is still empty, so the highlighter schedules no pass of its own.
    _hl = new Highlighter(document());
    _gutter = new Gutter(this, Gutter::Kind::LineNumbers);
    _dgutter = new Gutter(this, Gutter::Kind::Designations);
    // The text starts to the right of both gutters; _place_gutters puts them into this margin.
    setViewportMargins(_gutter->gutter_width() + _dgutter->gutter_width(), 0, 0, 0);

    _analysis.setSingleShot(true);
    _analysis.setInterval(200);
    connect(&_analysis, &QTimer::timeout, this, [this] { _analyse(); });
    // contentsChange reports text edits (typing, paste, undo) but not the highlighter's format
    // changes, which only touch line layouts.
    connect(document(), &QTextDocument::contentsChange, this,
            [this](int pos, int removed, int added) { _on_contents_change(pos, removed, added); });
    // On a scroll (dy non-zero) the gutters shift by the same amount; otherwise only the repainted
    // strip is redrawn in each.
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
        for (Gutter* g : {_gutter, _dgutter}) {
            if (dy) g->scroll(0, dy);
            else g->update(0, rect.y(), g->width(), rect.height());
        }
    });
    attach_context_menu(this, false);
}

Editor::~Editor() = default;

void Editor::set_content(const std::string& text, const std::string& language, bool ro) {
    // While this is set, _on_contents_change ignores the load, so replacing the text neither marks
    // the buffer dirty nor calls on_change.
    _loading = true;
    lang = language;
    is_python = language == "python";
    read_only = ro;
    setReadOnly(false);
    // Set before the text goes in, so the new content is coloured by the new language.
    _hl->set_language(language);
    setPlainText(QString::fromStdString(text));
    document()->setModified(false);
    _loading = false;
    // Drops an analysis still pending from the previous buffer; the full pass that follows runs at
    // once.
    _analysis.stop();
    highlight();
    _redraw_gutters();
    dirty = false;
    if (ro) set_read_only(true);
}

std::string Editor::get_content() const {
    // toRawText keeps non-breaking spaces that toPlainText would turn into blanks.
    QString raw = document()->toRawText();
    // The document separates blocks with U+2029; both separators become '\n', so the result always
    // uses '\n' line endings.
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n'));
    return raw.toStdString();
}

void Editor::goto_line(int line) {
    // Lines count from 1: zero or less goes to the first line, and a number past the end goes to
    // the last.
    QTextBlock b = document()->findBlockByNumber(std::max(0, line - 1));
    if (!b.isValid()) b = document()->lastBlock();
    QTextCursor c(b);
    setTextCursor(c);
    centerCursor();
    setFocus(Qt::OtherFocusReason);
}

void Editor::set_designations(const std::map<int, std::string>& designations) {
    _designations.clear();
    // Every previous designation is dropped, and the new ones are keyed by the line numbers as
    // given.
    for (const auto& [line, text] : designations) _designations[line] = QString::fromStdString(text);
    _redraw_gutters();
}

QString Editor::designation_at(int line) const {
    auto it = _designations.find(line);
    // An empty QString means the line has no designation.
    return it == _designations.end() ? QString() : it->second;
}

void Editor::highlight() { _hl->highlight_all(); }

void Editor::set_read_only(bool ro) {
    read_only = ro;
    setReadOnly(ro);
    // Frozen files can still be navigated and copied from.
    if (ro) setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

qreal Editor::blockTop(const QTextBlock& block) const {
    // Shifted by the content offset, so the top is in viewport coordinates and follows scrolling.
    return blockBoundingGeometry(block).translated(contentOffset()).top();
}

qreal Editor::blockHeight(const QTextBlock& block) const { return blockBoundingRect(block).height(); }

bool Editor::event(QEvent* e) {
    // Claim the editor's own keys before an application-wide shortcut (Edit ▸ Undo …) can.
    if (e->type() == QEvent::ShortcutOverride && editor_key(static_cast<QKeyEvent*>(e)) != EditorKey::None) {
        // Accepting the override makes Qt deliver the key as a KeyPress to keyPressEvent instead
        // of firing the shortcut.
        e->accept();
        return true;
    }
    return QPlainTextEdit::event(e);
}

void Editor::keyPressEvent(QKeyEvent* e) {
    switch (editor_key(e)) {
        case EditorKey::Return: _auto_indent(); break;
        case EditorKey::Indent: _indent(); break;
        case EditorKey::Dedent: _dedent(); break;
        // Undo and redo do nothing on a read-only buffer, yet the key is still consumed.
        case EditorKey::Undo:
            if (!read_only) undo();
            break;
        case EditorKey::Redo:
            if (!read_only) redo();
            break;
        // Every other key keeps the default behaviour, which decides on acceptance itself.
        case EditorKey::None: QPlainTextEdit::keyPressEvent(e); return;
    }
    e->accept();
}

void Editor::resizeEvent(QResizeEvent* e) {
    QPlainTextEdit::resizeEvent(e);
    // Re-fits both gutters to the new contents height.
    _place_gutters();
}

void Editor::insertFromMimeData(const QMimeData* source) {
    if (read_only) return;
    // The paste must be one undo step of its own. The document merges consecutive insertions
    // into one step only while its modified flag is set, so clearing the flag on both sides of
    // the paste cuts the merge (the editor tracks unsaved changes in `dirty`, not in this flag).
    document()->setModified(false);
    QTextCursor c = textCursor();
    c.beginEditBlock();
    QPlainTextEdit::insertFromMimeData(source);
    c.endEditBlock();
    document()->setModified(false);
}

void Editor::_auto_indent() {
    if (read_only) return;
    QTextCursor c = textCursor();
    const QString before = c.block().text().left(c.positionInBlock());
    // The new line copies the leading blanks of the text before the cursor, and trailing blanks
    // are skipped when finding the last character. In Python, '    if x:  ' ends in ':', so the
    // new line gets four spaces plus TAB_SPACES more.
    int n = 0;
    while (n < before.size() && (before[n] == ' ' || before[n] == '\t')) ++n;
    QString indent = before.left(n);
    int end = before.size();
    while (end > 0 && before[end - 1].isSpace()) --end;
    const QChar last = end > 0 ? before[end - 1] : QChar();
    if ((lang == "python" && last == ':') || ((lang == "javascript" || lang == "css") && last == '{'))
        indent += QString(TAB_SPACES, ' ');
    c.clearSelection();
    c.insertText("\n" + indent);
    setTextCursor(c);
    ensureCursorVisible();
}

void Editor::_indent() {
    if (read_only) return;
    QTextCursor c = textCursor();
    const QString pad(TAB_SPACES, ' ');
    if (!c.hasSelection()) {
        c.insertText(pad);
        setTextCursor(c);
        return;
    }
    QTextDocument* doc = document();
    const int first = doc->findBlock(c.selectionStart()).blockNumber();
    const int last = doc->findBlock(c.selectionEnd()).blockNumber();
    QTextCursor e(doc);
    e.beginEditBlock();
    // One edit block makes indenting many lines a single undo step.
    for (int i = first; i <= last; ++i) {
        e.setPosition(doc->findBlockByNumber(i).position());
        e.insertText(pad);
    }
    e.endEditBlock();
    QTextCursor sel(doc);
    sel.setPosition(doc->findBlockByNumber(first).position());
    const QTextBlock lb = doc->findBlockByNumber(last);
    // Subtracting 1 from length leaves out the block's separator, so the new selection runs from
    // the first line's start to the end of the last line's text.
    sel.setPosition(lb.position() + lb.length() - 1, QTextCursor::KeepAnchor);
    setTextCursor(sel);
}

void Editor::_dedent() {
    if (read_only) return;
    QTextCursor c = textCursor();
    QTextDocument* doc = document();
    const int first = doc->findBlock(c.hasSelection() ? c.selectionStart() : c.position()).blockNumber();
    const int last = doc->findBlock(c.hasSelection() ? c.selectionEnd() : c.position()).blockNumber();
    QTextCursor e(doc);
    e.beginEditBlock();
    for (int i = first; i <= last; ++i) {
        const QTextBlock b = doc->findBlockByNumber(i);
        // Only spaces come off, at most TAB_SPACES per line: '  x' loses two, while a line with
        // more leading spaces loses TAB_SPACES. Tabs stay, and lines without a leading space are
        // skipped.
        const QString t = b.text();
        int n = 0;
        while (n < TAB_SPACES && n < t.size() && t[n] == ' ') ++n;
        if (!n) continue;
        e.setPosition(b.position());
        e.setPosition(b.position() + n, QTextCursor::KeepAnchor);
        e.removeSelectedText();
    }
    e.endEditBlock();
}

void Editor::_on_contents_change(int, int removed, int added) {
    // A change with nothing removed or added carries no text edit and is ignored.
    if (_loading || (!removed && !added)) return;
    dirty = true;
    _analysis.start();  // restarting cancels the pending analysis
    if (on_change) on_change(this);
}

void Editor::_analyse() {
    // Runs 200 ms after the last edit, since every edit restarts the timer.
    highlight();
    _redraw_gutters();
}

void Editor::_redraw_gutters() {
    _gutter->update();
    _dgutter->update();
}

void Editor::_place_gutters() {
    const QRect cr = contentsRect();
    const int w1 = _gutter->gutter_width();
    // The line-number gutter sits at the contents' left edge and the designation gutter right
    // after it, both as tall as the contents.
    _gutter->setGeometry(cr.left(), cr.top(), w1, cr.height());
    _dgutter->setGeometry(cr.left() + w1, cr.top(), _dgutter->gutter_width(), cr.height());
}

}  // namespace tarvik::shell
