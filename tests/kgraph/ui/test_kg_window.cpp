// The Knowledge Graph window driven as a user would: opening, dragging and the arrangement
// kept across openings, zoom, snapshots, the mappings pane and generation against the fake
// provider.
#include "common/ui_state.hpp"
#include "kgraph/drawing.hpp"
#include "kgraph/ui/kg_drag.hpp"
#include "kgraph/ui/kg_persistence.hpp"
#include "kgraph/ui/kg_scene.hpp"
#include "kgraph/ui/kg_view.hpp"
#include "kgraph/ui/kg_window.hpp"
#include "kgraph/ui/mappings_pane.hpp"
#include "project_model/designations.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_project.hpp"
#include "gui/gui_support.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QScrollBar>
#include <QElapsedTimer>
#include <QClipboard>
#include <QGraphicsLineItem>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::kgraph::ui {
namespace {

using testing::FakeProvider;
using testing::FakeReply;
using testing::wait_until;

// lib.py: class Store with three methods and a module function; app.py uses both.
struct GraphProject {
    testing::TempProject tp;
    std::shared_ptr<project_model::DesignationManager> reg;
    // Declared after tp because members are built in declaration order and this initialiser reads
    // tp.root(). Keeping the UI state file inside the temporary project means each GraphProject
    // has its own.
    common::UIState ui{(fs::path(tp.root()) / "ui.json").string()};

    // Each file is written first and then synced from the text just read back. The registry is
    // given contents, not paths, so it still lists app.py after that file is deleted later.
    GraphProject() {
        tp.write("lib.py",
                 "class Store:\n    def get(self):\n        pass\n    def put(self):\n        pass\n"
                 "    def drop(self):\n        pass\n\ndef helper():\n    pass\n");
        tp.write("app.py", "import lib\n\ndef main():\n    lib.helper()\n    s = lib.Store()\n    s.get()\n");
        reg = std::make_shared<project_model::DesignationManager>(tp.root());
        reg->sync_module("lib.py", tp.read("lib.py"));
        reg->sync_module("app.py", tp.read("app.py"));
    }

    // The window is created with no parent and shown at a fixed 1000 by 820, so pixel drags and
    // fit checks see the same viewport each time. Left empty, cfg and chat give the unwired window
    // that the generation test expects. The QPointer lets close() confirm the window was
    // destroyed.
    QPointer<KGWindow> open(std::optional<common::Json> cfg = std::nullopt, ChatStarter chat = {}) {
        auto* w = new KGWindow(nullptr, tp.root(), reg, nullptr, std::move(cfg), std::move(chat), &ui);
        w->resize(1000, 820);
        w->show();
        // Waiting for exposure gives the viewport real geometry before any mapFromScene, grab or
        // synthetic mouse event.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
        return w;
    }
    // The arrangement as a fresh computation gives it.
    std::map<std::string, Point> computed() const {
        // This runs the same path a fresh window takes: a graph from the registry snapshot, edges
        // read from the sources under the root, then the layout. Tests compare against it whenever
        // no saved arrangement applies.
        const Graph g = build_graph(reg->snapshot());
        const EdgeSet e = analyze_edges(tp.root(), g);
        return compute_layout(g, &e).positions;
    }
};

// The final check expects closing to schedule the window's deletion. Sending the posted
// DeferredDelete events runs that deletion now, so whatever the window saves when it is destroyed
// is on disk before the caller looks. A pointer that is already null is left alone.
void close(QPointer<KGWindow>& w) {
    if (!w) return;
    w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(w.isNull());
}

void send(QWidget* viewport, QEvent::Type type, QPoint p, Qt::MouseButtons buttons) {
    // Qt expects a move to name no single button, while press and release name the left one.
    // `buttons` is what is held afterwards, so a release passes NoButton.
    const Qt::MouseButton b = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, QPointF(p), viewport->mapToGlobal(QPointF(p)), b, buttons, Qt::NoModifier);
    // sendEvent delivers the event synchronously, so its effects have landed by the time send
    // returns.
    QApplication::sendEvent(viewport, &e);
}

// Press at a scene point, move by `by` viewport pixels in two steps, release.
void drag(KGWindow* w, Point from, QPoint by) {
    // The start is a scene point mapped to a viewport pixel at the current zoom. With `by` of (0,
    // 0) the press and release fall on one spot, and tests use that as a click. For (-25, 15) the
    // first move goes to roughly half of it, QPoint division rounding to whole pixels.
    QWidget* vp = w->view()->viewport();
    const QPoint p = w->view()->mapFromScene(QPointF(from.x, from.y));
    send(vp, QEvent::MouseButtonPress, p, Qt::LeftButton);
    send(vp, QEvent::MouseMove, p + by / 2, Qt::LeftButton);
    send(vp, QEvent::MouseMove, p + by, Qt::LeftButton);
    send(vp, QEvent::MouseButtonRelease, p + by, Qt::NoButton);
}

