// Filling the structure panel for typing.py registered in a copy of the standard library,
// against the gutter's line map of the same module (designation_line_map) in the same run.
//
//   line map  — parse typing.py and map every line to its designation (baseline)
//   panel     — StructurePanel::rebuild: parse typing.py, one row per registered module of the
//               copied library and one per class/function of each, expanded, laid out and painted:
//               into a new panel; after an edit of typing.py (a typing pause); after a save that
//               added a definition to it                                          (target <= 2 x)
//               and, for the new panel, with the editor's gutter made after it as the IDE does
//
// usage: bench_structure_fill [CORPUS]   (default /usr/lib/python3.11; site-/dist-packages skipped)
#include "common/atomic_file.hpp"
#include "project_model/designations.hpp"
#include "tarvik/structure/structure_panel.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvik;

namespace {

double best(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

// CPU time of every thread of the process so far.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double median(std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

int copy_python_tree(const fs::path& from, const fs::path& to) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(from, ec); it != fs::end(it); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_directory(ec) && (name == "site-packages" || name == "dist-packages" || name == "__pycache__")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().extension() != ".py" || !it->is_regular_file(ec)) continue;
        const fs::path target = to / fs::relative(it->path(), from);
        fs::create_directories(target.parent_path(), ec);
        fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
        if (!ec) ++n;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const fs::path corpus = argc > 1 ? argv[1] : "/usr/lib/python3.11";
    QTemporaryDir tmp;
    const fs::path root = fs::path(tmp.path().toStdString()) / "stdlib";
    const int files = copy_python_tree(corpus, root);
    const auto source = common::read_source_file((root / "typing.py").string());
    if (!source) {
        std::fprintf(stderr, "no typing.py under %s\n", corpus.c_str());
        return 1;
    }
    QElapsedTimer scan;
    scan.start();
    project_model::DesignationManager reg(root.string());
    reg.reconcile_files();
    std::printf("registered %d files of %s in %.1f s (set-up, not measured)\n", files, corpus.c_str(),
                scan.nsecsElapsed() / 1e9);

    // Recently parsed texts are handed out again without a parse; every text measured here is
    // new (a numbered comment at its end), so the baseline and every fill parse it in full.
    int text_no = 0;
    auto fresh_text = [&](const std::string& text) { return text + "# " + std::to_string(++text_no) + "\n"; };
    // The baseline is measured once before every measured fill, so a slow spell of the machine
    // weighs on both alike; each figure is the best of its runs, and the median is printed too.
    std::size_t map_lines = 0;
    std::vector<double> base_runs;
    auto baseline_once = [&] {
        const std::string text = fresh_text(*source);
        QElapsedTimer t;
        t.start();
        map_lines = project_model::designation_line_map(text, "typing.py", &reg).size();
        base_runs.push_back(t.nsecsElapsed() / 1e6);
    };
    // Every fill ends with the events it posted (the view's deferred layout and a paint), so
    // work the view puts off is measured too.
    auto settle = [&] { QCoreApplication::processEvents(); };
    constexpr int RUNS = 15;

    // Cold: a new panel, every row made and laid out.
    std::size_t rows = 0, chains = 0;
    std::vector<double> cold, cold_with_gutter, cold_cpu;
    for (int i = 0; i < RUNS; ++i) {
        shell::StructurePanel fresh;
        fresh.resize(360, 700);
        fresh.show();
        settle();
        baseline_once();
        const std::string text = fresh_text(*source);
        QElapsedTimer t;
        const double cpu0 = process_cpu_ms();
        t.start();
        fresh.rebuild(&reg, "typing.py", text);
        settle();
        cold.push_back(t.nsecsElapsed() / 1e6);
        cold_cpu.push_back(process_cpu_ms() - cpu0);
        // What opening the file adds for its gutter: the line map of the text the panel parsed.
        project_model::designation_line_map(text, "typing.py", &reg);
        cold_with_gutter.push_back(t.nsecsElapsed() / 1e6);
        rows = fresh.model()->row_count();
        chains = fresh.shown_chains().size();
    }

    shell::StructurePanel panel;
    panel.resize(360, 700);
    panel.show();
    panel.rebuild(&reg, "typing.py", *source);
    settle();
    // After a typing pause: the buffer moved every definition down a line; the registry is as it was.
    std::vector<double> edit;
    for (int i = 0; i < RUNS; ++i) {
        baseline_once();
        const std::string text = fresh_text(i % 2 ? "\n" + *source : *source);
        QElapsedTimer t;
        t.start();
        panel.rebuild(&reg, "typing.py", text);
        settle();
        edit.push_back(t.nsecsElapsed() / 1e6);
    }
    // After a save that added a definition: typing.py's record changed, so its rows are remade.
    std::vector<double> save;
    for (int i = 0; i < RUNS; ++i) {
        const std::string text = *source + "\ndef _bench_added_" + std::to_string(i) + "():\n    pass\n";
        reg.sync_module("typing.py", text);
        baseline_once();
        // The save's own parse of the text would be handed to the panel: a new text is not.
        const std::string buffer = fresh_text(text);
        QElapsedTimer t;
        t.start();
        panel.rebuild(&reg, "typing.py", buffer);
        settle();
        save.push_back(t.nsecsElapsed() / 1e6);
    }
    const double map = best(base_runs), map_median = median(base_runs);
    auto line = [&](const char* what, const std::vector<double>& runs, const char* target) {
        std::printf("%s: %8.2f ms = %.2f x baseline (median %.2f ms = %.2f x)%s\n", what, best(runs), best(runs) / map,
                    median(runs), median(runs) / map_median, target);
    };
    std::printf("typing.py: %zu lines; panel: %zu rows, %zu class/function rows\n", map_lines, rows, chains);
    std::printf("designation_line_map        : %8.2f ms (baseline; median %.2f ms)\n", map, map_median);
    line("panel fill, new panel       ", cold, " (target <= 2 x)");
    std::printf("  CPU of all its threads     : %8.2f ms = %.2f x baseline (median %.2f ms); the buffer is parsed on a\n"
                "                               second core while the rows are made\n",
                best(cold_cpu), best(cold_cpu) / map, median(cold_cpu));
    line("  ... and the editor's gutter", cold_with_gutter, " (what opening the file costs)");
    line("panel refill, after an edit ", edit, " (target <= 2 x)");
    line("panel refill, after a save  ", save, " (target <= 2 x)");
    return 0;
}
