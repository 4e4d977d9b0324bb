// Approve's review against CPython's own parser.
//
// Input, generated: a product of about 5 000 lines (module functions and classes with methods),
// its import base with 200 definitions the product changed, and a disk text in which 20 other
// definitions were changed outside. Measured in one run:
//   - build_review(base, product, disk): the rows;
//   - apply_selection(review, 100 rows): the merged text, its needs check and its byte-compile;
//   - baseline: `/usr/bin/python3 -I -c` looping ast.parse(product); only the loop is timed.
// Every iteration gets texts of its own (a numbered comment at the end), so no parse is served
// from the parser's cache of recent texts. Best of several rounds, per iteration, wall and
// process-CPU time (the machine is shared; CPU time is the steadier figure).
// Targets: rows <= 2 x ast.parse, apply of 100 rows <= 3 x ast.parse.
//
// usage: bench_approve_review [iterations] [rounds]
#include "bench_util.hpp"
#include "agents/approve_review.hpp"
#include "common/atomic_file.hpp"
#include "common/pyast.hpp"

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace agents = tarvik::agents;
namespace bench = tarvik::bench;

namespace {

// One definition's text; `variant` 0 is the base's, 1 the product's, 2 the outside edit's.
std::string function_text(const std::string& name, const std::string& indent, int variant) {
    std::string s = indent + "def " + name + "(self, value, count=3):\n";
    s += indent + "    \"\"\"Work on " + name + ".\"\"\"\n";
    s += indent + "    total = 0\n";
    s += indent + "    values = [value] * count\n";
    s += indent + "    total += len(values)\n";
    s += indent + "    for i in range(count):\n";
    s += indent + "        if i % 2:\n";
    s += indent + "            total += value * i\n";
    s += indent + "        else:\n";
    s += indent + "            total -= len(str(value))\n";
    if (variant == 1) s += indent + "    total = round(total, 2)\n";
    if (variant == 2) s += indent + "    total = abs(total)\n";
    s += indent + "    return {\"name\": \"" + name + "\", \"total\": total}\n";
    return s;
}

struct Texts {
    std::string base, product, disk;
    std::vector<std::string> chosen;  // 100 of the product's changed rows
};

Texts generate() {
    // 20 classes of 10 methods and 200 module functions: 400 definitions of ~12 lines.
    Texts t;
    std::vector<std::string> changed;
    int def_no = 0;
    auto add_def = [&](const std::string& name, const std::string& chain, const std::string& indent) {
        const int k = def_no++;
        const bool product_changed = k % 2 == 0;             // 200 definitions
        const bool outside_changed = !product_changed && k % 20 == 1;  // 20 others
        t.base += function_text(name, indent, 0) + "\n";
        t.product += function_text(name, indent, product_changed ? 1 : 0) + "\n";
        t.disk += function_text(name, indent, outside_changed ? 2 : 0) + "\n";
        if (product_changed) changed.push_back(chain);
    };
    const std::string head = "import os\nimport sys\n\nLIMIT = 10\n\n\n";
    t.base = t.product = t.disk = head;
    for (int c = 0; c < 20; ++c) {
        const std::string cls = "class Worker" + std::to_string(c) + ":\n    \"\"\"A worker.\"\"\"\n\n";
        t.base += cls;
        t.product += cls;
        t.disk += cls;
        for (int m = 0; m < 10; ++m) {
            const std::string name = "step_" + std::to_string(m);
            add_def(name, "Worker" + std::to_string(c) + "." + name, "    ");
        }
        t.base += "\n";
        t.product += "\n";
        t.disk += "\n";
    }
    for (int f = 0; f < 200; ++f) {
        const std::string name = "task_" + std::to_string(f);
        add_def(name, name, "");
        t.base += "\n";
        t.product += "\n";
        t.disk += "\n";
    }
    for (std::size_t i = 0; i < changed.size() && t.chosen.size() < 100; i += 2) t.chosen.push_back(changed[i]);
    return t;
}

int count_lines(const std::string& s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const Texts t = generate();

    const agents::ApproveReview check = agents::build_review(t.base, t.product, t.disk);
    int product_rows = 0;
    for (const auto& r : check.rows) product_rows += r.conflict ? 0 : 1;
    std::printf("product: %d lines, %zu bytes; %zu rows (%d clean), %d outside change(s) kept; applying %zu rows\n",
                count_lines(t.product), t.product.size(), check.rows.size(), product_rows, check.outside_kept,
                t.chosen.size());
    if (check.rows.size() != 200 || check.outside_kept != 20) {
        std::fprintf(stderr, "unexpected review shape\n");
        return 1;
    }
    const std::string merged = agents::apply_selection(check, t.chosen);  // fails loudly before timing

    std::size_t sink = merged.size();
    int text_no = 0;
    auto tag = [&](const std::string& s) { return s + "# " + std::to_string(text_no) + "\n"; };
    const bench::LoopTiming rows_t = bench::time_loop(n, rounds, [&] {
        ++text_no;
        sink += agents::build_review(tag(t.base), tag(t.product), tag(t.disk)).rows.size();
    });
    // Each apply works on a review of its own texts, built outside the timed part.
    std::vector<agents::ApproveReview> reviews;
    for (int i = 0; i < n * rounds; ++i) {
        ++text_no;
        reviews.push_back(agents::build_review(tag(t.base), tag(t.product), tag(t.disk)));
    }
    std::size_t next = 0;
    const bench::LoopTiming apply_t = bench::time_loop(n, rounds, [&] { sink += agents::apply_selection(reviews[next++], t.chosen).size(); });

    QTemporaryDir dir;
    const std::string product_path = dir.path().toStdString() + "/product.py";
    tarvik::common::atomic_write(product_path, t.product);
    const std::string out = bench::run_python(bench::AST_PARSE_TEXT_LOOP, {product_path, std::to_string(n), std::to_string(rounds)});
    double py = 0, py_cpu = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &py, &py_cpu) != 2 || py <= 0 || py_cpu <= 0) {
        std::printf("python3 ast.parse loop failed (%s)\n", out.c_str());
        return 1;
    }
    const auto row = [&](const char* what, const bench::LoopTiming& x, double target) {
        std::printf("%-36s %8.2f ms wall %8.2f ms CPU   x%.2f wall  x%.2f CPU   (target <= x%.2f)\n", what, x.wall * 1e3,
                    x.cpu * 1e3, x.wall / py, x.cpu / py_cpu, target);
    };
    std::printf("%-36s %8.2f ms wall %8.2f ms CPU   (baseline)\n", "CPython ast.parse(product)", py * 1e3, py_cpu * 1e3);
    row("build_review (rows)", rows_t, 2.0);
    row("apply_selection (100 rows)", apply_t, 3.0);
    std::printf("best of %d rounds x %d iterations (%zu)\n", rounds, n, sink % 10);
    return 0;
}
