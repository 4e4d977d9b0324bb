// The review dialog of Approve driven like a user: ticks, the reason line, "Apply selected",
// and the file changing or vanishing while the dialog is open.
#include "agents/approve_review.hpp"
#include "agents/approve_target.hpp"
#include "agents/ui/approve_dialog.hpp"
#include "common/json_io.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>

using namespace tarvik;
using namespace tarvik::agents;
using namespace tarvik::agents::ui;

namespace {

// BASE is both the common ancestor and the file first written to disk. PRODUCT keeps helper,
// changes caller to call fresh, adds fresh and changes CONST. So the review holds three rows, and
// caller depends on fresh.
const char* const BASE = "def helper():\n    return 1\n\n\ndef caller():\n    return 1\n\n\nCONST = 1\n";
const char* const PRODUCT =
    "def helper():\n    return 1\n\n\ndef caller():\n    return fresh()\n\n\ndef fresh():\n    return 2\n\n\nCONST = 2\n";

// Wraps a live dialog over a temporary project. It records every write and the last rejection
// list, so each test can check what Apply did without reading dialog internals.
struct Harness {
    tarvik::testing::TempProject project;
    std::vector<std::string> written;
    std::vector<Rejection> rejected;
    std::unique_ptr<ApproveReviewDialog> dialog;

    Harness() {
        project.write("m.py", BASE);
        ReviewSetup s;
        s.name = "m.py";
        // Base, product and disk text, in that order; at setup the disk equals the base, so every
        // change is a plain change and not a conflict.
        s.review = build_review(BASE, PRODUCT, BASE);
        // The reviewer's last verdict on one part, as the engine keeps it in the product record.
        attach_review_parts(s.review, common::Json{{"review_parts", common::Json::array({common::Json{
                                                                        {"chain", "caller"}, {"status", "needs_work"}, {"score", 40}}})}});
        // Reread reads m.py from the project each time it is called, so an edit or deletion made
        // after the dialog opened is seen when Apply runs.
        s.reread = [this] { return read_approve_target(project.root(), "m.py"); };
        // Only the disk text varies on rebuild; base and product stay fixed. A caller edited on
        // disk therefore differs from both sides and becomes a conflict row.
        s.rebuild = [](const std::string& disk) { return build_review(BASE, PRODUCT, disk); };
        // The write goes to disk as well as into the list, so a later reread sees the applied text
        // rather than the stale one.
        s.write = [this](const std::string& text) {
            written.push_back(text);
            project.write("m.py", text);
            return true;
        };
        s.rejected = [this](const std::vector<Rejection>& r) { rejected = r; };
        dialog = std::make_unique<ApproveReviewDialog>(std::move(s));
        dialog->show();
    }
    // Finds the top-level row whose CHAIN column equals the name, or nullptr when no row has it;
    // tests assert on the pointer before using it.
    QTreeWidgetItem* item(const std::string& chain) {
        for (int i = 0; i < dialog->rows()->topLevelItemCount(); ++i)
            if (dialog->rows()->topLevelItem(i)->text(ApproveReviewDialog::CHAIN).toStdString() == chain)
                return dialog->rows()->topLevelItem(i);
        return nullptr;
    }
    void click_apply() { QTest::mouseClick(dialog->apply_button(), Qt::LeftButton); }
    std::string status() const { return dialog->status()->text().toStdString(); }
};

}  // namespace

