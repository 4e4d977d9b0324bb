// The one way core code runs a child process: an argument list (no shell), a working folder,
// optional standard input, captured streams decoded as UTF-8 with invalid bytes replaced, and
// a time-out that kills the child together with everything it started.
// Blocking; call it from worker threads. Safe to call from several threads at once.
//
// Resource limits and a change of user are applied in the child between fork and exec, so they
// hold from the first instruction of the program and for everything it starts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::common {

// Soft and hard limit alike; an unset member leaves the inherited limit.
struct ChildLimits {
    std::optional<unsigned long long> address_space;  // bytes
    std::optional<unsigned long long> cpu_secs;
    std::optional<unsigned long long> file_size;  // bytes
    std::optional<unsigned long long> open_files;
    std::optional<unsigned long long> processes;  // counted per user id by the kernel
    bool any() const { return address_space || cpu_secs || file_size || open_files || processes; }
};

struct ProcessRequest {
    std::string program;
    std::vector<std::string> args;
    std::string cwd;                         // empty: inherit
    int timeout_ms = -1;                     // < 0: no limit
    std::optional<std::string> stdin_data;   // written, then standard input is closed
    bool merge_output = false;               // standard error into standard output
    std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
    std::vector<std::string> env_remove;     // names taken out of the inherited environment
    const std::atomic<bool>* cancel = nullptr;  // set by another thread: the child is killed
    ChildLimits limits;
    // The child drops to this user and group id (no supplementary groups) before exec; only
    // possible when we are root.
    std::optional<uid_t> run_as;
    // After the run every process left with this user id is killed and waited for (root only).
    std::optional<uid_t> reap_uid;
    // After the child's end whatever is left of its process group is killed.
    bool kill_group_after = false;
    // Bytes of standard output and error together after which the child is killed; 0: no cap.
    std::size_t output_cap = 0;
    // What is kept of each stream: its first `head` and last `tail` bytes, with one line in
    // between saying how many were left out. The pipes are read to the end all the same, so the
    // child never blocks on a full pipe. Unset: everything is kept.
    struct Keep {
        std::size_t head = 0;
        std::size_t tail = 0;
    };
    std::optional<Keep> keep;
};

struct ProcessResult {
    bool started = false;
    bool timed_out = false;
    bool cancelled = false;
    bool crashed = false;  // ended by a signal
    bool output_exceeded = false;  // killed at the output cap
    int exit_code = -1;    // the signal's number when crashed
    std::string out;
    std::string err;
    std::size_t out_dropped = 0;  // bytes read but not kept (see ProcessRequest::keep)
    std::size_t err_dropped = 0;
    std::string error;  // why it could not start, or how it ended abnormally; "" otherwise

    bool ok() const {
        return started && !timed_out && !cancelled && !crashed && !output_exceeded && exit_code == 0;
    }
};

ProcessResult run_process(const ProcessRequest& req);

// A child that something else starts and reaps on our behalf, such as the first process of a
// sandbox kept for many runs: run_process hands it the child's standard streams and watches it
// as it watches its own (time-out, cancel, output cap, what is kept). The launcher honours the
// request's program, arguments, folder, environment and limits as it sees fit.
class ChildLauncher {
public:
    struct Ending {
        int exit_code = -1;
        bool crashed = false;
        std::string error;  // why the child could not run or was lost; "" when it ran and ended
    };
    virtual ~ChildLauncher() = default;
    // Starts the child with these descriptors as its standard input, output and error (the
    // caller closes its own copies afterwards); "" when it runs, else why it does not.
    virtual std::string start(const ProcessRequest& req, int in_fd, int out_fd, int err_fd) = 0;
    // The child's end, once it has come; waits up to `ms` for it.
    virtual std::optional<Ending> wait_end(int ms) = 0;
    // Kills the child and everything it started, and waits a little for its end.
    virtual void kill() = 0;
};
ProcessResult run_process(const ProcessRequest& req, ChildLauncher& launcher);

// Kills every process of user `uid` (from a short-lived child that takes that id, so nothing
// else can be hit) and waits up to two seconds until none is left. Root only; does nothing
// otherwise.
void kill_user_processes(uid_t uid);

}  // namespace tarvik::common
