// The one check every path built from stored data or an argument goes through.
#include "common/project_paths.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace tarvik::common;
using tarvik::testing::TempProject;

TEST(ProjectPaths, KeysPathsAndFileKinds) {
    struct KeyCase {
        std::string key;
        bool safe;
    };
    const std::vector<KeyCase> keys = {
        {"a.py", true},        {"pkg/sub/m.py", true},  {"..a.py", true},       {"", false},
        {"/etc/passwd", false}, {"../x.py", false},      {"a/../../x.py", false}, {"a/./b.py", false},
        {"a//b.py", false},    {"a/", false},           {"a\\..\\b.py", false}, {std::string("a\0b.py", 6), false},
        {"..", false},         {".", false},
    };
    for (const auto& c : keys) EXPECT_EQ(is_safe_key(c.key), c.safe) << c.key;

    TempProject p;
    QTemporaryDir outside_dir;
    const fs::path outside = outside_dir.path().toStdString();
    p.write("in/m.py", "x = 1\n");
    p.write("in/data.txt", "");
    fs::create_symlink(outside / "secret.py", p.path("out_link.py"));
    fs::create_symlink(p.path("in/m.py"), p.path("in_link.py"));
    fs::create_directory_symlink(outside, p.path("out_dir"));
    ASSERT_EQ(::mkfifo(p.path("pipe.py").c_str(), 0600), 0);
    {
        std::FILE* f = std::fopen((outside / "secret.py").c_str(), "w");
        std::fclose(f);
    }

    struct PathCase {
        std::string path;
        bool inside;  // resolve_in_project accepts it
        bool file;    // project_file accepts it
    };
    const std::vector<PathCase> paths = {
        {"in/m.py", true, true},
        {p.path("in/m.py"), true, true},      // absolute inside
        {"in_link.py", true, true},           // a link that stays inside
        {"in/new.py", true, false},           // not there yet: fine to create, not to read
        {"in", true, false},                  // a folder is not a file
        {"pipe.py", true, false},             // nor is a FIFO
        {"out_link.py", false, false},        // a link out of the project
        {"out_dir/secret.py", false, false},  // through a linked folder
        {"out_dir/new.py", false, false},
        {"../x.py", false, false},
        {"in/../../x.py", false, false},
        {(outside / "secret.py").string(), false, false},
        {".", false, false},                  // the root itself is not inside
        {"", false, false},
    };
    for (const auto& c : paths) {
        const ProjectPath in = resolve_in_project(p.root(), c.path);
        EXPECT_EQ(static_cast<bool>(in), c.inside) << c.path << ": " << in.error;
        if (in) {
            EXPECT_EQ(in.path.string().rfind(fs::canonical(p.root()).string() + "/", 0), 0u) << in.path;
        } else {
            EXPECT_FALSE(in.error.empty());
        }
        EXPECT_EQ(static_cast<bool>(project_file(p.root(), c.path)), c.file) << c.path;
    }
    EXPECT_EQ(resolve_in_project(p.root(), "out_link.py").error, "path leaves the project: out_link.py");
    EXPECT_EQ(project_file(p.root(), "pipe.py").error, "not a regular file: pipe.py");

    EXPECT_EQ(file_kind(p.path("in/m.py")), FileKind::Regular);
    EXPECT_EQ(file_kind(p.path("in")), FileKind::Directory);
    EXPECT_EQ(file_kind(p.path("pipe.py")), FileKind::Special);
    EXPECT_EQ(file_kind(p.path("missing.py")), FileKind::Missing);
}