TEST(ApproveDialog, ShowsRowsAndAppliesTheTickedOnes) {
    Harness h;
    // helper is equal in base and product, so it gets no row.
    ASSERT_EQ(h.dialog->rows()->topLevelItemCount(), 3);
    for (const char* chain : {"caller", "fresh", "CONST"}) {
        ASSERT_TRUE(h.item(chain)) << chain;
        EXPECT_EQ(h.item(chain)->checkState(ApproveReviewDialog::TICK), Qt::Checked);
    }
    // The REVIEW column shows the attached verdict as status and score; a row with no verdict
    // shows an em dash.
    EXPECT_EQ(h.item("caller")->text(ApproveReviewDialog::REVIEW).toStdString(), "needs_work 40");
    EXPECT_EQ(h.item("fresh")->text(ApproveReviewDialog::REVIEW).toStdString(), "\u2014");
    h.dialog->rows()->setCurrentItem(h.item("caller"));
    // Selecting a row fills the diff view with that row's change.
    EXPECT_NE(h.dialog->diff_view()->toPlainText().toStdString().find("+    return fresh()"), std::string::npos);

    // Unticking CONST keeps the disk's CONST = 1, while caller and fresh are written. The reason
    // typed is attached to the one rejection reported.
    h.item("CONST")->setCheckState(ApproveReviewDialog::TICK, Qt::Unchecked);
    QTest::keyClicks(h.dialog->reason_edit(), "the constant is fine");
    h.click_apply();
    ASSERT_EQ(h.written.size(), 1u) << h.status();
    EXPECT_EQ(h.project.read("m.py"),
              "def helper():\n    return 1\n\n\ndef caller():\n    return fresh()\n\n\ndef fresh():\n    return 2\n\n\nCONST = 1\n");
    ASSERT_EQ(h.rejected.size(), 1u);
    EXPECT_EQ(h.rejected[0].chain, "CONST");
    EXPECT_EQ(h.rejected[0].reason, "the constant is fine");
    EXPECT_EQ(h.dialog->result(), QDialog::Accepted);
}

TEST(ApproveDialog, RefusalsWriteNothing) {
    {
        SCOPED_TRACE("a ticked row needs an unticked one");
        Harness h;
        // caller now calls fresh, so applying caller without fresh is refused: nothing is written,
        // the status names the needed row, and the dialog stays open.
        h.item("fresh")->setCheckState(ApproveReviewDialog::TICK, Qt::Unchecked);
        h.click_apply();
        EXPECT_TRUE(h.written.empty());
        EXPECT_NE(h.status().find("needs row 'fresh'"), std::string::npos) << h.status();
        EXPECT_EQ(h.project.read("m.py"), BASE);
        EXPECT_TRUE(h.dialog->isVisible());
    }
    {
        SCOPED_TRACE("the file changed while the review was open: rows rebuilt, the user told");
        Harness h;
        // Changes caller on disk after the review was built, so Apply must notice the drift,
        // rebuild the rows and write nothing.
        h.project.write("m.py", "def helper():\n    return 1\n\n\ndef caller():\n    return 'mine'\n\n\nCONST = 1\n");
        h.click_apply();
        EXPECT_TRUE(h.written.empty());
        EXPECT_NE(h.status().find("changed on disk while the review was open"), std::string::npos) << h.status();
        ASSERT_TRUE(h.item("caller"));
        EXPECT_EQ(h.item("caller")->checkState(ApproveReviewDialog::TICK), Qt::Unchecked);  // now a conflict
        EXPECT_NE(h.item("caller")->text(ApproveReviewDialog::CHANGE).toStdString().find("conflict"), std::string::npos);
        h.dialog->rows()->setCurrentItem(h.item("caller"));
        const std::string shown = h.dialog->diff_view()->toPlainText().toStdString();
        EXPECT_NE(shown.find("ON DISK NOW:\ndef caller():\n    return 'mine'"), std::string::npos) << shown;
        // A second apply goes through against the new text, keeping the user's caller.
        h.item("fresh")->setCheckState(ApproveReviewDialog::TICK, Qt::Checked);
        h.click_apply();
        ASSERT_EQ(h.written.size(), 1u) << h.status();
        EXPECT_NE(h.project.read("m.py").find("return 'mine'"), std::string::npos);
    }
    {
        SCOPED_TRACE("the file was deleted");
        Harness h;
        // With the file gone, the reread finds nothing, and Apply writes nothing and says so.
        std::filesystem::remove(h.project.path("m.py"));
        h.click_apply();
        EXPECT_TRUE(h.written.empty());
        EXPECT_NE(h.status().find("m.py no longer exists on disk"), std::string::npos) << h.status();
    }
}
