// Tabs, saving and the version state of files on a real temporary project: tab labels,
// checkpoint save versus autosave in designations.json, a real git checkpoint, failed
// writes, the tab menu, marks, originals, iterations and the agents' two callbacks.
#include "common/json_io.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "project_model/version_manager.hpp"
#include "support/temp_project.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/marks.hpp"
#include "tree_support.hpp"

#include <gtest/gtest.h>

#include <QMenu>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>

#include <filesystem>

namespace fs = std::filesystem;
using namespace tarvik::shell;
using namespace tarvik::testing;
using tarvik::common::Json;

namespace {

// Each test starts from clear_ui_state(). The static helpers then give the registry record, tab
// label, typed edit and git output that the assertions compare.
struct SaveTest : ::testing::Test {
    void SetUp() override { clear_ui_state(); }

    // Reads designations.json from disk on every call, so it reflects the IDE's latest write. It
    // returns an empty Json when the file can't be read, or when "modules" or the key is missing;
    // callers then find no functions and fall back to value() defaults.
    static Json module_rec(const TempProject& p, const std::string& key) {
        const Json r = tarvik::common::read_json_file(p.path("designations.json")).value_or(Json());
        return r.contains("modules") && r["modules"].contains(key) ? r["modules"][key] : Json();
    }
    // Text of the tab that holds e, such as "*m.py  ×": a leading '*' marks unsaved edits, and the
    // trailing "  ×" is part of the label itself.
    static std::string label(IDE& ide, Editor* e) { return ide.notebook()->tabText(ide.notebook()->indexOf(e)).toStdString(); }
    // An edit at the end of the buffer, as typing would make it (without auto-indent).
    static void type_into(Editor* e, const char* text) {
        // Moving to the end first makes the typed text follow the existing content with nothing
        // added in between. So "x = 1\n" plus "# edit" is saved as "x = 1\n# edit".
        e->moveCursor(QTextCursor::End);
        e->textCursor().insertText(QString::fromUtf8(text));
    }
    // Runs git synchronously in cwd with a 20 s timeout and returns only the trimmed standard
    // output. An example is the short hash from rev-parse that is compared with the registry's
    // last_commit.
    static std::string git(const std::string& cwd, std::vector<std::string> args) {
        tarvik::common::ProcessRequest req;
        req.program = "git";
        req.args = std::move(args);
        req.cwd = cwd;
        req.timeout_ms = 20000;
        return tarvik::common::trim(tarvik::common::run_process(req).out);
    }
};

}  // namespace

// Autosave writes the text but only flags the module stale. A checkpoint save also mints the new
// functions into designations.json and clears the flag.
TEST_F(SaveTest, CheckpointSaveMintsAutosaveOnlyRecordsTheHash) {
    TempProject p;
    p.write("m.py", "def f():\n    return 1\n");
    IDE ide(p.root());
    // The IDE scans the project when it opens; each test waits up to 20 s for that scan to finish
    // before it edits or saves.
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    Editor* e = ide.open_file(p.path("m.py"));
    type_into(e, "def g():\n    return 2\n");
    EXPECT_EQ(label(ide, e), "*m.py  ×");

    // Autosave only while switched on; then no minting, only the stale flag.
    ide._autosave_tick();
    EXPECT_TRUE(e->dirty);
    ide.autosave_on = true;
    ide._autosave_tick();
    EXPECT_FALSE(e->dirty);
    EXPECT_EQ(label(ide, e), "m.py  ×");
    EXPECT_NE(p.read("m.py").find("def g"), std::string::npos);
    Json rec = module_rec(p, "m.py");
    // Autosave wrote "def g" to disk but did not add g to the module's functions; it set stale
    // instead.
    EXPECT_FALSE(rec["functions"].contains("g"));
    EXPECT_TRUE(rec.value("stale", false));
    EXPECT_FALSE(console_has(ide, "Saved ")) << "autosave is quiet";

    // The checkpoint save mints the new function and clears the stale flag.
    type_into(e, "# again");
    ASSERT_TRUE(ide._save_editor(e));
    rec = module_rec(p, "m.py");
    EXPECT_TRUE(rec["functions"].contains("g"));
    EXPECT_FALSE(rec.value("stale", true));
    EXPECT_TRUE(console_has(ide, "Saved " + p.path("m.py")));
    // No git switch: no checkpoint line at all.
    EXPECT_FALSE(console_has(ide, "git checkpoint"));
}

