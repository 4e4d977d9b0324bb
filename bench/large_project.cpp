// What a large project costs, at about 700 and about 10 000 modules side by side.
//
// The project is built deterministically from the interpreter's standard library: its .py
// files (sorted by path) copied under lib00/, lib01/, ... (one copy for the small project,
// fourteen for the large one, about 10 400 modules).
//
// Cost model of the registry:
//   - A checkpoint save parses its module, syncs it against the module's record and appends
//     one line (the module's record and the log entries it added) to designations.journal,
//     synced before the save answers. designations.json is not rewritten, so the save costs
//     O(module), whatever the size of the project.
//   - The journal is folded into designations.json (one full write, O(registry)) when it
//     passes max(8 MiB, 1/8 of the registry), when the IDE closes the project, and by any
//     change that is not a single module's save (rename, delete, annotation, a scan that
//     registers modules). Amortised, that rewrite is spread over at least 1/8 of the
//     registry's worth of saves.
//   - A command that looks at one module (sync and linemap in tarvik-cli) reads the journal's
//     header (an index: where each module's record sits in designations.json, ~60 bytes a
//     module), the module's latest journaled save or its record at the indexed place, and
//     nothing else: O(modules x a few bytes + module).
//   - Loading the whole registry (the IDE, graph commands) costs O(registry + journal).
//   - Below 1 MiB a registry has no journal: it is rewritten whole on every save, which then
//     costs no more than a journal line would.
//
// Figures, each with its baseline measured in the same run (best of --runs):
//   (a) `tarvik-cli sync` of one module after a one-line edit, against a python3 process
//       running ast.parse on that module: target <= 3x.
//   (b) the same save in process on a loaded registry (the IDE's Ctrl+S), against CPython's
//       ast.parse of the module timed in its own process: target <= 3x.
//   (c) `tarvik-cli linemap` of the module, against the same python3 process: target <= 3x.
//   (d) `tarvik-cli scan` from nothing: peak resident memory (target <= 600 MB) and time,
//       against a python3 process running ast.parse over every module.
//
// usage: bench_large_project [--cli PATH] [--stdlib DIR] [--module REL] [--runs N] [--keep]
#include "bench_util.hpp"
#include "common/atomic_file.hpp"
#include "project_model/designations.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using tarvik::bench::Timing;
using tarvik::bench::stdlib_files;

