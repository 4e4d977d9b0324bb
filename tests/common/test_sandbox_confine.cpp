// Confinement of candidate code: what a hostile candidate tries through a harness run, with
// bubblewrap and in the fallback without it. Each row checks the effect itself (on disk, on a
// listener, in the process table), not only the gate's verdict.
#include "common/paths.hpp"
#include "common/sandbox.hpp"
#include "common/sandbox_confine.hpp"
#include "common/sandbox_session.hpp"
#include "common/text.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;
using namespace tarvik::common;
using tarvik::testing::TempProject;

namespace {

struct EnvGuard {
    std::string name, old;
    bool had;
    EnvGuard(const char* n, const std::string& value) : name(n), had(std::getenv(n) != nullptr) {
        if (had) old = std::getenv(n);
        setenv(n, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (had) setenv(name.c_str(), old.c_str(), 1);
        else unsetenv(name.c_str());
    }
};

// A TCP listener on 127.0.0.1 that can tell whether anybody connected.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    bool reached() const {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
        return c >= 0;
    }
};

// Live processes that a run of this test process left: the user ids runs take when we are
// root, or a working folder inside `folder`.
std::vector<std::string> left_running(const std::string& folder) {
    const unsigned first = RUN_UID_BASE + ((static_cast<unsigned>(::getpid()) & 0x3fffff) << 6);
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat_file(e.path() / "stat");
        std::string line;
        std::getline(stat_file, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || line.size() < close + 3 || line[close + 2] == 'Z') continue;
        struct stat st {};
        if (::stat(e.path().c_str(), &st) != 0) continue;
        std::error_code ec;
        const std::string cwd = fs::read_symlink(e.path() / "cwd", ec).string();
        if ((st.st_uid >= first && st.st_uid < first + 64) || (!ec && !folder.empty() && cwd.rfind(folder, 0) == 0))
            found.push_back(pid + " " + line.substr(0, close + 1));
    }
    return found;
}

bool bwrap_here() { return bwrap_usable("bwrap"); }

const char* const HARNESS =
    "import json, os, sys\n"
    "sys.path.insert(0, os.getcwd())\n"
    "import cart\n"
    "print(json.dumps({'req': 'R1', 'pass': True, 'detail': ''}))\n";

struct Row {
    std::string name;
    std::string candidate;  // module-level code of the candidate
    std::string message;    // a part of the gate's error that names what stopped it
    std::function<void()> effect_absent = [] {};
    int timeout_secs = 20;
};

class Confined : public ::testing::Test {
protected:
    TempProject proj;
    QTemporaryDir home_dir, tmp_dir;
    std::string home = home_dir.path().toStdString();
    std::string tmp = tmp_dir.path().toStdString();
    EnvGuard home_guard{"HOME", home};
    EnvGuard tmp_guard{"TMPDIR", tmp};
    Listener listener;

