// Candidate gates: deciding by running things, not by asking a model, whether a candidate may be
// offered for approval. Harnesses of the touched designations, the project's own test command,
// then a short launch watched for tracebacks. Each runs in a throw-away copy of the registered
// modules with the candidate in place of the product's module; the project is never written.
// Every one of them is confined (common/sandbox_confine): the copy is the only place it may
// write, and under bubblewrap the only part of the user's files it sees.
#include "agents/orchestrator.hpp"

#include "common/atomic_file.hpp"
#include "common/project_paths.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/pyast.hpp"
#include "common/sandbox_confine.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>

namespace fs = std::filesystem;

namespace tarvik::agents {

using common::cp_prefix;
using common::cp_suffix;
using common::GateResult;
using common::trim;

namespace {

bool is_python_name(const std::string& name) { return common::ends_with(name, ".py") || common::ends_with(name, ".pyw"); }

}  // namespace

std::vector<std::string> Orchestrator::_side_effect_imports(const std::string& source) {
    auto parsed = common::pyast::parse(source);
    if (!parsed) return {};
    std::set<std::string> found;
    auto note = [&](std::string_view dotted) {
        std::string first(dotted.substr(0, dotted.find('.')));
        if (std::find(SIDE_EFFECT_MODULES.begin(), SIDE_EFFECT_MODULES.end(), first) != SIDE_EFFECT_MODULES.end())
            found.insert(first);
    };
    parsed.tree().walk([&](const common::pyast::Node& n) {
        if (n.kind == common::pyast::Kind::Import) {
            for (const auto* alias : n.names()) note(alias->name);
        } else if (n.kind == common::pyast::Kind::ImportFrom && !n.module.empty()) {
            note(n.module);
        }
    });
    return {found.begin(), found.end()};
}

common::SandboxSettings Orchestrator::_sandbox() {
    Json spec;
    {
        std::lock_guard<std::mutex> lock(_records->mutex);
        spec = _records->spec;
    }
    return common::read_sandbox_settings(_api_cfg, spec);
}

common::Confinement Orchestrator::_jail(const common::SandboxSettings& s, const std::string& folder, int timeout_secs) {
    // CPU seconds a little past the wall-clock time-out: the time-out names the cause first.
    return {s, folder, common::resolve_python_interpreter(as_text(_spec_member("interpreter"))), {_root},
            timeout_secs + 5};
}

GateResult Orchestrator::_gate_exec(const std::string& candidate, const std::vector<std::string>& touched) {
    const std::string rel = _pstr("rel");
    const common::SandboxSettings sandbox = _sandbox();
    if (common::isolation_for(sandbox) == common::Isolation::Refused) return {false, common::refusal_message()};
    const std::string interpreter = as_text(_spec_member("interpreter"));
    const std::vector<std::string> modules = _module_keys();
    // The project's files are looked at once per gate; every run of this gate stages from that.
    const auto s0 = std::chrono::steady_clock::now();
    const std::vector<common::ModuleFile> files = common::module_files(_root, modules);
    _add_staging(std::chrono::steady_clock::now() - s0);
    const std::string cmd = trim(as_text(_spec_member("test_cmd")));
    const bool test_cmd = !cmd.empty() && !rel.empty() && !modules.empty();
    const Json run_gate = _spec_member("run_gate");
    const bool launch = run_gate.is_null() || truthy(run_gate);
    std::vector<std::pair<std::string, std::string>> harnesses;  // designation, harness file
    for (const auto& designation : touched) {
        const std::string harness = _root + "/agents/harness/" + common::safe_name(designation) + "_test.py";
        std::error_code ec;
        if (fs::is_regular_file(harness, ec)) harnesses.emplace_back(designation, harness);
    }
    // The gate's runs share one sandbox, started now so that it gets ready while the copies are
    // brought up to date; each run still sees only its own folder.
    std::vector<std::string> folders;
    if (!harnesses.empty()) folders.push_back(_harness_box.folder());
    if (test_cmd) folders.push_back(_test_box.folder());
    if (launch) folders.push_back(_launch_box.folder());
    std::optional<common::SandboxSession> session;
    if (!folders.empty()) session.emplace(_jail(sandbox, "", 0), folders);
    // The test command's copy is brought up to date on another thread while the harnesses run
    // (this thread only waits on them); the future joins it before the gate returns.
    std::future<std::string> test_folder;
    if (test_cmd)
        test_folder = std::async(std::launch::async, [this, &files, &rel, &candidate] { return _test_box.stage(files, rel, candidate); });
    std::vector<std::string> messages;
    bool ran = false;

    for (const auto& [designation, harness] : harnesses) {
        _check();
        ran = true;
        common::HarnessRun run;
        run.project = _root;
        run.modules = modules;
        run.harness_path = harness;
        run.interpreter = interpreter;
        run.target = rel;
        run.candidate = candidate;
        run.cancel = &_stop;
        run.mirror = &_harness_box;
        run.files = &files;
        run.sandbox = sandbox;
        run.session = session ? &*session : nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        auto [results, error] = common::run_harness_sandbox(run);
        _add_child(std::chrono::steady_clock::now() - t0);
        _check();
        std::vector<std::string> failed;
        for (const auto& [id, r] : results)
            if (!r.pass) failed.push_back(id + ": " + cp_prefix(r.detail, 120));
        if (!error.empty() || !failed.empty())
            return {false, cp_prefix("harness " + designation + ": " + (!error.empty() ? error : common::join(failed, "; ")),
                                     1500)};
        messages.push_back("harness " + designation + ": " + std::to_string(results.size()) + " req ok");
    }

    if (test_cmd) {
        _check();
        ran = true;
        const auto s1 = std::chrono::steady_clock::now();
        const std::string folder = test_folder.get();
        _add_staging(std::chrono::steady_clock::now() - s1);
        GateResult r = _gate_test_cmd(folder, cmd, session ? &*session : nullptr);
        if (!r.passed) return r;
        messages.push_back(r.message);
    }

    if (launch) {
        _check();
        ran = true;
        GateResult r = _gate_launch(candidate, session ? &*session : nullptr);
        if (!r.passed) return r;
        messages.push_back(r.message);
    }

    if (!ran) return {true, "(no harnesses, test_cmd, or run gate)"};
    return {true, cp_suffix(common::join(messages, " | "), 1500)};
}

GateResult Orchestrator::_gate_test_cmd(const std::string& folder, const std::string& cmd,
                                        common::SandboxSession* session) {
    common::ProcessRequest req;
    // The test command is the user's own shell line, written into their spec: running it through
    // the shell is the feature, not an injection.
    req.program = "/bin/sh";
    req.args = {"-c", cmd};
    req.cwd = folder;
    req.timeout_ms = TEST_CMD_SECS * 1000;
    req.cancel = &_stop;
    const common::SandboxSettings sandbox = _sandbox();
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<common::ProcessResult> ran = common::run_confined(req, _jail(sandbox, folder, TEST_CMD_SECS), session);
    _add_child(std::chrono::steady_clock::now() - t0);
    if (!ran) return {false, common::refusal_message()};
    const common::ProcessResult& r = *ran;
    _check();
    if (!r.started) return {false, "test_cmd could not start: " + r.error};
    if (r.timed_out || r.output_exceeded)
        return {false, "test_cmd " + common::ending_of(r, sandbox, req.timeout_ms, "killed: " + r.error)};
    const std::string output = cp_suffix(trim(r.out + r.err), 1500);
    if (r.crashed || r.exit_code != 0) {
        const std::string reason = common::limit_reason(r, sandbox, req.timeout_ms);
        const std::string head = reason.empty() ? "" : "test_cmd " + reason + "\n";
        return {false, output.empty() ? "test_cmd failed: " + (reason.empty() ? r.error : reason) : head + output};
    }
    return {true, output.empty() ? "test_cmd ok" : output};
}

GateResult Orchestrator::_gate_launch(const std::string& candidate, common::SandboxSession* session) {
    const std::string rel = _pstr("rel");
    std::string entry = !rel.empty() ? rel : _pstr("name");
    if (entry.empty()) entry = "product.py";
    if (!is_python_name(entry)) return {true, "(run gate skipped \u2014 not a python file)"};

    // Without a network of its own the launch cannot reach the outside world: the imports that
    // would only matter there are no reason to skip it.
    const common::SandboxSettings sandbox = _sandbox();
    const bool offline = !sandbox.network && common::isolation_for(sandbox) == common::Isolation::Bwrap;
    const auto risky = offline ? std::vector<std::string>{} : _side_effect_imports(candidate);
    if (!risky.empty() && !truthy(_spec_member("run_gate_force")))
        return {true, "run gate SKIPPED: candidate imports side-effecting module(s) " + common::join(risky, ", ") +
                          " \u2014 the sandbox isolates files, NOT the network; set run_gate_force in spec.json to launch "
                          "anyway"};

    // A name suggested by the builder is model output: it may only place the candidate inside
    // the throw-away folder.
    if (!common::is_safe_key(entry)) entry = fs::path(entry).filename().string();
    if (entry.empty() || !is_python_name(entry)) entry = "product.py";

    const auto s0 = std::chrono::steady_clock::now();
    const std::vector<common::ModuleFile> files =
        _desig && !rel.empty() ? common::module_files(_root, _module_keys()) : std::vector<common::ModuleFile>{};
    const std::string folder = _launch_box.stage(files, rel, std::nullopt, true);
    _add_staging(std::chrono::steady_clock::now() - s0);
    const fs::path entry_path = fs::path(folder) / fs::path(entry);
    common::atomic_write(entry_path.string(), candidate);

    const std::string py = common::resolve_python_interpreter(as_text(_spec_member("interpreter")));
    if (py.empty()) return {false, "run gate could not find a Python interpreter"};

    common::ProcessRequest req;
    req.program = py;
    req.args = {"-u", entry_path.string()};
    req.cwd = folder;
    req.timeout_ms = RUN_GATE_SECS * 1000;
    req.cancel = &_stop;
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<common::ProcessResult> ran = common::run_confined(req, _jail(sandbox, folder, RUN_GATE_SECS), session);
    _add_child(std::chrono::steady_clock::now() - t0);
    if (!ran) return {false, common::refusal_message()};
    const common::ProcessResult& r = *ran;
    _check();
    if (!r.started) return {false, "run gate could not launch: " + r.error};
    if (r.output_exceeded) return {false, "run gate: " + common::limit_reason(r, sandbox, req.timeout_ms)};

    const std::string output = r.out + r.err;
    std::size_t at = std::string::npos;
    for (const char* mark : TB_MARKS) at = std::min(at, output.find(mark));
    const std::string reason = common::limit_reason(r, sandbox, req.timeout_ms);
    if (at != std::string::npos)
        return {false, "run gate: traceback while running:\n" + cp_prefix(std::string_view(output).substr(at), 2500) +
                           (reason.empty() ? "" : "\n" + reason)};
    if (!r.timed_out && (r.crashed || r.exit_code != 0)) {
        std::string code = r.crashed ? std::string("(signal)") : std::to_string(r.exit_code);
        if (!reason.empty()) code += " (" + reason + ")";
        return {false, "run gate: exited " + code + ":\n" + cp_suffix(output, 1500)};
    }
    if (r.timed_out) return {true, "run gate: alive after " + std::to_string(RUN_GATE_SECS) + "s (mainloop assumed)"};
    return {true, "run gate: clean exit 0"};
}

void Orchestrator::_release_sandboxes() {
    _harness_box.release();
    _test_box.release();
    _launch_box.release();
}

}  // namespace tarvik::agents
