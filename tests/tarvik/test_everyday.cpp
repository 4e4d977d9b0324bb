// The shell as an everyday editor: Alt keys and menu mnemonics, where the keyboard focus goes,
// files changed or deleted by other programs, delete to the trash, the unsaved mark after
// undo, saving a module that does not parse, the enclosing project of a file, the window
// width with the chat pane, and the messages of commands that cannot act.
#include "gui/gui_support.hpp"
#include "support/temp_project.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/file_watch.hpp"
#include "tarvik/editor/gutters.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/editor/mnemonics.hpp"
#include "project_model/designations.hpp"
#include "tarvik/shell/project_lifecycle.hpp"
#include "tarvik/shell/project_session.hpp"
#include "tarvik/shell/project_tree.hpp"
#include "tarvik/shell/status_bar.hpp"
#include "gui/theme.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;
using namespace tarvik::shell;
using tarvik::testing::answer_next_box;
using tarvik::testing::TempProject;
using tarvik::testing::wait_until;

namespace {

struct Everyday : ::testing::Test {
    void SetUp() override { tarvik::testing::clear_ui_state(); }

    static std::string console_text(IDE& ide) { return ide.console()->output()->toPlainText().toStdString(); }
    static bool console_has(IDE& ide, const std::string& s) { return console_text(ide).find(s) != std::string::npos; }
    static void show(IDE& ide) {
        ide.show();
        ide.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&ide));
    }
    static QTreeWidgetItem* row(IDE& ide, const std::string& path) { return ide._tree_item(path); }
    // Writes a file the way another program would: a new file renamed over the old one.
    static void replace_on_disk(const std::string& path, const std::string& text) {
        const std::string tmp = path + ".tmp~";
        FILE* f = std::fopen(tmp.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        fs::rename(tmp, path);
    }
};

}  // namespace

TEST_F(Everyday, AltLetterOpensItsMenuAndNeverTypes) {
    TempProject p;
    p.write("app.py", "x = 1\n");
    IDE ide(p.path("app.py"));
    show(ide);
    Editor* ed = ide.current_editor();
    ASSERT_TRUE(ed);
    ed->setFocus();
    ed->moveCursor(QTextCursor::End);

    QMenu* file_menu = ide.menuBar()->actions().at(0)->menu();
    QTest::keyClick(ed, Qt::Key_F, Qt::AltModifier);
    EXPECT_EQ(ed->get_content(), "x = 1\n");
    EXPECT_TRUE(wait_until([&] { return file_menu->isVisible(); }, 2000)) << "Alt+F opens the File menu";
    file_menu->close();
    // A letter no menu claims still types nothing.
    ed->setFocus();
    QTest::keyClick(ed, Qt::Key_Q, Qt::AltModifier);
    EXPECT_EQ(ed->get_content(), "x = 1\n");
    EXPECT_FALSE(ed->dirty);

    // Every menu title and every entry carries a mnemonic, unique among its siblings.
    auto check = [](const QList<QAction*>& actions, const std::string& where) {
        std::set<QChar> seen;
        for (QAction* a : actions) {
            if (a->isSeparator() || a->text().isEmpty()) continue;
            const QString t = a->text();
            const qsizetype at = t.indexOf('&');
            ASSERT_TRUE(at >= 0 && at + 1 < t.size()) << where << ": " << t.toStdString();
            EXPECT_TRUE(seen.insert(t[at + 1].toLower()).second) << where << ": " << t.toStdString();
        }
    };
    check(ide.menuBar()->actions(), "menu bar");
    for (QAction* top : ide.menuBar()->actions()) check(top->menu()->actions(), top->text().toStdString());
    EXPECT_EQ(strip_mnemonic("Save &as && more").toStdString(), "Save as & more");
}

