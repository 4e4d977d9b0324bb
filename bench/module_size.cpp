// How the per-module commands grow with the size of one module.
//
// A project of one generated module: one-line functions, each calling the next
// ("def f0000001(): return f0000002()"), so every function is a node, every line a call edge,
// and a single ring of the layout holds them all. For each size (default 0.5, 1, 2, 4 and 7.9 MB),
// in a fresh project registered by `tarvik-cli scan` outside the timing, each best of --runs:
//   layout   `tarvik-cli layout PROJECT`
//   svg      `tarvik-cli graph PROJECT --svg OUT`
//   linemap  `tarvik-cli linemap PROJECT MODULE`
//   sync     `tarvik-cli sync PROJECT MODULE` after a one-line edit: wall time and peak memory
// Baseline: a python3 process running ast.parse on the same module (process against process).
// Targets: layout, svg and linemap each <= 3x the baseline at 2 MB; sync's peak resident
// memory below 20x the module's size at every size. Sync's peak is also shown above its floor
// (the peak of a sync of a one-line module: the program and the interpreter it loads), which
// is how it grows with the module, beside the peak of the python3 process's ast.parse. The growth column divides each figure by
// the previous size's: about the size ratio (2x) for a linear command, twice that for a
// quadratic one.
//
// usage: bench_module_size [--cli PATH] [--sizes MB,MB,...] [--runs N] [--keep]
#include "bench_util.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;
using tarvik::bench::Timing;

