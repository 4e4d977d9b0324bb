// Watches the files open in tabs and the folders shown in the project tree, and reports each
// changed path once a burst of events has settled.
//
// Editors and other programs usually save by writing a temporary file and renaming it over
// the old one; the kernel then drops the watch on the replaced file. So every reported file is
// watched again if it exists, and the folder holding each watched file is watched too, so a
// file that was deleted and comes back is noticed.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>

#include <functional>
#include <set>
#include <string>

namespace tarvik::shell {

class FileWatch : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const std::string& path)>;
    // on_file: a watched file changed, was replaced, deleted or created again.
    // on_dir: a watched folder's entries changed (added, removed, renamed).
    FileWatch(Callback on_file, Callback on_dir, QObject* parent = nullptr);

    // Replaces the watched sets (absolute paths).
    void set_files(const std::set<std::string>& files);
    void set_dirs(const std::set<std::string>& dirs);

    // How long events are gathered before they are reported.
    static constexpr int SETTLE_MS = 150;

    const std::set<std::string>& files() const { return _files; }
    const std::set<std::string>& dirs() const { return _dirs; }

private:
    void _apply();
    void _on_file(const QString& path);
    void _on_dir(const QString& path);
    void _flush();

    QFileSystemWatcher _watcher;
    QTimer _settle;
    Callback _on_file_cb, _on_dir_cb;
    std::set<std::string> _files, _dirs;
    // Folders watched only because they hold a watched file.
    std::set<std::string> _file_parents;
    std::set<std::string> _pending_files, _pending_dirs;
};

}  // namespace tarvik::shell
