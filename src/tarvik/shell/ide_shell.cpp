// IDE: the habits that make the shell an everyday editor — where the keyboard goes, the
// status bar and the window title, the tree's answer to folders changed by other programs
// (the watching itself is OutsideChanges'), and the editing commands of the Edit menu.
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/shell/outside_changes.hpp"
#include "tarvik/run/process_manager.hpp"
#include "tarvik/shell/project_lifecycle.hpp"
#include "tarvik/shell/project_tree.hpp"
#include "tarvik/shell/status_bar.hpp"

#include <QAction>
#include <QEvent>
#include <QInputDialog>
#include <QKeyEvent>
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

}  // namespace

void IDE::_setup_editing_shell() {
    _status = new EditorStatus(this);
    setStatusBar(_status);

    OutsideChangesHost host;
    host.log = [this](const std::string& text, const std::string& tag) { _log(text, tag); };
    host.refresh_designations = [this](Editor* e) { _refresh_designations(e); };
    host.refresh_tab_labels = [this] { _refresh_tab_labels(); };
    host.refill_dir = [this](const std::string& dir) { _on_dir_changed_on_disk(dir); };
    _outside = new OutsideChanges(tabs, _tree, std::move(host), this);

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
