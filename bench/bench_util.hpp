// Shared by the benchmarks: running a baseline program to completion with its wall and CPU
// time (the child's own rusage, so a loaded machine shows up as wall > CPU), and this
// process's CPU clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace tarvik::bench {

// CPython's ast.parse over the files listed in argv[1] (one path a line), best of argv[2] runs,
// timing only the parse loop: the baseline of every whole-project benchmark.
inline const char* const AST_PARSE_FILES_LOOP = R"PY(
import ast, sys, time
paths = open(sys.argv[1], encoding='utf-8').read().splitlines()
runs = int(sys.argv[2])
sources = [open(p, 'rb').read().decode('utf-8', 'replace') for p in paths]
best = None
for _ in range(runs):
    t0 = time.perf_counter()
    for s in sources:
        ast.parse(s)
    t1 = time.perf_counter()
    best = t1 - t0 if best is None else min(best, t1 - t0)
print(best)
)PY";

struct Timing {
    double wall = 0, cpu = 0;
    int status = -1;
    double max_rss_mb = 0;  // the child's peak resident memory
    std::string out;
};

// Runs argv to completion; standard output captured, standard error passed through.
inline Timing run_timed(const std::vector<std::string>& argv) {
    Timing t;
    int pipefd[2];
    if (pipe(pipefd) != 0) return t;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return t;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) t.out.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    t.max_rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return t;
}

// run_timed for a child whose own peak memory is wanted from a process that holds much memory
// itself: a spawned child's peak (ru_maxrss) starts from its parent's at the moment it replaced
// itself with the program, so the program is started by a small interpreter in between, which
// reports the program's wall and CPU time, status and peak (the interpreter's few MB are its
// floor).
inline Timing run_timed_alone(const std::vector<std::string>& argv) {
    static const char* const SPAWN_ALONE = R"PY(
import os, sys, time
t0 = time.perf_counter()
pid = os.fork()
if pid == 0:
    try:
        os.execv(sys.argv[2], sys.argv[2:])
    finally:
        os._exit(127)
_, status, ru = os.wait4(pid, 0)
with open(sys.argv[1], 'w') as f:
    f.write('%r %r %d %d\n' % (time.perf_counter() - t0, ru.ru_utime + ru.ru_stime, os.waitstatus_to_exitcode(status), ru.ru_maxrss))
)PY";
    char report[] = "/tmp/tarvik-bench-XXXXXX";
    const int fd = ::mkstemp(report);
    if (fd < 0) return {};
    ::close(fd);
    std::vector<std::string> wrapped{"/usr/bin/python3", "-I", "-c", SPAWN_ALONE, report};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    Timing t = run_timed(wrapped);
    t.status = -1;
    if (FILE* f = std::fopen(report, "r")) {
        long rss_kb = 0;
        if (std::fscanf(f, "%lf %lf %d %ld", &t.wall, &t.cpu, &t.status, &rss_kb) == 4) t.max_rss_mb = rss_kb / 1024.0;
        else t.status = -1;
        std::fclose(f);
    }
    std::remove(report);
    return t;
}

// `/usr/bin/python3 -I -c script args...`: the baseline interpreter is always Debian's own.
inline std::string run_python(const char* script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", "-I", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_timed(argv).out;
}

inline double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPython's ast.parse of one file (argv[1]) argv[2] times a round, best of argv[3] rounds; prints
// the wall and CPU seconds of one parse: the baseline of the in-process benchmarks.
inline const char* const AST_PARSE_TEXT_LOOP = R"PY(
import ast, sys, time
text = open(sys.argv[1], 'rb').read().decode('utf-8', 'replace')
n, rounds = int(sys.argv[2]), int(sys.argv[3])
best = best_cpu = None
for _ in range(rounds):
    c0 = time.process_time(); t0 = time.perf_counter()
    for _ in range(n):
        ast.parse(text)
    t1 = time.perf_counter(); c1 = time.process_time()
    w, c = (t1 - t0) / n, (c1 - c0) / n
    best = w if best is None else min(best, w)
    best_cpu = c if best_cpu is None else min(best_cpu, c)
print(best, best_cpu)
)PY";

struct LoopTiming {
    double wall = 1e100, cpu = 1e100;  // seconds per iteration, best round
};

// fn() n times a round, best of rounds: the in-process counterpart of AST_PARSE_TEXT_LOOP.
template <class Fn>
LoopTiming time_loop(int n, int rounds, Fn&& fn) {
    LoopTiming t;
    for (int r = 0; r < rounds; ++r) {
        const double c0 = cpu_now();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) fn();
        const auto t1 = std::chrono::steady_clock::now();
        t.cpu = std::min(t.cpu, (cpu_now() - c0) / n);
        t.wall = std::min(t.wall, std::chrono::duration<double>(t1 - t0).count() / n);
    }
    return t;
}

// The tarvik-cli a whole-process benchmark drives: --cli, else $TARVIK_CLI, else the one built
// beside the benchmark. False, with a line on stderr, when there is none.
inline bool find_cli(std::string& cli) {
    namespace fs = std::filesystem;
    if (cli.empty()) {
        if (const char* env = std::getenv("TARVIK_CLI")) cli = env;
        else cli = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "src/cli/tarvik-cli").string();
    }
    if (fs::exists(cli)) return true;
    std::cerr << "tarvik-cli not found at " << cli << " (pass --cli PATH)\n";
    return false;
}

// The interpreter library's own .py files under `lib` (no site-packages, dist-packages, caches,
// hidden or linked folders), relative to it and sorted: the corpus the large-project benchmarks
// copy, so that every run and every benchmark builds the same project.
inline std::vector<std::filesystem::path> stdlib_files(const std::filesystem::path& lib) {
    namespace fs = std::filesystem;
    std::vector<fs::path> out;
    for (auto it = fs::recursive_directory_iterator(lib, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory()) {
            if (name == "site-packages" || name == "dist-packages" || name == "__pycache__" || name[0] == '.' ||
                it->is_symlink())
                it.disable_recursion_pending();
        } else if (it->path().extension() == ".py" && it->is_regular_file()) {
            out.push_back(it->path().lexically_relative(lib));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tarvik::bench
