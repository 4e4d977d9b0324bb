// OrchestratorWindow: the Agent Workspace. It composes the parts (mission box, role bands, roster,
// run control, product view, log, the Verify tab) and owns the one channel from engine workers to
// widgets: a queue drained by a UI-thread timer.
#pragma once

#include "agents/ui/endpoint_gate.hpp"
#include "agents/ui/product_view.hpp"
#include "agents/ui/role_workspace.hpp"
#include "agents/ui/run_control.hpp"

#include <QPointer>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;

namespace tarvik::common {
class UIState;
}
namespace tarvik::project_model {
class DesignationManager;
}

namespace tarvik::agents {
class AgentSpecStore;
}

namespace tarvik::agents::ui {

class RoleBands;
class RosterPanel;

struct WorkspaceHooks {
    std::string project_dir;
    std::shared_ptr<project_model::DesignationManager> desig;
    common::Json* api_cfg = nullptr;  // the main window's active configuration; null: a private one
    ChatStart chat;                   // empty: the real API client
    const std::map<std::string, std::string>* theme = nullptr;
    std::shared_ptr<AgentSpecStore> store;  // null: loaded from the project
    std::function<void()> on_change;
    std::function<std::optional<ActiveFile>()> get_active;
    std::function<bool(const std::string&, const std::string&, const std::string&)> apply_active;
    // Runtime evidence the console staged for the agents, taken once when the window opens.
    std::function<std::optional<StagedError>()> staged_error;
    common::UIState* ui = nullptr;
    // Yes/no questions (drift, gate, delete, endpoints); tests answer them without a dialog.
    std::function<bool(const std::string& title, const std::string& text)> ask;
    // How Approve's review is shown (tests apply it without a dialog); empty: the review dialog.
    std::function<bool(ReviewSetup)> review;
    // Whether "run gate" is on for a spec that does not say.
    bool run_gate_default = true;
};

class OrchestratorWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int POLL_MS = 100;

    explicit OrchestratorWindow(WorkspaceHooks hooks, QWidget* parent = nullptr);
    ~OrchestratorWindow() override;

    void _load();
    void _collect();
    bool _save();
    void _run();
    void _stop_run();
    void _role_chat_send();
    void receive_error(const std::string& tb, const std::string& name, const std::string& content, const std::string& rel);
    void sync_mission_spec(const std::string& text);
    void _evolution_move(const std::string& action);
    void _open_live();
    void _open_role_workspace(const std::string& role);
    void _refresh_mission_token_label();
    // Handles waiting messages for at most `budget_ms`; answers how many were handled.
    int _poll(int budget_ms = 25);
    void log(const std::string& text, const std::string& style);

    bool busy() const { return _run_ctl->busy(); }
    // Replaces the yes/no questions (tests, and hosts with their own dialogs).
    void set_ask(std::function<bool(const std::string&, const std::string&)> ask);
    void set_review(std::function<bool(ReviewSetup)> review) { _product->set_review(std::move(review)); }
    RunControl& run_control() { return *_run_ctl; }
    std::shared_ptr<EngineRecords> records() const { return _records; }
    EndpointGate& endpoint_gate() { return _gate; }
    Json product() const;

    QTabWidget* notebook() const { return _notebook; }
    QPlainTextEdit* mission_box() const { return _mission; }
    RoleBands* bands() const { return _bands; }
    RosterPanel* roster() const { return _roster; }
    ProductView* product_view() const { return _product; }
    QPushButton* run_button() const { return _run_btn; }
    QPushButton* stop_button() const { return _stop_btn; }
    QPlainTextEdit* log_box() const { return _log; }
    QLineEdit* test_cmd_edit() const { return _test_cmd; }
    QLabel* sandbox_line() const { return _sandbox_line; }
    // The run caps (empty = none): requests, total tokens, cost in USD.
    QLineEdit* cap_edit(const std::string& which) const { return _caps.at(which); }
    Budget budget() const;
    RoleWorkspace* role_workspace(const std::string& role) const;
    LiveViewWindow* live_view() const { return _live; }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    Json _home_cfg();
    void _show_sandbox(const Json& spec);
    Json _spec() const;
    std::vector<std::string> _assigned_roles() const;
    std::vector<std::string> _missing_roles() const;
    bool _start(RunControl::Work work, RunControl::Finish finish);
    void _after_product_change();
    void _handle(const UiMessage& m);
    RoleWorkspace* _workspace(const std::string& role, bool create);
    std::string _ask_text(const std::string& t) const;

    WorkspaceHooks _hooks;
    Json _private_cfg = Json::object();
    Palette _colours;
    std::shared_ptr<EngineRecords> _records = std::make_shared<EngineRecords>();
    // One per project for the window's life: every Run's engine starts from the graph the last
    // one left instead of parsing the project again.
    std::shared_ptr<kgraph::GraphKeeper> _graph_keeper;
    EndpointGate _gate;  // declared before the run control: a worker's chat calls go through it
    std::unique_ptr<RunControl> _run_ctl;

    QTabWidget* _notebook = nullptr;
    QPlainTextEdit* _mission = nullptr;
    RoleBands* _bands = nullptr;
    RosterPanel* _roster = nullptr;
    QLineEdit* _test_cmd = nullptr;
    QLineEdit* _interp = nullptr;
    std::map<std::string, QLineEdit*> _caps;
    QCheckBox* _run_gate = nullptr;
    QLabel* _sandbox_line = nullptr;  // the gates' sandbox settings, or why they run without isolation
    QPushButton* _run_btn = nullptr;
    QPushButton* _stop_btn = nullptr;
    ProductView* _product = nullptr;
    QPlainTextEdit* _log = nullptr;
    QTimer* _timer = nullptr;
    std::map<std::string, QPointer<RoleWorkspace>> _workspaces;
    QPointer<LiveViewWindow> _live;
    bool _token_request_form = false;
    std::map<std::string, QTextCharFormat> _log_formats;
    QTextCursor* _log_batch = nullptr;  // the drain's cursor while a drain runs
};

// The workspace of `parent`, built when there is none yet and raised otherwise.
OrchestratorWindow* show_orchestrator(QWidget* parent, const std::function<WorkspaceHooks()>& hooks);
// The open workspace of `parent`, or null.
OrchestratorWindow* find_orchestrator(QWidget* parent);

}  // namespace tarvik::agents::ui
