// Hostile project contents: registry files whose keys or numbers could reach outside the
// project or wrap, links that lead out of it, FIFOs in the place of modules and state files,
// a module with a byte-order mark; and the version manager's archives linked elsewhere.
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "project_model/designations.hpp"
#include "project_model/version_manager.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tarvik::project_model {
namespace {

using common::Json;
using testing::TempProject;

// Tests that feed hostile disk contents to DesignationManager, scan_is_noop and VersionManager
// inside throwaway TempProject folders. Each test runs a table of cases: a setup step or registry
// text, plus the fragment expected in the resulting error or refusal message. Every case gets a
// fresh project, so nothing a case leaves behind can reach the next one. The helpers count the
// ".corrupt_" copies that a damaged registry leaves behind, and make a single text edit that fails
// the test when its anchor is missing.
int count_corrupt_copies(const std::string& folder) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".corrupt_") != std::string::npos) ++n;
    return n;
}

// Records a failure if the anchor is absent but still returns the text. An edit that misses its
// anchor therefore leaves the good file, and that case's damage checks fail too.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// A registry written by the program itself, then edited as text the way a hostile or broken
// tool would: every edit must make the file count as damaged (set aside, fresh index), and the
// scan's quick check must not call it clean.
TEST(RegistryShape, OutsideKeysOutOfRangeNumbersAndDeepNestingAreDamage) {
    // The base text comes from the program's own writer, so every anchor below matches its exact
    // formatting. The project is gone when the block ends, but the text is kept.
    std::string good;
    {
        TempProject p;
        DesignationManager reg(p.root());
        ASSERT_TRUE(reg.sync_module("a.py", "class A:\n    def f(self):\n        pass\n"));
        good = p.read(DESIGNATIONS_FILE);
    }
    ASSERT_NE(good.find("\"a.py\": {"), std::string::npos);
    // With one module registered, the counter stands at 2, since the first module got M1. Both
    // lambdas copy good and make one edit to the copy.
    auto key = [&](const std::string& k) { return replace_once(good, "\"a.py\": {", "\"" + k + "\": {"); };
    auto counter = [&](const std::string& v) { return replace_once(good, "\"next_module\": 2", "\"next_module\": " + v); };
    // One "[" plus 200000 more gives 200001 openings, closed by 200001 "]". That is a balanced
    // array far past the 512-level limit the expected message names.
    std::string deep = "[";
    for (int i = 0; i < 200000; ++i) deep += "[";
    deep += std::string(200001, ']');

    struct Case {
        const char* what;
        std::string text;
        const char* problem;  // part of the DAMAGED message; "" for the clean control
    };
    // The first row is the unedited control, so a failure in any other row comes from its edit.
    // 18446744073709551615 does not fit a signed 64-bit number. INT64_MAX fits yet must still be
    // refused, as must 0 and -1. 4294967296 is 2^32.
    const std::vector<Case> cases = {
        {"the file as written", good, ""},
        {"absolute key", key("/etc/passwd"), "the key is not a path inside the project"},
        {"parent key", key("../outside.py"), "the key is not a path inside the project"},
        {"parent inside key", key("sub/../../outside.py"), "the key is not a path inside the project"},
        {"NUL in key", key("a\\u0000.py"), "the key is not a path inside the project"},
        {"empty key", key(""), "the key is not a path inside the project"},
        {"next_module 2^64-1", counter("18446744073709551615"), "\"next_module\" is out of range"},
        {"next_module INT64_MAX", counter("9223372036854775807"), "\"next_module\" is out of range"},
        {"next_module -1", counter("-1"), "\"next_module\" is out of range"},
        {"next_module 0", counter("0"), "\"next_module\" is out of range"},
        {"next_function huge", replace_once(good, "\"next_function\": 2", "\"next_function\": 4294967296"),
         "\"next_function\" is out of range"},
        {"negative revision", replace_once(good, "\"revision\": 0", "\"revision\": -1"), "\"revision\" is out of range"},
        {"deep outline", replace_once(good, "\"outline\": null", "\"outline\": " + deep), "nested deeper than 512 levels"},
    };
    for (const auto& c : cases) {
        TempProject p;
        p.write(DESIGNATIONS_FILE, c.text);
        // The module matches the registry's outline, so the control case can resolve its
        // designations without a resync.
        p.write("a.py", "class A:\n    def f(self):\n        pass\n");
        const bool clean = std::string(c.problem).empty();
        // The quick check may report nothing to do only for the clean file; each damaged text must
        // make it report work.
        EXPECT_EQ(scan_is_noop(p.root()), clean) << c.what;
        DesignationManager reg(p.root());
        if (clean) {
            EXPECT_EQ(reg.load_error, "") << c.what;
            // Class A and its method f are the first class and first function of module 1.
            EXPECT_EQ(reg.designation("a.py", {{"C", "A"}, {"F", "f"}})->designation, "P1M1C1F1") << c.what;
            continue;
        }
        // A damaged file gives this message prefix, exactly one set-aside copy and an empty module
        // map.
        EXPECT_NE(reg.load_error.find("designations.json is DAMAGED ("), std::string::npos) << c.what;
        EXPECT_NE(reg.load_error.find(c.problem), std::string::npos) << c.what << ": " << reg.load_error;
        EXPECT_EQ(count_corrupt_copies(p.root()), 1) << c.what;
        EXPECT_TRUE(reg.data["modules"].empty()) << c.what;
        // The fresh index numbers from 1 again and saves a readable file.
        ASSERT_TRUE(reg.sync_module("a.py", "def g():\n    pass\n")) << c.what;
        EXPECT_EQ(reg.designation("a.py", {})->designation, "P1M1") << c.what;
        // A second manager reloading the saved file proves the rewrite parses without error.
        EXPECT_EQ(DesignationManager(p.root()).load_error, "") << c.what;
    }
}

