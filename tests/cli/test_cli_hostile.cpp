// tarvik-cli on hostile input: oversized modules and proposals, a registry whose keys lead
// outside the project (for readers and for sync), a FIFO in the registry's place, unfreeze on
// a folder.
#include "common/json_io.hpp"
#include "common/process.hpp"
#include "project_model/designations.hpp"
#include "project_model/registry_journal.hpp"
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

// A module just over the limit is left out of the scan as sync refuses it, on the full scan and
// on the quick check that finds nothing else to do, and the user is told each time.
TEST(CliHostile, ScanLeavesModulesOverTheSizeLimitUnreadAndSaysSo) {
    testing::TempProject p;
    p.write("small.py", "def f():\n    pass\n");
    // Cheap to parse, so the scan that reads it anyway is quick: the size alone must decide.
    const std::string big = "def huge():\n    pass\n# " + std::string(9u << 20, 'x') + "\n";
    p.write("pkg/big.py", big);
    const std::string note = "tarvik-cli: designations: not scanned: pkg/big.py is too large (" +
                             std::to_string(big.size()) + " bytes; the limit is 8 MB)\n";
    auto r = cli({"scan", p.root()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, note);
    EXPECT_EQ(r.out, "designations: registered new module: small.py\n");
    const auto reg = common::parse_json(p.read("designations.json"));
    EXPECT_TRUE(reg["modules"].contains("small.py"));
    EXPECT_FALSE(reg["modules"].contains("pkg/big.py"));

    r = cli({"scan", p.root()});  // nothing left to do
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, note);
    EXPECT_EQ(r.out, "");
}

std::string module_source(int i, int functions) {
    std::string s;
    for (int f = 0; f < functions; ++f)
        s += "def f" + std::to_string(i) + "_" + std::to_string(f) + "(x):\n    return x + " + std::to_string(f) + "\n\n";
    return s;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A registry whose module keys lead outside the project is damaged for sync as it is for scan and
// every reader, whichever way the sync reads it: the small registry it splices, the large one
// whose journal indexes it, a journal line it would otherwise skip unread. The keys are never
// kept, and the save made now is not lost behind them.
TEST(CliHostile, SyncRefusesToKeepKeysThatLeadOutsideTheProject) {
    struct Case {
        const char* what;
        bool large;           // saves go to the journal
        std::string key;      // planted in place of "pkg/m1.py"
        bool in_journal;      // planted as a journal line instead
        std::string message;  // what sync says on standard error
    };
    const std::string damaged = "designations.json is DAMAGED (module \"";
    const std::vector<Case> cases = {
        {"small registry, relative key", false, "../outside/secret.py", false, damaged + "../outside/secret.py\": the key is not a path inside the project)"},
        {"small registry, absolute key", false, "/etc/secret.py", false, damaged + "/etc/secret.py\": the key is not a path inside the project)"},
        {"journaled registry, relative key", true, "../outside/secret.py", false, damaged + "../outside/secret.py\""},
        {"journal line, relative key", true, "../outside/secret.py", true, "designations.journal: a record is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempProject p;
        const int modules = c.large ? 12 : 2;
        for (int i = 0; i < modules; ++i) p.write("pkg/m" + std::to_string(i) + ".py", module_source(i, c.large ? 200 : 2));
        ASSERT_EQ(cli({"scan", p.root()}).exit_code, 0);
        ASSERT_EQ(p.exists(project_model::JOURNAL_FILE), c.large);
        const std::string registry_path = p.path("designations.json"), journal_path = p.path(project_model::JOURNAL_FILE);
        if (c.in_journal) {
            const auto j = project_model::read_journal(journal_path);
            project_model::JournalRecord r;
            r.key = c.key;
            r.record = common::Json{{"id", "M99"}, {"deleted", false}, {"classes", common::Json::object()},
                                    {"functions", common::Json::object()}};
            r.next_module = 13;
            r.log_from = j.header->log_count;
            project_model::append_journal_record(journal_path, j.sound_end, r);
        } else {
            const std::string text = replaced(p.read("designations.json"), "\"pkg/m1.py\"", common::dump_json(common::Json(c.key), -1));
            p.write("designations.json", text);
            if (c.large) {
                // The index a writer would have made for this very file.
                const auto reg = common::parse_json(text);
                auto header = project_model::index_registry_text(text, common::FileSignature::of(registry_path),
                                                                 reg["log"].size(), reg["counters"]["next_module"].get<long long>());
                ASSERT_TRUE(header);
                project_model::write_journal_header(journal_path, *header);
            }
        }
        p.write("pkg/m0.py", module_source(0, 2) + "def saved_now():\n    pass\n");
        const auto r = cli({"sync", p.root(), p.path("pkg/m0.py")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // What every reader sees afterwards: the save, and no trace of the key.
        project_model::DesignationManager after(p.root(), project_model::RegistryAccess::ReadOnly);
        EXPECT_EQ(after.load_error, "");
        EXPECT_FALSE(after.data["modules"].contains(c.key));
        EXPECT_TRUE(after.data["modules"]["pkg/m0.py"]["functions"].contains("saved_now"));
        EXPECT_EQ(p.read("designations.json").find(c.key.substr(1)), std::string::npos);
        EXPECT_EQ(p.read(project_model::JOURNAL_FILE).find(c.key.substr(1)), std::string::npos);
    }
}

}  // namespace
}  // namespace tarvik
