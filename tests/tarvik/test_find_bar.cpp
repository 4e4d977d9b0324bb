// The find bar under the editor tabs: counting and painting matches with the case and word
// toggles, stepping with wrap-around by keys, replacing (all of it one undo step), its own
// "not found", and the main window's Ctrl+F / F3 / Escape.
#include "gui/theme.hpp"
#include "gui/gui_support.hpp"
#include "support/temp_project.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/editor/find_bar.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/shell/ide.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace tarvik::shell;

namespace {

const char* SOURCE =
    "def total(items):\n"         // 1
    "    Total = 0\n"             // 2
    "    for item in items:\n"    // 3
    "        total_ = item\n"     // 4
    "        Total += item\n"     // 5
    "    return Total\n";         // 6

struct FindBarTest : ::testing::Test {
    QMainWindow window;
    Editor* ed = nullptr;
    FindBar* bar = nullptr;

    void SetUp() override {
        auto* host = new QWidget(&window);
        auto* v = new QVBoxLayout(host);
        ed = new Editor(host);
        bar = new FindBar(host);
        v->addWidget(ed, 1);
        v->addWidget(bar);
        window.setCentralWidget(host);
        window.resize(700, 400);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        ed->set_content(SOURCE);
        bar->set_editor(ed);
    }
    std::string count() const { return bar->count_label()->text().toStdString(); }
    int line() const { return ed->textCursor().blockNumber() + 1; }
    QString selected() const { return ed->textCursor().selectedText(); }
};

TEST_F(FindBarTest, CountsAndPaintsEveryMatchWithTheToggles) {
    bar->open();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->field()->hasFocus());
    struct Case {
        const char* term;
        bool match_case, whole_word;
        std::size_t matches;
    };
    const std::vector<Case> cases{
        {"total", false, false, 5},  // total, Total, total_, Total, Total
        {"total", true, false, 2},   // total(, total_
        {"total", false, true, 4},   // total_ is another word
        {"Total", true, true, 3},
        {"item", false, true, 3},    // not "items"
        {"items:", false, true, 1},  // a word edge on its word side only
        {"nowhere", false, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.term);
        bar->set_case_sensitive(k.match_case);
        bar->set_whole_word(k.whole_word);
        bar->set_term(k.term);
        EXPECT_EQ(bar->matches().size(), k.matches);
        // Every match is painted, the current one apart from the rest.
        EXPECT_EQ(static_cast<std::size_t>(ed->marks(Editor::Marks::Matches).size() +
                                           ed->marks(Editor::Marks::CurrentMatch).size()),
                  k.matches);
        if (k.matches) {
            EXPECT_EQ(count(), "1 of " + std::to_string(k.matches));
            EXPECT_EQ(ed->marks(Editor::Marks::CurrentMatch).size(), 1);
        }
    }
    // Nothing found: said in the bar itself, in the error colour, and the selection stays.
    EXPECT_EQ(count(), "not found");
    EXPECT_EQ(bar->count_label()->palette().color(QPalette::WindowText), tarvik::gui::theme_color("err"));
}

