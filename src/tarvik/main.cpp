// tarvik [PATH]: the Wrenfold IDE. A folder opens as the project; a file opens its folder,
// then the file.
//
// TARVIK_QUIT_AFTER_PAINT=1 makes the program quit right after the main window's first paint
// with the start path open and print the milliseconds since the process started, for start-up
// measurements.
#include "gui/after_paint.hpp"
#include "tarvik/shell/ide.hpp"
#include "gui/theme.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Milliseconds since the kernel started this process (so dynamic loading before main counts),
// or -1 when /proc is not there.
double ms_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(content.substr(close + 2));
    std::string field;
    // Field 22 (starttime) is the 20th after the command name.
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) {
            const double ticks = std::stod(field);
            timespec now{};
            clock_gettime(CLOCK_BOOTTIME, &now);
            const double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
            return now_ms - ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    return -1;
}

// TARVIK_QUIT_AFTER_PAINT: prints the time to the first paint after the start path is open
// (the window's content as the user meets it) and quits.
void quit_after_next_paint(QWidget* window, QElapsedTimer since_main) {
    new tarvik::gui::AfterNextPaint(window, [since_main] {
        std::printf("first paint: %.1f ms since process start (%.1f ms since main)\n", ms_since_process_start(),
                    static_cast<double>(since_main.nsecsElapsed()) / 1e6);
        std::fflush(stdout);
        QApplication::exit(0);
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
    QApplication app(argc, argv);
    QApplication::setApplicationName("tarvik");
    tarvik::gui::apply_theme(app);
    QApplication::setWindowIcon(tarvik::gui::app_icon());

    std::optional<std::string> start;
    const QStringList args = QApplication::arguments();
    if (args.size() > 1) start = args.at(1).toStdString();

    // The window comes first: opening a start path that parses or highlights (a file, saved
    // tabs) runs once it is on the screen, so the program answers at once even on a large file.
    // A folder alone is cheap to open (its registry is read and scanned on a worker after the
    // paint), so the first picture is the project.
    tarvik::shell::IDE ide;
    const char* quit_flag = std::getenv("TARVIK_QUIT_AFTER_PAINT");
    const bool quit_after_paint = quit_flag && std::strcmp(quit_flag, "1") == 0;
    if (start) {
        auto open = [&ide, path = *start, quit_after_paint, since_main] {
            ide.open_start_path(path);
            if (quit_after_paint) {
                quit_after_next_paint(&ide, since_main);
                ide.update();
            }
        };
        if (ide.opens_at_once(*start)) open();
        else new tarvik::gui::AfterNextPaint(&ide, open);
    } else if (quit_after_paint) {
        quit_after_next_paint(&ide, since_main);
    }
    ide.show();
    return app.exec();
}
