#include "tarvik/editor/editor.hpp"

#include "gui/after_paint.hpp"
#include "gui/gui_helpers.hpp"
#include "tarvik/editor/highlight_rules.hpp"
#include "tarvik/editor/gutters.hpp"
#include "tarvik/editor/highlighter.hpp"
#include "gui/theme.hpp"

#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>

#include <climits>

namespace tarvik::shell {

std::string detect_eol(std::string_view raw) {
    if (raw.find("\r\n") != std::string_view::npos) return "\r\n";
    if (raw.find('\r') != std::string_view::npos) return "\r";
    return "\n";
}

EditorKey editor_key(const QKeyEvent* e) {
    const auto mods = e->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const int key = e->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !(mods & (Qt::ControlModifier | Qt::AltModifier)))
        return EditorKey::Return;
    if (key == Qt::Key_Tab && mods == Qt::NoModifier) return EditorKey::Indent;
    if (key == Qt::Key_Backtab || (key == Qt::Key_Tab && mods == Qt::ShiftModifier)) return EditorKey::Dedent;
    if (key == Qt::Key_Z && mods == Qt::ControlModifier) return EditorKey::Undo;
    if ((key == Qt::Key_Y && mods == Qt::ControlModifier) ||
        (key == Qt::Key_Z && mods == (Qt::ControlModifier | Qt::ShiftModifier)))
        return EditorKey::Redo;
    // Ctrl+/ arrives with Shift on layouts where "/" is a shifted key.
    if (key == Qt::Key_Slash && (mods & ~Qt::ShiftModifier) == Qt::ControlModifier) return EditorKey::ToggleComment;
    return EditorKey::None;
}

namespace {

// A Python statement after which the block ends: the line starts with one of these words.
bool ends_block(const QString& stmt) {
    static const QStringList words = {"return", "pass", "break", "continue", "raise"};
    for (const QString& w : words) {
        if (stmt.startsWith(w) && (stmt.size() == w.size() || !(stmt[w.size()].isLetterOrNumber() || stmt[w.size()] == '_')))
            return true;
    }
    return false;
}

// The indentation one level up: the last tab, or back to the previous multiple of four columns.
QString dedented(const QString& indent) {
    if (indent.isEmpty()) return indent;
    if (indent.endsWith('\t')) return indent.left(indent.size() - 1);
    int spaces = 0;
    while (spaces < indent.size() && indent[indent.size() - 1 - spaces] == ' ') ++spaces;
    const int drop = spaces % TAB_SPACES ? spaces % TAB_SPACES : std::min<int>(TAB_SPACES, spaces);
    return indent.left(indent.size() - drop);
}

}  // namespace

Editor::Editor(QWidget* parent, ChangeCallback cb) : QPlainTextEdit(parent), on_change(std::move(cb)) {
    setFrameShape(QFrame::NoFrame);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setFont(gui::FONT());
    setTabStopDistance(TAB_SPACES * fontMetrics().horizontalAdvance(QLatin1Char(' ')));
    document()->setDocumentMargin(8);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    QPalette pal = palette();
    pal.setColor(QPalette::Base, gui::theme_color("bg"));
    pal.setColor(QPalette::Text, gui::theme_color("fg"));
    pal.setColor(QPalette::Highlight, gui::theme_color("sel"));
    pal.setColor(QPalette::HighlightedText, gui::theme_color("fg"));
    setPalette(pal);

    // Built while the document is still empty, so the highlighter schedules no pass of its own.
    _hl = new Highlighter(document());
    _gutter = new Gutter(this, Gutter::Kind::LineNumbers);
    _dgutter = new Gutter(this, Gutter::Kind::Designations);
    setViewportMargins(_gutter->gutter_width() + _dgutter->gutter_width(), 0, 0, 0);

    _analysis.setSingleShot(true);
    _analysis.setInterval(200);
    connect(&_analysis, &QTimer::timeout, this, [this] { _analyse(); });
    // contentsChange reports text edits (typing, paste, undo) but not the highlighter's format
    // changes, which only touch line layouts.
    connect(document(), &QTextDocument::contentsChange, this,
            [this](int pos, int removed, int added) { _on_contents_change(pos, removed, added); });
    // Undo and redo across the clean point flip the document's modified state without any
    // further text change the label could hang on.
    connect(document(), &QTextDocument::modificationChanged, this, [this](bool m) {
        if (!_loading && !read_only) _set_dirty(m);
    });
    connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
        for (Gutter* g : {_gutter, _dgutter}) {
            if (dy) g->scroll(0, dy);
            else g->update(0, rect.y(), g->width(), rect.height());
        }
    });
    // The landing mark says "you are here" only until the user goes somewhere else.
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, [this] {
        if (_landing_pos >= 0 && textCursor().position() != _landing_pos) {
            _landing_pos = -1;
            set_marks(Marks::Landing, {});
        }
    });
    gui::attach_context_menu(this, false);
}