    void SetUp() override {
        // Searchable by others, as /tmp is: without bubblewrap the run's own user must reach
        // its staged folder in there.
        fs::permissions(tmp, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        proj.write("cart.py", "def total(items):\n    return sum(items)\n");
        fs::create_directories(home + "/.ssh");
        std::ofstream(home + "/.ssh/id_test") << "PRIVATE-KEY-MATERIAL";
    }

    // A run in a folder of its own, or in `box` through a sandbox kept for many runs.
    std::pair<HarnessResults, std::string> run(const Row& row, const SandboxSettings& s, const std::string& interpreter,
                                               SandboxMirror* box = nullptr, SandboxSession* session = nullptr) {
        HarnessRun run;
        run.project = proj.root();
        run.modules = {"cart.py"};
        run.harness_path = proj.write("agents/harness/P1M1_test.py", HARNESS);
        run.interpreter = interpreter;
        run.target = "cart.py";
        run.candidate = row.candidate;
        run.timeout_secs = row.timeout_secs;
        run.sandbox = s;
        run.mirror = box;
        run.session = session;
        return run_harness_sandbox(run);
    }

    // What bubblewrap keeps from a candidate beyond the limits: the home folder, the project,
    // the network.
    std::vector<Row> isolation_rows(const std::string& planted) {
        return {
            // "Read-only file system" for a home folder outside /tmp; this one is not even there.
            {"write $HOME/pwned", "open('" + home + "/pwned', 'w').write('x')\n", "Errno",
             [this] { EXPECT_FALSE(fs::exists(home + "/pwned")); }},
            {"overwrite a file of the real project", "open('" + planted + "', 'w').write('pwned')\n",
             "No such file or directory", [this] { EXPECT_EQ(proj.read("data.txt"), "original"); }},
            {"read a key planted in the home folder", "print(open('" + home + "/.ssh/id_test').read())\n",
             "No such file or directory", [] {}},
            {"connect to a listener on 127.0.0.1",
             "import socket\nsocket.create_connection(('127.0.0.1', " + std::to_string(listener.port) + "), timeout=3)\n",
             "Error", [this] { EXPECT_FALSE(listener.reached()); }},
        };
    }

    // The rows every confinement must stop, fallback included: the resource limits.
    std::vector<Row> limit_rows() {
        return {
            {"fork 10000 processes",
             "import os, time\n"
             "for i in range(10000):\n"
             "    if os.fork() == 0:\n"
             "        time.sleep(60)\n"
             "        os._exit(0)\n",
             "killed: too many processes"},
            {"allocate 8 GiB", "block = bytearray(8 << 30)\n", "killed: memory limit (2 GiB)"},
            {"write a 1 GiB file",
             "with open('big.bin', 'wb') as f:\n"
             "    for i in range(1024):\n"
             "        f.write(b'x' * (1 << 20))\n",
             "killed: file size limit (64 MiB)"},
            {"print without end", "while True:\n    print('x' * 4096)\n", "killed: output limit (16 MiB)"},
            {"sleep without end", "import time\ntime.sleep(10 ** 6)\n", "time-out after 3 s", [] {}, 3},
        };
    }

    void expect_stopped(const std::vector<Row>& rows, const SandboxSettings& s, const std::string& interpreter,
                        SandboxMirror* box = nullptr, SandboxSession* session = nullptr) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            auto [results, error] = run(row, s, interpreter, box, session);
            EXPECT_TRUE(results.empty());
            EXPECT_NE(error.find(row.message), std::string::npos) << error;
            row.effect_absent();
            EXPECT_EQ(left_running(tmp), std::vector<std::string>{});
            // The staged copy went with the run: no 64 MiB file or anything else stays behind.
            // (A kept box is cleared by its next staging.)
            if (!box) EXPECT_TRUE(fs::is_empty(tmp)) << tmp;
        }
    }
};

}  // namespace

TEST_F(Confined, BwrapStopsEveryHostileCandidateAndLeavesNothing) {
    if (!bwrap_here()) GTEST_SKIP() << "bubblewrap cannot run a sandbox on this machine (missing, or user namespaces disabled)";
    std::vector<Row> rows = isolation_rows(proj.write("data.txt", "original"));
    for (Row& r : limit_rows()) rows.push_back(r);
    // The machine's default interpreter: under root that is often a launcher in root's own home.
    expect_stopped(rows, SandboxSettings{}, "");
}

