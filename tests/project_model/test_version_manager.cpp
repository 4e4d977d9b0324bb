// Frozen originals, unfreezing, numbered iterations and the registry copy beside them.
#include "common/atomic_file.hpp"
#include "project_model/designations.hpp"
#include "project_model/version_manager.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tarvik::project_model {
namespace {

using testing::TempProject;

// Returns the message of the VersionRefused that op throws, or a marker text when nothing is
// thrown. Any other exception type escapes and fails the test.
std::string refusal(const std::function<void()>& op) {
    try {
        op();
    } catch (const VersionRefused& e) {
        return e.what();
    }
    return "<no refusal>";
}

// Keeps only the nine permission bits, so modes compare as 0444 or 0644 without the file-type
// bits.
unsigned mode_of(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// The file is set to 0755 and backdated three hours before marking. That lets the checks tell that
// the frozen copy gets mode 0444 set rather than copied, while its modification time is carried
// over.
TEST(VersionManager, OriginalFreezesAndUnfreezes) {
    TempProject tp;
    const std::string file = tp.write("src/app.py", "print(1)\n");
    fs::permissions(file, fs::perms(0755), fs::perm_options::replace);
    const auto mtime = fs::last_write_time(file) - std::chrono::hours(3);
    fs::last_write_time(file, mtime);
    VersionManager vm(tp.root());
    EXPECT_FALSE(vm.is_active(file));

    // The original mirrors the file's project-relative path under originals/.
    const std::string orig = vm.mark_original(file);
    EXPECT_EQ(orig, tp.path("originals/src/app.py"));
    EXPECT_EQ(tp.read("originals/src/app.py"), "print(1)\n");
    EXPECT_EQ(mode_of(orig), 0444u);
    EXPECT_EQ(fs::last_write_time(orig), mtime);
    EXPECT_TRUE(vm.is_active(file));
    EXPECT_TRUE(vm.is_frozen(orig));
    EXPECT_TRUE(vm.in_archive(orig));
    // in_archive holds for the originals/ folder itself as well as for files inside it. The
    // archived copy is never active.
    EXPECT_TRUE(vm.in_archive(tp.path("originals")));
    EXPECT_FALSE(vm.is_active(orig));

    EXPECT_EQ(refusal([&] { vm.mark_original(file); }), "Already marked \xE2\x80\x94 a frozen original exists.");
    // Unfreezing turns 0444 into 0644 and leaves the file in the archive.
    vm.unfreeze(orig);
    EXPECT_EQ(mode_of(orig), 0644u);
    EXPECT_FALSE(vm.is_frozen(orig));
    EXPECT_TRUE(vm.in_archive(orig));
    // An unfrozen original still blocks a second marking.
    EXPECT_EQ(refusal([&] { vm.mark_original(file); }), "Already marked \xE2\x80\x94 a frozen original exists.");
    // Unfreezing a path outside originals/ is refused, and the message says why.
    EXPECT_EQ(refusal([&] { vm.unfreeze(file); }), "Not inside originals/ \xE2\x80\x94 nothing to unfreeze.");
}

TEST(VersionManager, WhatCanBeVersioned) {
    TempProject tp;
    tp.write("a.py", "x\n");
    tp.write("originals/b.py", "x\n");
    tp.write("iterations/c_1_20260101-000000.py", "x\n");
    tp.write("..odd.py", "x\n");  // a name starting with dots is still inside the project
    TempProject outside;
    outside.write("o.py", "x\n");
    VersionManager vm(tp.root());
    const std::string mark_msg = "Only project files outside originals/ and iterations/ can be marked as original.";
    const std::string iter_msg = "Only project files outside originals/ and iterations/ can be saved as an iteration.";
    // Each of these is refused by both operations: archived files, a file in another project, a
    // missing file, the root itself and the archive folder. Each operation gives its own message.
    for (const std::string& p : {tp.path("originals/b.py"), tp.path("iterations/c_1_20260101-000000.py"),
                                 outside.path("o.py"), tp.path("missing.py"), tp.root(), tp.path("originals")}) {
        EXPECT_FALSE(vm.is_versionable(p)) << p;
        EXPECT_FALSE(vm.is_active(p)) << p;
        EXPECT_EQ(refusal([&] { vm.mark_original(p); }), mark_msg) << p;
        EXPECT_EQ(refusal([&] { vm.save_iteration(p); }), iter_msg) << p;
    }
    EXPECT_TRUE(vm.is_versionable(tp.path("a.py")));
    // A name that starts with dots, and a `..` segment that resolves back inside the root, are
    // both accepted. So containment is judged on the path, not on whether the text starts with
    // "..".
    EXPECT_TRUE(vm.is_versionable(tp.path("..odd.py")));
    EXPECT_TRUE(vm.is_versionable(tp.path("sub/../a.py")));
    // originals2 only starts with the archive folder's name, yet it is not in the archive, so the
    // match is by whole path component.
    EXPECT_FALSE(vm.in_archive(tp.path("originals2/x.py")));
    EXPECT_FALSE(vm.is_frozen(tp.path("originals/missing.py")));
    // A folder already standing at the archive place also blocks marking.
    tp.write("d.py", "x\n");
    fs::create_directories(tp.path("originals/d.py"));
    EXPECT_EQ(refusal([&] { vm.mark_original(tp.path("d.py")); }), "Already marked \xE2\x80\x94 a frozen original exists.");
}

// Iterations are numbered per file from 1 and placed under iterations/, mirroring the source
// folder: pkg/app.py becomes iterations/pkg/app_N_stamp.py.
TEST(VersionManager, IterationNumbering) {
    TempProject tp;
    const std::string file = tp.write("pkg/app.py", "v\n");
    VersionManager vm(tp.root());
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) made.push_back(vm.save_iteration(file));
    const std::regex name(R"(app_(\d+)_\d{8}-\d{6}\.py)");
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        const std::string base = fs::path(made[i]).filename().string();
        ASSERT_TRUE(std::regex_match(base, m, name)) << base;
        EXPECT_EQ(m[1], std::to_string(i + 1));
        EXPECT_EQ(fs::path(made[i]).parent_path(), fs::path(tp.path("iterations/pkg")));
    }
    // Names that only look similar do not count.
    for (const char* decoy : {"app_x_1.py", "app_7_2026.py", "app_9_20260101-00000.py", "app_8_20260101-000000.pyc",
                              "xapp_9_20260101-000000.py", "app_99_20260101-000000.json"})
        tp.write(std::string("iterations/pkg/") + decoy, "");
    // Removing number 2 leaves 1 and 3, and the next save is 4. The new number is one past the
    // highest, not the first gap.
    fs::remove(made[1]);
    EXPECT_NE(vm.save_iteration(file).find("/app_4_"), std::string::npos);
    // Once every real iteration is deleted, and only the decoys remain, numbering starts again at
    // 1.
    for (const auto& e : fs::directory_iterator(tp.path("iterations/pkg"))) {
        const std::string base = e.path().filename().string();
        if (std::regex_match(base, name)) fs::remove(e.path());
    }
    EXPECT_NE(vm.save_iteration(file).find("/app_1_"), std::string::npos);
}

