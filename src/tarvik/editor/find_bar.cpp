/*
 * Search and replace over the current editor tab. The term is escaped into a regular expression,
 * with optional case folding and word edges, and matched over the editor's whole plain text. The
 * sorted match starts go into _starts, and every match shares one length. The editor's selection
 * is the only record of which match is current: _current looks for a match equal to the selection,
 * and _step, _select and the replace calls move that selection. After every rescan or cursor move,
 * _paint turns the starts into two mark layers on the editor and _show_count writes the count.
 * Edits in the tab restart a 150 ms timer, and any step or replace that finds the timer running
 * rescans first, so it never acts on stale positions.
 */
#include "tarvik/editor/find_bar.hpp"

#include "gui/flow_layout.hpp"
#include "gui/gui_helpers.hpp"
#include "gui/theme.hpp"
#include "tarvik/editor/editor.hpp"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

#include <algorithm>

namespace tarvik::shell {

namespace {

// A flat, checkable button for the match-case and whole-word switches; parented to the bar, so Qt
// deletes it with the bar.
QToolButton* toggle(const QString& text, const QString& tip, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setText(text);
    b->setToolTip(tip);
    b->setCheckable(true);
    b->setAutoRaise(true);
    return b;
}

// Like toggle but not checkable: a flat button for one-shot actions.
QToolButton* action(const QString& text, const QString& tip, QWidget* parent) {
    auto* b = new QToolButton(parent);
    b->setText(text);
    b->setToolTip(tip);
    b->setAutoRaise(true);
    return b;
}

}  // namespace

FindBar::FindBar(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, gui::theme_color("panel"));
    pal.setColor(QPalette::WindowText, gui::theme_color("panel_fg"));
    setPalette(pal);

    // A narrow editor column (a small screen with the chat open) wraps the bar onto a second
    // line instead of widening the window or overlapping its fields.
    auto* h = new gui::FlowLayout(this, 4);
    h->setContentsMargins(6, 3, 6, 3);
    _field = new QLineEdit(this);
    _field->setPlaceholderText("Find");
    // Small minimums: the bar must not widen the window past a 1000-pixel screen.
    _field->setMinimumWidth(90);
    gui::attach_context_menu(_field, false);
    _field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    h->addWidget(_field);
    _count = new QLabel(this);
    // Sized for "999 of 999" plus 4 pixels, so the label keeps its width as the count changes
    // while typing, up to that size.
    _count->setMinimumWidth(_count->fontMetrics().horizontalAdvance("999 of 999") + 4);
    h->addWidget(_count);
    auto* prev = action(QString::fromUtf8("\u2191"), "Previous match (Shift+F3)", this);
    auto* next = action(QString::fromUtf8("\u2193"), "Next match (F3, Enter)", this);
    h->addWidget(prev);
    h->addWidget(next);
    _case = toggle("Aa", "Match case", this);
    _word = toggle("W", "Whole words only", this);
    h->addWidget(_case);
    h->addWidget(_word);
    _replace = new QLineEdit(this);
    _replace->setPlaceholderText("Replace with");
    _replace->setMinimumWidth(70);
    gui::attach_context_menu(_replace, false);
    _replace->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    h->addWidget(_replace);
    auto* one = action("Replace", "Replace this match and go to the next", this);
    auto* all = action("Replace all", "Replace every match (one undo step)", this);
    auto* close = action(QString::fromUtf8("\u2715"), "Close (Escape)", this);
    h->addWidget(one);
    h->addWidget(all);
    h->addWidget(close);

