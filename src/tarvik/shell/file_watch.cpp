/*
 * Keeps a QFileSystemWatcher in step with the wanted files, folders and each file's folder, and
 * reports changes after a pause. Watcher events only fill the pending sets and restart the
 * single-shot timer; _flush, run when it fires, watches again whatever exists but is unwatched,
 * then calls the callbacks.
 */
#include "tarvik/shell/file_watch.hpp"

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

FileWatch::FileWatch(Callback on_file, Callback on_dir, QObject* parent)
    : QObject(parent), _on_file_cb(std::move(on_file)), _on_dir_cb(std::move(on_dir)) {
    // start() on a running timer restarts it, so a burst is reported SETTLE_MS (150 ms) after its
    // last event.
    _settle.setSingleShot(true);
    _settle.setInterval(SETTLE_MS);
    connect(&_settle, &QTimer::timeout, this, [this] { _flush(); });
    connect(&_watcher, &QFileSystemWatcher::fileChanged, this, [this](const QString& p) { _on_file(p); });
    connect(&_watcher, &QFileSystemWatcher::directoryChanged, this, [this](const QString& p) { _on_dir(p); });
}

void FileWatch::set_files(const std::set<std::string>& files) {
    // An unchanged set leaves the watcher untouched.
    if (files == _files) return;
    _files = files;
    _apply();
}

void FileWatch::set_dirs(const std::set<std::string>& dirs) {
    if (dirs == _dirs) return;
    _dirs = dirs;
    _apply();
}

void FileWatch::_apply() {
    _file_parents.clear();
    for (const std::string& f : _files) _file_parents.insert(fs::path(f).parent_path().string());
    std::set<QString> want;
    for (const auto* set : {&_files, &_dirs, &_file_parents}) {
        for (const std::string& p : *set) want.insert(QString::fromStdString(p));
    }
    QStringList drop, add;
    for (const QString& p : _watcher.files() + _watcher.directories()) {
        if (!want.count(p)) drop << p;
    }
    const QStringList have = _watcher.files() + _watcher.directories();
    for (const QString& p : want) {
        std::error_code ec;
        // Missing paths are skipped here; _flush adds them once they exist and some event has been
        // reported.
        if (!have.contains(p) && fs::exists(p.toStdString(), ec)) add << p;
    }
    if (!drop.isEmpty()) _watcher.removePaths(drop);
    if (!add.isEmpty()) _watcher.addPaths(add);
}

void FileWatch::_on_file(const QString& path) {
    _pending_files.insert(path.toStdString());
    _settle.start();
}

void FileWatch::_on_dir(const QString& path) {
    const std::string dir = path.toStdString();
    // A folder watched only as a file's parent marks its files pending but is never reported
    // itself.
    if (_dirs.count(dir)) _pending_dirs.insert(dir);
    // A watched file in this folder may have been deleted, replaced or created again.
    for (const std::string& f : _files) {
        if (fs::path(f).parent_path().string() == dir) _pending_files.insert(f);
    }
    _settle.start();
}

void FileWatch::_flush() {
    // The pending sets are emptied before any callback runs, so events raised during the callbacks
    // start a new batch.
    const auto files = std::exchange(_pending_files, {});
    const auto dirs = std::exchange(_pending_dirs, {});
    // Re-arm: a replaced file lost its watch, a re-created one never had it.
    const QStringList have = _watcher.files() + _watcher.directories();
    for (const auto* set : {&_files, &_dirs, &_file_parents}) {
        for (const std::string& p : *set) {
            std::error_code ec;
            if (!have.contains(QString::fromStdString(p)) && fs::exists(p, ec)) _watcher.addPath(QString::fromStdString(p));
        }
    }
    for (const std::string& d : dirs) {
        if (_on_dir_cb) _on_dir_cb(d);
    }
    for (const std::string& f : files) {
        // A file dropped from the watched set since its event is not reported.
        if (_files.count(f) && _on_file_cb) _on_file_cb(f);
    }
}

}  // namespace tarvik::shell
