// "Test connection": one tiny request with the settings as they stand in a form, its reply,
// latency and usage (or the failure) shown beside the button. The API settings dialog and the
// Agent Workspace's roster form both carry one; the request runs off the UI thread.
#pragma once

#include "common/json_io.hpp"
#include "common/llm_client.hpp"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QTimer;

namespace tarvik::gui {

class ConnectionTest : public QWidget {
public:
    // `config` gives the configuration to test, or nothing when the form cannot make one (it
    // says why itself); it is asked on each press.
    explicit ConnectionTest(std::function<std::optional<common::Json>()> config, QWidget* parent = nullptr);
    ~ConnectionTest() override;

    void run();
    // Room for the report beside the button.
    void set_report_width(int width);
    QPushButton* button() const { return _button; }
    QLabel* report() const { return _report; }

private:
    void _poll();

    std::function<std::optional<common::Json>()> _config;
    QPushButton* _button = nullptr;
    QLabel* _report = nullptr;
    QTimer* _poll_timer = nullptr;
    std::shared_ptr<common::LlmCall> _call;
};

}  // namespace tarvik::gui
