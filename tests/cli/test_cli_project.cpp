// tarvik-cli scan / sync / linemap / original / unfreeze / iteration, run as the real program.
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/process.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace tarvik {
namespace {

using common::Json;

// Runs tarvik-cli as a separate process with these arguments, in the folder cwd when one is given;
// SyncAndLinemap depends on cwd so that "." and "m.py" are resolved from the project folder.
common::ProcessResult cli(const std::vector<std::string>& args, const std::string& cwd = "") {
    return testing::run_cli(args, {.cwd = cwd});
}

// Splits the text at newlines and sorts the lines, so that output whose order may vary can be
// compared. For example, "b\na\n" becomes {"a", "b"}; the trailing newline adds no empty line.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CliProject, ScanReportsWhatOpeningTheProjectWould) {
    testing::TempProject tp;
    tp.write("app.py", "def main():\n    pass\n");
    tp.write("pkg/util.py", "def u():\n    pass\n");
    tp.write("originals/app.py", "x = 1\n");
    auto r = cli({"scan", tp.root()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The file under originals/ is absent here: scan registers only the two project modules.
    EXPECT_EQ(sorted_lines(r.out), (std::vector<std::string>{"designations: registered new module: app.py",
                                                             "designations: registered new module: pkg/util.py"}));
    EXPECT_EQ(r.err, "");
    const std::string registry = tp.read("designations.json");

    r = cli({"scan", tp.root()});  // nothing changed: nothing printed, nothing written
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    // A byte-for-byte match shows that the second scan did not rewrite the registry.
    EXPECT_EQ(tp.read("designations.json"), registry);

    tp.write("pkg/util.py", "def u():\n    return 1\n");
    fs::remove(tp.path("app.py"));
    r = cli({"scan", tp.root()});
    EXPECT_EQ(r.out, "designations: stale (edited outside a checkpoint save): pkg/util.py\n");
    // A vanished module keeps its record and is flagged deleted rather than removed.
    EXPECT_EQ(common::parse_json(tp.read("designations.json"))["modules"]["app.py"]["deleted"], true);

    // Truncated JSON, to check how scan treats a damaged registry.
    tp.write("designations.json", "{\"modules\": ");
    r = cli({"scan", tp.root()});
    EXPECT_EQ(r.exit_code, 0);
    // After the damage, the registry starts over, so util.py is registered again; app.py is no
    // longer on disk and is not.
    EXPECT_EQ(r.out, "designations: registered new module: pkg/util.py\n");
    EXPECT_NE(r.err.find("designations.json is DAMAGED ("), std::string::npos) << r.err;
    // A single newline means the damage warning takes exactly one line of stderr.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

TEST(CliProject, SyncAndLinemap) {
    testing::TempProject tp;
    // CRLF line endings; linemap below still reports five lines, one per source line.
    tp.write("m.py", "class A:\r\n    def f(self):\r\n        pass\r\n\r\nx = 1\r\n");
    auto r = cli({"sync", ".", "m.py"}, tp.root());  // relative to the current folder
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "P1M1\n");
    r = cli({"linemap", tp.root(), tp.path("m.py")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "1\tP1M1C1\n2\tP1M1C1F1\n3\tP1M1C1F1\n4\tP1M1\n5\tP1M1\n");

    tp.write("m.py", "class A:\n    def f(self):\n        return 2\n");
    EXPECT_EQ(cli({"sync", tp.root(), tp.path("m.py")}).out, "P1M1\n");
    // Changing f's body is logged under f's designation with the (a) suffix, while sync still
    // prints only the module designation.
    EXPECT_EQ(common::parse_json(tp.read("designations.json"))["log"].back()["designation"], "P1M1C1F1(a)");

    tp.write("m.py", "class A:\n    def f(self:\n");
    r = cli({"sync", tp.root(), tp.path("m.py")});
    // A syntax error makes sync exit 1 with the parser's message.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tarvik-cli: syntax error in m.py: '(' was never closed (<unknown>, line 2)\n");
    r = cli({"linemap", tp.root(), tp.path("m.py")});
    EXPECT_EQ(r.exit_code, 1);
    // linemap still answers on unparsable source, mapping every line to the module, but exits 1.
    EXPECT_EQ(r.out, "1\tP1M1\n2\tP1M1\n");

    tp.write("new.py", "x = 1\n");
    r = cli({"linemap", tp.root(), tp.path("new.py")});  // not registered: no designations
    EXPECT_EQ(r.exit_code, 0);
    // Each line is printed with an empty designation after the tab.
    EXPECT_EQ(r.out, "1\t\n");
}

TEST(CliProject, VersionCommands) {
    testing::TempProject tp;
    tp.write("src/app.py", "def f():\n    pass\n");
    auto r = cli({"original", tp.root(), tp.path("src/app.py")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // original prints the path of the frozen copy, which mirrors the module's path under
    // originals/.
    EXPECT_EQ(r.out, tp.path("originals/src/app.py") + "\n");
    r = cli({"original", tp.root(), tp.path("src/app.py")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tarvik-cli: Already marked \xE2\x80\x94 a frozen original exists.\n");
    r = cli({"unfreeze", tp.root(), tp.path("originals/src/app.py")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, tp.path("originals/src/app.py") + "\n");
    // Unfreezing leaves the copy with mode 0644.
    EXPECT_EQ(fs::status(tp.path("originals/src/app.py")).permissions(), fs::perms(0644));

    r = cli({"iteration", tp.root(), tp.path("src/app.py")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string iteration, copy;
    // iteration prints two lines: the saved iteration file first, then its registry copy.
    std::getline(lines, iteration);
    std::getline(lines, copy);
    EXPECT_EQ(common::read_text_file(iteration).value(), "def f():\n    pass\n");
    EXPECT_EQ(fs::path(copy).parent_path(), fs::path(tp.path("iterations/src")));
    // The copy sits in iterations/src and shares the iteration's stem, which is how the pair is
    // matched by name.
    EXPECT_EQ(fs::path(copy).stem(), fs::path(iteration).stem());
    const Json reg = common::parse_json(tp.read("designations.json"));
    EXPECT_EQ(reg["log"].back()["action"], "iteration");
    EXPECT_EQ(reg["log"].back()["module"], "src/app.py");
    // The registry copy equals the registry as it stands after the iteration entry was logged.
    EXPECT_EQ(common::parse_json(common::read_text_file(copy).value()), reg);

    r = cli({"iteration", tp.root(), tp.path("originals/src/app.py")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tarvik-cli: Only project files outside originals/ and iterations/ can be saved as an iteration.\n");
    EXPECT_EQ(common::parse_json(tp.read("designations.json")), reg);  // a refusal logs nothing
    r = cli({"unfreeze", tp.root(), tp.path("src/app.py")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "tarvik-cli: Not inside originals/ \xE2\x80\x94 nothing to unfreeze.\n");
}

TEST(CliProject, BadInputIsOneLineAndExitTwo) {
    testing::TempProject tp, elsewhere;
    tp.write("a.py", "x = 1\n");
    tp.write("notes.txt", "x\n");
    elsewhere.write("b.py", "x = 1\n");
    // Each case is a usage error: a missing or extra argument, a path outside the project, a
    // non-.py file, a missing file, the filesystem root passed to unfreeze, a file passed as the
    // project, or an unknown command.
    const std::vector<std::vector<std::string>> cases = {
        {"scan"},
        {"scan", tp.root(), "extra"},
        {"scan", tp.path("missing")},
        {"sync", tp.root()},
        {"sync", tp.root(), elsewhere.path("b.py")},
        {"sync", tp.root(), tp.path("notes.txt")},
        {"sync", tp.root(), tp.path("missing.py")},
        {"linemap", tp.root(), elsewhere.path("b.py")},
        {"original", tp.root(), elsewhere.path("b.py")},
        {"unfreeze", tp.root(), "/"},
        {"iteration", tp.path("a.py"), tp.path("a.py")},
        {"no-such-command"},
    };
    for (const auto& args : cases) {
        auto r = cli(args);
        std::string shown;
        // Joins the arguments into readable text for the failure messages below.
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(r.exit_code, 2) << shown << r.err;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << r.err;
        // rfind with position 0 is a starts-with test for the program prefix.
        EXPECT_EQ(r.err.rfind("tarvik-cli: ", 0), 0u) << shown << r.err;
    }
    // None of the refused commands created a registry.
    EXPECT_FALSE(tp.exists("designations.json"));
}

// Several processes syncing modules of one project at once: the registry on disk is always a
// complete file (each process's last save wins; none is ever half-written).
TEST(CliProject, ConcurrentProcessesNeverTearTheRegistry) {
    testing::TempProject tp;
    for (int i = 0; i < 4; ++i) tp.write("m" + std::to_string(i) + ".py", "def f():\n    pass\n");
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, good{0};
    // Reads and parses the registry over and over while the syncs run; every parse that throws
    // counts as a torn file.
    std::thread reader([&] {
        while (!done) {
            auto text = common::read_text_file(tp.path("designations.json"));
            // The registry may not exist yet before the first save, so a failed read is skipped
            // rather than counted.
            if (!text) continue;
            try {
                common::parse_json(*text);
                ++good;
            } catch (...) {
                ++bad;
            }
        }
    });
    std::vector<std::thread> procs;
    std::atomic<int> failures{0};
    // Four threads each run five syncs of their own module one after another, so up to four
    // processes write the same registry at once.
    for (int i = 0; i < 4; ++i)
        procs.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round)
                if (cli({"sync", tp.root(), tp.path("m" + std::to_string(i) + ".py")}).exit_code != 0) ++failures;
        });
    for (auto& t : procs) t.join();
    // done is set only after every writer has joined, so the reader covers the whole time the
    // processes ran.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad, 0);
    // At least one good read shows that the reader actually saw the file while the writers were
    // running.
    EXPECT_GT(good, 0);
    // No temporary write file is left in the project root after all the runs.
    for (const auto& e : fs::directory_iterator(tp.root()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tarvik
