#include "common/process.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <cstdio>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <pthread.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarvik::common {

namespace {

std::string decode(const QByteArray& bytes) {
    // Round-trip through QString replaces invalid sequences with U+FFFD.
    return QString::fromUtf8(bytes).toStdString();
}

void kill_tree(QProcess& p) {
    qint64 pid = p.processId();
    // The child leads its own process group, so its children die with it.
    if (pid > 0) ::kill(static_cast<pid_t>(-pid), SIGKILL);
    p.kill();
    p.waitForFinished(5000);
}

// Raw system calls in the child: the C library's set*id wrappers synchronise with every thread
// of the process, which is neither needed nor safe between fork and exec.
bool drop_to(uid_t uid) {
    return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, uid, uid, uid) == 0 &&
           ::syscall(SYS_setresuid, uid, uid, uid) == 0;
}

void set_limit(int resource, const std::optional<unsigned long long>& value) {
    if (!value) return;
    // CPU time: the soft limit's SIGXCPU names the cause; the hard one a second later kills.
    const rlim_t hard = static_cast<rlim_t>(*value) + (resource == RLIMIT_CPU ? 1 : 0);
    const struct rlimit lim = {static_cast<rlim_t>(*value), hard};
    ::setrlimit(resource, &lim);
}

// A write that a closed pipe answers with EPIPE rather than with a SIGPIPE ending this process:
// the signal is held back for this thread only and taken off again.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
    sigset_t pipe_only, old;
    ::sigemptyset(&pipe_only);
    ::sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    const ssize_t put = ::write(fd, data, n);
    const int saved = errno;
    if (put < 0 && saved == EPIPE) {
        const timespec none{0, 0};
        ::sigtimedwait(&pipe_only, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return put;
}

// One stream of the child as far as it is kept: everything, or its first and last bytes with
// the bytes between only counted.
class Capture {
public:
    explicit Capture(const std::optional<ProcessRequest::Keep>& keep) : keep_(keep) {}

    void add(const char* data, std::size_t n) {
        total_ += n;
        if (!keep_) {
            head_.append(data, n);
            return;
        }
        const std::size_t to_head = std::min(n, keep_->head - std::min(keep_->head, head_.size()));
        head_.append(data, to_head);
        if (keep_->tail == 0) return;
        tail_.append(data + to_head, n - to_head);
        // Cut back only now and then, so a stream of small reads costs no copy per read.
        if (tail_.size() > 2 * keep_->tail) tail_.erase(0, tail_.size() - keep_->tail);
    }

    std::size_t total() const { return total_; }
    std::size_t dropped() const {
        const auto [head, tail] = kept();
        return total_ - head.size() - tail.size();
    }

    QByteArray bytes() const {
        const auto [head, tail] = kept();
        QByteArray b(head.data(), static_cast<qsizetype>(head.size()));
        const std::size_t left_out = total_ - head.size() - tail.size();
        if (left_out > 0) {
            if (!b.isEmpty() && !b.endsWith('\n')) b += '\n';
            b += "[\u2026 " + QByteArray::number(static_cast<qulonglong>(left_out)) + " bytes left out \u2026]\n";
        }
        b.append(tail.data(), static_cast<qsizetype>(tail.size()));
        return b;
    }

private:
    // The kept bytes, cut where a UTF-8 character starts so neither side ends in half a one.
    std::pair<std::string_view, std::string_view> kept() const {
        std::string_view head(head_), tail(tail_);
        if (!keep_ || total_ == head_.size() + tail_.size()) return {head, tail};
        if (tail.size() > keep_->tail) tail.remove_prefix(tail.size() - keep_->tail);
        auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
        for (int i = 0; i < 3 && !tail.empty() && continuation(tail.front()); ++i) tail.remove_prefix(1);
        // A lead byte in the last three whose sequence does not fit is taken off with what follows it.
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, head.size()); ++back) {
            const auto c = static_cast<unsigned char>(head[head.size() - back]);
            if ((c & 0xC0) == 0x80) continue;
            const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (len > back) head.remove_suffix(back);
            break;
        }
        return {head, tail};
    }

    std::optional<ProcessRequest::Keep> keep_;
    std::string head_, tail_;
    std::size_t total_ = 0;
};

