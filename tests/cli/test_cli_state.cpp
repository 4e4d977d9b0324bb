// State files shared between processes: concurrent tarvik-cli runs lose nothing, failed writes
// fail the command, read-only commands leave a damaged registry alone, and runs killed at any
// moment leave every state file old or new.
#include "agents/evolution.hpp"
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/process.hpp"
#include "project_model/designations.hpp"
#include "project_model/registry_journal.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tarvik {
namespace {

using common::Json;
using Clock = std::chrono::steady_clock;

common::ProcessResult cli(const std::vector<std::string>& args) {
    return testing::run_cli(args);
}

Json registry(const testing::TempProject& tp) { return common::parse_json(tp.read("designations.json")); }

// Starts tarvik-cli and sends it SIGKILL after `delay` (if it still runs). Answers how long it
// ran and whether the kill hit it.
struct KilledRun {
    std::chrono::microseconds ran;
    bool killed;
};
KilledRun run_killed(const std::vector<std::string>& args, std::chrono::microseconds delay) {
    std::vector<std::string> all{TARVIK_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (delay.count() >= 0) {
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start), WIFSIGNALED(status)};
}

// Kill points spread over a whole run of the command, measured on the spot.
std::vector<std::chrono::microseconds> kill_points(const std::vector<std::string>& args, int n) {
    const auto full = run_killed(args, std::chrono::microseconds(-1)).ran;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<long long> pick(0, full.count() * 11 / 10);
    std::vector<std::chrono::microseconds> out;
    for (int i = 0; i < n; ++i) out.emplace_back(pick(rng));
    return out;
}

std::vector<std::string> temporaries(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().string());
    return out;
}

std::string module_source(int i, int functions) {
    std::string s;
    for (int f = 0; f < functions; ++f)
        s += "def f" + std::to_string(i) + "_" + std::to_string(f) + "(x):\n    return x + " + std::to_string(f) + "\n\n";
    return s;
}

// Six syncs of registered modules and six of new ones, all at once: every edit and every new
// module is on disk afterwards, each under its own number.
TEST(CliState, ConcurrentSyncsLoseNothingAndNeverShareANumber) {
    testing::TempProject tp;
    const int n = 6;
    for (int i = 0; i < n; ++i) {
        tp.write("old" + std::to_string(i) + ".py", "def f():\n    pass\n");
        ASSERT_EQ(cli({"sync", tp.root(), tp.path("old" + std::to_string(i) + ".py")}).exit_code, 0);
    }
    for (int i = 0; i < n; ++i) {
        tp.write("old" + std::to_string(i) + ".py", "def f():\n    pass\n\ndef g():\n    pass\n");
        tp.write("new" + std::to_string(i) + ".py", "def h():\n    pass\n");
    }
    std::vector<std::thread> runs;
    std::atomic<int> failures{0};
    for (int i = 0; i < n; ++i)
        for (const char* stem : {"old", "new"})
            runs.emplace_back([&, i, stem] {
                auto r = cli({"sync", tp.root(), tp.path(stem + std::to_string(i) + ".py")});
                if (r.exit_code != 0) ++failures;
            });
    for (auto& t : runs) t.join();
    EXPECT_EQ(failures, 0);
    const Json reg = registry(tp);
    std::set<std::string> ids;
    for (int i = 0; i < n; ++i) {
        const Json& old = reg["modules"]["old" + std::to_string(i) + ".py"];
        EXPECT_TRUE(old["functions"].contains("g")) << i;
        const std::string key = "new" + std::to_string(i) + ".py";
        ASSERT_TRUE(reg["modules"].contains(key)) << key;
    }
    for (const auto& [key, rec] : reg["modules"].items()) ids.insert(rec["id"].get<std::string>());
    EXPECT_EQ(ids.size(), 2u * n);
    EXPECT_EQ(reg["counters"]["next_module"], 2 * n + 1);
    EXPECT_EQ(reg["log"].size(), n * 2 /*added M, F*/ + n /*added g*/ + n * 2 /*added M, F*/);
}

TEST(CliState, AFailedRegistryWriteFailsTheCommand) {
    testing::TempProject tp;
    tp.write("app.py", "def f():\n    pass\n");
    fs::create_directories(tp.path("designations.json"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"sync", tp.root(), tp.path("app.py")}, {"scan", tp.root()},
          {"iteration", tp.root(), tp.path("app.py")}}) {
        auto r = cli(args);
        EXPECT_EQ(r.exit_code, 1) << args[0] << ": " << r.out << r.err;
        EXPECT_NE(r.err.find("designations.json was not written: "), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out, "") << args[0];
    }
}