TEST_F(SaveTest, FailedWriteKeepsTheBufferDirtyAndTheDiskUntouched) {
    TempProject p;
    p.write("m.py", "x = 1\n");
    p.write("blocker", "a file, not a folder");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    Editor* e = ide.open_file(p.path("m.py"));
    type_into(e, "y = 2");
    // Pointing the editor at a path whose parent is a regular file makes the write fail. The
    // checks below show that the blocker file and the original m.py are both left as they were.
    e->path = p.path("blocker/m.py");  // its folder is a file: the write must fail
    EXPECT_FALSE(ide._save_editor(e));
    EXPECT_TRUE(console_has(ide, "Save failed: "));
    EXPECT_TRUE(e->dirty);
    EXPECT_EQ(p.read("blocker"), "a file, not a folder");
    EXPECT_EQ(p.read("m.py"), "x = 1\n");
}

TEST_F(SaveTest, GitCheckpointCommitsTheModuleAndRecordsTheHash) {
    TempProject p;
    p.write("m.py", "def f():\n    return 1\n");
    p.write("other.py", "z = 0\n");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    ide.git_on_save = true;
    Editor* e = ide.open_file(p.path("m.py"));

    // Without a repository: one console line, nothing else.
    type_into(e, "# 1");
    ASSERT_TRUE(ide._save_editor(e));
    EXPECT_TRUE(console_has(ide, "Git checkpoint: no .git here — run 'git init' in the console once."));

    // A fresh repository needs a user identity, or the checkpoint commit cannot be created.
    git(p.root(), {"init", "-q"});
    git(p.root(), {"config", "user.email", "t@example.invalid"});
    git(p.root(), {"config", "user.name", "T"});
    p.write("other.py", "z = 1\n");  // changed but never saved from the IDE: must not be committed
    type_into(e, "\n# 2");
    ASSERT_TRUE(ide._save_editor(e));
    // The commit happens after _save_editor returns, so the test polls the registry until
    // last_commit appears instead of checking it at once.
    EXPECT_FALSE(e->dirty) << "the save returns before the commit";
    ASSERT_TRUE(wait_until([&] { return !module_rec(p, "m.py").value("last_commit", "").empty(); }, 20000));
    const std::string head = git(p.root(), {"rev-parse", "--short", "HEAD"});
    EXPECT_EQ(module_rec(p, "m.py")["last_commit"], head);
    EXPECT_TRUE(console_has(ide, "git checkpoint " + head + ": m.py"));
    EXPECT_EQ(git(p.root(), {"log", "-1", "--format=%s"}), "tarvik checkpoint: m.py");
    // The commit contains only m.py. other.py changed on disk but was never saved through the IDE,
    // and designations.json is not part of the commit either.
    EXPECT_EQ(git(p.root(), {"show", "--name-only", "--format=", "HEAD"}), "m.py");

    // Saving again without changes in a clean tree: "nothing to commit" stays silent.
    p.write(".git/info/exclude", "designations.json\n");
    git(p.root(), {"add", "-A"});
    git(p.root(), {"commit", "-qm", "rest"});
    const std::string head2 = git(p.root(), {"rev-parse", "--short", "HEAD"});
    ASSERT_TRUE(ide._save_editor(e));
    // A silent no-op writes no console line to wait for, so a fixed 1.5 s pause stands in. HEAD
    // must still be head2 afterwards.
    QTest::qWait(1500);
    EXPECT_EQ(console_of(ide).find("git checkpoint failed"), std::string::npos) << console_of(ide);
    EXPECT_EQ(git(p.root(), {"rev-parse", "--short", "HEAD"}), head2);
}

