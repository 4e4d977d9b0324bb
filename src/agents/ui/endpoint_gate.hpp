// EndpointGate: nothing leaves the machine for a role until the user has confirmed the endpoint
// list that will receive role prompts and project code.
//
// The confirmation is a signature text (one block per role: provider, model, URL, key variable);
// the last accepted signature lives as long as the gate. Beyond asking, the gate wraps the chat
// operation: a request whose URL is not among the confirmed endpoints is refused before any
// connection is made, so an agent edited after the confirmation cannot reach a new host. A
// confirmed endpoint that receives a key is also recorded in the home settings, where the LLM
// client looks before it sends any key.
#pragma once

#include "agents/orchestrator.hpp"

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tarvik::agents::ui {

class EndpointGate {
public:
    using AskFn = std::function<bool(const std::string& title, const std::string& text)>;

    static std::string signature(const Json& home_cfg, const Json& spec, const std::vector<std::string>& roles);

    // True when the signature was accepted before or the user accepts it now.
    bool confirm(const Json& home_cfg, const Json& spec, const std::vector<std::string>& roles, const AskFn& ask);

    // The chat operation, refusing any URL the user has not confirmed. Safe on any thread.
    ChatStart guard(ChatStart inner);

    bool allows(const std::string& url) const;
    const std::string& accepted() const { return _accepted; }

private:
    std::string _accepted;
    mutable std::mutex _m;
    std::shared_ptr<std::set<std::string>> _urls = std::make_shared<std::set<std::string>>();
};

}  // namespace tarvik::agents::ui
