/*
 * Runs a gate's processes one after another inside a single bubblewrap sandbox, reached over a
 * Unix seqpacket socket pair. The constructor starts bubblewrap once through _start. Before the
 * first kept run, _ready waits for the sandbox's first process to send "Y". After that, run builds
 * a NUL-separated "R" message and hands it to a Launcher, which run_process drives: start sends
 * the message with the run's three standard descriptors, wait_end reads "D" or "F" as the run's
 * end, and kill sends "K". Any broken exchange calls _end, which sets _sock to -1, so every later
 * run falls back to run_confined.
 */
#include "common/sandbox_session.hpp"

#include "common/paths.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn, so bubblewrap inherits this process's environment.
extern char** environ;

namespace tarvik::common {

namespace {

// A run's message must fit into one datagram of the socket; a longer one runs on its own.
constexpr std::size_t MESSAGE_MAX = 128 * 1024;
// How long the sandbox's first process may take to greet us, or to answer a kill.
constexpr int ANSWER_MS = 15000;
constexpr int KILL_ANSWER_MS = 5000;

// The message goes out as one datagram, with descriptors attached as SCM_RIGHTS. space holds three
// ints, so nfds must stay at 3 or below. MSG_NOSIGNAL makes a closed peer give a failed send
// instead of SIGPIPE. The result is true only when the whole text went out.
bool send_message(int sock, const std::string& text, const int* fds, std::size_t nfds) {
    iovec io{const_cast<char*>(text.data()), text.size()};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(3 * sizeof(int))];
    if (nfds > 0) {
        msg.msg_control = space;
        msg.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
    }
    ssize_t n;
    do n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(text.size());
}

// The next message within `ms`: nothing when none came in time, "" when the other side is gone.
std::optional<std::string> receive(int sock, int ms) {
    pollfd p{sock, POLLIN, 0};
    int ready;
    do ready = ::poll(&p, 1, ms);
    while (ready < 0 && errno == EINTR);
    if (ready == 0) return std::nullopt;
    // Answers are short; on a seqpacket socket any bytes of a datagram beyond 512 are dropped. A
    // recv result of 0 (peer closed) or an error both come back as "".
    char buf[512];
    ssize_t n;
    do n = ::recv(sock, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Every field ends with a NUL, so the receiver can split the message. For example, "R" followed by
// the fields "/tmp/a" and "-" gives "R/tmp/a\0-\0".
void add_field(std::string& msg, const std::string& field) {
    msg += field;
    msg.push_back('\0');
}

// 0 stands for no limit and is sent as "-": 0 gives "-", 4096 gives "4096".
std::string limit_field(unsigned long long v) { return v > 0 ? std::to_string(v) : "-"; }

}  // namespace

// Hands one run to the sandbox's first process and follows it there.
class SandboxSession::Launcher : public ChildLauncher {
public:
    Launcher(SandboxSession& session, std::string message) : _s(session), _message(std::move(message)) {}

    // An empty answer means the run was handed over. A failed send ends the whole session, so
    // later runs are started on their own.
    std::string start(const ProcessRequest&, int in_fd, int out_fd, int err_fd) override {
        const int fds[3] = {in_fd, out_fd, err_fd};
        if (_s._sock >= 0 && send_message(_s._sock, _message, fds, 3)) return {};
        _s._end();
        return "the sandbox kept for the gate is gone";
    }

    // The first ending seen is cached, so repeated calls, and the call kill makes, see the same
    // result.
    std::optional<Ending> wait_end(int ms) override {
        if (_ending) return _ending;
        if (_s._sock < 0) return _ending = Ending{-1, true, "the sandbox kept for the gate is gone"};
        const auto got = receive(_s._sock, ms);
        if (!got) return std::nullopt;
        // "D" is followed by the exit status in decimal, so "D3" gives status 3. "F" reports a
        // launch failure, given status 126 with the text that follows.
        if (got->size() > 1 && got->front() == 'D') return _ending = Ending{std::atoi(got->c_str() + 1), false, ""};
        if (got->size() > 1 && got->front() == 'F') return _ending = Ending{126, false, got->substr(1)};
        // The first process is gone, or says what it should not: the sandbox is of no further use.
        _s._end();
        return _ending = Ending{-1, true, "the sandbox kept for the gate ended unexpectedly"};
    }

    void kill() override {
        if (_ending || _s._sock < 0) return;
        // The first process kills everything but itself; a sandbox that does not answer goes whole.
        if (!send_message(_s._sock, "K", nullptr, 0) || !wait_end(KILL_ANSWER_MS)) {
            _s._end();
            _ending = Ending{-1, true, "the sandbox kept for the gate did not answer"};
        }
    }

private:
    SandboxSession& _s;
    std::string _message;
    std::optional<Ending> _ending;
};

SandboxSession::SandboxSession(const Confinement& base, std::vector<std::string> folders)
    : _base(base), _folders(std::move(folders)) {
    // Each run's writable folder is sent in its own message, so the base keeps none.
    _base.writable.clear();
    _start();
}

SandboxSession::~SandboxSession() { _end(); }

void SandboxSession::_start() {
    int sv[2];
    // Close-on-exec keeps both ends out of every other child; only sv[1] is made to survive into
    // bubblewrap.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    _plan = plan_kept_sandbox(_base, _folders, sv[1]);
    if (!_plan) {
        ::close(sv[0]);
        ::close(sv[1]);
        return;
    }
    std::vector<char*> argv;
    argv.push_back(_plan->bwrap.data());
    for (auto& a : _plan->args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A descriptor duplicated onto itself loses close-on-exec in the child only: the sandbox's
    // end of the socket reaches no other program started meanwhile.
    ::posix_spawn_file_actions_adddup2(&actions, sv[1], sv[1]);
    ::posix_spawnattr_init(&attr);
    // bubblewrap starts with no blocked signals and default SIGPIPE. It also gets its own process
    // group, which lets _end kill the whole group through -pid.
    sigset_t none, pipe_default;
    ::sigemptyset(&none);
    ::sigemptyset(&pipe_default);
    ::sigaddset(&pipe_default, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &pipe_default);
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, _plan->bwrap.c_str(), &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    // On failure _plan is reset and _sock stays -1, so kept() is false and every run goes through
    // run_confined.
    if (failed != 0) {
        ::close(sv[0]);
        _plan.reset();
        return;
    }
    _sock = sv[0];
    _bwrap = pid;
}

// The greeting is awaited only once, for up to ANSWER_MS. A timeout, a closed socket or any answer
// other than "Y" ends the session for good.
bool SandboxSession::_ready() {
    if (_sock < 0) return false;
    if (_greeted) return true;
    const auto hello = receive(_sock, ANSWER_MS);
    _greeted = hello && *hello == "Y";
    if (!_greeted) _end();
    return _greeted;
}

void SandboxSession::_end() {
    if (_sock >= 0) ::close(_sock);  // its first process ends with the conversation, the sandbox with it
    _sock = -1;
    // Closing the socket should end bubblewrap on its own. The process is polled each millisecond
    // for 2 seconds; after that its process group gets SIGKILL and it is reaped.
    if (_bwrap > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (::waitpid(_bwrap, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(-_bwrap, SIGKILL);
                ::waitpid(_bwrap, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        _bwrap = -1;
    }
    // When the plan ran the sandbox under its own uid, kill_user_processes is called for that uid
    // as well.
    if (_plan && _plan->uid) kill_user_processes(*_plan->uid);
    _plan.reset();
}

std::optional<ProcessResult> SandboxSession::run(ProcessRequest req, const Confinement& c) {
    // Only runs sharing the base's settings, interpreter and hidden folders, and writing in one of
    // the session's folders, use the kept sandbox. cpu_secs may differ from run to run because it
    // travels in the message.
    const bool ours = c.settings == _base.settings && c.interpreter == _base.interpreter && c.hidden == _base.hidden &&
                      std::find(_folders.begin(), _folders.end(), c.writable) != _folders.end();
    if (ours && _ready()) {
        bound_gate_output(req);
        std::string program = req.program;
        // The interpreter is swapped for the plan's executable, and a bare program name is
        // resolved here through which.
        if (!_plan->executable.empty() && program == c.interpreter) program = _plan->executable;
        else if (program.find('/') == std::string::npos && !which(program).empty()) program = which(program);
        if (_plan->uid) hand_over_folder(c.writable, *_plan->uid);
        // The plan's variables come first, and the request's override any with the same name. The
        // map sends them sorted by name.
        std::map<std::string, std::string> env(_plan->env.begin(), _plan->env.end());
        for (const auto& [name, value] : req.env) env[name] = value;

        std::string message = "R";
        add_field(message, req.cwd.empty() ? c.writable : req.cwd);
        add_field(message, c.writable);
        add_field(message, limit_field(c.settings.address_space));
        add_field(message, limit_field(c.cpu_secs > 0 ? static_cast<unsigned long long>(c.cpu_secs) : 0));
        add_field(message, limit_field(c.settings.file_size));
        add_field(message, limit_field(c.settings.open_files));
        add_field(message, limit_field(c.settings.processes));
        // The count includes the program itself: two args give "3".
        add_field(message, std::to_string(req.args.size() + 1));
        add_field(message, program);
        for (const auto& a : req.args) add_field(message, a);
        add_field(message, std::to_string(env.size()));
        for (const auto& [name, value] : env) add_field(message, name + "=" + value);
        // A message over MESSAGE_MAX leaves this branch, and the run goes to run_confined.
        if (message.size() <= MESSAGE_MAX) {
            Launcher launcher(*this, std::move(message));
            ++_kept_runs;
            return run_process(req, launcher);
        }
    }
    return run_confined(std::move(req), c);
}

std::optional<ProcessResult> run_confined(ProcessRequest req, const Confinement& c, SandboxSession* session) {
    if (session) return session->run(std::move(req), c);
    // Without a session, confine may refuse the run, which comes back as nullopt.
    if (confine(req, c) == Isolation::Refused) return std::nullopt;
    return run_process(req);
}

}  // namespace tarvik::common
