// Child processes, interpreter choice, and the sandbox oracle's compile and harness checks,
// against the machine's real Python.
#include "common/chain.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/sandbox.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace tarvik::common;
namespace pyast = tarvik::common::pyast;
using tarvik::testing::TempProject;

namespace {
// PATH for the duration of a test.
struct PathGuard {
    // An unset PATH is kept as the empty string, and that empty string is what the destructor puts
    // back.
    std::string old;
    // getenv is checked before the string is built, since a std::string made from a null pointer
    // is undefined.
    explicit PathGuard(const std::string& value) : old(std::getenv("PATH") ? std::getenv("PATH") : "") {
        setenv("PATH", value.c_str(), 1);
    }
    // The destructor restores PATH even when an ASSERT returns early, so later tests see the
    // original search path.
    ~PathGuard() { setenv("PATH", old.c_str(), 1); }
};
}  // namespace

TEST(Process, CapturesStreamsFeedsInputAndKillsOnTimeout) {
    ProcessRequest req;
    req.program = "/bin/sh";
    // The script reads the fed line and echoes it, writes the byte octal 377 (0xFF, invalid UTF-8
    // on its own) to stderr, and exits with 3.
    req.args = {"-c", "read x; echo \"got $x\"; printf 'bad \\377\\n' >&2; exit 3"};
    req.stdin_data = "hello\n";
    auto r = run_process(req);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "got hello\n");
    // The lone 0xFF comes back as the three-byte replacement character, so the captured text stays
    // valid UTF-8.
    EXPECT_EQ(r.err, "bad \xEF\xBF\xBD\n");

    // The grandchild must die with the child: the whole group is killed.
    TempProject p;
    // Resetting the request drops the stdin data set above, so each scenario starts from defaults.
    req = {};
    req.program = "/bin/sh";
    // The backgrounded subshell is a grandchild in the child's group, and the 30-second foreground
    // sleep far outlasts the 300 ms limit.
    req.args = {"-c", "(sleep 3; touch '" + p.path("survivor") + "') & sleep 30"};
    req.timeout_ms = 300;
    auto t0 = std::chrono::steady_clock::now();
    r = run_process(req);
    EXPECT_TRUE(r.timed_out);
    // Ten seconds is well under the 30-second sleep, so a run that waited for the child instead of
    // killing it fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

    req = {};
    req.program = "/nonexistent/program";
    r = run_process(req);
    // A program that cannot be executed is reported through started and error, not through an exit
    // code.
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());
}

// A child writing far more than is kept: the start and the end of each stream survive whole,
// the bytes between are counted exactly, and the child is read to its end rather than blocked
// or killed.
TEST(Process, KeepsOnlyTheStartAndEndOfAFloodAndCountsTheRest) {
    struct Case {
        const char* name;
        std::string script;  // python, run with -c
        bool merge;
        std::string out_head, out_tail;
        std::size_t out_total;
        std::string err_kept;
    };
    auto times = [](const std::string& s, int n) {
        std::string r;
        while (n-- > 0) r += s;
        return r;
    };
    // 40 MB of "." between a known start and end; an "é" (two bytes) straddles each cut.
    const std::string flood =
        "import sys\n"
        "o = sys.stdout.buffer\n"
        "o.write(b'START' + b'.' * 94 + 'é'.encode() * 100)\n"
        "for _ in range(640): o.write(b'.' * 65536)\n"
        "o.write('é'.encode() * 100 + b'.' * 94 + b'END')\n";
    // Worked numbers for the first case, with Keep{100, 200}. The head is "START" plus 94 dots, 99
    // bytes, because the next é would reach byte 101. The tail is 51 é, 94 dots and "END", 199
    // bytes, because a 52nd é would make 201. Of the 41,943,636 bytes written, 41,943,338 are
    // dropped. The 251-byte print fits whole. When merged, the 3000 stderr bytes keep 1000 + 999
    // and drop 1001.
    const Case cases[] = {
        {"flood on stdout, little on stderr", flood + "sys.stderr.write('oops')\n", false, "START" + std::string(94, '.'),
         times("é", 51) + std::string(94, '.') + "END", 5 + 94 + 200 + 640 * 65536 + 200 + 94 + 3, "oops"},
        {"within the bounds: everything", "print('x' * 250)\n", false, std::string(100, 'x'), std::string(150, 'x') + "\n",
         251, ""},
        {"merged streams share one capture", "import sys\nsys.stderr.write('E' * 3000)\n", true, std::string(1000, 'E'),
         std::string(999, 'E'), 3000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessRequest req;
        req.program = "/usr/bin/python3";
        req.args = {"-c", c.script};
        req.merge_output = c.merge;
        req.keep = c.merge ? ProcessRequest::Keep{1000, 999} : ProcessRequest::Keep{100, 200};
        req.timeout_ms = 60000;
        auto r = run_process(req);
        ASSERT_TRUE(r.ok()) << r.error << r.err;
        // A cut through a two-byte é would show up as a replacement character, so finding none
        // means both cuts fell on character boundaries.
        EXPECT_EQ(r.out.find("\xEF\xBF\xBD"), std::string::npos) << "a character was cut in two";
        // An rfind from position 0 that returns 0 is a starts-with check.
        EXPECT_EQ(r.out.rfind(c.out_head, 0), 0u) << r.out.substr(0, 200);
        EXPECT_TRUE(r.out.ends_with(c.out_tail)) << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 300));
        const std::size_t dropped = c.out_total - c.out_head.size() - c.out_tail.size();
        EXPECT_EQ(r.out_dropped, dropped);
        if (dropped == 0) {
            EXPECT_EQ(r.out, c.out_head + c.out_tail);
        } else {
            // When bytes are dropped, a marker line naming their count is placed between the head
            // and the tail.
            EXPECT_EQ(r.out, c.out_head + "\n[\u2026 " + std::to_string(dropped) + " bytes left out \u2026]\n" + c.out_tail);
        }
        EXPECT_EQ(r.err, c.err_kept);
        EXPECT_EQ(r.err_dropped, 0u);
    }
}

