// Candidate gates: harnesses, the project's test command and the launch, each in a throw-away
// copy of the registered modules. The project's files are never touched; the copies are kept
// between the gates of an engine and no temporary folder outlives the engine or a run.
#include "common/atomic_file.hpp"
#include "engine_fixture.hpp"

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <sstream>
#include <thread>

using namespace tarvik;
using namespace tarvik::testing;
using common::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const char* const BUGGY = "def total(items):\n    return sum(items) - 1\n";
const char* const FIXED = "def total(items):\n    return sum(items)\n";

std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[e.path().string()] = *common::read_text_file(e.path().string());
    return files;
}

// Processes of the group that are not zombies, from /proc.
int live_members(int group) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = common::read_text_file(e.path().string() + "/stat");
        if (!stat) continue;
        // pid (comm) state ppid pgrp ...; comm may hold spaces, so read after the last ')'.
        std::istringstream rest(stat->substr(stat->rfind(')') + 2));
        char state = 0;
        int ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == group && state != 'Z') ++n;
    }
    return n;
}

}  // namespace

TEST(Gates, NothingConfiguredPassesAndATouchedDesignationWithoutHarnessRunsNothing) {
    EngineFixture f;
    f.import("cart.py", BUGGY);
    auto r = f.engine()._gate_exec(FIXED, {"P1M1F1"});
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(r.message, "(no harnesses, test_cmd, or run gate)");
}

TEST(Gates, HarnessFailureStopsTheGateAndReportsTheRequirement) {
    EngineFixture f;
    PrivateTmp tmp;
    f.import("cart.py", BUGGY);
    const std::string detail(200, 'd');
    f.project.write("agents/harness/P1M1F1_test.py",
                    "import json, cart\n"
                    "print(json.dumps({'req': 'R1', 'pass': cart.total([1, 2]) == 3}))\n"
                    "print(json.dumps({'req': 'R2', 'pass': False, 'detail': '" + detail + "'}))\n");
    f.set_spec("test_cmd", "touch " + f.project.path("test_cmd_ran"));
    f.set_spec("run_gate", true);
    const auto before = snapshot(f.project.root());

    auto r = f.engine()._gate_exec(FIXED, {"P1M1F1"});
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.message, "harness P1M1F1: R2: " + detail.substr(0, 120));
    EXPECT_FALSE(f.project.exists("test_cmd_ran"));  // later gates did not run

    // With R2 passing the candidate (not the buggy file on disk) satisfies R1.
    f.project.write("agents/harness/P1M1F1_test.py",
                    "import json, cart\nprint(json.dumps({'req': 'R1', 'pass': cart.total([1, 2]) == 3}))\n");
    f.set_spec("test_cmd", "");
    f.set_spec("run_gate", false);
    auto ok = f.engine()._gate_exec(FIXED, {"P1M1F1"});
    EXPECT_TRUE(ok.passed) << ok.message;
    EXPECT_EQ(ok.message, "harness P1M1F1: 1 req ok");

    f.orch.reset();
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
    auto after = snapshot(f.project.root());
    after.erase(f.project.path("agents/harness/P1M1F1_test.py"));
    auto expected = before;
    expected.erase(f.project.path("agents/harness/P1M1F1_test.py"));
    EXPECT_EQ(after, expected);
}

TEST(Gates, TestCommandSeesRegisteredModulesOnlyWithTheCandidateInPlace) {
    EngineFixture f;
    PrivateTmp tmp;
    f.import("cart.py", BUGGY);
    f.project.write("data.txt", "not a module");
    const auto before = snapshot(f.project.root());

    f.set_spec("test_cmd", "python3 -c \"import cart; assert cart.total([1, 2]) == 3\"");
    auto ok = f.engine()._gate_exec(FIXED, {});
    EXPECT_TRUE(ok.passed) << ok.message;
    EXPECT_EQ(ok.message, "test_cmd ok");

    auto bad = f.engine()._gate_exec(BUGGY, {});
    EXPECT_FALSE(bad.passed);
    EXPECT_NE(bad.message.find("AssertionError"), std::string::npos) << bad.message;

    // A file the command leaves behind is gone before the next command runs.
    f.set_spec("test_cmd", "python3 -c \"open('data.txt', 'w').write('x')\"");
    EXPECT_TRUE(f.engine()._gate_exec(FIXED, {}).passed);
    f.set_spec("test_cmd", "python3 -c \"open('data.txt')\"");
    auto data = f.engine()._gate_exec(FIXED, {});
    EXPECT_FALSE(data.passed);
    EXPECT_NE(data.message.find("FileNotFoundError"), std::string::npos) << data.message;

    EXPECT_EQ(snapshot(f.project.root()), before);
    const auto kept = tmp.leftovers();  // one copy for every gate of the engine
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].rfind("tarvik_gate3_", 0), 0u) << kept[0];
    f.orch.reset();
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
}

