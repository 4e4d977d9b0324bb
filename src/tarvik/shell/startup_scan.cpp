#include "tarvik/shell/startup_scan.hpp"

#include "gui/after_paint.hpp"
#include "project_model/version_manager.hpp"

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <malloc.h>

namespace fs = std::filesystem;

namespace tarvik::shell {

StartupScan::StartupScan(QWidget* window, StartupScanHost host)
    : QObject(window), _window(window), _host(std::move(host)) {}

void StartupScan::start(std::shared_ptr<project_model::DesignationManager> registry) {
    if (!registry) return;
    const int generation = ++_generation;
    _running = true;
    _host.status("Scanning project…");
    // The scan waits for the window's next paint, so its worker does not compete with the
    // first picture. Whether the window is shown is asked once the event loop runs: a project
    // opened at start-up is opened before its window's first show. A window that is not shown
    // gets its scan at once, one that does not paint soon after half a second.
    auto* after = new gui::AfterNextPaint(_window, [this, generation, registry] {
        if (generation == _generation) _run(registry, generation);
    });
    QTimer::singleShot(0, after, [this, after] {
        if (_window->isVisible()) QTimer::singleShot(500, after, [after] { after->run_now(); });
        else after->run_now();
    });
    _window->update();
}

void StartupScan::_run(const std::shared_ptr<project_model::DesignationManager>& registry, int generation) {
    std::error_code ec;
    const bool had_registry = fs::exists(registry->path, ec);
    // A registry not read yet is read by the scan: its load error is told when the scan ends.
    const bool reads_registry = !registry->loaded();
    _host.start_worker([this, registry, generation, had_registry, reads_registry](std::stop_token) {
        // A progress line at most every tenth of a second: the queue is drained on a timer anyway.
        auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        project_model::settle_interrupted_iteration(registry->root, *registry);
        const auto report = registry->open_scan(project_model::SCAN_SKIP_DIRS, [&](std::size_t i, std::size_t n) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last < std::chrono::milliseconds(100) && i < n) return;
            last = now;
            _host.post_to_ui([this, generation, i, n] {
                if (generation == _generation && _running)
                    _host.status(QString("Scanning project: %1 of %2 modules").arg(i).arg(n));
            });
        });
        // Reading a large registry parses all of it and then keeps only part as it was parsed:
        // what it let go would otherwise stay with the process.
        if (reads_registry) ::malloc_trim(0);
        _host.post_to_ui([this, registry, report, generation, had_registry, reads_registry] {
            if (generation != _generation) return;  // a newer scan owns the status line
            _running = false;
            _host.status({});
            if (reads_registry && !registry->load_error.empty()) _host.log(registry->load_error, "err");
            std::error_code ec;
            _host.finished(registry, report, !had_registry && fs::exists(registry->path, ec));
        });
    });
}

}  // namespace tarvik::shell
