// The agent engine: three LLM roles (mission, builder, reviewer) iterating one product file held
// in memory.
//
// The engine has no window. Its host hands it shared records (the product and the agent spec,
// guarded by one mutex the host also uses), a way to start LLM requests, and an `emit` callback;
// events leave the engine only through that callback, on the engine's own worker thread. The
// Agent Workspace and `tarvik-cli agents ...` drive the very same object.
//
// Threads. Every step runs on the caller's (worker) thread. Each LLM request runs on a thread of
// its own and is waited for in short slices against the stop flag, so a stop returns control
// within half a second and the abandoned request's reply is dropped. Child processes (compile,
// harnesses, the test command, the launch) watch the same flag and are killed with their whole
// process group when it is raised. The records mutex is never held across an LLM request or a
// child process.
//
// Files. The engine never writes the product to disk. It writes only its own records under
// agents/, the canonical mission file, seeded requirement files under instructions/ and the
// registry's "verified" state of the product's module. Candidate code runs only in temporary
// folders that are removed afterwards.
#pragma once

#include "common/json_io.hpp"
#include "common/llm_client.hpp"
#include "common/sandbox.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvik::project_model {
class DesignationManager;
}
namespace tarvik::kgraph {
class KGMemory;
class GraphKeeper;
}

namespace tarvik::agents {

using common::Json;

class EvolutionLog;

// A user stop; carries no data.
struct OrchestratorStopped : std::exception {
    const char* what() const noexcept override { return "stopped by user"; }
};

// Any other failure of a step; what() is the message the host shows.
struct OrchestratorError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A spending cap was reached: no further request is sent. A run ends normally with
// "stopped": "budget" in its record; a single step fails with this.
struct BudgetReached : OrchestratorError {
    using OrchestratorError::OrchestratorError;
};

// Caps on what one run may spend; 0 = no cap. A cap the engine cannot check (a cost cap when a
// reply had no price, a token cap when a reply had no usage) counts as reached: spending on
// without knowing is exactly what a cap is there to prevent.
struct Budget {
    long long max_requests = 0;
    long long max_tokens = 0;
    double max_cost = 0;

    bool any() const { return max_requests > 0 || max_tokens > 0 || max_cost > 0; }
    // Why `spent` leaves no room for another request, or "" when it does.
    std::string reached(const common::UsageTotals& spent) const;
};

inline constexpr std::size_t MISSION_HISTORY = 24;
inline constexpr std::size_t MISSION_CHAR_BUDGET = 180000;
inline constexpr std::size_t MAX_INLINE_SRC = 24000;
inline constexpr std::size_t CONTEXT_CAP = 160000;
inline constexpr std::size_t MAX_INSTRUCTIONS = 20000;
inline constexpr int MAX_REPAIRS = 2;
inline constexpr std::size_t MAX_DIFF_CTX = 30000;
inline constexpr int MAX_CYCLES = 3;
inline constexpr int RUN_GATE_SECS = 8;
inline constexpr int TEST_CMD_SECS = 300;

extern const std::array<const char*, 2> TB_MARKS;
extern const std::vector<std::string> SIDE_EFFECT_MODULES;

// Payload and tag. Payloads are a text, or a list for the pair/triple events (`_chat`,
// `_ws`, `_role_status`, `_product`, `_mission_tokens`, `_stream` [role, text piece],
// `_usage` [role, role totals, run totals], `_stream_end` [role]).
using EmitFn = std::function<void(const Json& payload, const std::string& tag)>;

// Starts one LLM request (configuration, message list, system text) that can be abandoned;
// common::start_api_chat unless a host or test supplies its own.
using ChatStart = std::function<std::shared_ptr<common::LlmCall>(Json cfg, Json messages, std::string system)>;

// The two records the host shares with a running engine, under one lock. Hosts that read or
// write them while an engine runs hold `mutex`; the engine holds it only for single reads and
// writes, never across a request or a child process.
struct EngineRecords {
    std::mutex mutex;
    Json spec = Json::object();     // the agent spec (agents/spec.json's content)
    Json product = Json::object();  // the iteration
};

// Whole-number reading of a reply member: numbers truncated toward zero, booleans 1/0, a text
// holding an optionally signed decimal integer parsed, anything else 0.
long long to_whole(const Json& v);
// A reply member as text: strings as they are, absent/null empty, anything else as compact JSON.
std::string as_text(const Json& v);
// JSON truthiness as a Python reader sees it.
bool truthy(const Json& v);

class Orchestrator {
public:
    // `desig` may be null (no registry). `chat` defaults to common::start_api_chat; `emit` may be
    // empty (events are dropped). The product record inside `records` is used as it stands.
    Orchestrator(const std::string& root, project_model::DesignationManager* desig,
                 std::shared_ptr<EngineRecords> records, Json api_cfg, ChatStart chat, EmitFn emit);
    ~Orchestrator();
    Orchestrator(const Orchestrator&) = delete;
    Orchestrator& operator=(const Orchestrator&) = delete;

