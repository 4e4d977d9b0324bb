// The console of the bottom pane: coloured output above, a persistent input line below with
// its own history. What a submitted line means (input for a running program, or a shell
// command) is the owner's business, given as the submit callback.
//
// The output keeps the last SCROLLBACK_LINES lines and shows at most LINE_CHARS characters of
// any one line (the rest of that line is dropped with a note), so a program that floods it
// costs bounded memory and the window keeps up. Frame references of a Python traceback
// (File "path", line N) are links: a click hands the place to the open-location callback.
//
// The program's output is one stream (its error stream is merged into it so the order of the
// two stays true), so a traceback is recognised by its shape: from "Traceback (most recent call
// last):" through the frames to the exception's line, chained tracebacks included. It is drawn
// in the error colour, as are the warnings module's lines, and once it has ended the view keeps
// its first line in sight until the program writes something else.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QElapsedTimer>
#include <QTextCursor>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace tarvik::shell {

// The input line. It leaves Ctrl+Z/Ctrl+Y to the application so that Edit ▸ Undo acts on the
// current editor even while the console has the focus.
class ConsoleInput : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    bool event(QEvent* e) override;
};

// One piece of output and its colour tag.
struct ConsoleChunk {
    std::string text;
    std::string tag;
};

class Console : public QWidget {
    Q_OBJECT
public:
    static constexpr int SCROLLBACK_LINES = 10000;
    static constexpr int LINE_CHARS = 10000;
    // Above this many lines to drop at once, the kept lines are laid out afresh instead.
    static constexpr int REBUILD_DROP = 500;

    using SubmitCallback = std::function<void(const std::string&)>;
    using LocationCallback = std::function<void(const std::string& path, int line)>;
    explicit Console(QWidget* parent = nullptr, SubmitCallback on_submit = {});

    // Appends text at the end in the tag's colour ("err", "meta", "stdin"; anything else is
    // the program's output, plain except for tracebacks and warnings) and scrolls to the end.
    void write(const std::string& text, const std::string& tag = {});
    // Appends the chunks in order, as write() would one by one, in a single edit. When they
    // hold more lines than the scroll-back keeps, only the lines that would survive are laid
    // out at all. Right after a long render (a flood), they wait up to three times its length
    // and go out together with what arrives meanwhile.
    void write_many(std::vector<ConsoleChunk> chunks);
    void clear();

    QPlainTextEdit* output() const { return _out; }
    ConsoleInput* input() const { return _in; }
    const std::vector<std::string>& history() const { return _history; }

    SubmitCallback on_submit;
    LocationCallback on_open_location;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void _submit();
    void _walk_history(int step);
    void _insert(QTextCursor& at, const std::string& text, const std::string& tag);
    void _insert_program_output(QTextCursor& at, const QString& text, bool line_start);
    void _flush_pending();
    void _render(std::vector<ConsoleChunk> chunks);
    void _scroll_to_end();

    QPlainTextEdit* _out;
    ConsoleInput* _in;
    std::vector<std::string> _history;
    std::size_t _hist_index = 0;
    // Characters shown of the last (unfinished) line, and whether its cut note is out.
    int _tail_chars = 0;
    bool _tail_cut = false;
    // Output waiting for the next render, while a flood is being shown.
    std::vector<ConsoleChunk> _pending;
    QTimer _flush_timer;
    QElapsedTimer _since_render;
    qint64 _cooldown_ms = 0;
    // Where the program's output stands in a traceback: none, among its frames, or between the
    // parts of a chained one.
    enum class Traceback { None, Frames, Chained };
    Traceback _tb_state = Traceback::None;
    // The first line of the last traceback (a cursor, so it follows the lines the scroll-back
    // drops), and whether the view keeps it in sight.
    QTextCursor _tb_anchor;
    bool _tb_pinned = false;
    bool _line_err = false;  // the unfinished last line is drawn in the error colour
};

}  // namespace tarvik::shell
