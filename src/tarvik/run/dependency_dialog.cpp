/*
 * Implements the dependency dialog, which lists, inspects, installs and uninstalls the selected
 * interpreter's Python packages and appends one to the project's requirements.txt. Each action
 * goes through _run, which starts one worker thread per command and queues the result with its
 * continuation in the shared Mailbox. The 100 ms timer calls _poll on the UI thread, which drains
 * that queue and runs the continuations there. The _busy flag allows one command at a time. It is
 * set by _run and cleared by _poll just before the continuation runs, so a continuation such as
 * _finish_pip can start the follow-up listing itself.
 */
#include "tarvik/run/dependency_dialog.hpp"

#include "common/json_io.hpp"
#include "common/text.hpp"
#include "gui/gui_helpers.hpp"
#include "gui/theme.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tarvik::shell {

namespace {

// Runs inside the chosen interpreter: every distribution it can see, with the bytes its
// installation record lists. Anything whose metadata cannot be read is left out.
constexpr const char* LISTING_SCRIPT = R"PY(
import json
try:
    from importlib import metadata
except ImportError:
    import importlib_metadata as metadata
rows = []
for dist in metadata.distributions():
    try:
        name = dist.metadata["Name"]
        if not name:
            continue
        version = dist.version or ""
    except Exception:
        continue
    size = 0
    try:
        files = dist.files or []
    except Exception:
        files = []
    for f in files:
        try:
            size += f.locate().stat().st_size
        except Exception:
            pass
    rows.append({"name": str(name), "version": str(version), "size": size})
print(json.dumps(rows))
)PY";

// Casts to unsigned char before std::tolower, because passing a negative char value other than EOF
// is undefined. Only ASCII letters change; UTF-8 bytes pass through as they are.
std::string lowercase(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Trims first, so trailing blank lines do not count: "a\nb\n  " gives "b". Text with no newline is
// returned whole, trimmed, and empty input gives an empty string.
std::string last_line(const std::string& text) {
    const std::string t = common::trim(text);
    const std::size_t nl = t.find_last_of('\n');
    return common::trim(nl == std::string::npos ? t : t.substr(nl + 1));
}

// A failure that kept the command from finishing: it never started, or its time ran out.
bool failed(const common::ProcessResult& r) { return !r.started || r.timed_out || r.cancelled; }

}  // namespace

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static const char* UNITS[] = {" KB", " MB", " GB"};
    double v = static_cast<double>(bytes);
    int unit = -1;
    while (unit < 2 && v >= 1024) {
        v /= 1024;
        ++unit;
    }
    const char* suffix = UNITS[unit];
    if (v >= 1024) {
        v /= 1024;
        suffix = " TB";
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f%s", v, suffix);
    return buf;
}

// "numpy>=1.26" gives "numpy" and "requests[security]" gives "requests". With no stop character,
// find_first_of returns npos and substr keeps the whole token. An empty token gives an empty
// string.
std::string requirement_base(std::string_view token) {
    const std::size_t cut = token.find_first_of("<>=!~;[ \t\r\n\f\v");
    return std::string(token.substr(0, cut));
}

// What the worker hands back. The dialog and the worker share it, so a result that arrives
// after the dialog is gone has somewhere harmless to land.
struct DependencyDialog::Mailbox {
    // Guards only the results queue. The worker holds it just long enough to push, and _poll just
    // long enough to swap.
    std::mutex mu;
    std::deque<std::pair<Continuation, common::ProcessResult>> results;
    // Each ProcessRequest's cancel points here, and only the destructor sets it.
    std::atomic<bool> cancel{false};
};