// Input larger than a pipe holds, fed while the output is read: neither side waits on the other,
// and a child that stops reading early ends the feeding without a SIGPIPE ending us.
TEST(Process, FeedsLargeInputWhileReadingAndSurvivesAnEarlyClose) {
    std::string input;
    // Lines are appended until the input reaches 3 << 20 = 3,145,728 bytes. That is more than a
    // pipe holds, so writing it all before reading cat's output would block both sides.
    for (int i = 0; input.size() < (3u << 20); ++i) input += std::to_string(i) + "\n";
    ProcessRequest req;
    req.program = "/bin/cat";
    req.stdin_data = input;
    req.timeout_ms = 60000;
    auto r = run_process(req);
    ASSERT_TRUE(r.ok()) << r.error;
    // Using EXPECT_TRUE on == keeps a failure from printing megabytes of text; the message gives
    // only the two sizes.
    EXPECT_TRUE(r.out == input) << r.out.size() << " of " << input.size() << " bytes came back";

    // The request keeps the 3 MiB stdin_data and the timeout from the cat run.
    req.program = "/bin/sh";
    // After head takes 10 bytes, the shell closes its stdin while most input is still unsent. The
    // sleep keeps the child alive while the feeding hits the closed pipe.
    req.args = {"-c", "head -c 10; exec 0<&-; sleep 0.2; echo done"};
    r = run_process(req);
    ASSERT_TRUE(r.ok()) << r.error;
    // The run still counts as ok although most of the input was never read.
    EXPECT_EQ(r.out, input.substr(0, 10) + "done\n");
}

TEST(Interpreter, PreferredThenNamesNeverOurselves) {
    // An absolute preference that exists comes back unchanged, and an empty one still finds an
    // interpreter on PATH.
    EXPECT_EQ(resolve_python_interpreter("/usr/bin/python3"), "/usr/bin/python3");
    EXPECT_FALSE(resolve_python_interpreter("").empty());
    // Our own executable is refused and the search falls through to the command names.
    std::string self = own_executable();
    std::string r = resolve_python_interpreter(self);
    EXPECT_NE(r, self);
    EXPECT_FALSE(r.empty());
    TempProject p;
    // PATH now names an empty folder, so the empty and bare-name requests resolve to nothing. The
    // absolute path needs no search and still passes.
    PathGuard g(p.root());
    EXPECT_EQ(resolve_python_interpreter(""), "");
    EXPECT_EQ(resolve_python_interpreter("python3"), "");
    EXPECT_EQ(resolve_python_interpreter("/usr/bin/python3"), "/usr/bin/python3");
}

