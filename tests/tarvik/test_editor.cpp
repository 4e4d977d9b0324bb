// The editor's own keys (Return, Tab, Shift+Tab, undo/redo), paste as one undo step,
// read-only mode, change tracking, and the gutters.
#include "tarvik/editor/editor.hpp"
#include "gui/gui_helpers.hpp"
#include "tarvik/editor/gutters.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

using namespace tarvik::shell;

namespace {

// An editor in a shown window; `changes` counts change callbacks.
struct EditorFixture : ::testing::Test {
    QMainWindow window;
    // Owned by the window through Qt parenting, so it is destroyed with the fixture.
    Editor* ed = nullptr;
    int changes = 0;

    void SetUp() override {
        // The change callback only counts calls, so tests can tell whether loading or typing
        // counted as an edit.
        ed = new Editor(&window, [this](Editor*) { ++changes; });
        window.setCentralWidget(ed);
        window.resize(600, 400);
        window.show();
        // Key events and geometry checks need an exposed window. An ASSERT here stops the test
        // before any key is sent.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ed->setFocus();
    }
    // Resets the counter so that only edits made after loading are counted.
    void load(const std::string& text, const std::string& lang = "python") {
        ed->set_content(text, lang);
        changes = 0;
    }
    // Cursor at (line, column), both 0-based.
    void cursor_at(int line, int col) {
        // Starts at the block's first character and moves col characters right. Columns count
        // characters, so a tab counts as one.
        QTextCursor c(ed->document()->findBlockByNumber(line));
        c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, col);
        ed->setTextCursor(c);
    }
    void select_lines(int from_line, int from_col, int to_line, int to_col) {
        QTextCursor c(ed->document()->findBlockByNumber(from_line));
        c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, from_col);
        const QTextBlock end = ed->document()->findBlockByNumber(to_line);
        // The end is an absolute document position, the block start plus to_col, and the anchor
        // stays at the start so the range is selected.
        c.setPosition(end.position() + to_col, QTextCursor::KeepAnchor);
        ed->setTextCursor(c);
    }
    std::string text() const { return ed->get_content(); }
};

}  // namespace

// Python indents one level after a trailing colon, and JS and CSS do so after an opening brace,
// always four spaces added to the line's own indent. For example, "  function f() {" gives 2 + 4 =
// 6 spaces, while "p {" in Python and "def f():" in text only keep the current indent, which is
// zero.
TEST_F(EditorFixture, ReturnIndentsByLanguage) {
    struct Case {
        const char* lang;
        const char* line;
        int col;  // -1: end of line
        const char* expected;
    };
    const Case cases[] = {
        {"python", "    def f():", -1, "    def f():\n        "},
        {"python", "if x:   ", -1, "if x:   \n    "},           // trailing blanks do not hide the colon
        {"python", "    if x: y", 8, "    if x\n    : y"},        // cursor before the colon: same indent only
        {"python", "\tx = 1", -1, "\tx = 1\n\t"},                  // tabs are kept as they are
        {"javascript", "  function f() {", -1, "  function f() {\n      "},
        {"css", "p {", -1, "p {\n    "},
        {"python", "p {", -1, "p {\n"},
        {"text", "def f():", -1, "def f():\n"},
    };
    for (const Case& c : cases) {
        load(c.line, c.lang);
        // A col of -1 is turned into the line's length, putting the cursor at the end of the line.
        cursor_at(0, c.col < 0 ? int(std::string(c.line).size()) : c.col);
        QTest::keyClick(ed, Qt::Key_Return);
        EXPECT_EQ(text(), c.expected) << c.lang << " " << c.line;
    }
}

