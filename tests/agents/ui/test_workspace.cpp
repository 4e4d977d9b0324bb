// The Agent Workspace driven like a user would, against the fake provider playing the offline
// demo's script on a copy of examples/shop.
#include "agents/ui/approve_dialog.hpp"
#include "agents/ui/endpoint_gate.hpp"
#include "agents/ui/orchestrator_window.hpp"
#include "agents/ui/role_bands.hpp"
#include "agents/ui/role_workspace.hpp"
#include "agents/ui/roster_panel.hpp"
#include "agents/ui/instructions_dialog.hpp"
#include "agents/spec_store.hpp"
#include "common/atomic_file.hpp"
#include "common/endpoint_trust.hpp"
#include "common/paths.hpp"
#include "common/sandbox_confine.hpp"
#include "common/json_io.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"
#include "gui/gui_support.hpp"
#include "support/fake_provider.hpp"
#include "support/temp_project.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <QTabWidget>
#include <QThread>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace fs = std::filesystem;
using namespace tarvik;
using namespace tarvik::agents::ui;
using common::Json;

namespace {

// Set by the build to the examples directory; the shop project and the fake provider's script are
// copied or read from there.
const std::string EXAMPLES = TARVIK_EXAMPLES_DIR;

// Every file under the project with its bytes, except the engine's own records: agents/, the
// seeded requirement files under instructions/ and the modules' "verified" state in the registry.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string rel = fs::relative(e.path(), root).generic_string();
        // Engine records and Python byte caches change during a run without touching the user's
        // files, so they are left out of the comparison.
        if (rel.rfind("agents/", 0) == 0 || rel.rfind("instructions/", 0) == 0 || rel.find("__pycache__") != std::string::npos)
            continue;
        // A file that cannot be read still appears, with a placeholder, so a file that appears or
        // disappears is still seen.
        std::string bytes = common::read_text_file(e.path().string()).value_or("<unreadable>");
        // The verified flags are dropped and the registry is dumped again with indent 1, so two
        // snapshots differ only when a module's other entries change.
        if (rel == "designations.json") {
            Json reg = common::parse_json(bytes);
            for (auto& [key, mod] : reg["modules"].items()) mod.erase("verified");
            bytes = common::dump_json(reg, 1);
        }
        out[rel] = bytes;
    }
    return out;
}

std::string log_text(OrchestratorWindow& w) { return w.log_box()->toPlainText().toStdString(); }

// Polls the window until the predicate holds or the time is up.
bool pump_until(OrchestratorWindow& w, const std::function<bool()>& pred, int ms) {
    // processEvents delivers queued Qt events and _poll takes the engine's updates into the
    // window. A short sleep between rounds keeps the loop from spinning, and the predicate is
    // tried once more after the time runs out.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QApplication::processEvents();
        w._poll();
        if (pred()) return true;
        QThread::msleep(5);
    }
    return pred();
}

struct Demo {
    tarvik::testing::TempProject project;
    tarvik::testing::FakeProvider fake;
    std::shared_ptr<project_model::DesignationManager> desig;
    std::vector<std::string> asked;         // titles of the questions the window asked
    std::map<std::string, bool> answers;    // title → answer (default yes)
    std::vector<std::string> applied;       // contents apply_active was given
    std::vector<std::size_t> reviewed;      // row counts of the reviews Approve showed
    std::unique_ptr<OrchestratorWindow> window;

