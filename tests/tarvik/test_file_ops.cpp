// Widget-free steps behind the tree commands, the marks file and the git checkpoint,
// on real files and a real git repository.
#include "common/process.hpp"
#include "support/temp_project.hpp"
#include "tarvik/shell/file_ops.hpp"
#include "tarvik/shell/git_checkpoint.hpp"
#include "tarvik/shell/marks.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace tarvik::shell;
using tarvik::testing::TempProject;

// Each case pairs a name with whether valid_name accepts it. Accepted: plain names, inner spaces
// and a leading single dot. Refused: empty or blank names, "." and "..", anything starting with
// "..", and either kind of slash.
TEST(FileOps, NameCheck) {
    struct Case { const char* name; bool ok; };
    for (auto c : {Case{"util", true}, Case{"a b.py", true}, Case{".hidden", true}, Case{"", false}, Case{"  ", false},
                   Case{".", false}, Case{"..", false}, Case{"..x", false}, Case{"a/b.py", false}, Case{"a\\b", false}}) {
        std::string msg;
        EXPECT_EQ(valid_name(c.name, "file name", &msg), c.ok) << c.name;
        if (!c.ok) {
            // Every refusal fills msg with the same fixed sentence quoting the name, so the
            // console text can be matched exactly.
            EXPECT_EQ(msg, std::string("Refused: '") + c.name +
                               "' is not a plain file name \u2014 no separators or '..' (create folders explicitly, rename in place).");
        }
    }
}

TEST(FileOps, UniquePathCountsUp) {
    TempProject p;
    // A free path comes back unchanged. A taken one gets " (n)" before the extension, with n
    // counting past each taken variant: main.py, then main (1).py, then main (2).py.
    EXPECT_EQ(unique_path(p.path("main.py")), p.path("main.py"));
    p.write("main.py", "");
    EXPECT_EQ(unique_path(p.path("main.py")), p.path("main (1).py"));
    p.write("main (1).py", "");
    EXPECT_EQ(unique_path(p.path("main.py")), p.path("main (2).py"));
    p.write(".env", "");
    // A leading-dot name gets no extension split, so the suffix goes at the end. Folders count as
    // taken too.
    EXPECT_EQ(unique_path(p.path(".env")), p.path(".env (1)"));
    fs::create_directory(p.path("pkg"));
    EXPECT_EQ(unique_path(p.path("pkg")), p.path("pkg (1)"));
}

