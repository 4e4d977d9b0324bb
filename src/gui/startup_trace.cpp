/*
 * Prints timings for named start-up stages to standard error when TARVIK_STARTUP_TRACE is exactly
 * "1", with wall time measured from the start time in /proc/self/stat.
 */
#include "gui/startup_trace.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace tarvik::gui {

double ms_since_process_start() {
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ')', so parsing starts after the
    // last ')'; the +2 skips it and the following space to land on field 3.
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
            // starttime counts clock ticks since boot, the same base as CLOCK_BOOTTIME: 12345
            // ticks at 100 per second is 123450 ms.
            return now_ms - ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        }
    }
    return -1;
}

void startup_stage(const char* stage) {
    // The variable is read once per process, so later changes to it are not seen.
    static const bool on = [] {
        const char* flag = std::getenv("TARVIK_STARTUP_TRACE");
        return flag && std::strcmp(flag, "1") == 0;
    }();
    if (!on) return;
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "startup: %-22s %7.1f ms, %6.1f ms cpu, %6ld page faults\n", stage, ms_since_process_start(),
                 cpu.tv_sec * 1000.0 + cpu.tv_nsec / 1e6, usage.ru_minflt + usage.ru_majflt);
}

}  // namespace tarvik::gui