Point plus(Point p, double dx, double dy) { return {p.x + dx, p.y + dy}; }

// The walk follows `after` in std::map key order, so the result is sorted. This is why the
// expected lists put Store.drop before Store.get. before.at throws if `after` holds a key that
// `before` lacks, so both maps must cover the same nodes.
std::vector<std::string> moved_keys(const std::map<std::string, Point>& before, const std::map<std::string, Point>& after) {
    std::vector<std::string> out;
    for (const auto& [k, p] : after)
        if (!(before.at(k) == p)) out.push_back(k);
    return out;
}

class KgWindowTest : public ::testing::Test {
protected:
    // Runs before every test in the fixture, so window and divider placement stored by one test
    // cannot reach the next.
    void SetUp() override { testing::clear_ui_state(); }
};

TEST_F(KgWindowTest, OpensWithTitleStatusAndEveryNodeDrawn) {
    GraphProject p;
    auto w = p.open();
    EXPECT_EQ(w->windowTitle().toStdString(), "Knowledge Graph \u2014 " + fs::path(p.tp.root()).filename().string());
    // With both sources present the status shows four links. The same project with app.py removed
    // shows none, so all four come from app.py's source.
    EXPECT_EQ(w->status().toStdString(), "2 modules \u00b7 4 links");
    // Exact equality: with no kg_layout.json the window must place every node where the fresh
    // computation does.
    EXPECT_EQ(w->positions(), p.computed());
    for (const auto& [key, pos] : p.computed()) {
        const SceneNode* n = w->scene_builder()->node(key);
        ASSERT_TRUE(n) << key;
        // Each node's circle item sits exactly at its layout position, so scene coordinates and
        // layout coordinates are the same.
        EXPECT_EQ(n->circle->scenePos(), QPointF(pos.x, pos.y)) << key;
    }
    // One line item for each link counted in the status.
    EXPECT_EQ(w->scene_builder()->lines().size(), 4u);
    EXPECT_FALSE(p.tp.exists("kg_layout.json")) << "opening writes nothing";
    close(w);
    EXPECT_FALSE(p.tp.exists("kg_layout.json")) << "nor does closing without a change";

    // A registered module whose file is gone is still drawn, without the lines its source gave.
    fs::remove(p.tp.path("app.py"));
    // app.py was synced before it was deleted, so the registry still holds it and its nodes.
    w = p.open();
    EXPECT_EQ(w->status().toStdString(), "2 modules \u00b7 0 links");
    EXPECT_TRUE(w->scene_builder()->node("app.py::main"));
    close(w);

    GraphProject empty;
    testing::TempProject nothing;
    // The replacement registry is rooted in an empty project. The window is still opened on
    // empty.tp's root, whose files are unregistered, and must report NO_MODULES.
    empty.reg = std::make_shared<project_model::DesignationManager>(nothing.root());
    auto e = empty.open();
    EXPECT_EQ(e->status().toStdString(), NO_MODULES);
    close(e);
}

