// One sandbox for all the runs of a gate.
//
// Starting bubblewrap costs more than most of a gate's runs themselves (a harness, the test
// command, the launch): a session starts it once, with tarvik-sandbox-init as its first process,
// and hands it the runs one after the other. Each run still gets what a sandbox of its own gave
// it: its limits, its time-out, its own bounded output and exit status, a fresh /tmp in which
// only its own staged folder is visible and writable, an IPC namespace of its own, and nothing
// left running of the runs before it. Where such a sandbox cannot be kept (bubblewrap cannot
// run, the settings turn it off, a folder lies outside /tmp, the sandbox broke), each run is
// confined and started on its own as before.
#pragma once

#include "common/process.hpp"
#include "common/sandbox_confine.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarvik::common {

class SandboxSession {
public:
    // `base`: the settings, interpreter and hidden folders every run shares (its `writable` and
    // `cpu_secs` are ignored); `folders`: every staged folder a run of the session writes in.
    // bubblewrap is started here already, so that it gets ready while the caller stages.
    SandboxSession(const Confinement& base, std::vector<std::string> folders);
    ~SandboxSession();
    SandboxSession(const SandboxSession&) = delete;
    SandboxSession& operator=(const SandboxSession&) = delete;

    // Runs `req` confined by `c` (whose `writable` is one of the session's folders, or the run
    // is started on its own). Nothing when the settings refuse to run it.
    std::optional<ProcessResult> run(ProcessRequest req, const Confinement& c);

    // Whether runs go to the kept sandbox, and how many went there (for tests and benchmarks).
    bool kept() const { return _sock >= 0; }
    std::size_t kept_runs() const { return _kept_runs; }

private:
    class Launcher;
    friend class Launcher;

    void _start();
    bool _ready();
    void _end();

    Confinement _base;
    std::vector<std::string> _folders;
    std::optional<KeptSandbox> _plan;
    int _sock = -1;       // our end of the conversation with the sandbox's first process
    pid_t _bwrap = -1;
    bool _greeted = false;
    std::size_t _kept_runs = 0;
};

// Runs `req` confined by `c`: in `session` when one is given, else started on its own.
// Nothing when the settings refuse to run it.
std::optional<ProcessResult> run_confined(ProcessRequest req, const Confinement& c, SandboxSession* session = nullptr);

}  // namespace tarvik::common
