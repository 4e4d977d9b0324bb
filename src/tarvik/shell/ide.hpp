// IDE: the main window and the one controller of the editor shell. It owns the open
// project's session, the editor tabs, the output queue with its 50 ms drain, the autosave
// tick, the single child-process slot, the menus and the pane layout; the other windows and
// panels of the shell hang off it.
//
// The class is split over files by job: ide.cpp (window, menus, keys, layout, queue, close
// guard), ide_project.cpp (open sequence, new project, unsaved-buffer guard, open tabs per
// project), ide_tabs.cpp (editor tabs, saving, git checkpoint), ide_files.cpp (project tree
// and its file commands), ide_marks.cpp (marks, originals, iterations, agents callbacks) and
// ide_run.cpp (running files and console lines, tracebacks, the packages and API dialogs).
// ide_shell.cpp (keyboard focus, status bar, title, the tree after outside changes, editing commands).
#pragma once

#include "agents/ui/workspace_types.hpp"
#include "common/json_io.hpp"
#include "common/ui_state.hpp"
#include "gui/output_queue.hpp"
#include "tarvik/run/run_output.hpp"

#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QUrl>
#include <QTimer>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QAction;
class QMenu;
class QTreeWidgetItem;
class QComboBox;
class QSplitter;
class QTabWidget;
class QToolButton;
class QTreeView;
class QTreeWidget;

namespace tarvik::project_model {
class DesignationManager;
}

namespace tarvik::shell {

class AnnotationCommands;
class ApiSettingsDialog;
class ChatPane;
class Console;
class DependencyDialog;
class Editor;
class EditorStatus;
class FindBar;
class OutsideChanges;
class StartupScan;
class StructurePanel;
class ProcessManager;
class ProjectSession;

// The default web browser on a file URL (the HTML preview of Run).
bool open_in_default_browser(const QUrl& url);

class IDE : public QMainWindow {
    Q_OBJECT
public:
    // start_path: a folder opens as the project; a file opens its folder, then the file.
    explicit IDE(const std::optional<std::string>& start_path = std::nullopt, QWidget* parent = nullptr);
    ~IDE() override;
    // What the start path of the constructor does, for a window that is shown before it opens
    // anything (the program's own start-up).
    void open_start_path(const std::string& start);
    // Whether opening `start` can go before the window's first paint: a folder, or a file of up
    // to 2 MB, whose project has no saved tabs to reopen. The registry is read and scanned on a
    // worker afterwards; a file's parse and the colours below its first screen follow the
    // paint. Saved tabs, or a larger file, open once the window is up.
    bool opens_at_once(const std::string& start) const;

    // ---- state (UI thread only) ----
    common::UIState ui;
    std::string project_dir;  // "" while no project is open
    std::unique_ptr<ProjectSession> session;
    common::Json api_cfg;
    gui::OutputQueue out_q;
    ProcessManager* procman = nullptr;
    std::vector<Editor*> tabs;  // in the order they were opened (= notebook order)
    std::string interpreter;
    bool autosave_on = false;
    bool git_on_save = false;
    bool chat_visible = false;
    std::deque<std::string> run_output;  // last 400 lines through the output queue

    // ---- main window ----
    void _log(const std::string& text, const std::string& tag = {});
    Editor* current_editor() const;
    void _edit_history(const std::string& action);
    void _evolution_history(const std::string& action);
    void _toggle_chat();
    void _save_layout();
    void _restore_layout();
    QWidget* _open_orchestrator();
    QWidget* _open_instructions();
    void _open_kgraph();
    // The close guard: true when the window may close.
    bool _on_close();
    void _refresh_interpreters();

    // ---- project lifecycle ----
    void _new_project();
    void _pick_project();
    void open_project(const std::string& path, bool keep_state = false);
    void refresh_tree();
    // The start-up scan of a fresh open runs on a worker after the window is up; its progress
    // is shown in the status bar and its notes reach the console when it ends.
    void _start_scan();
    // A switch to another project: the running program stops, and the console, the staged
    // error and the chat's conversation are cleared (the plan box follows the open sequence).
    void _leave_project();
    bool scan_running() const;
    std::set<std::string> _expanded_paths() const;
    std::vector<Editor*> _dirty_tabs(const std::vector<Editor*>* editors = nullptr) const;
    bool _confirm_discard(const std::vector<Editor*>& dirty, const std::string& what);
    void _save_open_tabs();
    void _restore_open_tabs(const std::string& project);
    void _open_at(const std::string& path, int line = 1);
    // The mark path (project-relative, "/" separators) of a file inside the project, or "".
    std::string _mark_rel(const std::string& path) const;
    // A frozen original or a file frozen in place: it opens read-only and is never saved.
    bool _is_frozen(const std::string& path) const;

