// tarvik [PATH]: the Wrenfold IDE. A folder opens as the project; a file opens its folder,
// then the file.
//
// TARVIK_QUIT_AFTER_PAINT=1 makes the program quit right after the main window's first
// paint and print the milliseconds since the process started, for start-up measurements.
#include "tarvik/ide.hpp"
#include "tarvik/theme.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <ctime>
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

class FirstPaintProbe : public QObject {
public:
    FirstPaintProbe(QWidget* window, QElapsedTimer since_main) : _window(window), _since_main(since_main) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!_seen && event->type() == QEvent::Paint) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && w->window() == _window) {
                _seen = true;
                // Quit once the paint in progress has reached the screen.
                QTimer::singleShot(0, [this] {
                    std::printf("first paint: %.1f ms since process start (%.1f ms since main)\n",
                                ms_since_process_start(), static_cast<double>(_since_main.nsecsElapsed()) / 1e6);
                    std::fflush(stdout);
                    QApplication::exit(0);
                });
            }
        }
        return false;
    }

private:
    QWidget* _window;
    QElapsedTimer _since_main;
    bool _seen = false;
};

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
    tarvik::shell::apply_theme(app);
    QApplication::setWindowIcon(tarvik::shell::app_icon());

    std::optional<std::string> start;
    const QStringList args = QApplication::arguments();
    if (args.size() > 1) start = args.at(1).toStdString();

    tarvik::shell::IDE ide(start);
    const char* quit_flag = std::getenv("TARVIK_QUIT_AFTER_PAINT");
    FirstPaintProbe probe(&ide, since_main);
    if (quit_flag && std::strcmp(quit_flag, "1") == 0) app.installEventFilter(&probe);
    ide.show();
    return app.exec();
}