DependencyDialog::DependencyDialog(QWidget* parent, Getter interpreter, Getter project_dir)
    : QDialog(parent), _interpreter(std::move(interpreter)), _project_dir(std::move(project_dir)),
      _mailbox(std::make_shared<Mailbox>()) {
    setWindowTitle("Dependencies");
    resize(720, 480);
    // Non-modal, so the main window stays usable while a long pip command runs.
    setModal(false);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, gui::theme_color("panel"));
    pal.setColor(QPalette::WindowText, gui::theme_color("panel_fg"));
    setPalette(pal);

    auto* v = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    _interp_label = new QLabel(this);
    _interp_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    top->addWidget(_interp_label, 1);
    auto* refresh_btn = new QPushButton("Refresh", this);
    refresh_btn->setFlat(true);
    connect(refresh_btn, &QPushButton::clicked, this, [this] { refresh(); });
    top->addWidget(refresh_btn);
    v->addLayout(top);

    _table = new QTreeWidget(this);
    _table->setColumnCount(3);
    _table->setHeaderLabels({"Package", "Version", "Size"});
    _table->setRootIsDecorated(false);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setColumnWidth(0, 300);
    _table->setColumnWidth(1, 120);
    _table->setColumnWidth(2, 100);
    _table->headerItem()->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
    v->addWidget(_table, 1);

    auto* buttons = new QHBoxLayout;
    auto* details_btn = new QPushButton("Details…", this);
    auto* uninstall_btn = new QPushButton("Uninstall", this);
    auto* pin_btn = new QPushButton("→ requirements.txt", this);
    connect(details_btn, &QPushButton::clicked, this, [this] { details(); });
    connect(uninstall_btn, &QPushButton::clicked, this, [this] { uninstall(); });
    connect(pin_btn, &QPushButton::clicked, this, [this] { add_to_requirements(); });
    buttons->addWidget(details_btn);
    buttons->addWidget(uninstall_btn);
    buttons->addWidget(pin_btn);
    buttons->addSpacing(12);
    // The field comes first and its button after it, as a sentence reads: name it, then act.
    _entry = new QLineEdit(this);
    // Wide enough for about 24 average characters, room for a typical name with a version
    // specifier.
    _entry->setMinimumWidth(_entry->fontMetrics().averageCharWidth() * 24);
    _entry->setPlaceholderText("package, e.g. requests or numpy>=1.26");
    gui::attach_context_menu(_entry, false);
    connect(_entry, &QLineEdit::returnPressed, this, [this] { install(); });
    buttons->addWidget(_entry, 1);
    auto* install_btn = new QPushButton("Install", this);
    connect(install_btn, &QPushButton::clicked, this, [this] { install(); });
    buttons->addWidget(install_btn);
    v->addLayout(buttons);

    _failure_box = new QWidget(this);
    auto* fv = new QVBoxLayout(_failure_box);
    fv->setContentsMargins(0, 0, 0, 0);
    fv->setSpacing(2);
    _failure_title = new QLabel(_failure_box);
    _failure_title->setWordWrap(true);
    QPalette tp = _failure_title->palette();
    tp.setColor(QPalette::WindowText, gui::theme_color("err"));
    _failure_title->setPalette(tp);
    fv->addWidget(_failure_title);
    _failure = new QPlainTextEdit(_failure_box);
    _failure->setReadOnly(true);
    _failure->setFont(gui::FONT());
    _failure->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _failure->setMinimumHeight(120);
    gui::attach_context_menu(_failure, true);
    fv->addWidget(_failure, 1);
    // Stays hidden until an install or uninstall fails, and _finish_pip hides it again after one
    // that succeeds.
    _failure_box->hide();
    v->addWidget(_failure_box, 1);

    _status = new QLabel(this);
    _status->setWordWrap(true);
    v->addWidget(_status);

    // Install/Details are buttons of a dialog, but Return in the entry must install, not
    // press whichever button Qt considers the default.
    for (QPushButton* b : findChildren<QPushButton*>()) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }

    // The only place results reach the UI thread. Without the timer, continuations would never run
    // and _busy would stay set for good.
    _poll_timer.setInterval(100);
    connect(&_poll_timer, &QTimer::timeout, this, [this] { _poll(); });
    _poll_timer.start();
}