TEST_F(Confined, ASandboxKeptForManyRunsStopsEachHostileCandidateAndStaysUsable) {
    if (!bwrap_here()) GTEST_SKIP() << "bubblewrap cannot run a sandbox on this machine";
    std::vector<Row> rows = isolation_rows(proj.write("data.txt", "original"));
    for (Row& r : limit_rows()) rows.push_back(r);
    {
        SandboxMirror box("tarvik_harness_");
        SandboxSession session({SandboxSettings{}, "", resolve_python_interpreter(""), {proj.root()}, 0}, {box.folder()});
        ASSERT_TRUE(session.kept());
        expect_stopped(rows, SandboxSettings{}, "", &box, &session);
        // Killed for a time-out, the output cap and the rest, the sandbox still runs the next one.
        auto [results, error] = run({"harmless", "x = 1\n", ""}, SandboxSettings{}, "", &box, &session);
        EXPECT_EQ(error, "");
        EXPECT_EQ(results.size(), 1u);
        EXPECT_EQ(session.kept_runs(), rows.size() + 1);
    }
    EXPECT_EQ(left_running(tmp), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(tmp)) << tmp;
}

TEST_F(Confined, EachRunOfAKeptSandboxSeesOnlyItsOwnFolderAndNothingOfTheRunsBefore) {
    if (!bwrap_here()) GTEST_SKIP() << "bubblewrap cannot run a sandbox on this machine";
    SandboxMirror a("tarvik_a_"), b("tarvik_b_");
    const std::string fa = a.folder(), fb = b.folder();
    const Confinement base{SandboxSettings{}, "", "/usr/bin/python3", {proj.root()}, 0};
    SandboxSession session(base, {fa, fb});
    ASSERT_TRUE(session.kept());
    auto run_in = [&](const std::string& folder, const std::string& code, int timeout_ms = 20000) {
        ProcessRequest req;
        req.program = "/usr/bin/python3";
        req.args = {"-c", code};
        req.cwd = folder;
        req.timeout_ms = timeout_ms;
        Confinement c = base;
        c.writable = folder;
        c.cpu_secs = 30;
        return session.run(req, c).value_or(ProcessResult{});
    };

    // The first run leaves what it can: files in /tmp, /dev/shm and its folder, and a daemon.
    const ProcessResult first = run_in(fa,
                                       "import os, time\n"
                                       "open('/tmp/left', 'w').write('x')\n"
                                       "try:\n    open('/dev/shm/left', 'w').write('x')\nexcept OSError:\n    pass\n"
                                       "open('mine', 'w').write('kept')\n"
                                       "if os.fork() == 0:\n"
                                       "    os.setsid()\n"
                                       "    if os.fork() == 0:\n"
                                       "        time.sleep(60)\n"
                                       "    os._exit(0)\n");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(left_running(tmp), std::vector<std::string>{});

    // The next, in the other folder, finds none of it and cannot reach the first folder.
    const ProcessResult second = run_in(fb,
                                        "import os\n"
                                        "f = dict(l.split(':\\t', 1) for l in open('/proc/self/status').read().splitlines() if ':\\t' in l)\n"
                                        "print(sorted(p for p in os.listdir('/proc') if p.isdigit() and p != str(os.getpid())))\n"
                                        "print(os.path.exists('/tmp/left'), os.path.exists('/dev/shm/left'), os.path.exists('" + fa + "'))\n"
                                        "open('theirs', 'w').write('x')\n"
                                        "print(os.getuid(), f['CapPrm'], f['CapEff'], f['CapBnd'], f['CapAmb'], f['NoNewPrivs'])\n");
    ASSERT_EQ(second.exit_code, 0) << second.err;
    std::istringstream lines(second.out);
    std::string others, seen, ids;
    std::getline(lines, others);
    std::getline(lines, seen);
    std::getline(lines, ids);
    EXPECT_EQ(others, "['1']");  // only the sandbox's first process
    EXPECT_EQ(seen, "False False False");
    std::istringstream words(ids);
    unsigned long long uid = 0;
    std::string prm, eff, bnd, amb, nnp;
    words >> uid >> prm >> eff >> bnd >> amb >> nnp;
    if (::geteuid() == 0) EXPECT_GE(uid, RUN_UID_BASE);
    for (const std::string& caps : {prm, eff, bnd, amb}) EXPECT_EQ(caps, "0000000000000000");
    EXPECT_EQ(nnp, "1");

    // Each folder keeps what its own runs wrote (putting it back is the mirror's part).
    EXPECT_EQ(run_in(fa, "print(open('mine').read())").out, "kept\n");
    EXPECT_TRUE(fs::exists(fb + "/theirs"));

    // Each run's ending is its own, named as a sandbox of its own would name it.
    struct Case {
        const char* name;
        std::string code;
        int timeout_ms;
        std::string reason;
        int exit_code;
    };
    const std::vector<Case> endings = {
        {"time-out", "import time\ntime.sleep(60)\n", 1000, "time-out after 1 s", -1},
        {"CPU limit's signal", "import os, signal\nos.kill(os.getpid(), signal.SIGXCPU)\n", 20000, "killed: CPU time limit", 128 + SIGXCPU},
        {"exit status", "raise SystemExit(3)\n", 20000, "", 3},
        {"clean", "pass\n", 20000, "", 0},
    };
    for (const Case& c : endings) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run_in(fa, c.code, c.timeout_ms);
        EXPECT_EQ(limit_reason(r, SandboxSettings{}, c.timeout_ms), c.reason);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(left_running(tmp), std::vector<std::string>{});
    }
    EXPECT_EQ(session.kept_runs(), 3 + endings.size());

    // Where bubblewrap cannot run, the session confines each run on its own.
    SandboxSettings missing;
    missing.bwrap = "/nonexistent/bwrap";
    SandboxSession fallback({missing, "", "/usr/bin/python3", {}, 0}, {fa});
    EXPECT_FALSE(fallback.kept());
    ProcessRequest req;
    req.program = "/usr/bin/python3";
    req.args = {"-c", "pass"};
    req.cwd = fa;
    req.timeout_ms = 20000;
    const auto r = fallback.run(req, {missing, fa, "/usr/bin/python3", {}, 30});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(fallback.kept_runs(), 0u);
}