namespace {

struct Best {
    double wall = 1e30, cpu = 1e30, rss = 0;
    void add(const Timing& t) {
        wall = std::min(wall, t.wall);
        cpu = std::min(cpu, t.cpu);
        rss = std::max(rss, t.max_rss_mb);
    }
};

void build_project(const fs::path& root, const fs::path& lib, const std::vector<fs::path>& files, int copies) {
    fs::remove_all(root);
    for (int c = 0; c < copies; ++c) {
        char folder[16];
        std::snprintf(folder, sizeof folder, "lib%02d", c);
        for (const fs::path& rel : files) {
            const fs::path to = root / folder / rel;
            fs::create_directories(to.parent_path());
            fs::copy_file(lib / rel, to);
        }
    }
}

void one_line_edit(const fs::path& file, int n) {
    std::ofstream(file, std::ios::binary | std::ios::app) << "# edit " << n << "\n";
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const char* const PARSE_ONE = "import ast, sys\nast.parse(open(sys.argv[1], 'rb').read())\n";
const char* const PARSE_ALL = R"PY(
import ast, sys
for p in open(sys.argv[1], encoding='utf-8').read().splitlines():
    try:
        ast.parse(open(p, 'rb').read())
    except (SyntaxError, ValueError):
        pass
)PY";

struct Figures {
    std::size_t modules = 0;
    double registry_mb = 0;
    Best sync, parse_proc, linemap, scan, parse_all;
    double sync_inproc = 1e30, parse_inproc = 1e30, load = 0;
    bool ok = true;
};

Figures measure(const std::string& cli, const fs::path& root, const fs::path& lib, const std::vector<fs::path>& files,
                int copies, const std::string& module_rel, int runs) {
    Figures f;
    build_project(root, lib, files, copies);
    f.modules = files.size() * static_cast<std::size_t>(copies);
    const fs::path listing = root.string() + ".files";
    {
        std::ofstream out(listing);
        for (int c = 0; c < copies; ++c) {
            char folder[16];
            std::snprintf(folder, sizeof folder, "lib%02d", c);
            for (const fs::path& rel : files) out << (root / folder / rel).string() << "\n";
        }
    }
    // (d) first: the scan that makes the registry.
    Timing scan = tarvik::bench::run_timed({cli, "scan", root.string()});
    f.ok = scan.status == 0;
    f.scan.add(scan);
    f.parse_all.add(tarvik::bench::run_timed({"/usr/bin/python3", "-I", "-c", PARSE_ALL, listing.string()}));
    f.registry_mb = static_cast<double>(fs::file_size(root / "designations.json")) / 1e6;

    const fs::path module = root / ("lib" + std::string(copies > 7 ? "07" : "00")) / module_rel;
    int edit = 0;
    for (int r = 0; r < runs; ++r) {
        one_line_edit(module, ++edit);
        Timing t = tarvik::bench::run_timed({cli, "sync", root.string(), module.string()});
        f.ok = f.ok && t.status == 0;
        f.sync.add(t);
        f.parse_proc.add(tarvik::bench::run_timed({"/usr/bin/python3", "-I", "-c", PARSE_ONE, module.string()}));
        Timing lm = tarvik::bench::run_timed({cli, "linemap", root.string(), module.string()});
        f.ok = f.ok && lm.status == 0;
        f.linemap.add(lm);
    }
    // (b) in process: the registry loaded once, as the IDE holds it.
    {
        const auto t0 = std::chrono::steady_clock::now();
        tarvik::project_model::DesignationManager dm(root.string());
        f.load = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const std::string key = tarvik::project_model::module_key(root.string(), module.string());
        for (int r = 0; r < runs; ++r) {
            one_line_edit(module, ++edit);
            const std::string text = read_file(module);
            const auto s0 = std::chrono::steady_clock::now();
            f.ok = dm.sync_module(key, text) && f.ok;
            f.sync_inproc = std::min(f.sync_inproc, std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());
        }
        dm.compact();
    }
    {
        const fs::path one = root.string() + ".one";
        std::ofstream(one) << module.string() << "\n";
        const std::string out = tarvik::bench::run_python(tarvik::bench::AST_PARSE_FILES_LOOP, {one.string(), std::to_string(runs)});
        try {
            f.parse_inproc = std::stod(out);
        } catch (const std::exception&) {
            f.ok = false;
        }
    }
    std::printf("  [%zu modules] scan %.1f s, %.0f MB peak; sync %.0f ms (parse %.0f ms); in-process save %.1f ms "
                "(parse %.1f ms); linemap %.0f ms; load %.2f s\n",
                f.modules, f.scan.wall, f.scan.rss, f.sync.wall * 1e3, f.parse_proc.wall * 1e3, f.sync_inproc * 1e3,
                f.parse_inproc * 1e3, f.linemap.wall * 1e3, f.load);
    std::fflush(stdout);
    return f;
}

std::string cell(double v, const char* unit) {
    char b[48];
    std::snprintf(b, sizeof b, "%10.3f %s", v, unit);
    return b;
}

void line(const std::string& name, const std::string& a, const std::string& b) {
    std::printf("  %-58s %18s %18s\n", name.c_str(), a.c_str(), b.c_str());
}

void ratio(const std::string& name, double a, double b, double target) {
    char x[48], y[48];
    std::snprintf(x, sizeof x, "%6.2fx %s", a, a <= target ? "met" : "NOT met");
    std::snprintf(y, sizeof y, "%6.2fx %s", b, b <= target ? "met" : "NOT met");
    char n[96];
    std::snprintf(n, sizeof n, "%s (target <= %.1fx)", name.c_str(), target);
    line(n, x, y);
}

}  // namespace

