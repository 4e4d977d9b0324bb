// The main window: start-up paths and titles, menus and keys, the output queue, layout and
// chat persistence, the unsaved-buffer guard with its three answers, project switching with
// the per-project tab lists, new projects, and the evolution undo/redo commands.
#include "common/atomic_file.hpp"
#include "common/json_io.hpp"
#include "common/process.hpp"
#include "gui/gui_support.hpp"
#include "support/temp_project.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/editor/mnemonics.hpp"
#include "tarvik/shell/new_project_dialog.hpp"
#include "tarvik/shell/pane_layout.hpp"
#include "tarvik/run/process_manager.hpp"
#include "tarvik/shell/project_lifecycle.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QStatusBar>
#include <QComboBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <filesystem>

namespace fs = std::filesystem;
namespace common = tarvik::common;
using namespace tarvik::shell;
using tarvik::common::Json;
using tarvik::common::UIState;
using tarvik::testing::answer_next_box;
using tarvik::testing::TempProject;
using tarvik::testing::wait_until;

namespace {

// Clearing the stored UI state before each test keeps settings from an earlier test out of this
// one; checks such as Auto-save starting unchecked, or a tab list being absent, rely on that.
struct IdeTest : ::testing::Test {
    void SetUp() override { tarvik::testing::clear_ui_state(); }

    // Reads the console's whole plain text on each call. console_has is a substring search, so it
    // also matches inside longer lines.
    static std::string console_text(IDE& ide) { return ide.console()->output()->toPlainText().toStdString(); }
    static bool console_has(IDE& ide, const std::string& s) { return console_text(ide).find(s) != std::string::npos; }
    // Maps the open tabs, in tab order, through display_name, so comparisons do not depend on the
    // temporary folder's path.
    static std::vector<std::string> tab_names(IDE& ide) {
        std::vector<std::string> out;
        for (Editor* e : ide.tabs) out.push_back(display_name(e->path));
        return out;
    }
    // Moving to the end first makes typed text an append; the expected file contents such as "a =
    // 1\n# A" depend on that.
    static void type_into(Editor* e, const char* text) {
        e->moveCursor(QTextCursor::End);
        QTest::keyClicks(e, text);
    }
};

}  // namespace

// The window title starts with the project folder's name. The tree has exactly one top item, that
// folder, shown expanded.
TEST_F(IdeTest, StartsWithAFolderAFileOrNothing) {
    TempProject p;
    p.write("app.py", "def f():\n    return 1\n");
    p.write("notes.txt", "hello\n");
    const std::string name = fs::path(p.root()).filename().string();

    {
        IDE ide(p.root());
        EXPECT_EQ(ide.windowTitle().toStdString(), name + " \u2014 Wrenfold IDE");
        EXPECT_EQ(ide.project_dir, p.root());
        ASSERT_EQ(ide.project_tree()->topLevelItemCount(), 1);
        EXPECT_EQ(ide.project_tree()->topLevelItem(0)->text(0).toStdString(), name);
        EXPECT_TRUE(ide.project_tree()->topLevelItem(0)->isExpanded());
        EXPECT_TRUE(ide.tabs.empty());
        // The fresh open scans the project into the registry on a worker, with a status line.
        EXPECT_TRUE(ide.scan_running());
        // rfind(…, 0) == 0 is a starts-with test, so anything may follow "Scanning project".
        EXPECT_EQ(ide.statusBar()->currentMessage().toStdString().rfind("Scanning project", 0), 0u);
        // The scan runs on a worker, so the test waits for it. Afterwards the console reports the
        // registered module, designations.json exists and the status line is empty.
        ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));
        EXPECT_TRUE(console_has(ide, "designations: registered new module: app.py"));
        EXPECT_TRUE(p.exists("designations.json"));
        EXPECT_EQ(ide.statusBar()->currentMessage().toStdString(), "");
    }
    {
        // Starting on a file makes its folder the project and opens just that file as a plain-text
        // tab. The label is the name, two spaces and the cross.
        IDE ide(p.path("notes.txt"));
        EXPECT_EQ(ide.project_dir, p.root());
        ASSERT_EQ(tab_names(ide), (std::vector<std::string>{"notes.txt"}));
        EXPECT_EQ(ide.current_editor()->lang, "text");
        EXPECT_EQ(ide.current_editor()->get_content(), "hello\n");
        EXPECT_EQ(ide.notebook()->tabText(0).toStdString(), "notes.txt  \u00d7");
    }
    // A missing folder, a missing file and the empty path all give the bare title, no project and
    // no tabs.
    for (const std::string& bad : {p.path("missing/dir"), p.path("gone.py"), std::string()}) {
        IDE ide(bad);
        EXPECT_EQ(ide.windowTitle().toStdString(), "Wrenfold IDE") << bad;
        EXPECT_TRUE(ide.project_dir.empty());
        EXPECT_TRUE(ide.tabs.empty());
    }
}

