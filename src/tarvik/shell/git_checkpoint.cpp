#include "tarvik/shell/git_checkpoint.hpp"

#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

namespace tarvik::shell {

namespace {
common::ProcessResult git(const std::string& project, std::vector<std::string> args, int timeout_s) {
    common::ProcessRequest req;
    req.program = common::which("git");
    if (req.program.empty()) req.program = "git";
    req.args = std::move(args);
    req.cwd = project;
    req.timeout_ms = timeout_s * 1000;
    return common::run_process(req);
}

GitCheckpointOutcome failed(const std::string& why) {
    return {GitCheckpointOutcome::Failed, "", "git checkpoint failed: " + why};
}
}  // namespace

GitCheckpointOutcome run_git_checkpoint(const std::string& project, const std::string& key) {
    // "--" keeps a file name from ever being read as an option.
    auto add = git(project, {"add", "--", key}, 20);
    if (!add.started || add.timed_out) return failed(add.error);
    auto commit = git(project, {"commit", "-m", std::string(GIT_CHECKPOINT_PREFIX) + key}, 20);
    if (!commit.started || commit.timed_out) return failed(commit.error);
    if (commit.exit_code != 0) {
        // The module had no change to record. git words this three ways, depending on what
        // else the work tree holds (untracked files, unstaged edits of other files).
        for (const char* quiet : {"nothing to commit", "nothing added to commit", "no changes added to commit"}) {
            if (commit.out.find(quiet) != std::string::npos || commit.err.find(quiet) != std::string::npos)
                return {GitCheckpointOutcome::NothingToCommit, "", ""};
        }
        return failed(common::cp_suffix(commit.err.empty() ? commit.out : commit.err, 200));
    }
    auto head = git(project, {"rev-parse", "--short", "HEAD"}, 10);
    if (!head.started || head.timed_out) return failed(head.error);
    std::string hash = common::trim(head.out);
    return {GitCheckpointOutcome::Committed, hash, "git checkpoint " + hash + ": " + key};
}

}  // namespace tarvik::shell