    connect(prev, &QToolButton::clicked, this, [this] { find_previous(); });
    connect(next, &QToolButton::clicked, this, [this] { find_next(); });
    connect(one, &QToolButton::clicked, this, [this] { replace_one(); });
    connect(all, &QToolButton::clicked, this, [this] { replace_all(); });
    connect(close, &QToolButton::clicked, this, [this] { close_bar(); });
    for (QToolButton* t : {_case, _word})
        connect(t, &QToolButton::toggled, this, [this] {
            // Changing case or word rules can leave the selection no longer a match; stepping
            // forward then selects the next match under the new rules, when there is one.
            _rescan();
            if (_current() < 0) _step(true);
        });
    // Typing searches at once, from where the current selection begins: each further letter
    // keeps the match it narrows, as editors do.
    connect(_field, &QLineEdit::textChanged, this, [this] {
        _rescan();
        if (!_editor || _starts.empty()) return;
        // Example: with matches at 12, 40 and 77 and a selection starting at 40, index 1 is kept;
        // with no match at or after the selection start, the search wraps to index 0.
        const int from = _editor->textCursor().selectionStart();
        auto it = std::lower_bound(_starts.begin(), _starts.end(), from);
        _select(it == _starts.end() ? 0 : static_cast<int>(it - _starts.begin()));
    });
    // The filters see Enter and Escape in both fields before QLineEdit handles them.
    _field->installEventFilter(this);
    _replace->installEventFilter(this);

    // Edits in the tab move the matches; counting again after a pause keeps typing quick.
    _rescan_later.setSingleShot(true);
    _rescan_later.setInterval(150);
    connect(&_rescan_later, &QTimer::timeout, this, [this] { _rescan(); });
    hide();
}

void FindBar::set_editor(Editor* editor) {
    if (_editor == editor) return;
    // The old tab loses the filter, both signal connections and its painted matches, so a
    // background tab shows no stale highlights and no longer calls back into the bar.
    if (_editor) {
        _editor->removeEventFilter(this);
        disconnect(_editor->document(), nullptr, this, nullptr);
        disconnect(_editor, nullptr, this, nullptr);
        _editor->set_marks(Editor::Marks::Matches, {});
        _editor->set_marks(Editor::Marks::CurrentMatch, {});
    }
    _editor = editor;
    if (_editor) {
        _editor->installEventFilter(this);
        connect(_editor->document(), &QTextDocument::contentsChanged, this, [this] {
            // Only while the bar is shown; opening the bar rescans anyway.
            if (isVisible()) _rescan_later.start();
        });
        connect(_editor, &QPlainTextEdit::cursorPositionChanged, this, [this] {
            // A cursor move changes which match is current but not where matches are, so this
            // repaints and recounts without a rescan.
            if (isVisible()) {
                _paint();
                _show_count();
            }
        });
    }
    if (isVisible()) _rescan();
}

void FindBar::open() {
    if (_editor) {
        const QTextCursor c = _editor->textCursor();
        const QString sel = c.selectedText();
        // A selection across lines holds a paragraph separator: it is an edit range, not a term.
        if (!sel.isEmpty() && !sel.contains(QChar::ParagraphSeparator) && sel != _field->text()) {
            // Blocking textChanged keeps its select-from-cursor handler from running here; the
            // rescan after show() counts the new term instead.
            const QSignalBlocker quiet(_field);
            _field->setText(sel);
        }
    }
    // The clear button's icon is looked up in the desktop's icon themes, which takes longer
    // than building the rest of the window: it waits until the bar is first wanted.
    if (!_field->isClearButtonEnabled()) _field->setClearButtonEnabled(true);
    show();
    // This must follow show(): _paint paints matches only while the bar is visible.
    _rescan();
    _field->setFocus(Qt::ShortcutFocusReason);
    // Selecting the whole field lets the next keystroke replace the old term.
    _field->selectAll();
}

void FindBar::close_bar() {
    // A hidden bar needs no pending recount.
    _rescan_later.stop();
    hide();
    if (_editor) {
        _editor->set_marks(Editor::Marks::Matches, {});
        _editor->set_marks(Editor::Marks::CurrentMatch, {});
        _editor->setFocus(Qt::OtherFocusReason);
    }
}

QString FindBar::term() const { return _field->text(); }
void FindBar::set_term(const QString& term) { _field->setText(term); }
void FindBar::set_replacement(const QString& text) { _replace->setText(text); }
void FindBar::set_case_sensitive(bool on) { _case->setChecked(on); }
void FindBar::set_whole_word(bool on) { _word->setChecked(on); }

