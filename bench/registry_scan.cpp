// Whole-process timings of the registry's command-line steps on a large real corpus, against
// CPython's ast.parse and sha1sum over the same files, measured in the same run.
//
// The corpus (default: the interpreter's standard library, ~670 modules, ~300 000 lines) is
// copied into a temporary project. Timed, each as a separate process, best of N runs:
//   (a) `tarvik-cli scan` on the fresh copy: every module parsed and registered, one save;
//   (b) `tarvik-cli scan` again with nothing changed: the registry is read and checked and every
//       module hashed;
//   (c) `tarvik-cli sync` of the largest module after a one-line edit (the whole registry is
//       read and rewritten), also for the module with the most definitions.
// Baselines, also whole processes: /usr/bin/python3 running ast.parse over the scanned files
// (and over the one module), and sha1sum over the scanned files. The Python processes also
// report the time of their parse loop alone, printed for reference.
//   (d) `tarvik-cli sync` of a generated module of 100 000 one-line-body functions in a project
//       of its own: first registration, then again after a one-line edit (sync cost must grow
//       linearly with a module's definitions).
// Targets: (a) <= 1.5 x ast.parse, (b) <= 3 x sha1sum, (c) and (d) <= 3 x ast.parse of that module.
// For reference, the same sync is also timed in-process on a registry loaded once, which is
// what the IDE's checkpoint save (Ctrl+S) costs: parse, sync and rewrite of the whole file.
// Both wall-clock and CPU (user + system, from wait4) figures are printed: on a shared machine
// the CPU ratio is the steadier one.
//
// usage: bench_registry_scan [--cli PATH] [--corpus DIR] [--runs N] [--keep]
#include "bench_util.hpp"
#include "common/atomic_file.hpp"
#include "project_model/designations.hpp"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>


namespace fs = std::filesystem;

namespace {

using tarvik::bench::Timing;
Timing run(const std::vector<std::string>& argv) { return tarvik::bench::run_timed(argv); }


struct Best {
    double wall = 1e30, cpu = 1e30;
    std::string out;
    void add(const Timing& t) {
        wall = std::min(wall, t.wall);
        cpu = std::min(cpu, t.cpu);
        out = t.out;
    }
};

bool is_python(const fs::path& p) {
    auto e = p.extension().string();
    return e == ".py" || e == ".pyw";
}

// The files a scan visits: the same folder rules as the registry's start-up scan.
std::vector<std::string> scanned_files(const fs::path& root) {
    static const std::set<std::string> skip = {"originals", "iterations", "Snapshots", "agents",
                                               "chats",     "venv",       ".venv",     "env"};
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory()) {
            if (skip.count(name) || name[0] == '.' || name == "__pycache__" || it->is_symlink()) it.disable_recursion_pending();
        } else if (is_python(it->path())) {
            out.push_back(it->path().string());
        }
    }
    return out;
}

const char* const PY_PARSE = R"PY(
import ast, sys, time
paths = open(sys.argv[1], encoding='utf-8').read().splitlines()
sources = [open(p, 'rb').read().decode('utf-8', 'replace') for p in paths]
t0, c0 = time.perf_counter(), time.process_time()
errors = 0
for s in sources:
    try:
        ast.parse(s)
    except (SyntaxError, ValueError, MemoryError, RecursionError):
        errors += 1
print(time.perf_counter() - t0, time.process_time() - c0, errors)
)PY";

std::string fmt(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%8.3f", s);
    return b;
}

void row(const std::string& name, const Best& b) {
    std::cout << "  " << name << std::string(name.size() < 52 ? 52 - name.size() : 1, ' ') << fmt(b.wall) << " s wall"
              << fmt(b.cpu) << " s cpu\n";
}

void ratio(const std::string& name, const Best& fig, const Best& base, double target) {
    const double rw = fig.wall / base.wall, rc = fig.cpu / base.cpu;
    char b[200];
    std::snprintf(b, sizeof b, "  %-52s %6.2fx wall %6.2fx cpu   target <= %.1fx: %s\n", name.c_str(), rw, rc, target,
                  rw <= target && rc <= target ? "met" : (rw <= target || rc <= target ? "met on one measure" : "NOT met"));
    std::cout << b;
}

