// The find bar under the editor tabs: what Ctrl+F opens instead of a modal question.
//
// It searches the current tab as the user types, paints every match, and says where the
// current one stands ("3 of 17"). Enter and F3 go to the next match, Shift+Enter and Shift+F3
// to the previous one, wrapping at either end; Escape closes the bar and gives the focus back
// to the text. Replace changes the current match and moves on; Replace all changes every match
// as one undo step. A term that is nowhere in the tab says so in the bar itself: the console
// belongs to the running program.
//
// The term and the toggles are one for all tabs: switching tabs searches the new one.
#pragma once

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <vector>

class QLabel;
class QLineEdit;
class QToolButton;

namespace tarvik::shell {

class Editor;

class FindBar : public QWidget {
    Q_OBJECT
public:
    // More matches than this are counted as "10000+" and painted only this far: a one-letter
    // term in a large file must not stall typing.
    static constexpr int MAX_MATCHES = 10000;

    explicit FindBar(QWidget* parent = nullptr);

    // The tab searched from now on (null: none).
    void set_editor(Editor* editor);
    Editor* editor() const { return _editor; }

    // Shows the bar with the focus in its field. A selection within one line becomes the term.
    void open();
    void close_bar();
    // Moves to the next / previous match, wrapping; false when there is none.
    bool find_next();
    bool find_previous();
    // Replaces the current match (selecting it first when the cursor is elsewhere) and moves
    // to the next one; false when there was nothing to replace.
    bool replace_one();
    // Replaces every match as one undo step; returns how many.
    int replace_all();

    void set_term(const QString& term);
    QString term() const;
    void set_replacement(const QString& text);
    void set_case_sensitive(bool on);
    void set_whole_word(bool on);

    // Starts of the matches in the current tab, in order (at most MAX_MATCHES).
    const std::vector<int>& matches() const { return _starts; }
    int match_length() const { return _length; }
    // "3 of 17", "17 matches", "not found", or "" without a term.
    QString count_text() const;

    QLineEdit* field() const { return _field; }
    QLineEdit* replace_field() const { return _replace; }
    QToolButton* case_toggle() const { return _case; }
    QToolButton* word_toggle() const { return _word; }
    QLabel* count_label() const { return _count; }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    // Finds every match in the tab again and repaints them.
    void _rescan();
    // Index of the match the cursor's selection is, or -1.
    int _current() const;
    bool _step(bool forward);
    void _select(int index);
    void _paint();
    void _show_count();

    QPointer<Editor> _editor;
    std::vector<int> _starts;
    int _length = 0;
    bool _capped = false;
    QTimer _rescan_later;

    QLineEdit* _field = nullptr;
    QLineEdit* _replace = nullptr;
    QToolButton* _case = nullptr;
    QToolButton* _word = nullptr;
    QLabel* _count = nullptr;
};

}  // namespace tarvik::shell
