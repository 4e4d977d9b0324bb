// Whole-corpus parse benchmark for the pyast module.
//
// Parses every .py file under a folder (default /usr/lib/python3.11, recursively; ~300 000
// lines) into the C++ tree, then times `/usr/bin/python3 -c` looping `ast.parse` over the same
// files (that process reads and decodes every file first and times only its loop). Each side runs
// the whole corpus several times and reports its best run; files that fail to parse count as
// errors on both sides. Target: C++ tree <= 1.3 x CPython's ast.parse loop.
//
// usage: bench_pyast_corpus [folder] [runs]
#include "bench_util.hpp"
#include "common/pyast.hpp"


#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>


namespace fs = std::filesystem;
namespace pyast = tarvik::common::pyast;

namespace {

const char* const PY_LOOP = R"PY(
import ast, sys, time
paths = open(sys.argv[1], encoding='utf-8').read().splitlines()
runs = int(sys.argv[2])
sources = [open(p, 'rb').read().decode('utf-8', 'replace') for p in paths]
best = None
best_cpu = None
for _ in range(runs):
    errors = 0
    c0 = time.process_time()
    t0 = time.perf_counter()
    for s in sources:
        try:
            m = ast.parse(s)
        except (SyntaxError, ValueError, MemoryError, RecursionError):
            errors += 1
    t1 = time.perf_counter()
    c1 = time.process_time()
    best = t1 - t0 if best is None else min(best, t1 - t0)
    best_cpu = c1 - c0 if best_cpu is None else min(best_cpu, c1 - c0)
print(best, best_cpu, errors)
)PY";


}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? argv[1] : "/usr/lib/python3.11";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    std::vector<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied))
        if (e.is_regular_file() && e.path().extension() == ".py") paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());

    std::vector<std::string> sources;
    sources.reserve(paths.size());
    std::size_t bytes = 0, lines = 0;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        sources.push_back(ss.str());
        bytes += sources.back().size();
        lines += static_cast<std::size_t>(std::count(sources.back().begin(), sources.back().end(), '\n'));
    }
    std::printf("corpus: %s, %zu files, %zu lines, %.1f MB\n", root.c_str(), paths.size(), lines, bytes / 1e6);

    (void)pyast::parse("pass\n");  // start the interpreter outside the timing

    using tarvik::bench::cpu_now;
    double best_cpp = 1e100, best_cpp_cpu = 1e100;
    std::size_t errors = 0, nodes = 0;
    for (int r = 0; r < runs; ++r) {
        errors = 0;
        nodes = 0;
        const double c0 = cpu_now();
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& s : sources) {
            pyast::ParseResult res = pyast::parse(s);
            if (res.ok()) nodes += res.tree().size();
            else ++errors;
        }
        const auto t1 = std::chrono::steady_clock::now();
        best_cpp_cpu = std::min(best_cpp_cpu, cpu_now() - c0);
        best_cpp = std::min(best_cpp, std::chrono::duration<double>(t1 - t0).count());
    }
    std::printf("C++ tree (pyast::parse):  %.3f s wall, %.3f s CPU  (best of %d; %zu nodes, %zu errors)\n", best_cpp,
                best_cpp_cpu, runs, nodes, errors);

    char list_file[] = "/tmp/pyast_corpus_XXXXXX";
    int fd = mkstemp(list_file);
    if (fd < 0) return 2;
    {
        std::string text;
        for (const auto& p : paths) text += p + "\n";
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 2;
        close(fd);
    }
    const std::string out = tarvik::bench::run_python(PY_LOOP, {list_file, std::to_string(runs)});
    unlink(list_file);
    double py = 0, py_cpu = 0;
    long py_errors = -1;
    if (std::sscanf(out.c_str(), "%lf %lf %ld", &py, &py_cpu, &py_errors) != 3 || py <= 0 || py_cpu <= 0) {
        std::printf("python3 ast.parse loop: failed (%s)\n", out.c_str());
        return 1;
    }
    std::printf("python3 ast.parse loop:   %.3f s wall, %.3f s CPU  (best of %d; %ld errors)\n", py, py_cpu, runs,
                py_errors);
    std::printf("ratio C++ / CPython: %.2f wall, %.2f CPU (target <= 1.30)\n", best_cpp / py, best_cpp_cpu / py_cpu);
    return 0;
}
