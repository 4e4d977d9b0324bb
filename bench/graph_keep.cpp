// Graph memory kept between Runs: a mission step at 10 and at about 10 000 modules.
//
// The projects are built from the interpreter's standard library: the small one is textwrap.py
// and nine other modules, the large one fourteen copies of the whole library under lib00/ ...
// lib13/ (textwrap.py at lib00/). Each is registered once; the registry stays loaded, as the
// IDE holds it. Every Run of the Agent Workspace makes a fresh engine, and the engines of one
// project share a GraphKeeper, as the workspace's do.
//
// Cost model of a step's graph memory, with a warm keeper:
//   - nothing changed: one read of the folders' change notices (none) and one look at the
//     registry's change stamp; the kept graph, edges and call index are handed out as they are.
//     O(1): no file looked at, read or parsed.
//   - modules saved since: the registry's records of the modules are scanned for their change
//     stamps (O(modules) lookups in memory), the saved modules' nodes read again, the files the
//     notices name looked at and the changed ones parsed (O(changed modules)), and the edges
//     of the changed modules and of the modules importing them re-resolved from the kept facts.
//   - a new process (tarvik-cli): the facts come from agents/graph_cache.txt, O(facts) to read.
//
// Figures, each with its baseline from the same run (best of --runs):
//   (a) step_mission on a fresh engine, nothing changed since the last Run: 10 000 against 10
//       modules; target <= 1.5 x, and its peak resident memory (target <= 600 MB).
//   (b) the same after a checkpoint save of textwrap.py: target <= 1.5 x the 10-module step
//       plus 1.5 x CPython's ast.parse of textwrap.py.
//   (c) for reference: the first step (nothing kept yet: every module parsed), and the same
//       step through `tarvik-cli agents mission` with the cache file warm (its own process: it
//       loads the whole registry first).
//
// usage: bench_graph_keep [--stdlib DIR] [--runs N] [--cli PATH] [--work DIR]
//   --work DIR: build the projects in DIR and keep them there; a later run with the same DIR
//   reuses them (their registries as the last run left them, textwrap.py restored), which saves
//   the copy and the scan of the large project when profiling.
//   --profile: with --work, only the large project, and its first step reads the cache file an
//   earlier run left (so a profile shows the kept steps, not the parse of every module).
#include "agents_bench.hpp"
#include "kgraph/graph_keeper.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include <malloc.h>

using namespace tarvik;
using namespace tarvik::bench;

