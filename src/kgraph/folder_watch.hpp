// Which files under a set of folders changed since the last look, from the kernel's change
// notices (inotify) rather than a signature check of every file: on a large project the checks
// cost more than the rest of an unchanged agent step.
//
// Notices come from any process on this machine, at the moment of the write; writes through a
// shared memory map and changes made on another machine to a network folder give none. Where
// notices cannot be had (no inotify, the watch limit reached) or were lost (the kernel's queue
// overflowed, a watched folder was moved, deleted or created anew), take() answers `all` and the
// caller checks every file again, as it would without a watch.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvik::kgraph {

class FolderWatch {
public:
    FolderWatch() = default;
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Watches these folders under `base` (relative, "" for `base` itself) and every folder on the
    // way to them, dropping earlier watches and notices. One that is missing, unreadable or a link
    // is left to its parent's watch. False, with nothing watched, when watching is not possible
    // (no inotify, the watch limit reached).
    bool watch(const std::string& base, const std::set<std::string>& folders);
    bool watching() const { return _fd >= 0; }

    struct Changes {
        bool all = false;                // anything may have changed: look at everything
        std::vector<std::string> files;  // else the entries named in notices, relative to `base`
    };
    // The changes noticed since the last take() or watch(), without waiting.
    Changes take();

private:
    void _close();

    int _fd = -1;
    std::unordered_map<int, std::string> _folder_of;  // watch descriptor -> relative folder
    std::set<std::string> _folders;                    // every watched folder, relative
};

}  // namespace tarvik::kgraph