TEST_F(KgWindowTest, PressDecidesWhatMoves) {
    GraphProject p;
    const auto c = p.computed();
    // For a class with three methods, class_radius(3) is the offset from the class's centre to its
    // outline. The "class outline" case presses there.
    const double class_r = class_radius(3);
    // The first geometry entry's R is used as lib.py's bubble radius, so the "bubble outline" case
    // presses at its leftmost point.
    const double lib_R = [&] {
        const Graph g = build_graph(p.reg->snapshot());
        return compute_layout(g, nullptr).geometry[0].R;
    }();
    // Sorted order, to match what moved_keys returns.
    const std::vector<std::string> lib_all{"lib.py", "lib.py::Store", "lib.py::Store.drop", "lib.py::Store.get",
                                           "lib.py::Store.put", "lib.py::helper"};
    struct Case {
        const char* what;
        Point at;
        std::vector<std::string> moves;
    };
    // Each case is a press point and the keys expected to move. An outline takes the class or
    // module with everything inside it. A node's own circle takes that node alone. A point outside
    // every bubble takes nothing.
    const std::vector<Case> cases{
        {"class outline", plus(c.at("lib.py::Store"), class_r, 0),
         {"lib.py::Store", "lib.py::Store.drop", "lib.py::Store.get", "lib.py::Store.put"}},
        {"method circle", c.at("lib.py::Store.get"), {"lib.py::Store.get"}},
        {"module function", c.at("lib.py::helper"), {"lib.py::helper"}},
        {"empty inside of a class", c.at("lib.py::Store"), lib_all},
        {"empty inside of a bubble", c.at("lib.py"), lib_all},
        {"bubble outline", plus(c.at("lib.py"), -lib_R, 0), lib_all},
        {"outside every bubble", {20, 20}, {}},
    };
    // Every case opens a fresh window on the same project. The layout file is deleted at the end
    // of each case, so all start from the computed arrangement.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto w = p.open();
        // At full size, as the cases' points were chosen: zoomed out, a name (drawn at its
        // pixel size) may cover the empty inside of a small class.
        w->view()->set_view(1.0, w->view()->centre());
        const auto before = w->positions();
        drag(w, k.at, QPoint(30, 40));
        EXPECT_EQ(moved_keys(before, w->positions()), k.moves);
        // The pointer's 30 by 40 pixels are that distance on the scene at the view's zoom.
        const double dx = 30 / w->view()->zoom(), dy = 40 / w->view()->zoom();
        // At zoom 0.5, for example, each listed key must move by 60 and 80 scene units. Both the
        // stored position and the drawn circle are checked, so the model and the scene must agree.
        for (const std::string& key : k.moves) {
            EXPECT_NEAR(w->positions().at(key).x, before.at(key).x + dx, 1e-6) << key;
            EXPECT_NEAR(w->positions().at(key).y, before.at(key).y + dy, 1e-6) << key;
            const QPointF at = w->scene_builder()->node(key)->circle->scenePos();
            EXPECT_NEAR(at.x(), before.at(key).x + dx, 1e-6) << key;
            EXPECT_NEAR(at.y(), before.at(key).y + dy, 1e-6) << key;
        }
        // Every line runs between its ends' current positions.
        for (const SceneLine& l : w->scene_builder()->lines()) {
            const Point a = w->positions().at(l.source), b = w->positions().at(l.target);
            // Exact equality: each line runs from centre to centre of its two ends, with no offset
            // to the outline.
            EXPECT_EQ(l.line, QLineF(a.x, a.y, b.x, b.y)) << l.source << " -> " << l.target;
        }
        // This is checked before close, so the arrangement must be saved when the drag ends, not
        // when the window closes.
        EXPECT_EQ(p.tp.exists("kg_layout.json"), !k.moves.empty());
        if (!k.moves.empty()) {
            EXPECT_EQ(w->status().toStdString(), "layout saved");
        }
        close(w);
        fs::remove(p.tp.path("kg_layout.json"));
    }
}

TEST_F(KgWindowTest, ClickSelectsANodeShowingItsCardAndLightingItsLines) {
    GraphProject p;
    auto w = p.open();
    // Lists the lit lines as "source -> target", in the order the scene holds them.
    auto lit = [&] {
        std::vector<std::string> out;
        for (const SceneLine& l : w->scene_builder()->lines())
            if (l.highlighted) out.push_back(l.source + " -> " + l.target);
        return out;
    };
    const std::string card = "[P1M1F1] lib.py::Store.get  \u00b7  def get(self)";
    // A press and release on one spot select the method without moving it.
    drag(w, p.computed().at("lib.py::Store.get"), QPoint(0, 0));
    EXPECT_EQ(w->card_text().toStdString(), card);
    // Only lines touching the selected node light up. For Store.get that is the single call from
    // main.
    EXPECT_EQ(lit(), (std::vector<std::string>{"app.py::main -> lib.py::Store.get"}));
    EXPECT_FALSE(p.tp.exists("kg_layout.json")) << "a click moves nothing";

    // Hovering another node shows its card as a tooltip and leaves the clicked one where it is.
    QWidget* vp = w->view()->viewport();
    // Moving with no button held over helper only hovers. The card keeps the clicked node's text.
    send(vp, QEvent::MouseMove, w->view()->mapFromScene(QPointF(p.computed().at("lib.py::helper").x,
                                                                 p.computed().at("lib.py::helper").y)),
         Qt::NoButton);
    EXPECT_EQ(w->card_text().toStdString(), card);
    // A move onto bare canvas near the corner also leaves the card alone.
    send(vp, QEvent::MouseMove, QPoint(1, 1), Qt::NoButton);
    EXPECT_EQ(w->card_text().toStdString(), card);

    // A click on empty canvas clears both the selection and the card.
    drag(w, {20, 20}, QPoint(0, 0));  // empty canvas
    EXPECT_TRUE(lit().empty());
    EXPECT_EQ(w->card_text(), QString());
    close(w);
}

