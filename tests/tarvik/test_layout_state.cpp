// Window geometry and pane dividers in ~/.tarvik_ui.json: the "WxH+X+Y" text, the 800 ms
// commit with its maximised and rejected-geometry rules, and sash coordinates converted
// from and to splitter sizes.
#include "common/ui_state.hpp"
#include "gui/gui_support.hpp"
#include "gui/gui_helpers.hpp"
#include "tarvik/shell/pane_layout.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSplitter>
#include <QTest>

using namespace tarvik::shell;
using tarvik::common::Json;
using tarvik::common::UIState;

// Each case goes through parse_geometry. A rejected text must give no value. An accepted one
// leaves unset any part it lacks: "+30+40" has a position but no size, "=640x480" a size but no
// position. "0x600", "800x" and "800x600+1" are refused.
TEST(Geometry, ParsesTheStoredForms) {
    struct Case {
        const char* text;
        bool ok;
        // value_or(-1) below turns an unset part into -1, so -1 here means that part is absent.
        // For rejected cases these numbers are never read.
        int w, h, x, y;  // -1: not given
    };
    const Case cases[] = {
        {"1240x800", true, 1240, 800, -1, -1},
        {"800x600+10+20", true, 800, 600, 10, 20},
        {"800x600+-5+-7", true, 800, 600, -5, -7},
        {"+30+40", true, -1, -1, 30, 40},
        {"=640x480", true, 640, 480, -1, -1},
        {"0x600", false, 0, 0, 0, 0},
        {"800x", false, 0, 0, 0, 0},
        {"wide", false, 0, 0, 0, 0},
        {"800x600+1", false, 0, 0, 0, 0},
        {"", false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto g = tarvik::gui::parse_geometry(c.text);
        // ASSERT stops the test if a text is wrongly accepted, so the dereferences below never
        // touch an empty optional.
        ASSERT_EQ(g.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(g->width.value_or(-1), c.w) << c.text;
        EXPECT_EQ(g->height.value_or(-1), c.h) << c.text;
        EXPECT_EQ(g->x.value_or(-1), c.x) << c.text;
        EXPECT_EQ(g->y.value_or(-1), c.y) << c.text;
    }
}

TEST(Geometry, PersistRestoresCommitsAndSkipsMaximised) {
    tarvik::testing::clear_ui_state();
    UIState store;
    store.set("w.geo", "500x300+40+50");
    QWidget window;
    // The stored "500x300+40+50" wins over the "1240x800" default, so size and position are set
    // before the window is shown.
    tarvik::gui::persist_geometry(&window, store, "w.geo", "1240x800");
    EXPECT_EQ(window.size(), QSize(500, 300));
    EXPECT_EQ(window.pos(), QPoint(40, 50));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    window.resize(520, 310);
    window.move(60, 70);
    // Nothing before the 800 ms pause, the new geometry after it, on disk as well.
    QTest::qWait(300);
    // At 300 ms, inside the 800 ms pause, the store must still hold the old text.
    EXPECT_EQ(store.get("w.geo"), "500x300+40+50");
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return store.get("w.geo") == "520x310+60+70"; }));
    // A fresh UIState reads the file again, so this checks that the commit reached disk and not
    // only the in-memory store.
    EXPECT_EQ(UIState().get("w.geo"), "520x310+60+70");

    // A maximised window keeps the last normal geometry.
    window.showMaximized();
    // 1200 ms is well past the 800 ms pause, so a commit of the maximised geometry would already
    // have landed.
    QTest::qWait(1200);
    EXPECT_EQ(store.get("w.geo"), "520x310+60+70");
}

