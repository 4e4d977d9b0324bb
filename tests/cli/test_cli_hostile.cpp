// tarvik-cli on hostile input: oversized modules and proposals, a registry whose keys lead
// outside the project, a FIFO in the registry's place, unfreeze on a folder.
#include "common/process.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tarvik {
namespace {

common::ProcessResult cli(const std::vector<std::string>& args, const std::string& stdin_data = "") {
    return testing::run_cli(args, {.stdin_data = stdin_data});
}

TEST(CliHostile, RefusesOversizedOutsideAndSpecialInputs) {
    testing::TempProject p, elsewhere;
    const std::string big = p.write("big.py", std::string((8u << 20) + 1, '#'));
    const std::string small = p.write("m.py", "def f():\n    pass\n");
    const std::string huge_proposal = p.write("prop.py", "def f():\n    return 1\n" + std::string(1u << 20, '#'));
    const std::string secret = elsewhere.write("outside.py", "def f():\n    return 'SECRET-TEXT'\n");
    const std::string outside_key = "../" + fs::path(elsewhere.root()).filename().string() + "/outside.py";

    struct Case {
        const char* what;
        std::function<common::ProcessResult()> run;
        int exit_code;
        std::string err;  // expected part of standard error
    };
    const std::vector<Case> cases = {
        {"skeleton of a big module", [&] { return cli({"skeleton", big}); }, 1,
         big + " is too large (8388609 bytes; the limit is 8 MB)"},
        {"splice into a big module", [&] { return cli({"splice", big, "f", small}); }, 1, "the limit is 8 MB"},
        {"imports into a big module", [&] { return cli({"imports", big, "import os"}); }, 1, "the limit is 8 MB"},
        {"focus with big evidence on stdin",
         [&] { return cli({"focus", small, "-"}, std::string((8u << 20) + 10, 'x')); }, 1, "- is too large"},
        {"splice with a big proposal", [&] { return cli({"splice", small, "f", huge_proposal}); }, 1,
         "the limit is 1 MB"},
        {"sync of a big module", [&] { return cli({"sync", p.root(), big}); }, 1, "the limit is 8 MB"},
        {"recall through a key outside the project",
         [&] {
             p.write("designations.json",
                     "{\"project\": {}, \"counters\": {\"next_module\": 2}, \"modules\": {\"" + outside_key +
                         "\": {\"id\": \"M1\", \"functions\": {\"f\": {\"id\": \"F1\"}}}}, \"log\": []}");
             return cli({"recall", p.root(), outside_key, "f"});
         },
         1, "the key is not a path inside the project"},
        {"scan with a FIFO as the registry",
         [&] {
             fs::remove(p.path("designations.json"));
             EXPECT_EQ(::mkfifo(p.path("designations.json").c_str(), 0600), 0);
             return cli({"scan", p.root()});
         },
         0, "designations.json refused (not a regular file"},
        {"unfreeze a folder",
         [&] {
             fs::create_directories(p.path("originals/pkg"));
             return cli({"unfreeze", p.root(), p.path("originals/pkg")});
         },
         1, "not a regular file"},
    };
    for (const auto& c : cases) {
        const common::ProcessResult r = c.run();
        EXPECT_FALSE(r.timed_out) << c.what;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(r.out.find("SECRET-TEXT"), std::string::npos) << c.what;
    }
    struct stat st {};
    ::stat(p.path("originals/pkg").c_str(), &st);
    EXPECT_TRUE(st.st_mode & S_IXUSR) << "the folder stays usable";
    EXPECT_EQ(::stat(secret.c_str(), &st), 0);
}

}  // namespace
}  // namespace tarvik