// Appends " # edit N" to the first `return` line (a one-line change inside a function), or adds
// a comment line at the end when the module has none.
void one_line_edit(const fs::path& file, int n) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::size_t pos = 0;
    while ((pos = text.find("\n", pos)) != std::string::npos) {
        std::size_t line = pos + 1, end = text.find('\n', line);
        if (end == std::string::npos) break;
        std::string_view l(text.data() + line, end - line);
        auto first = l.find_first_not_of(' ');
        if (first != std::string_view::npos && first > 0 && l.substr(first).rfind("return", 0) == 0 &&
            l.find('#') == std::string_view::npos && l.find('\\') == std::string_view::npos) {
            text.insert(end, "  # edit " + std::to_string(n));
            std::ofstream(file, std::ios::binary) << text;
            return;
        }
        pos = end;
    }
    std::ofstream(file, std::ios::binary | std::ios::app) << "# edit " << n << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string cli, corpus = "/usr/lib/python3.11";
    int runs = 3;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cli" && i + 1 < argc) cli = argv[++i];
        else if (a == "--corpus" && i + 1 < argc) corpus = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--keep") keep = true;
        else {
            std::cerr << "usage: bench_registry_scan [--cli PATH] [--corpus DIR] [--runs N] [--keep]\n";
            return 2;
        }
    }
    if (!tarvik::bench::find_cli(cli)) return 2;

    // The temporary project: every Python file of the corpus at its relative place, times kept.
    char tmpl[] = "/tmp/tarvik-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 2;
    const fs::path project = fs::path(tmpl) / "stdlib";
    std::size_t copied = 0;
    for (auto it = fs::recursive_directory_iterator(corpus); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory()) {
            if (name == "__pycache__" || name == "site-packages" || name == "dist-packages" || name[0] == '.' ||
                it->is_symlink())
                it.disable_recursion_pending();
            continue;
        }
        if (!is_python(it->path()) || !it->is_regular_file()) continue;
        fs::path dest = project / it->path().lexically_relative(corpus);
        fs::create_directories(dest.parent_path());
        fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing);
        fs::last_write_time(dest, fs::last_write_time(it->path()));
        ++copied;
    }
    const auto files = scanned_files(project);
    const std::string list = (fs::path(tmpl) / "files.txt").string();
    {
        std::ofstream out(list);
        for (const auto& f : files) out << f << "\n";
    }
    std::size_t lines = 0, bytes = 0;
    fs::path largest, most_defs;
    std::size_t largest_size = 0, most_defs_count = 0;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        bytes += text.size();
        std::size_t defs = 0;
        for (std::size_t p = 0; (p = text.find("def ", p)) != std::string::npos; ++p) ++defs;
        if (text.size() > largest_size) largest_size = text.size(), largest = f;
        if (defs > most_defs_count) most_defs_count = defs, most_defs = f;
    }
    std::cout << "corpus " << corpus << ": " << copied << " files copied, " << files.size() << " scanned, " << lines
              << " lines, " << bytes / 1024 << " KiB\nproject " << project.string() << "\nruns per figure: " << runs
              << " (best shown)\n\n";

    const std::string registry = (project / "designations.json").string();
    Best scan1, scan2, py_all, sha;
    double py_loop_wall = 1e30, py_loop_cpu = 1e30;
    for (int r = 0; r < runs; ++r) {
        fs::remove(registry);
        Timing t = run({cli, "scan", project.string()});
        if (t.status != 0) {
            std::cerr << "first scan failed\n";
            return 1;
        }
        scan1.add(t);
        if (r == 0) {
            std::size_t notes = static_cast<std::size_t>(std::count(t.out.begin(), t.out.end(), '\n'));
            std::cout << "first scan registered " << notes << " modules; registry " << fs::file_size(registry) / 1024
                      << " KiB\n";
        }
    }
    for (int r = 0; r < runs; ++r) {
        Timing t = run({cli, "scan", project.string()});
        if (t.status != 0 || !t.out.empty()) {
            std::cerr << "second scan was not a no-op: " << t.out << "\n";
            return 1;
        }
        scan2.add(t);
    }
    for (int r = 0; r < runs; ++r) {
        Timing t = run({"/usr/bin/python3", "-c", PY_PARSE, list});
        py_all.add(t);
        std::istringstream in(t.out);
        double w = 0, c = 0;
        in >> w >> c;
        py_loop_wall = std::min(py_loop_wall, w);
        py_loop_cpu = std::min(py_loop_cpu, c);
    }
    std::vector<std::string> sha_args = {"/usr/bin/sha1sum"};
    sha_args.insert(sha_args.end(), files.begin(), files.end());
    for (int r = 0; r < runs; ++r) sha.add(run(sha_args));

    struct SyncFigure {
        std::string label;
        fs::path module;
        Best sync, py, loop, inproc;
    };
    std::vector<SyncFigure> syncs = {{"largest module", largest, {}, {}, {}, {}}};
    if (most_defs != largest) syncs.push_back({"module with most definitions", most_defs, {}, {}, {}, {}});
    int edit = 0;
    for (auto& s : syncs) {
        const std::string one = (fs::path(tmpl) / "one.txt").string();
        std::ofstream(one) << s.module.string() << "\n";
        for (int r = 0; r < runs; ++r) {
            one_line_edit(s.module, ++edit);
            Timing t = run({cli, "sync", project.string(), s.module.string()});
            if (t.status != 0) {
                std::cerr << "sync failed for " << s.module << "\n";
                return 1;
            }
            s.sync.add(t);
            Timing p = run({"/usr/bin/python3", "-c", PY_PARSE, one});
            s.py.add(p);
            std::istringstream in(p.out);
            double w = 0, c = 0;
            in >> w >> c;
            s.loop.wall = std::min(s.loop.wall, w);
            s.loop.cpu = std::min(s.loop.cpu, c);
        }
    }
    {
        tarvik::project_model::DesignationManager dm(project.string());
        for (auto& s : syncs) {
            const std::string key = s.module.lexically_relative(project).generic_string();
            for (int r = 0; r < runs; ++r) {
                one_line_edit(s.module, ++edit);
                const std::string text = tarvik::common::read_source_file(s.module.string()).value();
                timespec c0{}, c1{};
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
                const auto w0 = std::chrono::steady_clock::now();
                if (!dm.sync_module(key, text)) return 1;
                Timing t;
                t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
                t.cpu = (c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) * 1e-9;
                s.inproc.add(t);
            }
        }
    }

    // (d) the generated module, in a project of its own.
    const fs::path big_project = fs::path(tmpl) / "generated";
    const fs::path big = big_project / "big.py";
    fs::create_directories(big_project);
    {
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 100000; ++i) out << "def f" << i << "(x):\n    return x + " << i << "\n\n";
    }
    const std::string big_list = (fs::path(tmpl) / "big.txt").string();
    std::ofstream(big_list) << big.string() << "\n";
    Best big_first, big_again, big_py, big_loop;
    for (int r = 0; r < runs; ++r) {
        fs::remove(big_project / "designations.json");
        Timing t = run({cli, "sync", big_project.string(), big.string()});
        if (t.status != 0) return 1;
        big_first.add(t);
        one_line_edit(big, ++edit);
        t = run({cli, "sync", big_project.string(), big.string()});
        if (t.status != 0) return 1;
        big_again.add(t);
        Timing p = run({"/usr/bin/python3", "-c", PY_PARSE, big_list});
        big_py.add(p);
        std::istringstream in(p.out);
        double w = 0, c = 0;
        in >> w >> c;
        big_loop.wall = std::min(big_loop.wall, w);
        big_loop.cpu = std::min(big_loop.cpu, c);
    }

    Best loop;
    loop.wall = py_loop_wall;
    loop.cpu = py_loop_cpu;
    std::cout << "\nfigures (whole processes unless noted)\n";
    row("(a) tarvik-cli scan, first", scan1);
    row("    python3 ast.parse over the same files", py_all);
    row("    ... its parse loop alone (in-process)", loop);
    row("(b) tarvik-cli scan, nothing changed", scan2);
    row("    sha1sum over the same files", sha);
    for (const auto& s : syncs) {
        const std::string rel = s.module.lexically_relative(project).string();
        row("(c) tarvik-cli sync, " + s.label + " (" + rel + ")", s.sync);
        row("    python3 ast.parse of that module", s.py);
        row("    ... ast.parse alone (in-process)", s.loop);
        row("    sync_module in-process, registry already loaded", s.inproc);
    }
    row("(d) tarvik-cli sync, 100 000 functions, first", big_first);
    row("    the same after a one-line edit", big_again);
    row("    python3 ast.parse of that module", big_py);
    row("    ... ast.parse alone (in-process)", big_loop);
    std::cout << "\nratios\n";
    ratio("(a) first scan / ast.parse process", scan1, py_all, 1.5);
    ratio("    first scan / ast.parse loop alone", scan1, loop, 1.5);
    ratio("(b) unchanged scan / sha1sum", scan2, sha, 3.0);
    for (const auto& s : syncs) {
        ratio("(c) sync " + s.label + " / ast.parse process", s.sync, s.py, 3.0);
        ratio("    sync " + s.label + " / ast.parse alone", s.sync, s.loop, 3.0);
        ratio("    in-process sync_module / ast.parse alone", s.inproc, s.loop, 3.0);
    }
    ratio("(d) sync 100 000 functions, first / ast.parse process", big_first, big_py, 3.0);
    ratio("    sync after an edit / ast.parse process", big_again, big_py, 3.0);
    if (!keep) fs::remove_all(tmpl);
    return 0;
}
