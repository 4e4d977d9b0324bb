// The text widget inside every editor tab: a plain-text editor with a line-number gutter and
// a designation gutter at its left, syntax colours for five languages, Python-aware automatic
// indentation, block indent and dedent, and a read-only mode for frozen files.
//
// The editor never touches files. The owner loads text with set_content and reads it with
// get_content; every user change sets `dirty` and calls the change callback at once, while
// highlighting and gutter redraws wait until 200 ms after the last change so typing in a
// large file is never held up by a whole-buffer rescan.
#pragma once

#include "tarvik/editor/highlight_types.hpp"

#include <QPlainTextEdit>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarvik::shell {

class Gutter;
class Highlighter;

class Editor : public QPlainTextEdit {
    Q_OBJECT
public:
    using ChangeCallback = std::function<void(Editor*)>;

    explicit Editor(QWidget* parent = nullptr, ChangeCallback on_change = {});
    ~Editor() override;

    // File shown in the tab; empty for an unsaved new buffer.
    std::string path;
    // The buffer differs from the text last loaded or saved. It follows the document's own
    // modified state, so undoing back to the saved text clears it again.
    bool dirty = false;
    // The line end the file had on disk ("\n", "\r\n" or "\r"); the buffer always holds "\n",
    // and a save writes this one back so a CRLF file stays CRLF.
    std::string eol = "\n";
    // A hash of the file's text as last read or written by the shell, so another program's
    // change can be told from the shell's own save; empty for a buffer that never met the disk.
    std::optional<std::size_t> disk_hash;
    // The file was deleted on disk while the tab stayed open.
    bool deleted_on_disk = false;
    std::string lang = "python";
    bool is_python = true;
    bool read_only = false;
    ChangeCallback on_change;

    // Replaces the whole buffer (and its undo history) without calling the change callback;
    // leaves `dirty` false. Colours what fits on the screen at once; a longer text's remaining
    // lines follow the window's next paint (analysis_pending() until then).
    void set_content(const std::string& text, const std::string& language = "python", bool read_only = false);
    // The whole buffer as UTF-8 with LF line ends.
    std::string get_content() const;
    // Puts the cursor at line's (1-based) first column, scrolls that line into the middle of
    // the view, marks it as the landing place and takes focus.
    void goto_line(int line);
    // Marks the cursor's line as where a jump landed (a traceback link, go-to-line, a structure
    // row, a search hit) until the cursor next moves.
    void mark_landing();
    bool landing_marked() const { return !_marks[int(Marks::Landing)].isEmpty(); }

    // Painted layers over the text. Each owner sets its own layer; the editor shows them all.
    enum class Marks { Matches, CurrentMatch, Landing, Count };
    void set_marks(Marks layer, QList<QTextEdit::ExtraSelection> list);
    const QList<QTextEdit::ExtraSelection>& marks(Marks layer) const { return _marks[int(layer)]; }
    // Line (1-based) to designation text; redraws the gutters.
    void set_designations(const std::map<int, std::string>& designations);
    // Recolours the whole buffer now.
    void highlight();
    // Switches editing off or on (freeze and unfreeze).
    void set_read_only(bool ro);
    // The buffer is now what is on disk: clears `dirty` and makes this the undo history's
    // clean point.
    void mark_saved();
    // The buffer holds text that is not on disk (put in by a command, not typed); no undo
    // step leads back to a saved state.
    void mark_unsaved();
    // Comments out the selected lines (or the cursor's line) with "# ", or uncomments them when
    // every non-blank one is already a comment. Python only.
    void toggle_comment();

    // The designation shown beside a line, or "".
    QString designation_at(int line) const;
    // Every distinct designation label, for sizing the gutter.
    const std::set<QString>& designation_labels() const { return _labels; }
    // Other parts of the shell search, select and focus the text widget itself.
    QPlainTextEdit* text() { return this; }
    Gutter* gutter() const { return _gutter; }
    Gutter* designation_gutter() const { return _dgutter; }
    Highlighter* highlighter() const { return _hl; }
    bool analysis_pending() const { return _analysis.isActive(); }

    // Block geometry in viewport coordinates, for the gutters.
    qreal blockTop(const QTextBlock& block) const;
    qreal blockHeight(const QTextBlock& block) const;
    using QPlainTextEdit::firstVisibleBlock;

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void insertFromMimeData(const QMimeData* source) override;

private:
    void _auto_indent();
    void _indent();
    void _dedent();
    // Backspace inside the leading indentation: back to the previous indentation level.
    bool _backspace_indent();
    void _set_dirty(bool modified);
    void _on_contents_change(int position, int removed, int added);
    void _analyse();
    int _lines_per_screen() const;
    void _redraw_gutters();
    void _place_gutters();

    bool _loading = false;
    QList<QTextEdit::ExtraSelection> _marks[int(Marks::Count)];
    int _landing_pos = -1;
    QTimer _analysis;
    Highlighter* _hl = nullptr;
    Gutter* _gutter = nullptr;
    Gutter* _dgutter = nullptr;
    std::map<int, QString> _designations;
    std::set<QString> _labels;
};

// The line end a file's raw text uses: "\r\n" when it has any CR LF, "\r" for lone CRs,
// else "\n".
std::string detect_eol(std::string_view raw);

// The keys the editor handles itself and never lets reach an application-wide shortcut.
enum class EditorKey { None, Return, Indent, Dedent, Undo, Redo, ToggleComment };
EditorKey editor_key(const QKeyEvent* e);

}  // namespace tarvik::shell
