/*
 * Keeps the user's confirmation of the endpoints the assigned roles will call, and enforces it on
 * every chat request. confirm builds a signature from each role's resolved config and asks only
 * when it differs from the last accepted one. It then adds each role's base URL to the shared
 * allowed set and registers keyed endpoints with common's endpoint trust functions. guard wraps
 * the chat start so each call checks its URL through allows, under the mutex, before the inner
 * start runs.
 */
#include "agents/ui/endpoint_gate.hpp"

#include "agents/spec_store.hpp"
#include "common/endpoint_trust.hpp"

namespace tarvik::agents::ui {

namespace {

// When the config is not an object or lacks the key, the text comes from a null Json.
std::string member(const Json& cfg, const char* key) { return as_text(cfg.is_object() && cfg.contains(key) ? cfg[key] : Json()); }

}  // namespace

// Blocks are joined by one line feed, e.g. roles mission and builder give "mission: P / M\n  URL\n
// key env: K\nbuilder: …" with no trailing line feed.
std::string EndpointGate::signature(const Json& home_cfg, const Json& spec, const std::vector<std::string>& roles) {
    std::string out;
    for (const auto& role : roles) {
        const Json cfg = resolve_agent_cfg(home_cfg, spec, role);
        const std::string key = member(cfg, "api_key_env");
        if (!out.empty()) out += "\n";
        out += role + ": " + member(cfg, "provider") + " / " + member(cfg, "model") + "\n  " + member(cfg, "base_url") +
               "\n  key env: " + (key.empty() ? "(none; local custom only)" : key);
    }
    return out;
}

bool EndpointGate::confirm(const Json& home_cfg, const Json& spec, const std::vector<std::string>& roles,
                           const AskFn& ask) {
    const std::string sig = signature(home_cfg, spec, roles);
    // Plain text comparison: a new role, model, URL or key variable in any block changes the
    // signature and asks again.
    if (sig != _accepted) {
        const std::string text = "These endpoints will receive role prompts and relevant project code:\n\n" + sig;
        // With no ask function the gate refuses, and _accepted stays as it was.
        if (!ask || !ask("Confirm agent API calls", text)) return false;
        _accepted = sig;
    }
    // URLs are added on every confirm, asked or not, and the set only grows for the gate's
    // lifetime.
    std::set<std::string> urls;
    for (const auto& role : roles) {
        const Json cfg = resolve_agent_cfg(home_cfg, spec, role);
        const std::string url = member(cfg, "base_url"), key = member(cfg, "api_key_env");
        urls.insert(url);
        // The client sends a key only where the user said; saying it here counts for this
        // process at once, and in the home settings for later runs and the command line.
        if (!key.empty()) {
            common::confirm_endpoint_for_process(url, key);
            common::record_confirmed_endpoint(url, key);
        }
    }
    // Only the set insert is locked, since allows may run on a worker thread through the guarded
    // chat start.
    std::lock_guard<std::mutex> lock(_m);
    _urls->insert(urls.begin(), urls.end());
    return true;
}

bool EndpointGate::allows(const std::string& url) const {
    std::lock_guard<std::mutex> lock(_m);
    return _urls->count(url) != 0;
}

ChatStart EndpointGate::guard(ChatStart inner) {
    if (!inner) inner = [](Json cfg, Json messages, std::string system) {
        return common::start_api_chat(std::move(cfg), std::move(messages), std::move(system));
    };
    // The returned function holds this, so the gate must outlive every copy of it.
    return [this, inner](Json cfg, Json messages, std::string system) {
        const std::string url = member(cfg, "base_url");
        if (!allows(url))
            throw OrchestratorError("endpoint not confirmed: " + (url.empty() ? std::string("(no url)") : url) +
                                    " — Run again to confirm it");
        return inner(std::move(cfg), std::move(messages), std::move(system));
    };
}

}  // namespace tarvik::agents::ui
