/*
 * Shows the project's functionality-to-mapping rows from a store loaded from the project folder,
 * with fields to add, update or remove a row, copy-row and export commands, and background
 * generation. generate starts a detached thread that pushes GenerationEvents into a mutex-guarded
 * queue held in a shared Job. On the GUI thread a timer drains that queue every MAPPING_POLL_MS,
 * writes rows into the store, reports progress and refills the list. It stops when an End event
 * arrives. Stopping only sets the job's flag, and the worker reads that flag.
 */
#include "kgraph/ui/mappings_pane.hpp"

#include "common/atomic_file.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "gui/gui_helpers.hpp"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace tarvik::kgraph::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// The cast to unsigned char keeps std::tolower defined for bytes above 127. Lowercasing makes
// "Out.JSON" count as ".json".
std::string lowercase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

MappingsPane::MappingsPane(const std::string& project_folder, QWidget* parent)
    : QFrame(parent), _root(project_folder), _store(project_folder) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* box = new QGroupBox("Connection mappings (functionality \u2192 mapping) \u2014 drag the divider above to stretch", this);
    outer->addWidget(box);
    auto* v = new QVBoxLayout(box);

    _list = new QTreeWidget(box);
    _list->setColumnCount(2);
    _list->setHeaderLabels({"Functionality", "Mapping"});
    _list->setRootIsDecorated(false);
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // With the last column not stretched and set 1600 wide, long mappings scroll sideways instead
    // of being squeezed.
    _list->header()->setStretchLastSection(false);
    _list->header()->setSectionResizeMode(QHeaderView::Interactive);
    _list->setColumnWidth(0, 240);
    _list->setColumnWidth(1, 1600);
    _list->setContextMenuPolicy(Qt::CustomContextMenu);
    v->addWidget(_list, 1);

    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("functionality", box));
    _functionality = new QLineEdit(box);
    // About 24 average characters wide, with 16 pixels of slack.
    _functionality->setMinimumWidth(_functionality->fontMetrics().averageCharWidth() * 24);
    _functionality->setMaximumWidth(_functionality->fontMetrics().averageCharWidth() * 24 + 16);
    row->addWidget(_functionality);
    row->addWidget(new QLabel("mapping", box));
    _mapping = new QLineEdit(box);
    _mapping->setMinimumWidth(_mapping->fontMetrics().averageCharWidth() * 60);
    row->addWidget(_mapping, 1);
    auto* add = new QPushButton("Add / Update", box);
    auto* remove = new QPushButton("Remove", box);
    auto* exp = new QPushButton("Export\u2026", box);
    row->addWidget(add);
    row->addWidget(remove);
    row->addWidget(exp);
    v->addLayout(row);
    gui::attach_context_menu(_functionality);
    gui::attach_context_menu(_mapping);

    connect(add, &QPushButton::clicked, this, [this] { add_or_update(); });
    connect(remove, &QPushButton::clicked, this, [this] { remove_current(); });
    connect(exp, &QPushButton::clicked, this, [this] { export_dialog(); });
    // Selecting a row loads it into the fields, so Add / Update edits that row and Remove deletes
    // it. A null item, as when refill clears the list, leaves the fields alone.
    connect(_list, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
        if (!item) return;
        _functionality->setText(item->text(0));
        _mapping->setText(item->text(1));
    });
    connect(_list, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // A right-click selects the row under the pointer first, so Copy row acts on that row.
        if (QTreeWidgetItem* item = _list->itemAt(pos)) {
            _list->setCurrentItem(item);
            _list->setFocus();
        }
        QMenu menu(this);
        menu.addAction("Copy row (Ctrl+C)", this, [this] { copy_row(); });
        menu.addAction("Export all\u2026", this, [this] { export_dialog(); });
        menu.exec(_list->viewport()->mapToGlobal(pos));
    });
    // Ctrl+C fires only while focus is in the list or one of its children, so copying inside the
    // line edits is left alone.
    auto* copy = new QShortcut(QKeySequence::Copy, _list, nullptr, nullptr, Qt::WidgetWithChildrenShortcut);
    connect(copy, &QShortcut::activated, this, [this] { copy_row(); });

    _poll.setInterval(MAPPING_POLL_MS);
    connect(&_poll, &QTimer::timeout, this, [this] { _drain(); });

    _store.load();
    refill();
}

MappingsPane::~MappingsPane() {
    // This only asks the worker to stop. The thread holds its own shared_ptr to the Job, so the
    // queue and the flag outlive the pane.
    if (_job) _job->stop = true;
}

void MappingsPane::_say(const std::string& text) { emit status(q(common::cp_prefix(text, STATUS_CAP))); }

void MappingsPane::_set_busy(bool busy) {
    _busy = busy;
    emit busyChanged(busy);
}

// The list is rebuilt from the store, in the store's order, and all items are added at once.
void MappingsPane::refill() {
    _list->clear();
    QList<QTreeWidgetItem*> items;
    for (const MappingRow& r : _store.rows()) items << new QTreeWidgetItem(QStringList{q(r.functionality), q(r.mapping)});
    _list->addTopLevelItems(items);
}

