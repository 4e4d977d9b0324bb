// tarvik-cli apply: the review's rows, selections written as a checkpoint save, rejections
// recorded, and every refusal leaving FILE byte-for-byte as it was.
#include "common/json_io.hpp"
#include "common/process.hpp"
#include "support/cli_runner.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik {
namespace {

// Each call starts the real program as a fresh process, so nothing one run keeps in memory reaches
// the next.
common::ProcessResult cli(const std::vector<std::string>& args) { return testing::run_cli(args); }

// The disk copy uses CRLF line endings; every expected file below keeps CRLF even for lines taken
// from the LF product, so an apply keeps the disk file's line endings.
const char* const DISK =
    "import os\r\n\r\n\r\ndef helper():\r\n    return 1\r\n\r\n\r\ndef caller():\r\n    return os.sep\r\n";
// Against DISK, helper is unchanged, caller now returns fresh() instead of os.sep, and fresh is
// new. That gives exactly two rows: caller replaced with one line in and one out, and fresh added
// with two lines.
const char* const PRODUCT =
    "import os\n\n\ndef helper():\n    return 1\n\n\ndef caller():\n    return fresh()\n\n\ndef fresh():\n    return 2\n";

// The disk module sits inside the project and the product under out/. The constructor syncs the
// module so caller has a registry designation to show in the rows.
struct Project {
    testing::TempProject p;
    std::string file, product;
    Project() {
        file = p.write("pkg/m.py", DISK);
        product = p.write("out/m_product.py", PRODUCT);
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a
        // constructor.
        EXPECT_EQ(cli({"sync", p.root(), file}).exit_code, 0);
    }
};

// --list only reports: the module keeps its bytes and no evolution log is created.
TEST(CliApply, ListPrintsOneLinePerRowAndChangesNothing) {
    Project t;
    const auto r = cli({"apply", t.p.root(), t.file, t.product, "--list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // caller is registered (the designation of its registry record); fresh is new.
    EXPECT_EQ(r.out, "function caller P1M1F2 +1 -1 replaced\nfunction fresh - +2 -0 added\n");
    EXPECT_EQ(t.p.read("pkg/m.py"), DISK);
    EXPECT_FALSE(t.p.exists("agents/evolution.json"));
}

// Each case builds its own Project, so one case's writes or log entries never reach the next.
TEST(CliApply, AppliesTheChosenRowsAndRecordsTheRest) {
    struct Case {
        const char* name;
        std::vector<std::string> flags;
        int exit;
        std::string file;  // expected bytes; "" = unchanged
        std::string err;
    };
    // Both rows applied: the product's caller and fresh, written with the disk's CRLF endings.
    const std::string both = "import os\r\n\r\n\r\ndef helper():\r\n    return 1\r\n\r\n\r\ndef caller():\r\n    return fresh()\r\n\r\n\r\ndef fresh():\r\n    return 2\r\n";
    // Only fresh applied: DISK untouched, with fresh appended after two blank lines, so caller
    // still returns os.sep.
    const std::string fresh_only = std::string(DISK) + "\r\n\r\ndef fresh():\r\n    return 2\r\n";
    // Choosing caller alone fails because the new caller calls fresh, which exists only in the
    // product. Rejecting caller still applies fresh.
    const std::vector<Case> cases = {
        {"every row", {}, 0, both, ""},
        {"only the addition", {"--only", "fresh"}, 0, fresh_only, ""},
        {"rejecting the caller", {"--reject", "caller=keep the old path"}, 0, fresh_only, ""},
        {"a row that needs another", {"--only", "caller"}, 1, "", "needs row 'fresh'"},
        {"an unknown chain", {"--only", "nope"}, 1, "", "no row 'nope'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Project t;
        std::vector<std::string> args = {"apply", t.p.root(), t.file, t.product};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const auto r = cli(args);
        EXPECT_EQ(r.exit_code, c.exit) << r.err;
        // An empty expected file means the refusal left DISK as it was.
        EXPECT_EQ(t.p.read("pkg/m.py"), c.file.empty() ? std::string(DISK) : c.file);
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        // Failed cases end here; only successes print and sync the registry.
        if (c.exit != 0) continue;
        EXPECT_EQ(r.out, "P1M1\n");
        // The checkpoint save synced the registry: fresh has a designation now.
        const common::Json reg = common::parse_json(t.p.read("designations.json"));
        EXPECT_TRUE(reg["modules"]["pkg/m.py"]["functions"].contains("fresh")) << t.p.read("designations.json");
        // Only the rejection case writes agents/evolution.json. Its single entry splits the
        // --reject value at '=' into chain and reason.
        if (std::string(c.name) == "rejecting the caller") {
            const common::Json log = common::parse_json(t.p.read("agents/evolution.json"));
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0]["verdict"], "rejected");
            EXPECT_EQ(log[0]["designation"], "m.py");
            EXPECT_EQ(log[0]["rejected"][0], (common::Json{{"chain", "caller"}, {"reason", "keep the old path"}}));
        }
    }
}

TEST(CliApply, MergesWithTheBaseAndRefusesConflictsAndBadFiles) {
    Project t;
    // This base differs from the disk only in helper (return 0 against 1). helper counts as a
    // disk-only change and is kept, so the rows match the plain --list.
    const std::string base = t.p.write("out/base.py", "import os\n\n\ndef helper():\n    return 0\n\n\ndef caller():\n    return os.sep\n");
    // helper changed only on disk (kept without a question); nothing conflicts.
    auto merged = cli({"apply", t.p.root(), t.file, t.product, "--base", base, "--list"});
    EXPECT_EQ(merged.out, "function caller P1M1F2 +1 -1 replaced\nfunction fresh - +2 -0 added\n");

    // The disk's caller differs from the base too: a conflict, refused unless named.
    t.p.write("pkg/m.py", std::string(DISK) + "# tail\n");
    const std::string conflicted = t.p.write("out/base2.py", "import os\n\n\ndef helper():\n    return 1\n\n\ndef caller():\n    return None\n");
    const std::string disk = t.p.read("pkg/m.py");
    auto refused = cli({"apply", t.p.root(), t.file, t.product, "--base", conflicted});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("'caller' changed both on disk and in the product"), std::string::npos) << refused.err;
    EXPECT_EQ(t.p.read("pkg/m.py"), disk);
    // Naming caller takes the product's side of the conflict. fresh has to be named too, because
    // caller needs it.
    auto taken = cli({"apply", t.p.root(), t.file, t.product, "--base", conflicted, "--only", "caller,fresh"});
    EXPECT_EQ(taken.exit_code, 0) << taken.err;
    EXPECT_NE(t.p.read("pkg/m.py").find("return fresh()"), std::string::npos);

    // Bad input: a product that does not parse, a disk file that does not, a link out of the project.
    const std::string before = t.p.read("pkg/m.py");
    // A parse failure in either input exits 1 and leaves the module's bytes alone.
    auto bad_product = cli({"apply", t.p.root(), t.file, t.p.write("out/bad.py", "def x(:\n")});
    EXPECT_EQ(bad_product.exit_code, 1);
    EXPECT_NE(bad_product.err.find("the product does not parse (line 1)"), std::string::npos) << bad_product.err;
    EXPECT_EQ(t.p.read("pkg/m.py"), before);

    t.p.write("pkg/broken.py", "def y(:\n");
    auto bad_disk = cli({"apply", t.p.root(), t.p.path("pkg/broken.py"), t.product});
    EXPECT_EQ(bad_disk.exit_code, 1);
    EXPECT_NE(bad_disk.err.find("the file on disk does not parse (line 1)"), std::string::npos) << bad_disk.err;

    testing::TempProject outside;
    const std::string target = outside.write("x.py", DISK);
    // The link lives inside the project but points into another project. It is refused with exit
    // 2, and the target keeps its bytes.
    fs::create_symlink(target, t.p.path("pkg/link.py"));
    auto linked = cli({"apply", t.p.root(), t.p.path("pkg/link.py"), t.product});
    EXPECT_EQ(linked.exit_code, 2);
    EXPECT_EQ(outside.read("x.py"), DISK);
}

}  // namespace
}  // namespace tarvik
