// The main window's first-in-first-out queue: the only way a worker thread reaches the UI.
// Workers post text for the console (tags "out", "err", "meta") or a callback; the UI thread
// takes everything that is waiting on each tick of its 50 ms drain, in the order posted.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tarvik::gui {

struct OutputItem {
    std::string tag;                 // "callback", "out", "err", "meta"
    std::string text;                // console text (not for callbacks)
    std::function<void()> callback;  // run on the UI thread (tag "callback")
};

class OutputQueue {
public:
    void post(std::string tag, std::string text) {
        std::lock_guard lock(_mu);
        _bytes += text.size();
        _items.push_back({std::move(tag), std::move(text), {}});
    }
    void post_callback(std::function<void()> fn) {
        std::lock_guard lock(_mu);
        _items.push_back({"callback", {}, std::move(fn)});
    }
    // Everything waiting now, oldest first; never blocks on an empty queue.
    std::vector<OutputItem> take_all() {
        std::lock_guard lock(_mu);
        std::vector<OutputItem> out(std::make_move_iterator(_items.begin()), std::make_move_iterator(_items.end()));
        _items.clear();
        _bytes = 0;
        return out;
    }
    // Text waiting to be taken, in bytes: a producer that outruns the UI can wait on it.
    std::size_t pending_bytes() const {
        std::lock_guard lock(_mu);
        return _bytes;
    }
    bool empty() const {
        std::lock_guard lock(_mu);
        return _items.empty();
    }

private:
    mutable std::mutex _mu;
    std::deque<OutputItem> _items;
    std::size_t _bytes = 0;
};

}  // namespace tarvik::gui
