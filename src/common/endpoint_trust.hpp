// Where a provider key may go.
//
// A key leaves the machine only for an endpoint the user named for it:
// - the API settings' own endpoint, with the settings' key variable;
// - an endpoint recorded in the settings' "confirmed_endpoints" list, with the variable recorded
//   beside it (the Agent Workspace records the endpoints the user confirms there);
// - a provider preset's official endpoint, with that preset's own variable (the program ships
//   these pairs; a project cannot change them);
// - an endpoint confirmed for this process: the command line's --confirm-endpoint (for any key
//   variable), or what the user typed into the API settings window.
// A project's agent roster also names endpoints and key variables, but a project is not the
// user's word. The client checks every request that carries a key against this rule, whoever
// built the configuration, so no caller can send a key elsewhere. A request without a key (a
// local model server) carries nothing to protect and is not checked.
//
// An endpoint is named by what decides who receives the key: the host, its port when it is not
// the scheme's default, and the scheme when it is not HTTPS ("api.example.com",
// "api.example.com:8443", "http://127.0.0.1:8080"), so a confirmed HTTPS endpoint never
// vouches for the same host over plain HTTP. Names are read with libcurl's own URL parser, so
// the check and the transfer cannot disagree about the host.
#pragma once

#include "common/json_io.hpp"
#include "common/llm_client.hpp"

#include <string>

namespace tarvik::common {

// The home configuration's list of {"endpoint", "api_key_env"} objects.
inline constexpr const char* CONFIRMED_ENDPOINTS = "confirmed_endpoints";

// The endpoint name of a request URL; "" when the URL names no usable host.
std::string endpoint_name(const std::string& url);

// An endpoint as the user writes it: a name as above, "host", "host:port" or a URL (no scheme
// means HTTPS). "" when it names no usable host.
std::string parse_endpoint(const std::string& text);

// A request that would have carried the key of `key_env` to an endpoint nobody confirmed.
struct EndpointNotConfirmed : LlmError {
    EndpointNotConfirmed(std::string endpoint_shown, std::string key_variable);
    std::string endpoint;
    std::string key_env;
};

// True when the key held in `key_env` may be sent to `url`, judged against `home_cfg` (as
// load_api_config gives it), the presets and this process's confirmations.
bool endpoint_confirmed(const Json& home_cfg, const std::string& url, const std::string& key_env);

// Throws EndpointNotConfirmed unless `url` may receive the key of `key_env`; reads the home
// configuration from disk, so the word of whoever built the request does not count.
void require_confirmed_endpoint(const std::string& url, const std::string& key_env);

// The same check for a whole request configuration, before anything is sent: passes when the
// configuration would send no key (no variable, or the variable is empty).
void require_confirmed_endpoint(const Json& cfg);

// Confirms the endpoint (in any form parse_endpoint reads) for the rest of this process, for the
// key variable given, or for any variable when it is empty. false when it names no host.
bool confirm_endpoint_for_process(const std::string& endpoint, const std::string& key_env = {});

// Adds the endpoint of `url` with `key_env` to the home configuration's list, unless the home
// configuration already confirms it. false when the file could not be read as an object or
// not be written; a home file that is not JSON is never overwritten.
bool record_confirmed_endpoint(const std::string& url, const std::string& key_env);

// The home file's current list put into `cfg`: a window holding the configuration since its
// start must not drop what was recorded since when it saves the settings.
void adopt_recorded_endpoints(Json& cfg);

}  // namespace tarvik::common
