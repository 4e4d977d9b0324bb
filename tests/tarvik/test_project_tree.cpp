// The project tree on a real temporary project: rows, prefixes and lazy folders, and the
// file commands with their effect on the disk, the designation registry and the open tabs.
#include "common/json_io.hpp"
#include "project_model/designations.hpp"
#include "project_model/version_manager.hpp"
#include "support/temp_project.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/marks.hpp"
#include "tarvik/shell/project_session.hpp"
#include "tree_support.hpp"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <filesystem>

namespace fs = std::filesystem;
using namespace tarvik::shell;
using namespace tarvik::testing;
using tarvik::common::Json;

namespace {

const char* const LOCK = "\U0001F512 ";
const char* const FOLDER = "\U0001F4C1 ";

struct TreeTest : ::testing::Test {
    void SetUp() override { clear_ui_state(); }

    static Json registry(const TempProject& p) { return tarvik::common::read_json_file(p.path("designations.json")).value_or(Json()); }
    static Json module_rec(const TempProject& p, const std::string& key) {
        const Json r = registry(p);
        return r.contains("modules") && r["modules"].contains(key) ? r["modules"][key] : Json();
    }
    static std::string s(const std::string& a, const std::string& b) { return a + b; }
};

}  // namespace

TEST_F(TreeTest, RowsCarryPrefixesOrderAndLoadFoldersLazily) {
    TempProject p;
    p.write("main.py", "def f():\n    return 1\n");
    p.write("B.py", "x = 1\n");
    p.write("c.py", "y = 2\n");
    p.write("Zeta/z.py", "");
    p.write("alpha/inner.py", "def i():\n    pass\n");
    p.write("alpha/deep/d.txt", "d");
    p.write("__pycache__/main.cpython-311.pyc", "");
    p.write(".git/HEAD", "ref: refs/heads/main\n");
    p.write(MARKS_FILE, R"({"active": "B.py", "frozen": ["c.py"]})");
    tarvik::project_model::VersionManager(p.root()).mark_original(p.path("main.py"));

    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    QTreeWidgetItem* root = ide.project_tree()->topLevelItem(0);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->isExpanded());
    EXPECT_EQ(child_texts(root),
              (std::vector<std::string>{s(FOLDER, ".git"), s(FOLDER, "alpha"), s(LOCK, "originals"), s(FOLDER, "Zeta"),
                                        "(a) B.py", s(LOCK, "c.py"), "    designations.json", "a  main.py"}))
        << "folders first, lower-case order; no __pycache__, no marks file";

    // An unexpanded folder holds one placeholder without a path; opening it loads it.
    QTreeWidgetItem* alpha = root->child(1);
    ASSERT_EQ(alpha->childCount(), 1);
    EXPECT_EQ(alpha->child(0)->text(0).toStdString(), PLACEHOLDER_TEXT);
    EXPECT_TRUE(node_path(alpha->child(0)).empty());
    alpha->setExpanded(true);
    EXPECT_EQ(child_texts(alpha), (std::vector<std::string>{s(FOLDER, "deep"), "    inner.py"}));
    // A frozen original inside the archive shows the lock.
    QTreeWidgetItem* orig = select_in_tree(ide, p.path("originals/main.py"));
    ASSERT_NE(orig, nullptr);
    EXPECT_EQ(orig->text(0).toStdString(), s(LOCK, "main.py"));

    // A refresh rebuilds from disk and keeps expanded folders (and only those) open.
    ide._tree_item(p.path("alpha/deep"))->setExpanded(true);
    ide._tree_item(p.path("originals"))->setExpanded(false);
    p.write("alpha/deep/new.py", "");
    ide.refresh_tree();
    QTreeWidgetItem* deep = ide._tree_item(p.path("alpha/deep"));
    ASSERT_NE(deep, nullptr);
    EXPECT_TRUE(deep->isExpanded());
    EXPECT_EQ(child_texts(deep), (std::vector<std::string>{"    d.txt", "    new.py"}));
    EXPECT_FALSE(ide._tree_item(p.path("originals"))->isExpanded());

    // Selecting a file opens it (the frozen original above opened read-only); a folder does not.
    ASSERT_EQ(ide.tabs.size(), 1u);
    EXPECT_TRUE(ide.tabs[0]->read_only);
    select_in_tree(ide, p.path("Zeta"));
    EXPECT_EQ(ide.tabs.size(), 1u);
    select_in_tree(ide, p.path("alpha/inner.py"));
    ASSERT_EQ(ide.tabs.size(), 2u);
    EXPECT_EQ(ide.tabs[1]->path, p.path("alpha/inner.py"));
}