    // ---- tabs and saving ----
    Editor* open_file(const std::string& path);
    bool _save_editor(Editor* editor, bool quiet = false);
    void save_file();
    void _close_tab();
    void _close_tab_id(Editor* editor, bool prompt = true);
    std::string _tab_label(const Editor* editor) const;
    void _refresh_tab_labels();
    void _on_editor_change(Editor* editor);
    void _autosave_tick();
    // The designation gutter of a Python editor, from the registry's line map.
    void _refresh_designations(Editor* editor);
    void _git_checkpoint(const std::string& module_key);
    Editor* _tab_at(const QPoint& pos) const;
    void _close_others();
    void _close_all();
    // The tab menu ("Close", "Close Others", "Close All") for the remembered tab.
    QMenu* _tab_menu(Editor* remembered);

    // ---- project tree and file commands ----
    // The internal clipboard: (path, "cut" or "copy"); it survives project switches.
    std::optional<std::pair<std::string, std::string>> file_clip;
    void _populate(QTreeWidgetItem* node, const std::string& folder, const std::set<std::string>& expanded);
    // The module key of a path, or "" (none).
    std::string _project_rel(const std::string& path) const;
    std::string _file_prefix(const std::string& path) const;
    std::string _sel_path() const;
    std::optional<std::string> _target_dir() const;
    bool _guard_archive_dir(const std::string& folder);
    bool _guard_item(const std::string& path);
    // True (refused, message logged) when path is the project folder itself.
    bool _guard_project_root(const std::string& path, const std::string& done);
    bool _valid_name(const std::string& name, const std::string& what);
    std::string _unique(const std::string& path) const;
    void _tree_new_file();
    void _tree_new_folder();
    void _tree_rename();
    void _tree_delete();
    void _tree_clip(const std::string& op);
    void _tree_paste();
    std::vector<std::string> _clipboard_files() const;
    QMenu* _tree_menu();
    // The tree row showing this path, or null (not loaded, or not shown).
    QTreeWidgetItem* _tree_item(const std::string& path) const;

    // ---- marks, originals, iterations ----
    std::string _marks_path() const;
    void _load_marks();
    void _save_marks();
    std::optional<std::string> active_path() const;
    bool is_mark_frozen(const std::string& path) const;
    void _tree_make_active();
    void _tree_freeze_mark();
    void _tree_unfreeze_mark();
    void _tree_mark_original();
    void _tree_unfreeze();
    void _tree_save_iteration();
    void mark_original(const std::optional<std::string>& path = std::nullopt);
    void save_iteration(const std::optional<std::string>& path = std::nullopt);
    struct AgentsProduct {
        std::string name;
        std::string text;
        std::string module_key;  // "" when none
    };
    std::optional<AgentsProduct> _agents_get_active();
    bool _agents_apply_active(const std::string& name, const std::string& text, const std::string& target_key);

    // ---- run, console, packages, API settings (ide_run.cpp) ----
    void _console_submit(const std::string& line);
    void run_file();
    std::string _last_traceback() const;
    // (absolute path, module key) of the deepest project file in the traceback, or ("", "").
    std::pair<std::string, std::string> _tb_file_hint(const std::string& traceback) const;
    void _send_error_to_agents();
    // The error "Fix Error → Agents" staged last; the Agent Workspace takes it when it opens.
    std::optional<StagedError> staged_error;
    std::optional<StagedError> take_staged_error();
    // Opens an HTML preview; tests replace it so that no browser starts.
    std::function<bool(const QUrl&)> open_in_browser = open_in_default_browser;
    void _open_dependencies();
    void _open_api_settings();
    DependencyDialog* dependency_dialog() const { return _deps; }
    ApiSettingsDialog* api_settings_dialog() const;
    // ---- everyday editing: focus, status, title, disk changes ----
    // "file — project — Wrenfold IDE", leaving out what is not there.
    void _update_title();
    void _go_to_line();
    void _toggle_comment();
    void _stop_process();
    // A folder shown in the tree gained, lost or renamed entries.
    void _on_dir_changed_on_disk(const std::string& dir);
    // Files and folders changed by other programs.
    OutsideChanges* outside_changes() const { return _outside; }
    EditorStatus* status() const { return _status; }
    // ---- chat pane and annotation (ide_chat.cpp) ----
    void _chat_send(const std::optional<std::string>& system, const common::Json& messages);
    void _save_chat_md();
    std::string _planning_spec_path() const;
    std::string _load_planning_spec() const;
    void _confirm_planning_spec(const std::string& text);
    // Tools ▸ Annotate Module / Annotate Project Overview, built on first use.
    AnnotationCommands& annotation();