// graph, layout, recall and linemap only read: a damaged registry is reported and left alone.
TEST(CliState, ReadOnlyCommandsDoNotSetADamagedRegistryAside) {
    testing::TempProject tp;
    tp.write("app.py", "def f():\n    pass\n");
    tp.write("designations.json", "{\"project\": ");
    auto corrupt_copies = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(tp.root()))
            if (e.path().filename().string().rfind("designations.json.corrupt_", 0) == 0) ++n;
        return n;
    };
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"graph", tp.root()}, {"layout", tp.root()}, {"recall", tp.root(), "app.py", "f"},
          {"linemap", tp.root(), tp.path("app.py")}}) {
        auto r = cli(args);
        EXPECT_NE(r.err.find("designations.json is DAMAGED ("), std::string::npos) << args[0] << ": " << r.err;
        EXPECT_EQ(corrupt_copies(), 0) << args[0];
    }
    EXPECT_EQ(tp.read("designations.json"), "{\"project\": ");
    EXPECT_EQ(cli({"sync", tp.root(), tp.path("app.py")}).exit_code, 0);
    EXPECT_EQ(corrupt_copies(), 1);
}

// scan: one vanished module to mark deleted and twenty new ones to register, killed at random
// points. The registry is the old file or the whole new one, never deletions without additions.
TEST(CliState, KilledScansLeaveTheOldOrTheNewRegistry) {
    testing::TempProject tp;
    tp.write("gone.py", "def g():\n    pass\n");
    ASSERT_EQ(cli({"sync", tp.root(), tp.path("gone.py")}).exit_code, 0);
    fs::remove(tp.path("gone.py"));
    for (int i = 0; i < 20; ++i) tp.write("pkg/m" + std::to_string(i) + ".py", module_source(i, 200));
    const std::string old = tp.read("designations.json");
    auto is_new = [&](const Json& reg) {
        if (!reg["modules"]["gone.py"]["deleted"].get<bool>()) return false;
        for (int i = 0; i < 20; ++i)
            if (!reg["modules"].contains("pkg/m" + std::to_string(i) + ".py")) return false;
        return true;
    };
    int olds = 0, news = 0;
    for (auto delay : kill_points({"scan", tp.root()}, 30)) {
        common::atomic_write(tp.path("designations.json"), old);
        run_killed({"scan", tp.root()}, delay);
        const std::string now = tp.read("designations.json");
        if (now == old) {
            ++olds;
            continue;
        }
        Json reg;
        ASSERT_NO_THROW(reg = common::parse_json(now)) << "torn registry after a kill at " << delay.count() << " us";
        EXPECT_TRUE(is_new(reg)) << "partial scan recorded after a kill at " << delay.count() << " us";
        ++news;
    }
    std::cout << "[ killed scans ] old " << olds << ", new " << news << "\n";
    // The next open clears what the killed runs left behind.
    project_model::DesignationManager reopen(tp.root());
    EXPECT_EQ(temporaries(tp.root()), std::vector<std::string>{});
}

// iteration: killed at random points, every iteration that exists has its complete registry
// copy holding its log entry, and no copy is ever cut short.
TEST(CliState, KilledIterationsNeverLeaveAnIterationWithoutItsRegistryCopy) {
    testing::TempProject tp;
    tp.write("app.py", module_source(0, 300));
    ASSERT_EQ(cli({"sync", tp.root(), tp.path("app.py")}).exit_code, 0);
    const std::regex iteration_name(R"(app_(\d+)_\d{8}-\d{6}\.py)");
    int made = 0;
    for (auto delay : kill_points({"iteration", tp.root(), tp.path("app.py")}, 30)) {
        made += !run_killed({"iteration", tp.root(), tp.path("app.py")}, delay).killed;
        ASSERT_NO_THROW(registry(tp));
        if (!fs::exists(tp.path("iterations"))) continue;
        for (const auto& e : fs::directory_iterator(tp.path("iterations"))) {
            const std::string name = e.path().filename().string();
            if (name.find(".tmp") != std::string::npos) continue;  // a killed run's leftover
            if (name.size() > 5 && name.substr(name.size() - 5) == ".json") {
                Json copy;
                ASSERT_NO_THROW(copy = common::parse_json(common::read_text_file(e.path().string()).value())) << name;
                continue;
            }
            ASSERT_TRUE(std::regex_match(name, iteration_name)) << name;
            EXPECT_EQ(common::read_text_file(e.path().string()).value(), module_source(0, 300)) << name;
            const std::string copy_path = (e.path().parent_path() / (e.path().stem().string() + ".json")).string();
            auto copy = common::read_text_file(copy_path);
            ASSERT_TRUE(copy) << "iteration without its registry copy: " << name;
            const Json reg = common::parse_json(*copy);
            bool logged = false;
            for (const Json& entry : reg["log"]) logged = logged || (entry["action"] == "iteration" && entry["name"] == name);
            EXPECT_TRUE(logged) << name;
        }
    }
    std::cout << "[ killed iterations ] completed " << made << " of 30\n";
    // The next run clears the leftovers of the killed ones, beside the registry and the copies.
    ASSERT_EQ(cli({"iteration", tp.root(), tp.path("app.py")}).exit_code, 0);
    EXPECT_EQ(temporaries(tp.root()), std::vector<std::string>{});
}