TEST_F(IdeTest, MenusCarryTheirAcceleratorsAndCheckItems) {
    IDE ide;
    std::vector<std::string> menus;
    // strip_mnemonic drops the accelerator marker, so menu titles compare as plain words.
    for (QAction* a : ide.menuBar()->actions()) menus.push_back(strip_mnemonic(a->text()).toStdString());
    EXPECT_EQ(menus, (std::vector<std::string>{"File", "Edit", "Run", "Tools", "Orchestrate Agents", "Knowledge Graph"}));

    // An empty key string means the action exists with no shortcut. The ASSERT_NE below stops on a
    // missing label with its name instead of dereferencing null.
    const std::vector<std::pair<const char*, const char*>> keys = {
        {"Open Project…", "Ctrl+Shift+O"}, {"New File…", "Ctrl+N"},  {"Save", "Ctrl+S"},
        {"Find in File…", "Ctrl+F"},       {"Save as Iteration", "Ctrl+Shift+S"}, {"Close Tab", "Ctrl+W"},
        {"Undo", "Ctrl+Z"},                {"Redo", "Ctrl+Y"},        {"Run", "Ctrl+R"},
        {"New Project…", ""},              {"Exit", ""},              {"Undo evolution.json change", ""},
        {"Dependencies…", ""},             {"View designations.json", ""}, {"Open Orchestrator…", ""},
        {"Open Graph…", ""},               {"Send Last Error to Agents", ""}, {"Preview HTML in Browser", ""},
    };
    for (const auto& [label, key] : keys) {
        QAction* a = ide.menu_action(QString::fromUtf8(label));
        ASSERT_NE(a, nullptr) << label;
        EXPECT_EQ(a->shortcut().toString().toStdString(), key) << label;
    }
    QAction* autosave = ide.menu_action("Auto-save (30s)");
    QAction* git = ide.menu_action("Git commit on checkpoint save");
    ASSERT_TRUE(autosave && git);
    EXPECT_TRUE(autosave->isCheckable());
    EXPECT_FALSE(autosave->isChecked());
    EXPECT_TRUE(git->isCheckable());

    // The git switch is persisted at once; the autosave switch never is.
    git->trigger();
    autosave->trigger();
    EXPECT_TRUE(ide.git_on_save);
    EXPECT_TRUE(ide.autosave_on);
    EXPECT_EQ(UIState().get("main.git_on_save"), true);
    IDE again;
    EXPECT_TRUE(again.menu_action("Git commit on checkpoint save")->isChecked());
    EXPECT_FALSE(again.menu_action("Auto-save (30s)")->isChecked());
}

TEST_F(IdeTest, LaterFeaturesSaySoAndNeedAProject) {
    IDE ide;
    ide.menu_action("View designations.json")->trigger();
    ide.menu_action("Open Orchestrator…")->trigger();
    ide.menu_action("Open Graph…")->trigger();
    ide.menu_action("Undo evolution.json change")->trigger();
    const std::string text = console_text(ide);
    // Each search restarts one character past the last hit, so every occurrence is counted once.
    // Four hits show that each of the four actions printed the message, not one of them four
    // times.
    std::size_t count = 0;
    for (std::size_t at = text.find("Open a project first."); at != std::string::npos;
         at = text.find("Open a project first.", at + 1))
        ++count;
    EXPECT_EQ(count, 4u);
}

