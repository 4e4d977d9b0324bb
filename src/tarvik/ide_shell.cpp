// IDE: the habits that make the shell an everyday editor — where the keyboard goes, the
// status bar and the window title, files and folders changed by other programs, and the
// editing commands of the Edit menu.
#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "tarvik/editor.hpp"
#include "tarvik/file_watch.hpp"
#include "tarvik/ide.hpp"
#include "tarvik/process_manager.hpp"
#include "tarvik/project_lifecycle.hpp"
#include "tarvik/project_tree.hpp"
#include "tarvik/status_bar.hpp"

#include <QAction>
#include <QEvent>
#include <QInputDialog>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTreeWidget>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

namespace {

void step_tab(QTabWidget* notebook, int step) {
    const int n = notebook->count();
    if (n > 1) notebook->setCurrentIndex((notebook->currentIndex() + step + n) % n);
}

int tab_step_of(const QKeyEvent* k) {
    if ((k->modifiers() & ~Qt::KeypadModifier) != Qt::ControlModifier) return 0;
    return k->key() == Qt::Key_PageDown ? 1 : k->key() == Qt::Key_PageUp ? -1 : 0;
}

// Raises a flag for as long as the tree is handling a key press, and keeps Ctrl+PageDown and
// Ctrl+PageUp for switching tabs (the tree would page through its rows with them).
class TreeKeys : public QObject {
public:
    TreeKeys(QObject* parent, bool* flag, QTabWidget* notebook) : QObject(parent), _flag(flag), _notebook(notebook) {}

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::ShortcutOverride && tab_step_of(static_cast<QKeyEvent*>(e))) {
            e->accept();
            return true;
        }
        if (e->type() != QEvent::KeyPress) return false;
        auto* k = static_cast<QKeyEvent*>(e);
        if (const int step = tab_step_of(k)) {
            step_tab(_notebook, step);
            return true;
        }
        // A modifier on its own moves nothing in the tree.
        if (k->key() == Qt::Key_Control || k->key() == Qt::Key_Shift || k->key() == Qt::Key_Alt ||
            k->key() == Qt::Key_Meta || k->key() == Qt::Key_AltGr)
            return false;
        *_flag = true;
        QTimer::singleShot(0, this, [f = _flag] { *f = false; });
        return false;
    }

private:
    bool* _flag;
    QTabWidget* _notebook;
};

// A folder row that was never opened: its rows are read when it is.
bool is_placeholder_only(const QTreeWidgetItem* item) {
    return item->childCount() > 0 && node_path(item->child(0)).empty();
}

std::size_t text_hash(const std::string& normalized) { return std::hash<std::string>{}(normalized); }

// The file's text as the editor would hold it, or nothing when it cannot be read as UTF-8.
std::optional<std::string> disk_text(const std::string& path) {
    auto raw = common::read_text_file(path);
    if (!raw || !common::is_valid_utf8(*raw)) return std::nullopt;
    return common::normalize_newlines(*raw);
}

}  // namespace

void IDE::_setup_editing_shell() {
    _status = new EditorStatus(this);
    setStatusBar(_status);

    _watch = new FileWatch([this](const std::string& p) { _on_file_changed_on_disk(p); },
                           [this](const std::string& d) { _on_dir_changed_on_disk(d); }, this);
    _watch_sync_timer.setSingleShot(true);
    _watch_sync_timer.setInterval(0);
    connect(&_watch_sync_timer, &QTimer::timeout, this, [this] { _watch_sync(); });
    // Tree rows come and go on every refresh, expansion and outside change.
    QAbstractItemModel* rows = _tree->model();
    QTimer* sync = &_watch_sync_timer;
    connect(rows, &QAbstractItemModel::rowsInserted, sync, [sync] { sync->start(); });
    connect(rows, &QAbstractItemModel::rowsRemoved, sync, [sync] { sync->start(); });
    connect(rows, &QAbstractItemModel::modelReset, sync, [sync] { sync->start(); });

    // Arrowing or typing through the tree previews files but leaves the keyboard there;
    // Return or a double click hands it to the file.
    _tree->installEventFilter(new TreeKeys(this, &_tree_key_nav, _notebook));
    connect(_tree, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        const std::string path = node_path(item);
        std::error_code ec;
        if (path.empty() || !fs::is_regular_file(path, ec)) return;
        if (Editor* e = open_file(path)) e->setFocus(Qt::OtherFocusReason);
    });

    connect(_notebook, &QTabWidget::currentChanged, this, [this] {
        Editor* e = current_editor();
        _status->show_editor(e);
        _update_title();
        if (e && !_tree_key_nav) e->setFocus(Qt::TabFocusReason);
    });
    const std::pair<QKeyCombination, int> steps[] = {{Qt::CTRL | Qt::Key_PageDown, 1}, {Qt::CTRL | Qt::Key_PageUp, -1}};
    for (const auto& [keys, step] : steps) {
        auto* a = new QAction(this);
        a->setShortcut(QKeySequence(keys));
        a->setShortcutContext(Qt::WindowShortcut);
        connect(a, &QAction::triggered, this, [this, step = step] { step_tab(_notebook, step); });
        addAction(a);
    }
    _update_title();
}

