// The one way core code runs a child process: an argument list (no shell), a working folder,
// optional standard input, captured streams decoded as UTF-8 with invalid bytes replaced, and
// a time-out that kills the child together with everything it started.
// Blocking; call it from worker threads. Safe to call from several threads at once.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::common {

struct ProcessRequest {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;                         // empty: inherit
    int timeout_ms = -1;                     // < 0: no limit
    std::optional<std::string> stdin_data;   // written, then standard input is closed
    bool merge_output = false;               // standard error into standard output
    std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
    const std::atomic<bool>* cancel = nullptr;  // set by another thread: the child is killed
};

struct ProcessResult {
    bool started = false;
    bool timed_out = false;
    bool cancelled = false;
    bool crashed = false;  // ended by a signal
    int exit_code = -1;
    std::string out;
    std::string err;
    std::string error;  // why it could not start, or how it ended abnormally; "" otherwise

    bool ok() const { return started && !timed_out && !cancelled && !crashed && exit_code == 0; }
};

ProcessResult run_process(const ProcessRequest& req);

}  // namespace tarvik::common
