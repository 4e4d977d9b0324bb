// The Verify tab driven as a user drives it, against the fake provider.
#include "verify/ui/verify_tab.hpp"

#include "common/text.hpp"
#include "support/fake_provider.hpp"
#include "gui/gui_support.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/shell/project_session.hpp"
#include "verify/verify_fixture.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tarvik {
namespace {

using common::Json;
using testing::FakeProvider;
using testing::FakeReply;
using testing::TempProject;
using verify::VerifyTab;

// Each test gets its own fake provider and temporary project; cfg is a member, so the hook returns
// whatever make_tab last stored.
class VerifyTabTest : public ::testing::Test {
protected:
    void SetUp() override { fake.start(); }

    std::unique_ptr<VerifyTab> make_tab() {
        cfg = fake.config_for("custom");
        // The hooks supply the project root and provider config on demand; the third hook is left
        // null.
        return std::make_unique<VerifyTab>(
            verify::VerifyHooks{[this] { return project.root(); }, [this] { return cfg; }, nullptr});
    }

    static std::string text(const QLabel* l) { return l->text().toStdString(); }
    static std::string text(const QPlainTextEdit* t) { return t->toPlainText().toStdString(); }

    int report_files() const {
        int n = 0;
        std::error_code ec;
        // With an error code, a missing verification folder counts as zero reports instead of
        // throwing.
        for (const auto& e : fs::directory_iterator(project.path("agents/verification"), ec))
            n += common::starts_with(e.path().filename().string(), "project_");
        return n;
    }

