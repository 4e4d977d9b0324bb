// A program flooding the console: a Python script printing 1 000 000 lines of 80 characters,
// run with -u through the main window's process slot, output queue, 50 ms drain and console,
// against the same script with its output to a pipe read by a plain reader, in the same run.
//
//   plain reader — posix_spawn + read() into a buffer until end of file (the baseline)
//   console      — IDE::procman->spawn until the completion callback has run   (target <= 2 x)
//
// Also printed: the longest gap between two turns of the UI thread's event loop during the
// flood (target < 100 ms), and what the console holds afterwards (lines, characters) with the
// process's resident memory, which must stay bounded by the scroll-back, not by the output.
//
// usage: bench_console_flood [LINES]     (runs offscreen, with a throw-away HOME)
#include "bench_util.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/run/process_manager.hpp"

#include <QApplication>
#include <QTextDocument>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace tarvik::shell;

namespace {

long status_kb(const char* key) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    }
    return -1;
}

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    const long lines = argc > 1 ? std::atol(argv[1]) : 1'000'000;
    QTemporaryDir home;
    setenv("HOME", home.path().toUtf8().constData(), 1);  // the IDE keeps its UI state there
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);

    const std::string script = (home.path() + "/flood.py").toStdString();
    std::ofstream(script) << "line = 'x' * 80\nfor _ in range(" << lines << "):\n    print(line)\n";
    const std::string python = "/usr/bin/python3";

    IDE ide;
    ide.resize(1240, 800);
    ide.show();
    QApplication::processEvents();
    const long rss_before = status_kb("VmRSS:");

    // The event loop's heartbeat: a zero timer fires once per turn, so the widest spacing of
    // its firings is the longest time the UI could not react.
    // On a busy machine the wall gap also holds time the scheduler gave to other processes,
    // so the UI thread's own CPU time between two turns is printed beside it.
    QElapsedTimer beat;
    qint64 max_gap = 0;
    double max_cpu_gap = 0, last_cpu = thread_cpu();
    QTimer heartbeat;
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        max_gap = std::max(max_gap, beat.restart());
        const double now = thread_cpu();
        max_cpu_gap = std::max(max_cpu_gap, now - last_cpu);
        last_cpu = now;
    });

    bool done = false;
    QElapsedTimer wall;
    wall.start();
    beat.start();
    heartbeat.start(0);
    ide.procman->spawn({python, "-u", script}, home.path().toStdString(), false, [&] { done = true; });
    QTextDocument* doc = ide.console()->output()->document();
    // Done once the exit line is on screen, not merely queued.
    while (!done || !doc->toPlainText().endsWith("[exit 0]\n"))
        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double console_s = wall.elapsed() / 1000.0;
    heartbeat.stop();

    const long rss_peak = status_kb("VmHWM:");
    const int doc_lines = doc->blockCount();
    const int doc_chars = doc->characterCount();

    // The baseline runs second, so that its buffer of the whole output is not counted above.
    const auto plain = tarvik::bench::run_timed({python, "-u", script});
    const std::size_t plain_bytes = plain.out.size();
    std::printf("console flood: %ld lines of 80 characters (%.1f MB) through the console\n", lines,
                plain_bytes / 1e6);
    std::printf("  plain reader (baseline) : %7.2f s wall, child %.2f s CPU\n", plain.wall, plain.cpu);
    std::printf("  console                 : %7.2f s wall  -> %.2f x the plain reader (target <= 2 x)\n", console_s,
                console_s / plain.wall);
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    std::printf("  longest UI event-loop gap during the flood: %lld ms wall, %.0f ms of UI-thread CPU "
                "(target < 100 ms; load average %.1f on %ld cores)\n",
                static_cast<long long>(max_gap), max_cpu_gap * 1000, load, sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  console afterwards: %d lines, %d characters (scroll-back %d lines)\n", doc_lines, doc_chars,
                Console::SCROLLBACK_LINES);
    std::printf("  resident memory: %ld MB before the run, %ld MB peak of the whole process\n", rss_before / 1024,
                rss_peak / 1024);
    return 0;
}
