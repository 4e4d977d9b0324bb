// What the IDE reads back from a run's output: the buffer of its last lines, the last
// traceback in it and the files that traceback's frames name, and the error staged for the
// agents by "Fix Error → Agents".
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QRegularExpression;

namespace tarvik::shell {

inline constexpr std::size_t RUN_OUTPUT_LINES = 400;
// Longer lines are kept cut in the run-output buffer: a traceback never needs more, and a
// program printing megabyte lines must not make the buffer hold hundreds of megabytes.
inline constexpr std::size_t RUN_OUTPUT_LINE_BYTES = 16 * 1024;
inline constexpr std::size_t TRACEBACK_CHARS = 6000;

// Appends the lines of `text` (a piece without a final line break still counts as a line)
// and keeps only the last `max_lines`. Work is bounded by what is kept, not by `text`.
void append_tail_lines(std::deque<std::string>& buffer, std::string_view text,
                       std::size_t max_lines = RUN_OUTPUT_LINES);

// The last traceback block in the lines: from the last line starting with a traceback
// marker (moved back over directly preceding marker lines) to the end, joined with line
// breaks, cut to TRACEBACK_CHARS characters. "" when there is none.
std::string last_traceback(const std::deque<std::string>& lines);

// A frame reference of Python's form: File "path", line N.
struct FrameRef {
    std::string path;
    int line = 0;
};
// The pattern of a frame reference: capture 1 the path, capture 2 the line.
const QRegularExpression& frame_regex();
// Every frame reference in the text, in order (the deepest frame last).
std::vector<FrameRef> traceback_frames(std::string_view text);

// The error "Fix Error → Agents" hands to the Agent Workspace: the traceback, the file it
// rose in (name and text, both empty when unknown or unreadable) and its module key.
struct StagedError {
    std::string traceback;
    std::string name;
    std::string text;
    std::string module_key;
};

}  // namespace tarvik::shell