namespace {

double secs_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Resident memory now (VmRSS) and at its peak since the last reset_peak() (VmHWM, reset through
// clear_refs), in MB.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
double status_mb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
    return 0;
}
double peak_mb() { return status_mb("VmHWM:"); }
double rss_mb() { return status_mb("VmRSS:"); }

struct Figures {
    std::size_t modules = 0;
    double cold = 0, warm = 1e30, warm_peak = 0, changed = 1e30, changed_peak = 0;
    double keeper_warm = 1e30;  // of a warm step: the kept graph handed out (GraphKeeper::state)
    double keeper_changed = 1e30;  // the same after a save: the kept graph brought up to date
    double reopened = 0, reopened_save = 0, reopened_peak = 0;  // a new keeper over the cache file
    std::size_t reopened_resolutions = 0;
    double before = 0;  // resident before the steps: the registry and the process
    std::size_t warm_parses = 0, changed_parses = 0, warm_looked = 0;
    Timing cli_cold, cli_warm;
};

Figures measure(const fs::path& root, const fs::path& lib, const std::vector<fs::path>& files, int copies,
                int runs, const std::string& cli, testing::FakeProvider& fake, bool keep_cache = false) {
    Figures f;
    const fs::path built = root / ".bench-built";
    const std::string rel = "lib00/textwrap.py";
    const bool reuse = fs::exists(built);
    if (!reuse) {
        fs::remove_all(root);
        for (int c = 0; c < copies; ++c) {
            char folder[16];
            std::snprintf(folder, sizeof folder, "lib%02d", c);
            for (const fs::path& rel : files) {
                fs::create_directories((root / folder / rel).parent_path());
                fs::copy_file(lib / rel, root / folder / rel);
            }
        }
    } else {
        // What the steps wrote (logs, objectives, the cache) goes; each run starts alike.
        if (fs::is_directory(root / "agents"))
            for (const auto& e : fs::directory_iterator(root / "agents"))
                if (!keep_cache || e.path().filename() != "graph_cache.txt") fs::remove_all(e.path());
        fs::copy_file(lib / "textwrap.py", root / rel, fs::copy_options::overwrite_existing);
    }
    if (!reuse) {
        project_model::DesignationManager scan(root.string());
        scan.open_scan();
        scan.save();
        std::ofstream(built) << "\n";
    }
    // The registry as the IDE holds it after opening the project: read from its file. (What the
    // first scan leaves behind in a process is the scan's cost, not the steps'.)
    ::malloc_trim(0);
    project_model::DesignationManager desig(root.string());
    {
        auto text = common::read_source_file((root / rel).string());
        desig.sync_module(rel, text ? *text : "");
        desig.compact();
    }
    f.modules = files.size() * static_cast<std::size_t>(copies);

    auto records = std::make_shared<agents::EngineRecords>();
    records->spec = agents::AgentSpecStore::default_spec();
    records->spec["agents"]["fake"] = Json{{"provider", "custom"}, {"base_url", fake.url_for("custom")}, {"model", "m"}, {"key_ref", ""}};
    for (const char* role : agents::ROLES) records->spec["roles"][role]["agent"] = "fake";
    records->spec["roles"]["mission"]["files"] = Json{"lib00/textwrap.py"};
    records->spec["run_gate"] = false;
    auto text = common::read_source_file((root / rel).string());
    records->product = Json{{"name", "textwrap.py"}, {"base_name", "textwrap.py"}, {"rel", rel}, {"source", text ? *text : ""}};

    const std::string cache = (root / kgraph::GRAPH_CACHE_FILE).string();
    auto keeper = std::make_shared<kgraph::GraphKeeper>(root.string(), cache);
    f.before = rss_mb();
    auto step = [&](double* best, double* peak) {
        agents::Orchestrator engine(root.string(), &desig, records, Json::object(), nullptr, [](const Json&, const std::string&) {});
        engine.set_graph_keeper(keeper);
        reset_peak();
        const auto t0 = std::chrono::steady_clock::now();
        engine.step_mission();
        const double t = secs_since(t0);
        if (best) *best = std::min(*best, t);
        if (peak) *peak = std::max(*peak, peak_mb());
        return t;
    };
    f.cold = step(nullptr, nullptr);
    const std::size_t after_cold = keeper->parses(), looked_cold = keeper->looked_at();
    for (int r = 0; r < runs; ++r) step(&f.warm, &f.warm_peak);
    f.warm_parses = keeper->parses() - after_cold;
    f.warm_looked = keeper->looked_at() - looked_cold;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        keeper->state(&desig);
        f.keeper_warm = std::min(f.keeper_warm, secs_since(t0));
    }
    for (int r = 0; r < runs; ++r) {
        std::ofstream(root / rel, std::ios::app) << "# edit " << r << "\n";
        auto edited = common::read_source_file((root / rel).string());
        desig.sync_module(rel, edited ? *edited : "");
        const std::size_t before = keeper->parses();
        step(&f.changed, &f.changed_peak);
        f.changed_parses = std::max(f.changed_parses, keeper->parses() - before);
    }
    for (int r = 0; r < runs; ++r) {
        std::ofstream(root / rel, std::ios::app) << "# edit alone " << r << "\n";
        auto edited = common::read_source_file((root / rel).string());
        desig.sync_module(rel, edited ? *edited : "");
        const auto t0 = std::chrono::steady_clock::now();
        keeper->state(&desig);
        f.keeper_changed = std::min(f.keeper_changed, secs_since(t0));
    }
    // A reopened workspace: its keeper reads the facts and the edges the last one left in the
    // cache file; its first save then makes the tables for re-resolving single modules.
    keeper = std::make_shared<kgraph::GraphKeeper>(root.string(), cache);
    f.reopened = step(nullptr, nullptr);
    f.reopened_resolutions = keeper->resolutions();
    {
        std::ofstream(root / rel, std::ios::app) << "# edit after reopening\n";
        auto edited = common::read_source_file((root / rel).string());
        desig.sync_module(rel, edited ? *edited : "");
        f.reopened_save = step(nullptr, &f.reopened_peak);
    }
    keeper.reset();
    desig.compact();

    if (!cli.empty()) {
        common::atomic_write_json((root / "agents/spec.json").string(), records->spec);
        fs::remove(cache);
        const std::vector<std::string> argv = {cli, "agents", "mission", root.string(), (root / rel).string(), "--quiet"};
        // Started apart from this process, whose registry would otherwise count as the CLI's.
        f.cli_cold = run_timed_alone(argv);
        f.cli_warm = run_timed_alone(argv);
        for (int r = 1; r < runs; ++r) {
            Timing t = run_timed_alone(argv);
            if (t.wall < f.cli_warm.wall) f.cli_warm = t;
        }
    }
    std::printf("  [%zu modules] cold %.3f s; warm %.4f s (graph %.4f s, %zu parses, peak %.0f MB); after a save %.4f s (graph %.4f s, %zu parses, "
                "peak %.0f MB); resident before %.0f MB; reopened %.4f s (%zu resolutions), its first save %.4f s (peak %.0f MB)\n",
                f.modules, f.cold, f.warm, f.keeper_warm, f.warm_parses, f.warm_peak, f.changed, f.keeper_changed, f.changed_parses, f.changed_peak, f.before, f.reopened, f.reopened_resolutions, f.reopened_save,
                f.reopened_peak);
    std::fflush(stdout);
    return f;
}