TEST_F(FindBarTest, KeysStepThroughTheMatchesAndWrap) {
    bar->open();
    QTest::keyClicks(bar->field(), "total");
    EXPECT_EQ(count(), "1 of 5");
    EXPECT_EQ(line(), 1);
    EXPECT_EQ(selected(), "total");
    QTest::keyClick(bar->field(), Qt::Key_Return);
    EXPECT_EQ(count(), "2 of 5");
    EXPECT_EQ(line(), 2);
    QTest::keyClick(bar->field(), Qt::Key_Return, Qt::ShiftModifier);
    EXPECT_EQ(count(), "1 of 5");
    QTest::keyClick(bar->field(), Qt::Key_Return, Qt::ShiftModifier);  // wraps to the last
    EXPECT_EQ(count(), "5 of 5");
    EXPECT_EQ(line(), 6);
    EXPECT_TRUE(bar->find_next());  // and back to the first
    EXPECT_EQ(count(), "1 of 5");
    // The hit is marked as where the jump landed.
    EXPECT_FALSE(ed->marks(Editor::Marks::Landing).isEmpty());

    // The cursor elsewhere: the count says how many, and the next match is after the cursor.
    ed->goto_line(4);
    EXPECT_EQ(count(), "5 matches");
    EXPECT_TRUE(bar->find_next());
    EXPECT_EQ(count(), "3 of 5");

    // Escape closes the bar, takes the paint away and gives the text the focus.
    QTest::keyClick(bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(ed->marks(Editor::Marks::Matches).isEmpty());
    EXPECT_TRUE(ed->hasFocus());
    // Ctrl+F with a selection within one line takes it as the term.
    bar->open();
    EXPECT_EQ(bar->term(), "total");
    EXPECT_TRUE(bar->field()->hasFocus());
}

TEST_F(FindBarTest, ReplaceOneAndReplaceAllAsOneUndoStep) {
    bar->open();
    bar->set_case_sensitive(true);
    bar->set_whole_word(true);
    bar->set_term("Total");
    bar->set_replacement("sum_");
    ASSERT_EQ(count(), "1 of 3");
    EXPECT_TRUE(bar->replace_one());
    EXPECT_EQ(ed->document()->findBlockByNumber(1).text(), "    sum_ = 0");
    EXPECT_EQ(count(), "1 of 2") << "moves on to the next match";
    EXPECT_EQ(line(), 5);

    EXPECT_EQ(bar->replace_all(), 2);
    EXPECT_EQ(ed->get_content(), "def total(items):\n    sum_ = 0\n    for item in items:\n        total_ = item\n"
                                 "        sum_ += item\n    return sum_\n");
    EXPECT_EQ(count(), "2 replaced");
    ed->undo();  // all of Replace all at once
    EXPECT_EQ(ed->get_content(), "def total(items):\n    sum_ = 0\n    for item in items:\n        total_ = item\n"
                                 "        Total += item\n    return Total\n");

    // A frozen file is searched but never changed.
    ed->set_content(SOURCE, "python", true);
    bar->set_term("total");
    EXPECT_EQ(bar->replace_all(), 0);
    EXPECT_EQ(count(), "file is read-only");
    EXPECT_EQ(ed->get_content(), SOURCE);
}

TEST_F(FindBarTest, EditsInTheTabAreCountedAgain) {
    bar->open();
    bar->set_term("item");
    const std::size_t before = bar->matches().size();
    ed->moveCursor(QTextCursor::End);
    ed->insertPlainText("print(item)\n");
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return bar->matches().size() == before + 1; }, 2000));
}

struct IdeFindTest : ::testing::Test {
    tarvik::testing::TempProject p;
    std::unique_ptr<IDE> ide;
    void SetUp() override {
        tarvik::testing::clear_ui_state();
        p.write("a.py", SOURCE);
        p.write("b.py", "x = 1\n");
        ide = std::make_unique<IDE>(p.root());
        ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide->scan_running(); }, 20000));
        ide->show();
        ide->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(ide.get()));
    }
};

TEST_F(IdeFindTest, CtrlFOpensTheBarF3StepsAndNotFoundStaysOutOfTheConsole) {
    Editor* a = ide->open_file(p.path("a.py"));
    ASSERT_TRUE(a);
    a->setFocus();
    QTest::keyClick(a, Qt::Key_F, Qt::ControlModifier);
    FindBar* bar = ide->find_bar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->field()->hasFocus());
    QTest::keyClicks(bar->field(), "total");
    EXPECT_EQ(bar->count_text(), "1 of 5");
    QTest::keyClick(bar->field(), Qt::Key_F3);
    EXPECT_EQ(bar->count_text(), "2 of 5");
    QTest::keyClick(bar->field(), Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(bar->count_text(), "1 of 5");

    // Another tab is searched with the same term.
    Editor* b = ide->open_file(p.path("b.py"));
    ASSERT_EQ(ide->current_editor(), b);
    EXPECT_EQ(bar->editor(), b);
    EXPECT_EQ(bar->count_text(), "not found");
    const std::string console = ide->console()->output()->toPlainText().toStdString();
    EXPECT_EQ(console.find("not found"), std::string::npos) << console;

    QTest::keyClick(bar->field(), Qt::Key_Escape);
    EXPECT_FALSE(bar->isVisible());
}

}  // namespace