TEST(SafeName, KeepsOnlyTheHarmlessCharacters) {
    EXPECT_EQ(safe_name("P1M2C1F3"), "P1M2C1F3");
    EXPECT_EQ(safe_name("P1M2F3(a)(ii)"), "P1M2F3(a)(ii)");
    // Slash, space and each byte of the three-byte arrow each become one underscore, while dot,
    // hyphen and parentheses stay.
    EXPECT_EQ(safe_name("a/b c\u2192.x-y"), "a_b_c___.x-y");
}

TEST(GateCompile, PassesFailsAndReportsMissingInterpreter) {
    TempProject p;
    auto good = gate_compile(p.write("ok.py", "def f():\n    return 1\n"), "/usr/bin/python3");
    EXPECT_TRUE(good.passed);
    EXPECT_EQ(good.message, "");
    auto bad = gate_compile(p.write("bad.py", "def f(:\n"), "/usr/bin/python3");
    EXPECT_FALSE(bad.passed);
    // A failure carries the interpreter's own error text.
    EXPECT_NE(bad.message.find("SyntaxError"), std::string::npos) << bad.message;
    PathGuard g(p.root());
    // With PATH empty and no interpreter given, the gate fails with a fixed message instead of
    // running anything.
    auto none = gate_compile(p.path("ok.py"), "");
    EXPECT_FALSE(none.passed);
    EXPECT_EQ(none.message, "No Python interpreter found.");
}

class Harness : public ::testing::Test {
protected:
    TempProject proj;
    // Each call writes the target module, which returns 1, and a fresh harness. missing.py is
    // listed as a module but never written.
    HarnessRun run_with(const std::string& harness_body) {
        proj.write("pkg/mod.py", "def value():\n    return 1\n");
        HarnessRun run;
        run.project = proj.root();
        run.modules = {"pkg/mod.py", "missing.py"};
        run.harness_path = proj.write("agents/harness/P1M1F1_test.py", harness_body);
        run.interpreter = "/usr/bin/python3";
        run.timeout_secs = 30;
        return run;
    }
    static std::string printer(const std::string& lines, int code = 0) {
        // The lines are printed verbatim from a triple-quoted string, and then the process exits
        // with code.
        return "import sys\nprint('''" + lines + "''')\nsys.exit(" + std::to_string(code) + ")\n";
    }
};

TEST_F(Harness, CandidateReplacesTargetOnlyInsideTheSandbox) {
    // The harness imports pkg.mod from its working directory, so it sees the sandbox's copy. The
    // prose line and the malformed JSON line are skipped.
    auto run = run_with(
        "import json, os, sys\n"
        "sys.path.insert(0, os.getcwd())\n"
        "from pkg import mod\n"
        "print(json.dumps({'req': 'R1', 'pass': mod.value() == 2, 'detail': 'x' * 500}))\n"
        "print(json.dumps({'req': 7, 'pass': os.path.exists('missing.py'), 'detail': None}))\n"
        "print('prose line')\nprint('{bad json')\n");
    run.target = "pkg/mod.py";
    run.candidate = "def value():\n    return 2\n";
    auto [results, err] = run_harness_sandbox(run);
    ASSERT_EQ(err, "");
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results["R1"].pass);
    // The 500-character detail is cut to 400.
    EXPECT_EQ(results["R1"].detail, std::string(400, 'x'));
    // The integer id 7 is keyed as "7". missing.py is absent in the sandbox too, and a None detail
    // becomes empty.
    EXPECT_FALSE(results["7"].pass);
    EXPECT_EQ(results["7"].detail, "");
    // The real module still returns 1, because the candidate only replaced the sandbox copy.
    EXPECT_EQ(proj.read("pkg/mod.py"), "def value():\n    return 1\n");
}

