// The Agent Workspace inside the main window: the offline demo on a copy of examples/shop, from
// Import Active File to Approve through the checkpoint save.
#include "agents/ui/orchestrator_window.hpp"
#include "agents/ui/product_view.hpp"
#include "common/json_io.hpp"
#include "gui/gui_support.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_project.hpp"
#include "tarvik/shell/ide.hpp"
#include "tree_support.hpp"

#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include <filesystem>

namespace fs = std::filesystem;
using tarvik::common::Json;
using tarvik::shell::IDE;
namespace aui = tarvik::agents::ui;

TEST(AgentWorkspaceInIde, OfflineDemoRunsAndApproveIsACheckpointSave) {
    tarvik::testing::clear_ui_state();
    tarvik::testing::TempProject p;
    tarvik::testing::FakeProvider fake;
    fake.start();
    fake.load_script_file(std::string(TARVIK_EXAMPLES_DIR) + "/fake_llm/run.json");
    // The example project is copied into the temporary root, so the approval below rewrites
    // cart.py and designations.json only in the copy.
    fs::copy(std::string(TARVIK_EXAMPLES_DIR) + "/shop", p.root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    Json spec = tarvik::common::parse_json(p.read("agents/spec.json"));
    // The spec's local agent is pointed at the fake provider, which answers from the script loaded
    // above; the edited spec is written back before the window opens, so the window reads this
    // copy.
    spec["agents"]["local"]["base_url"] = fake.url_for("custom");
    spec["run_gate"] = false;
    p.write("agents/spec.json", tarvik::common::dump_json(spec, 2));

    {
        // A window with no project refuses to open the workspace and gives the reason on the
        // console.
        IDE none;
        EXPECT_EQ(none._open_orchestrator(), nullptr);
        EXPECT_TRUE(tarvik::testing::console_has(none, "Open a project first."));
    }

    IDE ide(p.path("cart.py"));
    // Opening the project starts a scan, and the workspace is opened only after that scan ends,
    // with up to 20 seconds allowed.
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !ide.scan_running(); }, 20000));
    auto* w = qobject_cast<aui::OrchestratorWindow*>(ide._open_orchestrator());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(ide._open_orchestrator(), w);  // raised, not built again
    // Every question the window would ask the user is answered yes, so the run and the approval go
    // ahead without a dialog.
    w->set_ask([](const std::string&, const std::string&) { return true; });

    w->product_view()->import_active();
    w->_run();
    // The run is asynchronous: this waits up to 30 seconds for busy() to clear and prints the log
    // box if it does not.
    ASSERT_TRUE(tarvik::testing::wait_until([&] { return !w->busy(); }, 30000)) << w->log_box()->toPlainText().toStdString();
    const std::string product = w->product()["source"].get<std::string>();
    ASSERT_NE(product.find("raise ValueError"), std::string::npos) << w->log_box()->toPlainText().toStdString();

    ASSERT_TRUE(w->product_view()->approve());
    // Approve writes the product source to cart.py byte for byte.
    EXPECT_EQ(p.read("cart.py"), product);
    // The checkpoint save re-synced the registry: the changed function has a new revision.
    const Json reg = tarvik::common::parse_json(p.read("designations.json"));
    EXPECT_GE(reg["modules"]["cart.py"]["functions"]["apply_discount"]["revision"].get<int>(), 1) << p.read("designations.json");
    w->close();
}
