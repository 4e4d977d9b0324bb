// RunControl: the Agent Workspace's side of a running engine, free of widgets.
//
// It owns the busy flag, the engine built for the latest Run or Mission chat and the single
// worker that drives it. The engine's emit callback runs on that worker, so it only posts to a
// queue; the window drains the queue on the UI thread. Nothing here touches a widget, which is
// what lets tests drive a whole run without a window.
#pragma once

#include "agents/orchestrator.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvik::agents::ui {

struct UiMessage {
    std::string kind;  // an engine tag ("_ws", "meta", ...) or "_done" / "_busy_clear" / "_chat_line"
    Json payload;
};

class MessageQueue {
public:
    void post(UiMessage m);
    // At most `max` waiting messages, oldest first.
    std::vector<UiMessage> take(std::size_t max = static_cast<std::size_t>(-1));
    std::size_t size() const;

private:
    mutable std::mutex _m;
    std::deque<UiMessage> _items;
};

class RunControl {
public:
    // Builds an engine whose events go to the given callback; the window supplies project,
    // registry, configuration and (guarded) chat operation.
    using EngineFactory = std::function<std::unique_ptr<Orchestrator>(EmitFn)>;
    // The worker's job on the engine; what it throws is turned into messages by RunControl.
    using Work = std::function<void(Orchestrator&, MessageQueue&)>;

    RunControl(std::shared_ptr<EngineRecords> records, EngineFactory factory);
    // Stops a running engine and waits for its worker: closing the window must not leave an
    // engine writing records behind the user's back.
    ~RunControl();

    std::shared_ptr<EngineRecords> records() const { return _records; }
    MessageQueue& queue() { return *_queue; }
    bool busy() const { return _busy; }

    // Starts `work` on a fresh engine; false (nothing started) when busy. The worker queues
    // `stopped` on a user stop, `failed_prefix` + message on any other failure, and `final_kind`
    // last of all. `chat` routes the failure lines to the Mission chat instead of the log.
    struct Finish {
        std::string final_kind = "_done";
        bool chat = false;
    };
    bool start(Work work, Finish finish);
    // Any time; the worker ends at the engine's next check.
    void stop();
    // Called by the UI thread when it handles a final message.
    void clear_busy() { _busy = false; }
    // Waits for the worker (tests, and the destructor).
    void join();

private:
    std::shared_ptr<EngineRecords> _records;
    EngineFactory _factory;
    std::shared_ptr<MessageQueue> _queue = std::make_shared<MessageQueue>();
    std::shared_ptr<Orchestrator> _engine;
    std::mutex _engine_m;  // guards _engine against stop() racing a start()
    std::thread _worker;
    bool _busy = false;
};

}  // namespace tarvik::agents::ui