void FindBar::_rescan() {
    _rescan_later.stop();
    _starts.clear();
    _capped = false;
    const QString t = term();
    // Every match has the term's length, because the pattern is the escaped literal and the
    // word-edge lookarounds take up no characters.
    _length = static_cast<int>(t.size());
    if (_editor && !t.isEmpty()) {
        QString pattern = QRegularExpression::escape(t);
        // Word edges by lookaround rather than \b: a term that begins or ends with a
        // non-word character ("self.") still needs a word edge on its word side only.
        if (_word->isChecked()) pattern = "(?<!\\w)" + pattern + "(?!\\w)";
        QRegularExpression::PatternOptions options = QRegularExpression::UseUnicodePropertiesOption;
        if (!_case->isChecked()) options |= QRegularExpression::CaseInsensitiveOption;
        const QRegularExpression re(pattern, options);
        // Document positions and the plain text's indexes agree: each block separator is one
        // character in both.
        const QString text = _editor->document()->toPlainText();
        for (auto it = re.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            // The limit is checked before each push, so the match one past MAX_MATCHES sets
            // _capped and stops the loop with exactly MAX_MATCHES starts kept.
            if (static_cast<int>(_starts.size()) == MAX_MATCHES) {
                _capped = true;
                break;
            }
            _starts.push_back(static_cast<int>(m.capturedStart()));
        }
    }
    _paint();
    _show_count();
}

int FindBar::_current() const {
    if (!_editor || _starts.empty()) return -1;
    const QTextCursor c = _editor->textCursor();
    // The selection must be exactly a match. Example: with starts 5 and 20 and length 3, a
    // selection of 20..23 gives 1, while 20..22 or 21..24 gives -1.
    if (c.selectionEnd() - c.selectionStart() != _length) return -1;
    auto it = std::lower_bound(_starts.begin(), _starts.end(), c.selectionStart());
    return it != _starts.end() && *it == c.selectionStart() ? static_cast<int>(it - _starts.begin()) : -1;
}

void FindBar::_select(int index) {
    // Precondition: _editor is set and index is within _starts.
    QTextCursor c(_editor->document());
    c.setPosition(_starts[static_cast<std::size_t>(index)]);
    c.setPosition(_starts[static_cast<std::size_t>(index)] + _length, QTextCursor::KeepAnchor);
    _editor->setTextCursor(c);
    // A hit already on screen stays where it is; one elsewhere comes to the middle.
    const QRect r = _editor->cursorRect();
    if (!_editor->viewport()->rect().contains(r)) _editor->centerCursor();
    // The landing mark is set after the cursor is placed, so it marks the match's line.
    _editor->mark_landing();
    _paint();
    _show_count();
}

bool FindBar::_step(bool forward) {
    if (!_editor) return false;
    if (_rescan_later.isActive() || _starts.empty()) _rescan();
    if (_starts.empty()) return false;
    const QTextCursor c = _editor->textCursor();
    const int n = static_cast<int>(_starts.size());
    int index;
    if (forward) {
        // From the end of a selected match, else from the cursor: a match at the cursor is next.
        const int from = _current() >= 0 ? c.selectionEnd() : c.selectionStart();
        auto it = std::lower_bound(_starts.begin(), _starts.end(), from);
        index = it == _starts.end() ? 0 : static_cast<int>(it - _starts.begin());
    } else {
        auto it = std::lower_bound(_starts.begin(), _starts.end(), c.selectionStart());
        // Going back picks the last start before the selection start and wraps to the last match
        // from the first. Example: with starts 10 and 30, a cursor at 30 gives index 0, and a
        // cursor at 5 gives index 1.
        index = it == _starts.begin() ? n - 1 : static_cast<int>(it - _starts.begin()) - 1;
    }
    _select(index);
    return true;
}

bool FindBar::find_next() { return _step(true); }
bool FindBar::find_previous() { return _step(false); }

bool FindBar::replace_one() {
    if (!_editor) return false;
    if (_editor->read_only) {
        _count->setText("file is read-only");
        return false;
    }
    // Pending edits would leave _starts stale, and _current could then take an outdated position
    // for the current match.
    if (_rescan_later.isActive()) _rescan();
    int index = _current();
    if (index < 0) {
        // The first press shows what would be replaced; the next one replaces it.
        _step(true);
        return false;
    }
    const int at = _starts[static_cast<std::size_t>(index)];
    QTextCursor c = _editor->textCursor();
    // The editor's own cursor holds exactly the current match, so insertText replaces just that
    // span.
    c.insertText(_replace->text());
    _rescan();
    if (_starts.empty()) return true;
    // Searching from the end of the inserted text skips it, so a replacement that contains the
    // term is not matched again. Example: term "a", replacement "aa" at 5: the search starts at 7.
    auto it = std::lower_bound(_starts.begin(), _starts.end(), at + static_cast<int>(_replace->text().size()));
    _select(it == _starts.end() ? 0 : static_cast<int>(it - _starts.begin()));
    return true;
}