TEST_F(SaveTest, TabMenuCloseOthersAndCloseAllUseTheGuard) {
    TempProject p;
    for (const char* n : {"a.py", "b.py", "c.py"}) p.write(n, "");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    Editor* a = ide.open_file(p.path("a.py"));
    Editor* b = ide.open_file(p.path("b.py"));
    ide.open_file(p.path("c.py"));
    type_into(b, "dirty = 1");

    QMenu* menu = ide._tab_menu(a);
    std::vector<std::string> texts;
    for (QAction* act : menu->actions()) texts.push_back(strip_mnemonic(act->text()).toStdString());
    EXPECT_EQ(texts, (std::vector<std::string>{"Close", "Close Others", "Close All"}));
    // answer_next_box queues the reply for the next message box and records its text. Because b is
    // dirty, the guard asks, and Cancel aborts the whole "Close Others".
    auto box = answer_next_box(QMessageBox::Cancel);
    trigger_menu_entry(menu, "Close Others");
    EXPECT_NE(box->text.find("closing the other tabs"), std::string::npos);
    EXPECT_EQ(ide.tabs.size(), 3u) << "Cancel closes nothing";

    // With No, b's edits are discarded: b and c close, a stays, and b.py on disk is still empty.
    box = answer_next_box(QMessageBox::No);
    trigger_menu_entry(ide._tab_menu(a), "Close Others");
    ASSERT_EQ(ide.tabs.size(), 1u);
    EXPECT_EQ(ide.tabs[0], a);
    EXPECT_EQ(p.read("b.py"), "") << "No discards";

    // A right click on a tab shows the menu for that tab; its Close closes it.
    Editor* b2 = ide.open_file(p.path("b.py"));
    QTabBar* bar = ide.notebook()->tabBar();
    // The window must be shown so the tab bar has geometry for tabRect and a popup can become
    // active.
    ide.show();
    QTest::mouseClick(bar, Qt::RightButton, {}, bar->tabRect(0).center());
    ASSERT_TRUE(wait_until([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }, 2000));
    auto* popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    EXPECT_EQ(strip_mnemonic(popup->actions().value(0)->text()).toStdString(), "Close");
    popup->actions().value(0)->trigger();
    // The popup is closed explicitly so it doesn't stay open as the active popup after the action
    // is triggered.
    popup->close();
    ASSERT_EQ(ide.tabs.size(), 1u);
    EXPECT_EQ(ide.tabs[0], b2) << "the tab under the pointer closed, not the selected one";

    trigger_menu_entry(ide._tab_menu(b2), "Close All");
    EXPECT_TRUE(ide.tabs.empty());
}