DependencyDialog::~DependencyDialog() {
    // The window is going away with the program: a command still running is ended rather
    // than left behind as an orphan.
    _mailbox->cancel = true;
    // Joining waits for run_process to return. The worker's own reference to the Mailbox keeps the
    // queue valid for its final push.
    if (_worker.joinable()) _worker.join();
}

void DependencyDialog::open_and_refresh() {
    show();
    raise();
    activateWindow();
    // refresh is refused with the busy message if a command is already running, but the dialog is
    // still shown.
    refresh();
}

QPlainTextEdit* DependencyDialog::details_text() const { return _details.data(); }

void DependencyDialog::_set_status(const std::string& text) { _status->setText(QString::fromStdString(text)); }

bool DependencyDialog::_run(std::vector<std::string> args, Continuation then) {
    // _busy is cleared only in _poll, so this refuses a command even after the worker has pushed
    // its result but before the timer has drained it.
    if (_busy) {
        _set_status("Busy — wait for the current operation.");
        return false;
    }
    _busy = true;
    // _busy being false means the last worker already pushed its result and is returning, so this
    // join does not wait on a running command.
    if (_worker.joinable()) _worker.join();  // the previous command has posted its result
    common::ProcessRequest req;
    req.program = _interpreter ? _interpreter() : std::string();
    req.args = std::move(args);
    req.timeout_ms = command_timeout_ms;
    // Empty standard input means a prompt from pip reads end-of-input instead of blocking until
    // the timeout.
    req.stdin_data = std::string();  // pip must never wait for an answer on the console
    req.cancel = &_mailbox->cancel;
    // Captures the Mailbox by shared_ptr and moves the request and continuation in, so the thread
    // touches no member of the dialog.
    _worker = std::thread([box = _mailbox, req = std::move(req), then = std::move(then)]() mutable {
        common::ProcessResult r;
        if (req.program.empty()) {
            // An empty interpreter path becomes an error result without starting anything. It
            // still goes through the queue, so the continuation runs and _busy is cleared as
            // usual.
            r.error = "no Python interpreter is selected";
        } else {
            r = common::run_process(req);
        }
        std::lock_guard lock(box->mu);
        box->results.emplace_back(std::move(then), std::move(r));
    });
    return true;
}

void DependencyDialog::_poll() {
    std::deque<std::pair<Continuation, common::ProcessResult>> ready;
    {
        std::lock_guard lock(_mailbox->mu);
        // Swapping empties the shared queue in one step. The continuations then run without the
        // lock held, so one that calls _run cannot deadlock against the next worker's push.
        ready.swap(_mailbox->results);
    }
    for (auto& [then, result] : ready) {
        // Cleared before the continuation, so _finish_pip's call to _list(true) is accepted rather
        // than refused as busy.
        _busy = false;
        if (then) then(result);
    }
}

void DependencyDialog::refresh() { _list(false); }