TEST_F(KgWindowTest, ArrangementSurvivesReopeningAndResetReturnsToComputed) {
    GraphProject p;
    auto w = p.open();
    drag(w, p.computed().at("lib.py::Store.put"), QPoint(-25, 15));
    const auto arranged = w->positions();
    close(w);

    // The saved file is read back as JSON. It holds one entry per node plus the view entry under
    // VIEW_KEY.
    const common::Json saved = *common::read_json_file(p.tp.path("kg_layout.json"));
    EXPECT_EQ(saved.size(), arranged.size() + 1) << "every node and the view";
    EXPECT_TRUE(saved.contains(VIEW_KEY));
    // The first 13 characters are the opening brace, a newline, one space and the first key, with
    // its colon and a space.
    EXPECT_EQ(p.tp.read("kg_layout.json").substr(0, 13), "{\n \"lib.py\": ") << "indentation 1, drawing order";

    // A node registered since then keeps its computed place; the rest keep the arrangement.
    p.tp.write("app.py", p.tp.read("app.py") + "\ndef extra():\n    pass\n");
    // Re-syncing adds app.py::extra to the registry. The saved arrangement does not list it.
    p.reg->sync_module("app.py", p.tp.read("app.py"));
    w = p.open();
    for (const auto& [key, pos] : arranged) {
        // Saved positions are compared within 0.05, not exactly, so stored values need not
        // round-trip bit for bit.
        EXPECT_NEAR(w->positions().at(key).x, pos.x, 0.05) << key;
        EXPECT_NEAR(w->positions().at(key).y, pos.y, 0.05) << key;
    }
    // The new node must land exactly where a fresh computation puts it, not somewhere derived from
    // the saved nodes.
    EXPECT_EQ(w->positions().at("app.py::extra"), p.computed().at("app.py::extra"));

    // Reset deletes the file and brings back the computed positions. Closing afterwards must not
    // write it again.
    w->_reset_layout();
    EXPECT_EQ(w->status().toStdString(), "layout reset to computed positions");
    EXPECT_FALSE(p.tp.exists("kg_layout.json"));
    EXPECT_EQ(w->positions(), p.computed());
    close(w);
    EXPECT_FALSE(p.tp.exists("kg_layout.json"));
}

TEST_F(KgWindowTest, DamagedLayoutShowsComputedAndIsSetAsideOnlyWhenTheUserMovesSomething) {
    GraphProject p;
    // Valid JSON, but an array where an object of positions is expected.
    p.tp.write("kg_layout.json", "[\"not an arrangement\"]");
    auto w = p.open();
    EXPECT_NE(w->status().toStdString().find("kg_layout.json unreadable"), std::string::npos);
    EXPECT_EQ(w->positions(), p.computed());
    close(w);
    // Opening and closing without a change must leave the damaged file byte for byte as it was.
    EXPECT_EQ(p.tp.read("kg_layout.json"), "[\"not an arrangement\"]");

    w = p.open();
    // The first real move saves a new arrangement and moves the damaged file aside under a
    // suffixed name.
    drag(w, p.computed().at("lib.py::helper"), QPoint(10, 10));
    EXPECT_NE(w->status().toStdString().find("layout saved (damaged file kept as kg_layout.json.corrupt_"),
              std::string::npos)
        << w->status().toStdString();
    close(w);
    std::vector<std::string> copies;
    for (const auto& e : fs::directory_iterator(p.tp.root()))
        if (e.path().filename().string().rfind("kg_layout.json.corrupt_", 0) == 0) copies.push_back(e.path().filename());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(p.tp.read(copies[0]), "[\"not an arrangement\"]");
    // The new kg_layout.json is a JSON object, the shape of a saved arrangement.
    EXPECT_TRUE(common::read_json_file(p.tp.path("kg_layout.json"))->is_object());
}

