// The start-up scan's worker: held back while the window it belongs to has yet to paint, also
// when the project was opened before the window's first show (as `tarvik PATH` does); started at
// once for a window that is never shown.
#include "tarvik/shell/startup_scan.hpp"

#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <memory>

using namespace tarvik;

namespace {

struct ScanFixture {
    tarvik::testing::TempProject tp;
    std::shared_ptr<project_model::DesignationManager> reg =
        std::make_shared<project_model::DesignationManager>(tp.root());
    int workers = 0;

    shell::StartupScanHost host() {
        shell::StartupScanHost h;
        h.start_worker = [this](std::function<void(std::stop_token)>) { ++workers; };
        h.post_to_ui = [](std::function<void()>) {};
        h.status = [](const QString&) {};
        h.log = [](const std::string&, const std::string&) {};
        h.finished = [](const auto&, const auto&, bool) {};
        return h;
    }
};

}  // namespace

TEST(StartupScan, WaitsForTheFirstPaintOfAWindowShownAfterTheOpen) {
    ScanFixture f;
    QWidget window;
    window.resize(300, 200);
    auto* scan = new shell::StartupScan(&window, f.host());
    scan->start(f.reg);
    window.show();
    // The first turn of the event loop, before the window could have painted.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(f.workers, 0);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.workers == 1; }, 2000));
}

TEST(StartupScan, StartsAtOnceForAWindowThatIsNotShown) {
    ScanFixture f;
    QWidget window;
    auto* scan = new shell::StartupScan(&window, f.host());
    scan->start(f.reg);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(f.workers, 1);
}