    // ---- structure panel, snapshot, find (ide_structure.cpp) ----
    void _refresh_structure();
    void snapshot();
    void _view_designations();
    // Ctrl+F opens the find bar; F3 (again) goes to the next match, or opens the bar first.
    void find_in_editor(bool again = false);
    FindBar* find_bar() const { return _find_bar; }

    // ---- widgets, for the panels of later features and for tests ----
    QTabWidget* notebook() const { return _notebook; }
    QTreeWidget* project_tree() const { return _tree; }
    QTreeView* structure_tree() const { return _structure; }
    Console* console() const { return _console; }
    QSplitter* pane(const std::string& name) const;
    QWidget* chat_pane() const { return _chat; }
    ChatPane* chat() const { return _chat_pane; }
    StructurePanel* structure_panel() const { return _structure_panel; }
    // The structure panel and the gutter's designations wait for the window's next paint (or an
    // edit's debounce) before they follow the current tab.
    bool structure_pending() const { return _structure_timer.isActive(); }
    QToolButton* chat_button() const { return _chat_button; }
    QComboBox* interpreter_box() const { return _interp_box; }
    // The menu entry with this text (e.g. "Undo evolution.json change"), or null.
    QAction* menu_action(const QString& text) const;

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _build_menus();
    // Status bar, file watching, tab keys and focus rules; called once from the constructor.
    void _setup_editing_shell();
    void _build_layout();
    QWidget* _build_control_row(QWidget* parent);
    void _drain_output();
    void _on_interp_change(int index);
    void _create_venv(const std::string& folder);
    void _connect_tree();
    void _on_tree_select();
    // Points every tab at old_path (or below the old folder) to the same place under new_path.
    void _retarget_tabs(const std::string& old_path, const std::string& new_path);
    void _close_tabs_under(const std::string& path);
    void _set_frozen_in_place(const std::string& path, bool frozen);
    void _marks_changed(const std::string& meta_line);
    void _wire_chat_and_structure();
    // Runs fn on a worker that is asked to stop (and joined) when the window goes.
    void _start_worker(std::function<void(std::stop_token)> fn);
    void _on_structure_select(const std::string& module_key, int line, const std::string& qual);
    void _scan_finished(const std::shared_ptr<project_model::DesignationManager>& registry,
                        const std::vector<std::string>& notes, const std::vector<std::string>& skipped,
                        bool made_file);

    QTabWidget* _notebook = nullptr;
    FindBar* _find_bar = nullptr;
    QTreeWidget* _tree = nullptr;
    QTreeView* _structure = nullptr;
    Console* _console = nullptr;
    QSplitter* _outer = nullptr;
    QSplitter* _left = nullptr;
    QSplitter* _right = nullptr;
    QWidget* _chat = nullptr;
    ChatPane* _chat_pane = nullptr;
    std::unique_ptr<AnnotationCommands> _annotation;
    StructurePanel* _structure_panel = nullptr;
    QTimer _structure_timer;  // the rebuild 400 ms after the last edit
    QToolButton* _chat_button = nullptr;
    QComboBox* _interp_box = nullptr;
    QAction* _git_action = nullptr;
    QAction* _autosave_action = nullptr;
    QTimer _drain_timer;
    QTimer _autosave_timer;
    bool _closing_accepted = false;
    int _restore_attempts = 0;
    Editor* _menu_tab = nullptr;
    OutsideChanges* _outside = nullptr;
    EditorStatus* _status = nullptr;
    // True while the tree handles a key press: a file opened by arrowing through the tree
    // leaves the keyboard in the tree.
    bool _tree_key_nav = false;
    int _width_before_chat = 0;
    // Workers of the start-up scan, git checkpoints, chat and annotation; finished ones are
    // pruned, the rest asked to stop and joined when the window goes.
    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<Worker> _workers;
    StartupScan* _scan = nullptr;  // made by the first fresh open
    DependencyDialog* _deps = nullptr;
    QPointer<ApiSettingsDialog> _api_settings;
};

}  // namespace tarvik::shell