void row(const char* name, const std::string& a, const std::string& b) { std::printf("  %-62s %16s %16s\n", name, a.c_str(), b.c_str()); }
std::string ms(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f ms", s * 1e3);
    return b;
}
std::string mb(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.0f MB", v);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    pin_python3();
    fs::path lib = "/usr/lib/python3.11";
    int runs = 3;
    std::string cli;
    fs::path keep;
    bool profile = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stdlib" && i + 1 < argc) lib = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cli" && i + 1 < argc) cli = argv[++i];
        else if (a == "--work" && i + 1 < argc) keep = argv[++i];
        else if (a == "--profile") profile = true;
        else {
            std::cerr << "usage: bench_graph_keep [--stdlib DIR] [--runs N] [--cli PATH] [--work DIR] [--profile]\n";
            return 2;
        }
    }
    if (!find_cli(cli)) cli.clear();  // the in-process figures stand without it
    const auto all = stdlib_files(lib);
    if (std::find(all.begin(), all.end(), fs::path("textwrap.py")) == all.end()) {
        std::cerr << "no standard library with textwrap.py at " << lib << "\n";
        return 2;
    }
    std::vector<fs::path> ten = {"textwrap.py"};
    for (const fs::path& p : all)
        if (ten.size() < 10 && p != "textwrap.py" && p.parent_path().empty()) ten.push_back(p);

    testing::FakeProvider fake;
    fake.start();
    fake.set_default_reply(reply(mission_reply()));
    QTemporaryDir tmp;
    const fs::path work = keep.empty() ? fs::path(tmp.path().toStdString()) : keep;
    std::cout << "standard library: " << lib << " (" << all.size() << " modules), best of " << runs << std::endl;
    if (profile && !keep.empty()) {
        measure(work / "large", lib, all, 14, runs, "", fake, true);
        return 0;
    }
    const Figures small = measure(work / "small", lib, ten, 1, runs, cli, fake);
    const Figures large = measure(work / "large", lib, all, 14, runs, cli, fake);

    const std::string list = (work / "parse.txt").string();
    std::ofstream(list) << (lib / "textwrap.py").string() << "\n";
    const double parse = std::atof(run_python(AST_PARSE_FILES_LOOP, {list, std::to_string(std::max(runs, 5))}).c_str());

    row("", std::to_string(small.modules) + " modules", std::to_string(large.modules) + " modules");
    row("(a) step_mission, fresh engine, nothing changed", ms(small.warm), ms(large.warm));
    row("    of which the kept graph handed out (GraphKeeper::state)", ms(small.keeper_warm), ms(large.keeper_warm));
    row("    modules parsed in those steps", std::to_string(small.warm_parses), std::to_string(large.warm_parses));
    row("    module files looked at in those steps", std::to_string(small.warm_looked), std::to_string(large.warm_looked));
    std::printf("    10 000 / 10 modules: %.2fx (target <= 1.5x: %s)\n", large.warm / small.warm,
                large.warm <= 1.5 * small.warm ? "met" : "NOT met");
    row("    peak resident memory in the step (registry loaded)", mb(small.warm_peak), mb(large.warm_peak));
    row("    of which resident before the steps (registry, process)", mb(small.before), mb(large.before));
    std::printf("    target <= 600 MB: %s\n", large.warm_peak <= 600 ? "met" : "NOT met");
    row("(b) step_mission after a checkpoint save of textwrap.py", ms(small.changed), ms(large.changed));
    row("    of which the kept graph brought up to date", ms(small.keeper_changed), ms(large.keeper_changed));
    row("    modules parsed in that step", std::to_string(small.changed_parses), std::to_string(large.changed_parses));
    std::printf("    CPython ast.parse of textwrap.py: %.1f ms; budget 1.5 x %.1f + 1.5 x %.1f = %.1f ms: %s\n", parse * 1e3,
                small.warm * 1e3, parse * 1e3, 1.5 * (small.warm + parse) * 1e3,
                large.changed <= 1.5 * (small.warm + parse) ? "met" : "NOT met");
    row("    peak resident memory in the step", mb(small.changed_peak), mb(large.changed_peak));
    row("(c) first step, nothing kept (every module parsed)", ms(small.cold), ms(large.cold));
    row("    reopened workspace: first step (facts, edges from the file)", ms(small.reopened), ms(large.reopened));
    row("      edge resolutions in it (0: the file's edges were current)", std::to_string(small.reopened_resolutions),
        std::to_string(large.reopened_resolutions));
    row("    reopened workspace: the step after its first save", ms(small.reopened_save), ms(large.reopened_save));
    row("      its peak resident memory", mb(small.reopened_peak), mb(large.reopened_peak));
    if (!cli.empty()) {
        row("    tarvik-cli agents mission, no cache file", ms(small.cli_cold.wall), ms(large.cli_cold.wall));
        row("    tarvik-cli agents mission, cache file warm", ms(small.cli_warm.wall), ms(large.cli_warm.wall));
        row("    its peak resident memory", mb(small.cli_warm.max_rss_mb), mb(large.cli_warm.max_rss_mb));
        if (small.cli_warm.status != 0 || large.cli_warm.status != 0) std::cout << "tarvik-cli FAILED: its figures are not trustworthy\n";
    }
    return 0;
}