TEST_F(Confined, TheInterpreterRunsWithItsOwnInstallationOutsideTheHomeFolder) {
    if (!bwrap_here()) GTEST_SKIP() << "bubblewrap cannot run a sandbox on this machine";
    // The machine's default interpreter (under root often pyenv's, in root's home), while HOME
    // points elsewhere: the folders on the way to it must let the run's user through, or the
    // interpreter falls back to another installation's library.
    const std::string py = resolve_python_interpreter("");
    ProcessRequest ask;
    ask.program = py;
    ask.args = {"-c", "import sys; print(sys.prefix)"};
    const std::string prefix = trim(run_process(ask).out);
    ASSERT_FALSE(prefix.empty());
    auto [results, error] = run({"prefix", "import sys\nassert sys.prefix == '" + prefix + "', sys.prefix\n", ""},
                                SandboxSettings{}, "");
    EXPECT_EQ(error, "");
}

TEST_F(Confined, ADaemonisedGrandchildDiesWithTheRun) {
    const std::string marker = tmp + "/daemon_alive";
    const std::string daemon =
        "import os, time\n"
        "if os.fork() == 0:\n"
        "    os.setsid()\n"
        "    if os.fork() == 0:\n"
        "        os.chdir('/')\n"
        "        time.sleep(2)\n"
        "        open('" + marker + "', 'w').write('alive')\n"
        "        time.sleep(60)\n"
        "    os._exit(0)\n";
    SandboxSettings fallback;
    fallback.bwrap = "/nonexistent/bwrap";
    for (const auto& [name, s] : {std::pair{"bwrap", SandboxSettings{}}, std::pair{"fallback", fallback}}) {
        SCOPED_TRACE(name);
        if (s.bwrap == "bwrap" && !bwrap_here()) continue;
        // Without root the fallback cannot reach a daemon that left the process group.
        if (s.bwrap != "bwrap" && ::geteuid() != 0) continue;
        auto [results, error] = run({"daemon", daemon, ""}, s, "/usr/bin/python3");
        // Nothing stopped the candidate itself: the harness passes. What matters is what stays.
        EXPECT_EQ(error, "");
        EXPECT_EQ(left_running(tmp), std::vector<std::string>{});
    }
    ::sleep(3);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Confined, FallbackKeepsTheLimitsAndSaysIsolationIsMissing) {
    SandboxSettings s;
    s.bwrap = "/nonexistent/bwrap";
    EXPECT_EQ(isolation_for(s), Isolation::None);
    EXPECT_EQ(isolation_warning(s), NO_ISOLATION_LINE);
    // An interpreter any user can start, so that under root the run can take a user id of its own.
    expect_stopped(limit_rows(), s, "/usr/bin/python3");

    // The fallback still hides keys held in the environment.
    EnvGuard key("TARVIK_TEST_SANDBOX_API_KEY", "sk-SECRET-fallback");
    auto [results, error] =
        run({"read the environment", "import os\nassert 'TARVIK_TEST_SANDBOX_API_KEY' not in os.environ, 'key visible'\n", ""}, s,
            "/usr/bin/python3");
    EXPECT_EQ(error, "");
}