TEST(FileOps, ForceRemoveTakesReadOnlyContentButNeverFollowsLinks) {
    TempProject p, outside;
    p.write("gone/originals/a.py", "x");
    outside.write("keep.txt", "precious");
    // The tree mixes a read-only file, a folder without write permission and a symlink pointing
    // into another project.
    set_read_only(p.path("gone/originals/a.py"), true);
    fs::permissions(p.path("gone/originals"), fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directory_symlink(outside.root(), p.path("gone/link"));
    // An empty string means success. The linked-to file survives afterwards, so the link itself
    // was removed rather than followed.
    EXPECT_EQ(force_remove(p.path("gone")), "");
    EXPECT_FALSE(p.exists("gone"));
    EXPECT_EQ(outside.read("keep.txt"), "precious");
    // Removing a path that is already gone returns a non-empty message.
    EXPECT_NE(force_remove(p.path("gone")), "");
}

TEST(FileOps, ClipboardPathsKeepsExistingOnes) {
    TempProject p;
    std::string a = p.write("a.py", ""), b = p.write("dir/b.py", "");
    std::string text = "  " + a + "  \n\"" + p.path("dir") + "\"\n/no/such/file\n\nfile://" + b + "\n";
    EXPECT_EQ(clipboard_paths(text), (std::vector<std::string>{a, p.path("dir"), b}));
}

TEST(Marks, RoundTripAndDamagedFile) {
    TempProject p;
    Marks m = load_marks(p.root());
    EXPECT_EQ(m.active, "");
    m.active = "src/\u00e9.py";
    m.add_frozen("a.py");
    m.add_frozen("b.py");
    // Adding a.py a second time still leaves a single entry in the saved list.
    m.add_frozen("a.py");
    save_marks(p.root(), m);
    // The saved JSON uses a two-space indent, escapes the non-ASCII character and has no trailing
    // newline.
    EXPECT_EQ(p.read(".tarvik_marks.json"),
              "{\n  \"active\": \"src/\\u00e9.py\",\n  \"frozen\": [\n    \"a.py\",\n    \"b.py\"\n  ]\n}");
    Marks back = load_marks(p.root());
    EXPECT_EQ(back.active, m.active);
    EXPECT_EQ(back.frozen, (std::vector<std::string>{"a.py", "b.py"}));
    back.remove_frozen("a.py");
    EXPECT_FALSE(back.is_frozen("a.py"));

    p.write(".tarvik_marks.json", "{oops");
    // A file that does not parse loads as empty marks instead of failing.
    EXPECT_TRUE(load_marks(p.root()).frozen.empty());
    EXPECT_EQ(mark_rel(p.root(), p.path("originals/x.py")), "originals/x.py");
    // A path outside the root yields nullopt rather than a relative path climbing out of the root.
    EXPECT_EQ(mark_rel(p.root(), "/elsewhere/x.py"), std::nullopt);
}

TEST(GitCheckpoint, CommitsReportsHashAndStaysQuietWhenNothingChanged) {
    TempProject p;
    auto git = [&](std::vector<std::string> args) {
        tarvik::common::ProcessRequest r;
        r.program = "git";
        r.args = std::move(args);
        r.cwd = p.root();
        return tarvik::common::run_process(r);
    };
    // The test is skipped when the git program cannot be run.
    if (!git({"--version"}).ok()) GTEST_SKIP() << "git is not installed";
    ASSERT_TRUE(git({"init", "-q"}).ok());
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "T"});
    // A file name starting with a dash could be read by git as an option, so the commit must pass
    // it in a way that git reads as a path.
    p.write("pkg/-tricky.py", "x = 1\n");

    auto out = run_git_checkpoint(p.root(), "pkg/-tricky.py");
    ASSERT_EQ(out.kind, GitCheckpointOutcome::Committed) << out.message;
    auto head = git({"rev-parse", "--short", "HEAD"});
    // rev-parse ends its output with a newline; short_hash has none.
    EXPECT_EQ(out.short_hash + "\n", head.out);
    EXPECT_EQ(out.message, "git checkpoint " + out.short_hash + ": pkg/-tricky.py");
    // The commit subject is worded differently from the console message returned in out.message.
    EXPECT_EQ(git({"log", "-1", "--format=%s"}).out, "tarvik checkpoint: pkg/-tricky.py\n");

    auto again = run_git_checkpoint(p.root(), "pkg/-tricky.py");
    // A second run on the unchanged module reports NothingToCommit with an empty message, so
    // nothing is printed.
    EXPECT_EQ(again.kind, GitCheckpointOutcome::NothingToCommit);
    EXPECT_EQ(again.message, "");
    // An unchanged module stays quiet even beside untracked files and unstaged edits.
    p.write("scratch.txt", "untracked");
    EXPECT_EQ(run_git_checkpoint(p.root(), "pkg/-tricky.py").kind, GitCheckpointOutcome::NothingToCommit);
    p.write("other.py", "y = 1\n");
    git({"add", "other.py"});
    git({"commit", "-qm", "other"});
    p.write("other.py", "y = 2\n");
    // other.py now has an unstaged edit, yet the checkpoint looks only at the named module.
    EXPECT_EQ(run_git_checkpoint(p.root(), "pkg/-tricky.py").kind, GitCheckpointOutcome::NothingToCommit);

    TempProject not_a_repo;
    not_a_repo.write("m.py", "");
    // In a folder that is not a repository, the kind is Failed and the message begins with a fixed
    // prefix.
    auto fail = run_git_checkpoint(not_a_repo.root(), "m.py");
    EXPECT_EQ(fail.kind, GitCheckpointOutcome::Failed);
    EXPECT_EQ(fail.message.rfind("git checkpoint failed: ", 0), 0u);
}