TEST(Gates, RunGateVerdicts) {
    struct Case {
        const char* what;
        std::string rel, name, candidate;
        bool force;
        bool passed;
        std::string message_start;
        bool network = true;  // the sandbox lets the launch reach the network
    };
    const std::string tb =
        "import traceback\ntry:\n    1 / 0\nexcept ZeroDivisionError:\n    traceback.print_exc()\n";
    const std::vector<Case> cases = {
        {"caught traceback, exit 0", "cart.py", "cart.py", tb, false, false,
         "run gate: traceback while running:\nTraceback (most recent call last):"},
        {"exit 3", "cart.py", "cart.py", "import sys\nprint('bye')\nsys.exit(3)\n", false, false, "run gate: exited 3:\nbye"},
        {"network import in a function", "cart.py", "cart.py", "def f():\n    import requests.adapters\n", false, true,
         "run gate SKIPPED: candidate imports side-effecting module(s) requests \u2014"},
        {"forced launch", "cart.py", "cart.py", "def f():\n    import requests.adapters\n", true, true, "run gate: clean exit 0"},
        {"network import, sandbox without network", "cart.py", "cart.py", "def f():\n    import requests.adapters\n", false,
         true, common::bwrap_usable("bwrap") ? "run gate: clean exit 0" : "run gate SKIPPED", false},
        {"first scratch build runs alone as product.py", "", "",
         "import os, sys\nsys.exit(0 if os.listdir('.') == ['product.py'] else 5)\n", false, true, "run gate: clean exit 0"},
        {"suggested name cannot leave the folder", "", "../../escape.py",
         "import os, sys\nsys.exit(0 if os.path.dirname(os.path.abspath(__file__)) == os.getcwd() else 6)\n", false, true,
         "run gate: clean exit 0"},
        {"not a python file", "", "app.txt", "garbage", false, true, "(run gate skipped \u2014 not a python file)"},
    };
    EngineFixture f;
    PrivateTmp tmp;
    f.import("cart.py", BUGGY);
    f.import("main.py", "print('main')\n");
    f.set_spec("run_gate", true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.set_product("rel", c.rel);
        f.set_product("name", c.name);
        f.set_spec("run_gate_force", c.force);
        f.set_spec("sandbox_network", c.network);
        auto r = f.engine()._gate_exec(c.candidate, {});
        EXPECT_EQ(r.passed, c.passed) << r.message;
        EXPECT_EQ(r.message.substr(0, c.message_start.size()), c.message_start) << r.message;
    }
    EXPECT_FALSE(fs::exists(fs::path(f.project.root()).parent_path().parent_path() / "escape.py"));
    f.orch.reset();
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
}

TEST(Gates, LaunchStillRunningAfterTheTimeLimitCountsAsAMainLoop) {
    EngineFixture f;
    f.import("gui.py", "");
    f.set_spec("run_gate", true);
    auto r = f.engine()._gate_exec("import time\nprint('up', flush=True)\ntime.sleep(60)\n", {});
    EXPECT_TRUE(r.passed) << r.message;
    EXPECT_EQ(r.message, "run gate: alive after 8s (mainloop assumed)");
}

TEST(Gates, StopKillsAHungTestCommandWithItsProcessGroup) {
    EngineFixture f;
    PrivateTmp tmp;
    f.import("cart.py", FIXED);
    // Unconfined, so the command can leave its process group's id where the test reads it; a
    // confined run dies with its namespace (see the sandbox tests).
    f.set_spec("sandbox", "off");
    const std::string pidfile = f.project.path("pid");
    f.set_spec("test_cmd", "echo $$ > " + pidfile + "; sleep 60 & sleep 60");
    // The harnesses run first; on a loaded machine they can take a while, so the stop waits
    // for the test command itself however long they take, and the time is counted from it.
    std::atomic<std::chrono::steady_clock::time_point::rep> stopped_at{0};
    std::thread stopper([&] {
        for (int i = 0; i < 2400 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(25ms);
        std::this_thread::sleep_for(100ms);
        stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
        f.engine().stop();
    });
    EXPECT_THROW(f.engine()._gate_exec(FIXED, {}), agents::OrchestratorStopped);
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    ASSERT_TRUE(fs::exists(pidfile)) << "the test command never started";
    const std::chrono::steady_clock::time_point stop_time{std::chrono::steady_clock::duration{stopped_at.load()}};
    EXPECT_LT(returned - stop_time, 10s);
    const int group = std::stoi(f.project.read("pid"));
    // The background sleep included; a killed member may linger as a zombie until it is reaped.
    EXPECT_EQ(live_members(group), 0);
    f.orch.reset();
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
}

TEST(Gates, SideEffectImports) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"import os\n", {}},
        {"def f():\n    import requests.adapters\n", {"requests"}},
        {"class A:\n    if x:\n        from boto3.session import S\n", {"boto3"}},
        {"import smtplib, json\nfrom .serial import port\nimport smtplib\n", {"serial", "smtplib"}},
        {"from . import serial\n", {}},
        {"import twilio as t\nimport stripe.api\n", {"stripe", "twilio"}},
        {"import requests\ndef broken(:\n", {}},
    };
    for (const auto& [src, expected] : cases) EXPECT_EQ(agents::Orchestrator::_side_effect_imports(src), expected) << src;
}

