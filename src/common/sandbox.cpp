/*
 * Runs the two oracle checks: byte-compiling one file and running a harness script against a
 * staged copy of the project's modules. Each resolves an interpreter, builds a ProcessRequest,
 * confines it with a Confinement that names the folder the run may write, and turns the
 * ProcessResult into a message, using limit_reason to name a limit that stopped the run. A harness
 * run stages modules into a mirror or into its own temporary folder, copies the harness in, and
 * reads one JSON object per output line. A bad exit, a contract violation or no results at all
 * discards every result.
 */
#include "common/sandbox.hpp"

#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace tarvik::common {

namespace {

const char* NO_INTERPRETER = "No Python interpreter found.";

// The last 400 characters of stderr, or of stdout when stderr is empty.
std::string tail_of(const std::string& err, const std::string& out) {
    return cp_suffix(err.empty() ? out : err, 400);
}

}  // namespace

std::string ending_of(const ProcessResult& r, const SandboxSettings& s, int timeout_ms, const std::string& fallback) {
    const std::string reason = limit_reason(r, s, timeout_ms);
    return reason.empty() ? fallback : reason;
}

void stage_modules(const std::string& project, const std::vector<std::string>& modules, const std::string& dest,
                   const std::string& target, const std::optional<std::string>& candidate, bool omit_target) {
    for (const ModuleFile& f : module_files(project, modules)) {
        const fs::path to = fs::path(dest) / fs::path(f.key);
        // The omit check comes first, so with both `omit_target` and a candidate the target is
        // left out.
        if (f.key == target && omit_target) continue;
        if (f.key == target && candidate) {
            atomic_write(to.string(), *candidate);
            continue;
        }
        // A module with no file path gets no copy.
        if (!f.path.empty()) copy_keep_times(f.path, to);
    }
}

std::string safe_name(const std::string& designation) {
    std::string out;
    for (unsigned char c : designation) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '(' || c == ')' || c == '.' || c == '-';
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    return out;
}

GateResult gate_compile(const std::string& path, const std::string& preferred_interpreter,
                        const std::atomic<bool>* cancel, const SandboxSettings& sandbox) {
    std::string py = resolve_python_interpreter(preferred_interpreter);
    if (py.empty()) return {false, NO_INTERPRETER};
    ProcessRequest req;
    req.program = py;
    req.args = {"-m", "py_compile", path};
    // The file's folder is the run's writable folder, so py_compile can leave its cache beside the
    // file.
    req.cwd = fs::path(path).parent_path().string();
    req.timeout_ms = COMPILE_TIMEOUT_SECS * 1000;
    req.cancel = cancel;
    Confinement jail{sandbox, req.cwd, py, {}, COMPILE_TIMEOUT_SECS + 5};
    // Refused only when the mode is "required" and bubblewrap cannot run.
    if (confine(req, jail) == Isolation::Refused) return {false, refusal_message()};
    auto r = run_process(req);
    // These endings are reported before the exit code is looked at.
    if (!r.started || r.timed_out || r.cancelled || r.output_exceeded)
        return {false, "compile failed: " + ending_of(r, sandbox, req.timeout_ms, r.error)};
    if (r.exit_code != 0 || r.crashed) {
        const std::string reason = limit_reason(r, sandbox, req.timeout_ms);
        // For example "killed: memory limit (2 GiB): " followed by the stderr tail, or just the
        // tail when no limit explains the failure.
        return {false, (reason.empty() ? "" : reason + ": ") + cp_suffix(trim(r.err), 1200)};
    }
    // A pass keeps any stderr, such as warnings.
    return {true, cp_suffix(trim(r.err), 1200)};
}