    // Any thread. The running operation ends at its next check with OrchestratorStopped.
    void stop();
    // Before a run or a step; applies from the next request on.
    void set_budget(const Budget& budget);
    // Where graph memory's graph is kept between engines of one project (the workspace's, or
    // tarvik-cli's cache file); without one the engine builds its own. Before the first kg().
    void set_graph_keeper(std::shared_ptr<kgraph::GraphKeeper> keeper) { _graph_keeper = std::move(keeper); }
    // What the requests since the last run() began (or since construction) took, per role and in
    // total: {"mission": {...}, ..., "total": {...}} in UsageTotals::to_json's form.
    Json usage_json() const;
    common::UsageTotals usage_total() const;
    bool stop_requested() const { return _stop.load(); }

    std::string step_mission(const std::string& guidance = "", const std::string& feedback = "");
    std::string step_build(const std::string& guidance = "");
    std::pair<bool, std::string> step_review(const std::string& guidance = "");
    Json run(const std::string& seed_feedback = "", const std::string& mission_guidance = "");

    // The graph memory, built on first use; nullptr when it could not be built.
    kgraph::KGMemory* kg();

    // Candidate gates; also used by `tarvik-cli agents gates`.
    common::GateResult _gate_exec(const std::string& candidate, const std::vector<std::string>& touched);
    // `session`: the gate's kept sandbox, when the launch folder is one of its folders.
    common::GateResult _gate_launch(const std::string& candidate, common::SandboxSession* session = nullptr);
    static std::vector<std::string> _side_effect_imports(const std::string& source);

    // Dotted chains to bare designations of the product's module (revision suffixes removed).
    std::vector<std::string> _touched_designations(const std::vector<std::string>& chains);

    const std::string& root() const { return _root; }
    int llm_calls() const { return _llm_calls.load(); }
    const Json& mission_messages() const { return _mission_messages; }
    std::string mission_session_path() const;
    // Where the last run record was written ("" before a run finished).
    const std::string& last_run_record() const { return _last_run_record; }

    // Seconds spent since construction waiting for LLM replies, and in child processes (compile,
    // harness, test command, launch; a harness's count includes building its sandbox copy):
    // what a benchmark subtracts to see the engine's own share.
    double llm_wait_secs() const { return _llm_wait_ns.load() / 1e9; }
    double child_secs() const { return _child_ns.load() / 1e9; }
    // Seconds this thread spent looking at the project's modules for the gates and waiting for
    // the test command's and the launch's copies of them to be brought up to date.
    double staging_secs() const { return _staging_ns.load() / 1e9; }

private:
    friend struct OrchestratorInternals;

    // --- core
    void _check() const;
    bool _assigned(const std::string& role);
    Json _agent_cfg(const std::string& role);
    std::string _agent_name(const std::string& role);
    std::string _system_text(const std::string& role);
    Json _call(const std::string& role, const std::string& prompt);
    void _postprocess(const std::string& role, Json& answer);
    void _load_mission_session();
    void _save_mission_session();
    std::string _role_context(const std::string& role);
    std::string _instructions();
    std::string _evidence();
    // What the user rejected at earlier Approves of this product, as prompt lines.
    std::vector<std::string> _rejected_lines();
    std::string _rejections();
    void _save_objectives(const Json& objectives, long long cycle);
    void _seed_spec(const std::vector<std::string>& requirements);
    std::vector<std::string> _module_keys();