// The queue drains on the event loop, so the test waits. The throwing callback puts its message
// "boom" into the console and cb2 still runs after it.
TEST_F(IdeTest, OutputQueueRunsCallbacksAndColoursText) {
    IDE ide;
    std::vector<std::string> order;
    ide.out_q.post("out", "plain line\n");
    ide.out_q.post_callback([&] { order.push_back("cb1"); });
    ide.out_q.post_callback([] { throw std::runtime_error("boom"); });
    ide.out_q.post("err", "bad line\n");
    ide.out_q.post_callback([&] { order.push_back("cb2"); });
    ASSERT_TRUE(wait_until([&] { return order.size() == 2; }, 2000)) << "a failing callback stops nothing";
    EXPECT_TRUE(console_has(ide, "plain line\n"));
    EXPECT_TRUE(console_has(ide, "boom"));

    // Each text keeps its tag's colour.
    auto colour_of = [&](const QString& needle) {
        QTextDocument* doc = ide.console()->output()->document();
        QTextCursor c = doc->find(needle);
        return c.charFormat().foreground().color().name().toStdString();
    };
    EXPECT_EQ(colour_of("plain line"), "#dcdcdc");
    EXPECT_EQ(colour_of("bad line"), "#f75464");
    ide.out_q.post("meta", "info\n");
    ASSERT_TRUE(wait_until([&] { return console_has(ide, "info"); }, 2000));
    EXPECT_EQ(colour_of("info"), "#3574f0");

    // The run-output buffer keeps the last 400 lines.
    std::string many;
    // Posting 450 lines into a 400-line buffer drops the oldest 50, so the buffer runs from "l50"
    // to "l449".
    for (int i = 0; i < 450; ++i) many += "l" + std::to_string(i) + "\n";
    ide.out_q.post("out", many);
    ASSERT_TRUE(wait_until([&] { return !ide.run_output.empty() && ide.run_output.back() == "l449"; }, 2000));
    EXPECT_EQ(ide.run_output.size(), 400u);
    EXPECT_EQ(ide.run_output.front(), "l50");
}

TEST_F(IdeTest, LayoutAndChatVisibilitySurviveARestart) {
    {
        IDE ide;
        ide.resize(1600, 900);
        ide.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&ide));
        QTest::qWait(200);  // the scheduled restore has run
        EXPECT_FALSE(ide.chat_pane()->isVisible());
        EXPECT_EQ(ide.chat_button()->text().toStdString(), "\u25c0");
        // Sash positions go in as JSON pairs per divider, the same form sash_coords reads back.
        place_sashes(ide.pane("outer"), Json::parse("[[400, 0]]"));
        place_sashes(ide.pane("left"), Json::parse("[[0, 300]]"));
        // Releasing a divider saves the layout once the event loop is idle.
        QSplitterHandle* handle = ide.pane("right")->handle(1);
        // A release is built on the right splitter's divider, at local (1,1) with its matching
        // global point, and sent synchronously. The saving it triggers is deferred, so the test
        // polls the stored "main.sashes".
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(1, 1), handle->mapToGlobal(QPointF(1, 1)),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &release);
        ASSERT_TRUE(wait_until([&] { return UIState().get("main.sashes").is_object(); }, 2000));
        EXPECT_EQ(UIState().get("main.sashes")["right"], sash_coords(ide.pane("right")));

        ide._toggle_chat();  // saves at once
        EXPECT_TRUE(ide.chat_pane()->isVisible());
        EXPECT_EQ(ide.chat_button()->text().toStdString(), "\u25b6");
        EXPECT_GE(ide.chat_pane()->width(), 300);
        const Json stored = UIState().get("main.sashes");
        // With the chat pane shown the outer splitter has two dividers; the first keeps [400, 0]
        // as placed above.
        EXPECT_EQ(stored["outer"].size(), 2u);
        EXPECT_EQ(stored["outer"][0], Json::parse("[400, 0]"));
        EXPECT_EQ(stored["left"], Json::parse("[[0, 300]]"));
        EXPECT_EQ(UIState().get("main.chat_visible"), true);
        ide.close();
    }
    // A second window reads the stored layout. Chat visibility is restored later, so the test
    // waits for chat_visible before checking sashes and pane.
    IDE ide;
    ide.resize(1600, 900);
    ide.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ide));
    ASSERT_TRUE(wait_until([&] { return ide.chat_visible; }, 3000));
    EXPECT_TRUE(ide.chat_pane()->isVisible());
    EXPECT_EQ(sash_coords(ide.pane("left")), Json::parse("[[0, 300]]"));
    EXPECT_EQ(sash_coords(ide.pane("outer"))[0], Json::parse("[400, 0]"));
    ide._toggle_chat();
    EXPECT_EQ(UIState().get("main.chat_visible"), false);
}