TEST_F(Everyday, OpenedFilesTakeTheKeyboard) {
    TempProject p;
    p.write("app.py", "x = 1\n");
    p.write("data.txt", "d\n");
    {
        // Started on a file: typed keys go into it, not into the tree's row search.
        IDE ide(p.path("app.py"));
        show(ide);
        ASSERT_TRUE(ide.current_editor());
        EXPECT_EQ(QApplication::focusWidget(), ide.current_editor());
        QTest::keyClicks(QApplication::focusWidget(), "d");
        EXPECT_EQ(ide.tabs.size(), 1u);
        EXPECT_EQ(ide.current_editor()->get_content(), "dx = 1\n");
        ide.current_editor()->mark_saved();
    }
    {
        IDE ide(p.root());
        show(ide);
        // A click on a file row opens it with the keyboard in it.
        QTreeWidget* tree = ide.project_tree();
        tree->setFocus();
        QTreeWidgetItem* item = row(ide, p.path("data.txt"));
        ASSERT_TRUE(item);
        const QRect r = tree->visualItemRect(item);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, r.center());
        ASSERT_EQ(ide.tabs.size(), 1u);
        EXPECT_EQ(QApplication::focusWidget(), ide.current_editor());
        // Arrowing through the tree previews files but leaves the keyboard in the tree.
        tree->setFocus();
        QTest::keyClick(tree, Qt::Key_Up);
        EXPECT_EQ(ide.tabs.size(), 2u);
        EXPECT_EQ(QApplication::focusWidget(), tree);
        QTest::qWait(20);  // the key press is over
        // Switching tabs hands the keyboard to the tab's editor, also by Ctrl+PageDown.
        QTest::keyClick(tree, Qt::Key_PageDown, Qt::ControlModifier);
        EXPECT_EQ(ide.current_editor(), ide.tabs[0]);
        EXPECT_EQ(QApplication::focusWidget(), ide.tabs[0]);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp, Qt::ControlModifier);
        EXPECT_EQ(ide.current_editor(), ide.tabs[1]);
    }
}

TEST_F(Everyday, AFileInASubfolderOpensTheEnclosingProject) {
    TempProject p;
    p.write("designations.json", "{}");
    p.write("pkg/deep/mod.py", "y = 2\n");
    p.write("loose/other.py", "z = 3\n");
    EXPECT_EQ(enclosing_project(p.path("pkg/deep/mod.py")), p.root());
    EXPECT_EQ(enclosing_project(p.path("designations.json")), p.root());

    IDE ide(p.path("pkg/deep/mod.py"));
    EXPECT_EQ(ide.project_dir, p.root());
    ASSERT_TRUE(ide.current_editor());
    EXPECT_EQ(ide.current_editor()->path, p.path("pkg/deep/mod.py"));
    EXPECT_FALSE(p.exists("pkg/deep/designations.json"));
    EXPECT_FALSE(p.exists("pkg/designations.json"));

    // Without a registry anywhere above, the file's own folder is the project.
    TempProject bare;
    bare.write("sub/a.py", "a = 1\n");
    EXPECT_EQ(enclosing_project(bare.path("sub/a.py")), bare.path("sub"));
}

TEST_F(Everyday, SavingAModuleThatDoesNotParseSaysWhy) {
    TempProject p;
    p.write("app.py", "def f():\n    return 1\n");
    IDE ide(p.path("app.py"));
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    Editor* ed = ide.current_editor();
    ASSERT_TRUE(ed);
    ASSERT_FALSE(ed->designation_at(1).isEmpty());
    ed->moveCursor(QTextCursor::End);
    QTest::keyClicks(ed, "def broken(:");
    ide.save_file();
    EXPECT_EQ(p.read("app.py"), "def f():\n    return 1\ndef broken(:");
    const std::string log = console_text(ide);
    const auto at = log.find("app.py: designations not updated \u2014 syntax error on line 3: ");
    ASSERT_NE(at, std::string::npos) << log;
    // The gutter shows the module's designation on every line instead of going blank.
    const QString module = ed->designation_at(1);
    EXPECT_FALSE(module.isEmpty());
    for (int line = 1; line <= 3; ++line) EXPECT_EQ(ed->designation_at(line), module) << line;
    EXPECT_GT(ed->designation_gutter()->width(), 0);
}