TEST(Geometry, RejectedTextIsIgnoredThenOverwritten) {
    tarvik::testing::clear_ui_state();
    UIState store;
    store.set("w.geo", "huge");
    QWidget window;
    window.resize(333, 222);
    // "huge" is rejected by parsing, and the default is not used in its place, so the 333x222 set
    // beforehand survives.
    tarvik::gui::persist_geometry(&window, store, "w.geo", "1240x800");
    EXPECT_EQ(window.size(), QSize(333, 222)) << "neither the bad text nor the default is applied";
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.resize(340, 230);
    // Only the "340x230+" prefix is compared; the position part is not checked.
    ASSERT_TRUE(tarvik::testing::wait_until([&] {
        const Json v = store.get("w.geo");
        return v.is_string() && v.get<std::string>().rfind("340x230+", 0) == 0;
    }));

    // With nothing stored the default applies.
    UIState empty("/nonexistent/ui.json");
    QWidget other;
    tarvik::gui::persist_geometry(&other, empty, "k", "640x480");
    EXPECT_EQ(other.size(), QSize(640, 480));
}

// Each sash sits at the sum of the panes before it plus one handle per gap. {300,200,100} with
// handle 5 gives 300 and 300+5+200=505. Going back, the last pane gets 610-505-5=100.
TEST(Sashes, PositionsAndSizesConvertBothWays) {
    EXPECT_EQ(positions_from_sizes({330, 905}, 5), (std::vector<int>{330}));
    EXPECT_EQ(positions_from_sizes({300, 200, 100}, 5), (std::vector<int>{300, 505}));
    EXPECT_EQ(sizes_from_positions({300, 505}, 5, 610), (std::vector<int>{300, 200, 100}));
    // The total is every size plus one handle per gap. {7} has no sash and a total of 7.
    for (const std::vector<int>& sizes : {std::vector<int>{10, 20, 30, 40}, std::vector<int>{0, 5}, std::vector<int>{7}}) {
        int total = 0;
        for (int s : sizes) total += s;
        total += 5 * int(sizes.size() - 1);
        EXPECT_EQ(sizes_from_positions(positions_from_sizes(sizes, 5), 5, total), sizes);
    }
}

TEST(Sashes, SplitterRoundTripSkipsBadEntriesAndHiddenPanes) {
    QSplitter split(Qt::Horizontal);
    split.setHandleWidth(5);
    auto* a = new QLabel("a");
    auto* b = new QLabel("b");
    auto* c = new QLabel("c");
    for (QLabel* l : {a, b, c}) {
        l->setMinimumWidth(50);
        split.addWidget(l);
    }
    split.resize(800, 200);
    split.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&split));

    // On an 800-wide splitter with 5-pixel handles, sashes at 200 and 500 give panes of 200,
    // 500-205=295 and 800-505=295.
    place_sashes(&split, Json::parse("[[200, 0], [500, 0]]"));
    EXPECT_EQ(sash_coords(&split), Json::parse("[[200, 0], [500, 0]]"));
    EXPECT_EQ(split.sizes(), (QList<int>{200, 295, 295}));

    // A malformed first entry leaves that divider in place; the second still moves.
    place_sashes(&split, Json::parse("[\"x\", [600, 0]]"));
    EXPECT_EQ(sash_coords(&split), Json::parse("[[200, 0], [600, 0]]"));
    // Entries beyond the dividers are ignored; minimum sizes win.
    place_sashes(&split, Json::parse("[[10, 0], [400, 0], [700, 0]]"));
    EXPECT_EQ(sash_coords(&split)[0], Json::parse("[50, 0]"));

    // A hidden pane has no divider.
    c->hide();
    QApplication::processEvents();
    EXPECT_EQ(sash_coords(&split).size(), 1u);

    QSplitter vert(Qt::Vertical);
    vert.setHandleWidth(5);
    vert.addWidget(new QLabel("top"));
    vert.addWidget(new QLabel("bottom"));
    vert.resize(100, 400);
    vert.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&vert));
    // In a vertical splitter the position is the second coordinate, and the first stays 0.
    place_sashes(&vert, Json::parse("[[0, 150]]"));
    EXPECT_EQ(sash_coords(&vert), Json::parse("[[0, 150]]"));
}
