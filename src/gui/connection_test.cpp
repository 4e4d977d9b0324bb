/*
 * A button and a report label: run starts one test call from the form's current configuration, and
 * a 100 ms timer polls it, showing its result or error and re-enabling the button once it
 * finishes. At most one call is held at a time.
 */
#include "gui/connection_test.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace tarvik::gui {

ConnectionTest::ConnectionTest(std::function<std::optional<common::Json>()> config, QWidget* parent)
    : QWidget(parent), _config(std::move(config)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    _button = new QPushButton("Test connection", this);
    connect(_button, &QPushButton::clicked, this, [this] { run(); });
    row->addWidget(_button);
    _report = new QLabel(this);
    _report->setWordWrap(true);
    _report->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(_report, 1);
    _poll_timer = new QTimer(this);
    _poll_timer->setInterval(100);
    connect(_poll_timer, &QTimer::timeout, this, [this] { _poll(); });
}

ConnectionTest::~ConnectionTest() {
    // A reply still on its way has nobody to report to.
    if (_call) _call->abandon();
}

void ConnectionTest::set_report_width(int width) {
    _report->setFixedWidth(width);
}

void ConnectionTest::run() {
    // A press while a call is pending does nothing; a form that gives no configuration leaves
    // button and report as they were.
    if (_call) return;
    const auto cfg = _config ? _config() : std::nullopt;
    if (!cfg) return;
    _button->setEnabled(false);
    _report->setText(QString::fromUtf8("sending one small request\u2026"));
    try {
        _call = common::start_test_connection(*cfg);
    } catch (const std::exception& e) {
        _report->setText(QString::fromStdString(std::string("failed: ") + e.what()));
        _button->setEnabled(true);
        return;
    }
    _poll_timer->start();
}

void ConnectionTest::_poll() {
    if (!_call || !_call->finished()) return;
    _poll_timer->stop();
    try {
        // result() may throw; its message then becomes the report.
        _report->setText(QString::fromStdString(_call->result()));
    } catch (const std::exception& e) {
        _report->setText(QString::fromStdString(std::string("failed: ") + e.what()));
    }
    // Dropping the call lets the next press start another.
    _call.reset();
    _button->setEnabled(true);
}

}  // namespace tarvik::gui