TEST_F(KgWindowTest, ZoomIsTheViewsAndIsKeptBesideTheArrangement) {
    GraphProject p;
    auto w = p.open();
    const auto before = w->positions();
    const QPoint at = w->view()->viewport()->rect().center();
    const double z0 = w->view()->zoom();
    w->view()->zoom_step(true, at);
    EXPECT_NEAR(w->view()->zoom(), z0 * 1.1, 1e-9);
    w->view()->zoom_step(false, at);
    EXPECT_NEAR(w->view()->zoom(), z0 * 0.99, 1e-9) << "1.1 and 0.9 are not inverses";
    // Zooming changes only the view. No node position moves.
    EXPECT_EQ(w->positions(), before);

    // Touchpad steps: five fifths of a notch are one notch; a step below a notch still zooms.
    const double z1 = w->view()->zoom();
    // Wheel deltas come in eighths of a degree, and a standard notch is 120. A delta of 24 is
    // therefore a fifth of one.
    w->view()->zoom_wheel(24, at);
    EXPECT_GT(w->view()->zoom(), z1);
    for (int i = 0; i < 4; ++i) w->view()->zoom_wheel(24, at);
    // The five fifths must multiply to exactly the notch factor of 1.1. The partial steps
    // compound, and nothing is lost between them.
    EXPECT_NEAR(w->view()->zoom(), z1 * 1.1, 1e-9);
    for (int i = 0; i < 5; ++i) w->view()->zoom_wheel(-24, at);
    // Five fifths back out give one ×0.9 notch, so the zoom ends at z1 × 0.99.
    EXPECT_NEAR(w->view()->zoom(), z1 * 1.1 * 0.9, 1e-9);

    // Steps are drawn rough until the view has been still for a moment, pans as zooms; then
    // smooth again.
    auto smooth = [&] { return w->view()->renderHints().testFlag(QPainter::Antialiasing); };
    // Pumps events every 5 ms until the view reports settled(), giving up after 5 seconds so a
    // stuck timer cannot hang the test.
    auto settle = [&] {
        QElapsedTimer t;
        t.start();
        while (!w->view()->settled() && t.elapsed() < 5000) {
            QCoreApplication::processEvents();
            QThread::msleep(5);
        }
    };
    EXPECT_FALSE(smooth());
    settle();
    EXPECT_TRUE(smooth());
    QScrollBar* bar = w->view()->horizontalScrollBar();
    // The scroll goes 10 pixels whichever way stays in range. At the maximum a +10 would be
    // clamped to no change, and no pan would happen.
    bar->setValue(bar->value() + (bar->value() < bar->maximum() ? 10 : -10));
    EXPECT_FALSE(smooth()) << "a pan";
    settle();
    EXPECT_TRUE(smooth());

    // Dragging while zoomed moves by the scene distance under the pointer.
    const double z = w->view()->zoom();
    drag(w, before.at("lib.py::helper"), QPoint(0, 100));
    // At zoom 0.5, for example, 100 pixels down must move helper by 200 scene units, within 1.5.
    EXPECT_NEAR(w->positions().at("lib.py::helper").y, before.at("lib.py::helper").y + 100 / z, 1.5);
    // The centre is taken before closing because the window saves the view with the arrangement.
    const QPointF centre = w->view()->centre();
    close(w);

    // The zoom and the place come back with the arrangement.
    const common::Json saved = *common::read_json_file(p.tp.path("kg_layout.json"));
    EXPECT_NEAR(saved[VIEW_KEY]["zoom"].get<double>(), z, 1e-9);
    w = p.open();
    EXPECT_NEAR(w->view()->zoom(), z, 1e-9);
    // Scroll positions are whole pixels: the centre comes back to within one.
    EXPECT_NEAR(w->view()->centre().x(), centre.x(), 1.01 / z);
    EXPECT_NEAR(w->view()->centre().y(), centre.y(), 1.01 / z);
    close(w);
}

TEST_F(KgWindowTest, OpensOnTheWholeGraphAndFitAllReturnsToIt) {
    GraphProject p;
    // Far apart, the two bubbles need a zoom well below full size to be seen together.
    auto arranged = p.computed();
    for (auto& [key, pos] : arranged)
        if (key.rfind("app.py", 0) == 0) pos.x += 6000;
    // This file holds node positions only and no VIEW_KEY entry, so the window chooses its own
    // view and must fit the spread-out graph.
    common::Json j = common::Json::object();
    for (const auto& [key, pos] : arranged) j[key] = common::Json::array({pos.x, pos.y});
    p.tp.write("kg_layout.json", j.dump());

    auto w = p.open();
    QCoreApplication::processEvents();
    // True when every module's drawn circle, mapped to viewport pixels, lies wholly inside the
    // viewport.
    auto all_in_view = [&] {
        const QRect vp = w->view()->viewport()->rect();
        for (const std::string& m : w->scene_builder()->modules()) {
            const SceneNode* n = w->scene_builder()->node(m);
            const QRect r = w->view()->mapFromScene(n->circle->sceneBoundingRect()).boundingRect();
            if (!vp.contains(r)) return false;
        }
        return true;
    };
    EXPECT_LT(w->view()->zoom(), 0.3);
    EXPECT_TRUE(all_in_view());
    // Zoomed in, the far module leaves the view; "Fit all" brings the whole graph back.
    for (int i = 0; i < 10; ++i) w->view()->zoom_step(true, QPoint(5, 5));
    EXPECT_FALSE(all_in_view());
    // The button is found by its text and clicked as a user would.
    for (QPushButton* b : w->findChildren<QPushButton*>())
        if (b->text() == "Fit all") b->click();
    EXPECT_TRUE(all_in_view());

    // A small graph is not blown up beyond full size.
    close(w);
    // Without the file the graph is compact again, and fitting it must stop at FIT_MAX_ZOOM.
    fs::remove(p.tp.path("kg_layout.json"));
    w = p.open();
    EXPECT_LE(w->view()->zoom(), FIT_MAX_ZOOM);
    EXPECT_TRUE(all_in_view());
    close(w);
}