// answer_next_box arms a reply for the next message box and returns a record of whether one was
// shown, with its title and text.
TEST_F(IdeTest, GuardAsksOnceAndActsOnEachAnswer) {
    TempProject p;
    p.write("a.py", "a = 1\n");
    p.write("b.py", "b = 2\n");
    IDE ide(p.root());
    Editor* a = ide.open_file(p.path("a.py"));
    Editor* b = ide.open_file(p.path("b.py"));
    type_into(a, "# A");
    type_into(b, "# B");
    ASSERT_EQ(ide._dirty_tabs().size(), 2u);
    EXPECT_EQ(ide.notebook()->tabText(0).toStdString(), "*a.py  \u00d7");

    auto box = answer_next_box(QMessageBox::Cancel);
    // Cancel makes the close return false after asking once, and nothing is written to disk.
    EXPECT_FALSE(ide._on_close());
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->title, "Unsaved changes");
    EXPECT_EQ(box->text,
              "2 unsaved tab(s) \u2014 a.py, b.py.\n\nSave them before exiting?\n"
              "Yes = save all \u00b7 No = discard \u00b7 Cancel = abort");
    EXPECT_EQ(p.read("a.py"), "a = 1\n");

    box = answer_next_box(QMessageBox::No);
    // No returns true but saves nothing and does not clear the dirty marks, so both tabs are still
    // dirty for the Yes step that follows.
    EXPECT_TRUE(ide._confirm_discard(ide._dirty_tabs(), "exiting"));
    EXPECT_EQ(p.read("a.py"), "a = 1\n") << "No discards without writing";

    box = answer_next_box(QMessageBox::Yes);
    // Yes writes both buffers, clears their dirty state and drops the leading "*" from the tab
    // label.
    EXPECT_TRUE(ide._confirm_discard(ide._dirty_tabs(), "exiting"));
    EXPECT_EQ(p.read("a.py"), "a = 1\n# A");
    EXPECT_EQ(p.read("b.py"), "b = 2\n# B");
    EXPECT_TRUE(ide._dirty_tabs().empty());
    EXPECT_EQ(ide.notebook()->tabText(0).toStdString(), "a.py  \u00d7");

    // Nothing dirty: no question at all.
    box = answer_next_box(QMessageBox::Cancel);
    EXPECT_TRUE(ide._on_close());
    // The short wait gives a queued box time to appear, so shown staying false means no question
    // was asked.
    QTest::qWait(50);
    EXPECT_FALSE(box->shown);
}