// Links out of the project, FIFOs and a byte-order mark, through the start-up scan and the
// registry's own load. None may hang, read outside the project or copy an outside file in.
TEST(HostileFiles, ScanAndRegistryStayInsideAndNeverBlock) {
    // This folder lies outside every project. The word "stolen" in its module is searched for in
    // the registry later, to catch outside text copied in.
    QTemporaryDir outside_dir;
    const fs::path outside = outside_dir.path().toStdString();
    const std::string outside_text = "def stolen():\n    return 'secret'\n";
    common::atomic_write((outside / "evil.py").string(), outside_text);

    struct Case {
        const char* what;
        std::function<void(TempProject&)> setup;
        // Compared as sorted lists, so the order in which keys are registered does not matter.
        std::vector<std::string> registered;  // module keys the scan registers
        const char* load_error;               // part of the registry's load error ("" for none)
    };
    // A link out of the project is not registered, while a link inside is registered under both
    // names. A FIFO module is skipped and a marked module is kept. A FIFO registry and a registry
    // linked out are refused with a message and are not treated as damage.
    const std::vector<Case> cases = {
        {"module linked out", [&](TempProject& p) { fs::create_symlink(outside / "evil.py", p.path("evil.py")); },
         {}, ""},
        {"module linked inside",
         [&](TempProject& p) {
             p.write("real.py", "x = 1\n");
             fs::create_symlink(p.path("real.py"), p.path("alias.py"));
         },
         {"real.py", "alias.py"}, ""},
        {"FIFO module", [&](TempProject& p) { ASSERT_EQ(::mkfifo(p.path("x.py").c_str(), 0600), 0); }, {}, ""},
        {"byte-order mark", [&](TempProject& p) { p.write("bom.py", "\xEF\xBB\xBF" "def f():\n    pass\n"); },
         {"bom.py"}, ""},
        {"FIFO registry", [&](TempProject& p) { ASSERT_EQ(::mkfifo(p.path(DESIGNATIONS_FILE).c_str(), 0600), 0); },
         {}, "designations.json refused (not a regular file"},
        {"registry linked out",
         [&](TempProject& p) {
             common::atomic_write((outside / "reg.json").string(), "{\"not\": \"a registry\"}");
             fs::create_symlink(outside / "reg.json", p.path(DESIGNATIONS_FILE));
         },
         {}, "designations.json refused (path leaves the project"},
    };
    for (const auto& c : cases) {
        TempProject p;
        c.setup(p);
        // Construction loads the registry. For the FIFO registry case it must return rather than
        // wait on a reader.
        DesignationManager reg(p.root());
        if (std::string(c.load_error).empty()) {
            EXPECT_EQ(reg.load_error, "") << c.what;
        } else {
            EXPECT_NE(reg.load_error.find(c.load_error), std::string::npos) << c.what << ": " << reg.load_error;
        }
        // A refused registry is not set aside, so no case may leave a .corrupt_ copy.
        EXPECT_EQ(count_corrupt_copies(p.root()), 0) << c.what;
        reg.reconcile();
        reg.reconcile_files();
        std::vector<std::string> keys;
        // Collects the module keys from the JSON object after both reconcile passes.
        for (auto it = reg.data["modules"].begin(); it != reg.data["modules"].end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        std::vector<std::string> want = c.registered;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(keys, want) << c.what;
        // An absent or unreadable registry reads as empty text, which passes this check.
        EXPECT_EQ(common::read_text_file(p.path(DESIGNATIONS_FILE)).value_or("").find("stolen"), std::string::npos) << c.what;
    }
    // The marked module keeps its mark on disk and has its definition registered at line 1.
    TempProject p;
    // Checked on its own so the designation and the bytes on disk can be asserted for this one
    // file.
    p.write("bom.py", "\xEF\xBB\xBF" "def f():\n    pass\n");
    DesignationManager reg(p.root());
    reg.reconcile_files();
    EXPECT_EQ(reg.designation("bom.py", {{"F", "f"}})->designation, "P1M1F1");
    // Registering the module must not rewrite it, so the three mark bytes stay at its start.
    EXPECT_EQ(p.read("bom.py").substr(0, 3), "\xEF\xBB\xBF");
    // The outside module must read back unchanged after every case above.
    EXPECT_EQ(common::read_text_file((outside / "evil.py").string()), outside_text);
}

// The archives write only inside the project, and unfreeze only ever changes a regular file.
TEST(VersionManagerHostile, ArchivesLinkedOutAndNonRegularTargetsAreRefused) {
    struct Case {
        const char* what;
        // Setup gets the outside folder so it can link archives or sources to it.
        std::function<void(TempProject&, const fs::path& outside)> setup;
        std::function<void(VersionManager&, TempProject&)> op;
        const char* refusal;  // part of the VersionRefused message
    };
    // The first four cases point an archive folder, an archive subfolder or a source file outside
    // the project. The last three hand unfreeze a folder, a FIFO, or a link from originals/ back
    // to a project file.
    const std::vector<Case> cases = {
        {"originals linked out",
         [](TempProject& p, const fs::path& out) { fs::create_directory_symlink(out, p.path("originals")); },
         [](VersionManager& vm, TempProject& p) { vm.mark_original(p.path("a.py")); }, "path leaves the project"},
        {"iterations linked out",
         [](TempProject& p, const fs::path& out) { fs::create_directory_symlink(out, p.path("iterations")); },
         [](VersionManager& vm, TempProject& p) { vm.save_iteration(p.path("a.py")); }, "path leaves the project"},
        {"iterations subfolder linked out",
         [](TempProject& p, const fs::path& out) {
             p.write("pkg/b.py", "y = 2\n");
             fs::create_directories(p.path("iterations"));
             fs::create_directory_symlink(out, p.path("iterations/pkg"));
         },
         [](VersionManager& vm, TempProject& p) { vm.save_iteration(p.path("pkg/b.py")); }, "path leaves the project"},
        {"source linked out",
         [](TempProject& p, const fs::path& out) {
             common::atomic_write((out / "s.py").string(), "z = 3\n");
             fs::create_symlink(out / "s.py", p.path("s.py"));
         },
         [](VersionManager& vm, TempProject& p) { vm.mark_original(p.path("s.py")); }, "path leaves the project"},
        {"unfreeze a folder",
         [](TempProject& p, const fs::path&) { fs::create_directories(p.path("originals/pkg")); },
         [](VersionManager& vm, TempProject& p) { vm.unfreeze(p.path("originals/pkg")); }, "not a regular file"},
        {"unfreeze a FIFO",
         [](TempProject& p, const fs::path&) {
             fs::create_directories(p.path("originals"));
             ASSERT_EQ(::mkfifo(p.path("originals/f.py").c_str(), 0600), 0);
         },
         [](VersionManager& vm, TempProject& p) { vm.unfreeze(p.path("originals/f.py")); }, "not a regular file"},
        {"unfreeze a link out of the archive",
         [](TempProject& p, const fs::path&) {
             fs::create_directories(p.path("originals"));
             fs::create_symlink(p.path("a.py"), p.path("originals/a.py"));
         },
         [](VersionManager& vm, TempProject& p) { vm.unfreeze(p.path("originals/a.py")); }, "Not inside originals/"},
    };
    for (const auto& c : cases) {
        TempProject p;
        // A new outside folder per case means the count below sees only what this case wrote
        // there.
        QTemporaryDir outside_dir;
        const fs::path outside = outside_dir.path().toStdString();
        p.write("a.py", "x = 1\n");
        c.setup(p, outside);
        ::chmod(p.path("a.py").c_str(), 0640);
        VersionManager vm(p.root());
        // A case that does not throw keeps this text, so its failure output shows that no refusal
        // happened.
        std::string message = "<no refusal>";
        try {
            c.op(vm, p);
        } catch (const VersionRefused& e) {
            message = e.what();
        }
        EXPECT_NE(message.find(c.refusal), std::string::npos) << c.what << ": " << message;
        int written_outside = 0;
        for (const auto& e : fs::recursive_directory_iterator(outside))
            if (e.path().filename() != "s.py") ++written_outside;
        EXPECT_EQ(written_outside, 0) << c.what;
        struct stat st {};
        ::stat(p.path("a.py").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0640u) << c.what;
        // When a case has created originals/pkg, the refused unfreeze must leave it a directory
        // its owner can still enter.
        if (fs::is_directory(p.path("originals/pkg"))) {
            ::stat(p.path("originals/pkg").c_str(), &st);
            EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & S_IXUSR)) << c.what;
        }
    }
}

}  // namespace
}  // namespace tarvik::project_model