namespace {

struct Best {
    double wall = 1e30, cpu = 1e30, rss = 0;
    bool ok = true;
    void add(const Timing& t) {
        wall = std::min(wall, t.wall);
        cpu = std::min(cpu, t.cpu);
        rss = std::max(rss, t.max_rss_mb);
        ok = ok && t.status == 0;
    }
};

// Returns the module's size in bytes.
std::size_t write_module(const fs::path& file, double mb) {
    const auto target = static_cast<std::size_t>(mb * 1024 * 1024);
    std::string text;
    text.reserve(target + 64);
    char line[80];
    for (int i = 1;; ++i) {
        const bool last = text.size() + 2 * sizeof line >= target;
        const int n = last ? std::snprintf(line, sizeof line, "def f%07d(): return 0\n", i)
                           : std::snprintf(line, sizeof line, "def f%07d(): return f%07d()\n", i, i + 1);
        text.append(line, static_cast<std::size_t>(n));
        if (last) break;
    }
    std::ofstream(file, std::ios::binary) << text;
    return text.size();
}

// The peak memory of a sync of a one-line module: what any sync holds whatever the module.
double sync_floor(const std::string& cli, const fs::path& root, int runs) {
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path module = root / "tiny.py";
    std::ofstream(module, std::ios::binary) << "def f(): return 0\n";
    tarvik::bench::run_timed({cli, "scan", root.string()});
    Best b;
    for (int i = 0; i < runs; ++i) {
        std::ofstream(module, std::ios::binary | std::ios::app) << "# edit " << i << "\n";
        b.add(tarvik::bench::run_timed({cli, "sync", root.string(), module.string()}));
    }
    return b.ok ? b.rss : -1;
}

const char* const PARSE_ONE = "import ast, sys\nast.parse(open(sys.argv[1], 'rb').read())\n";

struct Row {
    double mb = 0;
    std::size_t bytes = 0;
    Best parse, layout, svg, linemap, sync;
    bool ok = true;
};

Row measure(const std::string& cli, const fs::path& root, double mb, int runs) {
    Row r;
    r.mb = mb;
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path module = root / "chain.py";
    r.bytes = write_module(module, mb);
    r.ok = tarvik::bench::run_timed({cli, "scan", root.string()}).status == 0;
    const fs::path svg = root.string() + ".svg";
    for (int i = 0; i < runs; ++i) {
        r.parse.add(tarvik::bench::run_timed({"/usr/bin/python3", "-I", "-c", PARSE_ONE, module.string()}));
        r.layout.add(tarvik::bench::run_timed({cli, "layout", root.string()}));
        r.svg.add(tarvik::bench::run_timed({cli, "graph", root.string(), "--svg", svg.string()}));
        r.linemap.add(tarvik::bench::run_timed({cli, "linemap", root.string(), module.string()}));
        std::ofstream(module, std::ios::binary | std::ios::app) << "# edit " << i << "\n";
        r.sync.add(tarvik::bench::run_timed({cli, "sync", root.string(), module.string()}));
    }
    r.ok = r.ok && r.layout.ok && r.svg.ok && r.linemap.ok && r.sync.ok && r.parse.ok;
    std::printf("  [%.3g MB] parse %.2f s, layout %.2f s, svg %.2f s, linemap %.2f s, sync %.2f s / %.0f MB peak%s\n", mb,
                r.parse.wall, r.layout.wall, r.svg.wall, r.linemap.wall, r.sync.wall, r.sync.rss,
                r.ok ? "" : "  (A COMMAND FAILED)");
    std::fflush(stdout);
    return r;
}

void print_command(const char* name, const std::vector<Row>& rows, Best Row::*field) {
    std::printf("  %-8s", name);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Best& b = rows[i].*field;
        char growth[24] = "";
        if (i > 0) std::snprintf(growth, sizeof growth, " (x%.1f)", b.wall / (rows[i - 1].*field).wall);
        std::printf(" %8.2f s%-8s", b.wall, growth);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string cli;
    std::vector<double> sizes{0.5, 1, 2, 4, 7.9};
    int runs = 2;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cli" && i + 1 < argc) cli = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep") keep = true;
        else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::stringstream ss(argv[++i]);
            for (std::string s; std::getline(ss, s, ',');) sizes.push_back(std::atof(s.c_str()));
        } else {
            std::cerr << "usage: bench_module_size [--cli PATH] [--sizes MB,MB,...] [--runs N] [--keep]\n";
            return 2;
        }
    }
    if (!tarvik::bench::find_cli(cli)) return 2;
    const fs::path work = fs::temp_directory_path() / ("tarvik_module_size_" + std::to_string(::getpid()));
    std::cout << "one module of one-line functions each calling the next; cli: " << cli << ", best of " << runs
              << std::endl;
    const double floor_mb = sync_floor(cli, work / "tiny", runs);
    std::vector<Row> rows;
    bool ok = floor_mb > 0;
    for (double mb : sizes) {
        rows.push_back(measure(cli, work / "project", mb, runs));
        ok = ok && rows.back().ok;
    }

    std::printf("\n  %-8s", "MB");
    for (const Row& r : rows) std::printf(" %8.3g MB%-8s", r.mb, "");
    std::printf("\n");
    print_command("parse", rows, &Row::parse);
    print_command("layout", rows, &Row::layout);
    print_command("svg", rows, &Row::svg);
    print_command("linemap", rows, &Row::linemap);
    print_command("sync", rows, &Row::sync);

    // Time targets at the size the target names, else the largest size at or below it.
    const Row* at2 = nullptr;
    for (const Row& r : rows)
        if (r.mb <= 2.0 + 1e-9 && (!at2 || r.mb > at2->mb)) at2 = &r;
    if (at2) {
        std::printf("\n  at %.1f MB (target <= 3.0x python3 ast.parse of the module, %.2f s wall / %.2f s cpu):\n", at2->mb,
                    at2->parse.wall, at2->parse.cpu);
        for (auto [name, b] : {std::pair{"layout", &at2->layout}, {"svg", &at2->svg}, {"linemap", &at2->linemap}}) {
            const double w = b->wall / at2->parse.wall, c = b->cpu / at2->parse.cpu;
            std::printf("    %-8s %6.2fx wall (%s), %6.2fx cpu (%s)\n", name, w, w <= 3 ? "met" : "NOT met", c,
                        c <= 3 ? "met" : "NOT met");
        }
    }
    std::printf("\n  sync peak memory (target < 20x the module); floor: %.0f MB for a one-line module\n", floor_mb);
    std::printf("    %8s %10s %8s %16s %18s\n", "module", "sync peak", "x module", "above floor", "python3 ast.parse");
    for (const Row& r : rows) {
        const double module_mb = static_cast<double>(r.bytes) / (1024.0 * 1024.0);
        const double x = r.sync.rss / module_mb;
        const double growth = (r.sync.rss - floor_mb) / module_mb;
        std::printf("    %5.1f MB %7.0f MB %7.1fx %s %7.0f MB = %5.1fx %7.0f MB = %5.1fx\n", module_mb, r.sync.rss, x,
                    x < 20 ? "met    " : "NOT met", r.sync.rss - floor_mb, growth, r.parse.rss, r.parse.rss / module_mb);
    }
    if (!ok) std::cout << "SOME COMMANDS FAILED: the figures above are not trustworthy\n";
    if (!keep) fs::remove_all(work);
    else std::cout << "kept: " << work << "\n";
    return ok ? 0 : 1;
}
