// The structure panel on a real registered project: rows, open boxes, jumps, the debounced
// rebuild and gutter, snapshots, Find in File and View designations.json.
#include "gui/gui_support.hpp"
#include "chat_support.hpp"
#include "support/temp_project.hpp"
#include "project_model/designations.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/structure/structure_panel.hpp"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QBrush>
#include <QItemSelectionModel>
#include <QTreeView>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using namespace tarvik::shell;
using tarvik::testing::TempProject;
using tarvik::testing::wait_until;
using tarvik::testing::console_text;

namespace {

const char* const SHAPES =
    "import os\n"
    "\n"
    "class Shape:\n"
    "    def area(self):\n"
    "        return 0\n"
    "\n"
    "    def name(self):\n"
    "        return 's'\n"
    "\n"
    "def helper():\n"
    "    pass\n"
    "\n"
    "if os.name:\n"
    "    def cond():\n"
    "        pass\n";

// Row texts of a panel, depth-first, indented by two blanks per level; a row with children that
// is not expanded is marked "+".
std::vector<std::string> rows_of(const StructurePanel& panel) {
    std::vector<std::string> out;
    const QAbstractItemModel* m = panel.tree()->model();
    std::function<void(const QModelIndex&, int)> walk = [&](const QModelIndex& parent, int depth) {
        for (int i = 0; i < m->rowCount(parent); ++i) {
            const QModelIndex at = m->index(i, 0, parent);
            const bool folded = m->rowCount(at) > 0 && !panel.tree()->isExpanded(at);
            out.push_back(std::string(2 * depth, ' ') + at.data().toString().toStdString() + "|" +
                          at.siblingAtColumn(1).data().toString().toStdString() + (folded ? "+" : ""));
            walk(at, depth + 1);
        }
    };
    walk({}, 0);
    return out;
}

struct StructureTest : ::testing::Test {
    void SetUp() override {
        tarvik::testing::clear_ui_state();
        p.write("shapes.py", SHAPES);
        const char* util = "def zeta():\n    pass\n\ndef alpha():\n    pass\n";
        p.write("util.py", util);
        {
            // Registered in a known order: the start-up scan follows the directory's own order.
            tarvik::project_model::DesignationManager reg(p.root());
            ASSERT_TRUE(reg.sync_module("shapes.py", SHAPES));
            ASSERT_TRUE(reg.sync_module("util.py", util));
        }
        ide = std::make_unique<IDE>(p.root());
        ide->resize(1200, 800);
        ide->show();
        ASSERT_TRUE(wait_until([&] { return !ide->scan_running(); }, 20000));  // the open's scan
        editor = ide->open_file(p.path("shapes.py"));
        ASSERT_NE(editor, nullptr);
    }
    TempProject p;
    std::unique_ptr<IDE> ide;
    Editor* editor = nullptr;

    StructurePanel* panel() { return ide->structure_panel(); }
    std::vector<std::string> rows() { return rows_of(*panel()); }
    QModelIndex row(const std::string& qual, const std::string& rel = "shapes.py") { return panel()->find(rel, qual); }
    void click_box(const std::string& qual) {
        const QModelIndex at = row(qual);
        ASSERT_TRUE(at.isValid()) << qual;
        QTreeView* t = panel()->tree();
        t->scrollTo(at);
        const QRect r = t->visualRect(at.siblingAtColumn(1));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, r.center());
    }
    bool ticked(const std::string& qual) {
        const QModelIndex at = row(qual);
        return at.isValid() && at.siblingAtColumn(1).data().toString() == QString::fromUtf8("\xE2\x98\x91");
    }
};

