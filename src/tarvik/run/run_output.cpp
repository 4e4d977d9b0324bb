/*
 * Keeps the tail of a run's output and reads the last traceback and its frames out of it.
 * append_tail_lines scans the new text backwards to find where its last max_lines lines begin,
 * splits only that part, cuts each line at a UTF-8 boundary, and trims the deque from the front.
 * last_traceback searches those buffered lines from the end for a marker line and joins from there
 * to the end. traceback_frames matches the shared frame pattern over any text, such as that
 * traceback.
 */
#include "tarvik/run/run_output.hpp"

#include "common/text.hpp"

#include <QRegularExpression>
#include <QString>

#include <array>

namespace tarvik::shell {

namespace {

constexpr std::array<std::string_view, 2> TB_STARTS = {"Traceback (most recent call last):",
                                                       "Exception in Tkinter callback"};

bool is_marker(const std::string& line) {
    for (std::string_view m : TB_STARTS)
        if (common::starts_with(line, m)) return true;
    return false;
}

// Lines within the limit are copied unchanged; longer ones keep only their first
// RUN_OUTPUT_LINE_BYTES bytes, without the rest.
std::string cut_line(std::string_view line) {
    if (line.size() <= RUN_OUTPUT_LINE_BYTES) return std::string(line);
    std::size_t cut = RUN_OUTPUT_LINE_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return std::string(line.substr(0, cut));
}

}  // namespace

void append_tail_lines(std::deque<std::string>& buffer, std::string_view text, std::size_t max_lines) {
    if (text.empty() || max_lines == 0) return;
    // Only the last max_lines lines of the text can survive: find where they start.
    std::size_t start = 0;
    std::size_t end = text.size();
    if (text.back() == '\n') --end;  // the final break ends the last line, it opens none
    std::size_t count = 1;
    // Worked case: text "a\nb\nc\n" with max_lines 2 gives end 5; the break at index 3 raises
    // count to 2, the break at index 1 then sets start 2, so only "b\nc\n" is split.
    for (std::size_t i = end; i > 0; --i) {
        if (text[i - 1] == '\n') {
            if (count == max_lines) {
                start = i;
                break;
            }
            ++count;
        }
    }
    // The text alone never yields more than max_lines lines; the trim below drops older lines
    // already in the buffer.
    for (std::string& line : common::split_lines(text.substr(start))) buffer.push_back(cut_line(line));
    while (buffer.size() > max_lines) buffer.pop_front();
}

std::string last_traceback(const std::deque<std::string>& lines) {
    std::size_t start = lines.size();
    for (std::size_t i = lines.size(); i > 0; --i) {
        if (is_marker(lines[i - 1])) {
            start = i - 1;
            break;
        }
    }
    if (start == lines.size()) return {};
    while (start > 0 && is_marker(lines[start - 1])) --start;
    std::string out;
    for (std::size_t i = start; i < lines.size(); ++i) {
        if (i > start) out += '\n';
        out += lines[i];
        // A UTF-8 character takes at most four bytes, so past this size the joined text already
        // holds more than TRACEBACK_CHARS characters and further lines would be cut off anyway.
        if (out.size() > TRACEBACK_CHARS * 4) break;  // already past any cut
    }
    return common::cp_prefix(out, TRACEBACK_CHARS);
}

const QRegularExpression& frame_regex() {
    // Built once on first use and shared by every caller.
    static const QRegularExpression frame(QStringLiteral("File \"([^\"]+)\", line (\\d+)"));
    return frame;
}

std::vector<FrameRef> traceback_frames(std::string_view text) {
    std::vector<FrameRef> out;
    const QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (auto it = frame_regex().globalMatch(s); it.hasNext();) {
        const auto m = it.next();
        bool ok = false;
        const int line = m.captured(2).toInt(&ok);
        // A line number that toInt rejects, such as one too large for an int, is recorded as 0
        // while the path is still kept.
        out.push_back({m.captured(1).toStdString(), ok ? line : 0});
    }
    return out;
}

}  // namespace tarvik::shell
