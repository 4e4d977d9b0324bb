// IDE: editor tabs — opening, labels, saving, closing, autosave.
#include "common/atomic_file.hpp"
#include "common/pyast.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"
#include "project_model/version_manager.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/git_checkpoint.hpp"
#include "tarvik/editor/highlight_rules.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/editor/mnemonics.hpp"
#include "tarvik/shell/outside_changes.hpp"
#include "tarvik/shell/project_lifecycle.hpp"
#include "tarvik/shell/project_session.hpp"

#include <QFileDialog>
#include <QMenu>
#include <QTabBar>
#include <QMessageBox>
#include <QTabWidget>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

// qobject_cast yields nullptr when no tab is open or the front widget is not an Editor, so every
// caller checks the result.
Editor* IDE::current_editor() const { return qobject_cast<Editor*>(_notebook->currentWidget()); }

// A path counts as frozen if the version manager freezes it or its project-relative mark path is
// in the marks' frozen list. With no session or an empty path, nothing is frozen.
bool IDE::_is_frozen(const std::string& path) const {
    if (!session || path.empty()) return false;
    if (session->vm && session->vm->is_frozen(path)) return true;
    const std::string mp = _mark_rel(path);
    return !mp.empty() && session->marks.is_frozen(mp);
}

// A tab already showing the same absolute path is brought to the front instead of a second one
// opening. Otherwise the file must be a regular file that can be read and is valid UTF-8, and each
// failure is logged and answered with nullptr.
Editor* IDE::open_file(const std::string& path) {
    const std::string abs = absolute_path(path);
    for (Editor* e : tabs) {
        if (!e->path.empty() && absolute_path(e->path) == abs) {
            _notebook->setCurrentWidget(e);
            if (!_tree_key_nav) e->setFocus(Qt::OtherFocusReason);
            return e;
        }
    }
    std::error_code ec;
    if (!fs::is_regular_file(abs, ec)) {
        _log("Cannot open " + path + ": no such file", "err");
        return nullptr;
    }
    const auto text = common::read_text_file(abs);
    if (!text) {
        _log("Cannot open " + path + ": the file cannot be read", "err");
        return nullptr;
    }
    if (!common::is_valid_utf8(*text)) {
        _log("Cannot open " + path + ": the file is not valid UTF-8", "err");
        return nullptr;
    }
    // The change callback keeps the tab label, the window title and the delayed structure refresh
    // in step with edits.
    auto* editor = new Editor(_notebook, [this](Editor* e) { _on_editor_change(e); });
    editor->path = abs;
    // The buffer always holds "\n" line ends. detect_eol reads the raw text so that a save can
    // restore the file's own line ends, and the hash is taken of the normalized text, the same
    // form _save_editor hashes.
    const std::string normalized = common::normalize_newlines(*text);
    editor->set_content(normalized, lang_for(abs), _is_frozen(abs));
    editor->eol = detect_eol(*text);
    editor->disk_hash = std::hash<std::string>{}(normalized);
    // Its designations come with the structure refresh that follows it to the front.
    tabs.push_back(editor);
    _notebook->addTab(editor, QString::fromStdString(_tab_label(editor)));
    _notebook->setCurrentWidget(editor);
    // The file just opened is what the next keys are meant for (unless the user is still
    // arrowing through the tree).
    if (!_tree_key_nav) editor->setFocus(Qt::OtherFocusReason);
    // Called after each open, save and close, so the outside-change tracking sees the current set
    // of tabs and their disk state.
    _outside->sync();
    return editor;
}

// Uses the same key and line map as the gutter step of _refresh_structure, but without rebuilding
// the panel. A file outside the registry's root (empty key) keeps the designations it has.
void IDE::_refresh_designations(Editor* editor) {
    if (!editor || !editor->is_python || !session || !session->desig || editor->path.empty()) return;
    const std::string key = project_model::module_key(session->desig->root, editor->path);
    if (key.empty()) return;
    const auto lines = project_model::designation_line_map(editor->get_content(), key, session->desig.get());
    editor->set_designations(std::map<int, std::string>(lines.begin(), lines.end()));
}

// Precedence: a read-only tab shows a lock and never a star. Otherwise the star for unsaved text
// comes first, then "(a) " for the marks' active file or "a " for the version manager's active
// file, checked in that order. Every label ends in two spaces and a ×, so a dirty marks-active
// file reads "*(a) " + name + "  ×".
std::string IDE::_tab_label(const Editor* editor) const {
    const std::string name = display_name(editor->path) + (editor->deleted_on_disk ? " (deleted)" : "");
    if (editor->read_only) return "\U0001F512 " + name + "  \u00d7";
    const std::string star = editor->dirty ? "*" : "";
    if (session && !editor->path.empty()) {
        if (!session->marks.active.empty() &&
            absolute_path((fs::path(project_dir) / session->marks.active).string()) == absolute_path(editor->path))
            return star + "(a) " + name + "  \u00d7";
        if (session->vm && session->vm->is_active(editor->path)) return star + "a " + name + "  \u00d7";
    }
    return star + name + "  \u00d7";
}