// tarvik-cli run with the kill shim preloaded: killed just before its `step`th rename, unlink,
// link or mkdir (see support/kill_shim), or run to its end when it takes fewer steps.
common::ProcessResult run_killed_at_step(const std::vector<std::string>& args, int step) {
    common::ProcessRequest req;
    req.program = TARVIK_CLI_PATH;
    req.args = args;
    req.timeout_ms = 60000;
    req.env["LD_PRELOAD"] = TARVIK_KILL_SHIM_PATH;
    req.env["TARVIK_TEST_KILL_AT_STEP"] = std::to_string(step);
    return common::run_process(req);
}

// What the iterations of app.py amount to on disk: every iteration has its registry copy and
// its entry in designations.json, every copy its iteration, every entry its files, and no
// number is taken twice. Empty when all holds, else what does not.
std::vector<std::string> iteration_faults(const testing::TempProject& tp) {
    std::vector<std::string> faults;
    const std::regex iteration_name(R"(app_(\d+)_\d{8}-\d{6}\.py)");
    std::set<std::string> files;
    if (fs::exists(tp.path("iterations")))
        for (const auto& e : fs::directory_iterator(tp.path("iterations"))) {
            const std::string name = e.path().filename().string();
            if (name.find(".tmp") == std::string::npos) files.insert(name);  // temporaries are no trace
        }
    std::set<std::string> logged;
    const Json reg = registry(tp);
    for (const Json& entry : reg["log"])
        if (entry["action"] == "iteration") logged.insert(entry["name"].get<std::string>());
    std::set<std::string> numbers;
    for (const std::string& name : files) {
        std::smatch m;
        if (name.size() > 5 && name.substr(name.size() - 5) == ".json") {
            if (!files.count(name.substr(0, name.size() - 5) + ".py")) faults.push_back("a registry copy without its iteration: " + name);
            continue;
        }
        if (!std::regex_match(name, m, iteration_name)) {
            faults.push_back("a stray file: " + name);
            continue;
        }
        if (!numbers.insert(m[1].str()).second) faults.push_back("a number taken twice: " + name);
        const std::string stem = name.substr(0, name.size() - 3);
        if (!files.count(stem + ".json")) faults.push_back("an iteration without its registry copy: " + name);
        if (!logged.count(name)) faults.push_back("an iteration without its log entry: " + name);
    }
    for (const std::string& name : logged)
        if (!files.count(name)) faults.push_back("a log entry without its iteration: " + name);
    return faults;
}