TEST(VersionManager, NamesWithoutOrWithUnusualExtensions) {
    // The number and stamp go before the last extension only. A name without one (makefile, .env)
    // gets them at the end, and arch.tar.gz keeps `.tar` in the stem. The registry copy swaps that
    // extension for .json. When the file is itself JSON, in any case, the copy uses
    // .designations.json instead, so it cannot take the iteration's own name.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // file, iteration name pattern, registry copy pattern
        {"makefile", R"(makefile_1_\d{8}-\d{6})", R"(makefile_1_\d{8}-\d{6}\.json)"},
        {".env", R"(\.env_1_\d{8}-\d{6})", R"(\.env_1_\d{8}-\d{6}\.json)"},
        {"data.json", R"(data_1_\d{8}-\d{6}\.json)", R"(data_1_\d{8}-\d{6}\.designations\.json)"},
        {"DATA.JSON", R"(DATA_1_\d{8}-\d{6}\.JSON)", R"(DATA_1_\d{8}-\d{6}\.designations\.json)"},
        {"arch.tar.gz", R"(arch\.tar_1_\d{8}-\d{6}\.gz)", R"(arch\.tar_1_\d{8}-\d{6}\.json)"},
    };
    for (const auto& [file, iter, copy] : cases) {
        TempProject tp;
        tp.write(file, "content\n");
        VersionManager vm(tp.root());
        DesignationManager dm(tp.root());
        auto saved = save_iteration_with_registry(vm, dm, tp.path(file));
        EXPECT_TRUE(std::regex_match(fs::path(saved.iteration).filename().string(), std::regex(iter))) << saved.iteration;
        EXPECT_TRUE(std::regex_match(fs::path(saved.designations_copy).filename().string(), std::regex(copy)))
            << saved.designations_copy;
        // The iteration keeps its own bytes; the registry copy sits beside it.
        EXPECT_EQ(common::read_text_file(saved.iteration).value(), "content\n") << file;
        // The copy's last log entry is the iteration action, so the registry records the iteration
        // before it is copied.
        EXPECT_EQ(common::Json::parse(common::read_text_file(saved.designations_copy).value())["log"].back()["action"],
                  "iteration");
    }
}

