// Code surgery against CPython's own parser.
//
// Input: the largest module of the interpreter's standard library that defines at least one
// method (the very largest, pydoc_data/topics.py, is a single dict literal with nothing to
// splice). Measured in one run:
//   - module_skeleton(text)
//   - splice(text, Class.method, proposal), the proposal being that method's own lines with one
//     statement added, so the edit is realistic and the result parses;
//   - baseline: `/usr/bin/python3 -I -c` looping ast.parse(text); only the loop is timed.
// Each side reports its best of several rounds of N iterations, per iteration, as wall and
// process-CPU time (the machine is shared with other builds; CPU time is the steadier figure).
// Target: skeleton and splice each <= 2 x ast.parse (a splice parses the base and the result).
//
// usage: bench_surgery [module.py] [iterations] [rounds]
#include "bench_util.hpp"
#include "agents/surgery.hpp"
#include "common/atomic_file.hpp"
#include "common/pyast.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace pyast = tarvik::common::pyast;
namespace agents = tarvik::agents;
namespace bench = tarvik::bench;

namespace {

// A method of a class in the module's direct body, preferring one near the middle of the file.
const pyast::Node* pick_method(const pyast::Tree& tree, const pyast::Node** owner) {
    const pyast::Node* best = nullptr;
    const int middle = tree.line_count() / 2;
    for (const pyast::Node* cls : tree.root().body()) {
        if (cls->kind != pyast::Kind::ClassDef) continue;
        for (const pyast::Node* m : cls->body()) {
            if (m->kind != pyast::Kind::FunctionDef) continue;
            if (!best || std::abs(m->lineno - middle) < std::abs(best->lineno - middle)) {
                best = m;
                *owner = cls;
            }
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    std::string file;
    if (argc > 1) {
        file = argv[1];
    } else {
        std::vector<std::pair<std::uintmax_t, std::string>> files;
        for (const auto& e : fs::recursive_directory_iterator("/usr/lib/python3.11", fs::directory_options::skip_permission_denied))
            if (e.is_regular_file() && e.path().extension() == ".py") files.emplace_back(e.file_size(), e.path().string());
        std::sort(files.rbegin(), files.rend());
        for (const auto& [size, p] : files) {
            auto text = tarvik::common::read_text_file(p);
            if (!text) continue;
            auto r = pyast::parse(*text);
            const pyast::Node* owner = nullptr;
            if (r.ok() && pick_method(r.tree(), &owner)) {
                file = p;
                break;
            }
        }
    }
    auto text_opt = tarvik::common::read_text_file(file);
    if (!text_opt) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 2;
    }
    const std::string text = *text_opt;
    auto parsed = pyast::parse(text);
    const pyast::Node* owner = nullptr;
    const pyast::Node* method = parsed.ok() ? pick_method(parsed.tree(), &owner) : nullptr;
    if (!method) {
        std::fprintf(stderr, "%s: no method to splice\n", file.c_str());
        return 2;
    }
    // The method's own lines (decorators included) plus one statement at body depth.
    const std::size_t a = parsed.tree().line_offset(method->first_line_with_decorators());
    const std::size_t b = parsed.tree().line_offset(method->end_lineno + 1);
    std::string proposal = text.substr(a, b - a);
    while (!proposal.empty() && proposal.back() == '\n') proposal.pop_back();
    const std::string body_indent(static_cast<std::size_t>(method->body()[0]->col_offset), ' ');
    proposal += "\n" + body_indent + "_bench_marker = None\n";
    const agents::Chain chain = {{"C", std::string(owner->name)}, {"F", std::string(method->name)}};

    std::printf("module: %s (%zu bytes, %d lines); splice target %s.%s [lines %d-%d]\n", file.c_str(), text.size(),
                parsed.tree().line_count(), std::string(owner->name).c_str(), std::string(method->name).c_str(),
                method->lineno, method->end_lineno);

    std::size_t sink = 0;
    const std::string spliced = agents::splice(text, chain, proposal);  // fails loudly before timing
    if (spliced.find("_bench_marker = None") == std::string::npos) {
        std::fprintf(stderr, "splice did not take effect\n");
        return 1;
    }
    // Recently parsed texts are handed out again without a parse: every iteration gets a text of
    // its own (a numbered comment at the end; making it costs well under 1 % of a parse).
    int text_no = 0;
    auto fresh = [&] { return text + "# " + std::to_string(++text_no) + "\n"; };
    const bench::LoopTiming parse_t = bench::time_loop(n, rounds, [&] { sink += pyast::parse(fresh()).tree().size(); });
    const bench::LoopTiming skel_t = bench::time_loop(n, rounds, [&] { sink += agents::module_skeleton(fresh()).size(); });
    const bench::LoopTiming splice_t = bench::time_loop(n, rounds, [&] { sink += agents::splice(fresh(), chain, proposal).size(); });

    const std::string out = bench::run_python(bench::AST_PARSE_TEXT_LOOP, {file, std::to_string(n), std::to_string(rounds)});
    double py = 0, py_cpu = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &py, &py_cpu) != 2 || py <= 0 || py_cpu <= 0) {
        std::printf("python3 ast.parse loop failed (%s)\n", out.c_str());
        return 1;
    }
    const auto row = [&](const char* what, const bench::LoopTiming& t) {
        std::printf("%-34s %8.2f ms wall %8.2f ms CPU   x%.2f wall  x%.2f CPU\n", what, t.wall * 1e3, t.cpu * 1e3,
                    t.wall / py, t.cpu / py_cpu);
    };
    std::printf("%-34s %8.2f ms wall %8.2f ms CPU   (baseline)\n", "CPython ast.parse (python3 -c)", py * 1e3,
                py_cpu * 1e3);
    row("pyast::parse (C++ tree)", parse_t);
    row("module_skeleton", skel_t);
    row("splice (base + proposal + result)", splice_t);
    std::printf("best of %d rounds x %d iterations; target for skeleton and splice: <= x2.00 (%zu)\n", rounds, n,
                sink % 10);
    return 0;
}