TEST_F(TreeTest, ContextMenuOffersTheCommandsInOrder) {
    TempProject p;
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    QMenu* m = ide._tree_menu();
    std::vector<std::string> texts;
    for (QAction* a : m->actions()) texts.push_back(a->isSeparator() ? "-" : strip_mnemonic(a->text()).toStdString());
    delete m;
    EXPECT_EQ(texts, (std::vector<std::string>{"New File…", "New Folder…", "Rename…", "Delete", "-", "Make Active  (a)", "-",
                                               "Freeze File (protect in place)", "Unfreeze File", "-",
                                               "Mark as Original (freeze)", "Unfreeze Original…", "Save as Iteration", "-",
                                               "Cut", "Copy", "Paste", "-", "Refresh"}));
}

TEST_F(TreeTest, NewFileAndFolderCheckNamesAndKeepOutOfTheArchive) {
    TempProject p;
    p.write("keep.py", "original text\n");
    p.write("pkg/m.py", "");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan

    // A plain name without extension gets .py, is created empty, shown and opened.
    select_in_tree(ide, p.path("pkg/m.py"));
    auto prompt = answer_next_prompt("util");
    ide._tree_new_file();
    EXPECT_EQ(prompt->title, "New File");
    EXPECT_EQ(prompt->label, "File name:");
    ASSERT_TRUE(p.exists("pkg/util.py")) << "created in the selected file's folder";
    EXPECT_EQ(ide.current_editor()->path, p.path("pkg/util.py"));
    EXPECT_NE(ide._tree_item(p.path("pkg/util.py")), nullptr);

    // Names that could leave the folder are refused with the name check's text.
    for (const char* bad : {"a/b.py", "../x.py", "..hidden", "/tmp/abs.py", "a\\b.py", ".."}) {
        select_in_tree(ide, p.path("keep.py"));
        answer_next_prompt(bad);
        ide._tree_new_file();
        EXPECT_TRUE(console_has(ide, std::string("Refused: '") + bad +
                                         "' is not a plain file name — no separators or '..' (create folders explicitly, rename in place)."))
            << bad;
    }
    EXPECT_FALSE(fs::exists(fs::path(p.root()).parent_path() / "x.py"));
    EXPECT_FALSE(fs::exists("/tmp/abs.py"));

    // An existing file opens unchanged.
    select_in_tree(ide, p.path("keep.py"));
    answer_next_prompt("keep.py");
    ide._tree_new_file();
    EXPECT_EQ(p.read("keep.py"), "original text\n");
    EXPECT_EQ(ide.current_editor()->path, p.path("keep.py"));

    // New folder beside the selection; a second one of the same name is an error.
    answer_next_prompt("lib");
    ide._tree_new_folder();
    EXPECT_TRUE(fs::is_directory(p.path("lib")));
    answer_next_prompt("lib");
    ide._tree_new_folder();
    EXPECT_TRUE(console_has(ide, "File exists"));
    answer_next_prompt("x/y");
    ide._tree_new_folder();
    EXPECT_TRUE(console_has(ide, "Refused: 'x/y' is not a plain folder name"));

    // Nothing is created inside originals/.
    tarvik::project_model::VersionManager(p.root()).mark_original(p.path("keep.py"));
    ide.refresh_tree();
    select_in_tree(ide, p.path("originals/keep.py"));
    ide._tree_new_file();  // refused before any prompt
    ide._tree_new_folder();
    EXPECT_TRUE(console_has(ide, "Refused: originals/ is a frozen archive — nothing may be created or pasted inside it."));
    EXPECT_EQ(std::distance(fs::directory_iterator(p.path("originals")), fs::directory_iterator()), 1) << "only keep.py";
}

