// Highlighting: the word tables, the match order (comment, string, number, word) and
// multi-line matches of the five languages, both as the rule engine finds them and as the
// editor applies them line by line after its debounced analysis.
#include "tarvik/editor/editor.hpp"
#include "tarvik/editor/highlight_rules.hpp"
#include "tarvik/editor/highlighter.hpp"

#include <gtest/gtest.h>

#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <string>
#include <utility>
#include <vector>

using namespace tarvik::shell;

namespace {

using Spans = std::vector<std::pair<std::string, std::string>>;  // (matched text, tag)

// Looks up the language's rules and returns an empty list when lang_def gives null. Each HlRange
// is turned back into its matched text and tag name, so the expectations read as words rather than
// offsets.
Spans spans(const std::string& lang, const std::string& text) {
    Spans out;
    const LangDef* def = lang_def(lang);
    if (!def) return out;
    const QString q = QString::fromStdString(text);
    // HlRange start and length count QString (UTF-16) units, so the text is cut from q, not from
    // the UTF-8 std::string; cutting the std::string would drift after a character such as é.
    for (const HlRange& r : scan_highlight(*def, q)) out.emplace_back(q.mid(r.start, r.length).toStdString(), hl_tag_name(r.tag));
    return out;
}

// One table row: a name printed on failure, the language key as lang_def takes it, the source
// text, and the spans expected in scan order.
struct Case {
    const char* name;
    const char* lang;
    const char* text;
    Spans expected;
};

}  // namespace

// Each expected list is compared whole, so a word left out is as much a claim as a word listed.
// For example, lowercase "true" in Python and "7e" give no span, and "2." yields only "2".
TEST(Highlight, MatchOrderAndWordTablesPerLanguage) {
    const std::vector<Case> cases = {
        {"py keywords are case-exact", "python", "x = True or true", {{"True", "kw"}, {"or", "kw"}}},
        {"py hash inside a string is string", "python", "s = \"a # b\"  # real",
         {{"\"a # b\"", "str"}, {"# real", "comment"}}},
        {"py triple double quotes span lines", "python", "a = \"\"\"x\n# y\n\"\"\"\nb = 1",
         {{"\"\"\"x\n# y\n\"\"\"", "str"}, {"1", "num"}}},
        {"py triple single quotes span lines", "python", "'''a\nb''' if c",
         {{"'''a\nb'''", "str"}, {"if", "kw"}}},
        {"py one-line string never crosses a line break", "python", "print(\"abc\\\n\")", {{"print", "builtin"}}},
        {"py escaped quote stays inside", "python", "t = 'it\\'s' in x", {{"'it\\'s'", "str"}, {"in", "kw"}}},
        {"py numbers need word boundaries", "python", "x1 = 3.14 + 2. + 7e", {{"3.14", "num"}, {"2", "num"}}},
        {"py builtins", "python", "self.n = len(items)", {{"self", "builtin"}, {"len", "builtin"}}},
        {"py unicode words are words", "python", "for \u00e9t\u00e9 in x", {{"for", "kw"}, {"in", "kw"}}},
        {"js block comment spans lines, then line comment", "javascript", "const a = /* x\ny */ 1; // done",
         {{"const", "kw"}, {"/* x\ny */", "comment"}, {"1", "num"}, {"// done", "comment"}}},
        {"js hyphen splits words", "javascript", "a.font-size = undefined", {{"undefined", "kw"}}},
        {"css hyphenated property is one word", "css", "p { font-size: 12px; color: red }",
         {{"font-size", "kw"}, {"color", "kw"}}},
        {"css block comment", "css", "/* c\n */ .a:hover {}", {{"/* c\n */", "comment"}, {"hover", "kw"}}},
        {"html tags, attributes, strings, comments", "html", "<div class=\"x\"><!-- note\n--></div>",
         {{"div", "kw"}, {"class", "kw"}, {"\"x\"", "str"}, {"<!-- note\n-->", "comment"}, {"div", "kw"}}},
        {"sql ignores case", "sql", "SELECT Select select -- end",
         {{"SELECT", "kw"}, {"Select", "kw"}, {"select", "kw"}, {"-- end", "comment"}}},
        {"sql values", "sql", "INSERT INTO t VALUES (1, 'a'); /* x */",
         {{"INSERT", "kw"}, {"INTO", "kw"}, {"VALUES", "kw"}, {"1", "num"}, {"'a'", "str"}, {"/* x */", "comment"}}},
        {"unclosed block comment is not a comment", "javascript", "/* open\nvar", {{"var", "kw"}}},
        {"py names after def and class", "python", "class Box:\n    def  size(self): pass\nclassy = 1\ndef\nx",
         {{"class", "kw"}, {"Box", "defname"}, {"def", "kw"}, {"size", "defname"}, {"self", "builtin"},
          {"pass", "kw"}, {"1", "num"}, {"def", "kw"}}},
        {"a def name is only a name in python", "javascript", "class Box {}", {{"class", "kw"}}},
        {"text has no highlighting", "text", "def x(): return 1", {}},
        {"json has no highlighting", "json", "{\"a\": 1}", {}},
    };
    // A vector mismatch prints both lists, and the case name is added so the failing row can be
    // found.
    for (const Case& c : cases) EXPECT_EQ(spans(c.lang, c.text), c.expected) << c.name;
}

