// IDE: the project tree and its file commands. Every command that moves or removes files
// keeps the designation registry, the marks and the open tabs in step, and nothing may be
// created inside the archive of frozen originals.
#include "common/paths.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"
#include "project_model/version_manager.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/file_ops.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/editor/mnemonics.hpp"
#include "tarvik/shell/project_lifecycle.hpp"
#include "tarvik/shell/project_session.hpp"
#include "tarvik/shell/project_tree.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QShortcut>
#include <QTabWidget>
#include <QTreeWidget>
#include <QUrl>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

namespace {
// Uses symlink_status, so a symbolic link counts as existing even when its target is gone; any
// error reading the status reads as "does not exist".
bool exists_nofollow(const std::string& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The part of `path` below `folder` ("" for the folder itself), or nullopt when it is not there.
std::optional<std::string> below(const std::string& folder, const std::string& path) {
    // Plain string comparison of the two absolute forms; the '/' check stops a sibling sharing a
    // prefix from matching, e.g. folder /p/src with path /p/src/a.py gives "a.py", but
    // /p/srcx/a.py gives nullopt.
    const std::string f = absolute_path(folder), p = absolute_path(path);
    if (p == f) return std::string();
    if (p.size() > f.size() && p.compare(0, f.size(), f) == 0 && p[f.size()] == '/') return p.substr(f.size() + 1);
    return std::nullopt;
}

std::string last_component(const std::string& path) { return fs::path(absolute_path(path)).filename().string(); }

// The first rule that applies: frozen (either kind), the active mark, has a frozen original.
FileState state_of(const IDE& ide, const std::string& p) {
    // The order of these checks decides the state: a frozen file that is also the active mark
    // shows as Frozen, never as Active.
    if (ide._is_frozen(p)) return FileState::Frozen;
    const auto active = ide.active_path();
    if (active && absolute_path(*active) == absolute_path(p)) return FileState::Active;
    if (ide.session && ide.session->vm && ide.session->vm->is_active(p)) return FileState::HasOriginal;
    return FileState::Plain;
}
}  // namespace

// ---------------------------------------------------------------- tree

void IDE::_connect_tree() {
    // Folders are filled lazily: expanding an item populates it only while it is still marked
    // unloaded, so a second expand does not rebuild its children.
    _tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_tree, &QTreeWidget::currentItemChanged, this, [this] { _on_tree_select(); });
    connect(_tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        const std::string path = node_path(item);
        std::error_code ec;
        if (!path.empty() && fs::is_directory(path, ec) && is_unloaded(item)) _populate(item, path, {});
    });
    connect(_tree, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // Right-clicking an item first makes it current, so every menu command, which reads
        // _sel_path, acts on the clicked item; right-clicking empty space leaves the selection as
        // it was.
        if (QTreeWidgetItem* item = _tree->itemAt(pos)) {
            _tree->setCurrentItem(item);
            _tree->setFocus();
        }
        QMenu* menu = _tree_menu();
        // A fresh menu is built for each request, and WA_DeleteOnClose frees it once it closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(_tree->viewport()->mapToGlobal(pos));
    });
    auto* paste = new QShortcut(QKeySequence(QStringLiteral("Ctrl+V")), _tree);
    // WidgetWithChildrenShortcut limits Ctrl+V to the tree, so pasting text in an editor does not
    // paste files.
    paste->setContext(Qt::WidgetWithChildrenShortcut);
    connect(paste, &QShortcut::activated, this, [this] { _tree_paste(); });
}

void IDE::_on_tree_select() {
    const std::string path = node_path(_tree->currentItem());
    std::error_code ec;
    // Only regular files open; selecting a folder does nothing here.
    if (!path.empty() && fs::is_regular_file(path, ec)) open_file(path);
}

