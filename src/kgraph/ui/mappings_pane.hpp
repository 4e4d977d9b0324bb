// The lower pane of the graph window: the project's connection mappings as a two-column list
// with entries to add, update and remove rows, export to Markdown or JSON, and generation by
// the LLM module by module on a worker thread.
//
// The worker only reads files and talks to the LLM; it posts each module's rows to a queue that
// this pane drains every 100 ms on the UI thread, where the store is changed. So a run that
// fails or is stopped keeps the rows of the modules already done, and closing the window while a
// run goes on drops the worker's later results (the queue outlives the pane, the stop flag ends
// the worker at its next half-second slice).
#pragma once

#include "common/json_io.hpp"
#include "kgraph/mappings.hpp"

#include <QFrame>
#include <QTimer>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;
class QTreeWidget;

namespace tarvik::kgraph::ui {

inline constexpr int MAPPING_POLL_MS = 100;
inline constexpr std::size_t STATUS_CAP = 160;

class MappingsPane : public QFrame {
    Q_OBJECT
public:
    MappingsPane(const std::string& project_folder, QWidget* parent = nullptr);
    ~MappingsPane() override;

    MappingStore& store() { return _store; }
    void refill();

    // "Add / Update" and "Remove" with the entries' texts.
    void add_or_update();
    void remove_current();
    // All rows to `path`: JSON when it ends in ".json" (any case), else a Markdown table.
    // Returns the status text.
    std::string export_to(const std::string& path);
    // Asks for a file under mappings/ and exports there.
    void export_dialog();
    // functionality + ": " + mapping of the focused row onto the clipboard.
    void copy_row();

    // Starts a run over these modules; false (status given) when one is already running.
    bool generate(const std::vector<std::string>& modules, const common::Json& cfg, ChatStarter chat);
    // Asks the running worker to stop after its current call is abandoned.
    void stop_generation();
    bool busy() const { return _busy; }

    QTreeWidget* list() const { return _list; }
    QLineEdit* functionality_entry() const { return _functionality; }
    QLineEdit* mapping_entry() const { return _mapping; }

signals:
    void status(const QString& text);
    void busyChanged(bool busy);

private:
    struct Job {
        std::mutex m;
        std::deque<GenerationEvent> queue;
        std::atomic<bool> stop{false};
    };
    void _drain();
    void _say(const std::string& text);
    void _set_busy(bool busy);

    std::string _root;
    MappingStore _store;
    QTreeWidget* _list = nullptr;
    QLineEdit* _functionality = nullptr;
    QLineEdit* _mapping = nullptr;
    QTimer _poll;
    std::shared_ptr<Job> _job;
    bool _busy = false;
    std::size_t _run_rows = 0;
    common::UsageTotals _run_usage;
    std::size_t _run_modules = 0;
};

}  // namespace tarvik::kgraph::ui