TEST_F(SaveTest, MarksFreezeActiveAndTheirLabelsRoundTrip) {
    TempProject p;
    p.write("a.py", "x = 1\n");
    p.write("b.py", "y = 1\n");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    Editor* a = ide.open_file(p.path("a.py"));

    select_in_tree(ide, p.path("a.py"));
    ide._tree_make_active();
    // Make Active puts "(a) " before the name in both the tab label and the tree item. The dirty
    // '*' then goes in front of that prefix.
    EXPECT_EQ(label(ide, a), "(a) a.py  ×");
    EXPECT_EQ(ide._tree_item(p.path("a.py"))->text(0).toStdString(), "(a) a.py");
    type_into(a, "# edit");
    EXPECT_EQ(label(ide, a), "*(a) a.py  ×");
    EXPECT_TRUE(console_has(ide, "Active file → a.py  (a)"));

    // Freezing the active file clears the mark; the dirty text stays but cannot be saved.
    ide._tree_freeze_mark();
    EXPECT_EQ(label(ide, a), "🔒 a.py  ×");
    EXPECT_EQ(ide._tree_item(p.path("a.py"))->text(0).toStdString(), "🔒 a.py");
    EXPECT_TRUE(a->isReadOnly());
    // Freezing also removes the owner's write permission from the file on disk, not only from the
    // editor.
    EXPECT_EQ(fs::status(p.path("a.py")).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_FALSE(ide._save_editor(a));
    EXPECT_TRUE(console_has(ide, "Refused: file is frozen (protected, read-only) — Unfreeze it first."));
    EXPECT_EQ(p.read("a.py"), "x = 1\n");
    Marks on_disk = load_marks(p.root());
    EXPECT_EQ(on_disk.active, "");
    EXPECT_EQ(on_disk.frozen, std::vector<std::string>{"a.py"});
    // The marks file is written with two-space indentation and no trailing newline; this exact
    // text is asserted.
    EXPECT_EQ(p.read(MARKS_FILE), "{\n  \"active\": \"\",\n  \"frozen\": [\n    \"a.py\"\n  ]\n}");

    // Make Active on a frozen file is refused; cut and rename too.
    ide._tree_make_active();
    EXPECT_TRUE(console_has(ide, "Refused: file is frozen — unfreeze it first if you want to alter it."));
    ide._tree_clip("cut");
    EXPECT_TRUE(console_has(ide, "Refused: frozen file — use Unfreeze File first."));

    // The marks survive a restart of the window.
    {
        IDE again(p.root());
        Editor* a2 = again.open_file(p.path("a.py"));
        EXPECT_TRUE(a2->read_only);
        EXPECT_EQ(label(again, a2), "🔒 a.py  ×");
    }

    // Unfreeze asks; No changes nothing, Yes makes it editable and saveable again.
    auto box = answer_next_box(QMessageBox::No);
    ide._tree_unfreeze_mark();
    EXPECT_EQ(box->text, "Unfreeze 'a.py'? It becomes writable again.");
    EXPECT_TRUE(load_marks(p.root()).is_frozen("a.py"));
    box = answer_next_box(QMessageBox::Yes);
    ide._tree_unfreeze_mark();
    EXPECT_FALSE(load_marks(p.root()).is_frozen("a.py"));
    EXPECT_FALSE(a->isReadOnly());
    EXPECT_TRUE(ide._save_editor(a));
    // The edit typed before freezing survived in the buffer and is only written after unfreeze.
    EXPECT_EQ(p.read("a.py"), "x = 1\n# edit");
    select_in_tree(ide, p.path("b.py"));
    ide._tree_unfreeze_mark();
    EXPECT_TRUE(console_has(ide, "Not a frozen file."));
}

TEST_F(SaveTest, MarkAsOriginalArchivesTheEditedTextAndUnfreezeReleasesIt) {
    TempProject p;
    p.write("w.py", "v = 1\n");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    Editor* w = ide.open_file(p.path("w.py"));
    type_into(w, "v = 2");
    ide.mark_original();  // the current tab
    // The archive is taken from the buffer, so the unsaved "v = 2" is part of originals/w.py.
    EXPECT_EQ(p.read("originals/w.py"), "v = 1\nv = 2") << "the text on screen is archived";
    EXPECT_TRUE(console_has(ide, "Frozen original archived → originals/w.py\nWorking copy is now ACTIVE (marked 'a').\n"));
    // After Mark as original, the tab reads "a w.py" and the tree item "a  w.py". Both differ from
    // the "(a) " prefix that Make Active uses.
    EXPECT_EQ(label(ide, w), "a w.py  ×");
    EXPECT_EQ(ide._tree_item(p.path("w.py"))->text(0).toStdString(), "a  w.py");
    // Marking the same file a second time must fail and report it in the console.
    ide.mark_original(p.path("w.py"));
    EXPECT_TRUE(console_has(ide, "Mark as original failed: "));

    select_in_tree(ide, p.path("originals/w.py"));  // opens the archive copy read-only
    Editor* orig = ide.current_editor();
    ASSERT_TRUE(orig->read_only);
    auto box = answer_next_box(QMessageBox::Yes);
    // _tree_unfreeze acts on the selected archive copy; once confirmed, it is no longer read-only
    // and loses its lock prefix.
    ide._tree_unfreeze();
    EXPECT_EQ(box->text, "Unfreeze 'w.py'?\n\nIt becomes editable and deletable — it is no longer a protected archive copy.");
    EXPECT_FALSE(orig->read_only);
    EXPECT_EQ(label(ide, orig), "w.py  ×");
    select_in_tree(ide, p.path("w.py"));
    ide._tree_unfreeze();
    // Outside originals/, the command only prints a hint.
    EXPECT_TRUE(console_has(ide, "Select a frozen original (inside originals/) to unfreeze."));
}

TEST_F(SaveTest, IterationsAreNumberedWithARegistryCopyEach) {
    TempProject p;
    p.write("pkg/app.py", "def run():\n    pass\n");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    Editor* e = ide.open_file(p.path("pkg/app.py"));
    type_into(e, "# unsaved");
    // save_iteration with no argument uses the current tab and saves its dirty buffer first.
    // _tree_save_iteration does the same for the selected tree item.
    ide.save_iteration();
    EXPECT_FALSE(e->dirty) << "saved first";
    select_in_tree(ide, p.path("pkg/app.py"));
    ide._tree_save_iteration();

    std::vector<std::string> names;
    // Each iteration writes a .py copy and a .json registry copy. Sorted, that gives app_1_….json,
    // app_1_….py, app_2_…, which is the order the assertions below index into.
    for (const auto& entry : fs::directory_iterator(p.path("iterations/pkg"))) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0].rfind("app_1_", 0), 0u);
    EXPECT_EQ(fs::path(names[0]).extension(), ".json");
    EXPECT_EQ(fs::path(names[1]).extension(), ".py");
    EXPECT_EQ(names[2].rfind("app_2_", 0), 0u);
    EXPECT_NE(p.read("iterations/pkg/" + names[1]).find("# unsaved"), std::string::npos);
    const Json copy = Json::parse(p.read("iterations/pkg/" + names[0]));
    EXPECT_TRUE(copy["modules"].contains("pkg/app.py"));

    const Json reg = Json::parse(p.read("designations.json"));
    int iterations = 0;
    // Counts registry log entries whose action is "iteration"; each comparison adds 0 or 1, so two
    // saves give 2.
    for (const Json& entry : reg["log"]) iterations += entry.value("action", "") == "iteration";
    EXPECT_EQ(iterations, 2);
    EXPECT_TRUE(console_has(ide, "Iteration saved → iterations/pkg/app_2_"));
    EXPECT_TRUE(console_has(ide, "Designations log → iterations/pkg/app_2_"));

    // The archive and the iterations refuse.
    ide.save_iteration(p.path("iterations/pkg/" + names[1]));
    EXPECT_TRUE(console_has(ide, "Save as iteration failed: "));
}