TEST_F(Everyday, FilesChangedOnDiskAreReloadedOrGuarded) {
    TempProject p;
    p.write("a.txt", "one\n");
    p.write("b.txt", "bee\n");
    IDE ide(p.root());
    Editor* a = ide.open_file(p.path("a.txt"));
    Editor* b = ide.open_file(p.path("b.txt"));
    ASSERT_TRUE(a && b);

    // An unmodified buffer follows the disk.
    replace_on_disk(p.path("a.txt"), "two\n");
    EXPECT_TRUE(wait_until([&] { return a->get_content() == "two\n"; }, 3000));
    EXPECT_FALSE(a->dirty);
    EXPECT_TRUE(console_has(ide, "Reloaded a.txt: it changed on disk."));

    // A modified one keeps the user's text, and saving asks before overwriting the newer file.
    b->moveCursor(QTextCursor::End);
    QTest::keyClicks(b, "mine");
    replace_on_disk(p.path("b.txt"), "theirs\n");
    EXPECT_TRUE(wait_until([&] { return console_has(ide, "b.txt changed on disk"); }, 3000));
    EXPECT_EQ(b->get_content(), "bee\nmine");
    ide.notebook()->setCurrentWidget(b);
    {
        auto box = answer_next_box(QMessageBox::No);
        ide.save_file();
        EXPECT_TRUE(box->shown);
        EXPECT_EQ(box->title, "Changed on disk");
        EXPECT_EQ(p.read("b.txt"), "theirs\n");
        EXPECT_TRUE(b->dirty);
    }
    {
        auto box = answer_next_box(QMessageBox::Yes);
        ide.save_file();
        EXPECT_TRUE(box->shown);
        EXPECT_EQ(p.read("b.txt"), "bee\nmine");
        EXPECT_FALSE(b->dirty);
    }
    // The shell's own save is not taken for an outside change.
    QTest::qWait(2 * FileWatch::SETTLE_MS);
    {
        auto box = answer_next_box(QMessageBox::No);
        QTest::keyClicks(b, "!");
        ide.save_file();
        EXPECT_FALSE(box->shown);
        EXPECT_EQ(p.read("b.txt"), "bee\nmine!");
    }

    // A deleted file's tab says so and keeps its text.
    fs::remove(p.path("a.txt"));
    EXPECT_TRUE(wait_until([&] { return ide.notebook()->tabText(ide.notebook()->indexOf(a)).contains("(deleted)"); }, 3000));
    EXPECT_EQ(a->get_content(), "two\n");

    // The tree follows files added and renamed outside the shell.
    p.write("new_one.py", "");
    EXPECT_TRUE(wait_until([&] { return row(ide, p.path("new_one.py")) != nullptr; }, 3000));
    fs::rename(p.path("new_one.py"), p.path("renamed.py"));
    EXPECT_TRUE(wait_until([&] { return row(ide, p.path("renamed.py")) && !row(ide, p.path("new_one.py")); }, 3000));
}

TEST_F(Everyday, DeleteNamesUnsavedEditsAndGoesToTheTrash) {
    TempProject p;
    p.write("pkg/mod.py", "def g():\n    pass\n");
    IDE ide(p.root());
    ide.project_tree()->topLevelItem(0)->setExpanded(true);
    Editor* ed = ide.open_file(p.path("pkg/mod.py"));
    ASSERT_TRUE(ed);
    QTest::keyClicks(ed, "# edit");
    ASSERT_TRUE(ed->dirty);

    ide.project_tree()->setCurrentItem(row(ide, p.path("pkg")));
    {
        auto box = answer_next_box(QMessageBox::No);
        ide._tree_delete();
        EXPECT_TRUE(box->shown);
        EXPECT_NE(box->text.find("Unsaved edits in mod.py will be lost."), std::string::npos) << box->text;
        EXPECT_TRUE(p.exists("pkg/mod.py"));
        EXPECT_EQ(ide.tabs.size(), 1u);
    }
    {
        auto box = answer_next_box(QMessageBox::Yes);
        ide._tree_delete();
        EXPECT_TRUE(box->shown);
    }
    EXPECT_FALSE(p.exists("pkg"));
    EXPECT_TRUE(ide.tabs.empty());
    // Recoverable: the folder and its file sit in the user's trash.
    const fs::path trash = fs::path(std::getenv("HOME")) / ".local/share/Trash/files";
    bool found = false;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(trash, ec)) {
        if (entry.path().filename().string().rfind("pkg", 0) == 0 && fs::exists(entry.path() / "mod.py")) found = true;
    }
    EXPECT_TRUE(found) << trash;
    EXPECT_TRUE(console_has(ide, "Moved to the trash: pkg"));
    // The registry knows the module is gone.
    ASSERT_TRUE(ide.session && ide.session->desig);
    EXPECT_TRUE(ide.session->desig->snapshot()["modules"]["pkg/mod.py"].value("deleted", false));
}

