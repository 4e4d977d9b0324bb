/*
 * Keeps a file watcher pointed at the open tabs' files and the project tree's loaded folders, and
 * applies outside edits to the tabs. The constructor wires the watcher's file callback to
 * on_file_changed and its folder callback to the host's refill_dir. It also restarts a
 * zero-interval single-shot timer whenever tree rows are inserted, removed or reset, so a burst of
 * row changes becomes one sync. sync rebuilds the watched sets. on_file_changed compares the disk
 * text's hash with each matching tab's disk_hash and then marks the tab deleted, warns once about
 * the change, or reloads the tab.
 */
#include "tarvik/shell/outside_changes.hpp"

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/file_watch.hpp"
#include "tarvik/shell/project_lifecycle.hpp"
#include "tarvik/shell/project_tree.hpp"

#include <QAbstractItemModel>
#include <QScrollBar>
#include <QTextBlock>
#include <QTreeWidget>

#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace tarvik::shell {

namespace {

// The hash is compared with Editor::disk_hash, which on_file_changed also sets from this function,
// so both sides are always hashed from normalised text.
std::size_t text_hash(const std::string& normalized) { return std::hash<std::string>{}(normalized); }

// The file's text as the editor would hold it, or nothing when it cannot be read as UTF-8.
std::optional<std::string> disk_text(const std::string& path) {
    auto raw = common::read_text_file(path);
    if (!raw || !common::is_valid_utf8(*raw)) return std::nullopt;
    return common::normalize_newlines(*raw);
}

}  // namespace

OutsideChanges::OutsideChanges(const std::vector<Editor*>& tabs, QTreeWidget* tree, OutsideChangesHost host,
                               QObject* parent)
    : QObject(parent), _tabs(tabs), _tree(tree), _host(std::move(host)) {
    _watch = new FileWatch([this](const std::string& p) { on_file_changed(p); },
                           [this](const std::string& d) { _host.refill_dir(d); }, this);
    _sync_timer.setSingleShot(true);
    // Interval 0 fires on the next event-loop pass. Restarting the timer before then folds many
    // row signals into a single sync.
    _sync_timer.setInterval(0);
    connect(&_sync_timer, &QTimer::timeout, this, [this] { sync(); });
    // Tree rows come and go on every refresh, expansion and outside change.
    QAbstractItemModel* rows = _tree->model();
    QTimer* later = &_sync_timer;
    // The timer is the connection's context, so these lambdas stop being called once the timer is
    // gone.
    connect(rows, &QAbstractItemModel::rowsInserted, later, [later] { later->start(); });
    connect(rows, &QAbstractItemModel::rowsRemoved, later, [later] { later->start(); });
    connect(rows, &QAbstractItemModel::modelReset, later, [later] { later->start(); });
}

// With later, this only restarts the timer. Otherwise both sets are rebuilt from scratch on each
// call and handed whole to the watcher.
void OutsideChanges::sync(bool later) {
    if (later) {
        _sync_timer.start();
        return;
    }
    std::set<std::string> files, dirs;
    for (const Editor* e : _tabs) {
        // Untitled tabs have no file to watch. Paths go through absolute_path so they match the
        // absolute paths the watcher reports.
        if (!e->path.empty()) files.insert(absolute_path(e->path));
    }
    // Every folder whose rows are loaded, shown or not: its rows must be right when it opens.
    std::vector<QTreeWidgetItem*> work;
    // Depth-first walk with an explicit stack, starting from every top-level row.
    for (int i = 0; i < _tree->topLevelItemCount(); ++i) work.push_back(_tree->topLevelItem(i));
    while (!work.empty()) {
        QTreeWidgetItem* item = work.back();
        work.pop_back();
        const QString tag = item->data(0, TAG_ROLE).toString();
        // Placeholder rows carry no tag, so they are dropped here along with file rows.
        if (tag != "dir" && tag != "archive") continue;
        // A folder still holding only its placeholder has never been read, so it is not watched.
        if (!is_placeholder_only(item)) dirs.insert(absolute_path(node_path(item)));
        for (int i = 0; i < item->childCount(); ++i) work.push_back(item->child(i));
    }
    _watch->set_files(files);
    _watch->set_dirs(dirs);
}

// Returns false when there is nothing to compare: no editor, an untitled tab, no recorded hash, a
// missing file, or text that is not UTF-8.
bool OutsideChanges::changed_on_disk(const Editor* editor) const {
    if (!editor || editor->path.empty() || !editor->disk_hash) return false;
    std::error_code ec;
    if (!fs::exists(editor->path, ec)) return false;  // deleted: saving writes it back
    const auto text = disk_text(editor->path);
    return text && text_hash(*text) != *editor->disk_hash;
}

void OutsideChanges::on_file_changed(const std::string& path) {
    // Iterates a copy of the tab list, so the loop is unaffected if _tabs changes during
    // callbacks. It does not stop at the first match, because several tabs may show the same file.
    for (Editor* e : std::vector<Editor*>(_tabs)) {
        if (e->path.empty() || absolute_path(e->path) != path) continue;
        const std::string name = display_name(e->path);
        std::error_code ec;
        if (!fs::exists(path, ec)) {
            // The flag makes the deletion message appear once per deletion.
            if (!e->deleted_on_disk) {
                e->deleted_on_disk = true;
                _host.log(name + " was deleted on disk; its tab keeps the text, and Save writes it back.", "meta");
            }
            continue;
        }
        // Clearing the flag when the file is back lets a later deletion be reported again.
        e->deleted_on_disk = false;
        const auto text = disk_text(path);
        // Unreadable for the moment (half written, or no longer UTF-8): the next change tells.
        if (!text || (e->disk_hash && text_hash(*text) == *e->disk_hash)) continue;
        if (e->dirty) {
            // Said once per new version on disk, however many events that version raised.
            const auto seen = static_cast<qulonglong>(text_hash(*text));
            // A tab without the property reads 0. Two events for the same new disk version give
            // the same hash and one message; a third version logs again.
            if (e->property("disk_change_seen").toULongLong() != seen) {
                e->setProperty("disk_change_seen", seen);
                _host.log(name + " changed on disk; the tab keeps your unsaved edits, and Save asks before overwriting.",
                          "meta");
            }
            continue;
        }
        // Nothing unsaved would be lost: take the new text, keeping the reader's place.
        const int line = e->textCursor().blockNumber(), column = e->textCursor().positionInBlock();
        const int scroll = e->verticalScrollBar()->value();
        e->set_content(*text, e->lang, e->read_only);
        // The line ending is read from the raw bytes because the normalised text no longer shows
        // it. If this read fails, eol keeps its old value.
        if (auto raw = common::read_text_file(path)) e->eol = detect_eol(*raw);
        e->disk_hash = text_hash(*text);
        _host.refresh_designations(e);
        QTextCursor c(e->document()->findBlockByNumber(std::min(line, e->blockCount() - 1)));
        // A block's length counts its trailing separator, so length minus 1 is the last column.
        // Column 12 in a 5-character line becomes 5.
        c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, std::min(column, c.block().length() - 1));
        e->setTextCursor(c);
        // The scroll is restored after the cursor move, which may have scrolled the view.
        e->verticalScrollBar()->setValue(scroll);
        _host.log("Reloaded " + name + ": it changed on disk.", "meta");
    }
    // Tab labels are refreshed once after the loop, whether or not any tab matched.
    _host.refresh_tab_labels();
}

}  // namespace tarvik::shell
