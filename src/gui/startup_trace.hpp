// Start-up stages timed from inside the program, for the start-up benchmarks: with
// TARVIK_STARTUP_TRACE=1 each stage prints one line to standard error with the milliseconds
// since the process was started (dynamic loading included) and the CPU time the main thread
// has used so far, and the page faults of the process so far. The CPU and fault figures hardly
// move with the machine's load, so a change can be judged on a busy machine too. Without the
// variable a stage costs one cached test.
#pragma once

namespace tarvik::gui {

// Milliseconds since the kernel started this process, or -1 when /proc is not there.
double ms_since_process_start();

// Prints "startup: <stage> <wall> ms, <cpu> ms cpu, <n> page faults" when tracing is on.
void startup_stage(const char* stage);

}  // namespace tarvik::gui
