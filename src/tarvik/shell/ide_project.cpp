// IDE: the project lifecycle — new project, open and refresh, the unsaved-buffer guard, and
// the open tabs remembered per project.
#include "common/paths.hpp"
#include "common/project_paths.hpp"
#include "project_model/designations.hpp"
#include "tarvik/chat/chat_pane.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/shell/new_project_dialog.hpp"
#include "tarvik/run/process_manager.hpp"
#include "tarvik/shell/project_lifecycle.hpp"
#include "tarvik/shell/project_session.hpp"
#include "tarvik/shell/project_tree.hpp"
#include "tarvik/shell/startup_scan.hpp"

#include <QFileDialog>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QMessageBox>
#include <QTabWidget>
#include <QTreeWidget>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

void IDE::_new_project() {
    NewProjectDialog dialog(this, [this](const std::string& folder, bool make_venv) {
        open_project(folder);
        open_file((fs::path(folder) / "main.py").string());
        if (make_venv) _create_venv(folder);
    });
    dialog.exec();
}

void IDE::_create_venv(const std::string& folder) {
    _log("$ creating venv…", "meta");
    const std::string python = common::resolve_python_interpreter(interpreter);
    if (python.empty()) {
        QMessageBox::critical(this, "Python not found", "Wrenfold could not find an installed Python interpreter.");
        return;
    }
    procman->spawn({python, "-m", "venv", (fs::path(folder) / "venv").string()}, folder, false, [this, folder] {
        // The new environment is what the new project runs with, and it shows in the tree now.
        for (const char* exe : {"Scripts/python.exe", "bin/python", "bin/python3"}) {
            const fs::path cand = fs::path(folder) / "venv" / exe;
            std::error_code ec;
            if (fs::exists(cand, ec)) {
                interpreter = cand.string();
                break;
            }
        }
        _refresh_interpreters();
        if (!project_dir.empty() && absolute_path(project_dir) == absolute_path(folder)) refresh_tree();
    });
}

void IDE::_pick_project() {
    const QString dir = QFileDialog::getExistingDirectory(this, "Open project folder");
    if (!dir.isEmpty()) open_project(dir.toStdString());
}

void IDE::open_project(const std::string& given, bool keep_state) {
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A switch to another folder must get past the unsaved-buffer guard first.
    const bool is_switch = !project_dir.empty() && absolute_path(project_dir) != absolute_path(path);
    bool proceed = true;
    if (is_switch) {
        if (!_confirm_discard(_dirty_tabs(), "switching projects")) {
            proceed = false;
        } else {
            _save_open_tabs();
            for (Editor* e : std::vector<Editor*>(tabs)) _close_tab_id(e, false);
            _leave_project();
        }
    }
    if (proceed) {
        // A refresh keeps the tree's expanded folders; a fresh open starts collapsed.
        const std::set<std::string> expanded = keep_state ? _expanded_paths() : std::set<std::string>{};
        const bool fresh = !keep_state;
        project_dir = path;

        // The project model, rebuilt from disk on every pass.
        session = std::make_unique<ProjectSession>(path);
        const OpenReport report = session->load(fresh);
        if (!report.registry_error.empty()) _log(report.registry_error, "err");
        if (!report.spec_backup.empty()) {
            _log("agents/spec.json was damaged — preserved as " + report.spec_backup + ", defaults loaded\n", "err");
        }
        if (!report.spec_error.empty()) _log("agents/spec.json: " + report.spec_error, "err");

        const std::string name = fs::path(path).filename().string();
        _update_title();

        // Rebuilt from the disk: selection signals stay quiet so a refresh never opens a file,
        // and the selected row stays selected so a command can follow another on it.
        {
            const std::string selected = keep_state ? node_path(_tree->currentItem()) : std::string();
            QSignalBlocker quiet(_tree);
            _tree->clear();
            auto* root = new QTreeWidgetItem(_tree);
            root->setText(0, QString::fromStdString(name.empty() ? path : name));
            root->setData(0, PATH_ROLE, QString::fromStdString(path));
            root->setData(0, TAG_ROLE, "dir");
            _populate(root, path, expanded);
            root->setExpanded(true);
            if (!selected.empty()) {
                if (QTreeWidgetItem* again = _tree_item(selected)) _tree->setCurrentItem(again);
            }
        }

        _refresh_interpreters();
        _refresh_tab_labels();

        if (fresh && tabs.empty()) _restore_open_tabs(path);
        if (fresh) _start_scan();
    }
    // On every call, also when the guard stopped a switch: the plan box shows the confirmed
    // mission of the project that is open now.
    _chat_pane->load_spec();
    _refresh_structure();
}

void IDE::_leave_project() {
    // What the window shows of the project it leaves must not pass for the next one's: the
    // console's output and the last traceback, an error staged for the agents, the chat's
    // conversation. The chat's transcript is on the old project's disk already.
    const bool was_running = procman->running();
    if (was_running) procman->stop();
    _drain_output();  // what the old project's work queued so far still lands where it belongs
    _console->clear();
    run_output.clear();
    staged_error.reset();
    _chat_pane->reset();
    if (was_running) _log("The program of the previous project was stopped.", "meta");
}

