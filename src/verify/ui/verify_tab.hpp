// VerifyTab: the "  Verify  " page of the Agent Workspace. With one LLM request on the home API
// settings it aggregates the mission and its recorded scope changes into one intended
// specification and judges every requirement against the registered source; it shows the
// aggregated text, the score, the findings and the summary of the newest report.
//
// The tab is self-contained: it reaches its host only through the getters it is built with, runs
// each check on a worker of its own that posts to its own queue (drained every 120 ms), and
// admits one check at a time. Its machinery is independent of the Agent Workspace's runs, so a
// final check can go on while the agents work. Closing the tab abandons a check in flight
// without writing anything.
#pragma once

#include "common/json_io.hpp"
#include "verify/project_check.hpp"

#include <QWidget>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTimer;
class QTreeWidget;

namespace tarvik::project_model {
class DesignationManager;
}

namespace tarvik::verify {

struct VerifyHooks {
    // The open project's folder; "" while none is open.
    std::function<std::string()> project;
    // The main window's active API configuration; the tab takes a copy for each check.
    std::function<common::Json()> api_config;
    // The host's live designation registry; without it (or when it answers null) the registry
    // is read from the project's designations.json.
    std::function<std::shared_ptr<project_model::DesignationManager>()> registry;
};

class VerifyTab : public QWidget {
    Q_OBJECT
public:
    static constexpr int POLL_MS = 120;
    static constexpr const char* RUN_TEXT = "\xe2\x96\xb6 Build Spec + Verify Code";

    explicit VerifyTab(VerifyHooks hooks, QWidget* parent = nullptr);
    ~VerifyTab() override;

    void _load_existing();
    void _run_project_check();
    void _render_project_report(const common::Json& report);
    void _poll_project_check();
    void _out(const std::string& text, const std::string& style);

    bool busy() const { return _busy; }

    // Widgets, for the host's layout and for tests.
    QPushButton* run_button() const { return _run; }
    QPushButton* refresh_button() const { return _refresh; }
    QLabel* state_label() const { return _state; }
    QLabel* score_label() const { return _score; }
    QLabel* count_label(int i) const { return _counts[i]; }  // 0 correct, 1 incorrect, 2 uncertain
    QPlainTextEdit* aggregated_box() const { return _aggregated; }
    QTreeWidget* findings() const { return _findings; }
    QPlainTextEdit* summary_box() const { return _summary; }
    QPlainTextEdit* log_box() const { return _log; }
    QSplitter* panes() const { return _panes; }

private:
    struct Message {
        std::string kind;  // "result", "error", "done"
        std::string text;  // aggregated text or failure message
        common::Json report;
    };
    struct Queue {
        std::mutex mu;
        std::deque<Message> items;
        void post(Message m) {
            std::lock_guard<std::mutex> lock(mu);
            items.push_back(std::move(m));
        }
    };

    // The inputs, read afresh; warnings not yet shown go to the log.
    CheckInputs _gather();
    void _set_score(const QString& text, const QString& colour);
    void _reset_run_button();
    void _stop_worker();

    VerifyHooks _hooks;
    bool _busy = false;
    std::shared_ptr<Queue> _queue = std::make_shared<Queue>();
    std::shared_ptr<std::atomic<bool>> _stop;
    std::thread _worker;
    std::set<std::string> _warned;  // warnings already in the log, so a refresh does not repeat them

    QPushButton* _run = nullptr;
    QPushButton* _refresh = nullptr;
    QLabel* _state = nullptr;
    QLabel* _score = nullptr;
    QLabel* _counts[3] = {nullptr, nullptr, nullptr};
    QPlainTextEdit* _aggregated = nullptr;
    QTreeWidget* _findings = nullptr;
    QPlainTextEdit* _summary = nullptr;
    QPlainTextEdit* _log = nullptr;
    QSplitter* _panes = nullptr;
    QTimer* _poll = nullptr;
};

// Until the Agent Workspace hosts the tab: the tab in a window of its own over `parent`, one per
// parent, raised when it is already open.
QWidget* show_verify_window(QWidget* parent, VerifyHooks hooks);

}  // namespace tarvik::verify
