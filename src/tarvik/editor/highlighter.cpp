#include "tarvik/editor/highlighter.hpp"

#include "tarvik/editor/highlight_rules.hpp"
#include "gui/theme.hpp"

#include <QTextBlock>
#include <QTextDocument>

namespace tarvik::shell {

namespace {

// The spans last applied to a line; they move with the line when lines are inserted above it.
struct LineSpans : QTextBlockUserData {
    std::vector<HlRange> ranges;
};

const std::vector<HlRange>& spans_of(const QTextBlock& b) {
    static const std::vector<HlRange> none;
    auto* d = static_cast<LineSpans*>(b.userData());
    return d ? d->ranges : none;
}

}  // namespace

Highlighter::Highlighter(QTextDocument* doc) : QSyntaxHighlighter(doc) {
    for (int i = 0; i < HL_TAG_COUNT; ++i) _formats[i].setForeground(gui::theme_color(hl_tag_name(static_cast<HlTag>(i))));
}

void Highlighter::set_language(const std::string& lang) { _lang = lang; }

void Highlighter::highlight_all() {
    QTextDocument* doc = document();
    if (!doc) return;
    const LangDef* def = lang_def(_lang);
    _apply(def ? scan_highlight(*def, doc->toPlainText()) : std::vector<HlRange>{}, QTextBlock());
}

bool Highlighter::highlight_first_lines(int lines) {
    QTextDocument* doc = document();
    if (!doc) return true;
    const QTextBlock end = doc->findBlockByNumber(std::max(lines, 0));
    if (!end.isValid()) {
        highlight_all();
        return true;
    }
    const LangDef* def = lang_def(_lang);
    _apply(def ? scan_highlight(*def, doc->toPlainText(), end.position()) : std::vector<HlRange>{}, end);
    return false;
}

void Highlighter::_apply(const std::vector<HlRange>& all, const QTextBlock& end) {
    QTextDocument* doc = document();
    // Cut the document-wide spans into per-line spans (a multi-line string colours every line
    // it touches). Only lines whose spans differ from the last pass get new formats, written
    // straight into their layouts; the document then re-lays out the stretch from the first to
    // the last changed line once. (rehighlight() would re-format every line of the file and
    // mark each one dirty on its own.)
    int from = -1, to = -1;
    std::size_t next = 0;
    std::vector<HlRange> line;
    QList<QTextLayout::FormatRange> formats;
    for (QTextBlock b = doc->begin(); b.isValid() && b != end; b = b.next()) {
        const int bstart = b.position();
        const int bend = bstart + b.length() - 1;  // without the line break
        line.clear();
        while (next < all.size() && all[next].start + all[next].length <= bstart) ++next;
        for (std::size_t i = next; i < all.size() && all[i].start < bend; ++i) {
            const int s = std::max(all[i].start, bstart);
            const int e = std::min(all[i].start + all[i].length, bend);
            if (e > s) line.push_back({s - bstart, e - s, all[i].tag});
        }
        if (line == spans_of(b)) continue;
        auto* d = static_cast<LineSpans*>(b.userData());
        if (!d) {
            d = new LineSpans;
            b.setUserData(d);
        }
        d->ranges = line;
        formats.clear();
        for (const HlRange& r : line) formats.append({r.start, r.length, _formats[static_cast<int>(r.tag)]});
        b.layout()->setFormats(formats);
        if (from < 0) from = bstart;
        to = bend + 1;
    }
    if (from >= 0) doc->markContentsDirty(from, to - from);
}

void Highlighter::replace_text(const std::function<void()>& replace) {
    QTextDocument* doc = document();
    // The base class hears of edits through this slot of its own; it is connected again
    // however `replace` ends, or edits would no longer keep their line's colours.
    const char* changed = SIGNAL(contentsChange(int, int, int));
    const char* reformat = SLOT(_q_reformatBlocks(int, int, int));
    struct Reconnect {
        Highlighter* self;
        QTextDocument* doc;
        const char* changed;
        const char* reformat;
        ~Reconnect() {
            if (doc) QObject::connect(doc, changed, self, reformat);
        }
    } reconnect{this, doc && QObject::disconnect(doc, changed, this, reformat) ? doc : nullptr, changed, reformat};
    replace();
}

std::vector<HlRange> Highlighter::block_ranges(int block_number) const {
    if (!document()) return {};
    return spans_of(document()->findBlockByNumber(block_number));
}

void Highlighter::highlightBlock(const QString& text) {
    // Called by the document for a line that was just edited: its last spans are re-applied,
    // clipped to the line, until the debounced pass recomputes them.
    for (const HlRange& r : spans_of(currentBlock())) {
        if (r.start >= text.size()) continue;
        setFormat(r.start, std::min(r.length, int(text.size()) - r.start), _formats[static_cast<int>(r.tag)]);
    }
}

}  // namespace tarvik::shell