QMenu* IDE::_tree_menu() {
    auto* m = new QMenu(this);
    // Each action only calls a tree command; those commands read the current item themselves.
    auto add = [&](const char* text, std::function<void()> fn) { connect(m->addAction(QString::fromUtf8(text)), &QAction::triggered, this, fn); };
    add("New File…", [this] { _tree_new_file(); });
    add("New Folder…", [this] { _tree_new_folder(); });
    add("Rename…", [this] { _tree_rename(); });
    add("Delete", [this] { _tree_delete(); });
    m->addSeparator();
    add("Make Active  (a)", [this] { _tree_make_active(); });
    m->addSeparator();
    add("Freeze File (protect in place)", [this] { _tree_freeze_mark(); });
    add("Unfreeze File", [this] { _tree_unfreeze_mark(); });
    m->addSeparator();
    add("Mark as Original (freeze)", [this] { _tree_mark_original(); });
    add("Unfreeze Original…", [this] { _tree_unfreeze(); });
    add("Save as Iteration", [this] { _tree_save_iteration(); });
    m->addSeparator();
    add("Cut", [this] { _tree_clip("cut"); });
    add("Copy", [this] { _tree_clip("copy"); });
    add("Paste", [this] { _tree_paste(); });
    m->addSeparator();
    add("Refresh", [this] { refresh_tree(); });
    assign_mnemonics(m);
    return m;
}

void IDE::_populate(QTreeWidgetItem* node, const std::string& folder, const std::set<std::string>& expanded) {
    // Without a session or version manager the originals path is empty, and each entry is
    // classified through state_of.
    const std::string originals = session && session->vm ? session->vm->originals : std::string();
    ProjectTreeFiller filler(originals, [this](const std::string& p) { return state_of(*this, p); });
    filler.populate(node, folder, expanded);
}

QTreeWidgetItem* IDE::_tree_item(const std::string& path) const {
    const std::string want = absolute_path(path);
    // Depth-first search with an explicit stack over the items already in the tree; a file inside
    // a folder not yet expanded is not found and gives nullptr.
    std::vector<QTreeWidgetItem*> work;
    for (int i = 0; i < _tree->topLevelItemCount(); ++i) work.push_back(_tree->topLevelItem(i));
    while (!work.empty()) {
        QTreeWidgetItem* item = work.back();
        work.pop_back();
        const std::string p = node_path(item);
        if (!p.empty() && absolute_path(p) == want) return item;
        for (int i = 0; i < item->childCount(); ++i) work.push_back(item->child(i));
    }
    return nullptr;
}

std::string IDE::_project_rel(const std::string& path) const {
    // Empty when no project is open or the path is empty, which the rename and delete commands
    // read as "no registry key".
    if (project_dir.empty() || path.empty()) return {};
    return project_model::module_key(absolute_path(project_dir), absolute_path(path));
}

std::string IDE::_file_prefix(const std::string& path) const { return file_prefix(state_of(*this, path)); }

std::string IDE::_sel_path() const {
    if (project_dir.empty()) return {};
    // With no current item, or one without a path, the selection means the project folder itself;
    // the result is empty only when no project is open.
    const std::string p = node_path(_tree->currentItem());
    return p.empty() ? project_dir : p;
}

std::optional<std::string> IDE::_target_dir() const {
    if (project_dir.empty()) return std::nullopt;
    const std::string sel = _sel_path();
    std::error_code ec;
    // A selected file gives its parent folder, so new files and pastes land beside it.
    if (fs::is_directory(sel, ec)) return sel;
    return fs::path(sel).parent_path().string();
}

// ---------------------------------------------------------------- guards

bool IDE::_guard_archive_dir(const std::string& folder) {
    // True means refused and already logged; without a session or version manager nothing is
    // refused.
    if (!session || !session->vm) return false;
    if (!below(session->vm->originals, folder)) return false;
    _log("Refused: originals/ is a frozen archive — nothing may be created or pasted inside it.", "err");
    return true;
}

