// The packages of the interpreter chosen in the main window: the installed distributions with
// versions and sizes on disk, pip's details of one, install, uninstall, and pinning one into
// the project's requirements.txt.
//
// Every command is `<interpreter> -m pip …` (or `-c` with the listing script) as an argument
// list, never a shell line, run on a worker thread one at a time; the worker posts its result
// to the dialog's queue, which the UI thread drains every 100 ms. Packages belong to the
// interpreter, not to a project, which the status line and the reinstall question say.
//
// pip's last line rarely says why it failed (the cause is pages above, often on its error
// stream), so a failed install or uninstall shows everything the command wrote, with its exit
// status, in a read-only box the user can scroll, select and copy.
#pragma once

#include "common/process.hpp"

#include <QDialog>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace tarvik::shell {

// 1023 → "1023 B", 1536 → "1.5 KB", … up to " TB".
std::string human_size(std::uint64_t bytes);
// The package name a requirement or install token starts with: the text before the first of
// < > = ! ~ ; [ or white space.
std::string requirement_base(std::string_view token);

class DependencyDialog : public QDialog {
    Q_OBJECT
public:
    using Getter = std::function<std::string()>;
    static constexpr int COMMAND_TIMEOUT_MS = 300 * 1000;

    DependencyDialog(QWidget* parent, Getter interpreter, Getter project_dir);
    ~DependencyDialog() override;

    // Shows and raises the dialog and lists the packages again.
    void open_and_refresh();

    void refresh();
    void details();
    void uninstall();
    void install();
    void add_to_requirements();

    // Every command is ended after this long (a pip that hangs on the network).
    int command_timeout_ms = COMMAND_TIMEOUT_MS;

    bool busy() const { return _busy; }
    // Lower-cased name → version, from the latest successful listing.
    const std::map<std::string, std::string>& installed() const { return _installed; }
    QTreeWidget* table() const { return _table; }
    QLineEdit* install_entry() const { return _entry; }
    QLabel* status_label() const { return _status; }
    QLabel* interpreter_label() const { return _interp_label; }
    // The text of the details window opened last (null once it is closed).
    QPlainTextEdit* details_text() const;
    // The whole output of the last install or uninstall that failed, with its command and exit
    // status; hidden again by the next one that succeeds.
    QPlainTextEdit* failure_output() const { return _failure; }
    QLabel* failure_title() const { return _failure_title; }

private:
    using Continuation = std::function<void(const common::ProcessResult&)>;
    struct Mailbox;
    // Runs `<interpreter> args…` on a worker, then `then` on the UI thread; dropped with the
    // busy message while another command runs.
    bool _run(std::vector<std::string> args, Continuation then);
    void _poll();
    void _list(bool keep_status);
    // `what` names the operation for the user ("pip install requests"); `command` is the
    // command line as run, shown above a failure's output.
    void _finish_pip(const common::ProcessResult& r, const std::string& what, const std::string& command);
    std::string _command_line(const std::vector<std::string>& args) const;
    std::string _selected() const;
    void _set_status(const std::string& text);

    Getter _interpreter;
    Getter _project_dir;
    std::map<std::string, std::string> _installed;
    bool _busy = false;
    std::shared_ptr<Mailbox> _mailbox;
    std::thread _worker;
    QTimer _poll_timer;

    QLabel* _interp_label = nullptr;
    QTreeWidget* _table = nullptr;
    QLineEdit* _entry = nullptr;
    QLabel* _status = nullptr;
    QWidget* _failure_box = nullptr;
    QLabel* _failure_title = nullptr;
    QPlainTextEdit* _failure = nullptr;
    QPointer<QPlainTextEdit> _details;
};

}  // namespace tarvik::shell
