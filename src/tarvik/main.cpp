// tarvik [PATH]: the Wrenfold IDE. A folder opens as the project; a file opens its folder,
// then the file.
//
// For start-up measurements: TARVIK_QUIT_AFTER_PAINT=1 makes the program quit right after the
// main window's first paint with the start path open and print the milliseconds since the
// process started; TARVIK_SHOWN_MARK=FILE writes that line to FILE at that moment instead and
// runs on, so a measurement from outside sees when the start file is on the screen.
// For memory measurements: TARVIK_QUIT_AFTER_SCAN=1 makes it quit once the start path is open
// and painted and its project's start-up scan has ended (the registry loaded, the structure
// panel filled), printing the resident and the peak memory of the process.
#include "common/atomic_file.hpp"
#include "common/llm_client.hpp"
#include "gui/after_paint.hpp"
#include "gui/startup_trace.hpp"
#include "tarvik/shell/ide.hpp"
#include "gui/theme.hpp"

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

namespace gui = tarvik::gui;

namespace {

// Whether a D-Bus session bus can be found without starting one: its address in the
// environment, or the per-user socket a desktop session's service manager keeps.
bool session_bus_reachable() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// Qt asks the session bus for a global menu and an accessibility registry while the window is
// being built. With no bus to be found, libdbus forks to autolaunch one while the window waits;
// neither service could be listening on a bus that did not exist before, so that wait buys
// nothing. Qt keeps the outcome of its first connection attempt, so one attempt against an
// address that fails at once settles it for the process; the environment is put back before
// any child process could inherit the made-up address. A desktop session has a bus and is
// left alone.
void connect_session_bus_without_autolaunch() {
    if (session_bus_reachable()) return;
    // Qt's own environment calls, which other threads' reads of the environment wait for.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    QDBusConnection::sessionBus();
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// After the next paint of the window (the first with the start path open): the figure, printed
// and quitting, or written to the mark file.
void report_after_next_paint(QWidget* window, QElapsedTimer since_main, bool quit, std::string mark) {
    new tarvik::gui::AfterNextPaint(window, [since_main, quit, mark] {
        gui::startup_stage("painted");
        char line[128];
        std::snprintf(line, sizeof line, "first paint: %.1f ms since process start (%.1f ms since main)\n",
                      gui::ms_since_process_start(), static_cast<double>(since_main.nsecsElapsed()) / 1e6);
        if (!mark.empty()) std::ofstream(mark) << line;
        if (quit) {
            std::fputs(line, stdout);
            std::fflush(stdout);
            QApplication::exit(0);
        }
    });
}

// "resident: R MB, peak: P MB" from /proc/self/status.
std::string memory_line() {
    std::ifstream status("/proc/self/status");
    std::string line;
    long rss_kb = -1, hwm_kb = -1;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) rss_kb = std::atol(line.c_str() + 6);
        else if (line.rfind("VmHWM:", 0) == 0) hwm_kb = std::atol(line.c_str() + 6);
    }
    char out[96];
    std::snprintf(out, sizeof out, "resident: %.1f MB, peak: %.1f MB\n", rss_kb / 1024.0, hwm_kb / 1024.0);
    return out;
}

// Once the window has painted, waits for the start-up scan to end, lets the results reach the
// window, prints the memory line and quits.
void quit_after_scan(tarvik::shell::IDE* ide) {
    new tarvik::gui::AfterNextPaint(ide, [ide] {
        auto* poll = new QTimer(ide);
        QObject::connect(poll, &QTimer::timeout, ide, [ide, poll] {
            if (ide->scan_running()) return;
            poll->stop();
            QTimer::singleShot(200, ide, [] {
                std::fputs(memory_line().c_str(), stdout);
                std::fflush(stdout);
                QApplication::exit(0);
            });
        });
        poll->start(50);
    });
}

}  // namespace

int main(int argc, char** argv) {
    QElapsedTimer since_main;
    since_main.start();
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tarvik %s\n", TARVIK_VERSION);
        return 0;
    }
    // Answered before QApplication exists: it needs a display, and asking for help must not.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: tarvik [PATH]\n\n"
                    "Wrenfold IDE. PATH may be a project folder, or a file: its folder opens as the\n"
                    "project, then the file.\n\n"
                    "  --help       this text\n"
                    "  --version    the version\n\n"
                    "tarvik-cli runs the same core without a window (tarvik-cli --help).\n");
        return 0;
    }
    gui::startup_stage("main");
    QApplication app(argc, argv);
    connect_session_bus_without_autolaunch();
    gui::startup_stage("application");
    QApplication::setApplicationName("tarvik");
    tarvik::gui::apply_theme(app);
    gui::startup_stage("theme");
    tarvik::common::apply_state_file_setting(tarvik::common::load_api_config());

    std::optional<std::string> start;
    const QStringList args = QApplication::arguments();
    if (args.size() > 1) start = args.at(1).toStdString();

    // A folder, or a file of moderate size, opens before the window is first shown, so the first
    // picture already holds the project and the file's first screen, coloured: the editor
    // colours only what fits on the screen at once and leaves the rest of the file, its
    // parse and its gutter for after that paint. Start paths that would hold up the window
    // longer (saved tabs to reopen, a very large file) open once it is on the screen.
    tarvik::shell::IDE ide;
    gui::startup_stage("window built");
    // The icon is drawn with text in a large bold face that nothing else uses: it comes after
    // the first picture (or after a second, should the window not paint, being minimised), and
    // after whatever else waits for that picture.
    auto* icon = new gui::AfterNextPaint(&ide, [] { QApplication::setWindowIcon(gui::app_icon()); });
    QTimer::singleShot(1000, icon, [icon] { icon->run_now(); });
    const char* quit_flag = std::getenv("TARVIK_QUIT_AFTER_PAINT");
    const bool quit_after_paint = quit_flag && std::strcmp(quit_flag, "1") == 0;
    const char* mark_flag = std::getenv("TARVIK_SHOWN_MARK");
    const std::string mark = mark_flag ? mark_flag : "";
    const bool report = quit_after_paint || !mark.empty();
    if (start) {
        auto open = [&ide, path = *start, report, quit_after_paint, mark, since_main] {
            ide.open_start_path(path);
            gui::startup_stage("start path open");
            if (report) {
                report_after_next_paint(&ide, since_main, quit_after_paint, mark);
                ide.update();
            }
        };
        if (ide.opens_at_once(*start)) open();
        else new tarvik::gui::AfterNextPaint(&ide, open);
    } else if (report) {
        report_after_next_paint(&ide, since_main, quit_after_paint, mark);
    }
    const char* scan_flag = std::getenv("TARVIK_QUIT_AFTER_SCAN");
    if (scan_flag && std::strcmp(scan_flag, "1") == 0) quit_after_scan(&ide);
    ide.show();
    gui::startup_stage("shown");
    return app.exec();
}
