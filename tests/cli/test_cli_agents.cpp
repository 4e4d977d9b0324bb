// tarvik-cli agents mission / gates / run, run as the real program against a fake provider, over
// the sample project of examples/: what each command prints, which files it writes, what it
// refuses, and how SIGINT ends a run.
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/process.hpp"
#include "support/cli_runner.hpp"
#include "support/fake_provider.hpp"
#include "support/shop_project.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

#include <QProcess>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <thread>

namespace fs = std::filesystem;
using tarvik::common::Json;
using tarvik::testing::FakeProvider;
using tarvik::testing::FakeReply;
using namespace std::chrono_literals;

namespace {

const std::string EXAMPLES = tarvik::testing::examples_dir();

// Runs the built program with these arguments under a two-minute limit, so a hung command fails
// its test instead of stalling the suite. The result carries the exit code and the captured stdout
// and stderr.
tarvik::common::ProcessResult cli(const std::vector<std::string>& args) {
    return tarvik::testing::run_cli(args, {.timeout_ms = 120000});
}

// Maps each regular file under root, keyed by its path relative to root, to its full text. Two
// snapshots compared by equality then expose added or rewritten files, while a deleted file shows
// only as a key missing from the later map.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // The empty advisory lock files beside state files hold no state.
        const std::string name = e.path().filename().string();
        if (name.front() == '.' && name.ends_with(".lock")) continue;
        // Directories and other non-regular entries add nothing. Only contents are kept, not
        // timestamps, so a file rewritten with identical bytes does not count as changed.
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = *tarvik::common::read_text_file(e.path().string());
    }
    return files;
}

// Adds to the shared sample-project fixture one helper that loads a reply script from
// examples/fake_llm, by file name, into the fixture's fake provider.
struct Shop : tarvik::testing::ShopProject {
    void script(const std::string& file) { fake.load_script_file(EXAMPLES + "/fake_llm/" + file); }
};

}  // namespace