TEST_F(IdeTest, GuardNamesSixFilesAndStopsAtAFailedSave) {
    // Eight names are cut to the first six, and the rest is given as a count: 8 − 6 = "(+2 more)".
    EXPECT_EQ(discard_prompt_text({"1", "2", "3", "4", "5", "6", "7", "8"}, "closing all tabs"),
              "8 unsaved tab(s) \u2014 1, 2, 3, 4, 5, 6 (+2 more).\n\nSave them before closing all tabs?\n"
              "Yes = save all \u00b7 No = discard \u00b7 Cancel = abort");

    TempProject p;
    p.write("ok.py", "x = 1\n");
    p.write("ro/locked.py", "y = 1\n");
    IDE ide(p.root());
    // locked.py is opened first, so it comes first in the dirty list and is the first save tried.
    Editor* locked = ide.open_file(p.path("ro/locked.py"));
    Editor* ok = ide.open_file(p.path("ok.py"));
    type_into(locked, "#");
    type_into(ok, "#");
    // The file's folder turns into a plain file: no user, not even root, can write there.
    fs::remove_all(p.path("ro"));
    p.write("ro", "");
    auto box = answer_next_box(QMessageBox::Yes);
    EXPECT_FALSE(ide._confirm_discard(ide._dirty_tabs(), "exiting"));
    EXPECT_TRUE(console_has(ide, "Save failed: "));
    EXPECT_EQ(p.read("ok.py"), "x = 1\n") << "saving stops at the first failure";
}

// Start paths that cannot open say so; remembered tabs (a per-user file anyone can edit) never
// open a file outside the project; `tarvik --help` answers without a display.
TEST_F(IdeTest, HostileStartPathsTabListsAndHelpWithoutDisplay) {
    // link.py is a symlink inside the project pointing at a file in another temporary folder, and
    // pipe is a FIFO; both are used below as start paths or remembered tabs.
    TempProject p, elsewhere;
    p.write("app.py", "x = 1\n");
    const std::string secret = elsewhere.write("secret.py", "password = 1\n");
    fs::create_symlink(secret, p.path("link.py"));
    ASSERT_EQ(::mkfifo(p.path("pipe").c_str(), 0600), 0);
    struct Start {
        std::string path, says;
    };
    // Each start path gets its own console message and leaves no project open.
    for (const Start& s : std::vector<Start>{{p.path("missing/dir"), "cannot open " + p.path("missing/dir") + ": no such file or folder"},
                                             {p.path("pipe"), "cannot open " + p.path("pipe") + ": not a folder or a regular file"}}) {
        IDE ide(s.path);
        EXPECT_TRUE(console_has(ide, s.says)) << console_text(ide);
        EXPECT_TRUE(ide.project_dir.empty());
    }
    {
        UIState ui;
        // The stored list for this project names an escape through "..", an absolute path, the
        // symlink, the FIFO and app.py. Only app.py opens. The UIState is saved in its own scope
        // before the IDE reads it.
        ui.set(tabs_key(p.root()), Json{{"open", {"../" + fs::path(elsewhere.root()).filename().string() + "/secret.py",
                                                  secret, "link.py", "pipe", "app.py"}},
                                        {"active", "app.py"}});
        ui.save();
    }
    IDE ide(p.root());
    EXPECT_EQ(tab_names(ide), (std::vector<std::string>{"app.py"}));

    tarvik::common::ProcessRequest req;
    req.program = TARVIK_GUI_PATH;
    req.args = {"--help"};
    // The three display variables are set empty, so --help has to answer without a display; it
    // must exit 0 with stdout starting with the usage line.
    req.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};
    req.timeout_ms = 20000;
    const tarvik::common::ProcessResult help = tarvik::common::run_process(req);
    EXPECT_EQ(help.exit_code, 0) << help.err;
    EXPECT_EQ(help.out.rfind("usage: tarvik [PATH]\n", 0), 0u) << help.out;
}

