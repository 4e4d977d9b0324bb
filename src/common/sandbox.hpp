// Checks that decide by running real tools, not by asking a model, whether candidate code is
// acceptable: byte-compiling a file and running a designation's harness against a candidate
// module inside a throw-away copy of the project's registered modules.
//
// Every child process here runs confined (see sandbox_confine): under bubblewrap it sees only the
// staged copy, writable, and the system and interpreter read-only; without it, it runs with the
// user's rights plus resource limits. Either way the project's files are neither read for the
// candidate nor written by the run. No operation here throws for an expected failure; results
// carry it.
#pragma once

#include "common/sandbox_confine.hpp"
#include "common/sandbox_mirror.hpp"
#include "common/sandbox_session.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::common {

// A pair of a passed flag and a message, as every oracle check answers.
struct GateResult {
    bool passed = false;
    std::string message;
};

struct HarnessRequirement {
    bool pass = false;
    std::string detail;  // at most 400 characters
    bool operator==(const HarnessRequirement&) const = default;
};
using HarnessResults = std::map<std::string, HarnessRequirement>;

// The designation with every character other than a letter, a digit, "_", "(", ")", "."
// and "-" replaced by "_": the stem of harness file names.
std::string safe_name(const std::string& designation);

constexpr int COMPILE_TIMEOUT_SECS = 60;
constexpr int HARNESS_TIMEOUT_SECS = 90;

// `python -m py_compile path`: (exit code 0, stderr trimmed and cut to its last 1200 characters).
// A raised `cancel` kills the compiler and fails the check. The compiler may write only in the
// file's folder.
GateResult gate_compile(const std::string& path, const std::string& preferred_interpreter = "",
                        const std::atomic<bool>* cancel = nullptr, const SandboxSettings& sandbox = {});

// The gate's words for a confined run that did not end normally: the limit that stopped it
// when one explains it ("killed: memory limit (2 GiB)", "time-out after 8 s"), else `fallback`.
std::string ending_of(const ProcessResult& r, const SandboxSettings& s, int timeout_ms, const std::string& fallback);

// Copies the registered modules of the project into `dest` (parent folders created, timestamps
// kept) as a sandbox sees them (see module_files): the module `target` receives `candidate`
// instead of its file when a candidate is given, or is left out when `omit_target` is set.
// Throws FileError.
void stage_modules(const std::string& project, const std::vector<std::string>& modules, const std::string& dest,
                   const std::string& target, const std::optional<std::string>& candidate, bool omit_target = false);

struct HarnessRun {
    std::string project;
    std::vector<std::string> modules;  // project-relative keys with "/" separators
    std::string harness_path;
    std::string interpreter;  // preferred; may be empty
    std::string target;       // module key that receives the candidate; may be empty
    std::optional<std::string> candidate;
    std::vector<std::string> extra_files;
    int timeout_secs = HARNESS_TIMEOUT_SECS;
    std::optional<std::vector<std::string>> required_ids;
    const std::atomic<bool>* cancel = nullptr;  // raised by another thread: the run is killed
    // With a mirror the run stages into it instead of into a folder of its own; `files`, when
    // given, are the modules as looked at once for a whole gate.
    SandboxMirror* mirror = nullptr;
    const std::vector<ModuleFile>* files = nullptr;
    SandboxSettings sandbox;
    // The gate's kept sandbox, when the mirror's folder is one of its folders.
    SandboxSession* session = nullptr;
};

// (results, error). A non-empty error means the results are unusable (and empty).
// Throws FileError only when the sandbox copy itself cannot be built.
std::pair<HarnessResults, std::string> run_harness_sandbox(const HarnessRun& run);

}  // namespace tarvik::common
