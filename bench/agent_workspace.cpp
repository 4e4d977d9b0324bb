// Agent Workspace responsiveness benchmark.
//
//   show     10 000 engine events (log lines in the four styles, role summaries and role workspace
//            output) posted to the workspace's queue and drained by its poll, best of N runs;
//            baseline: appending the same texts to a bare QPlainTextEdit. Target: show <= 2 x baseline.
//   gap      a producer thread posts events as fast as it can (as an engine's emit callback does)
//            for two seconds while the UI thread runs its event loop; the longest gap between two
//            turns of the loop is measured with a zero-interval timer. Target: < 100 ms.
//
// usage: bench_agent_workspace [runs]
#include "agents/ui/orchestrator_window.hpp"
#include "agents/ui/run_control.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

using namespace tarvik::agents::ui;
using tarvik::common::Json;

namespace {

constexpr int EVENTS = 10000;

UiMessage event(int i) {
    static const char* styles[] = {"meta", "ok", "err", ""};
    const std::string text = "[cycle " + std::to_string(i / 100) + "] builder: gate 1 compile ok for chain cart.apply_discount #" +
                             std::to_string(i);
    if (i % 50 == 0) return {"_role_status", Json::array({"reviewer", text})};
    return {styles[i % 4], text};
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir project;
    if (!project.isValid()) return 2;

    std::vector<UiMessage> events;
    for (int i = 0; i < EVENTS; ++i) events.push_back(event(i));

    double base_best = 1e100, show_best = 1e100;
    for (int r = 0; r < runs; ++r) {
        {
            QPlainTextEdit bare;
            const auto t0 = std::chrono::steady_clock::now();
            for (const auto& e : events)
                bare.appendPlainText(QString::fromStdString(e.payload.is_array() ? e.payload[1].get<std::string>()
                                                                                  : e.payload.get<std::string>()));
            base_best = std::min(base_best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        {
            WorkspaceHooks h;
            h.project_dir = project.path().toStdString();
            OrchestratorWindow w(h);
            for (const auto& e : events) w.run_control().queue().post(e);
            const auto t0 = std::chrono::steady_clock::now();
            while (w._poll(1000000) > 0) {
            }
            show_best = std::min(show_best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    std::printf("show %d events: workspace %.1f ms, bare QPlainTextEdit %.1f ms, ratio %.2f (target <= 2)\n", EVENTS,
                show_best * 1e3, base_best * 1e3, show_best / base_best);

    WorkspaceHooks h;
    h.project_dir = project.path().toStdString();
    // On the heap like the IDE's: quitting closes top-level windows, and this one deletes itself.
    QPointer<OrchestratorWindow> win = new OrchestratorWindow(h);
    OrchestratorWindow& w = *win;
    w.show();
    std::atomic<bool> stop{false};
    std::atomic<long> posted{0};
    std::thread producer([&] {
        int i = 0;
        while (!stop.load()) {
            w.run_control().queue().post(event(i++));
            ++posted;
        }
    });
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, worst = 0;
    std::size_t left = 0;
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst = std::max(worst, now - last);
        last = now;
        if (now > 2000 && !stop.load()) {
            stop.store(true);
            left = w.run_control().queue().size();
            app.quit();
        }
    });
    turn.start(0);
    app.exec();
    producer.join();
    std::printf("gap: longest event-loop gap %lld ms over 2 s with %ld events posted flat out (target < 100 ms); "
                "queued when it ended %zu\n",
                static_cast<long long>(worst), posted.load(), left);
    delete win.data();
    return 0;
}