void IDE::_update_title() {
    std::string title = "Wrenfold IDE";
    if (!project_dir.empty()) {
        const std::string name = fs::path(project_dir).filename().string();
        title = (name.empty() ? project_dir : name) + " \u2014 " + title;
    }
    if (const Editor* e = current_editor()) title = (e->dirty ? "*" : "") + display_name(e->path) + " \u2014 " + title;
    setWindowTitle(QString::fromStdString(title));
}

// ---------------------------------------------------------------- editing commands

void IDE::_go_to_line() {
    Editor* e = current_editor();
    if (!e) {
        _log("Go to Line: no file is open.", "meta");
        return;
    }
    const int lines = e->blockCount();
    bool ok = false;
    const int line = QInputDialog::getInt(this, "Go to Line", QString("Line (1\u2013%1):").arg(lines),
                                          e->textCursor().blockNumber() + 1, 1, lines, 1, &ok);
    if (ok) e->goto_line(line);
}

void IDE::_toggle_comment() {
    Editor* e = current_editor();
    if (!e) {
        _log("Toggle Comment: no file is open.", "meta");
        return;
    }
    if (!e->is_python) {
        _log("Toggle Comment works in Python files.", "meta");
        return;
    }
    e->toggle_comment();
    e->setFocus(Qt::OtherFocusReason);
}

void IDE::_stop_process() {
    if (!procman->running()) {
        _log("Stop: nothing is running.", "meta");
        return;
    }
    procman->stop();
}

// ---------------------------------------------------------------- changes made outside

void IDE::_watch_sync() {
    if (!_watch) return;
    std::set<std::string> files, dirs;
    for (const Editor* e : tabs) {
        if (!e->path.empty()) files.insert(absolute_path(e->path));
    }
    // Every folder whose rows are loaded, shown or not: its rows must be right when it opens.
    std::vector<QTreeWidgetItem*> work;
    for (int i = 0; i < _tree->topLevelItemCount(); ++i) work.push_back(_tree->topLevelItem(i));
    while (!work.empty()) {
        QTreeWidgetItem* item = work.back();
        work.pop_back();
        const QString tag = item->data(0, TAG_ROLE).toString();
        if (tag != "dir" && tag != "archive") continue;
        if (!is_placeholder_only(item)) dirs.insert(absolute_path(node_path(item)));
        for (int i = 0; i < item->childCount(); ++i) work.push_back(item->child(i));
    }
    _watch->set_files(files);
    _watch->set_dirs(dirs);
}

bool IDE::_changed_on_disk(const Editor* editor) const {
    if (!editor || editor->path.empty() || !editor->disk_hash) return false;
    std::error_code ec;
    if (!fs::exists(editor->path, ec)) return false;  // deleted: saving writes it back
    const auto text = disk_text(editor->path);
    return text && text_hash(*text) != *editor->disk_hash;
}

void IDE::_on_file_changed_on_disk(const std::string& path) {
    for (Editor* e : std::vector<Editor*>(tabs)) {
        if (e->path.empty() || absolute_path(e->path) != path) continue;
        const std::string name = display_name(e->path);
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            if (!e->deleted_on_disk) {
                e->deleted_on_disk = true;
                _log(name + " was deleted on disk; its tab keeps the text, and Save writes it back.", "meta");
            }
            continue;
        }
        e->deleted_on_disk = false;
        const auto text = disk_text(path);
        // Unreadable for the moment (half written, or no longer UTF-8): the next change tells.
        if (!text || (e->disk_hash && text_hash(*text) == *e->disk_hash)) continue;
        if (e->dirty) {
            // Said once per new version on disk, however many events that version raised.
            const auto seen = static_cast<qulonglong>(text_hash(*text));
            if (e->property("disk_change_seen").toULongLong() != seen) {
                e->setProperty("disk_change_seen", seen);
                _log(name + " changed on disk; the tab keeps your unsaved edits, and Save asks before overwriting.", "meta");
            }
            continue;
        }
        // Nothing unsaved would be lost: take the new text, keeping the reader's place.
        const int line = e->textCursor().blockNumber(), column = e->textCursor().positionInBlock();
        const int scroll = e->verticalScrollBar()->value();
        e->set_content(*text, e->lang, e->read_only);
        if (auto raw = common::read_text_file(path)) e->eol = detect_eol(*raw);
        e->disk_hash = text_hash(*text);
        _refresh_designations(e);
        QTextCursor c(e->document()->findBlockByNumber(std::min(line, e->blockCount() - 1)));
        c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, std::min(column, c.block().length() - 1));
        e->setTextCursor(c);
        e->verticalScrollBar()->setValue(scroll);
        _log("Reloaded " + name + ": it changed on disk.", "meta");
    }
    _refresh_tab_labels();
}

void IDE::_on_dir_changed_on_disk(const std::string& dir) {
    QTreeWidgetItem* item = _tree_item(dir);
    std::error_code ec;
    if (!item || is_placeholder_only(item) || !fs::is_directory(dir, ec)) return;
    // Refilled quietly, so the selection signal opens nothing, and the selected row stays.
    const std::string selected = node_path(_tree->currentItem());
    const std::set<std::string> expanded = _expanded_paths();
    QSignalBlocker quiet(_tree);
    _populate(item, dir, expanded);
    if (!selected.empty()) {
        if (QTreeWidgetItem* again = _tree_item(selected)) _tree->setCurrentItem(again);
    }
}

}  // namespace tarvik::shell
