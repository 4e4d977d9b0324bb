// The advisory lock every writer of a project state file holds: exclusion between processes
// and between threads, re-entry on one thread, and the change signature.
#include "common/atomic_file.hpp"
#include "common/file_lock.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarvik::common;
using tarvik::testing::TempProject;
using namespace std::chrono_literals;

namespace {

// A child process that holds the lock of `state` for `ms`, announcing itself through files.
pid_t hold_in_child(const TempProject& p, const std::string& state, int ms) {
    pid_t pid = ::fork();
    if (pid == 0) {
        {
            FileLock hold(state);
            atomic_write(p.path("child-in"), "1");
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            atomic_write(p.path("child-out"), "1");
        }
        ::_exit(0);
    }
    while (!p.exists("child-in")) std::this_thread::sleep_for(1ms);
    return pid;
}

void reap(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

TEST(FileLock, ProcessesTakeTurnsAndTimeoutsGiveUp) {
    TempProject p;
    const std::string state = p.path("designations.json");
    pid_t child = hold_in_child(p, state, 300);
    EXPECT_THROW(FileLock(state, 50ms), FileError);
    {
        FileLock hold(state);  // waits for the child
        EXPECT_TRUE(p.exists("child-out"));
    }
    reap(child);
    EXPECT_TRUE(p.exists(".designations.json.lock"));
    EXPECT_FALSE(p.exists("designations.json"));  // the lock never creates the state file
}

TEST(FileLock, ThreadsExcludeEachOtherAndOneThreadMayReenter) {
    TempProject p;
    const std::string state = p.path("kg_mappings.json");
    std::atomic<int> inside{0}, worst{0};
    auto work = [&] {
        for (int i = 0; i < 50; ++i) {
            FileLock outer(state);
            FileLock inner(state);  // re-entry: must not wait on itself
            int now = ++inside;
            worst = std::max(worst.load(), now);
            std::this_thread::sleep_for(100us);
            --inside;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(worst, 1);

    // Only the outermost release lets another holder in.
    std::optional<FileLock> outer(std::in_place, state);
    { FileLock inner(state); }
    std::atomic<bool> got{false};
    std::thread other([&] {
        try {
            FileLock l(state, 50ms);
            got = true;
        } catch (const FileError&) {
        }
    });
    other.join();
    EXPECT_FALSE(got);
    outer.reset();
    std::thread again([&] {
        FileLock l(state, 1000ms);
        got = true;
    });
    again.join();
    EXPECT_TRUE(got);
}

TEST(FileSignature, SeesReplacementsAndInPlaceEdits) {
    TempProject p;
    const std::string f = p.path("s.json");
    EXPECT_FALSE(FileSignature::of(f).exists);
    atomic_write(f, "one");
    const FileSignature first = FileSignature::of(f);
    EXPECT_EQ(first, FileSignature::of(f));
    atomic_write(f, "one");  // same bytes, new file
    EXPECT_NE(first, FileSignature::of(f));
    const FileSignature second = FileSignature::of(f);
    p.write("s.json", "two!");  // rewritten in place
    EXPECT_NE(second, FileSignature::of(f));
}