TEST_F(KgWindowTest, LevelOfDetailFollowsTheZoom) {
    GraphProject p;
    auto w = p.open();
    KGScene* s = w->scene_builder();
    const QPointF at = w->view()->centre();
    const double lib_r = s->node("lib.py")->r;
    // Full size: everything, and the names that fit.
    w->view()->set_view(1.0, at);
    EXPECT_TRUE(s->detail_shown("lib.py"));
    EXPECT_TRUE(s->node("lib.py::Store")->circle->isVisible());
    EXPECT_TRUE(s->label_shown("lib.py"));
    ASSERT_FALSE(s->lines().empty());
    for (const SceneLine& l : s->lines())
        if (l.source.rfind("app.py", 0) == 0) EXPECT_TRUE(KGScene::line_shown(l)) << l.source;

    // Zoomed out until the bubble is 20 pixels across: the bubble alone, no lines, no name, and
    // a press inside it drags the module, not something that is not drawn.
    w->view()->set_view(10 / lib_r, at);
    EXPECT_FALSE(s->detail_shown("lib.py"));
    EXPECT_FALSE(s->node("lib.py::Store")->circle->isVisible());
    for (const SceneLine& l : s->lines()) EXPECT_FALSE(KGScene::line_shown(l)) << l.source;
    EXPECT_FALSE(s->label_shown("lib.py")) << "a name wider than its bubble would cover its neighbours";
    const auto before = w->positions();
    drag(w, before.at("lib.py::Store.get"), QPoint(10, 0));
    // The press fell where Store.get is drawn at full size. moved_keys is sorted, so lib.py comes
    // first among the moved keys only if the module itself moved.
    EXPECT_EQ(moved_keys(before, w->positions()).front(), "lib.py");

    // Further out, the bubble is a dot in its colour, drawn with every other dot rather than by
    // its own item; a press a pixel or two beside it still takes the module, and the dot follows.
    w->view()->set_view(2 / lib_r, at);
    EXPECT_TRUE(s->dotted("lib.py"));
    EXPECT_FALSE(s->node("lib.py")->circle->isVisible());
    EXPECT_FALSE(s->label_shown("lib.py"));
    // Modules take palette colours by module index, wrapping around the palette's size.
    const QColor lib_colour(PALETTE[static_cast<std::size_t>(s->node("lib.py")->module) % PALETTE.size()]);
    const QColor canvas(CANVAS_BG);
    auto pixel = [&](Point c) {
        return w->view()->viewport()->grab().toImage().pixelColor(w->view()->mapFromScene(QPointF(c.x, c.y)));
    };
    const auto dotted = w->positions();
    const Point lib = dotted.at("lib.py"), app = dotted.at("app.py");
    EXPECT_EQ(pixel(lib), lib_colour);
    // Beside the dot on the side away from the other module, just outside its two pixels.
    const double away = lib.x < app.x ? -1 : 1, zoom = w->view()->zoom();
    drag(w, plus(lib, away * 4 / zoom, 0), QPoint(0, 30));
    const std::vector<std::string> moved = moved_keys(dotted, w->positions());
    ASSERT_FALSE(moved.empty()) << "a press beside a dot pans instead of taking its module";
    EXPECT_EQ(moved.front(), "lib.py");
    const Point now = w->positions().at("lib.py");
    // Thirty pixels down at this zoom, within one and a half pixels.
    EXPECT_NEAR(now.y - lib.y, 30 / zoom, 1.5 / zoom);
    EXPECT_EQ(pixel(now), lib_colour);
    // The old spot must be back to canvas colour, so the shared dot drawing was redrawn and the
    // dot is not left behind.
    EXPECT_EQ(pixel(lib), canvas) << "the dot is still drawn where it was";

    // Zoomed in again, the contents come back.
    w->view()->set_view(1.0, at);
    EXPECT_FALSE(s->dotted("lib.py"));
    EXPECT_TRUE(s->node("lib.py")->circle->isVisible());
    EXPECT_TRUE(s->detail_shown("lib.py"));
    EXPECT_TRUE(s->node("lib.py::Store")->circle->isVisible());

    // Dragged far from where it was drawn, the bubble is still found and drawn there: the group
    // that gathers it with its neighbours grows with it.
    const Point from = w->positions().at("lib.py");
    const QPoint grip = w->view()->mapFromScene(QPointF(from.x, from.y));
    QWidget* vp = w->view()->viewport();
    // At full size, 5000 pixels are 5000 scene units, far beyond the 1000-pixel-wide window.
    send(vp, QEvent::MouseButtonPress, grip, Qt::LeftButton);
    send(vp, QEvent::MouseMove, grip + QPoint(2500, 0), Qt::LeftButton);
    send(vp, QEvent::MouseMove, grip + QPoint(5000, 0), Qt::LeftButton);
    send(vp, QEvent::MouseButtonRelease, grip + QPoint(5000, 0), Qt::NoButton);
    const Point to = w->positions().at("lib.py");
    ASSERT_NEAR(to.x - from.x, 5000, 1);
    w->view()->set_view(1.0, QPointF(to.x, to.y));
    // The rightmost point of the outline, one radius from the centre. Both the hit test and the
    // grabbed pixel must find the bubble there.
    const QPoint outline = w->view()->mapFromScene(QPointF(to.x + lib_r, to.y));
    EXPECT_EQ(KGScene::key_of(w->view()->node_item_at(outline)), "lib.py");
    EXPECT_NE(w->view()->viewport()->grab().toImage().pixelColor(outline), canvas) << "the outline is not drawn";
    close(w);
}