bool IDE::_guard_item(const std::string& path) {
    if (session && session->vm &&
        (absolute_path(path) == absolute_path(session->vm->originals) || session->vm->is_frozen(path))) {
        _log("Refused: frozen original — use Unfreeze Original… first.", "err");
        return true;
    }
    if (is_mark_frozen(path)) {
        _log("Refused: frozen file — use Unfreeze File first.", "err");
        return true;
    }
    return false;
}

bool IDE::_guard_project_root(const std::string& path, const std::string& done) {
    if (absolute_path(path) != absolute_path(project_dir)) return false;
    // `done` is the past participle fitted into the message, e.g. "renamed" or "deleted".
    _log("Refused: the project folder itself cannot be " + done + " from the tree.", "err");
    return true;
}

bool IDE::_valid_name(const std::string& name, const std::string& what) {
    std::string message;
    // valid_name fills the message only on failure; it is logged here so callers just return.
    if (valid_name(name, what, &message)) return true;
    _log(message, "err");
    return false;
}

std::string IDE::_unique(const std::string& path) const { return unique_path(path); }

// ---------------------------------------------------------------- keeping tabs and marks in step

void IDE::_retarget_tabs(const std::string& old_path, const std::string& new_path) {
    std::error_code ec;
    // Called after the move, so new_path exists and tells whether a folder moved.
    const bool folder = fs::is_directory(new_path, ec);
    for (Editor* e : tabs) {
        if (e->path.empty()) continue;
        const auto rest = below(old_path, e->path);
        if (!rest) continue;
        // A tab on the moved path itself takes the new path; tabs below it are only rewritten when
        // a folder moved, e.g. /p/a to /p/b turns a tab on /p/a/x.py into /p/b/x.py.
        if (rest->empty()) e->path = absolute_path(new_path);
        else if (folder) e->path = (fs::path(absolute_path(new_path)) / *rest).string();
    }
}

void IDE::_close_tabs_under(const std::string& path) {
    // Iterates over a copy, so closing tabs inside the loop does not disturb the iteration.
    for (Editor* e : std::vector<Editor*>(tabs)) {
        if (!e->path.empty() && below(path, e->path)) _close_tab_id(e, false);
    }
}

namespace {
// A mark path carried along a move: the same place below the new path, or unchanged.
bool carry_mark(std::string& mark, const std::string& old_rel, const std::string& new_rel) {
    // Matches the path itself or anything below it: old "src", new "lib" turns "src/a.py" into
    // "lib/a.py" but leaves "srcx/a.py" as it is.
    if (mark == old_rel) {
        mark = new_rel;
        return true;
    }
    if (mark.rfind(old_rel + "/", 0) == 0) {
        mark = new_rel + mark.substr(old_rel.size());
        return true;
    }
    return false;
}
}  // namespace

// Renames and moves carry the marks with the file, so a renamed active file stays active and
// a moved frozen file stays protected; a delete drops them, so a new file of the same name
// starts unmarked.
static void move_marks(Marks& marks, const std::string& old_rel, const std::string& new_rel, bool* changed) {
    // An empty old path means the item has no mark path, so there is nothing to carry or drop.
    if (old_rel.empty()) return;
    for (std::string& f : marks.frozen) {
        // An empty new path means a delete: frozen marks are not carried here but erased below.
        if (new_rel.empty()) continue;
        *changed |= carry_mark(f, old_rel, new_rel);
    }
    if (!marks.active.empty()) {
        if (new_rel.empty()) {
            // On a delete the active mark is cleared when it is the deleted item or lies below it.
            if (marks.active == old_rel || marks.active.rfind(old_rel + "/", 0) == 0) {
                marks.active.clear();
                *changed = true;
            }
        } else {
            *changed |= carry_mark(marks.active, old_rel, new_rel);
        }
    }
    if (new_rel.empty()) {
        const auto n = marks.frozen.size();
        // Drops each frozen mark at or below the deleted path; `changed` is only set when
        // something was removed, so callers save the marks at most once.
        std::erase_if(marks.frozen, [&](const std::string& f) { return f == old_rel || f.rfind(old_rel + "/", 0) == 0; });
        *changed |= marks.frozen.size() != n;
    }
}

