#include "common/process.hpp"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdio>
#include <csignal>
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

}  // namespace

ProcessResult run_process(const ProcessRequest& req) {
    ProcessResult res;
    QProcess p;
    QStringList args;
    for (const auto& a : req.args) args << QString::fromStdString(a);
    p.setProgram(QString::fromStdString(req.program));
    p.setArguments(args);
    if (!req.cwd.empty()) p.setWorkingDirectory(QString::fromStdString(req.cwd));
    if (!req.env.empty()) {
        auto env = QProcessEnvironment::systemEnvironment();
        for (const auto& [k, v] : req.env) env.insert(QString::fromStdString(k), QString::fromStdString(v));
        p.setProcessEnvironment(env);
    }
    p.setProcessChannelMode(req.merge_output ? QProcess::MergedChannels : QProcess::SeparateChannels);
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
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
    const auto start = std::chrono::steady_clock::now();
    while (p.state() != QProcess::NotRunning) {
        p.waitForFinished(100);
        drain();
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
    res.out = decode(out);
    res.err = decode(err);
    if (!res.timed_out && !res.cancelled) {
        if (p.exitStatus() == QProcess::CrashExit) {
            res.crashed = true;
            res.error = "the process crashed";
        }
        res.exit_code = p.exitCode();
    }
    return res;
}

}  // namespace tarvik::common