void IDE::_start_scan() {
    if (!session || !session->desig) return;
    if (!_scan) {
        StartupScanHost host;
        host.start_worker = [this](std::function<void(std::stop_token)> fn) { _start_worker(std::move(fn)); };
        host.post_to_ui = [this](std::function<void()> fn) { out_q.post_callback(std::move(fn)); };
        host.status = [this](const QString& text) {
            if (text.isEmpty()) statusBar()->clearMessage();
            else statusBar()->showMessage(text);
        };
        host.log = [this](const std::string& text, const std::string& tag) { _log(text, tag); };
        host.finished = [this](const auto& registry, const auto& report, bool made_file) {
            _scan_finished(registry, report.notes, report.skipped, made_file);
        };
        _scan = new StartupScan(this, std::move(host));
    }
    _scan->start(session->desig);
}

bool IDE::scan_running() const { return _scan && _scan->running(); }

void IDE::_scan_finished(const std::shared_ptr<project_model::DesignationManager>& registry,
                         const std::vector<std::string>& notes, const std::vector<std::string>& skipped,
                         bool made_file) {
    // A project switched away from meanwhile keeps its results on disk, not in this window.
    if (!session || absolute_path(session->root()) != absolute_path(registry->root)) return;
    // A tree refresh meanwhile built a newer registry from the file as it was then.
    if (session->desig && session->desig != registry) session->desig->update([](common::Json&) { return false; });
    for (const std::string& note : skipped) _log("designations: " + note, "err");
    for (const std::string& note : notes) _log("designations: " + note, "meta");
    if (!registry->journal_note.empty()) _log(registry->journal_note, "err");
    if (made_file) refresh_tree();  // show the new file
    for (Editor* e : tabs) _refresh_designations(e);
    _refresh_structure();
}

void IDE::refresh_tree() {
    if (!project_dir.empty()) open_project(project_dir, true);
}

std::set<std::string> IDE::_expanded_paths() const {
    std::set<std::string> out;
    std::vector<QTreeWidgetItem*> work;
    for (int i = 0; i < _tree->topLevelItemCount(); ++i) work.push_back(_tree->topLevelItem(i));
    while (!work.empty()) {
        QTreeWidgetItem* item = work.back();
        work.pop_back();
        const QVariant v = item->data(0, PATH_ROLE);
        if (!v.isValid() || !item->isExpanded()) continue;
        out.insert(v.toString().toStdString());
        for (int i = 0; i < item->childCount(); ++i) work.push_back(item->child(i));
    }
    return out;
}

std::vector<Editor*> IDE::_dirty_tabs(const std::vector<Editor*>* editors) const {
    std::vector<Editor*> out;
    for (Editor* e : editors ? *editors : tabs) {
        if (e->dirty && !e->read_only) out.push_back(e);
    }
    return out;
}

bool IDE::_confirm_discard(const std::vector<Editor*>& dirty, const std::string& what) {
    if (dirty.empty()) return true;
    std::vector<std::string> names;
    for (const Editor* e : dirty) names.push_back(display_name(e->path));
    const auto answer = QMessageBox::question(this, "Unsaved changes",
                                              QString::fromStdString(discard_prompt_text(names, what)),
                                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::No) return true;
    if (answer != QMessageBox::Yes) return false;
    for (Editor* e : dirty) {
        if (!_save_editor(e)) return false;
    }
    return true;
}

std::string IDE::_mark_rel(const std::string& path) const { return mark_rel(project_dir, path).value_or(""); }

void IDE::_save_open_tabs() {
    if (project_dir.empty()) return;
    common::Json open = common::Json::array();
    std::string active;
    Editor* current = current_editor();
    for (Editor* e : tabs) {
        const std::string mp = _mark_rel(e->path);
        if (mp.empty()) continue;
        open.push_back(mp);
        if (e == current) active = mp;
    }
    ui.set(tabs_key(project_dir), common::Json{{"open", open}, {"active", active}});
    ui.save();
}

void IDE::_restore_open_tabs(const std::string& project) {
    const common::Json rec = ui.get(tabs_key(project));
    if (!rec.is_object()) return;
    const std::string active = common::json_str(rec, "active");
    Editor* selected = nullptr;
    const auto it = rec.find("open");
    if (it == rec.end() || !it->is_array()) return;
    for (const auto& entry : *it) {
        if (!entry.is_string()) continue;
        const std::string mp = entry.get<std::string>();
        // The list lives in a per-user file anyone can edit: an entry leading out of the
        // project (absolute, "..", a link) is never opened. Deleted since: skipped without a word.
        if (!common::is_safe_key(mp)) continue;
        const auto full = common::project_file(project, mp);
        if (!full) continue;
        Editor* e = open_file((fs::path(project) / mp).string());
        if (e && mp == active) selected = current_editor();
    }
    if (selected) _notebook->setCurrentWidget(selected);
}

void IDE::_open_at(const std::string& path, int line) {
    try {
        if (Editor* e = open_file(path)) e->goto_line(line);
    } catch (...) {
    }
}

}  // namespace tarvik::shell
