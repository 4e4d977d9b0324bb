// Whole-buffer highlighting of a 20 000-line Python file against a bare regex scan of the same
// text with the same expression, in the same run.
//
//   bare scan  — QRegularExpression::globalMatch over the text, visiting every match, nothing else
//   highlight  — the editor's rule engine: the same scan plus group dispatch, keyword/builtin
//                lookup and the list of coloured spans                       (target <= 3 x bare)
//   editor     — Editor::highlight() on a loaded document: the scan plus cutting the spans
//                into lines and applying them to the line layouts (only when this program is
//                linked with the widget library; a fresh document each time, so every line is
//                formatted, the worst case after loading a file)
//
// The text is real Python: the standard library's .py files (sorted, concatenated) up to 20 000
// lines. usage: bench_highlight [--benchmark_* flags]
#include "tarvik/editor/highlight_rules.hpp"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef QT_WIDGETS_LIB
#include "tarvik/editor/editor.hpp"

#include <QApplication>
#include <QTextBlock>
#include <QTextCursor>
#endif

namespace fs = std::filesystem;
using namespace tarvik::shell;

namespace {

constexpr int LINES = 20000;

QString corpus() {
    static const QString text = [] {
        std::vector<fs::path> files;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator("/usr/lib/python3.11", ec); it != fs::end(it); it.increment(ec)) {
            if (it->path().extension() == ".py" && it->is_regular_file(ec)) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        std::string out;
        int lines = 0;
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::string line;
            while (lines < LINES && std::getline(in, line)) {
                out += line;
                out += '\n';
                ++lines;
            }
            if (lines >= LINES) break;
        }
        // Without the standard library sources, a generated file of the same size.
        for (int i = 0; lines < LINES; ++i, lines += 8) {
            out += "class Item" + std::to_string(i) + "(object):\n    \"\"\"Doc of " + std::to_string(i) +
                   ".\n    \"\"\"\n    def run(self, n=" + std::to_string(i) +
                   "):\n        # loop over it\n        for k in range(n):\n            print('v', k * 2.5)\n" +
                   "        return None\n";
        }
        return QString::fromStdString(out);
    }();
    return text;
}

std::size_t bare_scan(const QRegularExpression& re, const QString& text) {
    std::size_t n = 0;
    auto it = re.globalMatch(text);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

void BM_BareRegexScan(benchmark::State& state) {
    const QString text = corpus();
    const QRegularExpression& re = lang_regex(*lang_def("python"));
    std::size_t matches = 0;
    for (auto _ : state) benchmark::DoNotOptimize(matches = bare_scan(re, text));
    state.counters["matches"] = double(matches);
}
BENCHMARK(BM_BareRegexScan)->Unit(benchmark::kMillisecond);

void BM_Highlight(benchmark::State& state) {
    const QString text = corpus();
    const LangDef& def = *lang_def("python");
    std::size_t spans = 0;
    for (auto _ : state) {
        auto r = scan_highlight(def, text);
        spans = r.size();
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["spans"] = double(spans);
}
BENCHMARK(BM_Highlight)->Unit(benchmark::kMillisecond);

#ifdef QT_WIDGETS_LIB
void BM_EditorHighlight(benchmark::State& state) {
    const std::string text = corpus().toStdString();
    for (auto _ : state) {
        state.PauseTiming();
        Editor ed;
        ed.set_content("", "python");
        ed.setPlainText(QString::fromStdString(text));  // loaded, not yet coloured
        state.ResumeTiming();
        ed.highlight();
    }
}
BENCHMARK(BM_EditorHighlight)->Unit(benchmark::kMillisecond)->Iterations(5);

// The usual case: the 200 ms analysis after a keystroke in an already coloured buffer.
void BM_EditorHighlightAfterEdit(benchmark::State& state) {
    Editor ed;
    ed.set_content(corpus().toStdString(), "python");
    int line = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTextCursor c(ed.document()->findBlockByNumber((line += 997) % LINES));
        c.insertText("x");
        state.ResumeTiming();
        ed.highlight();
    }
}
BENCHMARK(BM_EditorHighlightAfterEdit)->Unit(benchmark::kMillisecond);
#endif

double best_ms(int runs, const std::function<void()>& fn) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        fn();
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
#ifdef QT_WIDGETS_LIB
    QApplication app(argc, argv);
#else
    QCoreApplication app(argc, argv);
#endif
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // The headline figure: best of several runs of each side, measured back to back.
    const QString text = corpus();
    const LangDef& def = *lang_def("python");
    const QRegularExpression& re = lang_regex(def);
    const double bare = best_ms(10, [&] { benchmark::DoNotOptimize(bare_scan(re, text)); });
    const double hl = best_ms(10, [&] { benchmark::DoNotOptimize(scan_highlight(def, text).size()); });
    std::printf("\n%d lines, %lld characters\n", LINES, static_cast<long long>(text.size()));
    std::printf("bare regex scan : %8.2f ms (baseline)\n", bare);
    std::printf("highlight       : %8.2f ms = %.2f x baseline (target <= 3 x)\n", hl, hl / bare);
#ifdef QT_WIDGETS_LIB
    Editor ed;
    ed.set_content(text.toStdString(), "python");
    int line = 0;
    const double edit = best_ms(10, [&] {
        QTextCursor c(ed.document()->findBlockByNumber((line += 997) % LINES));
        c.insertText("x");
        ed.highlight();
    });
    std::printf("editor, 1 edit  : %8.2f ms = %.2f x baseline (rescan + recolour of changed lines)\n", edit,
                edit / bare);
#endif
    return 0;
}