// ---------------------------------------------------------------- commands

void IDE::_tree_new_file() {
    if (project_dir.empty()) {
        _log("New File: open a project first.", "err");
        return;
    }
    const auto target = _target_dir();
    // No target folder, or one inside the archive, ends the command before any dialog shows.
    if (!target || _guard_archive_dir(*target)) return;
    bool ok = false;
    const QString answer = QInputDialog::getText(this, "New File", "File name:", QLineEdit::Normal, {}, &ok);
    if (!ok || answer.trimmed().isEmpty()) return;
    if (!_valid_name(answer.toStdString(), "file name")) return;
    std::string name = common::trim(answer.toStdString());
    // A name without an extension becomes a Python file: "util" becomes "util.py".
    if (fs::path(name).extension().empty()) name += ".py";
    const std::string path = (fs::path(*target) / name).string();
    // "wx" creates exclusively: an existing file is never truncated.
    if (FILE* f = std::fopen(path.c_str(), "wx")) {
        std::fclose(f);
    } else if (errno != EEXIST) {
        _log(std::string(std::strerror(errno)) + ": " + path, "err");
        return;
    }
    // The tree is refreshed before opening, so the new file has an item to select.
    refresh_tree();
    open_file(path);
}

void IDE::_tree_new_folder() {
    if (project_dir.empty()) {
        _log("New Folder: open a project first.", "err");
        return;
    }
    const auto target = _target_dir();
    if (!target || _guard_archive_dir(*target)) return;
    bool ok = false;
    const QString answer = QInputDialog::getText(this, "New Folder", "Folder name:", QLineEdit::Normal, {}, &ok);
    if (!ok || answer.trimmed().isEmpty()) return;
    if (!_valid_name(answer.toStdString(), "folder name")) return;
    const fs::path path = fs::path(*target) / common::trim(answer.toStdString());
    std::error_code ec;
    // false with no error code means the folder already existed; any other failure carries its own
    // message.
    if (!fs::create_directory(path, ec)) {
        _log(ec ? ec.message() + ": " + path.string() : "File exists: " + path.string(), "err");
        return;
    }
    refresh_tree();
}

void IDE::_tree_rename() {
    const std::string old_path = _sel_path();
    // The project root and frozen items are refused before the dialog opens.
    if (old_path.empty() || _guard_project_root(old_path, "renamed") || _guard_item(old_path)) return;
    bool ok = false;
    const QString answer = QInputDialog::getText(this, "Rename", "New name:", QLineEdit::Normal,
                                                 QString::fromStdString(last_component(old_path)), &ok);
    if (!ok || answer.trimmed().isEmpty()) return;
    if (!_valid_name(answer.toStdString(), "name")) return;
    const std::string new_name = common::trim(answer.toStdString());
    // A rename stays in the same parent folder; only the last component changes.
    const std::string new_path = (fs::path(absolute_path(old_path)).parent_path() / new_name).string();
    // Checking without following links keeps a dangling link from being replaced by the rename.
    if (exists_nofollow(new_path)) {
        _log("Refused: " + new_name + " already exists.", "err");
        return;
    }
    // Both keys are taken before the rename, while they still describe the old location.
    const std::string old_key = _project_rel(old_path);
    const std::string old_mark = _mark_rel(old_path);
    std::error_code ec;
    fs::rename(old_path, new_path, ec);
    if (ec) {
        _log(ec.message(), "err");
        return;
    }
    const std::string new_key = _project_rel(new_path);
    // The registry is only updated when both the old and the new path have a project key.
    if (session && session->desig && !old_key.empty() && !new_key.empty()) session->desig->rename_path(old_key, new_key);
    if (session) {
        bool changed = false;
        move_marks(session->marks, old_mark, _mark_rel(new_path), &changed);
        if (changed) _save_marks();
    }
    // Tabs are retargeted before their labels are refreshed, so labels show the new names.
    _retarget_tabs(old_path, new_path);
    _refresh_tab_labels();
    refresh_tree();
}