TEST_F(KgWindowTest, SnapshotWritesPngAndTheSameSvgTheCommandLineDraws) {
    GraphProject p;
    auto w = p.open();
    // The drag makes the window save an arrangement before the snapshot is taken.
    drag(w, p.computed().at("app.py"), QPoint(40, 0));
    close(w);
    w = p.open();  // now drawn from the saved arrangement, as the command line draws it
    w->snapshot();
    const std::string status = w->status().toStdString();
    ASSERT_EQ(status.rfind("snapshot \u2192 Snapshots/kg_", 0), 0u) << status;
    const std::string stem = status.substr(status.find("kg_"), 18);  // kg_YYYYMMDD-HHMMSS
    QImage png(QString::fromStdString(p.tp.path("Snapshots/" + stem + ".png")));
    EXPECT_FALSE(png.isNull());
    // The PNG is a grab of the viewport at device pixels, so its size scales with the device pixel
    // ratio.
    EXPECT_EQ(png.size(), w->view()->viewport()->size() * w->view()->viewport()->devicePixelRatio());

    const Graph g = build_graph(p.reg->snapshot());
    const EdgeSet e = analyze_edges(p.tp.root(), g);
    // The SVG must equal, byte for byte, what drawing_svg makes from a drawing built afresh from
    // the project root, the graph and the edges.
    EXPECT_EQ(p.tp.read("Snapshots/" + stem + ".svg"), drawing_svg(project_drawing(p.tp.root(), g, e)));
    close(w);

    GraphProject blocked;
    // A plain file named Snapshots stops the folder from being created. The status must report
    // that.
    blocked.tp.write("Snapshots", "a file where the folder should be");
    w = blocked.open();
    w->snapshot();
    EXPECT_EQ(w->status().toStdString().rfind("snapshot failed: cannot create the folder Snapshots", 0), 0u)
        << w->status().toStdString();
    close(w);
}

TEST_F(KgWindowTest, WindowSizeAndDividerAreKeptPerUser) {
    // In a height of 700, a stored 400 is kept, 900 comes down to 550 and 100 goes up to 150. In a
    // height of 300, a stored 900 is left as it is.
    for (auto [stored, height, placed] : {std::tuple{900, 700, 550}, {100, 700, 150}, {400, 700, 400}, {900, 300, 900}})
        EXPECT_EQ(place_divider(stored, height), placed) << stored << " in " << height;

    GraphProject p;
    auto w = p.open();
    // Waits long enough for the placement that runs after showing, so it cannot overwrite the
    // sizes set next.
    QTest::qWait(300);  // the delayed placement
    // The top pane gets 300 pixels, and the bottom gets the rest after the handle.
    w->split()->setSizes({300, w->split()->height() - 300 - w->split()->handleWidth()});
    close(w);
    EXPECT_EQ(p.ui.get(SASH_KEY), 300);
    EXPECT_TRUE(p.ui.get(WINDOW_KEY).is_string());
    // changed() is false after close, so the stored divider and window geometry were written to
    // disk.
    EXPECT_FALSE(p.ui.changed()) << "saved to disk";

    w = p.open();
    QTest::qWait(400);
    EXPECT_EQ(w->split()->sizes().front(), 300);
    close(w);
}

// ---- mappings pane ----