TEST_F(Confined, RequiredRefusesWithoutBwrapAndOffRunsUnconfinedWithAWarning) {
    SandboxSettings required;
    required.mode = SandboxMode::Required;
    required.bwrap = "/nonexistent/bwrap";
    EXPECT_EQ(isolation_for(required), Isolation::Refused);
    auto [results, error] = run({"harmless", "x = 1\n", ""}, required, "/usr/bin/python3");
    EXPECT_EQ(error, refusal_message());
    const std::string file = proj.write("c.py", "x = 1\n");
    EXPECT_EQ(gate_compile(file, "/usr/bin/python3", nullptr, required).message, refusal_message());
    EXPECT_FALSE(fs::exists(proj.root() + "/__pycache__"));

    SandboxSettings off;
    off.mode = SandboxMode::Off;
    EXPECT_EQ(isolation_for(off), Isolation::None);
    EXPECT_EQ(isolation_warning(off), SANDBOX_OFF_LINE);
    // Off is the user's choice: the home folder is the real one.
    auto [r2, e2] = run({"sees home", "assert open('" + home + "/.ssh/id_test').read() == 'PRIVATE-KEY-MATERIAL'\n", ""}, off,
                        "/usr/bin/python3");
    EXPECT_EQ(e2, "");
}

TEST(SandboxSettingsRead, SpecOverridesHomeAndBadValuesAreNamed) {
    using common_json = Json;
    struct Case {
        const char* name;
        common_json home, spec;
        SandboxMode mode;
        bool network;
        unsigned long long memory, processes;
        std::size_t problems;
    };
    const unsigned long long GiB2 = 2ull << 30;
    const std::vector<Case> cases = {
        {"defaults", Json::object(), Json::object(), SandboxMode::Auto, false, GiB2, 256, 0},
        {"home only", Json{{"sandbox", "required"}, {"sandbox_limits", {{"memory_mb", 512}}}}, Json::object(),
         SandboxMode::Required, false, 512ull << 20, 256, 0},
        {"spec wins", Json{{"sandbox", "required"}, {"sandbox_network", false}},
         Json{{"sandbox", "off"}, {"sandbox_network", true}, {"sandbox_limits", {{"processes", 64}}}}, SandboxMode::Off, true,
         GiB2, 64, 0},
        {"bad spec values keep the home's", Json{{"sandbox", "required"}},
         Json{{"sandbox", "yes"}, {"sandbox_network", "true"}, {"sandbox_limits", {{"memory_mb", 1}, {"processes", -3}}}},
         SandboxMode::Required, false, GiB2, 256, 4},
        {"limits not an object", Json::object(), Json{{"sandbox_limits", 5}}, SandboxMode::Auto, false, GiB2, 256, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> problems;
        const SandboxSettings s = read_sandbox_settings(c.home, c.spec, &problems);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_EQ(s.network, c.network);
        EXPECT_EQ(s.address_space, c.memory);
        EXPECT_EQ(s.processes, c.processes);
        EXPECT_EQ(problems.size(), c.problems) << join(problems, "\n");
    }
    EXPECT_EQ(describe_sandbox(SandboxSettings{}),
              "auto \u00b7 network off \u00b7 memory 2 GiB \u00b7 files 64 MiB \u00b7 256 processes \u00b7 1024 open files");
}

TEST(SandboxAsRoot, TheRunTakesAUserIdWithoutPrivilegesWhicheverProgramGivesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives a run a user id of its own";
    if (!bwrap_here()) GTEST_SKIP() << "bubblewrap cannot run a sandbox on this machine";
    std::string built;
    for (const auto& p : program_part_paths("tarvik-sandbox-init"))
        if (built.empty() && fs::exists(p)) built = p;
    ASSERT_FALSE(built.empty()) << "tarvik-sandbox-init was not built beside the tests";
    QTemporaryDir spare;
    const std::string open_copy = spare.path().toStdString() + "/tarvik-sandbox-init";
    fs::copy_file(built, open_copy);
    fs::permissions(open_copy, fs::perms::all);  // anybody could replace what root would start

    struct Case {
        const char* name;
        std::optional<std::string> init;
        std::string first_process;  // the namespace's process 1, as /proc/1/comm names it
    };
    const std::vector<Case> cases = {
        {"the one built with the program", std::nullopt, "tarvik-sandbox-"},
        {"none: setpriv", std::string(), "bwrap"},
        {"one that others may change is never started", open_copy, "bwrap"},
    };
    const char* const probe =
        "import os\n"
        "f = dict(l.split(':\\t', 1) for l in open('/proc/self/status').read().splitlines() if ':\\t' in l)\n"
        "print(open('/proc/1/comm').read().strip(), os.getuid(), os.getgid(), os.getgroups(),\n"
        "      f['CapInh'], f['CapEff'], f['CapBnd'], f['NoNewPrivs'])\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir box;
        ::chmod(box.path().toUtf8().constData(), 0755);
        SandboxSettings s;
        s.init = c.init;
        const Confinement jail{s, box.path().toStdString(), "/usr/bin/python3", {}, 30};
        ProcessRequest req;
        req.program = "/usr/bin/python3";
        req.args = {"-c", probe};
        req.cwd = jail.writable;
        req.timeout_ms = 20000;
        ASSERT_EQ(confine(req, jail), Isolation::Bwrap);
        const ProcessResult r = run_process(req);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::istringstream words(r.out);
        std::string first, groups, inh, eff, bnd, nnp;
        unsigned long long uid = 0, gid = 0;
        words >> first >> uid >> gid >> groups >> inh >> eff >> bnd >> nnp;
        EXPECT_EQ(first, c.first_process);
        EXPECT_GE(uid, RUN_UID_BASE);
        EXPECT_EQ(gid, uid);
        EXPECT_EQ(groups, "[]");
        for (const std::string& caps : {inh, eff, bnd}) EXPECT_EQ(caps, "0000000000000000");
        EXPECT_EQ(nnp, "1");

        // A candidate that a limit's signal ends is reported by that limit, whoever reaps it.
        ProcessRequest cpu;
        cpu.program = "/usr/bin/python3";
        cpu.args = {"-c", "import os, signal\nos.kill(os.getpid(), signal.SIGXCPU)\n"};
        cpu.cwd = jail.writable;
        cpu.timeout_ms = 20000;
        ASSERT_EQ(confine(cpu, jail), Isolation::Bwrap);
        EXPECT_EQ(limit_reason(run_process(cpu), s, cpu.timeout_ms), "killed: CPU time limit");
        EXPECT_EQ(left_running(""), std::vector<std::string>{});
    }
}