void IDE::_tree_delete() {
    const std::string path = _sel_path();
    if (path.empty() || _guard_project_root(path, "deleted")) return;
    // The archive folder is refused outright, while a frozen original inside it may be deleted
    // after the question below.
    if (session && session->vm && absolute_path(path) == absolute_path(session->vm->originals)) {
        _log("Refused: the originals/ archive dir itself cannot be deleted.", "err");
        return;
    }
    const std::string name = last_component(path);
    const bool frozen_original = session && session->vm && session->vm->is_frozen(path);
    std::string question = frozen_original ? "'" + name + "' is a FROZEN ORIGINAL.\nUnfreeze and move it to the trash?"
                                           : "Delete " + name + "? It goes to the trash.";
    // Open tabs below the path close with it: their unsaved edits are named before anything goes.
    std::vector<std::string> unsaved;
    // Only writable tabs with unsaved edits are listed; read-only and clean tabs close without
    // mention.
    for (const Editor* e : tabs) {
        if (!e->path.empty() && e->dirty && !e->read_only && below(path, e->path)) unsaved.push_back(last_component(e->path));
    }
    if (!unsaved.empty()) {
        std::string list;
        for (const std::string& n : unsaved) list += (list.empty() ? "" : ", ") + n;
        question += "\n\nUnsaved edits in " + list + " will be lost.";
    }
    if (QMessageBox::question(this, "Delete", QString::fromStdString(question), QMessageBox::Yes | QMessageBox::No) !=
        QMessageBox::Yes)
        return;
    try {
        // The original is unfrozen before anything moves; if that throws, nothing has been
        // deleted.
        if (frozen_original) session->vm->unfreeze(path);
    } catch (const std::exception& e) {
        _log(e.what(), "err");
        return;
    }
    // The trash keeps the item recoverable. Where there is none (another volume without a
    // trash folder), the user decides whether it goes for good.
    std::string in_trash;
    if (move_to_trash(path, &in_trash)) {
        _log("Moved to the trash: " + name, "meta");
    } else {
        // This second question defaults to No, since the item cannot be recovered afterwards.
        if (QMessageBox::question(this, "Delete",
                                  QString::fromStdString(name + " cannot be moved to the trash.\nDelete it permanently?"),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
            _log("Not deleted: " + name, "meta");
            // A frozen original that stays is made read-only again after the unfreeze above.
            if (frozen_original) set_read_only(path, true);
            return;
        }
        // Never follows a symbolic link: a link to a folder outside the project goes as a link.
        const std::string error = force_remove(path);
        if (!error.empty()) {
            _log(error, "err");
            return;
        }
    }
    // Registry, marks and tabs are updated only after the item is really gone.
    const std::string key = _project_rel(path);
    if (session && session->desig && !key.empty()) session->desig->mark_deleted_under(key);
    if (session) {
        bool changed = false;
        // An empty new path drops the marks at and below the deleted path.
        move_marks(session->marks, _mark_rel(path), "", &changed);
        if (changed) _save_marks();
    }
    // Tabs are closed last; their unsaved edits were named in the question.
    _close_tabs_under(path);
    refresh_tree();
}

void IDE::_tree_clip(const std::string& op) {
    const std::string path = _sel_path();
    // Copying is allowed for frozen items; only a cut, which moves them, is guarded.
    if (path.empty() || _guard_project_root(path, op == "cut" ? "cut" : "copied")) return;
    if (op == "cut" && _guard_item(path)) return;
    // Only the path and operation are recorded; nothing moves until Paste.
    file_clip = std::make_pair(path, op);
    _log(op + ": " + last_component(path), "meta");
}

std::vector<std::string> IDE::_clipboard_files() const {
    const QClipboard* cb = QGuiApplication::clipboard();
    std::vector<std::string> out;
    // File managers offer a URI list; other programs plain text, one path a line.
    if (const QMimeData* md = cb->mimeData(); md && md->hasUrls()) {
        // Only local files that still exist are taken; remote URLs are skipped.
        for (const QUrl& u : md->urls()) {
            if (!u.isLocalFile()) continue;
            const std::string p = u.toLocalFile().toStdString();
            if (exists_nofollow(p)) out.push_back(p);
        }
    }
    // When the URL list yields nothing, the clipboard text is parsed for paths instead.
    if (out.empty()) out = clipboard_paths(cb->text().toStdString());
    return out;
}

void IDE::_tree_paste() {
    if (project_dir.empty()) {
        _log("Paste: open a project first.", "err");
        return;
    }
    const auto target = _target_dir();
    if (!target || _guard_archive_dir(*target)) return;
    std::vector<std::pair<std::string, std::string>> sources;
    // The tree's own clip wins while its source still exists; otherwise every clipboard path is
    // pasted as a copy.
    if (file_clip && exists_nofollow(file_clip->first)) {
        sources.push_back(*file_clip);
    } else {
        for (const std::string& p : _clipboard_files()) sources.emplace_back(p, "copy");
    }
    if (sources.empty()) {
        _log("Nothing to paste.", "err");
        return;
    }
    bool cut = false;
    for (const auto& [src, op] : sources) {
        cut |= op == "cut";
        const std::string name = last_component(src);
        // The destination gets a unique name, so pasting into the source's own folder makes a
        // second item instead of overwriting.
        const std::string dest = _unique((fs::path(*target) / name).string());
        try {
            std::error_code ec;
            // Refuses a folder whose target lies at or below itself, e.g. /p/a pasted into /p/a/b;
            // symlink_status keeps a link to a folder from counting as a folder.
            if (fs::is_directory(fs::symlink_status(src, ec)) && below(src, *target))
                throw std::runtime_error("a folder cannot be pasted inside itself");
            if (op == "copy") {
                // A copy leaves the registry, marks and tabs as they are, since the source stays
                // in place.
                copy_item(src, dest);
                continue;
            }
            const std::string old_key = _project_rel(src);
            const std::string old_mark = _mark_rel(src);
            fs::rename(src, dest, ec);
            // rename cannot cross volumes, so the move becomes a copy followed by removal of the
            // source; if the removal fails the copy stays at the destination.
            if (ec == std::errc::cross_device_link) {
                copy_item(src, dest);
                const std::string err = force_remove(src);
                if (!err.empty()) throw std::runtime_error(err);
            } else if (ec) {
                throw fs::filesystem_error("move", src, dest, ec);
            }
            const std::string new_key = _project_rel(dest);
            // Same key handling as in a rename: the registry only changes when both paths have
            // project keys.
            if (session && session->desig && !old_key.empty() && !new_key.empty())
                session->desig->rename_path(old_key, new_key);
            if (session) {
                bool changed = false;
                move_marks(session->marks, old_mark, _mark_rel(dest), &changed);
                if (changed) _save_marks();
            }
            _retarget_tabs(src, dest);
        } catch (const fs::filesystem_error& e) {
            // Each failure is logged per item and the loop goes on with the next source.
            _log("Paste failed for " + name + ": " + e.code().message(), "err");
        } catch (const std::exception& e) {
            _log("Paste failed for " + name + ": " + e.what(), "err");
        }
    }
    // Once a cut has been pasted the clip is cleared, so a later paste falls back to the system
    // clipboard.
    if (cut) file_clip.reset();
    // Labels and tree are refreshed once after all items, not per item.
    _refresh_tab_labels();
    refresh_tree();
}

}  // namespace tarvik::shell
