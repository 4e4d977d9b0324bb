// tarvik-cli skeleton / splice / add / imports / focus / evolution, run as the real program.
#include "agents/evolution.hpp"
#include "common/process.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

common::ProcessResult cli(const std::vector<std::string>& args, const std::string& stdin_data = "") {
    return testing::run_cli(args, {.stdin_data = stdin_data});
}

const char* const MODULE = "import os\r\n\r\nclass A:\r\n    @dec\r\n    def m(self):\r\n        return 1\r\n\r\ndef f():\r\n    pass";

TEST(CliSurgery, SkeletonPrintsOneLinePerDefinition) {
    testing::TempProject p;
    auto r = cli({"skeleton", p.write("m.py", MODULE)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "A  \u00b7  class A  [lines 3-6]\n"
              "A.m  \u00b7  def m(self)  [lines 5-6]\n"
              "f  \u00b7  def f()  [lines 8-9]\n");
}

TEST(CliSurgery, SplicePrintsTheNewSourceAndLeavesTheFileAlone) {
    testing::TempProject p;
    const std::string file = p.write("m.py", MODULE);
    auto r = cli({"splice", file, "A.m", p.write("prop.py", "    def m(self):\n        return 2\n")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "import os\r\n\r\nclass A:\r\n    def m(self):\n        return 2\n\r\ndef f():\r\n    pass");
    EXPECT_EQ(p.read("m.py"), MODULE);

    auto refused = cli({"splice", file, "A.m", p.write("bad.py", "def n(self): pass")});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "tarvik-cli: proposal defines 'n', expected 'm'\n");

    auto syntax = cli({"splice", file, "f", p.write("syn.py", "def f(:\n")});
    EXPECT_EQ(syntax.exit_code, 1);
    EXPECT_NE(syntax.err.find("line 1"), std::string::npos) << syntax.err;
}

TEST(CliSurgery, AddAtModuleAndClassScope) {
    testing::TempProject p;
    const std::string file = p.write("m.py", "class A:\n    x = 1\n");
    const std::string prop = p.write("prop.py", "def g(self):\n    return 3\n");
    auto mod = cli({"add", file, "", prop});
    ASSERT_EQ(mod.exit_code, 0) << mod.err;
    EXPECT_EQ(mod.out, "class A:\n    x = 1\n\n\ndef g(self):\n    return 3\n");
    auto cls = cli({"add", file, "A", prop});
    ASSERT_EQ(cls.exit_code, 0) << cls.err;
    EXPECT_EQ(cls.out, "class A:\n    x = 1\n\n    def g(self):\n        return 3\n");
    auto missing = cli({"add", file, "B", prop});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "tarvik-cli: class 'B' not found\n");
}

TEST(CliSurgery, ImportsReportsEachInsertedLine) {
    testing::TempProject p;
    const std::string file = p.write("m.py", "\"\"\"Doc.\"\"\"\nx = 1\n");
    auto r = cli({"imports", file, "import sys", "x = 2", "from a import b", "import sys"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "\"\"\"Doc.\"\"\"\nimport sys\nfrom a import b\nimport sys\nx = 1\n");
    EXPECT_EQ(r.err, "inserted: import sys\ninserted: from a import b\ninserted: import sys\n");
}

TEST(CliSurgery, FocusPrintsTheChainOrNothing) {
    testing::TempProject p;
    const std::string file = p.write("m.py", MODULE);
    auto r = cli({"focus", file, p.write("tb.txt", "Traceback:\n  File \"m.py\", line 6, in m\n")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "A.m\n");
    auto none = cli({"focus", file, "-"}, "  File \"m.py\", line 1, in <module>\n");
    ASSERT_EQ(none.exit_code, 0) << none.err;
    EXPECT_EQ(none.out, "");
}

TEST(CliSurgery, EvolutionUndoRedoAndPitfalls) {
    testing::TempProject p;
    {
        agents::EvolutionLog log(p.root());
        log.append({{"designation", "main.py"}, {"verdict", "fail"}, {"verdict_reason", "no main guard"}});
        log.append({{"designation", "main.py"}, {"verdict", "pass"}});
    }
    auto pit = cli({"evolution", p.root(), "pitfalls", "main.py"});
    ASSERT_EQ(pit.exit_code, 0) << pit.err;
    EXPECT_EQ(pit.out, "- no main guard\n");

    auto undo = cli({"evolution", p.root(), "undo"});
    ASSERT_EQ(undo.exit_code, 0) << undo.err;
    EXPECT_EQ(undo.out, "Restored 1 evolution entries\n");
    auto redo = cli({"evolution", p.root(), "redo"});
    EXPECT_EQ(redo.out, "Reapplied 2 evolution entries\n");
    auto again = cli({"evolution", p.root(), "redo"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "tarvik-cli: Nothing to redo\n");
}

TEST(CliSurgery, BadUsageExitsTwoWithOneLine) {
    testing::TempProject p;
    const std::string file = p.write("m.py", "x = 1\n");
    const std::vector<std::vector<std::string>> cases = {
        {"skeleton"},
        {"skeleton", p.path("missing.py")},
        {"splice", file, "f"},
        {"add", file, "", p.path("missing.py")},
        {"imports", file},
        {"focus", file},
        {"evolution", p.root(), "sideways"},
        {"evolution", p.root(), "pitfalls"},
        {"evolution", p.root(), "undo", "extra"},
        {"evolution", p.path("nowhere"), "undo"},
    };
    for (const auto& args : cases) {
        auto r = cli(args);
        EXPECT_EQ(r.exit_code, 2) << args[0] << " " << args.size();
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("tarvik-cli: ", 0), 0u) << r.err;
    }
}

}  // namespace
}  // namespace tarvik
