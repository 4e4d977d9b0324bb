// IDE: the project's marks (the active file, files frozen in place), frozen originals and
// numbered iterations, and the two callbacks through which the Agent Workspace takes the
// active file and writes an approved product back as a checkpoint save.
#include "common/atomic_file.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"
#include "project_model/version_manager.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/file_ops.hpp"
#include "tarvik/editor/highlight_rules.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/shell/project_lifecycle.hpp"
#include "tarvik/shell/project_session.hpp"

#include <QMessageBox>
#include <QTabWidget>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

namespace {
bool is_file(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_regular_file(p, ec);
}
}  // namespace

// The marks file sits directly in the project folder, so it exists only while project_dir is set.
std::string IDE::_marks_path() const { return (fs::path(project_dir) / MARKS_FILE).string(); }

void IDE::_load_marks() {
    // Both copies start equal. marks_base is the snapshot of the file as last read or written, and
    // the merging save below compares it with the in-memory marks.
    if (session) session->marks = session->marks_base = load_marks(project_dir);
}

void IDE::_save_marks() {
    if (!session) return;
    try {
        // The merged result becomes both the current marks and the new base, so the next save
        // merges against what was just written. If the save throws, both copies stay as they were
        // and only a console line reports it.
        session->marks = session->marks_base = save_marks_merged(project_dir, session->marks_base, session->marks);
    } catch (const std::exception& e) {
        _log(std::string("Could not save file marks: ") + e.what(), "err");
    }
}

std::optional<std::string> IDE::active_path() const {
    // There is no active file without a session, an active mark or an open project.
    if (!session || session->marks.active.empty() || project_dir.empty()) return std::nullopt;
    const std::string p = absolute_path((fs::path(project_dir) / session->marks.active).string());
    // An active mark whose file has since been deleted or turned into a folder yields nullopt, so
    // callers fall back to something else rather than to a missing file.
    if (!is_file(p)) return std::nullopt;
    return p;
}

bool IDE::is_mark_frozen(const std::string& path) const {
    const std::string mp = _mark_rel(path);
    // _mark_rel gives an empty string when the path has no project-relative mark key, so such a
    // path never counts as frozen.
    return session && !mp.empty() && session->marks.is_frozen(mp);
}

// Every change of the marks is saved at once and shown in the tree, the tab labels and the console.
void IDE::_marks_changed(const std::string& meta_line) {
    _save_marks();
    refresh_tree();
    _refresh_tab_labels();
    _log(meta_line, "meta");
}

// The file on disk (a failed permission change is ignored) and every tab showing it.
void IDE::_set_frozen_in_place(const std::string& path, bool frozen) {
    set_read_only(path, frozen);
    const std::string want = absolute_path(path);
    for (Editor* e : tabs) {
        // Paths are compared in absolute form, so a tab opened under another spelling of the same
        // path also changes. Untitled tabs have no path and are skipped.
        if (!e->path.empty() && absolute_path(e->path) == want) e->set_read_only(frozen);
    }
}

// ---------------------------------------------------------------- marks

void IDE::_tree_make_active() {
    const std::string path = _sel_path();
    // Folders, missing files and paths with no mark key all end as an empty key and get the same
    // error.
    const std::string mp = is_file(path) ? _mark_rel(path) : std::string();
    if (!session || mp.empty()) {
        _log("Select a project file to make active.", "err");
        return;
    }
    // A frozen file can never become active. The freeze command below keeps this rule from the
    // other side.
    if (session->marks.is_frozen(mp)) {
        _log("Refused: file is frozen — unfreeze it first if you want to alter it.", "err");
        return;
    }
    session->marks.active = mp;
    _marks_changed("Active file → " + mp + "  (a)");
}

void IDE::_tree_freeze_mark() {
    const std::string path = _sel_path();
    const std::string mp = is_file(path) ? _mark_rel(path) : std::string();
    if (!session || mp.empty()) {
        _log("Select a project file to freeze.", "err");
        return;
    }
    // Freezing the active file first clears the active mark, so the marks never name one file as
    // both active and frozen.
    if (session->marks.active == mp) session->marks.active.clear();
    session->marks.add_frozen(mp);
    _set_frozen_in_place(path, true);
    _marks_changed("Frozen in place (protected): " + mp);
}