TEST_F(TreeTest, RenamingAFolderMovesItsModulesAndRetargetsTabs) {
    TempProject p;
    p.write("pkg/mod.py", "def f():\n    return 1\n");
    p.write("other.py", "");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));
    const std::string id_before = module_rec(p, "pkg/mod.py").value("id", "");
    ASSERT_FALSE(id_before.empty()) << "the open scan registered the module";
    Editor* tab = ide.open_file(p.path("pkg/mod.py"));
    select_in_tree(ide, p.path("pkg/mod.py"));
    ide._tree_make_active();

    select_in_tree(ide, p.path("pkg"));
    auto prompt = answer_next_prompt("lib");
    ide._tree_rename();
    EXPECT_EQ(prompt->title, "Rename");
    EXPECT_EQ(prompt->label, "New name:");
    EXPECT_EQ(prompt->initial, "pkg");
    ASSERT_TRUE(p.exists("lib/mod.py"));
    EXPECT_TRUE(module_rec(p, "pkg/mod.py").is_null());
    EXPECT_EQ(module_rec(p, "lib/mod.py").value("id", ""), id_before) << "the module keeps its designation";
    EXPECT_EQ(tab->path, p.path("lib/mod.py"));
    EXPECT_EQ(load_marks(p.root()).active, "lib/mod.py") << "the active mark moves with its file";
    EXPECT_EQ(ide.notebook()->tabText(ide.notebook()->indexOf(tab)).toStdString(), "(a) mod.py  ×");
    EXPECT_EQ(ide._tree_item(p.path("lib"))->isExpanded(), false);

    // The retargeted tab saves to the new place.
    tab->moveCursor(QTextCursor::End);
    QTest::keyClicks(tab, "x = 2");
    ASSERT_TRUE(ide._save_editor(tab));
    EXPECT_NE(p.read("lib/mod.py").find("x = 2"), std::string::npos);
    EXPECT_FALSE(p.exists("pkg"));

    // An existing target and a bad name are refused; nothing moves.
    select_in_tree(ide, p.path("other.py"));
    answer_next_prompt("lib");
    ide._tree_rename();
    EXPECT_TRUE(console_has(ide, "Refused: lib already exists."));
    answer_next_prompt("../up.py");
    ide._tree_rename();
    EXPECT_TRUE(console_has(ide, "Refused: '../up.py' is not a plain name"));
    EXPECT_TRUE(p.exists("other.py"));

    // A frozen original cannot be renamed.
    tarvik::project_model::VersionManager(p.root()).mark_original(p.path("other.py"));
    ide.refresh_tree();
    select_in_tree(ide, p.path("originals/other.py"));
    ide._tree_rename();  // refused before any prompt
    EXPECT_TRUE(console_has(ide, "Refused: frozen original — use Unfreeze Original… first."));
}

TEST_F(TreeTest, DeletingAFolderRemovesFrozenOriginalsMarksModulesAndClosesTabs) {
    TempProject p;
    p.write("pkg/mod.py", "def f():\n    pass\n");
    p.write("pkg/sub/two.py", "def g():\n    pass\n");
    p.write("keep.py", "");
    // A link inside the deleted folder that points outside it: only the link goes.
    TempProject outside;
    outside.write("precious.txt", "keep me");
    fs::create_directory_symlink(outside.root(), p.path("pkg/link"));
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    tarvik::project_model::VersionManager vm(p.root());
    vm.mark_original(p.path("pkg/mod.py"));
    ide.refresh_tree();

    Editor* dirty = ide.open_file(p.path("pkg/sub/two.py"));
    dirty->moveCursor(QTextCursor::End);
    QTest::keyClicks(dirty, "# edit");
    ASSERT_TRUE(dirty->dirty);

    // The archive folder itself is refused.
    select_in_tree(ide, p.path("originals"));
    ide._tree_delete();
    EXPECT_TRUE(console_has(ide, "Refused: the originals/ archive dir itself cannot be deleted."));

    // A frozen original asks its own question; No keeps it.
    select_in_tree(ide, p.path("originals/pkg/mod.py"));
    auto box = answer_next_box(QMessageBox::No);
    ide._tree_delete();
    EXPECT_EQ(box->title, "Delete");
    EXPECT_EQ(box->text, "'mod.py' is a FROZEN ORIGINAL.\nUnfreeze and move it to the trash?");
    EXPECT_TRUE(p.exists("originals/pkg/mod.py"));

    // The working folder: asked once, naming the open tab's unsaved edits; the tab then closes
    // without a second question.
    select_in_tree(ide, p.path("pkg"));
    box = answer_next_box(QMessageBox::Yes);
    ide._tree_delete();
    EXPECT_EQ(box->text, "Delete pkg? It goes to the trash.\n\nUnsaved edits in two.py will be lost.");
    EXPECT_FALSE(p.exists("pkg"));
    ASSERT_EQ(ide.tabs.size(), 1u) << "only the archive copy's tab (opened by selecting it) stays";
    EXPECT_EQ(ide.tabs[0]->path, p.path("originals/pkg/mod.py"));
    EXPECT_EQ(outside.read("precious.txt"), "keep me");
    EXPECT_TRUE(module_rec(p, "pkg/mod.py").value("deleted", false));
    EXPECT_TRUE(module_rec(p, "pkg/sub/two.py").value("deleted", false));
    EXPECT_FALSE(module_rec(p, "keep.py").value("deleted", true));

    // A folder of the archive holding a frozen original goes too.
    select_in_tree(ide, p.path("originals/pkg"));
    box = answer_next_box(QMessageBox::Yes);
    ide._tree_delete();
    EXPECT_FALSE(p.exists("originals/pkg"));
    EXPECT_TRUE(ide.tabs.empty());
}

