// The console of the bottom pane: coloured output above, a persistent input line below with
// its own history. What a submitted line means (input for a running program, or a shell
// command) is the owner's business, given as the submit callback.
#pragma once

#include <QLineEdit>
#include <QPlainTextEdit>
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

class Console : public QWidget {
    Q_OBJECT
public:
    using SubmitCallback = std::function<void(const std::string&)>;
    explicit Console(QWidget* parent = nullptr, SubmitCallback on_submit = {});

    // Appends text at the end in the tag's colour ("err", "meta", "stdin"; anything else
    // plain) and scrolls to the end.
    void write(const std::string& text, const std::string& tag = {});
    void clear();

    QPlainTextEdit* output() const { return _out; }
    ConsoleInput* input() const { return _in; }
    const std::vector<std::string>& history() const { return _history; }

    SubmitCallback on_submit;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void _submit();
    void _walk_history(int step);

    QPlainTextEdit* _out;
    ConsoleInput* _in;
    std::vector<std::string> _history;
    std::size_t _hist_index = 0;
};

}  // namespace tarvik::shell