TEST_F(StructureTest, RowsFollowTheRegistryAndTheBuffer) {
    const std::string name = fs::path(p.root()).filename().string();
    const auto r = rows();
    // Modules by number (shapes.py and util.py were scanned in name order); the active module's
    // entities in source order, the other's by id. The function under `if` has a row too.
    const std::vector<std::string> expected = {
        "P1  " + name + "|",
        "  P1M1  M shapes.py|",
        "    P1M1C1  C Shape|\xE2\x98\x90",
        "      P1M1C1F1  \xC6\x92 area|\xE2\x98\x90",
        "      P1M1C1F2  \xC6\x92 name|\xE2\x98\x90",
        "    P1M1F1  \xC6\x92 helper|\xE2\x98\x90",
        "    P1M1F2  \xC6\x92 cond|\xE2\x98\x90",
        "  P1M2  M util.py|",
        "    P1M2F1  \xC6\x92 zeta|\xE2\x98\x90",
        "    P1M2F2  \xC6\x92 alpha|\xE2\x98\x90",
    };
    EXPECT_EQ(r, expected);
    EXPECT_EQ(row("Shape.name").data(StructurePanel::LINE).toInt(), 7);
    EXPECT_EQ(row("zeta", "util.py").data(StructurePanel::LINE).toInt(), 0);
    EXPECT_EQ(editor->designation_at(14).toStdString(), "P1M1F2");

    // Typing rebuilds after a pause: a syntax error shows its row, the other module stays.
    editor->moveCursor(QTextCursor::End);
    QTest::keyClicks(editor, "def broken(:");
    ASSERT_TRUE(wait_until([&] { return rows().size() > 2 && rows()[2] == "    (syntax error in current source)|"; }));
    // The module's entities still show, without lines, in id order.
    EXPECT_EQ(rows()[3], "    P1M1C1  C Shape|\xE2\x98\x90");
    EXPECT_EQ(rows()[6], "    P1M1F1  \xC6\x92 helper|\xE2\x98\x90");
    EXPECT_EQ(row("helper").data(StructurePanel::LINE).toInt(), 0);
    EXPECT_EQ(rows()[8], "  P1M2  M util.py|");
}

TEST_F(StructureTest, BoxesTickAncestorsAndUntickDescendants) {
    click_box("Shape.area");
    EXPECT_TRUE(ticked("Shape.area"));
    EXPECT_TRUE(ticked("Shape"));
    EXPECT_FALSE(ticked("Shape.name"));
    EXPECT_EQ(row("Shape").data(Qt::ForegroundRole).value<QBrush>().color(), QColor("#6aab73"));
    EXPECT_FALSE(panel()->tree()->selectionModel()->hasSelection());

    click_box("Shape");  // unticking the class unticks its methods
    EXPECT_FALSE(ticked("Shape"));
    EXPECT_FALSE(ticked("Shape.area"));

    click_box("Shape.name");
    click_box("Shape.name");  // unticking the method leaves the class ticked
    EXPECT_TRUE(ticked("Shape"));
    EXPECT_FALSE(ticked("Shape.name"));

    // The states outlive a rebuild caused by another tab.
    ide->open_file(p.path("util.py"));
    ide->notebook()->setCurrentWidget(editor);
    EXPECT_TRUE(ticked("Shape"));
}

TEST_F(StructureTest, SelectingARowJumpsToTheDefinition) {
    panel()->tree()->setCurrentIndex(row("Shape.name"));
    ASSERT_TRUE(wait_until([&] { return editor->textCursor().blockNumber() == 6; }));
    // A row of another module has no line yet: its file opens and the chain is looked up.
    panel()->tree()->setCurrentIndex(row("alpha", "util.py"));
    ASSERT_TRUE(wait_until([&] {
        auto* e = ide->current_editor();
        return e && e->path == p.path("util.py") && e->textCursor().blockNumber() == 3;
    }));
}

TEST_F(StructureTest, GutterAndRowsFollowASave) {
    editor->moveCursor(QTextCursor::End);
    editor->insertPlainText("\ndef added():\n    return 2\n");
    ide->save_file();
    EXPECT_EQ(editor->designation_at(17).toStdString(), "P1M1F3");
    EXPECT_TRUE(row("added").isValid());
}

TEST_F(StructureTest, SnapshotOverviewThenOpen) {
    QTest::mouseClick(panel()->snapshot_button(), Qt::LeftButton);
    const std::string out = console_text(*ide);
    const auto at = out.find("Snapshot \xE2\x86\x92 Snapshots/shapes_overview_");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string rel = out.substr(at + 13, out.find('\n', at) - at - 13);
    EXPECT_NE(p.read(rel).find("  - `def area(self)`  `[P1M1C1F1]`\n"), std::string::npos);
    EXPECT_EQ(p.read(rel).find("cond"), std::string::npos);

    click_box("helper");
    ide->snapshot();
    const std::string out2 = console_text(*ide);
    const auto at2 = out2.find("Snapshot \xE2\x86\x92 Snapshots/shapes_open_");
    ASSERT_NE(at2, std::string::npos) << out2;
    const std::string text = p.read(out2.substr(at2 + 13, out2.find('\n', at2) - at2 - 13));
    EXPECT_NE(text.find("### `def helper()`  `[P1M1F1]`\n```python\ndef helper():\n    pass\n```\n"), std::string::npos);
    EXPECT_NE(text.find("- `class Shape`  `[P1M1C1]`\n  - `def area(self)`"), std::string::npos);

    // Not a Python file: refused.
    ide->open_file(p.write("notes.txt", "x\n"));
    ide->snapshot();
    EXPECT_NE(console_text(*ide).find("Snapshot needs an open, saved Python file."), std::string::npos);
}