TEST_F(Everyday, UndoingBackToTheSavedTextClearsTheMark) {
    TempProject p;
    p.write("a.py", "x = 1\n");
    IDE ide(p.root());
    Editor* ed = ide.open_file(p.path("a.py"));
    ASSERT_TRUE(ed);
    ed->moveCursor(QTextCursor::End);
    QTest::keyClicks(ed, "y");
    EXPECT_TRUE(ide.notebook()->tabText(0).startsWith("*"));
    QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(ed->get_content(), "x = 1\n");
    EXPECT_FALSE(ed->dirty);
    EXPECT_FALSE(ide.notebook()->tabText(0).startsWith("*"));
    EXPECT_TRUE(ide._dirty_tabs().empty()) << "the exit guard does not list it";
    // Redo makes it unsaved again; a save moves the clean point.
    QTest::keyClick(ed, Qt::Key_Y, Qt::ControlModifier);
    EXPECT_TRUE(ed->dirty);
    ide.save_file();
    EXPECT_FALSE(ed->dirty);
    QTest::keyClick(ed, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_TRUE(ed->dirty) << "undo past the save leaves the saved text";
}

TEST_F(Everyday, ChatPaneDoesNotWidenTheWindow) {
    IDE ide;
    ide.resize(1240, 800);
    show(ide);
    QTest::qWait(250);  // the scheduled layout restore has run
    const int width = ide.width();
    ide._toggle_chat();
    QTest::qWait(50);
    EXPECT_EQ(ide.width(), width);
    EXPECT_TRUE(ide.chat_pane()->isVisible());
    ide._toggle_chat();
    QTest::qWait(50);
    EXPECT_EQ(ide.width(), width);
}

TEST_F(Everyday, CommandsThatCannotActSayWhy) {
    {
        IDE ide;
        ide.menu_action("New File…")->trigger();
        EXPECT_TRUE(console_has(ide, "New File: open a project first."));
        ide.menu_action("Stop")->trigger();
        EXPECT_TRUE(console_has(ide, "Stop: nothing is running."));
    }
    TempProject p;
    p.write("a.py", "");
    IDE ide(p.root());
    ide.project_tree()->setCurrentItem(ide.project_tree()->topLevelItem(0));
    ide._tree_delete();
    EXPECT_TRUE(console_has(ide, "Refused: the project folder itself cannot be deleted from the tree."));
    EXPECT_TRUE(fs::exists(p.root()));
}

TEST_F(Everyday, WindowTitleFollowsProjectAndFile) {
    TempProject p;
    p.write("a.py", "");
    const std::string name = fs::path(p.root()).filename().string();
    IDE ide;
    EXPECT_EQ(ide.windowTitle().toStdString(), "Wrenfold IDE");
    ide.open_project(p.root());
    EXPECT_EQ(ide.windowTitle().toStdString(), name + " \u2014 Wrenfold IDE");
    Editor* ed = ide.open_file(p.path("a.py"));
    EXPECT_EQ(ide.windowTitle().toStdString(), "a.py \u2014 " + name + " \u2014 Wrenfold IDE");
    QTest::keyClicks(ed, "z");
    EXPECT_EQ(ide.windowTitle().toStdString(), "*a.py \u2014 " + name + " \u2014 Wrenfold IDE");
}

TEST_F(Everyday, StatusBarShowsPositionEncodingAndLineEnds) {
    TempProject p;
    p.write("dos.py", "a = 1\r\nb = 2\r\n");
    IDE ide(p.root());
    Editor* ed = ide.open_file(p.path("dos.py"));
    ASSERT_TRUE(ed);
    ed->goto_line(2);
    ed->moveCursor(QTextCursor::Right);
    EXPECT_EQ(ide.status()->position_text().toStdString(), "Ln 2, Col 2");
    EXPECT_EQ(ide.status()->encoding_text().toStdString(), "UTF-8");
    EXPECT_EQ(ide.status()->eol_text().toStdString(), "CRLF");
    // Saving keeps the file's line ends.
    ed->moveCursor(QTextCursor::End);
    QTest::keyClicks(ed, "c = 3");
    ide.save_file();
    EXPECT_EQ(p.read("dos.py"), "a = 1\r\nb = 2\r\nc = 3");
}

TEST_F(Everyday, GoToLineAsksForANumber) {
    TempProject p;
    p.write("a.py", "1\n2\n3\n4\n");
    IDE ide(p.root());
    Editor* ed = ide.open_file(p.path("a.py"));
    tarvik::testing::act_on_next_modal<QInputDialog>([](QInputDialog* d) {
        d->setIntValue(3);
        d->accept();
    });
    ide.menu_action("Go to Line…")->trigger();
    EXPECT_EQ(ed->textCursor().blockNumber(), 2);
    EXPECT_EQ(ide.menu_action("Go to Line…")->shortcut().toString().toStdString(), "Ctrl+L");
}

TEST(TreeFont, FolderAndLockMarksHaveGlyphs) {
    const QFontMetrics fm(tarvik::gui::ui_font(10));
    for (char32_t mark : {U'\U0001F4C1', U'\U0001F512'}) EXPECT_TRUE(fm.inFontUcs4(mark)) << std::hex << unsigned(mark);
}