int main(int argc, char** argv) {
    std::string cli;
    fs::path lib;
    std::string module_rel = "argparse.py";
    int runs = 3;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cli" && i + 1 < argc) cli = argv[++i];
        else if (a == "--stdlib" && i + 1 < argc) lib = argv[++i];
        else if (a == "--module" && i + 1 < argc) module_rel = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep") keep = true;
        else {
            std::cerr << "usage: bench_large_project [--cli PATH] [--stdlib DIR] [--module REL] [--runs N] [--keep]\n";
            return 2;
        }
    }
    if (!tarvik::bench::find_cli(cli)) return 2;
    if (lib.empty()) {
        std::string out = tarvik::bench::run_python("import sysconfig; print(sysconfig.get_paths()['stdlib'])", {});
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        lib = out;
    }
    const auto files = stdlib_files(lib);
    if (files.empty() || !fs::exists(lib / module_rel)) {
        std::cerr << "no standard library at " << lib << " (or no " << module_rel << " in it)\n";
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / ("tarvik_large_" + std::to_string(::getpid()));
    std::cout << "standard library: " << lib << " (" << files.size() << " modules), module: " << module_rel
              << ", cli: " << cli << ", best of " << runs << std::endl;
    const Figures small = measure(cli, work / "small", lib, files, 1, module_rel, runs);
    const Figures large = measure(cli, work / "large", lib, files, 14, module_rel, runs);

    line("", std::to_string(small.modules) + " modules", std::to_string(large.modules) + " modules");
    line("designations.json", cell(small.registry_mb, "MB"), cell(large.registry_mb, "MB"));
    line("(a) tarvik-cli sync, wall", cell(small.sync.wall * 1e3, "ms"), cell(large.sync.wall * 1e3, "ms"));
    line("    python3 ast.parse of the module, wall", cell(small.parse_proc.wall * 1e3, "ms"), cell(large.parse_proc.wall * 1e3, "ms"));
    ratio("    sync / parse, wall", small.sync.wall / small.parse_proc.wall, large.sync.wall / large.parse_proc.wall, 3);
    ratio("    sync / parse, cpu", small.sync.cpu / small.parse_proc.cpu, large.sync.cpu / large.parse_proc.cpu, 3);
    line("(b) in-process save (Ctrl+S)", cell(small.sync_inproc * 1e3, "ms"), cell(large.sync_inproc * 1e3, "ms"));
    line("    CPython ast.parse in process", cell(small.parse_inproc * 1e3, "ms"), cell(large.parse_inproc * 1e3, "ms"));
    ratio("    save / parse", small.sync_inproc / small.parse_inproc, large.sync_inproc / large.parse_inproc, 3);
    line("    (whole registry load, for reference)", cell(small.load, "s"), cell(large.load, "s"));
    line("(c) tarvik-cli linemap, wall", cell(small.linemap.wall * 1e3, "ms"), cell(large.linemap.wall * 1e3, "ms"));
    ratio("    linemap / parse, wall", small.linemap.wall / small.parse_proc.wall, large.linemap.wall / large.parse_proc.wall, 3);
    ratio("    linemap / parse, cpu", small.linemap.cpu / small.parse_proc.cpu, large.linemap.cpu / large.parse_proc.cpu, 3);
    line("    linemap peak memory", cell(small.linemap.rss, "MB"), cell(large.linemap.rss, "MB"));
    line("(d) tarvik-cli scan from nothing, peak memory", cell(small.scan.rss, "MB"), cell(large.scan.rss, "MB"));
    line("    target", cell(600, "MB"), cell(600, "MB"));
    line("    scan, wall", cell(small.scan.wall, "s"), cell(large.scan.wall, "s"));
    line("    python3 ast.parse of every module, wall", cell(small.parse_all.wall, "s"), cell(large.parse_all.wall, "s"));
    if (!small.ok || !large.ok) std::cout << "SOME COMMANDS FAILED: the figures above are not trustworthy\n";
    if (!keep) fs::remove_all(work);
    else std::cout << "kept: " << work << "\n";
    return small.ok && large.ok ? 0 : 1;
}