std::pair<HarnessResults, std::string> run_harness_sandbox(const HarnessRun& run) {
    std::string py = resolve_python_interpreter(run.interpreter);
    if (py.empty()) return {{}, NO_INTERPRETER};

    // The temporary folder is removed when `own` goes out of scope, after the run.
    std::optional<QTemporaryDir> own;
    fs::path root;
    // `files` lets a whole gate reuse one look at the modules; without it they are listed again
    // here.
    if (run.mirror) {
        root = run.mirror->stage(run.files ? *run.files : module_files(run.project, run.modules), run.target,
                                 run.candidate);
    } else {
        own.emplace(QDir::tempPath() + "/tarvik_harness_XXXXXX");
        if (!own->isValid()) throw FileError("cannot create a sandbox folder: " + own->errorString().toStdString());
        root = own->path().toStdString();
        stage_modules(run.project, run.modules, root.string(), run.target, run.candidate);
    }
    // Extra files land at the root under their bare names; missing or non-regular ones are
    // skipped.
    for (const auto& extra : run.extra_files) {
        std::error_code ec;
        if (fs::is_regular_file(extra, ec)) copy_keep_times(extra, root / fs::path(extra).filename());
    }
    copy_keep_times(run.harness_path, root / "_harness_test.py");

    ProcessRequest req;
    req.program = py;
    req.args = {"_harness_test.py"};
    req.cwd = root.string();
    req.timeout_ms = run.timeout_secs * 1000;
    req.cancel = run.cancel;
    // The project is passed as hidden, so no interpreter folder that contains it is shown inside
    // the sandbox.
    Confinement jail{run.sandbox, root.string(), py, {run.project}, run.timeout_secs + 5};
    std::optional<ProcessResult> ran = run_confined(req, jail, run.session);
    if (!ran) return {{}, refusal_message()};
    const ProcessResult& r = *ran;
    if (!r.started || r.timed_out || r.cancelled || r.output_exceeded)
        return {{}, "harness run failed: " + ending_of(r, run.sandbox, req.timeout_ms, r.error)};

    HarnessResults results;
    std::vector<std::string> violations;
    std::set<std::string> required;
    if (run.required_ids) required.insert(run.required_ids->begin(), run.required_ids->end());
    // Output of the code under test is ignored: only trimmed lines starting with '{' that parse as
    // an object with "req" count.
    for (const auto& raw : split_lines(r.out)) {
        std::string line = trim(raw);
        if (line.empty() || line.front() != '{') continue;
        Json obj;
        try {
            obj = parse_json(line);
        } catch (const std::exception&) {
            continue;
        }
        if (!obj.is_object() || !obj.contains("req")) continue;
        const Json& reqv = obj["req"];
        // A non-string id is kept as compact JSON text, so 3 becomes "3".
        std::string id = reqv.is_string() ? reqv.get<std::string>() : dump_json(reqv, -1);
        auto pass = obj.find("pass");
        // Checked in this order; with no `required_ids` any id is accepted, and missing required
        // ids are not reported here.
        if (pass == obj.end() || !pass->is_boolean()) {
            violations.push_back(id + ": non-boolean pass value " + (pass == obj.end() ? "(absent)" : dump_json(*pass, -1)));
        } else if (results.count(id)) {
            violations.push_back(id + ": duplicate result");
        } else if (run.required_ids && !required.count(id)) {
            violations.push_back(id + ": unknown requirement id");
        } else {
            results[id] = {pass->get<bool>(), cp_prefix(json_str(obj, "detail"), 400)};
        }
    }
    // A bad exit outranks violations, and a crash shows as "(signal)".
    if (r.crashed || r.exit_code != 0) {
        std::string code = r.crashed ? std::string("(signal)") : std::to_string(r.exit_code);
        const std::string reason = limit_reason(r, run.sandbox, req.timeout_ms);
        if (!reason.empty()) code += " (" + reason + ")";
        return {{}, "harness exited " + code + " \u2014 results discarded: " + tail_of(r.err, r.out)};
    }
    if (!violations.empty())
        return {{}, "harness contract violation \u2014 results discarded: " + cp_prefix(join(violations, "; "), 400)};
    if (results.empty()) return {{}, "harness produced no results: " + tail_of(r.err, r.out)};
    return {results, ""};
}

}  // namespace tarvik::common