// A rebuild reuses the rows of modules it believes unchanged: every way the registry changes
// must still reach the rows, and replaced rows must come back expanded.
TEST(StructurePanelRefill, RowsFollowEveryKindOfRegistryChange) {
    tarvik::testing::clear_ui_state();
    TempProject p;
    const std::string shapes = "class Shape:\n    def area(self):\n        return 0\n";
    tarvik::project_model::DesignationManager reg(p.root());
    ASSERT_TRUE(reg.sync_module("shapes.py", shapes));
    ASSERT_TRUE(reg.sync_module("util.py", "def zeta():\n    pass\n"));
    StructurePanel panel;
    panel.show();
    const std::string top = "P1  " + fs::path(p.root()).filename().string() + "|";
    const std::string box = "\xE2\x98\x90", f = "  \xC6\x92 ";
    auto refill = [&](const std::string& active = "shapes.py") {
        panel.rebuild(&reg, active, active == "shapes.py" ? shapes : std::string());
        return rows_of(panel);
    };
    using Rows = std::vector<std::string>;
    EXPECT_EQ(refill(), (Rows{top, "  P1M1  M shapes.py|", "    P1M1C1  C Shape|" + box, "      P1M1C1F1" + f + "area|" + box,
                             "  P1M2  M util.py|", "    P1M2F1" + f + "zeta|" + box}));

    // A checkpoint save of a module that is not in the editor: a new row.
    ASSERT_TRUE(reg.sync_module("util.py", "def zeta():\n    pass\n\ndef beta():\n    pass\n"));
    EXPECT_EQ(refill(), (Rows{top, "  P1M1  M shapes.py|", "    P1M1C1  C Shape|" + box, "      P1M1C1F1" + f + "area|" + box,
                             "  P1M2  M util.py|", "    P1M2F1" + f + "zeta|" + box, "    P1M2F2" + f + "beta|" + box}));

    // A changed body: the same rows with a new revision.
    ASSERT_TRUE(reg.sync_module("util.py", "def zeta():\n    return 1\n\ndef beta():\n    pass\n"));
    EXPECT_EQ(refill()[5], "    P1M2F1(a)" + f + "zeta|" + box);

    // Changes of the whole registry made in place, without a write: a record, the project id.
    reg.update([](tarvik::common::Json& d) {
        d["modules"]["util.py"]["functions"]["beta"]["id"] = "F7";
        return false;
    });
    EXPECT_EQ(refill()[6], "    P1M2F7" + f + "beta|" + box);
    reg.update([](tarvik::common::Json& d) {
        d["project"]["id"] = "P2";
        return false;
    });
    const Rows whole = refill();
    EXPECT_EQ(whole[1], "  P2M1  M shapes.py|");
    EXPECT_EQ(whole[3], "      P2M1C1F1" + f + "area|" + box);
    EXPECT_EQ(whole[6], "    P2M2F7" + f + "beta|" + box);

    // Another tab: shapes.py loses its lines, util.py has none to gain; a box ticked meanwhile.
    panel.toggle("util.py", "zeta");
    const Rows other = refill("util.py");
    EXPECT_EQ(other[5], "    P2M2F1(a)" + f + "zeta|\xE2\x98\x91");
    EXPECT_EQ(panel.find("shapes.py", "Shape.area").data(StructurePanel::LINE).toInt(), 0);
    EXPECT_EQ(refill()[3], "      P2M1C1F1" + f + "area|" + box);
    EXPECT_EQ(panel.find("shapes.py", "Shape.area").data(StructurePanel::LINE).toInt(), 2);

    // Another project: nothing of the old one's rows is kept.
    TempProject q;
    tarvik::project_model::DesignationManager other_reg(q.root());
    ASSERT_TRUE(other_reg.sync_module("solo.py", "def only():\n    pass\n"));
    panel.rebuild(&other_reg, "", "");
    EXPECT_EQ(rows_of(panel), (Rows{"P1  " + fs::path(q.root()).filename().string() + "|", "  P1M1  M solo.py|",
                                    "    P1M1F1" + f + "only|" + box}));
}

