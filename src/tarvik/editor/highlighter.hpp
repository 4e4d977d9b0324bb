// Applies the rule engine's spans to an editor's document. A pass rescans the whole buffer
// (strings and block comments may span lines) and then re-formats only the lines whose spans
// changed, so the 200 ms analysis after a small edit stays cheap even in a large file.
// Formats live in the line layouts, not in the text: they never touch the undo history or
// the modified flag.
#pragma once

#include "tarvik/editor/highlight_types.hpp"

#include <QSyntaxHighlighter>
#include <QTextCharFormat>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace tarvik::shell {

class Highlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    explicit Highlighter(QTextDocument* doc);

    void set_language(const std::string& lang);
    const std::string& language() const { return _lang; }

    // Rescans the whole document now and recolours the lines whose spans changed.
    void highlight_all();
    // Colours the first `lines` lines only, scanning no further than they reach, so a large
    // file's first screen can be drawn before the rest is scanned. Answers whether that was
    // the whole document (nothing left for highlight_all to do).
    bool highlight_first_lines(int lines);

    // Runs `replace`, which swaps the document's whole text, without the pass the base class
    // makes over every changed line: on a new text that pass only re-applies the spans fresh
    // lines do not have yet, and in a large file it costs as much as the loading itself.
    // highlight_first_lines and highlight_all colour the new lines afterwards.
    void replace_text(const std::function<void()>& replace);

    // The spans of one line (block-relative), as last applied; for inspection and tests.
    std::vector<HlRange> block_ranges(int block_number) const;

protected:
    void highlightBlock(const QString& text) override;

private:
    // Writes the spans into the lines from the first up to (not including) `end`; an invalid
    // `end` means every line.
    void _apply(const std::vector<HlRange>& spans, const QTextBlock& end);

    std::string _lang = "python";
    std::array<QTextCharFormat, HL_TAG_COUNT> _formats;
};

}  // namespace tarvik::shell