TEST_F(SaveTest, AgentsTakeTheActiveFileAndApplyAsACheckpointSave) {
    TempProject p;
    p.write("act.py", "def a():\n    return 1\n");
    p.write("cur.py", "c = 1\n");
    p.write("frozen.py", "f = 1\n");
    // The marks file is seeded so that frozen.py is frozen and no file is active.
    p.write(MARKS_FILE, R"({"active": "", "frozen": ["frozen.py"]})");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan

    // With no active file and no open tab there is nothing to give the agents.
    EXPECT_FALSE(ide._agents_get_active().has_value()) << "no active file, no tab";
    // An untitled product with nowhere to go opens as a new unsaved tab.
    EXPECT_TRUE(ide._agents_apply_active("new.py", "n = 1\n", ""));
    Editor* untitled = ide.current_editor();
    ASSERT_TRUE(untitled && untitled->path.empty() && untitled->dirty);
    auto got = ide._agents_get_active();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "untitled.py");
    EXPECT_EQ(got->module_key, "");
    EXPECT_EQ(got->text, "n = 1\n");
    ide._close_tab_id(untitled, false);

    ide.open_file(p.path("cur.py"));
    select_in_tree(ide, p.path("act.py"));  // opens it too
    ide._tree_make_active();
    // The act.py tab is closed after Make Active, so the next query has to read the active file
    // from disk.
    ide._close_tab_id(ide.current_editor(), false);
    got = ide._agents_get_active();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, "act.py");
    EXPECT_EQ(got->text, "def a():\n    return 1\n") << "read from disk without a tab";
    EXPECT_EQ(got->module_key, "act.py");
    Editor* act = ide.open_file(p.path("act.py"));
    type_into(act, "# on screen");
    // Once act.py is open again, its unsaved buffer is returned instead of the disk text.
    EXPECT_NE(ide._agents_get_active()->text.find("# on screen"), std::string::npos) << "the tab's buffer wins";

    // A key outside the project falls back to the active file, written as a checkpoint save.
    const std::string product = "def a():\n    return 2\n\ndef b():\n    return 3\n";
    // "../cur.py" lies outside the project, so it is not used as the target. The product goes to
    // the active act.py as a checkpoint save, which mints b and clears the tab's dirty flag.
    ASSERT_TRUE(ide._agents_apply_active("P", product, "../cur.py"));
    EXPECT_EQ(p.read("act.py"), product);
    EXPECT_FALSE(act->dirty);
    EXPECT_TRUE(module_rec(p, "act.py")["functions"].contains("b")) << "designations minted";
    EXPECT_TRUE(console_has(ide, "Agents product 'P' approved and written to act.py."));

    // An existing key wins; a frozen target is refused and nothing is written.
    ASSERT_TRUE(ide._agents_apply_active("Q", "c = 2\n", "cur.py"));
    EXPECT_EQ(p.read("cur.py"), "c = 2\n");
    // A key naming a frozen file returns false and leaves frozen.py unchanged on disk.
    EXPECT_FALSE(ide._agents_apply_active("R", "f = 2\n", "frozen.py"));
    EXPECT_TRUE(console_has(ide, "Approval refused: frozen.py is frozen."));
    EXPECT_EQ(p.read("frozen.py"), "f = 1\n");
}
