// Waiting for an LLM reply on a window's worker thread: in short slices, so a window that
// closes (its workers' stop tokens raised) abandons the transfer instead of waiting it out.
#pragma once

#include "common/llm_client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace tarvik::gui {

// The reply of a started call (LlmError is rethrown), or nothing when a stop came first.
// `on_progress` (may be empty) gets the call's streamed text and notices on this thread, in
// batches at most every PROGRESS_BATCH: a window posting each batch to its queue stays
// responsive however finely the server cuts its reply.
inline std::optional<std::string> finish_call(const std::shared_ptr<common::LlmCall>& call, const std::stop_token& stop,
                                              const common::ProgressFn& on_progress = {}) {
    for (;;) {
        const bool done = on_progress ? call->wait_for_progress(std::chrono::milliseconds(200))
                                      : call->wait_for(std::chrono::milliseconds(200));
        if (stop.stop_requested()) {
            call->abandon();
            return std::nullopt;
        }
        if (on_progress) {
            auto batch = call->take_progress();
            for (const auto& p : batch) on_progress(p);
            // The pause ends early once the reply is complete.
            if (!done && !batch.empty()) call->wait_for(common::PROGRESS_BATCH);
        }
        if (done) break;
    }
    return call->result();
}

}  // namespace tarvik::gui