TEST(VersionManager, IterationWithRegistry) {
    TempProject tp;
    const std::string file = tp.write("src/app.py", "def f():\n    pass\n");
    VersionManager vm(tp.root());
    DesignationManager dm(tp.root());
    dm.sync_module("src/app.py", tp.read("src/app.py"));
    auto saved = save_iteration_with_registry(vm, dm, file);
    const std::string name = fs::path(saved.iteration).filename().string();
    EXPECT_EQ(tp.read(fs::path(saved.iteration).lexically_relative(tp.root()).string()), "def f():\n    pass\n");
    // With no clash, the copy is named after the iteration's stem plus .json, e.g. app_1_stamp.py
    // gives app_1_stamp.json.
    EXPECT_EQ(fs::path(saved.designations_copy).filename().string(), fs::path(name).stem().string() + ".json");
    const common::Json copy = common::Json::parse(common::read_text_file(saved.designations_copy).value());
    EXPECT_EQ(copy["log"].back()["action"], "iteration");
    EXPECT_EQ(copy["log"].back()["name"], name);
    EXPECT_EQ(copy["log"].back()["module"], "src/app.py");
    // The copy keeps the registry file's modification time.
    EXPECT_EQ(fs::last_write_time(saved.designations_copy), fs::last_write_time(dm.path));

    // A sibling app.json iterated in the same second owns the plain name: the copy moves aside
    // and the sibling's iteration keeps its bytes.
    std::vector<std::string> decoys;
    // Writes app_2_<stamp>.json for this second and the next two, so the second save finds its
    // plain copy name taken even if the clock ticks over meanwhile. These files do not match the
    // .py pattern, so the next iteration is still number 2.
    const auto now = std::chrono::system_clock::now();
    for (int ahead = 0; ahead < 3; ++ahead) {
        std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(ahead));
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
        decoys.push_back(tp.write(std::string("iterations/src/app_2_") + stamp + ".json", "sibling"));
    }
    auto second = save_iteration_with_registry(vm, dm, file);
    EXPECT_NE(second.iteration.find("/app_2_"), std::string::npos);
    EXPECT_EQ(fs::path(second.designations_copy).filename().string(),
              fs::path(second.iteration).stem().string() + ".designations.json");
    // The copy moved to the .designations.json name, and no sibling file was overwritten.
    for (const auto& d : decoys) EXPECT_EQ(common::read_text_file(d).value(), "sibling");
}

}  // namespace
}  // namespace tarvik::project_model
