#include "tarvik/run/process_manager.hpp"

#include "common/text.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvik::shell {

namespace {

// Writing to a pipe whose reader is gone must give EPIPE, not end the IDE.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Splits the child's bytes into lines. A CR LF pair may arrive split over two reads, so a
// CR that ended one read swallows an LF that starts the next.
class LineSplitter {
public:
    // Appends the complete lines of `data` (each ending in "\n") to `out`.
    void feed(const char* d, std::size_t n, std::string& out) {
        std::size_t i = 0;
        if (_after_cr) {
            _after_cr = false;
            if (n > 0 && d[0] == '\n') i = 1;
        }
        while (i < n) {
            const auto* nl = static_cast<const char*>(std::memchr(d + i, '\n', n - i));
            const std::size_t end = nl ? static_cast<std::size_t>(nl - d) : n;
            // A lone CR ends a line too (a progress bar redraws with it).
            if (const auto* cr = static_cast<const char*>(std::memchr(d + i, '\r', end - i))) {
                const std::size_t at = static_cast<std::size_t>(cr - d);
                _emit(d + i, at - i, out);
                i = at + 1;
                if (i == n) _after_cr = true;
                else if (d[i] == '\n') ++i;
                continue;
            }
            if (!nl) {
                _held.append(d + i, n - i);
                break;
            }
            _emit(d + i, end - i, out);
            i = end + 1;
        }
    }
    // Text held without its line break yet (a prompt waiting for input, the end of a child
    // that did not end its last line).
    std::string& held() { return _held; }

private:
    void _emit(const char* p, std::size_t n, std::string& out) {
        if (!_held.empty()) {
            out += _held;
            _held.clear();
        }
        out.append(p, n);
        out.push_back('\n');
    }
    std::string _held;
    bool _after_cr = false;
};

// The cut of an over-long held line that does not split a UTF-8 character.
std::size_t utf8_safe_cut(const std::string& s, std::size_t want) {
    std::size_t cut = std::min(want, s.size());
    while (cut > 0 && cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return cut == 0 ? std::min(want, s.size()) : cut;
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// What the UI thread and the reader share for one run. The reader posts only while the
// manager lives: its destructor raises `abandoned` under the lock before the queue can go.
struct ProcessManager::Slot {
    std::mutex mu;
    bool abandoned = false;
    std::atomic<long> pid{0};          // the child and its group, until the reader is done
    std::atomic<bool> leader_alive{false};
    std::atomic<bool> done{false};
    std::atomic<unsigned> stop_generation{0};

    bool post(gui::OutputQueue& q, std::string tag, std::string text) {
        std::lock_guard lock(mu);
        if (abandoned) return false;
        q.post(std::move(tag), std::move(text));
        return true;
    }
    bool post_callback(gui::OutputQueue& q, std::function<void()> fn) {
        std::lock_guard lock(mu);
        if (abandoned) return false;
        q.post_callback(std::move(fn));
        return true;
    }
    bool is_abandoned() {
        std::lock_guard lock(mu);
        return abandoned;
    }
};

ProcessManager::ProcessManager(gui::OutputQueue& queue, QObject* parent) : QObject(parent), _q(queue) {
    ignore_sigpipe();
    _stdin_timer.setInterval(50);
    connect(&_stdin_timer, &QTimer::timeout, this, [this] { _flush_stdin(); });
}

ProcessManager::~ProcessManager() {
    if (_slot) {
        {
            std::lock_guard lock(_slot->mu);
            _slot->abandoned = true;
        }
        if (const long pid = _slot->pid.load(); pid > 0) ::kill(static_cast<pid_t>(-pid), SIGKILL);
    }
    _close_stdin();
    if (_worker.joinable()) _worker.join();
}

bool ProcessManager::running() const { return _busy.load(); }

long ProcessManager::child_pid() const { return _slot ? _slot->pid.load() : 0; }

void ProcessManager::_reap_worker() {
    if (_worker.joinable()) _worker.join();
    _close_stdin();
}

bool ProcessManager::spawn(const std::vector<std::string>& args, const std::string& cwd, bool shell,
                           std::function<void()> on_done) {
    if (running()) {
        _q.post("err", "A process is already running. Stop it first.\n");
        return false;
    }
    if (args.empty()) return false;
    _reap_worker();  // the previous reader has finished (the slot was free); collect it

    std::vector<std::string> argv;
    if (shell) {
        argv = {"/bin/sh", "-c", args.front()};
    } else {
        argv = args;
    }

    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};  // apart from standard output, so the console can colour it
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
        _q.post("err", "Failed to start: " + errno_text(err) + "\n");
        return true;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own group, so Stop reaches grandchildren; default signal handling, since the IDE
    // ignores SIGPIPE and an ignored signal would be inherited across exec.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = argv.front().empty() ? ENOENT : posix_spawn(&pid, cargv[0], &actions, &attr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        _q.post("err", "Failed to start: " + errno_text(rc) + ": '" + argv.front() + "'\n");
        return true;
    }

    _busy = true;
    _slot = std::make_shared<Slot>();
    _slot->pid = pid;
    _slot->leader_alive = true;
    _stdin_fd = in_pipe[1];
    ::fcntl(_stdin_fd, F_SETFL, ::fcntl(_stdin_fd, F_GETFL) | O_NONBLOCK);
    _stdin_pending.clear();

    _worker = std::thread([this, slot = _slot, out_fd = out_pipe[0], err_fd = err_pipe[0], pid,
                           on_done = std::move(on_done)]() mutable {
        // Standard output and standard error, each split into lines of its own: a line is
        // never made of pieces of both.
        struct Stream {
            int fd;
            const char* tag;
            LineSplitter lines;
        };
        Stream streams[2] = {{out_fd, "out", {}}, {err_fd, "err", {}}};
        std::string chunk(64 * 1024, '\0');
        std::string batch;
        int status = 0;
        bool reaped = false;
        auto wait_for_room = [&] {
            while (_q.pending_bytes() > MAX_QUEUED_BYTES && !slot->is_abandoned())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        auto pass_on = [&](const char* tag, std::string text) {
            if (text.empty()) return;
            wait_for_room();
            slot->post(_q, tag, common::to_valid_utf8(text));
        };
        auto pass_on_held = [&](Stream& s) {
            std::string held = std::move(s.lines.held());
            s.lines.held().clear();
            pass_on(s.tag, std::move(held));
        };
        for (;;) {
            if (slot->is_abandoned()) break;
            pollfd p[2];
            nfds_t open = 0;
            Stream* polled[2];
            for (auto& s : streams) {
                if (s.fd < 0) continue;
                polled[open] = &s;
                p[open++] = pollfd{s.fd, POLLIN, 0};
            }
            if (open == 0) break;
            // Once the child is gone, helpers it left behind may hold the pipes open: what
            // they still write within a short quiet spell is shown, then the run is over.
            const int r = ::poll(p, open, reaped ? 300 : 200);
            if (r < 0 && errno == EINTR) continue;
            if (r > 0) {
                for (nfds_t i = 0; i < open; ++i) {
                    if (p[i].revents == 0) continue;
                    Stream& s = *polled[i];
                    const ssize_t n = ::read(s.fd, chunk.data(), chunk.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {
                        ::close(s.fd);
                        s.fd = -1;
                        continue;
                    }
                    batch.clear();
                    s.lines.feed(chunk.data(), static_cast<std::size_t>(n), batch);
                    std::string& held = s.lines.held();
                    if (held.size() > MAX_HELD_LINE) {
                        const std::size_t cut = utf8_safe_cut(held, MAX_HELD_LINE);
                        batch += held.substr(0, cut);
                        held.erase(0, cut);
                    }
                    pass_on(s.tag, std::move(batch));
                    batch = std::string();
                }
                continue;
            }
            if (reaped) break;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                slot->leader_alive = false;
            }
            // A prompt printed without a line break (input("name? ")) is shown while the
            // child waits, not only when it ends.
            for (auto& s : streams)
                if (!s.lines.held().empty()) pass_on_held(s);
        }
        for (auto& s : streams)
            if (s.fd >= 0) ::close(s.fd);
        if (!reaped) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        slot->leader_alive = false;
        for (auto& s : streams) pass_on_held(s);
        const int code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
        slot->post(_q, "meta", "[exit " + std::to_string(code) + "]\n");
        if (on_done) slot->post_callback(_q, std::move(on_done));
        slot->pid = 0;
        slot->done = true;
        _busy = false;
    });
    return true;
}

void ProcessManager::write_stdin(const std::string& text) {
    if (!_slot || !_slot->leader_alive.load() || _stdin_fd < 0) return;
    _stdin_pending += text;
    _flush_stdin();
}

void ProcessManager::_flush_stdin() {
    while (!_stdin_pending.empty() && _stdin_fd >= 0) {
        const ssize_t n = ::write(_stdin_fd, _stdin_pending.data(), _stdin_pending.size());
        if (n > 0) {
            _stdin_pending.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The child is not reading right now; keep the text until it does.
            if (!_stdin_timer.isActive()) _stdin_timer.start();
            return;
        }
        _q.post("err", "stdin: " + errno_text(errno) + "\n");
        _stdin_pending.clear();
        break;
    }
    _stdin_timer.stop();
    if (!_busy) _close_stdin();
}

void ProcessManager::_close_stdin() {
    _stdin_timer.stop();
    _stdin_pending.clear();
    if (_stdin_fd >= 0) ::close(_stdin_fd);
    _stdin_fd = -1;
}

void ProcessManager::stop() {
    if (!_slot || !_busy) return;
    const long pid = _slot->pid.load();
    if (pid <= 0) return;
    ::kill(static_cast<pid_t>(-pid), SIGTERM);
    const unsigned gen = ++_slot->stop_generation;
    std::weak_ptr<Slot> weak = _slot;
    QTimer::singleShot(KILL_GRACE_MS, this, [weak, gen] {
        auto slot = weak.lock();
        if (!slot || slot->done || slot->stop_generation != gen) return;
        if (const long p = slot->pid.load(); p > 0) ::kill(static_cast<pid_t>(-p), SIGKILL);
    });
}

}  // namespace tarvik::shell
