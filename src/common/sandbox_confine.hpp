// Where model-written code runs: confining the child processes of the gates.
//
// With bubblewrap the child sees the system read-only, the chosen interpreter and its packages
// read-only, a private /tmp, /proc and /dev, an empty home, no network (unless the user opts in),
// its own PID namespace and session, and exactly one writable folder: the gate's staged copy.
// Its environment is rebuilt from nothing, so keys held in the user's variables stay outside.
// Where bubblewrap cannot run, the fallback keeps the process group and the time-outs of an
// unconfined run and adds the resource limits; the caller shows that isolation is missing.
//
// Resource limits bind in both: memory, CPU seconds, file size, open files and processes. The
// kernel does not count processes for root, so when we are root the child takes a user id of
// its own for the run, and every process left with it is killed afterwards. Under bubblewrap
// the id is taken by tarvik-sandbox-init, a small static program built with this one, as the
// sandbox's first process (setpriv where it is missing). The ids are
// RUN_UID_BASE + (pid of this process mod 2^22) * 64 + a run counter mod 64: numbers no
// account uses, and never the same for two processes running at once. The runs of one gate
// share a sandbox (see sandbox_session), and with it its user id.
#pragma once

#include "common/json_io.hpp"
#include "common/process.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::common {

enum class SandboxMode { Auto, Required, Off };

inline constexpr unsigned RUN_UID_BASE = 1900000000u;

struct SandboxSettings {
    SandboxMode mode = SandboxMode::Auto;
    bool network = false;
    unsigned long long address_space = 2ull << 30;  // bytes
    unsigned long long file_size = 64ull << 20;     // bytes
    unsigned long long open_files = 1024;
    unsigned long long processes = 256;
    std::string bwrap = "bwrap";  // program name or path
    // The sandbox's first process: tarvik-sandbox-init where the program finds its parts when
    // unset; none when empty (bubblewrap's own, and under root setpriv takes the user id).
    std::optional<std::string> init;
    bool operator==(const SandboxSettings&) const = default;
};

// The settings from the members "sandbox" ("auto", "required", "off"), "sandbox_network"
// (boolean) and "sandbox_limits" ({"memory_mb", "file_size_mb", "open_files", "processes"}) of
// the home configuration, each overridden by the same member of the project's agent spec. A
// value of the wrong type or out of range is ignored and described in `problems`.
SandboxSettings read_sandbox_settings(const Json& home, const Json& spec, std::vector<std::string>* problems = nullptr);
const char* sandbox_mode_name(SandboxMode mode);
// One line for people: "auto · network off · memory 2 GiB · files 64 MiB · 256 processes · 1024 open files".
std::string describe_sandbox(const SandboxSettings& s);
// "2 GiB", "64 MiB", "512 KiB".
std::string size_text(unsigned long long bytes);

// Whether bubblewrap runs a trivial sandbox here; tried once per program for the process's life.
bool bwrap_usable(const std::string& program);

inline constexpr const char* NO_ISOLATION_LINE =
    "Gates run without isolation: install bubblewrap (Debian package \"bubblewrap\")";
inline constexpr const char* SANDBOX_OFF_LINE =
    "Gates run without isolation: the sandbox is off (\"sandbox\": \"off\" in agents/spec.json)";

enum class Isolation { Bwrap, None, Refused };
// What a gate run gets under these settings: Refused when the sandbox is required and cannot run.
Isolation isolation_for(const SandboxSettings& s);
// "bwrap" or "none", as run records name it.
const char* isolation_name(Isolation i);
// The line to show for these settings when gates are not isolated ("" when they are).
std::string isolation_warning(const SandboxSettings& s);
std::string refusal_message();

struct Confinement {
    SandboxSettings settings;
    std::string writable;              // the staged folder: the only place the run may write
    std::string interpreter;           // the chosen interpreter (its installation is made visible)
    std::vector<std::string> hidden;   // folders never made visible, not even in part (the project)
    int cpu_secs = 0;                  // CPU seconds; 0: no limit
};

// Rewrites `req` into its confined form and answers the isolation it got. With Refused the
// request is left as it was and must not be run. A request whose program is the interpreter
// runs the interpreter's own executable (launcher scripts such as pyenv's need the home folder).
Isolation confine(ProcessRequest& req, const Confinement& c);

// A sandbox kept for the runs of one gate (see SandboxSession): how bubblewrap starts it, with
// tarvik-sandbox-init serving runs on descriptor `fd`, and what every run is given.
struct KeptSandbox {
    std::string bwrap;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // each run's environment before its own entries
    std::optional<uid_t> uid;      // the runs' user id (when we are root)
    std::string executable;        // the interpreter's own executable ("" when it could not tell)
};
// Nothing when these settings do not isolate with bubblewrap, when tarvik-sandbox-init is
// missing, or when a folder lies outside /tmp (each run gets a fresh /tmp holding only its own).
std::optional<KeptSandbox> plan_kept_sandbox(const Confinement& c, const std::vector<std::string>& folders, int fd);
// The staged folder's directories become user `uid`'s, so that a run can write there.
void hand_over_folder(const std::string& folder, uid_t uid);
// Caps what a gate reads and keeps of a run's output.
void bound_gate_output(ProcessRequest& req);

// Why a confined run ended when a limit explains it ("killed: memory limit (2 GiB)", "killed:
// too many processes", "time-out after 8 s", …); "" when nothing does.
std::string limit_reason(const ProcessResult& r, const SandboxSettings& s, int timeout_ms);

// How much output a gate lets a child write: more, and the child is killed.
inline constexpr std::size_t GATE_OUTPUT_CAP = 16u << 20;
// What a gate keeps of each stream: the start, where the first traceback usually is, and the
// end, where the results, the last traceback and the messages it shows are. What lies between
// is read and counted only.
inline constexpr ProcessRequest::Keep GATE_KEEP{256u << 10, 1u << 20};

}  // namespace tarvik::common