int FindBar::replace_all() {
    if (!_editor) return 0;
    if (_editor->read_only) {
        _count->setText("file is read-only");
        return 0;
    }
    // Rescanning unconditionally gives positions that match the document exactly before it is
    // edited.
    _rescan();
    if (_starts.empty()) return 0;
    // Back to front, so the positions still to come stay valid; one edit block is one undo.
    QTextCursor c(_editor->document());
    c.beginEditBlock();
    for (auto it = _starts.rbegin(); it != _starts.rend(); ++it) {
        c.setPosition(*it);
        c.setPosition(*it + _length, QTextCursor::KeepAnchor);
        c.insertText(_replace->text());
    }
    c.endEditBlock();
    // _starts is still the pre-replace list here, so n is the number of spans replaced.
    const int n = static_cast<int>(_starts.size());
    _rescan();
    // This overwrites the count set by the rescan until the next cursor move or rescan.
    _count->setText(QString("%1 replaced").arg(n));
    return n;
}

void FindBar::_paint() {
    if (!_editor) return;
    // A hidden bar leaves both lists empty, which clears both layers on the editor.
    QList<QTextEdit::ExtraSelection> all, current;
    if (isVisible()) {
        QTextCharFormat match;
        match.setBackground(gui::theme_color("match"));
        const int cur = _current();
        all.reserve(static_cast<qsizetype>(_starts.size()));
        for (std::size_t i = 0; i < _starts.size(); ++i) {
            QTextEdit::ExtraSelection s;
            s.cursor = QTextCursor(_editor->document());
            s.cursor.setPosition(_starts[i]);
            s.cursor.setPosition(_starts[i] + _length, QTextCursor::KeepAnchor);
            s.format = match;
            // The current match goes only into its own layer with the brighter colour, not into
            // both layers.
            if (static_cast<int>(i) == cur) {
                s.format.setBackground(gui::theme_color("match_current"));
                current.push_back(s);
            } else {
                all.push_back(s);
            }
        }
    }
    _editor->set_marks(Editor::Marks::Matches, all);
    _editor->set_marks(Editor::Marks::CurrentMatch, current);
}

QString FindBar::count_text() const {
    if (term().isEmpty() || !_editor) return {};
    if (_starts.empty()) return "not found";
    const QString total = QString::number(_starts.size()) + (_capped ? "+" : "");
    const int cur = _current();
    // The singular "match" is used only for exactly one match when the count is not capped.
    if (cur < 0) return total + (_starts.size() == 1 && !_capped ? " match" : " matches");
    return QString("%1 of %2").arg(cur + 1).arg(total);
}

void FindBar::_show_count() {
    _count->setText(count_text());
    QPalette p = _count->palette();
    // The count turns to the error colour only when a non-empty term has no match.
    p.setColor(QPalette::WindowText, gui::theme_color(_starts.empty() && !term().isEmpty() ? "err" : "panel_fg"));
    _count->setPalette(p);
}

bool FindBar::eventFilter(QObject* watched, QEvent* e) {
    // This filter watches both fields and the editor; Escape in any of them closes the bar while
    // it is shown.
    if (e->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, e);
    const auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Escape && isVisible()) {
        close_bar();
        return true;
    }
    // Enter in the replace field replaces; in the find field it moves on, or back with Shift.
    if ((watched == _field || watched == _replace) && (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter)) {
        if (watched == _replace) replace_one();
        else if (k->modifiers() & Qt::ShiftModifier) find_previous();
        else find_next();
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

void FindBar::keyPressEvent(QKeyEvent* e) {
    // Escape while a widget of the bar itself, such as a button, has focus closes the bar too.
    if (e->key() == Qt::Key_Escape) {
        close_bar();
        return;
    }
    QWidget::keyPressEvent(e);
}

}  // namespace tarvik::shell