// iteration, killed before each of its steps in turn: the next scan (as opening the project)
// or iteration finds the killed one complete or takes back every trace of it, and the next
// iteration's number is new.
TEST(CliState, IterationsKilledAtEachStepAreAllOrNothing) {
    testing::TempProject tp;
    tp.write("app.py", module_source(0, 3));
    ASSERT_EQ(cli({"sync", tp.root(), tp.path("app.py")}).exit_code, 0);
    int killed = 0;
    for (int step = 1;; ++step) {
        const auto r = run_killed_at_step({"iteration", tp.root(), tp.path("app.py")}, step);
        if (!r.crashed) {
            ASSERT_EQ(r.exit_code, 0) << r.err;
            break;
        }
        ASSERT_EQ(r.exit_code, SIGKILL);
        ++killed;
        ASSERT_EQ(cli({"scan", tp.root()}).exit_code, 0);
        EXPECT_EQ(iteration_faults(tp), std::vector<std::string>{}) << "after a kill at step " << step << " and a scan";
        const auto next = cli({"iteration", tp.root(), tp.path("app.py")});
        ASSERT_EQ(next.exit_code, 0) << "after a kill at step " << step << ": " << next.err;
        EXPECT_EQ(iteration_faults(tp), std::vector<std::string>{}) << "after a kill at step " << step;
        ASSERT_LT(step, 100) << "the command never completed";
    }
    EXPECT_GE(killed, 4) << "the copies, the registry and the note each take a step";
    EXPECT_EQ(iteration_faults(tp), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(tp.path(".iteration_pending.json")));
}

// evolution undo: killed at random points, the log and its history end both old or both new
// (the next open finishes a step the kill interrupted), and no redo state is lost.
TEST(CliState, KilledUndosLeaveLogAndHistoryTogether) {
    testing::TempProject tp;
    {
        agents::EvolutionLog log(tp.root());
        for (int i = 0; i < 25; ++i) log.append(Json{{"job", "step " + std::to_string(i)}, {"reason", std::string(3000, 'r')}});
    }
    const std::string log_path = tp.path("agents/evolution.json"), history_path = tp.path("agents/evolution_history.json");
    const std::string old_log = tp.read("agents/evolution.json"), old_history = tp.read("agents/evolution_history.json");
    const Json old_h = common::parse_json(old_history);
    const int old_cursor = old_h["cursor"];
    const std::size_t old_states = old_h["states"].size();
    int undone = 0;
    for (auto delay : kill_points({"evolution", tp.root(), "undo"}, 30)) {
        common::atomic_write(log_path, old_log);
        common::atomic_write(history_path, old_history);
        fs::remove(tp.path("agents/.evolution_pending.json"));
        run_killed({"evolution", tp.root(), "undo"}, delay);
        agents::EvolutionLog reopened(tp.root());
        ASSERT_EQ(reopened.states.size(), old_states) << "a state was lost or added after a kill at " << delay.count();
        ASSERT_TRUE(reopened.cursor == old_cursor || reopened.cursor == old_cursor - 1) << reopened.cursor;
        EXPECT_TRUE(agents::json_equal(reopened.entries, reopened.states[static_cast<std::size_t>(reopened.cursor)]));
        EXPECT_TRUE(agents::json_equal(common::parse_json(tp.read("agents/evolution.json")), reopened.entries));
        undone += reopened.cursor == old_cursor - 1;
    }
    std::cout << "[ killed undos ] undone " << undone << " of 30\n";
}

// On a registry whose saves sit in the journal, linemap answers from the latest save and compact
// puts the saves into designations.json for readers of the file itself.
TEST(CliState, LinemapAndCompactSeeJournaledSaves) {
    testing::TempProject tp;
    for (int i = 0; i < 12; ++i) tp.write("pkg/m" + std::to_string(i) + ".py", module_source(i, 200));
    ASSERT_EQ(cli({"scan", tp.root()}).exit_code, 0);
    const std::string base = tp.read("designations.json");
    tp.write("pkg/m4.py", "def fresh():\n    return 1\n\n" + module_source(4, 200));
    ASSERT_EQ(cli({"sync", tp.root(), tp.path("pkg/m4.py")}).exit_code, 0);
    ASSERT_EQ(tp.read("designations.json"), base);
    auto map = cli({"linemap", tp.root(), tp.path("pkg/m4.py")});
    ASSERT_EQ(map.exit_code, 0) << map.err;
    // The function the save added, numbered after the module's 200.
    EXPECT_TRUE(std::regex_match(map.out.substr(0, map.out.find('\n')), std::regex("1\tP1M[0-9]+F201"))) << map.out.substr(0, 40);

    ASSERT_EQ(cli({"compact", tp.root()}).exit_code, 0);
    const Json on_disk = registry(tp);
    EXPECT_EQ(on_disk["modules"]["pkg/m4.py"]["functions"]["fresh"]["id"], "F201");
    EXPECT_EQ(cli({"linemap", tp.root(), tp.path("pkg/m4.py")}).out, map.out);
}