// The pipes of the child's standard streams: the child's ends are handed over between fork and
// exec, ours never block. Close-on-exec keeps them out of every other program started meanwhile.
struct ChildPipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    std::string error;

    ChildPipes(bool merged, bool input) {
        if (::pipe2(out, O_CLOEXEC) != 0 || (!merged && ::pipe2(err, O_CLOEXEC) != 0) ||
            (input && ::pipe2(in, O_CLOEXEC) != 0)) {
            error = std::strerror(errno);
            return;
        }
        for (int fd : {in[1], out[0], err[0]})
            if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ChildPipes(const ChildPipes&) = delete;
    ChildPipes& operator=(const ChildPipes&) = delete;
    ~ChildPipes() {
        for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) shut(*fd);
    }

    bool ok() const { return error.empty(); }
    void close_child_ends() {
        shut(in[0]);
        shut(out[1]);
        shut(err[1]);
    }
    static void shut(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Moves bytes between us and the child: the input written as the child takes it, both output
// streams read into their captures.
class StreamPump {
public:
    StreamPump(ChildPipes& pipes, std::string input, Capture& out, Capture& err)
        : pipes_(pipes), input_(std::move(input)), out_(out), err_(err) {
        if (pipes_.in[1] >= 0 && input_.empty()) ChildPipes::shut(pipes_.in[1]);
    }

    bool active() const { return pipes_.in[1] >= 0 || pipes_.out[0] >= 0 || pipes_.err[0] >= 0; }

    // Waits up to `ms` for a stream to be ready, then serves each that is. A stream's share per
    // call is bounded, so a child that writes without pause still lets the caller look at the
    // clock.
    void run_for(int ms) {
        pollfd fds[3];
        nfds_t n = 0;
        for (int fd : {pipes_.out[0], pipes_.err[0]})
            if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
        if (pipes_.in[1] >= 0) fds[n++] = {pipes_.in[1], POLLOUT, 0};
        if (n == 0) return;
        if (::poll(fds, n, ms) <= 0) return;
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == pipes_.in[1]) write_input();
            else if (fds[i].fd == pipes_.out[0]) read_into(pipes_.out[0], out_);
            else read_into(pipes_.err[0], err_);
        }
    }

private:
    static constexpr std::size_t CHUNK = 64 * 1024;
    static constexpr std::size_t SHARE = 32 * CHUNK;  // more than the largest pipe holds

    void read_into(int& fd, Capture& into) {
        char buf[CHUNK];
        for (std::size_t taken = 0; taken < SHARE;) {
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got > 0) {
                into.add(buf, static_cast<std::size_t>(got));
                taken += static_cast<std::size_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && errno == EAGAIN) return;
            ChildPipes::shut(fd);  // the end of the stream, or a pipe that can no longer be read
            return;
        }
    }

    void write_input() {
        while (written_ < input_.size()) {
            const ssize_t put = write_no_sigpipe(pipes_.in[1], input_.data() + written_, std::min(CHUNK, input_.size() - written_));
            if (put > 0) {
                written_ += static_cast<std::size_t>(put);
                continue;
            }
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && errno == EAGAIN) return;
            break;  // the child closed its input: what it did not take is of no use to it
        }
        ChildPipes::shut(pipes_.in[1]);
    }

    ChildPipes& pipes_;
    std::string input_;
    std::size_t written_ = 0;
    Capture& out_;
    Capture& err_;
};

// Whether a process of user `uid` other than a zombie is in the table. It is read after every
// confined run, so with plain calls and no more than a look at each entry's owner.
bool user_runs_a_process(uid_t uid) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return false;
    bool alive = false;
    while (!alive) {
        const dirent* e = ::readdir(proc);
        if (!e) break;
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        struct stat st {};
        if (::fstatat(::dirfd(proc), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != uid) continue;
        char path[300], buf[512];
        std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        // "pid (name) state …": the name may hold anything, the state follows its last ')'.
        const std::string_view stat(buf, static_cast<std::size_t>(n));
        const std::size_t close = stat.rfind(')');
        alive = close != std::string_view::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
                stat[close + 2] != 'X';
    }
    ::closedir(proc);
    return alive;
}

