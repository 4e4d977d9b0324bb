// The main window at the smallest supported size and at the default one, with the chat pane
// open: the console's control row and the chat pane keep every label whole and nothing on top
// of anything, the chat's divider can still be dragged wider, the console's divider stops where
// the wrapped row is still whole, and the chat strip is readable.
#include "gui/gui_support.hpp"
#include "support/temp_project.hpp"
#include "tarvik/shell/ide.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSplitter>
#include <QTest>

#include <cmath>
#include <vector>

using namespace tarvik::shell;
using tarvik::testing::TempProject;

namespace {

// The controls inside `area` that show a label or take input, with their rectangles in area's
// coordinates.
std::vector<std::pair<QWidget*, QRect>> controls_of(QWidget* area) {
    std::vector<std::pair<QWidget*, QRect>> out;
    for (QWidget* w : area->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QLabel*>(w) || qobject_cast<QAbstractButton*>(w) ||
                             qobject_cast<QComboBox*>(w) ||
                             (qobject_cast<QLineEdit*>(w) && !qobject_cast<QComboBox*>(w->parentWidget()));
        if (!control || !w->isVisible()) continue;
        out.emplace_back(w, QRect(w->mapTo(area, QPoint(0, 0)), w->size()));
    }
    return out;
}

std::string name_of(const QWidget* w) {
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return "button '" + b->text().toStdString() + "'";
    if (auto* l = qobject_cast<const QLabel*>(w)) return "label '" + l->text().toStdString() + "'";
    return w->metaObject()->className();
}

// Every label whole (no narrower than it needs), inside the area, and no two controls overlapping.
void expect_fits(QWidget* area) {
    const auto controls = controls_of(area);
    ASSERT_FALSE(controls.empty());
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto& [w, r] = controls[i];
        // A combo box elides its text by design; labels and buttons must show theirs whole.
        if (!qobject_cast<QComboBox*>(w)) EXPECT_GE(w->width(), w->minimumSizeHint().width()) << name_of(w) << " is cut";
        EXPECT_TRUE(area->rect().contains(r)) << name_of(w) << " reaches out of its pane: " << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << " in " << area->width() << "x" << area->height();
        for (std::size_t j = i + 1; j < controls.size(); ++j) {
            const auto& [v, q] = controls[j];
            if (w->isAncestorOf(v) || v->isAncestorOf(w)) continue;
            EXPECT_FALSE(r.intersects(q)) << name_of(w) << " overlaps " << name_of(v);
        }
    }
}

double luminance(const QColor& c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace

TEST(WindowFit, ControlRowAndChatPaneFitWithTheChatOpenAndItsDividerMoves) {
    TempProject p;
    p.write("app.py", "print(1)\n");
    for (const QSize size : {QSize(1000, 700), QSize(1240, 800)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        tarvik::testing::clear_ui_state();
        IDE ide(p.root());
        ide.resize(size);
        ide.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&ide));
        QTest::qWait(200);  // the scheduled layout restore has run
        ide._toggle_chat();
        QTest::qWait(100);
        auto* row = ide.findChild<QWidget*>("control_row");
        ASSERT_TRUE(row);
        expect_fits(row);
        expect_fits(ide.chat_pane());

        // Dragging the chat's divider to the left widens the chat by as much; the console's row
        // wraps instead of holding it back.
        const int drag = size.width() <= 1000 ? 60 : 120;
        QSplitter* outer = ide.pane("outer");
        QList<int> sizes = outer->sizes();
        const int chat_before = sizes[2];
        sizes[1] -= drag;
        sizes[2] += drag;
        outer->setSizes(sizes);
        QTest::qWait(100);  // the wrapped row's new height reaches the pane below it
        EXPECT_GE(outer->sizes()[2], chat_before + drag);
        expect_fits(ide.chat_pane());
        expect_fits(row);

        // The console's divider pushed as far down as it goes: it stops where the wrapped row
        // is still whole above the console.
        QSplitter* right = ide.pane("right");
        QList<int> heights = right->sizes();
        heights[0] += heights[1];
        heights[1] = 0;
        right->setSizes(heights);
        QTest::qWait(100);
        expect_fits(row);
    }
}

TEST(WindowFit, TheChatStripIsReadable) {
    tarvik::testing::clear_ui_state();
    IDE ide;
    auto* label = ide.findChild<QLabel*>("chat_strip_label");
    ASSERT_TRUE(label);
    const QColor text = label->palette().color(QPalette::WindowText);
    const QColor ground = label->parentWidget()->palette().color(QPalette::Window);
    // The usual threshold for normal-sized text.
    EXPECT_GE(contrast(text, ground), 4.5) << text.name().toStdString() << " on " << ground.name().toStdString();
}
