/*
 * Runs one engine job at a time on a worker thread and passes its events to the UI thread through
 * a mutex-guarded queue. start builds a fresh engine from the factory whose emit callback posts to
 * the queue, then launches the worker, which posts finish.final_kind last of all, after any
 * failure line. The UI thread drains the queue with take and calls clear_busy on the final
 * message. Only then does start accept the next job, joining the finished worker first.
 */
#include "agents/ui/run_control.hpp"

namespace tarvik::agents::ui {

void MessageQueue::post(UiMessage m) {
    std::lock_guard<std::mutex> lock(_m);
    _items.push_back(std::move(m));
}

// Moves out the oldest min(max, size) messages under one lock; the default max takes all of them.
std::vector<UiMessage> MessageQueue::take(std::size_t max) {
    std::lock_guard<std::mutex> lock(_m);
    std::vector<UiMessage> out;
    const std::size_t n = std::min(max, _items.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(std::move(_items.front()));
        _items.pop_front();
    }
    return out;
}

std::size_t MessageQueue::size() const {
    std::lock_guard<std::mutex> lock(_m);
    return _items.size();
}

RunControl::RunControl(std::shared_ptr<EngineRecords> records, EngineFactory factory)
    : _records(std::move(records)), _factory(std::move(factory)) {}

// stop comes before join; otherwise join would wait on a worker that runs until its engine is told
// to stop.
RunControl::~RunControl() {
    stop();
    join();
}

bool RunControl::start(Work work, Finish finish) {
    if (_busy) return false;
    join();  // the previous worker has posted its final message and is ending
    _busy = true;
    std::weak_ptr<MessageQueue> weak = _queue;
    // The callback holds only a weak pointer, so events emitted after the queue is gone are
    // dropped.
    auto engine = std::shared_ptr<Orchestrator>(_factory([weak](const Json& payload, const std::string& tag) {
        if (auto q = weak.lock()) q->post({tag, payload});
    }));
    {
        std::lock_guard<std::mutex> lock(_engine_m);
        _engine = engine;
    }
    auto queue = _queue;
    // The worker holds its own shared pointers to engine and queue, so both live until it ends
    // even after _engine is replaced.
    _worker = std::thread([engine, queue, work = std::move(work), finish] {
        auto line = [&](const std::string& text) {
            if (finish.chat) queue->post({"_chat_line", text});
            else queue->post({"err", text});
        };
        try {
            work(*engine, *queue);
        } catch (const OrchestratorStopped&) {
            line(finish.chat ? "[stopped]" : "[stopped by user]");
        } catch (const std::exception& e) {
            line(finish.chat ? std::string("[error: ") + e.what() + "]" : std::string("Run failed: ") + e.what());
        } catch (...) {
            line(finish.chat ? "[error: unknown failure]" : "Run failed: unknown failure");
        }
        // Posted after success or any caught failure, so the UI thread always gets the message
        // that clears busy.
        queue->post({finish.final_kind, Json()});
    });
    return true;
}

void RunControl::stop() {
    std::lock_guard<std::mutex> lock(_engine_m);
    if (_engine) _engine->stop();
}

void RunControl::join() {
    if (_worker.joinable()) _worker.join();
}

}  // namespace tarvik::agents::ui