// A registry large enough that saves go to the journal, killed at random points of a save and of
// a full write (a scan that registers a module, which folds the journal in): every save that
// completed before is still there, the interrupted one is there whole or not at all, the
// registry loads without complaint beyond a torn journal line, and the next save works.
TEST(CliState, KilledJournaledSavesAndCompactionsLoseNoCompletedSave) {
    testing::TempProject tp;
    for (int i = 0; i < 12; ++i) tp.write("pkg/m" + std::to_string(i) + ".py", module_source(i, 200));
    ASSERT_EQ(cli({"scan", tp.root()}).exit_code, 0);
    ASSERT_TRUE(tp.exists(project_model::JOURNAL_FILE));
    const std::string base = tp.read("designations.json");
    auto edit = [&](int i, const std::string& name) {
        tp.write("pkg/m" + std::to_string(i) + ".py", module_source(i, 200) + "def " + name + "():\n    return 1\n");
    };
    edit(1, "kept");
    ASSERT_EQ(cli({"sync", tp.root(), tp.path("pkg/m1.py")}).exit_code, 0);  // a completed save
    EXPECT_TRUE(tp.read("designations.json") == base);
    const std::string journal = tp.read(project_model::JOURNAL_FILE);
    auto has = [](const Json& data, const std::string& key, const std::string& fn) {
        return data["modules"].contains(key) && data["modules"][key]["functions"].contains(fn);
    };
    // Each try starts from exactly the files of the completed save: same text, same inode, same
    // time. A replaced file would be a registry edited by hand, which the next save may rightly
    // rewrite in full.
    auto put_back = [](const std::string& path, const std::string& text, const struct stat& was) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        const timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct stat base_st {}, journal_st {};
    ASSERT_EQ(::stat(tp.path("designations.json").c_str(), &base_st), 0);
    ASSERT_EQ(::stat(tp.path(project_model::JOURNAL_FILE).c_str(), &journal_st), 0);
    auto restore = [&] {
        put_back(tp.path("designations.json"), base, base_st);
        put_back(tp.path(project_model::JOURNAL_FILE), journal, journal_st);
    };

    edit(2, "interrupted");
    int saved = 0;
    for (auto delay : kill_points({"sync", tp.root(), tp.path("pkg/m2.py")}, 25)) {
        restore();
        run_killed({"sync", tp.root(), tp.path("pkg/m2.py")}, delay);
        // Compared as a truth value: gtest's line diff of two large registries takes gigabytes.
        EXPECT_TRUE(tp.read("designations.json") == base) << "a save rewrote the registry after a kill at " << delay.count();
        project_model::DesignationManager dm(tp.root());
        ASSERT_EQ(dm.load_error, "");
        ASSERT_TRUE(has(dm.data, "pkg/m1.py", "kept")) << "completed save lost after a kill at " << delay.count();
        saved += has(dm.data, "pkg/m2.py", "interrupted");
        edit(3, "after");
        ASSERT_TRUE(dm.sync_module("pkg/m3.py", tp.read("pkg/m3.py")));
        project_model::DesignationManager again(tp.root());
        EXPECT_TRUE(has(again.data, "pkg/m3.py", "after")) << "a save after a kill at " << delay.count();
        EXPECT_EQ(again.journal_note, "");
    }
    std::cout << "[ killed saves ] saved " << saved << " of 25\n";

    tp.write("pkg/new.py", "def fresh():\n    pass\n");
    int folded = 0;
    for (auto delay : kill_points({"scan", tp.root()}, 25)) {
        restore();
        run_killed({"scan", tp.root()}, delay);
        Json on_disk;
        ASSERT_NO_THROW(on_disk = common::parse_json(tp.read("designations.json"))) << "torn registry after a kill at " << delay.count();
        project_model::DesignationManager dm(tp.root());
        ASSERT_EQ(dm.load_error, "");
        ASSERT_TRUE(has(dm.data, "pkg/m1.py", "kept")) << "completed save lost after a kill at " << delay.count();
        const bool registered = dm.data["modules"].contains("pkg/new.py");
        // What plain JSON readers see is never ahead of what the registry sees.
        if (on_disk["modules"].contains("pkg/new.py")) {
            EXPECT_TRUE(registered);
            EXPECT_TRUE(has(on_disk, "pkg/m1.py", "kept")) << "the fold-in dropped a journaled save";
            ++folded;
        }
    }
    std::cout << "[ killed fold-ins ] folded " << folded << " of 25\n";
}

}  // namespace
}  // namespace tarvik