TEST(Gates, ConfinedGatesNameWhatStoppedTheCandidate) {
    EngineFixture f;
    PrivateTmp tmp;
    f.import("cart.py", FIXED);
    f.set_spec("run_gate", true);
    auto memory = f.engine()._gate_exec("block = bytearray(8 << 30)\n", {});
    EXPECT_FALSE(memory.passed);
    EXPECT_EQ(memory.message.rfind("run gate: traceback while running:", 0), 0u) << memory.message;
    EXPECT_NE(memory.message.find("killed: memory limit (2 GiB)"), std::string::npos) << memory.message;

    // Without bubblewrap, root's interpreter in root's own home keeps the run root, whom no
    // process limit binds: not a thing to try on a shared machine.
    if (!common::bwrap_usable("bwrap")) GTEST_SKIP() << "bubblewrap cannot run a sandbox here";
    f.set_spec("run_gate", false);
    f.set_spec("sandbox_limits", Json{{"processes", 16}});
    f.set_spec("test_cmd", "python3 -c \"import os, time\nfor i in range(100):\n    if os.fork() == 0:\n        time.sleep(30)\n        os._exit(0)\"");
    auto procs = f.engine()._gate_exec(FIXED, {});
    EXPECT_FALSE(procs.passed);
    EXPECT_EQ(procs.message.rfind("test_cmd killed: too many processes\n", 0), 0u) << procs.message;
    f.orch.reset();
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
}

TEST(Gates, RequiredSandboxRefusesEveryGateWhereBubblewrapIsMissing) {
    EngineFixture f;
    f.import("cart.py", FIXED);
    f.set_spec("sandbox", "required");
    f.set_spec("test_cmd", "true");
    f.set_spec("run_gate", true);
    QTemporaryDir empty;
    const std::string old_path = std::getenv("PATH");
    setenv("PATH", empty.path().toUtf8().constData(), 1);  // no bwrap to be found
    const auto r = f.engine()._gate_exec(FIXED, {});
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.message, common::refusal_message());
}

TEST(Gates, AGateRunsInOneSandboxWhereEachRunFindsNothingOfTheRunsBefore) {
    if (!common::bwrap_usable("bwrap")) GTEST_SKIP() << "bubblewrap cannot run a sandbox here";
    EngineFixture f;
    PrivateTmp tmp;
    // Each run asks whether the gate's one sandbox serves it, whether a run before it left a file
    // in /tmp or another staged folder in view, and then leaves a file there itself.
    const std::string probe =
        "import os\n"
        "assert open('/proc/1/cmdline').read().split('\\0')[1] == '--serve', 'not in the gate\\'s sandbox'\n"
        "assert not os.path.exists('/tmp/planted'), 'a run before left /tmp/planted'\n"
        "staged = [os.path.join(r, d) for r, ds, _ in os.walk('/tmp') for d in ds if d.startswith('tarvik_')]\n"
        "assert staged == [os.getcwd()], staged\n"
        "open('/tmp/planted', 'w').write('x')\n";
    std::string hex;
    for (unsigned char c : probe) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    f.import("cart.py", FIXED);
    f.project.write("agents/harness/P1M1F1_test.py", probe + "import json\nprint(json.dumps({'req': 'R1', 'pass': True}))\n");
    f.set_spec("test_cmd", "python3 -c \"exec(bytes.fromhex('" + hex + "').decode())\"");
    f.set_spec("run_gate", true);
    std::string candidate = FIXED;
    candidate += "if __name__ == '__main__':\n    exec(bytes.fromhex('" + hex + "').decode())\n";
    const auto r = f.engine()._gate_exec(candidate, {"P1M1F1"});
    EXPECT_TRUE(r.passed) << r.message;
    EXPECT_EQ(r.message, "harness P1M1F1: 1 req ok | test_cmd ok | run gate: clean exit 0");
    f.orch.reset();
    EXPECT_EQ(tmp.leftovers(), std::vector<std::string>{});
}