TEST(CliAgents, MissionPrintsTheDirectiveAndWritesOnlyTheStepsRecords) {
    Shop s;
    s.script("mission.json");
    const auto before = snapshot(s.p.root());
    auto r = cli({"agents", "mission", s.p.root(), s.cart(), "--guidance", "percent discounts"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // rfind with position 0 only matches at the start, so this checks that stdout begins with the
    // directive rather than merely containing it.
    EXPECT_EQ(r.out.rfind("Fix apply_discount in cart.py", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("[mission] working: objectives + builder prompt"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[meta]   spec seeded (draft)"), std::string::npos);

    auto after = snapshot(s.p.root());
    std::vector<std::string> changed;
    // The list is built from the later snapshot alone, in std::map's sorted key order, which is
    // why the expected paths are alphabetical. A file the command removed would not appear here.
    for (const auto& [path, bytes] : after)
        if (!before.count(path) || before.at(path) != bytes) changed.push_back(path);
    EXPECT_EQ(changed, (std::vector<std::string>{"agents/evolution.json", "agents/evolution_history.json",
                                                 "agents/graph_cache.txt", "agents/mission_session.json",
                                                 "agents/objectives.json", "agents/objectives.md", "designations.json",
                                                 "instructions/P1M1.md"}));
    // The target source itself must come through byte for byte. Mission writes instructions and
    // records, never the code.
    EXPECT_EQ(after.at("cart.py"), before.at("cart.py"));

    s.script("mission.json");
    // With --quiet a successful mission must leave stderr completely empty, progress lines
    // included.
    auto quiet = cli({"agents", "mission", s.p.root(), s.cart(), "--quiet"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST(CliAgents, GatesPassFailAndNotApplicableTouchNothing) {
    Shop s;
    const auto before = snapshot(s.p.root());
    // Without a candidate, the gates judge the project's own cart.py. It still holds the sample
    // bug, so the report starts with fail, shows Python's AssertionError, and the command exits 1.
    auto buggy = cli({"agents", "gates", s.p.root(), s.cart(), "--quiet"});
    EXPECT_EQ(buggy.exit_code, 1);
    EXPECT_EQ(buggy.out.rfind("fail\n", 0), 0u) << buggy.out;
    EXPECT_NE(buggy.out.find("AssertionError"), std::string::npos);

    // The candidate is a corrected cart.py in another folder. Its apply_discount treats percent as
    // a percentage: 100 with 10 gives 100 * (1 - 10 / 100) = 90. Because it lives under the
    // project, it is erased from the later snapshot before comparing.
    const std::string fixed = s.p.write("fixed/cart.py", "def line_total(price, quantity):\n    return price * quantity\n\n\n"
                                                         "def apply_discount(total, percent):\n    return total * (1 - percent / 100)\n\n\n"
                                                         "def cart_total(items, discount_percent=0):\n"
                                                         "    return round(apply_discount(sum(line_total(p, q) for p, q in items), discount_percent), 2)\n");
    auto ok = cli({"agents", "gates", s.p.root(), s.cart(), fixed, "--touched", "P1M1F2"});
    EXPECT_EQ(ok.exit_code, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out.rfind("pass\n", 0), 0u) << ok.out;
    EXPECT_NE(ok.out.find("run gate: clean exit 0"), std::string::npos);

    // README.md is nothing the gates can judge, so the verdict is n/a with exit 0 rather than a
    // failure.
    auto na = cli({"agents", "gates", s.p.root(), s.p.path("README.md")});
    EXPECT_EQ(na.exit_code, 0);
    EXPECT_EQ(na.out.rfind("n/a\n", 0), 0u);

    auto after = snapshot(s.p.root());
    after.erase("fixed/cart.py");
    // After three gate runs, the only new file is the candidate the test wrote itself. No run sent
    // a single request to the provider.
    EXPECT_EQ(after, before);
    EXPECT_EQ(s.fake.request_count(), 0u);
}

// A candidate that prints without end: the gate fails naming the limit, and the program keeps
// only the share of the output it shows while draining the rest (it used to hold the whole
// flood, and several copies of it, in memory). Peak memory comes from the kernel's count for a
// wrapper's children, which the command is the largest of.
TEST(CliAgents, GatesOnACandidatePrintingWithoutEndFailWithBoundedMemory) {
    Shop s;
    // Writes 64 KiB chunks forever, so the gate can only end by hitting a limit, never by the
    // script finishing.
    const std::string flood = s.p.write("flood/cart.py", "import sys\nwhile True:\n    sys.stdout.write('x' * 65536)\n");
    tarvik::common::ProcessRequest req;
    req.program = "/usr/bin/python3";
    // The program runs under a Python wrapper that captures its stdout and then writes ru_maxrss
    // for its waited-for children to stderr. On Linux that figure is in KiB and is the peak
    // resident size of the largest such descendant.
    req.args = {"-c",
                "import resource, subprocess, sys\n"
                "r = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
                "sys.stdout.write(r.stdout)\n"
                "sys.stderr.write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))\n"
                "sys.exit(r.returncode)\n",
                TARVIK_CLI_PATH, "agents", "gates", s.p.root(), s.cart(), flood};
    req.timeout_ms = 120000;
    auto r = tarvik::common::run_process(req);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.rfind("fail\n", 0), 0u) << r.out.substr(0, 400);
    EXPECT_NE(r.out.find("killed: output limit (16 MiB)"), std::string::npos) << r.out.substr(0, 400);
    // Though the limit named is 16 MiB, under 8000 bytes of the flood may reach the report.
    EXPECT_LT(r.out.size(), 8000u);
    const long peak_kib = std::stol(r.err);
    // 64 * 1024 KiB is 64 MiB, four times the 16 MiB output limit. That leaves room for the
    // program itself plus fewer than four copies of the capped output.
    EXPECT_LT(peak_kib, 64 * 1024) << "peak memory " << peak_kib / 1024 << " MiB";
}

TEST(CliAgents, RunFixesTheSampleBugInTwoCyclesAndWritesOnlyOut) {
    Shop s;
    s.script("run.json");
    const std::string original = s.p.read("cart.py");
    const std::string out = s.p.path("out/cart_fixed.py");
    // run writes the fixed product only at --out. stdout holds just the path of the run record,
    // which is read back after trimming the trailing whitespace.
    auto r = cli({"agents", "run", s.p.root(), s.cart(), "--out", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string record_path = tarvik::common::trim(r.out);
    Json record = tarvik::common::parse_json(*tarvik::common::read_text_file(record_path));
    EXPECT_EQ(record["verdict"], "pass");
    EXPECT_EQ(record["cycles"].size(), 2u);
    // Two cycles account for six provider calls in total, all answered from the run.json script.
    EXPECT_EQ(record["llm_calls"], 6);
    EXPECT_NE(r.err.find("[diff] +    return total * (1 - percent / 100)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[gate] pass"), std::string::npos);
    EXPECT_NE(r.err.find("[ok] RUN \u2191 pass after 2 cycle(s)"), std::string::npos);
    // The project's cart.py must still equal its text from before the run.
    EXPECT_EQ(s.p.read("cart.py"), original);
    const std::string product = s.p.read("out/cart_fixed.py");
    EXPECT_NE(product.find("raise ValueError"), std::string::npos);
    EXPECT_NE(product.find("    return price * quantity\n"), std::string::npos);  // protected in cycle 2
}

TEST(CliAgents, RunSeedsTheMissionWithTheEvidenceTrimmed) {
    Shop s;
    s.script("run.json");
    // The evidence has a leading blank line, indentation on its first line and trailing blank
    // lines. The run must strip only the outer whitespace, keeping the two-space indent of the
    // File line.
    const std::string evidence = s.p.write("tb.txt", "\n  Traceback (most recent call last):\n  File \"cart.py\", line 6\nValueError: boom\n\n");
    auto r = cli({"agents", "run", s.p.root(), s.cart(), "--evidence", evidence, "--quiet"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The first cycle's mission prompt: the first request that carries the evidence.
    std::string prompt;
    // Requests are scanned in the order the fake recorded them, stopping at the first one with a
    // user message that contains the evidence. Within that request, the last matching message
    // wins.
    for (const auto& req : s.fake.requests()) {
        const Json body = req.json();
        for (const auto& m : body["messages"])
            if (m["role"] == "user" && m["content"].get<std::string>().find("ValueError: boom") != std::string::npos)
                prompt = m["content"].get<std::string>();
        if (!prompt.empty()) break;
    }
    ASSERT_NE(prompt.find("PREVIOUS OBJECTIVES:"), std::string::npos) << prompt;
    // The trimmed evidence must sit between "address it:" and "PREVIOUS OBJECTIVES:" with one
    // newline on each side. Untrimmed input would start with "\n  Traceback" and end with a blank
    // line, and neither would match.
    EXPECT_NE(prompt.find("address it:\nTraceback (most recent call last):\n  File \"cart.py\", line 6\nValueError: boom\nPREVIOUS OBJECTIVES:\n"),
              std::string::npos)
        << prompt;
}

TEST(CliAgents, HelpListsEachSubcommandsOptionsAndExitCodes) {
    // Each case lists text the help must show and text it must not. That way each subcommand's
    // help covers its own options and none of another's, and none list the shared exit status
    // table.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown, absent;
    };
    const std::vector<Case> cases = {
        {{"agents", "--help"},
         {"usage: tarvik-cli agents mission PROJECT FILE [--guidance TEXT] [--feedback TEXT] [--max-requests N] "
          "[--max-tokens N] [--max-cost USD] [--confirm-endpoint HOST]... [--quiet]",
          "usage: tarvik-cli agents gates PROJECT FILE [CANDIDATE] [--touched DESIGNATION]... [--quiet]",
          "usage: tarvik-cli agents review PROJECT FILE [--out PATH] [--confirm-endpoint HOST]... [--quiet]",
          "--evidence TRACEBACK_FILE",
          "  130                         stopped by Ctrl+C"},
         {}},
        {{"agents", "run", "--help"},
         {"usage: tarvik-cli agents run PROJECT FILE [--guidance TEXT] [--evidence TRACEBACK_FILE] [--out PATH] "
          "[--max-requests N] [--max-tokens N] [--max-cost USD] [--confirm-endpoint HOST]... [--quiet]",
          "  3                           a cap was reached",
          "  --out PATH                  write the final product here", "Exit status:\n  0                           pass or pass_with_warnings\n"
          "  1                           fail, or the run failed\n  2 ", "  --quiet  "},
         {"--touched", "--feedback", "agents mission"}},
        {{"agents", "gates", "proj", "-h"}, {"  [CANDIDATE]  ", "  --touched DESIGNATION       also run", "  1   "},
         {"--out", "--guidance", "--confirm-endpoint"}},
    };
    for (const auto& c : cases) {
        auto r = cli(c.args);
        // Asking for help counts as success: exit 0 and nothing on stderr.
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const auto& text : c.shown) EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n---\n" << r.out;
        for (const auto& text : c.absent) EXPECT_EQ(r.out.find(text), std::string::npos) << text << "\n---\n" << r.out;
    }
    // As the value of a flag, --help is that value, not a request for help.
    auto value = cli({"agents", "mission", "/nonexistent-project", "f.py", "--guidance", "--help"});
    EXPECT_EQ(value.exit_code, 2);
    EXPECT_EQ(value.out, "");
    EXPECT_NE(value.err.find("not a project folder"), std::string::npos) << value.err;
}

TEST(CliAgents, RefusesOutOverTheFileOrIntoOriginalsAndBadUsage) {
    Shop s;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    // sub/../cart.py resolves to FILE, so --out is compared after the path is normalized. build
    // meets the same refusal as run.
    const std::vector<Case> cases = {
        {{"agents", "run", s.p.root(), s.cart(), "--out", s.cart()}, 2, "--out must not name FILE"},
        {{"agents", "run", s.p.root(), s.cart(), "--out", s.p.path("originals/cart.py")}, 2, "--out must not point into originals/"},
        {{"agents", "build", s.p.root(), s.cart(), "--out", s.p.path("sub/../cart.py")}, 2, "--out must not name FILE"},
        {{"agents", "run", s.p.root()}, 2, "usage: tarvik-cli agents run PROJECT FILE"},
        {{"agents", "mission", s.p.root(), s.p.path("nope.py")}, 2, "no such file"},
        {{"agents", "fly", s.p.root(), s.cart()}, 2, "usage:"},
        {{"agents", "gates", s.p.root(), s.cart(), "--bogus"}, 2, "usage: tarvik-cli agents gates"},
    };
    for (const auto& c : cases) {
        auto r = cli(c.args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // None of the refused commands created originals/cart.py or contacted the provider. All of
    // them stop with exit 2 before doing any work.
    EXPECT_FALSE(s.p.exists("originals/cart.py"));
    EXPECT_EQ(s.fake.request_count(), 0u);
}

TEST(CliAgents, SigintStopsARunWith130AndLeavesRecordsParseable) {
    Shop s;
    // The first reply is the first entry of run.json's script. The second comes only after 20 s,
    // so the run sits waiting on the provider when the signal arrives.
    s.fake.push(FakeReply::reply(tarvik::common::parse_json(*tarvik::common::read_text_file(EXAMPLES + "/fake_llm/run.json"))[0]
                                     .get<std::string>()));
    s.fake.push(FakeReply::reply("{}").after(20000ms));
    const std::string original = s.p.read("cart.py");
    QProcess proc;
    proc.start(TARVIK_CLI_PATH, {"agents", "run", QString::fromStdString(s.p.root()), QString::fromStdString(s.cart())});
    ASSERT_TRUE(proc.waitForStarted(10000));
    // Waiting for two requests puts the signal inside the slow second call. The short sleep gives
    // the program time to be waiting on that reply.
    ASSERT_TRUE(s.fake.wait_for_requests(2, 60000ms));
    std::this_thread::sleep_for(200ms);
    ::kill(static_cast<pid_t>(proc.processId()), SIGINT);
    ASSERT_TRUE(proc.waitForFinished(10000));
    // 130 is 128 plus SIGINT's number 2, the shell convention for an exit caused by that signal.
    // It matches the help's "stopped by Ctrl+C".
    EXPECT_EQ(proc.exitCode(), 130) << proc.readAllStandardError().toStdString();
    EXPECT_EQ(proc.readAllStandardOutput().toStdString(), "");
    // No file whose name starts with run_ may remain in agents/, and every JSON file there must
    // still parse. An interrupted run leaves neither a run record nor a half-written one.
    for (const auto& e : fs::directory_iterator(s.p.path("agents"))) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.rfind("run_", 0), std::string::npos);
        if (e.path().extension() == ".json") EXPECT_NO_THROW(tarvik::common::parse_json(s.p.read("agents/" + name))) << name;
    }
    EXPECT_EQ(s.p.read("cart.py"), original);
}

TEST(CliAgents, CapsStopARunWithExit3AndBadCapsAreRefused) {
    Shop s;
    s.script("run.json");
    // --max-requests 2 lets exactly two requests through. The run then stops with exit 3 but still
    // prints a record path, whose record says stopped is budget and counts two requests.
    auto r = cli({"agents", "run", s.p.root(), s.cart(), "--max-requests", "2"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(s.fake.request_count(), 2u);
    Json record = tarvik::common::parse_json(*tarvik::common::read_text_file(tarvik::common::trim(r.out)));
    EXPECT_EQ(record["stopped"], "budget");
    EXPECT_EQ(record["usage"]["total"]["requests"], 2);
    EXPECT_NE(r.err.find("[err] budget: request cap reached (2 of 2)"), std::string::npos) << r.err;
    // The summary line carries the usage; the streamed replies show as progress, not as text.
    EXPECT_NE(r.err.find("LLM call(s) \u00b7 tokens "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[builder reply] "), std::string::npos) << r.err;

    s.script("mission.json");
    // A one-token cap still lets the mission's first request through, so the mission completes
    // with exit 0.
    auto build = cli({"agents", "mission", s.p.root(), s.cart(), "--max-tokens", "1", "--quiet"});
    EXPECT_EQ(build.exit_code, 0) << build.err;  // the first request is always allowed
    struct Bad {
        std::vector<std::string> flags;
        std::string err;
    };
    const std::vector<Bad> bad = {
        {{"--max-requests", "0"}, "--max-requests needs a positive whole number, not '0'"},
        {{"--max-tokens", "lots"}, "--max-tokens needs a positive whole number, not 'lots'"},
        {{"--max-cost", "-1"}, "--max-cost needs a positive number of US dollars, not '-1'"},
        {{"--max-cost", "nan"}, "--max-cost needs a positive number of US dollars, not 'nan'"},
    };
    // The count is taken here because none of the refused commands below may add a request.
    const std::size_t before = s.fake.request_count();
    for (const auto& b : bad) {
        std::vector<std::string> args = {"agents", "run", s.p.root(), s.cart()};
        args.insert(args.end(), b.flags.begin(), b.flags.end());
        auto refused = cli(args);
        EXPECT_EQ(refused.exit_code, 2);
        EXPECT_NE(refused.err.find(b.err), std::string::npos) << refused.err;
    }
    // gates takes no caps, so the flag is a usage error with exit 2, and the request count stays
    // unchanged.
    auto gates = cli({"agents", "gates", s.p.root(), s.cart(), "--max-requests", "3"});
    EXPECT_EQ(gates.exit_code, 2);
    EXPECT_EQ(s.fake.request_count(), before);
}