TEST_F(Harness, ContractAndExitFailures) {
    struct Case { std::string lines; int code; std::string error_start; std::vector<std::string> required; };
    const std::string dash = " \u2014 results discarded: ";
    std::vector<Case> cases = {
        {R"({"req": "R1", "pass": "true", "detail": ""})", 0, "harness contract violation" + dash + "R1: non-boolean pass value \"true\"", {}},
        {"{\"req\": \"R2\", \"pass\": true}\n{\"req\": \"R2\", \"pass\": true}", 0, "harness contract violation" + dash + "R2: duplicate result", {}},
        {"{\"req\": \"R1\", \"pass\": true}\n{\"req\": \"R2\", \"pass\": true}", 1, "harness exited 1" + dash, {}},
        {"just prose\n{\"no\": \"req\"}", 0, "harness produced no results: just prose", {}},
        {R"({"req": "R3", "pass": true})", 0, "harness contract violation" + dash + "R3: unknown requirement id", {"R1", "R2"}},
    };
    for (const auto& c : cases) {
        auto run = run_with(printer(c.lines, c.code));
        // required_ids stays unset unless a case lists ids, so the unknown-id check applies only
        // where ids are given.
        if (!c.required.empty()) run.required_ids = c.required;
        auto [results, err] = run_harness_sandbox(run);
        // Any contract or exit failure discards every result, even valid lines printed before it.
        EXPECT_TRUE(results.empty()) << c.lines;
        EXPECT_EQ(err.substr(0, c.error_start.size()), c.error_start) << err;
    }
    // A missing required id is not a violation.
    auto run = run_with(printer(R"({"req": "R1", "pass": false, "detail": "no"})"));
    // One required id answered and one absent is accepted; only ids outside the set are
    // violations.
    run.required_ids = std::vector<std::string>{"R1", "R2"};
    auto [results, err] = run_harness_sandbox(run);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(results.at("R1").pass);
}

TEST_F(Harness, TimeoutAndCleanup) {
    auto run = run_with("import time\ntime.sleep(30)\n");
    run.timeout_secs = 1;
    auto [results, err] = run_harness_sandbox(run);
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(err.rfind("harness run failed: ", 0), 0u) << err;
    // No sandbox folder that holds the copied harness and was changed in the last five seconds may
    // remain after the timed-out run.
    for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_EQ(e.path().filename().string().rfind("tarvik_harness_", 0) == 0 && fs::exists(e.path() / "_harness_test.py") &&
                      fs::last_write_time(e.path()) > fs::file_time_type::clock::now() - std::chrono::seconds(5),
                  false);
}

// ---- locating definitions by chain ----

TEST(Chain, LocateFollowsDirectBodiesOnly) {
    // The source has a def under an if, two defs of A.m with the first one decorated, and a class
    // inside an async def.
    const std::string src =
        "import os\n"
        "if os.name:\n"
        "    def hidden():\n"
        "        pass\n"
        "class A:\n"
        "    @staticmethod\n"
        "    def m(x):\n"
        "        return x\n"
        "    def m(y):\n"
        "        return y\n"
        "async def top():\n"
        "    class Inner:\n"
        "        pass\n";
    auto parsed = pyast::parse(src);
    ASSERT_TRUE(parsed);
    const auto& tree = parsed.tree();
    // An empty chain locates the module itself.
    EXPECT_EQ(locate_chain(tree, {}), &tree.root());
    // hidden sits in an if body, not in a direct body of the module.
    EXPECT_EQ(locate_chain(tree, chain_from_dotted("hidden")), nullptr);
    const auto* m = locate_chain(tree, chain_from_dotted("A.m"));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->lineno, 7) << "the first definition of a name wins";
    ASSERT_NE(locate_chain(tree, chain_from_dotted("top.Inner")), nullptr);
    EXPECT_EQ(locate_chain(tree, chain_from_dotted("A.missing")), nullptr);

    // The segment starts at def without the decorator and stops at the body's last character, with
    // no trailing line break.
    EXPECT_EQ(segment_for(src, chain_from_dotted("A.m")), "def m(x):\n        return x");
    // A 10-byte limit keeps exactly "def m(x):\n".
    EXPECT_EQ(segment_for(src, chain_from_dotted("A.m"), 10), "def m(x):\n");
    EXPECT_EQ(segment_for(src, chain_from_dotted("top")), "async def top():\n    class Inner:\n        pass");
    // The empty chain gives "", while a missing name or an unparseable source gives no value.
    EXPECT_EQ(segment_for(src, {}), "");
    EXPECT_EQ(segment_for(src, chain_from_dotted("nope")), std::nullopt);
    EXPECT_EQ(segment_for("def broken(:\n", chain_from_dotted("broken")), std::nullopt);
    EXPECT_EQ(chain_dotted(chain_from_dotted("A.m")), "A.m");
}