void DependencyDialog::_list(bool keep_status) {
    // Read on every listing, so a change of interpreter in the main window shows up on the next
    // refresh.
    const std::string interp = _interpreter ? _interpreter() : std::string();
    if (_busy) {
        _set_status("Busy — wait for the current operation.");
        return;
    }
    _interp_label->setText(QString::fromStdString(interp));
    // Captured before the loading message replaces it, so that after a pip command, pip's own
    // result line can be put back.
    const QString before = _status->text();
    if (!keep_status) _set_status("Loading package list (sizes are computed)…");
    _run({"-c", LISTING_SCRIPT}, [this, keep_status, before](const common::ProcessResult& r) {
        // After pip, its own line stays first: it says whether the package operation worked.
        auto report = [&](const std::string& problem) {
            // After pip, the listing problem is added in parentheses behind pip's line, so pip's
            // outcome is not overwritten.
            _set_status(keep_status ? before.toStdString() + "  (list not refreshed: " + problem + ")" : problem);
        };
        if (failed(r)) {
            report("Error: " + r.error);
            return;
        }
        if (r.exit_code != 0) {
            const std::string err = common::trim(r.err);
            report(err.empty() ? "listing failed" : common::cp_prefix(err, 200));
            return;
        }
        common::Json rows;
        try {
            // Malformed JSON becomes a null value, which fails the array check and gives the same
            // parse message as a wrongly shaped list.
            rows = common::parse_json(common::trim(r.out));
        } catch (const std::exception&) {
            rows = nullptr;
        }
        // The whole list is rejected if any row lacks a string name, so row["name"].get below
        // cannot throw.
        bool shaped = rows.is_array();
        if (shaped) {
            for (const auto& row : rows) {
                if (!row.is_object() || !row.contains("name") || !row["name"].is_string()) shaped = false;
            }
        }
        if (!shaped) {
            report("Could not parse package list.");
            return;
        }
        struct Row {
            std::string name, version;
            std::uint64_t size;
        };
        std::vector<Row> list;
        for (const auto& row : rows) {
            // A missing, negative or non-integer size counts as 0. A positive signed value is
            // converted, since the script's sums can arrive as either signed or unsigned JSON
            // integers.
            const auto& size = row.contains("size") ? row["size"] : common::Json();
            list.push_back({row["name"].get<std::string>(), common::json_str(row, "version"),
                            size.is_number_unsigned() ? size.get<std::uint64_t>()
                                                      : (size.is_number_integer() && size.get<std::int64_t>() > 0
                                                             ? static_cast<std::uint64_t>(size.get<std::int64_t>())
                                                             : 0)});
        }
        // Sorts case-insensitively. stable_sort keeps the script's order among names that differ
        // only in case.
        std::stable_sort(list.begin(), list.end(), [](const Row& a, const Row& b) { return lowercase(a.name) < lowercase(b.name); });
        _installed.clear();
        _table->clear();
        std::uint64_t total = 0;
        for (const Row& row : list) {
            // Keys are lower-cased, so names that differ only in case share one entry. The later
            // row in sort order sets the version.
            _installed[lowercase(row.name)] = row.version;
            auto* item = new QTreeWidgetItem(_table);
            item->setText(0, QString::fromStdString(row.name));
            item->setText(1, QString::fromStdString(row.version));
            item->setText(2, QString::fromStdString(human_size(row.size)));
            item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
            total += row.size;
        }
        if (keep_status) {
            // After pip, its own last line stays: that is what the user is waiting to read.
            _status->setText(before);
            return;
        }
        _set_status(std::to_string(list.size()) + " packages · " + human_size(total) +
                    " total (global to this interpreter, shared by all projects)");
    });
}

std::string DependencyDialog::_selected() const {
    const QTreeWidgetItem* item = _table->currentItem();
    // Column 0 holds the display name. An empty string means nothing is selected, and every action
    // treats that as "do nothing".
    return item ? item->text(0).toStdString() : std::string();
}

void DependencyDialog::details() {
    const std::string name = _selected();
    if (name.empty()) return;
    // Checked here, as well as in _run, so the busy message is not replaced by the "pip show" line
    // below.
    if (_busy) {
        _set_status("Busy — wait for the current operation.");
        return;
    }
    _set_status("pip show " + name + "…");
    _run({"-m", "pip", "show", "-f", name}, [this, name](const common::ProcessResult& r) {
        _set_status("");
        std::string text;
        // Priority is the launch error, then standard output, then standard error, so an unknown
        // package still shows pip's complaint.
        if (failed(r)) text = r.error;
        else if (!common::trim(r.out).empty()) text = r.out;
        else if (!common::trim(r.err).empty()) text = r.err;
        else text = "no output";
        // Parented to the dialog and deleted on close. _details is a QPointer, so details_text
        // returns null once the window is closed.
        auto* win = new QDialog(this);
        win->setAttribute(Qt::WA_DeleteOnClose);
        win->setWindowTitle(QString::fromStdString("Details — " + name));
        win->resize(560, 420);
        auto* lay = new QVBoxLayout(win);
        lay->setContentsMargins(0, 0, 0, 0);
        auto* view = new QPlainTextEdit(win);
        view->setReadOnly(true);
        view->setFont(gui::FONT());
        view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        view->setWordWrapMode(QTextOption::WordWrap);
        view->document()->setDocumentMargin(8);
        view->setPlainText(QString::fromStdString(text));
        gui::attach_context_menu(view, true);
        lay->addWidget(view);
        _details = view;
        win->show();
    });
}

