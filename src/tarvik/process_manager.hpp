// The main window's single child-process slot (runs, shell commands from the console, the
// venv of a new project). Output reaches the console through the output queue, line by line,
// in the order the child wrote it, followed by "[exit N]" and the completion callback.
//
// QProcess reports output asynchronously on the owning (UI) thread's event loop, so no reader
// thread is needed; posting through the queue still keeps the child's lines in order with
// everything else the console receives.
#pragma once

#include "tarvik/output_queue.hpp"

#include <QObject>
#include <QProcess>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace tarvik::shell {

class ProcessManager : public QObject {
    Q_OBJECT
public:
    explicit ProcessManager(OutputQueue& queue, QObject* parent = nullptr);
    ~ProcessManager() override;

    // The slot is taken: a start was accepted and its end has not been reported yet.
    bool running() const;
    // Starts args[0] with the rest as arguments (or, with shell, args[0] as one command line
    // for the system shell) in cwd. false, with the "already running" line, when taken.
    bool spawn(const std::vector<std::string>& args, const std::string& cwd, bool shell = false,
               std::function<void()> on_done = {});
    void write_stdin(const std::string& text);
    // Asks a live child to terminate; its end is reported like any other.
    void stop();

private:
    void _drain(bool flush);
    void _finish(int code);

    OutputQueue& _q;
    QProcess* _proc = nullptr;
    std::atomic<bool> _busy{false};
    std::string _partial;
    std::function<void()> _on_done;
};

}  // namespace tarvik::shell
