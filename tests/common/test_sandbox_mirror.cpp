// The gates' kept copy of the registered modules: after anything a run or the project did, a
// staging must give exactly what a fresh copy would, without copying what did not change.
#include "common/sandbox_mirror.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

namespace fs = std::filesystem;
using namespace tarvik::common;
using tarvik::testing::TempProject;

namespace {

// Reads the whole file in binary mode, so the listing compares exact bytes.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry under the folder: files with their bytes, folders and links marked as such.
std::map<std::string, std::string> listing(const fs::path& root) {
    // Keys are paths relative to the root, and a sorted map makes two listings equal regardless of
    // the order the walk visits entries in.
    std::map<std::string, std::string> out;
    // By default the walk does not follow directory links, so a link that points out of the copy
    // shows up as "<link>" and nothing behind it is read.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string key = fs::relative(it->path(), root).generic_string();
        if (it->is_symlink()) out[key] = "<link>";
        else if (it->is_directory()) out[key] = "<dir>";
        else out[key] = slurp(it->path());
    }
    return out;
}

struct MirrorTest : ::testing::Test {
    TempProject p;
    TempProject outside;
    // "../escape.py" leaves the project and "gone.py" was never written; fresh() holds neither, so
    // a staging must drop both without failing.
    std::vector<std::string> modules{"app.py", "pkg/mod.py", "pkg/deep/leaf.py", "../escape.py", "gone.py"};
    SandboxMirror mirror{"tarvik_mirrortest_"};

    void SetUp() override {
        p.write("app.py", "import pkg.mod\n");
        p.write("pkg/mod.py", "def value():\n    return 1\n");
        p.write("pkg/deep/leaf.py", "LEAF = 1\n");
        outside.write("secret.py", "SECRET = 1\n");
    }
    std::string stage(const std::optional<std::string>& candidate = "def value():\n    return 2\n", bool omit = false) {
        return mirror.stage(module_files(p.root(), modules), "pkg/mod.py", candidate, omit);
    }
    // What a fresh copy holds for the same staging.
    std::map<std::string, std::string> fresh(const std::string& candidate = "def value():\n    return 2\n") {
        // The candidate replaces the target's contents, and parent folders appear as "<dir>"
        // entries.
        return {{"app.py", p.read("app.py")}, {"pkg", "<dir>"}, {"pkg/mod.py", candidate},
                {"pkg/deep", "<dir>"}, {"pkg/deep/leaf.py", p.read("pkg/deep/leaf.py")}};
    }
};

TEST_F(MirrorTest, CopiesOnceThenOnlyWhatChanged) {
    const fs::path root = stage();
    EXPECT_EQ(listing(root), fresh());
    // Three files are written (app.py, the candidate and leaf.py); the counts of 4 and 5 further
    // down show that a changed project file and a changed candidate each cost one write.
    EXPECT_EQ(mirror.copies(), 3u);
    // The copy keeps the project file's modification time.
    EXPECT_EQ(fs::last_write_time(root / "app.py"), fs::last_write_time(p.path("app.py")));

    // Each staging reuses the same folder, so the returned path stays the same.
    EXPECT_EQ(stage(), root.string());
    EXPECT_EQ(mirror.copies(), 3u) << "nothing changed, nothing copied";

    p.write("pkg/deep/leaf.py", "LEAF = 22\n");  // the project moved on
    EXPECT_EQ(listing(stage()), fresh());
    EXPECT_EQ(mirror.copies(), 4u);

    EXPECT_EQ(listing(stage("def value():\n    return 3\n")), fresh("def value():\n    return 3\n"));
    EXPECT_EQ(mirror.copies(), 5u);

    // Left out: the target, and a module no longer registered.
    modules = {"app.py", "pkg/mod.py"};
    // With the target omitted and only app.py registered, the staging removes pkg and everything
    // under it.
    EXPECT_EQ(listing(stage(std::nullopt, true)), (std::map<std::string, std::string>{{"app.py", p.read("app.py")}}));
    // Without a candidate the target is the project's own file.
    modules = {"pkg/mod.py"};
    // The pkg folder that the previous staging removed is created again for the target.
    EXPECT_EQ(listing(stage(std::nullopt)),
              (std::map<std::string, std::string>{{"pkg", "<dir>"}, {"pkg/mod.py", p.read("pkg/mod.py")}}));

    // Releasing deletes the whole kept folder.
    mirror.release();
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(MirrorTest, WhateverARunDidIsUndone) {
    // Both strings are 15 bytes, so a check on size alone would not catch this rewrite.
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> runs = {
        {"rewrote a copy, same size", [](const fs::path& r) { std::ofstream(r / "app.py", std::ios::trunc) << "import pkg.xyz\n"; }},
        {"rewrote the candidate", [](const fs::path& r) { std::ofstream(r / "pkg/mod.py", std::ios::app) << "# x\n"; }},
        {"deleted a copy", [](const fs::path& r) { fs::remove(r / "pkg/deep/leaf.py"); }},
        {"left files and caches", [](const fs::path& r) {
             std::ofstream(r / "out.txt") << "result";
             fs::create_directories(r / "pkg/__pycache__");
             std::ofstream(r / "pkg/__pycache__/mod.cpython-311.pyc") << "pyc";
         }},
        {"turned a folder into a link out", [this](const fs::path& r) {
             // A later staging has to replace the link, not write through it; the check of outside
             // at the end confirms nothing reached that folder.
             fs::remove_all(r / "pkg/deep");
             fs::create_directory_symlink(outside.root(), r / "pkg/deep");
         }},
        {"turned a copy into a link out", [this](const fs::path& r) {
             fs::remove(r / "app.py");
             fs::create_symlink(outside.path("secret.py"), r / "app.py");
         }},
    };
    // Each case starts from a fresh staging, so whatever the previous case changed has already
    // been undone before the next run.
    for (const auto& [what, run] : runs) {
        const fs::path root = stage();
        run(root);
        EXPECT_EQ(listing(stage()), fresh()) << what;
    }
    EXPECT_EQ(listing(outside.root()), (std::map<std::string, std::string>{{"secret.py", "SECRET = 1\n"}}));
    // Only the copy received the candidate; the project's own module still returns 1.
    EXPECT_EQ(p.read("pkg/mod.py"), "def value():\n    return 1\n");
}

TEST_F(MirrorTest, ModulesOutsideTheProjectAreNeverCopied) {
    fs::create_symlink(outside.path("secret.py"), p.path("linked.py"));
    fs::create_directory_symlink(outside.root(), p.path("pkg/out"));
    modules = {"app.py", "linked.py", "pkg/out/secret.py", "/etc/hostname", "../escape.py"};
    std::set<std::string> keys;
    // A rejected module comes back with an empty path. Here that means the file link, the path
    // through the folder link, the absolute path and the path that climbs out of the project,
    // which leaves only app.py.
    for (const ModuleFile& f : module_files(p.root(), modules)) {
        if (!f.path.empty()) keys.insert(f.key);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"app.py"}));
    EXPECT_EQ(listing(stage()), (std::map<std::string, std::string>{{"app.py", p.read("app.py")}}));
}

}  // namespace
