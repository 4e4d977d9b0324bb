// Agent engine II benchmark: a full run over a registered copy of the standard library, product
// typing.py (large enough to go through planning). The fake provider answers at once with a
// mission, a plan and a valid change set each cycle, and a reviewer that is never satisfied, so
// all three cycles run. Harnesses on (the changed function has one), test command
// `python3 -c pass`, run gate off.
//
// Reported: the run's wall time, the time in LLM waits and in child processes (compile, harness
// with its sandbox copy, test command), and the rest, the engine's own share (with the time it
// waited for the test command's copy of the registered modules shown apart), against CPython's
// ast.parse over the project's files in the same run (target <= 1.5 x: graph memory and context
// are built once per run, not once per cycle). Also the process's peak RSS.
//
// usage: bench_agents_run [stdlib folder]
#include "agents_bench.hpp"

#include <QCoreApplication>

#include <chrono>
#include <sys/resource.h>

using namespace tarvik;
using namespace tarvik::bench;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    pin_python3();
    const fs::path source_root = argc > 1 ? argv[1] : "/usr/lib/python3.11";

    StdlibProject project(source_root);
    testing::FakeProvider fake;
    fake.start();
    auto records = std::make_shared<agents::EngineRecords>();
    records->spec = project.spec(fake.url_for("custom"));
    records->spec["test_cmd"] = "python3 -c pass";
    project.import(*records, "typing.py");

    const Json plan{{"change_targets", Json{"_is_dunder"}}, {"context_targets", Json{"_caller"}}, {"reasoning", "r"}};
    const Json change{{"changes", Json{{"_is_dunder", "def _is_dunder(attr):\n    return attr.startswith('__') and "
                                                      "attr.endswith('__')  # same behaviour\n"}}},
                      {"additions", Json::array()},
                      {"imports", Json::array()},
                      {"summary", "annotated _is_dunder"}};
    const Json review{{"satisfactory", false}, {"working_percentage", 60}, {"notes", "not yet"},
                      {"message_to_mission", "keep going"}};
    for (int c = 0; c < agents::MAX_CYCLES; ++c)
        for (const Json& r : {mission_reply(), plan, change, review}) fake.push(testing::FakeReply::reply(reply(r)));

    auto engine = project.engine(records);
    const auto touched = engine->_touched_designations({"_is_dunder"});
    for (const auto& d : touched)
        common::atomic_write((project.root / "agents/harness" / (common::safe_name(d) + "_test.py")).string(),
                             "print('{\"req\": \"R1\", \"pass\": true}')\n");

    // Baseline runs before and after the run, so a slow spell of the machine weighs on both sides.
    double baseline = project.ast_parse_baseline(2);
    const auto t0 = std::chrono::steady_clock::now();
    Json record = engine->run();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    baseline = std::min(baseline, project.ast_parse_baseline(1));
    const double llm = engine->llm_wait_secs(), child = engine->child_secs(), staging = engine->staging_secs();
    const double own = wall - llm - child;

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("project: %zu registered modules, product typing.py\n", project.files.size());
    std::printf("run: verdict %s, %zu cycle(s), %d LLM call(s), harnesses for %zu designation(s)\n",
                record.value("verdict", "?").c_str(), record["cycles"].size(), engine->llm_calls(), touched.size());
    std::printf("wall %.3f s = LLM waits %.3f s + child processes %.3f s + engine's own %.3f s\n", wall, llm, child, own);
    std::printf("  of the engine's own: bringing the gates' copies of the modules up to date %.3f s\n", staging);
    std::printf("ast.parse baseline (CPython, best of 3): %.3f s   own/baseline %.2f  (target <= 1.5); "
                "without the copies %.2f\n",
                baseline, own / baseline, (own - staging) / baseline);
    std::printf("peak RSS: %.1f MiB\n", ru.ru_maxrss / 1024.0);
    return record["cycles"].size() == 3 ? 0 : 1;
}
