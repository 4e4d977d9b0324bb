// The git step of a checkpoint save: add the module, commit it, read the short hash.
// Blocking (three child processes); the main window runs it on a worker thread and posts
// the outcome back through its output queue.
#pragma once

#include <string>

namespace tarvik::shell {

struct GitCheckpointOutcome {
    enum Kind { Committed, NothingToCommit, Failed } kind = Failed;
    std::string short_hash;  // Committed only
    std::string message;     // the console line to show ("" for NothingToCommit)
};

inline constexpr const char* GIT_CHECKPOINT_PREFIX = "tarvik checkpoint: ";

GitCheckpointOutcome run_git_checkpoint(const std::string& project, const std::string& module_key);

}  // namespace tarvik::shell