TEST_F(EditorFixture, IndentationLevelsFollowPythonBlocks) {
    struct Case {
        const char* name;
        const char* text;
        int line, col;
        Qt::Key key;
        const char* expected;
    };
    // Levels are multiples of four spaces. For example, backspace at column 6 goes down to 4, not
    // to 5. A line that starts with return, pass or raise dedents the next line by one level, but
    // only when that word stands alone, as "passes" shows.
    const Case cases[] = {
        {"backspace in indentation drops a level", "        x", 0, 8, Qt::Key_Backspace, "    x"},
        {"backspace off the grid goes to the level below", "      x", 0, 6, Qt::Key_Backspace, "    x"},
        {"backspace after text deletes one character", "    ab", 0, 6, Qt::Key_Backspace, "    a"},
        {"backspace at column 0 joins lines", "a\n    b", 1, 0, Qt::Key_Backspace, "a    b"},
        {"return after return dedents", "def f():\n    return 1", 1, 12, Qt::Key_Return, "def f():\n    return 1\n"},
        {"return after pass dedents", "        pass", 0, 12, Qt::Key_Return, "        pass\n    "},
        {"return after raise dedents", "    raise X()", 0, 13, Qt::Key_Return, "    raise X()\n"},
        {"a name starting with pass does not", "    passes = 1", 0, 14, Qt::Key_Return, "    passes = 1\n    "},
    };
    for (const Case& c : cases) {
        load(c.text);
        cursor_at(c.line, c.col);
        QTest::keyClick(ed, c.key);
        EXPECT_EQ(text(), c.expected) << c.name;
    }
}

TEST_F(EditorFixture, ToggleCommentCommentsAndUncommentsTheLines) {
    struct Case {
        const char* name;
        const char* text;
        int from_line, to_line, to_col;
        const char* expected;
    };
    // The "#" goes at the smallest indent among the non-blank lines, and blank lines stay
    // untouched. Lines are uncommented only when every line already starts with "#". Otherwise all
    // of them get another "#".
    const Case cases[] = {
        {"comments at the smallest indent", "if x:\n    y()\n\n    z()\n", 1, 3, 7, "if x:\n    # y()\n\n    # z()\n"},
        {"uncomments when all are comments", "    # y()\n    #z()", 0, 1, 8, "    y()\n    z()"},
        {"mixed lines are commented", "# a\nb", 0, 1, 1, "# # a\n# b"},
        {"a selection ending at column 0 leaves that line", "a\nb\nc", 0, 2, 0, "# a\n# b\nc"},
    };
    for (const Case& c : cases) {
        load(c.text);
        select_lines(c.from_line, 0, c.to_line, c.to_col);
        QTest::keyClick(ed, Qt::Key_Slash, Qt::ControlModifier);
        EXPECT_EQ(text(), c.expected) << c.name;
        // One Ctrl+Z must restore the original, so the whole toggle is a single undo step.
        QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(text(), c.text) << c.name << ": one undo step";
    }
    // For JavaScript, Ctrl+/ leaves the text unchanged.
    load("x = 1", "javascript");
    QTest::keyClick(ed, Qt::Key_Slash, Qt::ControlModifier);
    EXPECT_EQ(text(), "x = 1");
}

TEST_F(EditorFixture, TabIndentsExactlyTheSelectedLines) {
    load("l1\nl2\nl3\nl4\nl5\nl6");
    select_lines(2, 1, 4, 0);  // lines 3 to 5, ending at column 0 of line 5
    QTest::keyClick(ed, Qt::Key_Tab);
    EXPECT_EQ(text(), "l1\nl2\n    l3\n    l4\n    l5\nl6");
    // The selection now runs from the start of line 3 to the end of line 5.
    EXPECT_EQ(ed->textCursor().selectedText().toStdString(), "    l3\u2029    l4\u2029    l5");
    // One undo step takes the whole block indent back.
    QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(), "l1\nl2\nl3\nl4\nl5\nl6");

    // Without a selection, Tab inserts four spaces at the cursor instead of indenting the line.
    load("ab");
    cursor_at(0, 1);
    QTest::keyClick(ed, Qt::Key_Tab);
    EXPECT_EQ(text(), "a    b");
}