// The table sizes are pinned exactly, so adding a word also means updating the count here.
TEST(Highlight, WordTablesHaveTheirFullSize) {
    // A dropped or misspelt entry would silently leave a keyword uncoloured.
    EXPECT_EQ(PY_KEYWORDS().size(), 37u);
    EXPECT_EQ(PY_BUILTINS().size(), 28u);
    EXPECT_EQ(JS_KEYWORDS().size(), 41u);
    EXPECT_EQ(CSS_WORDS().size(), 42u);
    EXPECT_EQ(HTML_WORDS().size(), 54u);
    EXPECT_EQ(SQL_KEYWORDS().size(), 61u);
}

// The extension is matched without regard to case ("a.PY", "g.HTM"). Only the last path part
// counts, so "/p/dir.py/readme" is text. No extension and the empty path both fall back to "text".
TEST(Highlight, LanguageByExtension) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/p/a.PY", "python"},     {"b.pyw", "python"}, {"c.jsx", "javascript"}, {"d.ts", "javascript"},
        {"e.js", "javascript"},    {"f.css", "css"},    {"g.HTM", "html"},       {"h.html", "html"},
        {"i.sql", "sql"},          {"j.txt", "text"},   {"Makefile", "text"},    {"", "text"},
        {"/p/dir.py/readme", "text"},
    };
    for (const auto& [path, lang] : cases) EXPECT_EQ(lang_for(path), lang) << path;
}

// block_ranges gives spans in block-local columns, so a string crossing lines is reported once per
// block it touches.
TEST(EditorHighlight, MultiLineStringColoursEveryLineItTouches) {
    Editor ed;
    ed.set_content("x = 1\ns = \"\"\"one\ntwo\n\"\"\" + y\n", "python");
    Highlighter* hl = ed.highlighter();
    // Trace: "x = 1" puts the number at column 4, length 1. The opening line's string is
    // "\"\"\"one", 6 units from column 4. The last block is the empty one after the final newline.
    EXPECT_EQ(hl->block_ranges(0), (std::vector<HlRange>{{4, 1, HlTag::num}}));
    EXPECT_EQ(hl->block_ranges(1), (std::vector<HlRange>{{4, 6, HlTag::str}}));
    EXPECT_EQ(hl->block_ranges(2), (std::vector<HlRange>{{0, 3, HlTag::str}}));
    EXPECT_EQ(hl->block_ranges(3), (std::vector<HlRange>{{0, 3, HlTag::str}}));
    EXPECT_TRUE(hl->block_ranges(4).empty());
}

// Typing only marks the analysis pending; until it runs, block 0 keeps its old span {8,1}, which
// no longer lines up with the shifted text.
TEST(EditorHighlight, ColoursFollowTypingOnlyAfterTheDebounce) {
    Editor ed;
    ed.set_content("value = 1", "python");
    ed.show();
    ed.moveCursor(QTextCursor::Start);
    QTest::keyClicks(&ed, "if ");
    // The keystroke path leaves the rescan for later.
    EXPECT_TRUE(ed.analysis_pending());
    // After "if " is typed at the start the text is "if value = 1", so once analysis runs the
    // keyword is at {0,2} and the number has moved from 8 to 11.
    EXPECT_EQ(ed.highlighter()->block_ranges(0), (std::vector<HlRange>{{8, 1, HlTag::num}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ed.analysis_pending(); }, 2000));
    EXPECT_EQ(ed.highlighter()->block_ranges(0),
              (std::vector<HlRange>{{0, 2, HlTag::kw}, {11, 1, HlTag::num}}));

    // Opening a triple quote above turns the following lines into one string.
    ed.set_content("a = 1\nb = 2", "python");
    ed.moveCursor(QTextCursor::Start);
    // Quotes are typed at both ends, giving "'''a = 1" and "b = 2'''", each 8 long and both wholly
    // string after the rescan.
    QTest::keyClicks(&ed, "'''");
    ed.moveCursor(QTextCursor::End);
    QTest::keyClicks(&ed, "'''");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ed.analysis_pending(); }, 2000));
    EXPECT_EQ(ed.highlighter()->block_ranges(0), (std::vector<HlRange>{{0, 8, HlTag::str}}));
    EXPECT_EQ(ed.highlighter()->block_ranges(1), (std::vector<HlRange>{{0, 8, HlTag::str}}));
}

