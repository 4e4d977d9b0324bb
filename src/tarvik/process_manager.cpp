/*
 * Runs one child process at a time with QProcess and turns its merged output into lines posted to
 * the queue as "out", then an "[exit N]" meta line and the completion callback. spawn claims the
 * slot by setting _busy and creating _proc. Each readyRead drains the whole lines and keeps the
 * unfinished tail in _partial. finished drains with flush and calls _finish, which frees the slot.
 * A failed start frees it with an error line only.
 */
#include "tarvik/process_manager.hpp"

#include "common/text.hpp"

namespace tarvik::shell {

ProcessManager::ProcessManager(OutputQueue& queue, QObject* parent) : QObject(parent), _q(queue) {}

ProcessManager::~ProcessManager() {
    // Disconnecting first keeps the finished handler from posting to the queue while this object
    // is being destroyed.
    if (_proc) {
        _proc->disconnect(this);
        _proc->kill();
        _proc->waitForFinished(2000);
    }
}

bool ProcessManager::running() const { return _busy.load() || (_proc && _proc->state() != QProcess::NotRunning); }

bool ProcessManager::spawn(const std::vector<std::string>& args, const std::string& cwd, bool shell,
                           std::function<void()> on_done) {
    if (running()) {
        _q.post("err", "A process is already running. Stop it first.\n");
        return false;
    }
    if (args.empty()) return false;
    // Claimed before start(), so running() already refuses a second spawn before the child reaches
    // any QProcess state.
    _busy = true;
    _partial.clear();
    _on_done = std::move(on_done);
    _proc = new QProcess(this);
    _proc->setProcessChannelMode(QProcess::MergedChannels);
    if (!cwd.empty()) _proc->setWorkingDirectory(QString::fromStdString(cwd));
    QString program;
    QStringList arguments;
    if (shell) {
#ifdef _WIN32
        program = "cmd.exe";
        arguments << "/c" << QString::fromStdString(args.front());
#else
        program = "/bin/sh";
        arguments << "-c" << QString::fromStdString(args.front());
#endif
    } else {
        program = QString::fromStdString(args.front());
        for (std::size_t i = 1; i < args.size(); ++i) arguments << QString::fromStdString(args[i]);
    }
    connect(_proc, &QProcess::readyReadStandardOutput, this, [this] { _drain(false); });
    connect(_proc, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
        // Draining first makes the last output, even a line with no newline, come before the exit
        // line.
        _drain(true);
        // A child ended by a signal reports the negative signal number, as Python's returncode does.
        _finish(status == QProcess::CrashExit ? -code : code);
    });
    connect(_proc, &QProcess::errorOccurred, this, [this](QProcess::ProcessError err) {
        // Only a failed start is handled here: no exit line and no callback, just the error and a
        // free slot.
        if (err != QProcess::FailedToStart) return;
        _q.post("err", "Failed to start: " + _proc->errorString().toStdString() + "\n");
        _proc->deleteLater();
        _proc = nullptr;
        _on_done = nullptr;
        _busy = false;
    });
    _proc->start(program, arguments);
    return true;
}

void ProcessManager::_drain(bool flush) {
    if (!_proc) return;
    _partial += common::to_valid_utf8(_proc->readAllStandardOutput().toStdString());
    std::size_t start = 0;
    // With _partial "ab\r\ncd", this posts "ab\n" and the erase below leaves "cd" for the next
    // read.
    for (std::size_t nl; (nl = _partial.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = _partial.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        _q.post("out", line + "\n");
    }
    _partial.erase(0, start);
    if (flush && !_partial.empty()) {
        _q.post("out", common::normalize_newlines(_partial));
        _partial.clear();
    }
}

void ProcessManager::_finish(int code) {
    _q.post("meta", "[exit " + std::to_string(code) + "]\n");
    if (_on_done) _q.post_callback(std::move(_on_done));
    _on_done = nullptr;
    // deleteLater, because _finish runs inside a signal handler of this same QProcess.
    if (_proc) _proc->deleteLater();
    _proc = nullptr;
    _busy = false;
}

void ProcessManager::write_stdin(const std::string& text) {
    if (!_proc || _proc->state() != QProcess::Running) return;
    if (_proc->write(text.data(), static_cast<qint64>(text.size())) < 0) {
        _q.post("err", "stdin: " + _proc->errorString().toStdString() + "\n");
    }
}

void ProcessManager::stop() {
    // Only asks the child to end; the finished handler reports it as usual.
    if (_proc && _proc->state() != QProcess::NotRunning) _proc->terminate();
}

}  // namespace tarvik::shell
