// The start-up scan of a freshly opened project: it registers what changed on disk while no
// window had the project open. It runs on a worker that starts once the window has painted
// what the open changed (the window answers first, then the scan takes a core), shows its
// progress in the status bar, and reports back on the UI thread. Only the newest scan reports:
// opening another project meanwhile makes an older one silent.
#pragma once

#include "project_model/designations.hpp"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

class QWidget;

namespace tarvik::shell {

// What the window does for the scan.
struct StartupScanHost {
    std::function<void(std::function<void(std::stop_token)>)> start_worker;
    std::function<void(std::function<void()>)> post_to_ui;  // from the worker
    std::function<void(const QString&)> status;             // an empty text clears the line
    std::function<void(const std::string& text, const std::string& tag)> log;
    // On the UI thread when the newest scan ends; `made_file`: the scan wrote the first registry.
    std::function<void(const std::shared_ptr<project_model::DesignationManager>& registry,
                       const project_model::DesignationManager::ScanReport& report, bool made_file)>
        finished;
};

class StartupScan : public QObject {
public:
    StartupScan(QWidget* window, StartupScanHost host);

    void start(std::shared_ptr<project_model::DesignationManager> registry);
    bool running() const { return _running; }

private:
    void _run(const std::shared_ptr<project_model::DesignationManager>& registry, int generation);

    QWidget* _window;
    StartupScanHost _host;
    int _generation = 0;  // the latest scan; older ones no longer report
    bool _running = false;
};

}  // namespace tarvik::shell