void IDE::_tree_unfreeze_mark() {
    const std::string path = _sel_path();
    const std::string mp = _mark_rel(path);
    // Only a file the marks list as frozen is accepted. Any other selection, including an empty
    // one, gets the same message.
    if (!session || mp.empty() || !session->marks.is_frozen(mp)) {
        _log("Not a frozen file.", "err");
        return;
    }
    const std::string name = fs::path(path).filename().string();
    // Declining the dialog leaves the marks, the file's permissions and the tabs untouched.
    if (QMessageBox::question(this, "Unfreeze", QString::fromStdString("Unfreeze '" + name + "'? It becomes writable again."),
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // The mark goes first, then the disk permission and the tabs, then the save and refresh
    // through _marks_changed.
    session->marks.remove_frozen(mp);
    _set_frozen_in_place(path, false);
    _marks_changed("Unfrozen: " + mp);
}

// ---------------------------------------------------------------- originals and iterations

void IDE::_tree_mark_original() {
    const std::string path = _sel_path();
    if (is_file(path)) mark_original(path);
    else _log("Select a project file to mark as original.", "err");
}

void IDE::_tree_save_iteration() {
    const std::string path = _sel_path();
    if (is_file(path)) save_iteration(path);
    else _log("Select a project file to save as an iteration.", "err");
}

namespace {
std::string shown_rel(const std::string& project, const std::string& path) {
    const std::string r = common::relative_key(project, path);
    // A path that has no project-relative key is shown in full.
    return r.empty() ? path : r;
}
}  // namespace

void IDE::mark_original(const std::optional<std::string>& given) {
    if (!session || !session->vm) {
        _log("Open a project first.", "err");
        return;
    }
    // A path passed in wins over the current editor. An untitled editor or no editor gives an
    // empty path and a silent return.
    std::string path = given.value_or(current_editor() ? current_editor()->path : std::string());
    if (path.empty()) return;
    // The archived copy must be the text on screen, not an older disk copy.
    for (Editor* e : std::vector<Editor*>(tabs)) {
        if (e->dirty && !e->read_only && e->path == path && !_save_editor(e)) return;
    }
    try {
        // The version manager returns the path of the archived copy, which is shown relative to
        // the project when it can be.
        const std::string copy = session->vm->mark_original(path);
        _log("Frozen original archived → " + shown_rel(project_dir, copy) + "\nWorking copy is now ACTIVE (marked 'a').\n",
             "meta");
    } catch (const std::exception& e) {
        _log(std::string("Mark as original failed: ") + e.what(), "err");
        return;
    }
    // The tree and tab labels are refreshed only after a successful archive; a failure has already
    // returned.
    refresh_tree();
    _refresh_tab_labels();
}

void IDE::_tree_unfreeze() {
    const std::string path = _sel_path();
    // This is the version manager's frozen state, for archived originals, not the in-place freeze
    // kept in the marks.
    if (!session || !session->vm || path.empty() || !session->vm->is_frozen(path)) {
        _log("Select a frozen original (inside originals/) to unfreeze.", "err");
        return;
    }
    const std::string name = fs::path(path).filename().string();
    const std::string text = "Unfreeze '" + name +
                             "'?\n\nIt becomes editable and deletable — it is no longer a protected archive copy.";
    if (QMessageBox::question(this, "Unfreeze", QString::fromStdString(text), QMessageBox::Yes | QMessageBox::No) !=
        QMessageBox::Yes)
        return;
    try {
        session->vm->unfreeze(path);
    } catch (const std::exception& e) {
        _log(e.what(), "err");
        return;
    }
    // Every tab showing the file is reloaded from disk. If the file cannot be read or is not valid
    // UTF-8, that tab keeps its old content.
    for (Editor* e : tabs) {
        if (e->path != path) continue;
        if (const auto t = common::read_text_file(path); t && common::is_valid_utf8(*t))
            e->set_content(common::normalize_newlines(*t), lang_for(path), false);
    }
    _log("Unfrozen: " + name, "meta");
    refresh_tree();
    _refresh_tab_labels();
}

void IDE::save_iteration(const std::optional<std::string>& given) {
    if (!session || !session->vm) {
        _log("Open a project first.", "err");
        return;
    }
    std::string path = given.value_or(current_editor() ? current_editor()->path : std::string());
    if (path.empty()) return;
    // A failed save does not stop the iteration: it then copies what is on disk.
    for (Editor* e : std::vector<Editor*>(tabs)) {
        if (e->dirty && !e->read_only && e->path == path) _save_editor(e);
    }
    std::string iteration, copy;
    try {
        // Without a designations registry there is no log copy, so `copy` stays empty and only the
        // iteration line is logged below.
        if (session->desig) {
            // The iteration, its log entry and the registry copy beside it are one step.
            const auto saved = project_model::save_iteration_with_registry(*session->vm, *session->desig, path);
            iteration = saved.iteration;
            copy = saved.designations_copy;
        } else {
            iteration = session->vm->save_iteration(path);
        }
    } catch (const std::exception& e) {
        _log(std::string("Save as iteration failed: ") + e.what(), "err");
        return;
    }
    _log("Iteration saved → " + shown_rel(project_dir, iteration), "meta");
    if (!copy.empty()) _log("Designations log → " + shown_rel(project_dir, copy), "meta");
    refresh_tree();
}

// ---------------------------------------------------------------- agents callbacks

std::optional<IDE::AgentsProduct> IDE::_agents_get_active() {
    // The order of preference is: the active file's open tab, so unsaved edits are included; then
    // the active file on disk; then the current editor.
    if (const auto active = active_path()) {
        const std::string key = _project_rel(*active);
        const std::string name = fs::path(*active).filename().string();
        for (Editor* e : tabs) {
            if (!e->path.empty() && absolute_path(e->path) == *active) return AgentsProduct{name, e->get_content(), key};
        }
        // If the active file cannot be read or is not valid UTF-8, control falls through to the
        // current editor instead of returning nothing.
        if (const auto t = common::read_text_file(*active); t && common::is_valid_utf8(*t))
            return AgentsProduct{name, common::normalize_newlines(*t), key};
    }
    Editor* cur = current_editor();
    if (!cur) return std::nullopt;
    // An untitled editor is offered as "untitled.py" with an empty key, so applying the product
    // later finds no target from the key.
    if (cur->path.empty()) return AgentsProduct{"untitled.py", cur->get_content(), ""};
    return AgentsProduct{fs::path(cur->path).filename().string(), cur->get_content(), _project_rel(cur->path)};
}

bool IDE::_agents_apply_active(const std::string& name, const std::string& text, const std::string& target_key) {
    std::string target;
    // The key is resolved under the project; for example, "pkg/mod.py" becomes
    // <project>/pkg/mod.py. It is used only if it stays within the project, is not the project
    // folder itself, and names an existing file. Otherwise the active file is used, then the
    // current editor's path.
    if (!project_dir.empty() && !target_key.empty()) {
        const std::string cand = absolute_path((fs::path(project_dir) / fs::path(target_key).make_preferred()).string());
        if (common::path_within(project_dir, cand) && absolute_path(cand) != absolute_path(project_dir) && is_file(cand))
            target = cand;
    }
    if (target.empty()) target = active_path().value_or("");
    // A current editor with no path leaves the target empty, which leads to a new tab.
    if (target.empty() && current_editor()) target = current_editor()->path;

    if (target.empty()) {
        // With no target, the product opens in a new unsaved tab and nothing is written. This
        // still counts as success.
        auto* editor = new Editor(notebook(), [this](Editor* e) { _on_editor_change(e); });
        editor->set_content(text, lang_for(name), false);
        editor->mark_unsaved();
        tabs.push_back(editor);
        notebook()->addTab(editor, QString::fromStdString(_tab_label(editor)));
        notebook()->setCurrentWidget(editor);
        editor->setFocus();
        _log("Agents product opened as new tab '" + name + "'. Use Save to choose its filename.", "meta");
        return true;
    }
    const std::string file_name = fs::path(target).filename().string();
    // Approval never writes over a frozen file and reports failure to the caller.
    if (_is_frozen(target)) {
        _log("Approval refused: " + file_name + " is frozen.", "err");
        return false;
    }
    auto find_tab = [&]() -> Editor* {
        for (Editor* e : tabs) {
            if (!e->path.empty() && absolute_path(e->path) == absolute_path(target)) return e;
        }
        return nullptr;
    };
    Editor* editor = find_tab();
    if (!editor) {
        // If the target is not open yet, it is opened and the tabs are searched again. If opening
        // fails, the approval fails.
        open_file(target);
        editor = find_tab();
    }
    if (!editor) {
        _log("Approval failed: could not open " + target + ".", "err");
        return false;
    }
    // The tab's content is replaced and marked unsaved, then written through the normal editor
    // save. The labels are refreshed before the write to show the unsaved state and again after
    // it.
    editor->set_content(text, lang_for(target), false);
    editor->mark_unsaved();
    notebook()->setCurrentWidget(editor);
    _refresh_tab_labels();
    if (!_save_editor(editor)) {
        _log("Approval failed: could not write " + file_name + ".", "err");
        return false;
    }
    editor->setFocus();
    _refresh_tab_labels();
    _log("Agents product '" + name + "' approved and written to " + shown_rel(project_dir, target) + ".", "meta");
    return true;
}

}  // namespace tarvik::shell
