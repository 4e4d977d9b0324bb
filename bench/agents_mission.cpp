// Agent engine I benchmark: the mission step and the execution gate over a registered copy of the
// interpreter's standard library, product textwrap.py, the fake provider answering at once.
//
//   (a) step_mission on a fresh orchestrator: project context, the graph memory's first build
//       (every registered module parsed), the skeleton, one request.   target <= 1.5 x baseline
//   (b) a second step_mission on the same orchestrator: nothing is rebuilt. target <= 0.1 x baseline
//       Baseline of (a) and (b): CPython's ast.parse over the project's files, same run.
//   (c) _gate_exec with harnesses for 5 touched designations, test command `python3 -c pass`,
//       run gate off, against as many bare `python3 -c pass` processes, one after the other:
//       the engine's first gate (its sandboxes are made) and the later ones.   target <= 1.5 x
//   (d) the same gate with the run gate on as well, confined by bubblewrap (one sandbox kept
//       for the gate's seven runs) against the same gate unconfined ("sandbox": "off"), in
//       pairs: best and median of each, and the median of the pairs' ratios.
//                                                                              target <= 1.3 x
//
// usage: bench_agents_mission [stdlib folder] [runs] [parts to run, of "abcd"; all by default]
#include "agents_bench.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <vector>

using namespace tarvik;
using namespace tarvik::bench;

namespace {

double secs_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    pin_python3();
    const fs::path source_root = argc > 1 ? argv[1] : "/usr/lib/python3.11";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string parts = argc > 3 ? argv[3] : "abcd";
    auto part = [&](char p) { return parts.find(p) != std::string::npos; };

    StdlibProject project(source_root);
    testing::FakeProvider fake;
    fake.start();
    fake.set_default_reply(reply(mission_reply()));
    auto records = std::make_shared<agents::EngineRecords>();
    records->spec = project.spec(fake.url_for("custom"));
    project.import(*records, "textwrap.py");
    std::printf("project: %zu registered modules\n", project.files.size());

    // The baseline is taken between the measured steps, so a slow spell of the machine weighs on
    // both sides alike.
    double baseline = 1e100, first = 1e100, second = 1e100;
    for (int r = 0; r < runs && (part('a') || part('b')); ++r) {
        baseline = std::min(baseline, project.ast_parse_baseline(1));
        auto engine = project.engine(records);
        auto t0 = std::chrono::steady_clock::now();
        engine->step_mission();
        first = std::min(first, secs_since(t0));
        t0 = std::chrono::steady_clock::now();
        engine->step_mission();
        second = std::min(second, secs_since(t0));
    }
    if (part('a') || part('b')) {
        std::printf("ast.parse baseline (CPython, best of %d):  %.3f s\n", runs, baseline);
        std::printf("(a) first step_mission (best of %d):       %.3f s   ratio %.2f  (target <= 1.5)\n", runs, first,
                    first / baseline);
        std::printf("(b) second step_mission (best of %d):      %.3f s   ratio %.3f (target <= 0.1)\n", runs, second,
                    second / baseline);
    }

    // (c) five harnesses plus the test command: six child processes in sandbox copies.
    auto engine = project.engine(records);
    const std::vector<std::string> chains = {"TextWrapper._split", "TextWrapper.wrap", "wrap", "fill", "dedent"};
    const auto touched = engine->_touched_designations(chains);
    for (const auto& d : touched)
        common::atomic_write((project.root / "agents/harness" / (common::safe_name(d) + "_test.py")).string(),
                             "print('{\"req\": \"R1\", \"pass\": true}')\n");
    records->spec["test_cmd"] = "python3 -c pass";
    const std::string candidate = records->product["source"];
    // The first gate of an engine copies the registered modules into its sandboxes; the later
    // ones (every other candidate of a run) copy only what changed.
    double first_gate = 0, gate = 1e100;
    common::GateResult result;
    for (int r = 0; r <= runs && part('c'); ++r) {
        auto t0 = std::chrono::steady_clock::now();
        result = engine->_gate_exec(candidate, touched);
        if (r == 0) first_gate = secs_since(t0);
        else gate = std::min(gate, secs_since(t0));
        if (!result.passed) break;
    }
    const std::size_t processes = touched.size() + 1;
    double bare = 1e100;
    for (int r = 0; r < runs && part('c'); ++r) {
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < processes; ++i) run_timed({PYTHON3, "-c", "pass"});
        bare = std::min(bare, secs_since(t0));
    }
    if (part('c')) {
        std::printf("(c) _gate_exec, %zu harnesses + test_cmd (%s): first %.3f s, then (best of %d) %.3f s\n",
                    touched.size(), result.passed ? "pass" : "FAIL", first_gate, runs, gate);
        std::printf("    %zu bare `python3 -c pass`, one after the other: %.3f s   ratio %.2f first, %.2f then  (target <= "
                    "1.5)\n",
                    processes, bare, first_gate / bare, gate / bare);
    } else {
        result.passed = true;
    }

    // (d) what confinement costs: the same gate, run gate on, with and without bubblewrap.
    records->spec["run_gate"] = true;
    std::vector<double> confined, open;
    common::GateResult confined_result, open_result;
    for (int r = 0; r <= runs && part('d'); ++r) {
        for (const char* mode : {"off", "auto"}) {
            records->spec["sandbox"] = mode;
            const auto t0 = std::chrono::steady_clock::now();
            common::GateResult g = engine->_gate_exec(candidate, touched);
            const double t = secs_since(t0);
            if (r == 0) continue;  // the first round warms the interpreter probe and the copies
            const bool off = std::string(mode) == "off";
            (off ? open : confined).push_back(t);
            (off ? open_result : confined_result) = g;
        }
    }
    if (!part('d')) return result.passed && touched.size() == 5 ? 0 : 1;
    const common::SandboxSettings sandbox = common::read_sandbox_settings(Json::object(), records->spec);
    std::printf("(d) _gate_exec, %zu harnesses + test_cmd + run gate, sandbox \"auto\" (isolation: %s, %s) against "
                "\"off\" (%s), %d pairs:\n",
                touched.size(), common::isolation_name(common::isolation_for(sandbox)),
                confined_result.passed ? "pass" : "FAIL", open_result.passed ? "pass" : "FAIL", runs);
    const double best_in = *std::min_element(confined.begin(), confined.end());
    const double best_out = *std::min_element(open.begin(), open.end());
    std::printf("    best:   confined %.3f s, unconfined %.3f s   ratio %.2f  (target <= 1.3)\n", best_in, best_out,
                best_in / best_out);
    // Each pair ran back to back: its ratio is the least touched by a machine whose load changes.
    std::vector<double> pair_ratios;
    for (std::size_t i = 0; i < confined.size() && i < open.size(); ++i) pair_ratios.push_back(confined[i] / open[i]);
    std::printf("    median: confined %.3f s, unconfined %.3f s   ratio %.2f; median ratio of a pair %.2f\n",
                median(confined), median(open), median(confined) / median(open), median(pair_ratios));
    if (!confined_result.passed) std::printf("    confined gate: %s\n", confined_result.message.c_str());
    return result.passed && confined_result.passed && open_result.passed && touched.size() == 5 ? 0 : 1;
}