// An editor no longer in the notebook gives index -1 and is skipped.
void IDE::_refresh_tab_labels() {
    for (Editor* e : tabs) {
        const int i = _notebook->indexOf(e);
        if (i >= 0) _notebook->setTabText(i, QString::fromStdString(_tab_label(e)));
    }
}

void IDE::_on_editor_change(Editor* editor) {
    const int i = _notebook->indexOf(editor);
    if (i >= 0) _notebook->setTabText(i, QString::fromStdString(_tab_label(editor)));
    if (editor == current_editor()) _update_title();
    // Edits to the front tab restart the single-shot structure timer, so the panel rebuilds once
    // typing pauses rather than on every key.
    if (editor == current_editor()) _structure_timer.start();
}

// quiet means autosave: no dialogs, no success message, and a lighter registry update with no git
// checkpoint. Answers true only when the file was written.
bool IDE::_save_editor(Editor* editor, bool quiet) {
    if (!editor) return false;
    if (editor->read_only || _is_frozen(editor->path)) {
        _log("Refused: file is frozen (protected, read-only) — Unfreeze it first.", "err");
        return false;
    }
    if (editor->path.empty()) {
        QString chosen = QFileDialog::getSaveFileName(this, "Save As", QString::fromStdString(project_dir),
                                                      "Python (*.py);;All (*.*)");
        if (chosen.isEmpty()) return false;
        // A chosen name without an extension gets ".py"; for example, "tool" becomes "tool.py".
        if (fs::path(chosen.toStdString()).extension().empty()) chosen += ".py";
        editor->path = chosen.toStdString();
        editor->lang = lang_for(editor->path);
        editor->is_python = editor->lang == "python";
    }
    // Another program wrote the file since the tab loaded or saved it: overwriting that
    // silently would lose its text.
    if (_outside->changed_on_disk(editor)) {
        const std::string name = display_name(editor->path);
        // Autosave skips a file that changed on disk instead of asking, since no one may be there
        // to answer.
        if (quiet) {
            _log("Auto-save skipped " + name + ": it changed on disk since it was opened.", "meta");
            return false;
        }
        const auto answer = QMessageBox::question(
            this, "Changed on disk",
            QString::fromStdString(name + " was changed on disk since it was opened or saved here.\n\n"
                                          "Overwrite it with the text of this tab?"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) {
            _log("Not saved: " + name + " keeps the version on disk.", "meta");
            return false;
        }
    }
    const std::string content = editor->get_content();
    try {
        // The file keeps its own line ends.
        std::string out = content;
        // Example: with eol "\r\n", the buffer "a\nb" is written as "a\r\nb".
        if (editor->eol != "\n") {
            out.clear();
            for (char ch : content) ch == '\n' ? out += editor->eol : out += ch;
        }
        // atomic_write throws on failure. The catch returns before the hash, the deleted flag and
        // the saved state change, so the tab still counts as unsaved.
        common::atomic_write(editor->path, out);
    } catch (const std::exception& e) {
        _log(std::string("Save failed: ") + e.what(), "err");
        return false;
    }
    // The hash is of the "\n" text, matching what open_file hashed, not of the bytes written.
    editor->disk_hash = std::hash<std::string>{}(content);
    editor->deleted_on_disk = false;
    editor->mark_saved();
    _on_editor_change(editor);
    _outside->sync();
    if (!quiet) _log("Saved " + editor->path, "meta");
    if (session && session->desig && editor->lang == "python") {
        const std::string key = project_model::module_key(session->desig->root, editor->path);
        if (!key.empty()) {
            // Autosave only records the content through update_current. The full sync, the syntax
            // report, the refreshes and the git checkpoint are reserved for a save the user asked
            // for.
            if (quiet) {
                session->desig->update_current(key, content);
            } else {
                // A source that does not parse changes nothing in the registry, but is still
                // written and still committed; the user hears why the designations stood still,
                // and the gutter shows what the registry has for a module it cannot read.
                std::string syntax_error;
                if (session->desig->sync_module(key, content, &syntax_error)) {
                    // Autosave's silent record may fail quietly; a checkpoint the user asked for may not.
                    if (!session->desig->write_error.empty())
                        _log("designations.json not written: " + session->desig->write_error, "err");
                } else {
                    const auto parsed = common::pyast::parse(content);
                    // The source is parsed again only to find a line number. If this parse
                    // succeeds even though sync_module failed, the message has no line number.
                    const int line = parsed ? 0 : parsed.error().lineno;
                    _log(display_name(editor->path) + ": designations not updated — syntax error" +
                             (line > 0 ? " on line " + std::to_string(line) : std::string()) + ": " + syntax_error,
                         "err");
                }
                // Runs whether or not the sync succeeded, so the gutter and the panel show what
                // the registry now holds.
                _refresh_designations(editor);
                _refresh_structure();
                _git_checkpoint(key);
            }
        }
    }
    return true;
}

void IDE::save_file() {
    if (Editor* e = current_editor()) _save_editor(e);
}

void IDE::_close_tab() {
    if (Editor* e = current_editor()) _close_tab_id(e, true);
}

// An editor not in tabs is ignored. prompt is false for the bulk closers, which have already
// confirmed, and read-only tabs never ask.
void IDE::_close_tab_id(Editor* editor, bool prompt) {
    auto it = std::find(tabs.begin(), tabs.end(), editor);
    if (it == tabs.end()) return;
    if (prompt && editor->dirty && !editor->read_only) {
        if (QMessageBox::question(this, "Unsaved", "Discard unsaved changes?", QMessageBox::Yes | QMessageBox::No) !=
            QMessageBox::Yes)
            return;
    }
    tabs.erase(it);
    // Forgets the tab remembered by the context menu, so its Close action cannot reach the editor
    // being deleted.
    if (_menu_tab == editor) _menu_tab = nullptr;
    _notebook->removeTab(_notebook->indexOf(editor));
    // The widget is freed later by Qt's event loop, not during this call.
    editor->deleteLater();
    _outside->sync();
}

void IDE::_git_checkpoint(const std::string& key) {
    // Runs only when git_on_save is set and a project is open. A project without a .git directory
    // is reported and skipped.
    if (!git_on_save || project_dir.empty()) return;
    std::error_code ec;
    if (!fs::is_directory(fs::path(project_dir) / ".git", ec)) {
        _log("Git checkpoint: no .git here — run 'git init' in the console once.", "err");
        return;
    }
    // The worker only reports; the registry is touched on the UI thread, by the callback.
    _start_worker([this, project = project_dir, key](std::stop_token) {
        const GitCheckpointOutcome r = run_git_checkpoint(project, key);
        if (r.kind == GitCheckpointOutcome::Committed) {
            out_q.post("meta", r.message + "\n");
            const std::string hash = r.short_hash;
            out_q.post_callback([this, project, key, hash] {
                if (!session || !session->desig || absolute_path(project_dir) != absolute_path(project)) return;
                // Through update(): a hook's sync may have replaced the file since it was read.
                session->desig->update([&](common::Json& data) {
                    auto mods = data.find("modules");
                    if (mods == data.end() || !mods->is_object() || !mods->contains(key)) return false;
                    (*mods)[key]["last_commit"] = hash;
                    return true;
                });
            });
        } else if (r.kind == GitCheckpointOutcome::Failed) {
            // Outcomes other than Committed and Failed post nothing.
            out_q.post("err", r.message + "\n");
        }
    });
}

Editor* IDE::_tab_at(const QPoint& pos) const {
    const int i = _notebook->tabBar()->tabAt(pos);
    // A point over no tab gives -1, answered with nullptr.
    return i < 0 ? nullptr : qobject_cast<Editor*>(_notebook->widget(i));
}

QMenu* IDE::_tab_menu(Editor* remembered) {
    // The menu's actions act on the tab remembered here, the one under the pointer, rather than on
    // the front tab.
    _menu_tab = remembered;
    auto* m = new QMenu(this);
    connect(m->addAction("Close"), &QAction::triggered, this, [this] {
        if (_menu_tab) _close_tab_id(_menu_tab, true);
    });
    connect(m->addAction("Close Others"), &QAction::triggered, this, [this] { _close_others(); });
    connect(m->addAction("Close All"), &QAction::triggered, this, [this] { _close_all(); });
    assign_mnemonics(m);
    return m;
}

void IDE::_close_others() {
    std::vector<Editor*> targets;
    for (Editor* e : tabs) {
        if (e != _menu_tab) targets.push_back(e);
    }
    // The dirty tabs among the targets are confirmed once together. If the user declines, nothing
    // closes; otherwise each tab closes without its own prompt.
    if (!_confirm_discard(_dirty_tabs(&targets), "closing the other tabs")) return;
    for (Editor* e : targets) _close_tab_id(e, false);
}

void IDE::_close_all() {
    std::vector<Editor*> targets = tabs;
    if (!_confirm_discard(_dirty_tabs(&targets), "closing all tabs")) return;
    for (Editor* e : targets) _close_tab_id(e, false);
}

void IDE::_autosave_tick() {
    if (!autosave_on) return;
    _save_chat_md();
    // Loops over a copy of tabs, so a change to the list during a save cannot upset the loop.
    // Untitled tabs are skipped because saving them would open the Save As dialog.
    for (Editor* e : std::vector<Editor*>(tabs)) {
        if (e->dirty && !e->path.empty() && !e->read_only) _save_editor(e, true);
    }
}

}  // namespace tarvik::shell
