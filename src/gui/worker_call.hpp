// Waiting for an LLM reply on a window's worker thread: in short slices, so a window that
// closes (its workers' stop tokens raised) abandons the transfer instead of waiting it out.
#pragma once

#include "common/llm_client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tarvik::gui {

// The reply of a started call (LlmError is rethrown), or nothing when a stop came first.
inline std::optional<std::string> finish_call(const std::shared_ptr<common::LlmCall>& call, const std::stop_token& stop) {
    while (!call->wait_for(std::chrono::milliseconds(200))) {
        if (stop.stop_requested()) {
            call->abandon();
            return std::nullopt;
        }
    }
    return call->result();
}

}  // namespace tarvik::gui