Editor::~Editor() = default;

void Editor::set_content(const std::string& text, const std::string& language, bool ro) {
    _loading = true;
    lang = language;
    is_python = language == "python";
    read_only = ro;
    setReadOnly(false);
    _hl->set_language(language);
    _hl->replace_text([this, &text] { setPlainText(QString::fromStdString(text)); });
    document()->setModified(false);
    // The start of a file is what the user sees first; leaving the cursor where the previous
    // buffer had it would scroll a reloaded file somewhere arbitrary.
    moveCursor(QTextCursor::Start);
    _loading = false;
    _analysis.stop();
    // A large file's first screen is coloured now and the rest after the window has drawn it,
    // so the text is on the screen without waiting for the whole file's scan.
    if (!_hl->highlight_first_lines(_lines_per_screen())) {
        _analysis.start();  // the rest, should no paint come first (a window that is not shown)
        new gui::AfterNextPaint(window(), [self = QPointer<Editor>(this)] {
            if (self && self->_analysis.isActive()) {
                self->_analysis.stop();
                self->_analyse();
            }
        });
    }
    _redraw_gutters();
    dirty = false;
    if (ro) set_read_only(true);
}

std::string Editor::get_content() const {
    // toRawText keeps non-breaking spaces that toPlainText would turn into blanks.
    QString raw = document()->toRawText();
    raw.replace(QChar::ParagraphSeparator, QLatin1Char('\n')).replace(QChar::LineSeparator, QLatin1Char('\n'));
    return raw.toStdString();
}

void Editor::goto_line(int line) {
    QTextBlock b = document()->findBlockByNumber(std::max(0, line - 1));
    if (!b.isValid()) b = document()->lastBlock();
    QTextCursor c(b);
    setTextCursor(c);
    centerCursor();
    // A tab opened for this jump has no height yet: centre again once it is laid out.
    if (!isVisible()) {
        QTimer::singleShot(0, this, [this, pos = c.position()] {
            if (textCursor().position() == pos) centerCursor();
        });
    }
    mark_landing();
    setFocus(Qt::OtherFocusReason);
}

void Editor::mark_landing() {
    QTextEdit::ExtraSelection line;
    line.cursor = textCursor();
    line.cursor.clearSelection();
    line.format.setBackground(gui::theme_color("landing"));
    line.format.setProperty(QTextFormat::FullWidthSelection, true);
    _landing_pos = textCursor().position();
    set_marks(Marks::Landing, {line});
}

void Editor::set_marks(Marks layer, QList<QTextEdit::ExtraSelection> list) {
    _marks[int(layer)] = std::move(list);
    QList<QTextEdit::ExtraSelection> all;
    // Later layers paint over earlier ones: the landing line under the matches would hide them.
    for (Marks l : {Marks::Landing, Marks::Matches, Marks::CurrentMatch}) all += _marks[int(l)];
    setExtraSelections(all);
}

void Editor::set_designations(const std::map<int, std::string>& designations) {
    _designations.clear();
    _labels.clear();
    for (const auto& [line, text] : designations) {
        if (text.empty()) continue;
        _designations[line] = QString::fromStdString(text);
        _labels.insert(_designations[line]);
    }
    _place_gutters();
    _redraw_gutters();
}