    // --- events
    void _emit(const Json& payload, const std::string& tag);
    void _say(const std::string& from, const std::string& to, const std::string& text);
    void _ws(const std::string& role, const std::string& text, const std::string& mode = "set");
    void _role_status(const std::string& role, const std::string& text);
    void _persist_product();

    // --- product and spec access under the records lock
    Json _p(const char* key);
    std::string _pstr(const char* key);
    void _pset(const char* key, Json value);
    Json _spec_member(const char* key);
    Json _role_record(const std::string& role);
    std::string _objectives_json();

    // --- builder
    std::string _build_scratch(const std::string& directive, const std::string& guidance);
    std::string _build_changeset(const std::string& directive, const std::string& guidance,
                                 const std::string& base);
    common::GateResult _compile_src(const std::string& source);
    std::vector<std::string> _module_names_for_graph(const std::string& rel);

    // --- gates
    // The project's test command in `folder`, a staged copy of the modules with the candidate.
    common::GateResult _gate_test_cmd(const std::string& folder, const std::string& cmd,
                                      common::SandboxSession* session = nullptr);
    // Removes the gates' sandbox folders (a run ends with this; the next gate makes them anew).
    void _release_sandboxes();
    // The sandbox settings of the home configuration overridden by the spec's.
    common::SandboxSettings _sandbox();
    // The confinement of one gate run whose only writable place is `folder`.
    common::Confinement _jail(const common::SandboxSettings& s, const std::string& folder, int timeout_secs);

    // The evolution log, opened on first use: opening it records an undo state, and operations
    // that never log (the gates on their own) must leave the project untouched.
    EvolutionLog& _evo();

    // --- run accounting
    void _add_llm_wait(std::chrono::steady_clock::duration d);
    void _add_child(std::chrono::steady_clock::duration d);
    void _add_staging(std::chrono::steady_clock::duration d);

    std::string _root;
    project_model::DesignationManager* _desig;
    std::shared_ptr<EngineRecords> _records;
    Json _api_cfg;
    ChatStart _chat;
    EmitFn _emit_fn;
    std::unique_ptr<EvolutionLog> _evo_log;
    std::atomic<bool> _stop{false};
    std::atomic<int> _llm_calls{0};
    std::atomic<long long> _llm_wait_ns{0};
    std::atomic<long long> _child_ns{0};
    std::atomic<long long> _staging_ns{0};
    Json _mission_messages = Json::array();

    std::shared_ptr<kgraph::GraphKeeper> _graph_keeper;
    std::unique_ptr<kgraph::KGMemory> _kg;
    bool _kg_tried = false;
    std::optional<std::string> _kg_error;

    // The mission's project context is cached with the identity (path, size, mtime) of the files
    // it was read from, so repeated steps do not re-read an unchanged project.
    struct ContextCache {
        std::vector<std::string> identity;
        std::string text;
    };
    std::optional<ContextCache> _context_cache;

    std::string _last_run_record;

    // Spending since the last run began, per role; guarded because hosts read it while the
    // engine's worker adds to it.
    mutable std::mutex _usage_mutex;
    std::map<std::string, common::UsageTotals> _usage;
    Budget _budget;
    void _count_usage(const std::string& role, const Json& cfg, const common::Usage& usage);
    void _check_budget();

    // The gates' copies of the registered modules, made on first use and kept equal to the
    // project between gates: one per kind of run, each its own temporary folder.
    common::SandboxMirror _harness_box{"tarvik_harness_"};
    common::SandboxMirror _test_box{"tarvik_gate3_"};
    common::SandboxMirror _launch_box{"tarvik_rungate_"};
};

}  // namespace tarvik::agents
