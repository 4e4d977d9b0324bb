// Files and folders changed by other programs: which paths are watched (the open tabs' files
// and every folder whose rows the project tree has loaded), and what a change does to a tab —
// reload it when nothing unsaved would be lost, otherwise keep the edits and say so once.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

class QTreeWidget;

namespace tarvik::shell {

class Editor;
class FileWatch;

// What the window does for the watcher.
struct OutsideChangesHost {
    std::function<void(const std::string& text, const std::string& tag)> log;
    std::function<void(Editor*)> refresh_designations;
    std::function<void()> refresh_tab_labels;
    std::function<void(const std::string& dir)> refill_dir;  // a loaded tree folder's entries changed
};

class OutsideChanges : public QObject {
    Q_OBJECT
public:
    // tabs and tree belong to the window, which outlives this object.
    OutsideChanges(const std::vector<Editor*>& tabs, QTreeWidget* tree, OutsideChangesHost host, QObject* parent);

    // Watches exactly the files and folders on screen now (soon after, when `later`).
    void sync(bool later = false);
    // The file behind the tab no longer holds what the tab last loaded or saved.
    bool changed_on_disk(const Editor* editor) const;
    // Another program changed, replaced or deleted this (absolute) file.
    void on_file_changed(const std::string& path);
    FileWatch* watch() const { return _watch; }

private:
    const std::vector<Editor*>& _tabs;
    QTreeWidget* _tree;
    OutsideChangesHost _host;
    FileWatch* _watch;
    QTimer _sync_timer;
};

}  // namespace tarvik::shell