QString Editor::designation_at(int line) const {
    auto it = _designations.find(line);
    return it == _designations.end() ? QString() : it->second;
}

void Editor::highlight() { _hl->highlight_all(); }

void Editor::mark_saved() {
    document()->setModified(false);
    _set_dirty(false);
}

void Editor::mark_unsaved() {
    document()->setModified(true);
    _set_dirty(true);
}

void Editor::_set_dirty(bool modified) {
    if (dirty == modified) return;
    dirty = modified;
    if (on_change) on_change(this);
}

void Editor::set_read_only(bool ro) {
    read_only = ro;
    setReadOnly(ro);
    // Frozen files can still be navigated and copied from.
    if (ro) setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

qreal Editor::blockTop(const QTextBlock& block) const {
    return blockBoundingGeometry(block).translated(contentOffset()).top();
}

qreal Editor::blockHeight(const QTextBlock& block) const { return blockBoundingRect(block).height(); }

bool Editor::event(QEvent* e) {
    // Claim the editor's own keys before an application-wide shortcut (Edit ▸ Undo …) can.
    if (e->type() == QEvent::ShortcutOverride && editor_key(static_cast<QKeyEvent*>(e)) != EditorKey::None) {
        e->accept();
        return true;
    }
    return QPlainTextEdit::event(e);
}

void Editor::keyPressEvent(QKeyEvent* e) {
    // Alt with a letter belongs to the menu bar's mnemonics: it never types into the buffer,
    // also when no menu claims the letter. (AltGr arrives without the Alt modifier.)
    const auto mods = e->modifiers();
    if ((mods & Qt::AltModifier) && !(mods & Qt::ControlModifier) && !e->text().isEmpty() && e->text()[0].isPrint()) {
        e->ignore();
        return;
    }
    if (e->key() == Qt::Key_Backspace && mods == Qt::NoModifier && _backspace_indent()) {
        e->accept();
        return;
    }
    switch (editor_key(e)) {
        case EditorKey::ToggleComment: toggle_comment(); break;
        case EditorKey::Return: _auto_indent(); break;
        case EditorKey::Indent: _indent(); break;
        case EditorKey::Dedent: _dedent(); break;
        case EditorKey::Undo:
            if (!read_only) undo();
            break;
        case EditorKey::Redo:
            if (!read_only) redo();
            break;
        case EditorKey::None: QPlainTextEdit::keyPressEvent(e); return;
    }
    e->accept();
}

void Editor::resizeEvent(QResizeEvent* e) {
    QPlainTextEdit::resizeEvent(e);
    _place_gutters();
}

void Editor::insertFromMimeData(const QMimeData* source) {
    if (read_only) return;
    // The paste must be one undo step of its own. The document would merge the typing that
    // follows into the paste's last insertion, so the paste's edit block ends with a removal
    // (a blank put in and taken out again), which no insertion merges with. The modified flag
    // is left alone: it marks the saved text in the undo history.
    QTextCursor c = textCursor();
    c.beginEditBlock();
    QPlainTextEdit::insertFromMimeData(source);
    QTextCursor end = textCursor();
    end.insertText(QStringLiteral(" "));
    end.deletePreviousChar();
    c.endEditBlock();
}

void Editor::_auto_indent() {
    if (read_only) return;
    QTextCursor c = textCursor();
    const QString before = c.block().text().left(c.positionInBlock());
    int n = 0;
    while (n < before.size() && (before[n] == ' ' || before[n] == '\t')) ++n;
    QString indent = before.left(n);
    int end = before.size();
    while (end > 0 && before[end - 1].isSpace()) --end;
    const QChar last = end > 0 ? before[end - 1] : QChar();
    if ((lang == "python" && last == ':') || ((lang == "javascript" || lang == "css") && last == '{')) {
        indent += QString(TAB_SPACES, ' ');
    } else if (lang == "python" && ends_block(before.mid(n, end - n))) {
        // Nothing after return, pass, break, continue or raise runs in the same block.
        indent = dedented(indent);
    }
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
    for (int i = first; i <= last; ++i) {
        e.setPosition(doc->findBlockByNumber(i).position());
        e.insertText(pad);
    }
    e.endEditBlock();
    QTextCursor sel(doc);
    sel.setPosition(doc->findBlockByNumber(first).position());
    const QTextBlock lb = doc->findBlockByNumber(last);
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

bool Editor::_backspace_indent() {
    if (read_only) return false;
    QTextCursor c = textCursor();
    if (c.hasSelection() || c.positionInBlock() == 0) return false;
    const QString before = c.block().text().left(c.positionInBlock());
    for (QChar ch : before) {
        if (ch != ' ' && ch != '\t') return false;
    }
    const QString to = dedented(before);
    c.beginEditBlock();
    c.movePosition(QTextCursor::Left, QTextCursor::KeepAnchor, int(before.size() - to.size()));
    c.removeSelectedText();
    c.endEditBlock();
    setTextCursor(c);
    return true;
}

void Editor::toggle_comment() {
    if (read_only || lang != "python") return;
    QTextCursor c = textCursor();
    QTextDocument* doc = document();
    const int first = doc->findBlock(c.hasSelection() ? c.selectionStart() : c.position()).blockNumber();
    int last = doc->findBlock(c.hasSelection() ? c.selectionEnd() : c.position()).blockNumber();
    // A selection that ends at the start of a line does not take that line along.
    if (c.hasSelection() && last > first && doc->findBlockByNumber(last).position() == c.selectionEnd()) --last;
    auto indent_of = [](const QString& t) {
        int n = 0;
        while (n < t.size() && (t[n] == ' ' || t[n] == '\t')) ++n;
        return n;
    };
    bool all_commented = true;
    int column = INT_MAX;
    for (int i = first; i <= last; ++i) {
        const QString t = doc->findBlockByNumber(i).text();
        const int n = indent_of(t);
        if (n == t.size()) continue;  // blank lines neither count nor change
        column = std::min(column, n);
        if (t[n] != '#') all_commented = false;
    }
    if (column == INT_MAX) return;
    QTextCursor e(doc);
    e.beginEditBlock();
    for (int i = first; i <= last; ++i) {
        const QTextBlock b = doc->findBlockByNumber(i);
        const QString t = b.text();
        const int n = indent_of(t);
        if (n == t.size()) continue;
        if (all_commented) {
            const int len = t.mid(n, 2) == "# " ? 2 : 1;
            e.setPosition(b.position() + n);
            e.setPosition(b.position() + n + len, QTextCursor::KeepAnchor);
            e.removeSelectedText();
        } else {
            e.setPosition(b.position() + column);
            e.insertText("# ");
        }
    }
    e.endEditBlock();
}

void Editor::_on_contents_change(int, int removed, int added) {
    if (_loading || (!removed && !added)) return;
    _analysis.start();  // restarting cancels the pending analysis
    // Typing, pasting and undo all land here; the modified state says whether the buffer
    // still differs from the saved text.
    dirty = document()->isModified();
    if (on_change) on_change(this);
}

void Editor::_analyse() {
    highlight();
    _redraw_gutters();
}

int Editor::_lines_per_screen() const {
    // Before the window is first shown the viewport has no size of its own yet; no size it
    // takes can show more lines than fit the screen's height.
    const QScreen* sc = screen();
    const int height = std::max(viewport()->height(), sc ? sc->availableGeometry().height() : 0);
    return height / std::max(1, fontMetrics().lineSpacing()) + 2;
}

void Editor::_redraw_gutters() {
    _gutter->update();
    _dgutter->update();
}

void Editor::_place_gutters() {
    const QRect cr = contentsRect();
    const int w1 = _gutter->gutter_width();
    const int w2 = _dgutter->gutter_width();
    setViewportMargins(w1 + w2, 0, 0, 0);
    _gutter->setGeometry(cr.left(), cr.top(), w1, cr.height());
    _dgutter->setGeometry(cr.left() + w1, cr.top(), w2, cr.height());
    _dgutter->setVisible(w2 > 0);
}

}  // namespace tarvik::shell