TEST_F(IdeTest, SwitchingProjectsKeepsEachProjectsTabs) {
    TempProject one, two;
    one.write("a.py", "a = 1\n");
    one.write("b.py", "b = 1\n");
    two.write("c.py", "c = 1\n");
    two.write("d.py", "d = 1\n");
    two.write("gone.py", "g = 1\n");
    {
        UIState ui;
        // gone.py is listed first and then deleted, so restoring the list has to skip a missing
        // file.
        ui.set(tabs_key(two.root()), Json{{"open", {"gone.py", "c.py", "d.py"}}, {"active", "c.py"}});
        ui.save();
    }
    fs::remove(two.path("gone.py"));

    IDE ide(one.root());
    type_into(ide.open_file(one.path("a.py")), "#");
    type_into(ide.open_file(one.path("b.py")), "#");

    // Cancel: nothing switches.
    auto box = answer_next_box(QMessageBox::Cancel);
    // Switching asks about unsaved tabs first; Cancel keeps both the project and its tabs.
    ide.open_project(two.root());
    EXPECT_TRUE(box->shown);
    EXPECT_EQ(box->text.substr(0, box->text.find('\n')), "2 unsaved tab(s) \u2014 a.py, b.py.");
    EXPECT_EQ(ide.project_dir, one.root());
    EXPECT_EQ(tab_names(ide), (std::vector<std::string>{"a.py", "b.py"}));

    // No: both buffers are dropped, the old list is saved, the new project's tabs open
    // (the deleted file silently skipped) with its active tab selected.
    box = answer_next_box(QMessageBox::No);
    ide.open_project(two.root());
    EXPECT_EQ(ide.project_dir, two.root());
    EXPECT_EQ(tab_names(ide), (std::vector<std::string>{"c.py", "d.py"}));
    EXPECT_EQ(display_name(ide.current_editor()->path), "c.py");
    EXPECT_EQ(one.read("a.py"), "a = 1\n");
    // The old project's list is stored with b.py as active, since b.py was opened last and so was
    // current.
    EXPECT_EQ(UIState().get(tabs_key(one.root())), (Json{{"open", {"a.py", "b.py"}}, {"active", "b.py"}}));

    // Opening the same folder again is not a switch: the tabs stay.
    ide.open_project(two.root());
    EXPECT_EQ(tab_names(ide), (std::vector<std::string>{"c.py", "d.py"}));
}

TEST_F(IdeTest, AFileOnTheCommandLineIsSelectedAmongTheRestoredTabs) {
    TempProject p;
    p.write("a.py", "a = 1\n");
    p.write("b.py", "b = 1\n");
    p.write("outside.txt", "");
    {
        IDE ide(p.root());
        ide.open_file(p.path("a.py"));
        ide.open_file(p.path("b.py"));
        ide.notebook()->setCurrentIndex(0);
        // Closing stores the open tabs and the current one; setCurrentIndex(0) made that a.py.
        EXPECT_TRUE(ide._on_close());
        EXPECT_EQ(UIState().get(tabs_key(p.root())), (Json{{"open", {"a.py", "b.py"}}, {"active", "a.py"}}));
    }
    // Starting on b.py restores both remembered tabs but selects the file given, not the stored
    // active one.
    IDE ide(p.path("b.py"));
    EXPECT_EQ(tab_names(ide), (std::vector<std::string>{"a.py", "b.py"}));
    EXPECT_EQ(display_name(ide.current_editor()->path), "b.py");
}

TEST_F(IdeTest, ClickingTheCrossOfABackgroundTabClosesItWithoutSelectingIt) {
    TempProject p;
    p.write("a.py", "a = 1\n");
    p.write("b.py", "b = 1\n");
    p.write("c.py", "c = 1\n");
    IDE ide(p.root());
    for (const char* f : {"a.py", "b.py", "c.py"}) ide.open_file(p.path(f));
    ide.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ide));
    QTabBar* bar = ide.notebook()->tabBar();
    ide.notebook()->setCurrentIndex(2);

    // The point 5 px left of the tab's top-right corner, 8 px down, hits tab 0's cross. a.py
    // closes while c.py stays current.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(0).topRight() + QPoint(-5, 8));
    ASSERT_TRUE(wait_until([&] { return ide.tabs.size() == 2; }, 2000));
    EXPECT_EQ(tab_names(ide), (std::vector<std::string>{"b.py", "c.py"}));
    EXPECT_EQ(display_name(ide.current_editor()->path), "c.py");

    // A click on the name selects; a middle click closes, asking first when unsaved.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->tabRect(0).topLeft() + QPoint(10, 8));
    EXPECT_EQ(display_name(ide.current_editor()->path), "b.py");
    type_into(ide.current_editor(), "#");
    auto box = answer_next_box(QMessageBox::No);
    // A middle click on a dirty tab asks before closing; answering No leaves both tabs open.
    QTest::mouseClick(bar, Qt::MiddleButton, Qt::NoModifier, bar->tabRect(0).center());
    ASSERT_TRUE(wait_until([&] { return box->shown; }, 2000));
    EXPECT_EQ(box->title, "Unsaved");
    EXPECT_EQ(box->text, "Discard unsaved changes?");
    QTest::qWait(50);
    EXPECT_EQ(ide.tabs.size(), 2u);
}