TEST(EditorHighlight, AnEditedLineKeepsItsColoursClippedAfterATextIsLoaded) {
    // Loading skips the per-line pass of the highlighter's base class; an edit after it must
    // still reach that pass, which re-applies the line's spans cut to its new length.
    Editor ed;
    // The second load replaces the first, so the edit below happens on a text loaded over an
    // earlier one.
    for (const char* text : {"x = 1\n", "s = 'abcdef'\n"}) ed.set_content(text, "python");
    ed.show();
    QTextCursor end(ed.document()->firstBlock());
    end.movePosition(QTextCursor::EndOfBlock);
    ed.setTextCursor(end);
    // Five backspaces at the end of "s = 'abcdef'" leave "s = 'ab". The string span that began at
    // 4 is cut to 3 units, and the layout must show exactly that one format.
    for (int i = 0; i < 5; ++i) QTest::keyClick(&ed, Qt::Key_Backspace);
    ASSERT_EQ(ed.document()->firstBlock().text(), QString("s = 'ab"));
    const auto formats = ed.document()->firstBlock().layout()->formats();
    ASSERT_EQ(formats.size(), 1);
    EXPECT_EQ(formats[0].start, 4);
    EXPECT_EQ(formats[0].length, 3);
}

// With 3000 filler lines the blocks are the opener (0), fillers (1–3000), the closing quotes, "if
// ok: pass" and the empty last block. That makes blockCount − 2 the "if ok: pass" line.
TEST(EditorHighlight, ALongFileColoursItsFirstScreenAtOnceAndTheRestAfterThePaint) {
    // A string opened on the first screen and closed far below it: the first screen must show
    // it as a string at once, though the scan stops short of its end.
    std::string text = "s = '''open\n";
    for (int i = 0; i < 3000; ++i) text += "v = 1\n";
    text += "'''\nif ok: pass\n";
    Editor ed;
    ed.set_content(text, "python");
    Highlighter* hl = ed.highlighter();
    const int last = ed.document()->blockCount() - 2;
    EXPECT_EQ(hl->block_ranges(0), (std::vector<HlRange>{{4, 7, HlTag::str}}));
    EXPECT_EQ(hl->block_ranges(1), (std::vector<HlRange>{{0, 5, HlTag::str}}));
    // Before show only the first screen has been scanned: the analysis is still pending and the
    // last line has no spans yet.
    EXPECT_TRUE(ed.analysis_pending());
    EXPECT_TRUE(hl->block_ranges(last).empty());

    ed.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ed.analysis_pending(); }, 2000));
    EXPECT_EQ(hl->block_ranges(last - 1), (std::vector<HlRange>{{0, 3, HlTag::str}}));
    // After the full scan the closing "'''" is string {0,3}. "if" {0,2} and "pass" {7,4} are
    // keywords again, and a middle filler (1500) is string.
    EXPECT_EQ(hl->block_ranges(last), (std::vector<HlRange>{{0, 2, HlTag::kw}, {7, 4, HlTag::kw}}));
    EXPECT_EQ(hl->block_ranges(1500), (std::vector<HlRange>{{0, 5, HlTag::str}}));
}

TEST(EditorHighlight, UnknownLanguageShowsNoColoursButLineNumbers) {
    Editor ed;
    ed.set_content("def f():\n    return 1\n", "python");
    ASSERT_FALSE(ed.highlighter()->block_ranges(0).empty());
    // Reloading with the "text" language clears every block's spans. The block count of 3,
    // including the empty block after the final newline, shows the lines themselves are kept.
    ed.set_content("def f():\n    return 1\n", lang_for("notes.txt"));
    EXPECT_TRUE(ed.highlighter()->block_ranges(0).empty());
    EXPECT_TRUE(ed.highlighter()->block_ranges(1).empty());
    EXPECT_EQ(ed.document()->blockCount(), 3);
}
