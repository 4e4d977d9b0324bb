// Orchestrator core: construction, stopping, events, shared-record access, the LLM call with its
// per-role post-processing, and the mission's persistent conversation.
#include "agents/orchestrator.hpp"

#include "agents/evolution.hpp"
#include "agents/spec_store.hpp"
#include "common/atomic_file.hpp"
#include "common/llm_usage.hpp"
#include "common/project_paths.hpp"
#include "common/stamps.hpp"
#include "common/text.hpp"
#include "kgraph/memory.hpp"
#include "project_model/designations.hpp"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::agents {

using common::cp_len;
using common::cp_prefix;
using common::trim;

const std::array<const char*, 2> TB_MARKS = {"Traceback (most recent call last):", "Exception in Tkinter callback"};
const std::vector<std::string> SIDE_EFFECT_MODULES = {"twilio", "requests", "httpx",   "smtplib", "serial",
                                                      "paramiko", "boto3",  "stripe", "aiohttp"};

namespace {

// Used only when the role's record gives no "instructions". Any role other than "mission" or
// "builder" gets the reviewer text.
const char* default_system(const std::string& role) {
    if (role == "mission")
        return "You are the mission agent: you turn instruction documents into structured objectives and concrete "
               "directives for the builder. Respond ONLY with JSON.";
    if (role == "builder")
        return "You amend Python code by CHANGE SET: complete replacement functions, additions, and required imports "
               "\u2014 never a rewrite of the whole file when a base exists. Change only what the directive requires. "
               "Respond ONLY with JSON.";
    return "You are the reviewer agent: you judge this cycle's code changes against the objectives. You wrote "
           "neither. Respond ONLY with JSON.";
}

// Rough estimate of four characters per token, rounded up: 10 characters gives 3.
std::size_t token_estimate(std::size_t chars) { return (chars + 3) / 4; }

// Sums the code-point length of each message's "content", starting at index from; a message
// without content adds 0.
std::size_t content_chars(const Json& messages, std::size_t from = 0) {
    std::size_t n = 0;
    for (std::size_t i = from; i < messages.size(); ++i) n += cp_len(common::json_str(messages[i], "content"));
    return n;
}

// Copies the last n items: 5 items with n = 3 gives items 2 to 4, and n at least the size copies
// all of them.
Json last_n(const Json& list, std::size_t n) {
    Json out = Json::array();
    std::size_t from = list.size() > n ? list.size() - n : 0;
    for (std::size_t i = from; i < list.size(); ++i) out.push_back(list[i]);
    return out;
}

}  // namespace

// Converts a JSON value to a whole number without throwing. true gives 1, NaN gives 0, and floats
// beyond ±9.2e18 saturate. A string counts only when it is an optional sign followed by digits, so
// " 42 " gives 42 while "4.5", "+" or "" give 0. A decimal overflow saturates by its sign, and any
// other type gives 0.
long long to_whole(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Only NaN compares unequal to itself.
        if (!(d == d)) return 0;
        // 9.2e18 lies just below LLONG_MAX, so the cast below always stays in range.
        if (d >= 9.2e18) return LLONG_MAX;
        if (d <= -9.2e18) return LLONG_MIN;
        return static_cast<long long>(d);  // truncates toward zero
    }
    if (v.is_string()) {
        std::string t = trim(v.get<std::string>());
        std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
        if (i >= t.size()) return 0;
        for (std::size_t k = i; k < t.size(); ++k)
            if (t[k] < '0' || t[k] > '9') return 0;
        errno = 0;
        long long n = std::strtoll(t.c_str(), nullptr, 10);
        return errno == ERANGE ? (t[0] == '-' ? LLONG_MIN : LLONG_MAX) : n;
    }
    return 0;
}

// Null gives "", a string comes back unquoted, and anything else comes back as its JSON text from
// dump_json.
std::string as_text(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return common::dump_json(v, -1);
}