int kill_all_as(void* uid) {
    if (drop_to(*static_cast<uid_t*>(uid))) ::kill(-1, SIGKILL);
    return 0;
}

}  // namespace

void kill_user_processes(uid_t uid) {
    if (::geteuid() != 0 || uid == 0) return;
    // With nothing of that user running, nothing can start as that user any more: the common
    // case of a run that ended with its processes costs one look at the process table.
    if (!user_runs_a_process(uid)) return;
    // The killer shares our memory, so however large we are there is nothing to copy; it takes
    // the id first, so that kill(-1) reaches that user's processes and nothing else.
    std::vector<char> stack(64 * 1024);
    uid_t target = uid;
    const pid_t pid = ::clone(kill_all_as, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &target);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    // Killed processes leave the table a moment later; a namespace being torn down also takes
    // its time. The caller is promised that nothing runs any more.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until && user_runs_a_process(uid))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

namespace {

// The child as the supervision loop sees it, whoever started it.
class Watched {
public:
    virtual ~Watched() = default;
    // Whether the child has ended, waiting up to `ms` for it.
    virtual bool finished(int ms) = 0;
    // Kills the child with everything it started.
    virtual void kill() = 0;
    virtual ChildLauncher::Ending ending() = 0;
    // Kills what is left of the child's process group after its end.
    virtual void kill_group() {}
};

class WatchedQProcess : public Watched {
public:
    explicit WatchedQProcess(QProcess& p) : _p(p), _pid(static_cast<pid_t>(p.processId())) {}
    bool finished(int ms) override {
        _p.waitForFinished(ms);
        return _p.state() == QProcess::NotRunning;
    }
    void kill() override { kill_tree(_p); }
    void kill_group() override {
        // The child led the group: while any member lives, the id is the group's and nobody else's.
        if (_pid > 0) ::kill(-_pid, SIGKILL);
    }
    ChildLauncher::Ending ending() override {
        if (_p.exitStatus() == QProcess::CrashExit) return {_p.exitCode(), true, "the process crashed"};
        return {_p.exitCode(), false, ""};
    }

private:
    QProcess& _p;
    pid_t _pid;
};

class WatchedLaunch : public Watched {
public:
    explicit WatchedLaunch(ChildLauncher& l) : _l(l) {}
    bool finished(int ms) override {
        if (!_end) _end = _l.wait_end(ms);
        return _end.has_value();
    }
    void kill() override {
        _l.kill();
        if (!_end) _end = _l.wait_end(5000);
    }
    ChildLauncher::Ending ending() override { return _end ? *_end : ChildLauncher::Ending{-1, true, "the process was lost"}; }

private:
    ChildLauncher& _l;
    std::optional<ChildLauncher::Ending> _end;
};

// Feeds and drains the started child until it ends or a limit of the request stops it, then
// fills `res` (which says it started).
void supervise(const ProcessRequest& req, ChildPipes& pipes, Watched& child, ProcessResult& res) {
    Capture out(req.keep), err(req.keep);
    StreamPump pump(pipes, req.stdin_data ? *req.stdin_data : std::string(), out, err);
    const auto start = std::chrono::steady_clock::now();
    auto stop = [&](bool& flag, std::string why) {
        child.kill();
        flag = true;
        res.error = std::move(why);
    };
    while (true) {
        // The pump waits for the streams; once they are closed, the wait is for the exit itself.
        bool ended;
        if (pump.active()) {
            pump.run_for(20);
            ended = child.finished(0);
        } else {
            ended = child.finished(20);
        }
        if (ended) break;
        if (req.output_cap != 0 && out.total() + err.total() > req.output_cap) {
            stop(res.output_exceeded, "output limit reached");
            break;
        }
        if (req.cancel && req.cancel->load()) {
            stop(res.cancelled, "cancelled");
            break;
        }
        if (req.timeout_ms >= 0) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (ms.count() > req.timeout_ms) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "timed out after %g s", req.timeout_ms / 1000.0);
                stop(res.timed_out, buf);
                break;
            }
        }
    }
    // What is already in the pipes; a daemon that kept them open gets no further wait.
    pump.run_for(0);
    if (req.kill_group_after) child.kill_group();
    if (req.reap_uid) kill_user_processes(*req.reap_uid);
    res.out = decode(out.bytes());
    res.err = decode(err.bytes());
    res.out_dropped = out.dropped();
    res.err_dropped = err.dropped();
    if (!res.timed_out && !res.cancelled && !res.output_exceeded) {
        const ChildLauncher::Ending end = child.ending();
        res.crashed = end.crashed;
        res.exit_code = end.exit_code;
        if (!end.error.empty()) res.error = end.error;
    }
}

}  // namespace