void MappingsPane::add_or_update() {
    // The trimmed functionality is the key. An empty key is ignored, and an existing key has its
    // mapping replaced.
    const std::string functionality = common::trim(_functionality->text().toStdString());
    if (functionality.empty()) return;
    if (!_store.upsert(functionality, common::trim(_mapping->text().toStdString())))
        _say("mappings save failed: " + _store.last_error());
    // The list is refilled even after a failed save, so it shows what the store holds.
    refill();
}

void MappingsPane::remove_current() {
    const std::string functionality = common::trim(_functionality->text().toStdString());
    if (functionality.empty()) return;
    if (!_store.remove(functionality)) _say("mappings save failed: " + _store.last_error());
    refill();
}

std::string MappingsPane::export_to(const std::string& path) {
    // Only a .json extension, in any case, gives JSON. Any other name, such as "out.txt", gets
    // Markdown.
    const bool json = lowercase(fs::path(path).extension().string()) == ".json";
    try {
        common::atomic_write(path, json ? common::dump_json(rows_to_json(_store.rows()), 2)
                                        : mappings_markdown(_store.rows()));
    } catch (const std::exception& e) {
        // Failures come back as a status text instead of propagating, and export_dialog shows
        // whichever text is returned.
        return std::string("export failed: ") + e.what();
    }
    return "exported " + std::to_string(_store.rows().size()) + " row(s) \u2192 " + fs::path(path).filename().string();
}

void MappingsPane::export_dialog() {
    const fs::path folder = fs::path(_root) / "mappings";
    // The mappings folder is created first so the dialog can open in it.
    try {
        common::create_folders(folder.string());
    } catch (const common::FileError& e) {
        _say(std::string("export failed: ") + e.what());
        return;
    }
    QFileDialog dlg(this, "Export mappings", q(folder.string()), "Markdown (*.md);;JSON (*.json)");
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setDefaultSuffix("md");
    dlg.selectFile(q("mappings_" + common::file_stamp() + ".md"));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return;
    _say(export_to(dlg.selectedFiles().front().toStdString()));
}

void MappingsPane::copy_row() {
    QTreeWidgetItem* item = _list->currentItem();
    if (!item) return;
    QApplication::clipboard()->setText(item->text(0) + ": " + item->text(1));
    _say("row copied");
}

bool MappingsPane::generate(const std::vector<std::string>& modules, const common::Json& cfg, ChatStarter chat) {
    // Returns false without starting anything when a job is running or the module list is empty.
    if (_busy) return false;
    if (modules.empty()) {
        _say("no modules registered");
        return false;
    }
    // A new Job and zeroed run counters mean each run's totals start from nothing.
    _job = std::make_shared<Job>();
    _run_rows = 0;
    _run_usage = {};
    _run_modules = modules.size();
    _set_busy(true);
    _say("generating mappings over " + std::to_string(modules.size()) + " module(s)\u2026");
    // The thread's lambda owns a copy of the Job pointer. The callback's reference to it stays
    // valid for as long as the thread runs.
    std::thread([job = _job, root = _root, modules, cfg, chat = std::move(chat)] {
        generate_mappings(root, modules, cfg, chat, job->stop, [&job](GenerationEvent e) {
            // Events are appended under the job's mutex, which _drain takes to swap the queue out.
            std::lock_guard lock(job->m);
            job->queue.push_back(std::move(e));
        });
    }).detach();
    _poll.start();
    return true;
}

void MappingsPane::stop_generation() {
    if (_job) _job->stop = true;
}

void MappingsPane::_drain() {
    if (!_job) return;
    std::deque<GenerationEvent> events;
    {
        std::lock_guard lock(_job->m);
        // The swap holds the lock only briefly, so the worker can keep queueing while this batch
        // is handled.
        events.swap(_job->queue);
    }
    using Kind = GenerationEvent::Kind;
    bool changed = false;
    for (GenerationEvent& e : events) {
        switch (e.kind) {
        case Kind::Rows:
            for (const MappingRow& r : e.rows) {
                if (!_store.upsert(r.functionality, r.mapping)) _say("mappings save failed: " + _store.last_error());
                // Every received row is counted, including one whose save failed.
                ++_run_rows;
            }
            // The list is refilled once per drain, and only when some event carried rows.
            changed = changed || !e.rows.empty();
            _run_usage.add(e.usage, e.cost);
            _say(std::to_string(_run_rows) + " mapping(s) written \u00b7 " + _run_usage.summary());
            break;
        case Kind::Skipped: break;
        case Kind::Failed:
            _say("mapping generation failed: " + e.module + ": " + e.error);
            break;
        case Kind::Stopped:
            _say("mapping generation stopped before " + e.module + " \u00b7 " + std::to_string(_run_rows) +
                 " mapping(s) written");
            break;
        case Kind::End:
            // End stops polling, drops the job and clears busy, which re-enables Generate and
            // disables Stop in the window.
            _poll.stop();
            _job.reset();
            _set_busy(false);
            break;
        }
    }
    if (changed) refill();
}

}  // namespace tarvik::kgraph::ui
