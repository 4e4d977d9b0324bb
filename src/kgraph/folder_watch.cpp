/*
 * Keeps one inotify instance over a set of folders and every folder on the way to them, and turns
 * its queued notices into a sorted list of changed entries, each named once, relative to the base.
 * watch() first closes any earlier instance, fills _folders with each folder and its ancestors up
 * to "", then records each folder's watch descriptor in _folder_of. take() reads without blocking
 * until the queue is empty, and answers `all` when notices were lost, a watched folder itself went
 * or moved, or no instance is open. _close() resets the descriptor and both maps, so watching() is
 * false after it.
 */
#include "kgraph/folder_watch.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace tarvik::kgraph {

namespace {

// An empty folder stands for the base itself, so "" and "a.py" give "a.py" rather than "/a.py".
std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

}  // namespace

FolderWatch::~FolderWatch() { _close(); }

void FolderWatch::_close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    _folder_of.clear();
    _folders.clear();
}

bool FolderWatch::watch(const std::string& base, const std::set<std::string>& folders) {
    _close();
#ifdef __linux__
    // A folder moved or replaced on the way to a watched one is noticed by its parent's watch.
    for (const std::string& f : folders)
        for (std::string rel = f;;) {
            // Walks from each folder up to "", so "a/b" adds "a/b", "a" and ""; it stops at the
            // first ancestor already in the set, whose own ancestors were added with it.
            if (!_folders.insert(rel).second) break;
            if (rel.empty()) break;
            const auto slash = rel.rfind('/');
            rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
        }
    // Nonblocking so that take() can empty the queue and stop at EAGAIN instead of waiting;
    // close-on-exec keeps the descriptor out of child processes.
    _fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd < 0) {
        _folders.clear();
        return false;
    }
    // IN_ONLYDIR with IN_DONT_FOLLOW makes a path that is a file or a symbolic link fail instead
    // of being watched, an error the loop below skips.
    constexpr std::uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                   IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    for (const std::string& rel : _folders) {
        const int wd = ::inotify_add_watch(_fd, joined(base, rel).c_str(), mask);
        if (wd >= 0) {
            _folder_of[wd] = rel;
            continue;
        }
        // A folder missing, unreadable or a link holds no file the caller finds by its name; its
        // parent's watch tells when that changes.
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP) continue;
        // Any other error, such as ENOSPC at the watch limit, drops every watch, so the caller
        // checks all files.
        _close();
        return false;
    }
    return true;
#else
    (void)base;
    (void)folders;
    return false;
#endif
}

FolderWatch::Changes FolderWatch::take() {
    Changes out;
    // With no open watch nothing is known, so every file must be checked.
    if (_fd < 0) {
        out.all = true;
        return out;
    }
#ifdef __linux__
    // Aligned for inotify_event so records can be read in place; each read returns whole records.
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // EAGAIN means the queue is empty; any other error may have lost notices.
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) out.all = true;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // Each record is a fixed header followed by e->len bytes of name and padding, so the
            // next record starts there.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            // IN_IGNORED comes when a watch is removed, so later changes in that folder would go
            // unnoticed.
            if (e->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                out.all = true;
                continue;
            }
            auto folder = _folder_of.find(e->wd);
            // A notice about a watched folder itself carries no name.
            if (folder == _folder_of.end() || e->len == 0 || e->name[0] == '\0') continue;
            std::string rel = joined(folder->second, e->name);
            // A folder appearing or going where a watched one was: its files are elsewhere now.
            if (e->mask & IN_ISDIR) {
                // Only a folder in _folders matters; an unwatched subfolder appearing or going
                // changes no watched file.
                if (_folders.count(rel)) out.all = true;
                continue;
            }
            out.files.push_back(std::move(rel));
        }
    }
#endif
    if (out.all) {
        out.files.clear();
        return out;
    }
    std::sort(out.files.begin(), out.files.end());
    out.files.erase(std::unique(out.files.begin(), out.files.end()), out.files.end());
    return out;
}

}  // namespace tarvik::kgraph