void DependencyDialog::uninstall() {
    const std::string name = _selected();
    if (name.empty()) return;
    if (_busy) {
        _set_status("Busy — wait for the current operation.");
        return;
    }
    const auto answer = QMessageBox::question(this, "Uninstall", QString::fromStdString("Uninstall " + name + "?"),
                                              QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
    _set_status("Uninstalling " + name + "…");
    // -y keeps pip from asking for confirmation it could not get, since standard input is empty.
    std::vector<std::string> args = {"-m", "pip", "uninstall", "-y", name};
    // Built before args is moved into _run, because the command line shown on failure needs the
    // arguments.
    const std::string command = _command_line(args);
    _run(std::move(args), [this, name, command](const common::ProcessResult& r) {
        _finish_pip(r, "pip uninstall " + name, command);
    });
}

void DependencyDialog::install() {
    const std::string text = common::trim(_entry->text().toStdString());
    if (text.empty()) return;
    if (_busy) {
        _set_status("Busy — wait for the current operation.");
        return;
    }
    std::vector<std::string> tokens;
    std::istringstream in(text);
    // Splits on white space, and each token becomes its own argument: "requests numpy>=1.26" runs
    // pip install requests numpy>=1.26.
    for (std::string t; in >> t;) tokens.push_back(t);
    std::vector<std::string> present;
    for (const std::string& t : tokens) {
        const std::string base = requirement_base(t);
        // A token whose base is empty, such as one starting with ">=", is never reported as
        // installed. Lookup uses the same lower-casing as the listing.
        if (auto it = _installed.find(lowercase(base)); it != _installed.end() && !base.empty())
            present.push_back("  " + base + " " + it->second);
    }
    if (!present.empty()) {
        const std::string question =
            "Already installed for this interpreter (site-packages are global to the interpreter — shared across all "
            "projects, no need to reinstall per project):\n\n" +
            common::join(present, "\n") + "\n\nReinstall / upgrade anyway?";
        const auto answer = QMessageBox::question(this, "Already installed", QString::fromStdString(question),
                                                  QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            _set_status("Install skipped — already available.");
            return;
        }
    }
    // Cleared only once the install actually proceeds, so a skipped or refused install leaves the
    // user's text in place.
    _entry->clear();
    _set_status("Installing " + text + "…");
    std::vector<std::string> args = {"-m", "pip", "install"};
    args.insert(args.end(), tokens.begin(), tokens.end());
    const std::string command = _command_line(args);
    _run(std::move(args), [this, text, command](const common::ProcessResult& r) {
        _finish_pip(r, "pip install " + text, command);
    });
}

std::string DependencyDialog::_command_line(const std::vector<std::string>& args) const {
    std::string line = _interpreter ? _interpreter() : std::string();
    // Joined with single spaces and no quoting. It is used only for the text shown above a
    // failure, never executed.
    for (const std::string& a : args) line += " " + a;
    return line;
}

void DependencyDialog::_finish_pip(const common::ProcessResult& r, const std::string& what, const std::string& command) {
    if (failed(r)) {
        _set_status("Error: " + r.error);
    } else {
        // A failure's reason is on the error stream; its output's last line is only progress.
        std::string line = r.exit_code != 0 ? last_line(r.err) : std::string();
        if (line.empty()) line = last_line(r.out);
        if (line.empty()) line = last_line(r.err);
        _set_status(line.empty() ? "[exit " + std::to_string(r.exit_code) + "]" : common::cp_prefix(line, 200));
    }
    if (r.ok()) {
        _failure_box->hide();
    } else {
        std::string how;
        // Describes the failure in order: not started, then ended abnormally, then plain nonzero
        // exit. The same text closes the output block and the title.
        if (!r.started) how = "could not start: " + r.error;
        else if (r.timed_out || r.cancelled || r.crashed) how = r.error.empty() ? "ended abnormally" : r.error;
        else how = "exit status " + std::to_string(r.exit_code);
        std::string text = "$ " + command + "\n\n";
        // Adds a newline when a stream lacks one, so standard output and standard error never run
        // together on one line.
        if (!r.out.empty()) text += common::ends_with(r.out, "\n") ? r.out : r.out + "\n";
        if (!r.err.empty()) text += common::ends_with(r.err, "\n") ? r.err : r.err + "\n";
        if (r.out.empty() && r.err.empty()) text += "(no output)\n";
        text += "[" + how + "]\n";
        _failure_title->setText(QString::fromStdString(what + " failed \u2014 " + how + ". Everything it wrote:"));
        _failure->setPlainText(QString::fromStdString(text));
        _failure_box->show();
        // The cause is near the end (pip's error block), so the end is what comes into view.
        _failure->moveCursor(QTextCursor::End);
        _failure->ensureCursorVisible();
    }
    // Always relists after pip, success or not, keeping pip's status line, so the table and
    // _installed match what pip left behind.
    _list(true);
}

void DependencyDialog::add_to_requirements() {
    const std::string name = _selected();
    const std::string project = _project_dir ? _project_dir() : std::string();
    if (name.empty() || project.empty()) {
        _set_status("Select a package and open a project first.");
        return;
    }
    // Safe to dereference, because a non-empty name means currentItem is set. An empty version
    // column pins the bare name.
    const std::string version = _table->currentItem()->text(1).toStdString();
    const fs::path file = fs::path(project) / "requirements.txt";
    std::string existing;
    std::error_code ec;
    const bool exists = fs::exists(file, ec);
    if (exists) {
        std::ifstream f(file, std::ios::binary);
        if (f) {
            existing.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
            std::istringstream lines(existing);
            for (std::string line; std::getline(lines, line);) {
                // Compares only the base name case-insensitively, so "Requests>=2" already counts
                // for a selected "requests", whatever its version.
                if (lowercase(requirement_base(common::trim(line))) == lowercase(name)) {
                    _set_status(name + " already in requirements.txt");
                    return;
                }
            }
        }
    }
    const std::string entry = version.empty() ? name : name + "==" + version;
    // The file keeps its own line ends; only the new line is added at its end.
    const std::string eol = existing.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string addition;
    // With "flask\r\nrequests" already there, the addition is "\r\nnumpy==1.26.4\r\n", so the new
    // entry does not join the last line.
    if (!existing.empty() && existing.back() != '\n') addition += eol;
    addition += entry + eol;
    struct stat st {};
    // 0222 covers the owner, group and other write bits. Only a file with none of them set is
    // refused.
    if (exists && ::stat(file.c_str(), &st) == 0 && (st.st_mode & 0222) == 0) {
        // Respected even where the file system would let us write (an administrator).
        _set_status("requirements.txt: the file is read-only");
        return;
    }
    int err = 0;
    // Append mode creates requirements.txt when it does not exist, and never rewrites existing
    // content.
    std::FILE* out = std::fopen(file.c_str(), "ab");
    if (!out) err = errno;
    else if (std::fwrite(addition.data(), 1, addition.size(), out) != addition.size()) err = errno ? errno : EIO;
    // A close failure is recorded only when nothing failed before, so the first error is the one
    // shown.
    if (out && std::fclose(out) != 0 && !err) err = errno ? errno : EIO;
    if (err) {
        _set_status("requirements.txt: " + std::string(std::strerror(err)));
        return;
    }
    _set_status("Added to requirements.txt: " + entry);
}

}  // namespace tarvik::shell