    FakeProvider fake;
    TempProject project;
    Json cfg;
};

TEST_F(VerifyTabTest, WithoutMissionTheTabSaysSoAndRefusesWithoutAsking) {
    auto tab = make_tab();
    EXPECT_EQ(text(tab->state_label()), "Mission: missing \xc2\xb7 modules: 0 \xc2\xb7 evolution entries: 0");
    EXPECT_EQ(text(tab->aggregated_box()), "Confirm instructions_mission.md in Planning first.");
    EXPECT_EQ(text(tab->score_label()), "Not checked");

    // Cancel is queued, yet no box opens: the refusal comes before any confirmation.
    auto box = testing::answer_next_box(QMessageBox::Cancel);
    tab->run_button()->click();
    QTest::qWait(50);
    EXPECT_FALSE(box->shown);
    EXPECT_EQ(text(tab->log_box()), "Confirm agents/instructions_mission.md in Planning before verification.");

    // A mission but nothing registered: the other refusal.
    project.write("agents/instructions_mission.md", "# M\n");
    tab->run_button()->click();
    QTest::qWait(50);
    EXPECT_FALSE(box->shown);
    // The log keeps the earlier refusal, so only its end is compared.
    EXPECT_TRUE(common::ends_with(text(tab->log_box()), "\nNo registered project source is available."));
    // Neither refusal reached the provider.
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(VerifyTabTest, ConfirmedCheckShowsBusyThenReportAndKeepsItOnRefresh) {
    testing::make_verify_project(project);
    auto tab = make_tab();
    // Two modules and one evolution entry; before any check the aggregated box shows the mission
    // itself.
    EXPECT_EQ(text(tab->state_label()), "Mission: ready \xc2\xb7 modules: 2 \xc2\xb7 evolution entries: 1");
    EXPECT_EQ(text(tab->aggregated_box()), "# Mission\n\nA counter with add() and reset().");

    // The reply is held back 400 ms so the busy state can be seen before it arrives; the second
    // check has no id and verdict "missing".
    fake.push(FakeReply::reply(testing::reply_text(
                                   Json::array({Json{{"id", "R1"}, {"requirement", "add"}, {"verdict", "correct"},
                                                     {"evidence", "counter.py: add"}},
                                                Json{{"requirement", "reset"}, {"verdict", "missing"}}}),
                                   "reset is absent"))
                  .after(400ms));
    auto box = testing::answer_next_box(QMessageBox::Ok);
    tab->run_button()->click();
    ASSERT_TRUE(box->shown);
    EXPECT_EQ(box->title, "Confirm final verification API call");
    // "(none)" because config_for was given no key variable here.
    EXPECT_EQ(box->text,
              "The default/main model will receive the canonical mission, recorded scope changes, and registered "
              "project source.\n\nProvider: custom\nModel: fake-model\nEndpoint: " +
                  fake.url_for("custom") + "\nKey environment: (none)");

    EXPECT_TRUE(tab->busy());
    EXPECT_FALSE(tab->run_button()->isEnabled());
    EXPECT_EQ(tab->run_button()->text().toStdString(), "checking\xe2\x80\xa6");
    EXPECT_EQ(text(tab->score_label()), "Checking\xe2\x80\xa6");
    tab->run_button()->click();  // ignored while busy
    ASSERT_TRUE(testing::wait_until([&] { return !tab->busy(); }, 10000));

    // One request despite the second click.
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(tab->run_button()->text().toStdString(), VerifyTab::RUN_TEXT);
    EXPECT_TRUE(tab->run_button()->isEnabled());
    // One correct of two checks gives 50%.
    EXPECT_EQ(text(tab->score_label()), "50% correct");
    EXPECT_NE(tab->score_label()->styleSheet().indexOf("#f0a732"), -1) << "amber with an incorrect check";
    EXPECT_EQ(text(tab->count_label(0)), "Correct: 1");
    EXPECT_EQ(text(tab->count_label(1)), "Incorrect: 1");
    EXPECT_EQ(text(tab->count_label(2)), "Uncertain: 0");
    ASSERT_EQ(tab->findings()->topLevelItemCount(), 2);
    const QTreeWidgetItem* second = tab->findings()->topLevelItem(1);
    // The id-less check was numbered R2 and its "missing" verdict shown as INCORRECT.
    EXPECT_EQ(second->text(0).toStdString(), "R2");
    EXPECT_EQ(second->text(1).toStdString(), "INCORRECT");
    EXPECT_EQ(second->text(2).toStdString(), "reset");
    EXPECT_EQ(second->foreground(2).color(), QColor("#f75464"));
    EXPECT_EQ(tab->findings()->topLevelItem(0)->foreground(0).color(), QColor("#6aab73"));
    EXPECT_EQ(text(tab->summary_box()), "reset is absent");
    // Shown without the trailing newline the saved file gets.
    EXPECT_EQ(text(tab->aggregated_box()), "# Aggregated\n- add\n- reset");
    EXPECT_EQ(text(tab->log_box()),
              "Aggregating intended scope and comparing current code\xe2\x80\xa6\nFinal project comparison completed.");
    EXPECT_EQ(report_files(), 1);

    // A fresh tab over the same project shows the kept report.
    auto again = make_tab();
    EXPECT_EQ(text(again->score_label()), "50% correct");
    EXPECT_EQ(again->findings()->topLevelItemCount(), 2);
}

TEST_F(VerifyTabTest, CancelFailuresAndUnreadableReportsLeaveTheEarlierReportShown) {
    testing::make_verify_project(project);
    auto tab = make_tab();
    {
        auto box = testing::answer_next_box(QMessageBox::Cancel);
        tab->run_button()->click();
        ASSERT_TRUE(box->shown);
    }
    EXPECT_FALSE(tab->busy());
    // A cancelled confirmation leaves the log empty and sends nothing.
    EXPECT_EQ(text(tab->log_box()), "");
    EXPECT_EQ(fake.request_count(), 0u);

    // Three runs in turn: a success with no summary, a reply with no checks, and an HTTP 403.
    fake.push(FakeReply::reply(testing::reply_text(Json::array({Json{{"verdict", "correct"}}}), "")));
    fake.push(FakeReply::reply(testing::reply_text(Json::array())));
    fake.push(FakeReply::error(403, "Forbidden"));  // never retried
    for (int i = 0; i < 3; ++i) {
        auto box = testing::answer_next_box(QMessageBox::Ok);
        tab->run_button()->click();
        ASSERT_TRUE(testing::wait_until([&] { return !tab->busy(); }, 10000));
        // After the first run's 1 of 1 correct, both failures leave that report on screen.
        EXPECT_EQ(text(tab->score_label()), "100% correct") << "the first report stays on screen, run " << i;
        EXPECT_EQ(text(tab->summary_box()), "No summary was returned.");
    }
    EXPECT_EQ(report_files(), 1);
    const auto log = common::split_lines(text(tab->log_box()));
    // Each run logs a start line and an outcome line, so entries 3 and 5 are the second and third
    // runs' failures.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[3], "Verification failed: the model returned no requirement checks");
    EXPECT_EQ(log[5], "Verification failed: API HTTP 403: Forbidden");

    // Without any report a failure stays visible.
    fs::remove_all(project.path("agents/verification"));
    auto fresh = make_tab();
    fake.push(FakeReply::reply("no json here"));
    auto box = testing::answer_next_box(QMessageBox::Ok);
    fresh->run_button()->click();
    ASSERT_TRUE(testing::wait_until([&] { return !fresh->busy(); }, 10000));
    EXPECT_EQ(text(fresh->score_label()), "Check failed");
    EXPECT_EQ(text(fresh->summary_box()), "Verification failed: the model's reply holds no JSON object");

    // A damaged latest report; refreshing shows a notice instead of the old result.
    project.write("agents/verification/latest_project_report.json", "{\"score\": ");
    fresh->refresh_button()->click();
    EXPECT_EQ(text(fresh->summary_box()), "The saved project report is unreadable. Run the check again.");
}

TEST_F(VerifyTabTest, ClosingDuringACheckAbandonsItWithoutWriting) {
    testing::make_verify_project(project);
    auto tab = make_tab();
    // The reply is held for 5 s; closing must not wait for it.
    fake.push(FakeReply::reply(testing::reply_text(Json::array({Json{{"verdict", "correct"}}}))).after(5000ms));
    auto box = testing::answer_next_box(QMessageBox::Ok);
    tab->run_button()->click();
    // The request has reached the provider before the tab is destroyed.
    ASSERT_TRUE(fake.wait_for_requests(1, 5000ms));
    const auto start = std::chrono::steady_clock::now();
    tab.reset();
    // Destroying the tab returns well before the 5 s reply would arrive.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2000ms);
    // The abandoned check writes no report.
    EXPECT_FALSE(project.exists("agents/verification/latest_project_report.json"));
}

}  // namespace
}  // namespace tarvik

