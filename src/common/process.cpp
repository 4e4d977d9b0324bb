#include "common/process.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <csignal>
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

}  // namespace

void kill_user_processes(uid_t uid) {
    if (::geteuid() != 0 || uid == 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Taking the id first means kill(-1) reaches that user's processes and nothing else.
        if (drop_to(uid)) ::kill(-1, SIGKILL);
        ::_exit(0);
    }
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    // Killed processes leave the table a moment later; a namespace being torn down also takes
    // its time. The caller is promised that nothing runs any more.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
        bool alive = false;
        for (const auto& e : QDir("/proc").entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (e.ownerId() != uid) continue;
            const QByteArray stat = [&] {
                QFile f(e.filePath() + "/stat");
                return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            }();
            const qsizetype close = stat.lastIndexOf(')');
            if (close >= 0 && close + 2 < stat.size() && stat[close + 2] != 'Z') alive = true;
        }
        if (!alive) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProcessResult run_process(const ProcessRequest& req) {
    ProcessResult res;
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
    p.setProcessChannelMode(req.merge_output ? QProcess::MergedChannels : QProcess::SeparateChannels);
    const ChildLimits limits = req.limits;
    const std::optional<uid_t> run_as = ::geteuid() == 0 ? req.run_as : std::nullopt;
    p.setChildProcessModifier([limits, run_as] {
        ::setpgid(0, 0);
        set_limit(RLIMIT_AS, limits.address_space);
        set_limit(RLIMIT_CPU, limits.cpu_secs);
        set_limit(RLIMIT_FSIZE, limits.file_size);
        set_limit(RLIMIT_NOFILE, limits.open_files);
        set_limit(RLIMIT_NPROC, limits.processes);
        // A child that was meant to lose root but could not must not run at all.
        if (run_as && !drop_to(*run_as)) ::_exit(126);
    });
    if (!req.stdin_data) p.setStandardInputFile(QProcess::nullDevice());

    p.start();
    if (!p.waitForStarted(30000)) {
        res.error = "could not start '" + req.program + "': " + p.errorString().toStdString();
        return res;
    }
    res.started = true;
    if (req.stdin_data) {
        p.write(req.stdin_data->data(), static_cast<qint64>(req.stdin_data->size()));
        p.closeWriteChannel();
    }

    // Drain both pipes while waiting so a chatty child never blocks on a full pipe.
    QByteArray out, err;
    auto drain = [&] {
        out += p.readAllStandardOutput();
        err += p.readAllStandardError();
    };
    auto over_cap = [&] {
        if (req.output_cap == 0 || static_cast<std::size_t>(out.size() + err.size()) <= req.output_cap) return false;
        // Kept: the start of each stream, as far as the cap goes.
        out.truncate(static_cast<qsizetype>(std::min<std::size_t>(out.size(), req.output_cap)));
        err.truncate(static_cast<qsizetype>(std::min<std::size_t>(err.size(), req.output_cap - out.size())));
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    while (p.state() != QProcess::NotRunning) {
        p.waitForFinished(100);
        drain();
        if (over_cap()) {
            kill_tree(p);
            res.output_exceeded = true;
            res.error = "output limit reached";
            break;
        }
        if (req.cancel && req.cancel->load()) {
            kill_tree(p);
            res.cancelled = true;
            res.error = "cancelled";
            break;
        }
        if (req.timeout_ms >= 0) {
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            if (ms.count() > req.timeout_ms && p.state() != QProcess::NotRunning) {
                kill_tree(p);
                res.timed_out = true;
                char buf[64];
                std::snprintf(buf, sizeof buf, "timed out after %g s", req.timeout_ms / 1000.0);
                res.error = buf;
                break;
            }
        }
    }
    drain();
    over_cap();
    if (req.reap_uid) kill_user_processes(*req.reap_uid);
    res.out = decode(out);
    res.err = decode(err);
    if (!res.timed_out && !res.cancelled && !res.output_exceeded) {
        if (p.exitStatus() == QProcess::CrashExit) {
            res.crashed = true;
            res.error = "the process crashed";
        }
        res.exit_code = p.exitCode();
    }
    return res;
}

}  // namespace tarvik::common