TEST_F(KgWindowTest, MappingsPaneEditsCopiesAndExports) {
    testing::TempProject tp;
    MappingsPane pane(tp.root());
    // Clicks the first button with this label. If none has it, the test fails, naming the label.
    auto click = [&](const char* text) {
        for (auto* b : pane.findChildren<QPushButton*>())
            if (b->text() == text) return b->click();
        FAIL() << text;
    };
    std::string said;
    QObject::connect(&pane, &MappingsPane::status, [&](const QString& s) { said = s.toStdString(); });

    pane.functionality_entry()->setText("  routing  ");
    // Both entries carry padding. The stored row for "routing" shows it trimmed away.
    pane.mapping_entry()->setText(" app.py :: route ");
    click("Add / Update");
    pane.functionality_entry()->setText("storage");
    pane.mapping_entry()->setText("db.py :: Store");
    click("Add / Update");
    pane.functionality_entry()->setText("routing");
    // Adding "routing" again replaces its row rather than adding a second one, so the list keeps
    // two rows.
    pane.mapping_entry()->setText("app.py :: dispatch");
    click("Add / Update");
    // A blank name adds nothing, even though the mapping entry still holds text.
    pane.functionality_entry()->setText("   ");
    click("Add / Update");
    ASSERT_EQ(pane.list()->topLevelItemCount(), 2);
    EXPECT_EQ(pane.list()->topLevelItem(0)->text(1).toStdString(), "app.py :: dispatch");
    // Each Add / Update is written to disk at once, as load_mapping_rows reads back the same two
    // rows.
    EXPECT_EQ(load_mapping_rows(tp.root()), (std::vector<MappingRow>{{"routing", "app.py :: dispatch"}, {"storage", "db.py :: Store"}}));

    // Selecting a row fills the entries from it.
    pane.list()->setCurrentItem(pane.list()->topLevelItem(1));
    EXPECT_EQ(pane.functionality_entry()->text().toStdString(), "storage");
    pane.copy_row();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "storage: db.py :: Store");
    EXPECT_EQ(said, "row copied");

    // The format follows the file's extension, whatever its case. The message gives the row count
    // and the file name.
    EXPECT_EQ(pane.export_to(tp.path("m.JSON")), "exported 2 row(s) \u2192 m.JSON");
    EXPECT_EQ(common::parse_json(tp.read("m.JSON")), rows_to_json(pane.store().rows()));
    // The mappings folder does not exist yet. Exporting into it creates it.
    pane.export_to(tp.path("mappings/m.md"));
    EXPECT_EQ(tp.read("mappings/m.md"), mappings_markdown(pane.store().rows()));
    fs::create_directories(tp.path("adir"));
    EXPECT_EQ(pane.export_to(tp.path("adir")).rfind("export failed: ", 0), 0u);

    // Remove deletes the row named in the functionality entry, which is still "storage" from the
    // selection.
    click("Remove");  // the entries still name "storage"
    EXPECT_EQ(pane.list()->topLevelItemCount(), 1);
    EXPECT_EQ(load_mapping_rows(tp.root()).size(), 1u);
}

TEST_F(KgWindowTest, GenerationKeepsEarlierModulesRowsAndNamesTheFailingModule) {
    GraphProject p;
    auto unwired = p.open();
    // Opened with no config and no chat starter, generation stops at once and explains why.
    unwired->_gen_mappings();
    EXPECT_EQ(unwired->status().toStdString(), "API not wired \u2014 open the graph from a current tarvik (needs api_chat)");
    close(unwired);

    FakeProvider fake;
    fake.start();
    // Replies are served in turn: a mappings answer for the first request, then a 403 for the
    // second.
    fake.push_replies({R"({"mappings": [{"functionality": "storage", "mapping": "lib.py :: Store.get, Store.put"}]})"});
    fake.push(FakeReply::error(403, "Forbidden"));
    auto w = p.open(fake.config_for("custom"), common::start_api_chat);
    // Answers the next message box Yes. That box asks to confirm sending and states the module
    // count.
    auto box = testing::answer_next_box(QMessageBox::Yes);
    w->_gen_mappings();
    EXPECT_TRUE(box->shown);
    EXPECT_NE(box->text.find("2 module(s)"), std::string::npos) << box->text;
    ASSERT_TRUE(wait_until([&] { return !w->mappings()->busy(); }, 10000));
    // Only the row from the successful reply is kept. The failure ends the run and names app.py.
    EXPECT_EQ(w->mappings()->store().rows(), (std::vector<MappingRow>{{"storage", "lib.py :: Store.get, Store.put"}}));
    EXPECT_EQ(w->mappings()->list()->topLevelItemCount(), 1);
    EXPECT_EQ(w->status().toStdString().rfind("mapping generation failed: app.py: ", 0), 0u) << w->status().toStdString();
    EXPECT_EQ(load_mapping_rows(p.tp.root()).size(), 1u);

    // Declining the endpoint sends nothing.
    fake.clear_requests();
    box = testing::answer_next_box(QMessageBox::No);
    w->_gen_mappings();
    EXPECT_FALSE(w->mappings()->busy());
    EXPECT_EQ(fake.request_count(), 0u);

    // Stop: the call in flight is abandoned and the run ends.
    fake.push(FakeReply::reply("{}").after(std::chrono::seconds(20)));
    box = testing::answer_next_box(QMessageBox::Yes);
    w->_gen_mappings();
    // Stop is pressed only once the request has really reached the provider.
    ASSERT_TRUE(fake.wait_for_requests(1, std::chrono::seconds(5)));
    for (auto* b : w->findChildren<QPushButton*>())
        if (b->text() == "Stop") b->click();
    ASSERT_TRUE(wait_until([&] { return !w->mappings()->busy(); }, 5000));
    EXPECT_EQ(w->status().toStdString().rfind("mapping generation stopped before lib.py", 0), 0u) << w->status().toStdString();
    // Stopping keeps the row from the earlier run.
    EXPECT_EQ(w->mappings()->store().rows().size(), 1u);
    close(w);
}

}  // namespace
}  // namespace tarvik::kgraph::ui