namespace tarvik {
namespace {

TEST(VerifyWindow, MainWindowOpensOneTabOverItsLiveRegistry) {
    testing::clear_ui_state();
    TempProject project;
    testing::make_verify_project(project);
    shell::IDE ide(project.root());
    // Opening the IDE starts a scan; the registry is touched only after it ends.
    ASSERT_TRUE(testing::wait_until([&] { return !ide.scan_running(); }, 20000));  // the open's scan
    {
        // The registry's data is changed under its lock.
        auto lock = ide.session->desig->lock();
        ide.session->desig->data["modules"].erase("main.py");  // in memory only, never saved
    }
    QAction* entry = ide.menu_action("Verify Project\xe2\x80\xa6");
    ASSERT_NE(entry, nullptr);
    // Triggered twice, yet only one tab exists afterwards, as its own window.
    entry->trigger();
    entry->trigger();
    const auto tabs = ide.findChildren<VerifyTab*>();
    ASSERT_EQ(tabs.size(), 1);
    EXPECT_TRUE(tabs[0]->isWindow());
    // One module, not the two saved on disk, so the tab counts from the live in-memory registry.
    EXPECT_EQ(tabs[0]->state_label()->text().toStdString(),
              "Mission: ready \xc2\xb7 modules: 1 \xc2\xb7 evolution entries: 1");
}

}  // namespace
}  // namespace tarvik
