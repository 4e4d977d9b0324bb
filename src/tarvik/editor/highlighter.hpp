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

    // The spans of one line (block-relative), as last applied; for inspection and tests.
    std::vector<HlRange> block_ranges(int block_number) const;

protected:
    void highlightBlock(const QString& text) override;

private:
    std::string _lang = "python";
    std::array<QTextCharFormat, HL_TAG_COUNT> _formats;
};

}  // namespace tarvik::shell
