// The main window's single child-process slot (runs, shell commands from the console, the
// venv of a new project). Output reaches the console through the output queue, line by line,
// in the order the child wrote it, followed by "[exit N]" and the completion callback.
//
// The child leads a process group of its own, so Stop reaches everything it started (a
// shell's pipeline, a program's helpers), and a reader thread drains its merged output with
// blocking reads: a chatty child never waits on a full pipe, whatever the UI is doing. Lines
// read together travel as one queue item; when the UI falls behind by more than
// MAX_QUEUED_BYTES the reader pauses, so a flood costs bounded memory instead of an
// ever-growing queue. Output is decoded as UTF-8 with invalid bytes replaced; CR LF and lone
// CR end a line like LF.
#pragma once

#include "gui/output_queue.hpp"

#include <QObject>
#include <QTimer>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::shell {

class ProcessManager : public QObject {
    Q_OBJECT
public:
    // Unread console output the reader lets pile up before it waits for the UI.
    static constexpr std::size_t MAX_QUEUED_BYTES = 8u << 20;
    // A line longer than this is passed on in pieces instead of being held whole.
    static constexpr std::size_t MAX_HELD_LINE = 1u << 20;
    // After Stop's termination request, the group is killed if it is still there.
    static constexpr int KILL_GRACE_MS = 3000;

    explicit ProcessManager(gui::OutputQueue& queue, QObject* parent = nullptr);
    ~ProcessManager() override;

    // The slot is taken: a start was accepted and its end has not been reported yet.
    bool running() const;
    // Starts args[0] with the rest as arguments (or, with shell, args[0] as one command line
    // for the system shell) in cwd ("" for the current folder). false, with the "already
    // running" line, when taken. A child that cannot start is reported with "Failed to start".
    bool spawn(const std::vector<std::string>& args, const std::string& cwd, bool shell = false,
               std::function<void()> on_done = {});
    // Queued for the child's standard input; a child that is not reading yet keeps it waiting
    // here rather than freezing the window.
    void write_stdin(const std::string& text);
    // Asks the child's whole process group to terminate, and kills it after KILL_GRACE_MS.
    // Its end is reported like any other.
    void stop();
    // The process id of the running child (its group id too), or 0.
    long child_pid() const;

private:
    struct Slot;
    void _flush_stdin();
    void _close_stdin();
    void _reap_worker();

    gui::OutputQueue& _q;
    std::shared_ptr<Slot> _slot;
    std::thread _worker;
    std::atomic<bool> _busy{false};
    int _stdin_fd = -1;
    std::string _stdin_pending;
    QTimer _stdin_timer;
};

}  // namespace tarvik::shell