ProcessResult run_process(const ProcessRequest& req) {
    ProcessResult res;
    // The child's standard streams are pipes of our own rather than QProcess's: QProcess reads
    // whatever arrives into a buffer of its own while it waits, which a child printing fast
    // grows by hundreds of megabytes between two looks. Ours are read in fixed chunks.
    ChildPipes pipes(req.merge_output, req.stdin_data.has_value());
    if (!pipes.ok()) {
        res.error = "could not start '" + req.program + "': no pipe for its output (" + pipes.error + ")";
        return res;
    }
    QProcess p;
    QStringList args;
    for (const auto& a : req.args) args << QString::fromStdString(a);
    p.setProgram(QString::fromStdString(req.program));
    p.setArguments(args);
    if (!req.cwd.empty()) p.setWorkingDirectory(QString::fromStdString(req.cwd));
    if (!req.env.empty() || !req.env_remove.empty()) {
        auto env = QProcessEnvironment::systemEnvironment();
        for (const auto& k : req.env_remove) env.remove(QString::fromStdString(k));
        for (const auto& [k, v] : req.env) env.insert(QString::fromStdString(k), QString::fromStdString(v));
        p.setProcessEnvironment(env);
    }
    p.setStandardInputFile(QProcess::nullDevice());
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    const ChildLimits limits = req.limits;
    const std::optional<uid_t> run_as = ::geteuid() == 0 ? req.run_as : std::nullopt;
    const int in_fd = pipes.in[0], out_fd = pipes.out[1], err_fd = req.merge_output ? pipes.out[1] : pipes.err[1];
    // QProcess has pointed the streams at /dev/null by now; ours take their place. dup2 clears
    // close-on-exec on the copies only.
    p.setChildProcessModifier([limits, run_as, in_fd, out_fd, err_fd] {
        if ((in_fd >= 0 && ::dup2(in_fd, 0) < 0) || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
        ::setpgid(0, 0);
        set_limit(RLIMIT_AS, limits.address_space);
        set_limit(RLIMIT_CPU, limits.cpu_secs);
        set_limit(RLIMIT_FSIZE, limits.file_size);
        set_limit(RLIMIT_NOFILE, limits.open_files);
        set_limit(RLIMIT_NPROC, limits.processes);
        // A child that was meant to lose root but could not must not run at all.
        if (run_as && !drop_to(*run_as)) ::_exit(126);
    });

    p.start();
    const bool started = p.waitForStarted(30000);
    // Only the child may hold the writing ends now, or the pipes would never reach their end.
    pipes.close_child_ends();
    if (!started) {
        res.error = "could not start '" + req.program + "': " + p.errorString().toStdString();
        return res;
    }
    res.started = true;
    WatchedQProcess child(p);
    supervise(req, pipes, child, res);
    return res;
}

ProcessResult run_process(const ProcessRequest& req, ChildLauncher& launcher) {
    ProcessResult res;
    ChildPipes pipes(req.merge_output, req.stdin_data.has_value());
    if (!pipes.ok()) {
        res.error = "could not start '" + req.program + "': no pipe for its output (" + pipes.error + ")";
        return res;
    }
    int null_in = -1;
    if (pipes.in[0] < 0) null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string why = launcher.start(req, pipes.in[0] >= 0 ? pipes.in[0] : null_in, pipes.out[1],
                                           req.merge_output ? pipes.out[1] : pipes.err[1]);
    ChildPipes::shut(null_in);
    pipes.close_child_ends();
    if (!why.empty()) {
        res.error = "could not start '" + req.program + "': " + why;
        return res;
    }
    res.started = true;
    WatchedLaunch child(launcher);
    supervise(req, pipes, child, res);
    return res;
}

}  // namespace tarvik::common