    // With script set, the fake provider plays the demo's recorded replies; without it, the queue
    // starts empty and each test pushes its own replies.
    explicit Demo(bool script = true) {
        fake.start();
        fs::copy(EXAMPLES + "/shop", project.root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        Json spec = common::parse_json(project.read("agents/spec.json"));
        // Points the local agent at the fake server and turns off the run gate, so no real
        // endpoint and no gate step take part.
        spec["agents"]["local"]["base_url"] = fake.url_for("custom");
        spec["run_gate"] = false;
        project.write("agents/spec.json", common::dump_json(spec, 2));
        if (script) fake.load_script_file(EXAMPLES + "/fake_llm/run.json");
        desig = std::make_shared<project_model::DesignationManager>(project.root());
        // Registers the three shop modules with the designation manager before the window opens.
        for (const char* rel : {"cart.py", "main.py", "test_cart.py"}) desig->sync_module(rel, project.read(rel));
    }

    OrchestratorWindow& open() {
        WorkspaceHooks h;
        h.project_dir = project.root();
        h.desig = desig;
        // The active file is always cart.py with its current disk bytes, read afresh on each call.
        h.get_active = [this]() -> std::optional<ActiveFile> { return ActiveFile{"cart.py", project.read("cart.py"), "cart.py"}; };
        h.apply_active = [this](const std::string&, const std::string& content, const std::string& rel) {
            applied.push_back(content);
            project.write(rel, content);
            return true;
        };
        // Approve's review is applied as the dialog would apply it with its default ticks.
        h.review = [this](ReviewSetup setup) {
            // Records the size of each review and applies its default ticks with no user involved;
            // the result goes back to the window as Approve's outcome.
            reviewed.push_back(setup.review.rows.size());
            ApproveReviewDialog dialog(std::move(setup));
            return dialog.apply_selected();
        };
        // Each question's title is recorded; titles absent from answers are answered yes.
        h.ask = [this](const std::string& title, const std::string&) {
            asked.push_back(title);
            auto it = answers.find(title);
            return it == answers.end() || it->second;
        };
        window = std::make_unique<OrchestratorWindow>(h);
        return *window;
    }
};

TEST(AgentWorkspace, RunImportsIteratesInMemoryAndApproveWritesTheProduct) {
    Demo d;
    OrchestratorWindow& w = d.open();
    const std::string before = d.project.read("cart.py");
    w.product_view()->import_active();
    EXPECT_NE(log_text(w).find("Imported active file: cart.py"), std::string::npos);
    const auto files_at_import = snapshot(d.project.root());

    w._run();
    // The endpoint confirmation is the only question the run asks.
    ASSERT_EQ(d.asked, std::vector<std::string>{"Confirm agent API calls"});
    EXPECT_FALSE(w.run_button()->isEnabled());
    ASSERT_TRUE(pump_until(w, [&] { return !w.busy(); }, 20000)) << log_text(w);
    EXPECT_TRUE(w.run_button()->isEnabled());
    EXPECT_EQ(w.run_button()->text().toStdString(), "\u25b6 Run");

    // The run went through the role boxes and the Builder's pop-out; the file is untouched.
    EXPECT_EQ(d.fake.request_count(), 6u) << log_text(w);
    EXPECT_EQ(w.bands()->summary("builder").find("WAITING"), std::string::npos);
    ASSERT_NE(w.role_workspace("builder"), nullptr);
    const std::string product = w.product()["source"].get<std::string>();
    EXPECT_NE(product.find("raise ValueError"), std::string::npos);
    // The whole run changed the product in memory only; no project file changed since the import.
    EXPECT_EQ(snapshot(d.project.root()), files_at_import);
    EXPECT_EQ(d.project.read("cart.py"), before);

    ASSERT_TRUE(w.product_view()->approve()) << log_text(w);
    // Only one function differs from the import, so the single review has one row.
    EXPECT_EQ(d.reviewed, std::vector<std::size_t>{1});  // one review, of the one changed function
    EXPECT_EQ(d.project.read("cart.py"), product);
    EXPECT_NE(log_text(w).find("Approved: cart.py written to the active file."), std::string::npos);
}

TEST(AgentWorkspace, ApproveChecksDriftAndGateBeforeWriting) {
    struct Case {
        const char* name;
        bool edit_on_disk;
        const char* gate;
        std::map<std::string, bool> answers;
        bool written;
        const char* logged;
    };
    const Case cases[] = {
        // An edit on disk since the import is merged by definitions: no question is asked.
        {"edited on disk", true, "", {}, true, "Approved: cart.py"},
        {"gate fail declined", false, "fail", {{"Gate failed", false}}, false, "Approve refused: gate fail (override declined)."},
        {"gate fail overridden", false, "fail", {}, true, "Gate fail OVERRIDDEN by user"},
        {"clean", false, "pass", {}, true, "Approved: cart.py"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Demo d(false);
        d.answers = c.answers;
        OrchestratorWindow& w = d.open();
        w.product_view()->import_active();
        {
            // The records are shared with the engine under this mutex, so the product is replaced
            // while holding it.
            std::lock_guard<std::mutex> lock(w.records()->mutex);
            w.records()->product["source"] = "print('new')\n";
            w.records()->product["gate"] = c.gate;
        }
        if (c.edit_on_disk) d.project.write("cart.py", d.project.read("cart.py") + "# edited\n");
        const std::string disk = d.project.read("cart.py");
        EXPECT_EQ(w.product_view()->approve(), c.written);
        // The disk edit appended after import is merged into the written product, giving the new
        // text followed by the edited line.
        EXPECT_EQ(d.project.read("cart.py"), c.written ? (c.edit_on_disk ? "print('new')\n# edited\n" : "print('new')\n") : disk);
        // Drift is handled by merging, so the window never asks about a drifted base in any case.
        EXPECT_EQ(std::count(d.asked.begin(), d.asked.end(), "Base drifted"), 0);
        EXPECT_NE(log_text(w).find(c.logged), std::string::npos) << log_text(w);
    }
}

TEST(AgentWorkspace, StopDuringASlowReplyEndsPromptlyAndTheWindowStaysResponsive) {
    Demo d(false);
    // The first reply waits twenty seconds, so the run is certainly mid-request when Stop is
    // pressed.
    d.fake.push(tarvik::testing::FakeReply::reply("{}").after(std::chrono::seconds(20)));
    OrchestratorWindow& w = d.open();
    w.product_view()->import_active();
    const std::string before = d.project.read("cart.py");
    w._run();
    ASSERT_TRUE(d.fake.wait_for_requests(1, std::chrono::seconds(10)));
    QElapsedTimer t;
    t.start();
    w._stop_run();
    // The UI thread keeps turning while the engine winds down.
    ASSERT_TRUE(pump_until(w, [&] { return !w.busy(); }, 3000));
    // Ending in under 1.5 seconds shows Stop did not wait for the slow reply.
    EXPECT_LT(t.elapsed(), 1500);
    EXPECT_NE(log_text(w).find("[stopped by user]"), std::string::npos);
    EXPECT_TRUE(w.run_button()->isEnabled());
    EXPECT_EQ(d.project.read("cart.py"), before);
}

TEST(AgentWorkspace, ClosingTheWindowDuringARunStopsTheEngineAndLeavesTheFileAlone) {
    Demo d(false);
    d.fake.push(tarvik::testing::FakeReply::reply("{}").after(std::chrono::seconds(20)));
    OrchestratorWindow& w = d.open();
    w.product_view()->import_active();
    const std::string before = d.project.read("cart.py");
    w._run();
    ASSERT_TRUE(d.fake.wait_for_requests(1, std::chrono::seconds(10)));
    QElapsedTimer t;
    t.start();
    // Destroying the window during the run must stop the engine quickly and leave cart.py
    // unchanged.
    d.window.reset();
    EXPECT_LT(t.elapsed(), 1500);
    EXPECT_EQ(d.project.read("cart.py"), before);
    const auto spec = common::read_json_file(d.project.path("agents/spec.json"));
    // The spec still parses as an object, so nothing was cut off halfway through a write.
    EXPECT_TRUE(spec && spec->is_object());  // records written before the close are whole
}

TEST(AgentWorkspace, EngineFailureEndsTheRunWithAMessageAndKeepsTheProduct) {
    Demo d(false);
    // The first request fails with a server error and every later reply is invalid JSON, so the
    // run ends in failure whichever retry path it takes.
    d.fake.push(tarvik::testing::FakeReply::error(500, "Internal Server Error"));
    d.fake.set_default_reply("not json at all");
    OrchestratorWindow& w = d.open();
    w.product_view()->import_active();
    const Json product_before = w.product()["source"];
    w._run();
    ASSERT_TRUE(pump_until(w, [&] { return !w.busy(); }, 20000));
    EXPECT_NE(log_text(w).find("Run failed: "), std::string::npos) << log_text(w);
    EXPECT_EQ(w.product()["source"], product_before);
    EXPECT_TRUE(w.run_button()->isEnabled());
}

TEST(AgentWorkspace, UnconfirmedEndpointGetsNoRequest) {
    Demo d;
    // Declining the confirmation question means no run starts and no chat message is sent.
    d.answers["Confirm agent API calls"] = false;
    OrchestratorWindow& w = d.open();
    w.product_view()->import_active();
    w._run();
    EXPECT_FALSE(w.busy());
    EXPECT_NE(log_text(w).find("API call cancelled."), std::string::npos);
    w.bands()->chat_entry()->setText("hello");
    w._role_chat_send();
    EXPECT_NE(w.bands()->chat_box()->toPlainText().toStdString().find("[API call cancelled]"), std::string::npos);
    // The chat text is kept in the entry so it can be sent again after confirming.
    EXPECT_EQ(w.bands()->chat_entry()->text(), "hello");
    // Gives any stray request time to reach the fake server before the count is checked.
    QThread::msleep(200);
    EXPECT_EQ(d.fake.request_count(), 0u);

    // Even a host slipped past the dialog is refused by the guarded chat operation.
    EndpointGate gate;
    bool called = false;
    auto chat = gate.guard([&](Json, Json, std::string) -> std::shared_ptr<common::LlmCall> {
        called = true;
        return nullptr;
    });
    EXPECT_THROW(chat(Json{{"base_url", d.fake.url_for("custom")}}, Json::array(), ""), agents::OrchestratorError);
    EXPECT_FALSE(called);
}

TEST(AgentWorkspace, EndpointSignatureAsksAgainOnlyWhenAnEndpointChanges) {
    Json spec = agents::AgentSpecStore::default_spec();
    // Agent a serves every role, so all roles share one endpoint signature.
    spec["agents"]["a"] = Json{{"provider", "custom"}, {"base_url", "http://127.0.0.1:1/v1/chat/completions"}, {"model", "m1"}, {"key_ref", ""}};
    for (const char* r : agents::ROLES) spec["roles"][r]["agent"] = "a";
    const Json home = Json{{"provider", "custom"}, {"base_url", ""}, {"model", ""}};
    const std::vector<std::string> roles = {"mission", "builder", "reviewer"};
    EndpointGate gate;
    int asks = 0;
    auto ask = [&](const std::string&, const std::string& text) {
        ++asks;
        EXPECT_NE(text.find("key env: (none; local custom only)"), std::string::npos);
        return true;
    };
    EXPECT_TRUE(gate.confirm(home, spec, roles, ask));
    // The same endpoints a second time ask nothing, so the count stays at one.
    EXPECT_TRUE(gate.confirm(home, spec, roles, ask));
    EXPECT_EQ(asks, 1);
    spec["agents"]["a"]["model"] = "m2";
    EXPECT_TRUE(gate.confirm(home, spec, roles, ask));
    // A new model asks again, and so does the call for mission alone, bringing the count to three.
    EXPECT_TRUE(gate.confirm(home, spec, {"mission"}, ask));
    EXPECT_EQ(asks, 3);
}

TEST(AgentWorkspace, ConfirmedKeyedEndpointsAreRecordedInTheHomeSettings) {
    // Starts with no home configuration file, so the declined case can check that nothing was
    // created.
    std::remove(common::API_CONFIG_PATH().c_str());
    const std::string url = "https://gateway.example.com:8443/v1/chat/completions";
    Json spec = agents::AgentSpecStore::default_spec();
    spec["agents"]["keyed"] = Json{{"provider", "openai"}, {"base_url", url}, {"model", "m"}, {"key_ref", "GATEWAY_KEY"}};
    spec["agents"]["keyless"] = Json{{"provider", "custom"}, {"base_url", "http://127.0.0.1:1/v1/chat/completions"},
                                     {"model", "m"}, {"key_ref", ""}};
    spec["roles"]["mission"]["agent"] = "keyed";
    spec["roles"]["builder"]["agent"] = "keyless";
    const Json home = common::load_api_config();
    const std::vector<std::string> roles = {"mission", "builder"};
    EndpointGate gate;

    // Declining writes no home settings, and the keyed endpoint remains unconfirmed for its key.
    EXPECT_FALSE(gate.confirm(home, spec, roles, [](const std::string&, const std::string&) { return false; }));
    EXPECT_FALSE(fs::exists(common::API_CONFIG_PATH()));
    EXPECT_THROW(common::require_confirmed_endpoint(url, "GATEWAY_KEY"), common::EndpointNotConfirmed);

    EXPECT_TRUE(gate.confirm(home, spec, roles, [](const std::string&, const std::string&) { return true; }));
    const Json file = common::parse_json(*common::read_text_file(common::API_CONFIG_PATH()));
    // Only the keyed endpoint is recorded, as host and port with its key's environment variable;
    // the keyless local one is not recorded.
    EXPECT_EQ(file[common::CONFIRMED_ENDPOINTS],
              Json::array({Json{{"endpoint", "gateway.example.com:8443"}, {"api_key_env", "GATEWAY_KEY"}}}));
    EXPECT_NO_THROW(common::require_confirmed_endpoint(url, "GATEWAY_KEY"));
    std::remove(common::API_CONFIG_PATH().c_str());
}

TEST(AgentWorkspace, RosterFormTestsTheAgentAsTypedAndItsKeyOnlyWhereConfirmed) {
    Demo d(false);
    OrchestratorWindow& w = d.open();
    RosterPanel* r = w.roster();
    tarvik::testing::FakeProvider fake;
    fake.start();
    // Clicks Test and waits until the button is enabled again, which marks the end of the test,
    // then returns the report text.
    auto test_now = [&] {
        r->connection_test()->button()->click();
        EXPECT_TRUE(tarvik::testing::wait_until([&] { return r->connection_test()->button()->isEnabled(); }, 10000));
        return r->connection_test()->report()->text().toStdString();
    };

    // A keyless model server of the user's own, as typed (not saved): one small request.
    fake.push(tarvik::testing::FakeReply::reply("OK").with_usage(8, 1));
    r->provider_box()->setCurrentText("local");
    r->url_edit()->setText(QString::fromStdString(fake.url_for("local")));
    r->model_box()->setEditText("m");
    r->key_edit()->clear();
    std::string shown = test_now();
    EXPECT_EQ(shown.rfind("reply: OK \u00b7 ", 0), 0u) << shown;
    EXPECT_NE(shown.find("tokens 8 in / 1 out"), std::string::npos) << shown;
    EXPECT_EQ(fake.request_count(), 1u);

    // The form may hold what a project's roster named: a keyed endpoint nobody confirmed gets
    // no request, and the report says how to confirm it.
    setenv("TARVIK_TEST_ROSTER_KEY", "roster-secret", 1);
    r->key_edit()->setText("TARVIK_TEST_ROSTER_KEY");
    shown = test_now();
    unsetenv("TARVIK_TEST_ROSTER_KEY");
    EXPECT_EQ(shown.rfind("failed: endpoint http://127.0.0.1:", 0), 0u) << shown;
    EXPECT_NE(shown.find("is not confirmed for key TARVIK_TEST_ROSTER_KEY"), std::string::npos) << shown;
    EXPECT_EQ(fake.request_count(), 1u);
    // The key's value must never appear in the report, only its variable name.
    EXPECT_EQ(shown.find("roster-secret"), std::string::npos);
}

TEST(AgentWorkspace, RosterAddUpdateAndUnassign) {
    Demo d(false);
    OrchestratorWindow& w = d.open();
    RosterPanel* r = w.roster();
    // The first save adds the agent; the second, after retyping the blanked fields, updates it.
    // Both log the home fallbacks in place of model and url.
    r->name_edit()->setText("coder");
    r->provider_box()->setCurrentText("openai");
    r->url_edit()->clear();
    r->model_box()->setEditText("");
    r->roster_save();
    // Saving selects the row, which reloads the form with the home fallbacks; type it again.
    r->url_edit()->clear();
    r->model_box()->setEditText("");
    r->roster_save();
    const std::string log = log_text(w);
    EXPECT_NE(log.find("Agent 'coder' added: openai \u00b7 (home model) \u00b7 (home url)"), std::string::npos) << log;
    EXPECT_NE(log.find("Agent 'coder' updated: openai \u00b7 (home model) \u00b7 (home url)"), std::string::npos);
    EXPECT_GE(w.bands()->agent_box("reviewer")->findText("coder"), 0);

    QComboBox* box = w.bands()->agent_box("reviewer");
    // Entry 0 of the role's agent box unassigns the role; activated is emitted by hand because
    // setCurrentIndex alone does not emit it.
    box->setCurrentIndex(0);
    emit box->activated(0);
    EXPECT_EQ(w.bands()->agent("reviewer"), "");
    EXPECT_NE(log_text(w).find("Reviewer unassigned."), std::string::npos);
    EXPECT_EQ(w.records()->spec["roles"]["reviewer"]["agent"], "");

    // With reviewer unassigned, the run is refused and names the missing role.
    w._run();
    EXPECT_NE(log_text(w).find("Assign agent(s) for: reviewer \u2014 the coordinated cycle requires Mission, Builder and Reviewer."),
              std::string::npos);
    EXPECT_FALSE(w.busy());
}

TEST(AgentWorkspace, DamagedSpecIsSetAsideAndDefaultsAreUsed) {
    Demo d(false);
    // A spec that does not parse is set aside and defaults are used, so no agent is assigned to
    // mission.
    d.project.write("agents/spec.json", "{ not json");
    OrchestratorWindow& w = d.open();
    EXPECT_NE(log_text(w).find("set aside"), std::string::npos) << log_text(w);
    EXPECT_EQ(w.bands()->agent("mission"), "");
    EXPECT_NE(w.notebook()->tabText(1).toStdString().find("Verify"), std::string::npos);
}

TEST(AgentWorkspace, SandboxLineShowsTheSettingsInForceAndAnyMissingIsolation) {
    Demo d(false);
    // The home configuration's defaults, overridden member by member by the spec.
    common::atomic_write(common::home_dir() + "/.tarvik_config.json",
                         common::dump_json(Json{{"sandbox", "off"}, {"sandbox_limits", {{"processes", 64}}}}, 2));
    Json spec = common::parse_json(d.project.read("agents/spec.json"));
    spec["sandbox_network"] = true;
    d.project.write("agents/spec.json", common::dump_json(spec, 2));
    OrchestratorWindow& w = d.open();
    const std::string line = w.sandbox_line()->text().toStdString();
    // Removed before the assertions, so a failing check does not leave it for later tests.
    fs::remove(common::home_dir() + "/.tarvik_config.json");
    EXPECT_EQ(line.rfind("sandbox: off \u00b7 network on \u00b7 memory 2 GiB", 0), 0u) << line;
    EXPECT_NE(line.find("64 processes"), std::string::npos) << line;
    EXPECT_NE(line.find(common::SANDBOX_OFF_LINE), std::string::npos) << line;
}

TEST(LiveView, HighlightsOnlyChangedLinesOfTheSameName) {
    // Highlights are the lines that differ from the previous load of the same name. A repeat load
    // highlights nothing, and a new name starts again with loaded.
    LiveViewWindow v(nullptr, palette_from_theme(nullptr), nullptr);
    v.load_source("a.py", "one\ntwo\nthree\n");
    EXPECT_EQ(v.status()->text().toStdString(), "loaded: a.py");
    EXPECT_TRUE(v.highlighted().empty());
    v.load_source("a.py", "one\nTWO\nthree\n");
    // Only the second line changed, index 1 counting from zero.
    EXPECT_EQ(v.highlighted(), std::vector<int>{1});
    EXPECT_EQ(v.status()->text().toStdString(), "updated: a.py");
    v.load_source("a.py", "one\nTWO\nthree\n");
    EXPECT_TRUE(v.highlighted().empty());
    EXPECT_EQ(v.status()->text().toStdString(), "updated: a.py");
    v.load_source("b.py", "x\n");
    EXPECT_TRUE(v.highlighted().empty());
    EXPECT_EQ(v.status()->text().toStdString(), "loaded: b.py");
}

TEST(RoleWorkspaceWindow, WorkingAppendsTheNoticeAndSetsTheStatus) {
    // An empty agent name shows as unassigned in the title.
    RoleWorkspace ws(nullptr, "builder", "", palette_from_theme(nullptr), [] {}, nullptr);
    EXPECT_EQ(ws.windowTitle().toStdString(), "builder workspace \u2014 (unassigned)");
    ws.set_text("abc");
    // The notice is appended to the content in brackets on its own line and also becomes the
    // status.
    ws.working("working: building the change set\u2026");
    EXPECT_EQ(ws.status()->text().toStdString(), "working: building the change set\u2026");
    EXPECT_EQ(ws.content()->toPlainText().toStdString(), "abc\n[working: building the change set\u2026]\n");
}

TEST(InstructionsSetup, SaveRecordsScopeChangesOnlyForRealChangesAndSyncsTheWorkspace) {
    Demo d(false);
    OrchestratorWindow& w = d.open();
    std::vector<std::string> saved;
    // The chat supplier gives two user messages. The save callback records the path and pushes the
    // saved mission text into the window.
    InstructionsDialog dlg(nullptr, d.project.root(), [] {
        return Json::array({Json{{"role", "user"}, {"content", "make a cart"}}, Json{{"role", "user"}, {"content", "with tax"}}});
    }, [&](const std::string& path) {
        saved.push_back(path);
        w.sync_mission_spec(common::trim(d.project.read("agents/instructions_mission.md")));
    });
    auto entries = [&] {
        auto j = common::read_json_file(d.project.path("agents/evolution.json"));
        return j && j->is_array() ? j->size() : 0u;
    };
    // Counts the entries in evolution.json; a missing or non-array file counts as zero.
    const std::size_t start = entries();
    dlg.editor()->setPlainText("");
    dlg.insert_from_chat();
    EXPECT_EQ(dlg.editor()->toPlainText().toStdString(), "user: make a cart\n\nuser: with tax\n");
    ASSERT_TRUE(dlg.save());
    EXPECT_EQ(entries(), start + 1);
    // Differs from the saved text only in whitespace: the file is written again, but no new scope
    // change is recorded.
    dlg.editor()->setPlainText("\n  user: make a cart\n\nuser: with tax   \n\n");
    ASSERT_TRUE(dlg.save());
    EXPECT_EQ(entries(), start + 1);  // whitespace only: rewritten, no scope change
    EXPECT_EQ(saved.size(), 2u);
    EXPECT_EQ(w.mission_box()->toPlainText().toStdString(), "user: make a cart\n\nuser: with tax");
    EXPECT_NE(log_text(w).find("Canonical mission specification synchronized from Planning."), std::string::npos);
}

// ---------------------------------------------------------------- layout

// The window at the smallest supported size, scrolled to the bottom of its page.
void show_small(OrchestratorWindow& w) {
    // 1000 by 700 is the size the layout tests check; waiting for exposure makes the widget
    // geometry real before it is measured.
    w.resize(1000, 700);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QApplication::processEvents();
}

TEST(AgentWorkspaceLayout, ActionsStayInSightAndNothingScrollsSidewaysAt1000x700) {
    Demo d(false);
    OrchestratorWindow& w = d.open();
    show_small(w);
    auto* page = w.findChild<QScrollArea*>("build_page");
    ASSERT_TRUE(page);
    // The page is exactly as wide as its view: nothing hides beyond its right edge.
    EXPECT_LE(page->widget()->minimumSizeHint().width(), page->viewport()->width());
    EXPECT_EQ(page->widget()->width(), page->viewport()->width());
    for (const char* role : {"mission", "builder", "reviewer"}) {
        QPushButton* pop = w.bands()->pop_button(role);
        EXPECT_LE(pop->mapTo(page->viewport(), QPoint(pop->width(), 0)).x(), page->viewport()->width()) << role;
    }
    page->verticalScrollBar()->setValue(page->verticalScrollBar()->maximum());
    QApplication::processEvents();
    ASSERT_GT(page->verticalScrollBar()->value(), 0);
    // The action buttons sit outside the scrolled page, so they stay fully inside the window even
    // when the page is scrolled to its bottom.
    for (QPushButton* b : {w.product_view()->import_button(), w.run_button(), w.stop_button(),
                           w.product_view()->approve_button()}) {
        SCOPED_TRACE(b->text().toStdString());
        EXPECT_TRUE(b->isVisible());
        EXPECT_TRUE(w.rect().contains(QRect(b->mapTo(&w, QPoint(0, 0)), b->size())));
        EXPECT_GE(b->width(), b->minimumSizeHint().width());
        EXPECT_FALSE(page->isAncestorOf(b));  // above the page, not on it
    }
}

TEST(AgentWorkspaceLayout, ApproveIsOfferedOnlyWhileThereIsAProduct) {
    Demo d(false);
    OrchestratorWindow& w = d.open();
    QPushButton* approve = w.product_view()->approve_button();
    EXPECT_FALSE(approve->isEnabled());
    // A scratch start has no product yet, so Approve stays disabled until an import.
    w.product_view()->from_scratch();
    EXPECT_FALSE(approve->isEnabled());  // a scratch start has nothing to write yet
    w.product_view()->import_active();
    EXPECT_TRUE(approve->isEnabled());
    w._open_role_workspace("builder");
    ASSERT_TRUE(w.role_workspace("builder"));
    EXPECT_TRUE(w.role_workspace("builder")->approve_button()->isEnabled());
    // Deleting the import disables Approve both in the window and in the builder's pop-out.
    w.product_view()->delete_import();
    EXPECT_FALSE(approve->isEnabled());
    EXPECT_FALSE(w.role_workspace("builder")->approve_button()->isEnabled());
}

TEST(RoleBandsStreaming, TheStreamedReplyEndsAsTheSameTextSetWhole) {
    RoleBands bands(RoleBands::Hooks{});
    std::string reply;
    // Each line mixes two-, three- and four-byte UTF-8 characters, so cutting by bytes would split
    // characters.
    for (int i = 0; i < 40; ++i) reply += "line " + std::to_string(i) + " caf\u00e9 \u2014 \U0001D11E\n";
    reply += "no line feed at the end";
    RoleBands whole(RoleBands::Hooks{});
    whole.set_summary("builder", reply);

    // Pieces of decoded text, so whole characters.
    for (std::size_t at = 0, end; at < reply.size(); at = end) {
        end = std::min(at + 7, reply.size());
        while (end < reply.size() && (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80) ++end;
        bands.stream_piece("builder", reply.substr(at, end - at));
    }
    // While streaming, the box shows a reply-arriving header above the text received so far.
    EXPECT_EQ(bands.summary("builder"), "\u25b8 reply arriving\u2026\n" + reply);
    bands.end_stream("builder");
    bands.set_summary("builder", reply);
    EXPECT_EQ(bands.summary("builder"), whole.summary("builder"));
    // The streamed-then-set box must match one set whole down to its block count, not only its
    // text.
    EXPECT_EQ(bands.summary_box("builder")->document()->blockCount(), whole.summary_box("builder")->document()->blockCount());

    // Once set, the box holds plain text again: the same text or a reply that was streamed
    // earlier is set whole, not cut.
    bands.set_summary("builder", reply);
    EXPECT_EQ(bands.summary("builder"), reply);
    bands.stream_piece("builder", "next");
    bands.end_stream("builder");
    bands.set_summary("builder", "COMPLETED");
    EXPECT_EQ(bands.summary("builder"), "COMPLETED");
    bands.set_summary("builder", "next");
    EXPECT_EQ(bands.summary("builder"), "next");
}

TEST(AgentWorkspaceLayout, TheWheelOverAShortRoleBoxScrollsThePageOnceTheBoxIsAtItsEnd) {
    Demo d(false);
    OrchestratorWindow& w = d.open();
    show_small(w);
    QScrollBar* page = w.findChild<QScrollArea*>("build_page")->verticalScrollBar();
    ASSERT_GT(page->maximum(), 0);
    page->setValue(0);
    std::string text;
    // Twelve lines overflow the small reviewer box, so it has a scroll range of its own.
    for (int i = 0; i < 12; ++i) text += "reviewer line " + std::to_string(i) + "\n";
    w.bands()->set_summary("reviewer", text);
    QPlainTextEdit* box = w.bands()->summary_box("reviewer");
    QScrollBar* own = box->verticalScrollBar();
    ASSERT_GT(own->maximum(), 0);
    auto turn = [&](int dy) {
        // A wheel delta of -120 is one notch downward; the event goes to the box's viewport, as a
        // real wheel event would.
        QWheelEvent e(QPointF(5, 5), box->viewport()->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, dy), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(box->viewport(), &e);
    };

    // Down: the box scrolls first, the page stays.
    turn(-120);
    EXPECT_GT(own->value(), 0);
    EXPECT_EQ(page->value(), 0);
    // Turns until the box reaches its end, up to 20 times, with the page staying at the top
    // throughout.
    for (int i = 0; i < 20 && own->value() < own->maximum(); ++i) turn(-120);
    ASSERT_EQ(own->value(), own->maximum());
    EXPECT_EQ(page->value(), 0);
    // At its end, the next turn scrolls the page.
    turn(-120);
    EXPECT_GT(page->value(), 0);
    EXPECT_EQ(own->value(), own->maximum());
    // Up: the box takes the turn again before the page does.
    const int page_at = page->value();
    turn(120);
    EXPECT_LT(own->value(), own->maximum());
    EXPECT_EQ(page->value(), page_at);
}

TEST(RoleWorkspaceWindow, PopOutsGoBesideTheWorkspaceAndKeepClearOfTheRoleBoxes) {
    // Expected placements, worked through. On the right: the anchor ends at 1100, leaving 820 of
    // the 1920 width, so a 780-wide window fits at x 1100. The narrower case leaves 420 past 1500.
    // Room only on the left puts it at 900 minus 780, x 120. A full screen 1240 wide narrows to
    // its 850 minimum, leaving 390. At 1000 wide with a 900 minimum, the window goes below the
    // boxes' bottom at 400, with height 300. A larger window is clamped to the screen.
    const QRect screen(0, 0, 1920, 1080);
    const QSize want(780, 640);
    struct Case {
        const char* name;
        QRect screen, anchor;
        int anchor_min;
        QRect keep_clear, window, anchor_after;
    };
    const Case cases[] = {
        {"room on the right", screen, {100, 100, 1000, 700}, 900, {110, 300, 980, 300}, {1100, 100, 780, 640}, {100, 100, 1000, 700}},
        {"narrower room on the right", screen, {100, 100, 1400, 900}, 900, {110, 300, 1380, 300}, {1500, 100, 420, 640},
         {100, 100, 1400, 900}},
        {"room only on the left", screen, {900, 100, 1000, 700}, 900, {910, 300, 980, 300}, {120, 100, 780, 640},
         {900, 100, 1000, 700}},
        {"full screen: the workspace narrows", {0, 0, 1240, 800}, {0, 0, 1240, 800}, 850, {0, 300, 1240, 400},
         {850, 0, 390, 640}, {0, 0, 850, 800}},
        {"full screen, too narrow to give room: below the role boxes", {0, 0, 1000, 700}, {0, 0, 1000, 700}, 900,
         {0, 100, 1000, 300}, {220, 400, 780, 300}, {0, 0, 1000, 700}},
        {"full screen, boxes to the bottom", {0, 0, 1000, 700}, {0, 0, 1000, 700}, 900, {0, 100, 1000, 560},
         {220, 60, 780, 640}, {0, 0, 1000, 700}},
        {"larger than the screen", {0, 0, 600, 500}, {0, 0, 600, 500}, 600, {}, {0, 0, 600, 500}, {0, 0, 600, 500}},
    };
    for (const Case& c : cases) {
        const BesidePlacement got = beside_placement(c.anchor, c.anchor_min, c.keep_clear, c.screen, want);
        EXPECT_EQ(got.window, c.window) << c.name;
        EXPECT_EQ(got.anchor, c.anchor_after) << c.name;
        EXPECT_TRUE(c.screen.contains(got.window)) << c.name;
        EXPECT_GE(got.anchor.width(), std::min(c.anchor_min, c.anchor.width())) << c.name;
    }
}

}  // namespace

TEST(AgentWorkspace, RoleBoxesStreamRepliesShowUsageAndACapEndsTheRun) {
    // The demo replies are pushed with fixed usage and small delayed chunks, so streaming can be
    // seen and the token totals are predictable.
    Demo d(false);
    // The demo's replies, streamed slowly in small pieces and each with its usage.
    const Json script = common::parse_json(common::read_text_file(EXAMPLES + "/fake_llm/run.json").value_or("[]"));
    for (const Json& entry : script) {
        tarvik::testing::FakeReply r = tarvik::testing::FakeProvider::reply_from_json(entry);
        r = std::move(r).with_usage(100, 50).in_chunks(64, 16);
        r.chunk_delay = std::chrono::milliseconds(5);
        d.fake.push(r);
    }
    OrchestratorWindow& w = d.open();
    w.cap_edit("requests")->setText("2");
    // Text that is not a number leaves the cost cap at 0, meaning no cap, while the request cap of
    // 2 stops the run after two requests.
    w.cap_edit("cost")->setText("abc");  // not a number: no cost cap, rather than a wrong one
    EXPECT_FALSE(w.cap_edit("cost")->hasAcceptableInput());
    EXPECT_EQ(w.budget().max_cost, 0);
    EXPECT_EQ(w.budget().max_requests, 2);
    w.product_view()->import_active();
    w._open_live();
    w._run();
    bool seen_arriving = false, seen_live_text = false;
    ASSERT_TRUE(pump_until(w, [&] {
        // The flags latch once seen, since the arriving header and the Live View text are only
        // visible for part of the run.
        seen_arriving |= w.bands()->summary("mission").rfind("\u25b8 reply arriving", 0) == 0;
        // The Live View shows the builder's words as they come, not a count of them.
        const std::string live = w.live_view()->content()->toPlainText().toStdString();
        seen_live_text |= w.live_view()->status()->text().startsWith("builder reply arriving") && !live.empty() &&
                          w.bands()->summary("builder").find(live.substr(0, 32)) != std::string::npos;
        return !w.busy();
    }, 30000)) << log_text(w);
    EXPECT_TRUE(seen_arriving);
    EXPECT_TRUE(seen_live_text);
    EXPECT_EQ(d.fake.request_count(), 2u);
    EXPECT_NE(log_text(w).find("budget: request cap reached (2 of 2)"), std::string::npos) << log_text(w);
    EXPECT_EQ(w.bands()->usage_label("mission")->text().toStdString().rfind("tokens 100 in / 50 out \u00b7 cost unknown (no price for ", 0), 0u)
        << w.bands()->usage_label("mission")->text().toStdString();
    // Two requests at 100 in and 50 out each give the run's total of 200 and 100; the reviewer
    // never ran, so its label stays empty.
    EXPECT_EQ(w.bands()->run_usage_label()->text().toStdString().rfind("Run: tokens 200 in / 100 out", 0), 0u);
    EXPECT_EQ(w.bands()->usage_label("reviewer")->text(), "");
}