TEST_F(TreeTest, CutCopyAndPasteKeepRegistryAndTabsInStep) {
    TempProject p;
    p.write("main.py", "def main():\n    pass\n");
    p.write("a.py", "def a():\n    pass\n");
    p.write("sub/x.txt", "");
    IDE ide(p.root());
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    QGuiApplication::clipboard()->clear();

    // Copy, then paste twice into the same folder: two numbered copies.
    select_in_tree(ide, p.path("main.py"));
    ide._tree_clip("copy");
    EXPECT_TRUE(console_has(ide, "copy: main.py"));
    ide._tree_paste();
    ide._tree_paste();
    EXPECT_EQ(p.read("main (1).py"), "def main():\n    pass\n");
    EXPECT_TRUE(p.exists("main (2).py"));

    // Cut an open file into another folder: the tab, the registry and the clipboard follow.
    const std::string id_a = module_rec(p, "a.py").value("id", "");
    Editor* tab = ide.open_file(p.path("a.py"));
    select_in_tree(ide, p.path("a.py"));
    ide._tree_clip("cut");
    select_in_tree(ide, p.path("sub/x.txt"));
    ide._tree_paste();
    EXPECT_FALSE(p.exists("a.py"));
    ASSERT_TRUE(p.exists("sub/a.py"));
    EXPECT_EQ(tab->path, p.path("sub/a.py"));
    EXPECT_EQ(module_rec(p, "sub/a.py").value("id", ""), id_a);
    EXPECT_TRUE(module_rec(p, "a.py").is_null());
    EXPECT_FALSE(ide.file_clip.has_value());

    // The second paste falls back to the system clipboard: two lines, one quoted.
    TempProject ext;
    const std::string f1 = ext.write("one.txt", "1"), f2 = ext.write("two words.txt", "2");
    QGuiApplication::clipboard()->setText(QString::fromStdString(f1 + "\n  \"" + f2 + "\"  \n/no/such/file\n"));
    select_in_tree(ide, p.path("sub"));
    ide._tree_paste();
    EXPECT_EQ(p.read("sub/one.txt"), "1");
    EXPECT_EQ(p.read("sub/two words.txt"), "2");
    EXPECT_TRUE(fs::exists(f1)) << "the system clipboard is always copied, never moved";

    QGuiApplication::clipboard()->clear();
    ide._tree_paste();
    EXPECT_TRUE(console_has(ide, "Nothing to paste."));

    // A folder cannot be pasted into itself; cutting a frozen original or pasting into the
    // archive is refused.
    select_in_tree(ide, p.path("sub"));
    ide._tree_clip("copy");
    select_in_tree(ide, p.path("sub/x.txt"));
    ide._tree_paste();
    EXPECT_TRUE(console_has(ide, "Paste failed for sub: "));
    tarvik::project_model::VersionManager(p.root()).mark_original(p.path("main.py"));
    ide.refresh_tree();
    select_in_tree(ide, p.path("originals/main.py"));
    ide._tree_clip("cut");
    EXPECT_TRUE(console_has(ide, "Refused: frozen original — use Unfreeze Original… first."));
    ide._tree_paste();
    EXPECT_TRUE(console_has(ide, "Refused: originals/ is a frozen archive"));
    EXPECT_FALSE(p.exists("originals/sub"));
}