TEST_F(StructureTest, FindAgainAndNotFound) {
    editor->setTextCursor(QTextCursor(editor->document()));
    tarvik::testing::act_on_next_modal<QInputDialog>([](QInputDialog* d) {
        d->setTextValue("RETURN");
        d->accept();
    });
    ide->find_in_editor();
    EXPECT_EQ(editor->textCursor().selectedText(), "return");
    EXPECT_EQ(editor->textCursor().blockNumber(), 4);
    ide->find_in_editor(true);
    EXPECT_EQ(editor->textCursor().blockNumber(), 7);
    ide->find_in_editor(true);  // wraps to the start
    EXPECT_EQ(editor->textCursor().blockNumber(), 4);

    tarvik::testing::act_on_next_modal<QInputDialog>([](QInputDialog* d) {
        d->setTextValue("nowhere");
        d->accept();
    });
    ide->find_in_editor();
    EXPECT_EQ(editor->textCursor().selectedText(), "return");
    EXPECT_NE(console_text(*ide).find("'nowhere' not found"), std::string::npos);
}

TEST_F(StructureTest, ViewDesignationsOpensTheRegistry) {
    fs::remove(p.path("designations.json"));
    ide->menu_action("View designations.json")->trigger();
    ASSERT_TRUE(p.exists("designations.json"));
    ASSERT_NE(ide->current_editor(), nullptr);
    EXPECT_EQ(ide->current_editor()->path, p.path("designations.json"));
    EXPECT_FALSE(ide->current_editor()->read_only);
}

}  // namespace

TEST(StructurePanelRefill, NestedAndOddRecordsShowWhatTheyHold) {
    tarvik::testing::clear_ui_state();
    TempProject p;
    const std::string deep = "class Outer:\n    class Mid:\n        def leaf(self):\n            pass\n\n"
                             "def gone():\n    pass\n\ndef odd():\n    pass\n";
    tarvik::project_model::DesignationManager reg(p.root());
    ASSERT_TRUE(reg.sync_module("deep.py", deep));
    // Records a hand edit could leave: an entry that is not a record, a bucket that is not a
    // map, a deleted entry, an entry without an id.
    reg.update([](tarvik::common::Json& d) {
        auto& fns = d["modules"]["deep.py"]["functions"];
        fns["gone"]["deleted"] = true;
        fns["odd"].erase("id");
        fns["text"] = "not a record";
        d["modules"]["deep.py"]["classes"]["Outer"]["functions"] = tarvik::common::Json::array();
        return false;
    });
    StructurePanel panel;
    panel.show();
    panel.rebuild(&reg, "deep.py", deep);
    const std::string box = "\xE2\x98\x90", f = "  \xC6\x92 ";
    using Rows = std::vector<std::string>;
    EXPECT_EQ(rows_of(panel), (Rows{"P1  " + fs::path(p.root()).filename().string() + "|", "  P1M1  M deep.py|",
                                    "    P1M1C1  C Outer|" + box, "      P1M1C1C1  C Mid|" + box,
                                    "        P1M1C1C1F1" + f + "leaf|" + box, "    P1M1" + f + "odd|" + box}));
    const QModelIndex leaf = panel.find("deep.py", "Outer.Mid.leaf");
    ASSERT_TRUE(leaf.isValid());
    EXPECT_EQ(leaf.data(StructurePanel::QUAL).toString(), "Outer.Mid.leaf");
    EXPECT_EQ(leaf.data(StructurePanel::LINE).toInt(), 3);
    EXPECT_EQ(leaf.parent().data(StructurePanel::QUAL).toString(), "Outer.Mid");
    using Chains = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(panel.shown_chains(),
              (Chains{{"deep.py", "Outer"}, {"deep.py", "Outer.Mid"}, {"deep.py", "Outer.Mid.leaf"}, {"deep.py", "odd"}}));
    // Ticking the middle ticks its ancestor and its descendant, nothing beside them.
    panel.toggle("deep.py", "Outer.Mid");
    panel.rebuild(&reg, "deep.py", deep);
    EXPECT_TRUE(panel.any_open("deep.py", (fs::path(p.root()) / "deep.py").string()));
    const std::string on = "\xE2\x98\x91";
    for (const char* chain : {"Outer", "Outer.Mid", "Outer.Mid.leaf"})
        EXPECT_EQ(panel.find("deep.py", chain).siblingAtColumn(1).data().toString().toStdString(), on) << chain;
    EXPECT_EQ(panel.find("deep.py", "odd").siblingAtColumn(1).data().toString().toStdString(), box);
}