TEST_F(EditorFixture, ShiftTabRemovesUpToFourLeadingSpaces) {
    // Only spaces are removed, four at most per line: six becomes two and two becomes none. The
    // leading tab stays.
    load("\tt\n      six\n  two\nnone");
    select_lines(0, 0, 3, 2);
    QTest::keyClick(ed, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(text(), "\tt\n  six\ntwo\nnone");

    load("        deep");
    cursor_at(0, 3);  // no selection: the cursor's line
    // Shift+Tab works whether it arrives as Key_Backtab or as Key_Tab with Shift.
    QTest::keyClick(ed, Qt::Key_Tab, Qt::ShiftModifier);
    EXPECT_EQ(text(), "    deep");
}

TEST_F(EditorFixture, UndoRedoKeysStepOnceAndPasteIsItsOwnStep) {
    // An application-wide Ctrl+Z must not take a second step: the editor claims its keys.
    int app_undo = 0;
    // Counts triggers of an application-wide Ctrl+Z. It must stay at 0 because the editor consumes
    // the key itself.
    auto* app_action = new QAction(&window);
    app_action->setShortcut(QKeySequence("Ctrl+Z"));
    app_action->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(app_action, &QAction::triggered, [&] { ++app_undo; });
    window.addAction(app_action);

    load("");
    QTest::keyClicks(ed, "ab");
    QApplication::clipboard()->setText("XY");
    // Typing "ab", pasting "XY" and typing "cd" give three undo steps. Undo removes "cd" and then
    // "XY", and both Ctrl+Y and Ctrl+Shift+Z redo.
    ed->paste();
    QTest::keyClicks(ed, "cd");
    ASSERT_EQ(text(), "abXYcd");
    QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(), "abXY");
    QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(), "ab");
    QTest::keyClick(ed, Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(text(), "abXY");
    QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(text(), "abXYcd");
    QTest::keyClick(ed, Qt::Key_Y, Qt::ControlModifier);  // nothing left to redo
    EXPECT_EQ(text(), "abXYcd");
    EXPECT_EQ(app_undo, 0);
}

TEST_F(EditorFixture, LoadingIsNotAChangeButTypingIs) {
    ed->set_content("x = 1\n", "python");
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(ed->dirty);
    // Loading starts a fresh history: undo cannot step back into the previous buffer.
    QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(), "x = 1\n");

    QTest::keyClicks(ed, "ab");
    EXPECT_TRUE(ed->dirty);
    // At least one callback per typed character, here two.
    EXPECT_GE(changes, 2);
    ed->mark_saved();  // as a save does
    changes = 0;
    QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(ed->dirty) << "an undo is a change too";
    EXPECT_GE(changes, 1);
}

TEST_F(EditorFixture, ReadOnlyRefusesEveryEditingKey) {
    // The third argument loads the text read-only. Return, Tab, Shift+Tab, typing, undo and paste
    // all leave the text, dirty flag and counter unchanged.
    ed->set_content("def f():\n    pass", "python", true);
    ed->setFocus();
    cursor_at(1, 4);
    QTest::keyClick(ed, Qt::Key_Return);
    QTest::keyClick(ed, Qt::Key_Tab);
    QTest::keyClick(ed, Qt::Key_Backtab, Qt::ShiftModifier);
    QTest::keyClicks(ed, "zz");
    QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier);
    QApplication::clipboard()->setText("pasted");
    ed->paste();
    EXPECT_EQ(text(), "def f():\n    pass");
    EXPECT_FALSE(ed->dirty);
    EXPECT_EQ(changes, 0);

    ed->set_read_only(false);
    QTest::keyClicks(ed, "x");
    EXPECT_EQ(text(), "def f():\n    xpass");
}