TEST_F(IdeTest, UndoKeyActsOnTheEditorEvenFromTheConsoleLine) {
    TempProject p;
    p.write("a.py", "a = 1\n");
    IDE ide(p.path("a.py"));
    ide.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ide));
    Editor* ed = ide.current_editor();
    ed->setFocus();
    type_into(ed, "xyz");
    ide.console()->input()->setFocus();
    QTest::keyClicks(ide.console()->input(), "typed");
    ASSERT_TRUE(wait_until([&] { return ide.console()->input()->hasFocus(); }, 1000));
    // Ctrl+Z pressed in the console line undoes the editor's typing, and the console line keeps
    // "typed". Ctrl+Y then puts the editor's text back.
    QTest::keyClick(ide.console()->input(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(ed->get_content(), "a = 1\n");
    EXPECT_EQ(ide.console()->input()->text().toStdString(), "typed");
    QTest::keyClick(ide.console()->input(), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(ed->get_content(), "a = 1\nxyz");
}

TEST_F(IdeTest, EvolutionUndoReportsTheLogsOwnMessage) {
    TempProject p;
    p.write("agents/evolution.json", "[]");
    IDE ide(p.root());
    Editor* tab = ide.open_file(p.path("agents/evolution.json"));
    ASSERT_NE(tab, nullptr);
    // With the log holding only "[]" there is nothing to undo: the console says so and the tab is
    // left as it was.
    ide.menu_action("Undo evolution.json change")->trigger();
    EXPECT_TRUE(console_has(ide, "Nothing to undo"));
    EXPECT_EQ(tab->get_content(), "[]");

    // A dirty evolution.json tab asks first; No leaves everything as it was.
    type_into(tab, " ");
    auto box = answer_next_box(QMessageBox::No);
    // Redo on a dirty evolution.json tab asks first. No stops before any redo is tried, so no
    // "Nothing to redo" appears and the typed space stays.
    ide.menu_action("Redo evolution.json change")->trigger();
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->title, "Unsaved evolution.json");
    EXPECT_FALSE(console_has(ide, "Nothing to redo"));
    EXPECT_EQ(tab->get_content(), "[] ");
}

TEST_F(IdeTest, NewProjectRefusesBadInputAndWritesTheStarterFiles) {
    TempProject loc;
    loc.write("taken/x", "");
    IDE ide;
    // The callback is what the dialog calls after creating the folder; here it opens the project
    // and its main.py and checks that the venv flag arrives off.
    auto* dlg = new NewProjectDialog(&ide, [&](const std::string& folder, bool venv) {
        ide.open_project(folder);
        ide.open_file(folder + "/main.py");
        EXPECT_FALSE(venv);
    });
    EXPECT_EQ(dlg->windowTitle().toStdString(), "New Project");
    EXPECT_EQ(dlg->name_entry()->text().toStdString(), "my_project");
    EXPECT_TRUE(dlg->venv_box()->isChecked());
    dlg->location_entry()->setText(QString::fromStdString(loc.root()));
    dlg->venv_box()->setChecked(false);

    // A name of spaces counts as empty. A name whose folder exists is refused with its own box,
    // and create returns false both times.
    dlg->name_entry()->setText("   ");
    auto box = answer_next_box(QMessageBox::Ok);
    EXPECT_FALSE(dlg->create());
    EXPECT_EQ(box->title, "Name");
    EXPECT_EQ(box->text, "Enter a project name.");

    dlg->name_entry()->setText("taken");
    box = answer_next_box(QMessageBox::Ok);
    EXPECT_FALSE(dlg->create());
    EXPECT_EQ(box->title, "Exists");
    EXPECT_EQ(box->text, "That folder already exists.");

    // The name is trimmed to "demo" before use. Return in the name field creates the project,
    // writing the three starter files shown and no .git folder.
    dlg->name_entry()->setText("  demo  ");
    QTest::keyClick(dlg->name_entry(), Qt::Key_Return);  // Return creates, like the button
    EXPECT_EQ(loc.read("demo/main.py"),
              "\"\"\"demo \u2014 entry point.\"\"\"\n\n\ndef main():\n    print(\"Hello from demo\")\n\n\n"
              "if __name__ == \"__main__\":\n    main()\n");
    EXPECT_EQ(loc.read("demo/README.md"), "# demo\n");
    EXPECT_EQ(loc.read("demo/.gitignore"),
              "__pycache__/\n*.py[cod]\n.venv/\nvenv/\nenv/\nbuild/\ndist/\n*.spec\n.idea/\n.vscode/\n");
    EXPECT_EQ(ide.windowTitle().toStdString(), "main.py \u2014 demo \u2014 Wrenfold IDE");
    EXPECT_EQ(tab_names(ide), (std::vector<std::string>{"main.py"}));
    EXPECT_FALSE(fs::exists(loc.path("demo/.git")));
}

TEST_F(IdeTest, NewProjectMakesItsVenvThroughTheProcessSlot) {
    TempProject loc;
    IDE ide;
    // The dialog is modal, so act_on_next_modal fills it in and clicks Create once it opens inside
    // _new_project.
    auto fill_and_create = [&](const char* name) {
        tarvik::testing::act_on_next_modal<NewProjectDialog>([&loc, name](NewProjectDialog* d) {
            d->location_entry()->setText(QString::fromStdString(loc.root()));
            d->name_entry()->setText(name);
            d->create_button()->click();
        });
        ide._new_project();
    };

    // While another child runs, the venv step is refused by the process slot.
    ASSERT_TRUE(ide.procman->spawn({"sleep 5"}, loc.root(), true));
    fill_and_create("busy");
    EXPECT_EQ(ide.windowTitle().toStdString(), "main.py \u2014 busy \u2014 Wrenfold IDE");
    ASSERT_TRUE(wait_until([&] { return console_has(ide, "A process is already running. Stop it first."); }, 2000));
    EXPECT_FALSE(fs::exists(loc.path("busy/venv")));
    // The stopped child is reported as "[exit -15]". The test waits for that and for running() to
    // drop before the next create.
    ide.procman->stop();
    ASSERT_TRUE(wait_until([&] { return console_has(ide, "[exit -15]"); }, 5000));
    ASSERT_TRUE(wait_until([&] { return !ide.procman->running(); }, 2000));

    // With the slot free the interpreter builds the venv; its python is listed once, selected,
    // and the folder shows in the tree without a refresh.
    fill_and_create("withenv");
    EXPECT_TRUE(console_has(ide, "$ creating venv\u2026"));
    // The venv build can take long, so up to 180 s is allowed. Its python must then appear exactly
    // once in the interpreter box, be selected, and sit before the final "Browse…" entry.
    ASSERT_TRUE(wait_until([&] { return console_has(ide, "[exit 0]"); }, 180000)) << console_text(ide);
    const QString venv_python = QString::fromStdString(loc.path("withenv/venv/bin/python"));
    ASSERT_TRUE(wait_until([&] { return ide.interpreter_box()->findText(venv_python) >= 0; }, 2000));
    EXPECT_EQ(ide.interpreter_box()->currentText(), venv_python);
    EXPECT_EQ(ide.interpreter, venv_python.toStdString());
    int venv_entries = 0;
    for (int i = 0; i < ide.interpreter_box()->count(); ++i)
        venv_entries += ide.interpreter_box()->itemText(i).contains("withenv/venv/");
    EXPECT_EQ(venv_entries, 1);
    EXPECT_EQ(ide.interpreter_box()->itemText(ide.interpreter_box()->count() - 1).toStdString(), "Browse\u2026");
    EXPECT_NE(ide._tree_item(loc.path("withenv/venv")), nullptr);
}