// Null is false, and so are zero, empty strings and empty containers. Any non-empty string,
// including "0" or "false", is true.
bool truthy(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// The root is stored absolute and lexically normalised. Missing records or chat starters are
// replaced by defaults. The retained mission conversation is loaded right away, so the first
// mission call already sees it.
Orchestrator::Orchestrator(const std::string& root, project_model::DesignationManager* desig,
                           std::shared_ptr<EngineRecords> records, Json api_cfg, ChatStart chat, EmitFn emit)
    : _root(fs::absolute(root).lexically_normal().string()),
      _desig(desig),
      _records(records ? std::move(records) : std::make_shared<EngineRecords>()),
      _api_cfg(std::move(api_cfg)),
      _chat(chat ? std::move(chat) : ChatStart(&common::start_api_chat)),
      _emit_fn(std::move(emit)) {
    // A trailing slash is removed, except for a root of just "/".
    if (!_root.empty() && _root.size() > 1 && _root.back() == '/') _root.pop_back();
    common::guard_project_writes(_root);
    _load_mission_session();
}

Orchestrator::~Orchestrator() = default;

// The evolution log is created on first use and then reused.
EvolutionLog& Orchestrator::_evo() {
    if (!_evo_log) _evo_log = std::make_unique<EvolutionLog>(_root);
    return *_evo_log;
}

// Only sets the flag. Work ends at the next _check or when a wait or gate that received _stop
// notices it.
void Orchestrator::stop() { _stop.store(true); }

// Checks the caps in order: requests, tokens, cost. A zero cap is off. The token cap counts as
// reached once any reply lacked usage, because the total can no longer be trusted. Cost is checked
// only after at least one request. For example, max_requests 10 with 10 requests spent is reached.
// An empty string means the budget still allows a request.
std::string Budget::reached(const common::UsageTotals& spent) const {
    if (max_requests > 0 && spent.requests >= max_requests)
        return "request cap reached (" + std::to_string(spent.requests) + " of " + std::to_string(max_requests) + ")";
    if (max_tokens > 0) {
        if (spent.requests_without_usage > 0)
            return "token cap cannot be checked: " + std::to_string(spent.requests_without_usage) +
                   " reply(s) reported no usage";
        if (spent.tokens() >= max_tokens)
            return "token cap reached (" + std::to_string(spent.tokens()) + " of " + std::to_string(max_tokens) + ")";
    }
    if (max_cost > 0 && spent.requests > 0) {
        auto cost = spent.cost();
        if (!cost) return "cost cap cannot be checked: cost unknown (" + spent.unpriced_reason + ")";
        if (*cost >= max_cost)
            return "cost cap reached (" + common::format_usd(*cost) + " of " + common::format_usd(max_cost) + ")";
    }
    return {};
}

void Orchestrator::set_budget(const Budget& budget) {
    std::lock_guard<std::mutex> lock(_usage_mutex);
    _budget = budget;
}

// Sums every role recorded in _usage.
common::UsageTotals Orchestrator::usage_total() const {
    std::lock_guard<std::mutex> lock(_usage_mutex);
    common::UsageTotals total;
    for (const auto& [role, t] : _usage) total.add(t);
    return total;
}

// Lists only the three known roles, and its total covers just those, unlike usage_total, which
// sums every role.
Json Orchestrator::usage_json() const {
    Json out = Json::object();
    common::UsageTotals total;
    std::lock_guard<std::mutex> lock(_usage_mutex);
    for (const char* role : {"mission", "builder", "reviewer"})
        if (auto it = _usage.find(role); it != _usage.end()) {
            out[role] = it->second.to_json();
            total.add(it->second);
        }
    out["total"] = total.to_json();
    return out;
}

// The cost is priced from the model named in cfg. Snapshots are taken under the lock and emitted
// after it is released, so the event handler never runs while the mutex is held.
void Orchestrator::_count_usage(const std::string& role, const Json& cfg, const common::Usage& usage) {
    const std::string model = common::json_str(cfg, "model");
    const common::Cost cost = common::cost_of(usage, common::price_for(cfg, model), model);
    Json role_json, total_json;
    {
        std::lock_guard<std::mutex> lock(_usage_mutex);
        _usage[role].add(usage, cost);
        role_json = _usage[role].to_json();
        common::UsageTotals total;
        for (const auto& [r, t] : _usage) total.add(t);
        total_json = total.to_json();
    }
    _emit(Json::array({role, role_json, total_json}), "_usage");
}

// usage_total takes _usage_mutex itself, so it is called before this lock; a std::mutex cannot be
// locked twice by one thread.
void Orchestrator::_check_budget() {
    const common::UsageTotals spent = usage_total();
    std::string why;
    {
        std::lock_guard<std::mutex> lock(_usage_mutex);
        why = _budget.reached(spent);
    }
    // Thrown before a request goes out, so a reached budget never costs one more call.
    if (!why.empty()) throw BudgetReached("budget: " + why + " \u2014 no further request is sent");
}

void Orchestrator::_check() const {
    if (_stop.load()) throw OrchestratorStopped();
}

void Orchestrator::_add_llm_wait(std::chrono::steady_clock::duration d) {
    // The total is kept in nanoseconds in an atomic, so waits can be added without a lock.
    _llm_wait_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void Orchestrator::_add_staging(std::chrono::steady_clock::duration d) {
    _staging_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void Orchestrator::_add_child(std::chrono::steady_clock::duration d) {
    _child_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// ---- shared records ---------------------------------------------------------------------

Json Orchestrator::_p(const char* key) {
    // Returns a copy of the product member taken under the records mutex, or null when the key is
    // absent.
    std::lock_guard<std::mutex> lock(_records->mutex);
    auto it = _records->product.find(key);
    return it == _records->product.end() ? Json() : *it;
}

// A missing key gives "", because null converts to an empty string.
std::string Orchestrator::_pstr(const char* key) { return as_text(_p(key)); }

void Orchestrator::_pset(const char* key, Json value) {
    std::lock_guard<std::mutex> lock(_records->mutex);
    // A non-object product is replaced by an empty object before the key is set.
    if (!_records->product.is_object()) _records->product = Json::object();
    _records->product[key] = std::move(value);
}

Json Orchestrator::_spec_member(const char* key) {
    std::lock_guard<std::mutex> lock(_records->mutex);
    // A missing or non-object spec gives null rather than throwing.
    if (!_records->spec.is_object()) return Json();
    auto it = _records->spec.find(key);
    return it == _records->spec.end() ? Json() : *it;
}

Json Orchestrator::_role_record(const std::string& role) {
    Json roles = _spec_member("roles");
    if (!roles.is_object()) return Json();
    auto it = roles.find(role);
    return it == roles.end() ? Json() : *it;
}

std::string Orchestrator::_objectives_json() {
    Json o = _p("objectives");
    // The objectives are dumped with an indent of 1; when none are stored, "[]" is sent.
    return common::dump_json(o.is_null() ? Json::array() : o, 1);
}

// ---- roles ------------------------------------------------------------------------------

bool Orchestrator::_assigned(const std::string& role) {
    Json rec = _role_record(role);
    // A role counts as assigned only when its record names a non-empty "agent". Unassigned roles
    // make no request in _call.
    return rec.is_object() && !common::json_str(rec, "agent").empty();
}

Json Orchestrator::_agent_cfg(const std::string& role) {
    Json spec;
    {
        std::lock_guard<std::mutex> lock(_records->mutex);
        // The spec is copied under the lock, so the agent config is resolved without holding the
        // mutex.
        spec = _records->spec;
    }
    return resolve_agent_cfg(_api_cfg, spec, role);
}

std::string Orchestrator::_agent_name(const std::string& role) {
    Json rec = _role_record(role);
    // Falls back to the role name itself when no agent is named.
    if (!rec.is_object() || !rec.contains("agent")) return role;
    return as_text(rec["agent"]);
}

std::string Orchestrator::_system_text(const std::string& role) {
    Json rec = _role_record(role);
    std::string own = rec.is_object() ? common::json_str(rec, "instructions") : "";
    return own.empty() ? default_system(role) : own;
}

// ---- events -----------------------------------------------------------------------------

void Orchestrator::_emit(const Json& payload, const std::string& tag) {
    // Without a callback, every event is silently dropped.
    if (_emit_fn) _emit_fn(payload, tag);
}

void Orchestrator::_say(const std::string& from, const std::string& to, const std::string& text) {
    // One trimmed line, capped at 400 code points, is sent to the chat of both sender and receiver
    // and to the meta log.
    const std::string line = from + " \u2192 " + to + ": " + cp_prefix(trim(text), 400) + "\n";
    _emit(Json::array({from, line}), "_chat");
    _emit(Json::array({to, line}), "_chat");
    _emit("  " + line, "meta");
}

void Orchestrator::_ws(const std::string& role, const std::string& text, const std::string& mode) {
    // The payload order is role, mode, text.
    _emit(Json::array({role, mode, text}), "_ws");
}

void Orchestrator::_role_status(const std::string& role, const std::string& text) {
    _emit(Json::array({role, text}), "_role_status");
}

// Only name and source are emitted; the caller must have stored both with _pset first.
void Orchestrator::_persist_product() { _emit(Json::array({_pstr("name"), _pstr("source")}), "_product"); }

// ---- mission conversation ---------------------------------------------------------------

std::string Orchestrator::mission_session_path() const { return _root + "/agents/mission_session.json"; }

// A missing or unreadable file, or invalid JSON, leaves the history empty. Only user and assistant
// messages whose role and content are strings are kept, and only the last MISSION_HISTORY of them.
void Orchestrator::_load_mission_session() {
    _mission_messages = Json::array();
    // The retained conversation goes back into prompts: read only from inside the project.
    std::optional<Json> data;
    if (auto text = common::read_project_file(_root, "agents/mission_session.json").text) {
        try {
            data = common::parse_json(*text);
        } catch (const std::exception&) {
        }
    }
    if (!data || !data->is_object()) return;
    auto msgs = data->find("messages");
    if (msgs == data->end() || !msgs->is_array()) return;
    Json kept = Json::array();
    for (const Json& m : *msgs) {
        if (!m.is_object()) continue;
        auto role = m.find("role");
        auto content = m.find("content");
        if (role == m.end() || content == m.end() || !role->is_string() || !content->is_string()) continue;
        if (*role != "user" && *role != "assistant") continue;
        kept.push_back(Json{{"role", *role}, {"content", *content}});
    }
    _mission_messages = last_n(kept, MISSION_HISTORY);
}

// A write failure is ignored; the existing comment says why.
void Orchestrator::_save_mission_session() {
    Json doc = Json::object();
    doc["updated"] = common::now_iso();
    doc["messages"] = last_n(_mission_messages, MISSION_HISTORY);
    try {
        common::atomic_write_json(mission_session_path(), doc);
    } catch (const std::exception&) {
        // The conversation still lives in memory; losing the file only shortens the mission's memory.
    }
}

// ---- the LLM call -----------------------------------------------------------------------

Json Orchestrator::_call(const std::string& role, const std::string& prompt) {
    // Every call checks the stop flag first. An unassigned role sends nothing and returns the
    // empty answer after post-processing, so the builder still gets an empty "changes" object. The
    // mission role also sends its retained conversation, trimmed to fit the character budget, and
    // records the exchange afterwards.
    _check();
    Json answer = Json::object();
    if (_assigned(role)) {
        const std::string system = _system_text(role);
        const bool mission = role == "mission";
        Json messages = Json::array();
        std::size_t request_estimate = 0;
        if (mission) {
            Json kept = last_n(_mission_messages, MISSION_HISTORY);
            const std::size_t prompt_chars = cp_len(prompt);
            std::size_t from = 0;
            while (from < kept.size() && content_chars(kept, from) + prompt_chars > MISSION_CHAR_BUDGET) ++from;
            for (std::size_t i = from; i < kept.size(); ++i) messages.push_back(kept[i]);
            const std::size_t sys_chars = cp_len(system);
            const std::size_t history_chars = content_chars(messages);
            request_estimate = token_estimate(sys_chars + history_chars + prompt_chars);
            _emit(Json::array({request_estimate, token_estimate(sys_chars + history_chars)}), "_mission_tokens");
        }
        messages.push_back(Json{{"role", "user"}, {"content", prompt}});

        // The budget is checked after the prompt is built but before anything is sent.
        _check_budget();
        const Json cfg = _agent_cfg(role);
        const auto t0 = std::chrono::steady_clock::now();
        std::optional<std::string> reply;
        bool streamed = false;
        // Text pieces go out as they come, so that the role's box fills while the model writes;
        // notices (a retry wait) go to the log.
        auto on_progress = [&](const common::LlmProgress& p) {
            if (p.kind == common::LlmProgress::Kind::text) {
                streamed = true;
                _emit(Json::array({role, p.text}), "_stream");
            } else {
                _emit(role + " agent: " + p.text + "\n", "meta");
            }
        };
        std::shared_ptr<common::LlmCall> call;
        try {
            call = _chat(cfg, messages, system);
            // wait_api_call polls every 500 ms and watches _stop; an empty result is treated below
            // as a stop.
            reply = common::wait_api_call(*call, _stop, std::chrono::milliseconds(500), on_progress);
        } catch (const std::exception& e) {
            // Wait time is counted and an open stream is closed even when the call fails, so the
            // role's box does not stay in streaming state.
            _add_llm_wait(std::chrono::steady_clock::now() - t0);
            if (streamed) _emit(Json::array({role}), "_stream_end");
            throw OrchestratorError(role + " agent: " + e.what());
        }
        _add_llm_wait(std::chrono::steady_clock::now() - t0);
        if (streamed) _emit(Json::array({role}), "_stream_end");
        if (!reply) throw OrchestratorStopped();
        _llm_calls.fetch_add(1);
        // Usage is counted only for a reply that arrived.
        _count_usage(role, cfg, call->usage());

        if (mission) {
            // The kept messages already end with this prompt, so after the reply is appended the
            // list can hold one more than MISSION_HISTORY; saving and the next call trim it again.
            Json conv = last_n(messages, MISSION_HISTORY);
            conv.push_back(Json{{"role", "assistant"}, {"content", *reply}});
            _mission_messages = std::move(conv);
            _save_mission_session();
            _emit(Json::array({request_estimate, token_estimate(cp_len(system) + content_chars(_mission_messages))}),
                  "_mission_tokens");
        }
        try {
            answer = common::extract_json(*reply);
        } catch (const std::exception& e) {
            throw OrchestratorError(role + " agent: reply holds no usable JSON object (" + e.what() + ")");
        }
        // A reply whose JSON is an array or a scalar is refused like one with no JSON.
        if (!answer.is_object())
            throw OrchestratorError(role + " agent: reply holds no usable JSON object");
    }
    // Post-processing also runs on the empty answer of an unassigned role.
    _postprocess(role, answer);
    return answer;
}

// For the builder, changes to chains the reviewer marked protected are dropped, and "changes"
// always leaves as an object. For the reviewer, the parts, protected chains, remaining items and
// working percentage replace the previous product values in one locked write. Other roles pass
// through unchanged.
void Orchestrator::_postprocess(const std::string& role, Json& answer) {
    if (role == "builder") {
        Json protected_chains = _p("protected_chains");
        auto is_protected = [&](const std::string& key) {
            if (!protected_chains.is_array()) return false;
            for (const Json& c : protected_chains)
                if (as_text(c) == key) return true;
            return false;
        };
        // A missing or non-object "changes" becomes an empty object, which is what
        // _build_changeset relies on when it reads reply["changes"].
        Json changes = answer.contains("changes") && answer["changes"].is_object() ? answer["changes"] : Json::object();
        Json kept = Json::object();
        for (auto it = changes.begin(); it != changes.end(); ++it)
            if (!is_protected(it.key())) kept[it.key()] = it.value();
        answer["changes"] = std::move(kept);
        return;
    }
    if (role != "reviewer") return;
    Json parts = Json::array(), protected_chains = Json::array(), remaining = Json::array();
    if (auto it = answer.find("parts"); it != answer.end() && it->is_array()) {
        for (const Json& part : *it) {
            if (!part.is_object()) continue;
            parts.push_back(part);
            const std::string chain = part.contains("chain") ? as_text(part["chain"]) : "";
            const long long score = part.contains("score") ? to_whole(part["score"]) : 0;
            const bool sound = part.contains("status") && as_text(part["status"]) == "sound";
            // Protection needs all three: a score of at least 90, status "sound" and a chain.
            // Score "95" counts through to_whole, while 89 does not.
            if (score >= 90 && sound && !chain.empty()) protected_chains.push_back(chain);
        }
    }
    if (auto it = answer.find("remaining"); it != answer.end() && it->is_array())
        for (const Json& r : *it) remaining.push_back(as_text(r));
    long long pct = answer.contains("working_percentage") ? to_whole(answer["working_percentage"]) : 0;
    // Clamped to 0–100: 130 gives 100, -5 gives 0, and an unreadable value gives 0.
    pct = std::max(0LL, std::min(100LL, pct));
    std::lock_guard<std::mutex> lock(_records->mutex);
    Json& p = _records->product;
    if (!p.is_object()) p = Json::object();
    p["working_percentage"] = pct;
    p["review_parts"] = std::move(parts);
    p["protected_chains"] = std::move(protected_chains);
    p["remaining"] = std::move(remaining);
}

}  // namespace tarvik::agents