TEST_F(EditorFixture, GuttersShowNumbersAndDesignationsAndWheelScrollsTheText) {
    std::string src;
    // 200 lines give the scroll bar enough range for the wheel check.
    for (int i = 1; i <= 200; ++i) src += "line " + std::to_string(i) + "\n";
    load(src);
    // Without designations the gutter takes no room at all.
    EXPECT_EQ(ed->designation_gutter()->gutter_width(), 0);
    EXPECT_FALSE(ed->designation_gutter()->isVisible());
    EXPECT_EQ(ed->viewport()->geometry().left(), ed->gutter()->gutter_width());
    ed->set_designations({{2, "P1M1F1"}, {3, "P1M1F1"}});
    // line_text takes 1-based line numbers, as the keys in set_designations do. Lines without a
    // label give an empty string.
    EXPECT_EQ(ed->gutter()->line_text(7).toStdString(), "7");
    EXPECT_EQ(ed->designation_gutter()->line_text(2).toStdString(), "P1M1F1");
    EXPECT_EQ(ed->designation_gutter()->line_text(4).toStdString(), "");
    // As wide as its widest label, so a longer label widens it.
    const int narrow = ed->designation_gutter()->gutter_width();
    // Width is the widest label's advance plus 10 pixels.
    EXPECT_EQ(narrow, ed->designation_gutter()->fontMetrics().horizontalAdvance("P1M1F1") + 10);
    ed->set_designations({{2, "P1M1F1"}, {3, "P1M1C2F14.3"}});
    EXPECT_GT(ed->designation_gutter()->gutter_width(), narrow);
    EXPECT_TRUE(ed->designation_gutter()->isVisible());
    // The text starts right of both gutters, which sit side by side.
    EXPECT_EQ(ed->viewport()->geometry().left(), ed->gutter()->gutter_width() + ed->designation_gutter()->gutter_width());
    EXPECT_EQ(ed->designation_gutter()->geometry().left(), ed->gutter()->geometry().right() + 1);

    // 3 lines per notch; less than a notch scrolls nothing; up never goes above the top.
    EXPECT_EQ(wheel_lines(-120), 3);
    EXPECT_EQ(wheel_lines(240), -6);
    EXPECT_EQ(wheel_lines(119), 0);
    const int before = ed->verticalScrollBar()->value();
    // Two notches down (angleDelta y = -240), sent to the gutter and not to the text, must still
    // move the scroll bar by 6 lines and be accepted.
    QWheelEvent wheel(QPointF(5, 5), ed->gutter()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -240), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(ed->gutter(), &wheel);
    EXPECT_EQ(ed->verticalScrollBar()->value(), before + 6);
    EXPECT_TRUE(wheel.isAccepted());
}

TEST_F(EditorFixture, GotoPutsTheCursorAtTheLineStart) {
    load("a\n  b\nc");
    ed->goto_line(2);
    EXPECT_EQ(ed->textCursor().blockNumber(), 1);
    EXPECT_EQ(ed->textCursor().positionInBlock(), 0);
    ed->goto_line(99);
    EXPECT_EQ(ed->textCursor().blockNumber(), 2);
}

TEST_F(EditorFixture, ContentKeepsNonBreakingSpacesAndLineEnds) {
    // Checks that a non-breaking space and an empty line survive the round trip unchanged.
    load("a\u00a0b\n\nc");
    EXPECT_EQ(text(), "a\u00a0b\n\nc");
}

TEST(EditMenu, EntriesAndClipboardRules) {
    QLineEdit entry("hello world");
    Editor ed;
    ed.set_content("one\ntwo\n", "text");
    auto labels = [](QMenu* m) {
        std::vector<std::string> out;
        for (QAction* a : m->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
        return out;
    };
    // The second argument marks the menu read-only, which drops Cut and Paste. Separators show up
    // in the label list as "-".
    std::unique_ptr<QMenu> rw(tarvik::gui::build_edit_menu(&entry, false));
    std::unique_ptr<QMenu> ro(tarvik::gui::build_edit_menu(&ed, true));
    EXPECT_EQ(labels(rw.get()), (std::vector<std::string>{"Cut", "Copy", "Paste", "-", "Select All"}));
    EXPECT_EQ(labels(ro.get()), (std::vector<std::string>{"Copy", "-", "Select All"}));
    EXPECT_FALSE(rw->isTearOffEnabled());

    // Triggers every action whose text matches the given label.
    auto trigger = [&](QMenu* m, const char* text) {
        for (QAction* a : m->actions())
            if (a->text() == text) a->trigger();
    };
    // Copy without a selection leaves the clipboard empty (it is cleared first).
    QApplication::clipboard()->setText("stale");
    trigger(ro.get(), "Copy");
    EXPECT_TRUE(QApplication::clipboard()->text().isEmpty());
    // Select All on a multi-line widget then Copy gives the text with line feeds.
    trigger(ro.get(), "Select All");
    trigger(ro.get(), "Copy");
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "one\ntwo\n");

    entry.setSelection(0, 5);
    // Cut takes the first five characters, "hello". Paste at position 6, the end of " world",
    // appends it.
    trigger(rw.get(), "Cut");
    EXPECT_EQ(entry.text().toStdString(), " world");
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "hello");
    entry.setCursorPosition(6);
    trigger(rw.get(), "Paste");
    EXPECT_EQ(entry.text().toStdString(), " worldhello");
    // One undo on the entry reverts the paste and leaves the cut in place.
    entry.undo();  // Cut and Paste went through the entry's own undo
    EXPECT_EQ(entry.text().toStdString(), " world");
}
