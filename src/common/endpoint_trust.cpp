/*
 * Decides whether a provider key may be sent to a URL. endpoint_name reduces a URL, through
 * libcurl's URL parser, to its scheme when not HTTPS, its lowercase host and a non-default port.
 * endpoint_confirmed matches that name against this process's confirmations, the home
 * configuration's endpoint and recorded list, and the provider presets. Process confirmations live
 * in a mutex-guarded vector shared by the checking and confirming calls, while
 * record_confirmed_endpoint appends to the home file and adopt_recorded_endpoints copies that
 * file's list into a configuration held in memory.
 */
#include "common/endpoint_trust.hpp"

#include "common/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tarvik::common {

namespace {

// Only ASCII letters are folded; other bytes pass unchanged.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// One part of a parsed URL; "" when the URL has none.
std::string url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    // A failed lookup and an absent part both give "", and the libcurl string is freed once
    // copied.
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

std::string text_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    // Missing or non-string members give ""; string values are trimmed before any comparison.
    return it != obj.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
}

// Confirmations of this process: {endpoint name, key variable or "" for any}.
std::mutex g_process_mutex;
// An empty key variable in an entry matches every variable.
std::vector<std::pair<std::string, std::string>> g_process_confirmed;

bool confirmed_for_process(const std::string& name, const std::string& key_env) {
    std::lock_guard<std::mutex> lock(g_process_mutex);
    for (const auto& [endpoint, var] : g_process_confirmed)
        if (endpoint == name && (var.empty() || var == key_env)) return true;
    return false;
}

bool confirmed_by_home(const Json& home_cfg, const std::string& name, const std::string& key_env) {
    // The settings' own base_url counts as confirmed only for the settings' own key variable.
    if (endpoint_name(text_member(home_cfg, "base_url")) == name && text_member(home_cfg, "api_key_env") == key_env)
        return true;
    if (!home_cfg.is_object()) return false;
    auto list = home_cfg.find(CONFIRMED_ENDPOINTS);
    if (list == home_cfg.end() || !list->is_array()) return false;
    for (const Json& entry : *list)
        if (parse_endpoint(text_member(entry, "endpoint")) == name && text_member(entry, "api_key_env") == key_env)
            return true;
    return false;
}

}  // namespace

std::string endpoint_name(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    // The flags the transfer itself parses its URL with: a URL without a scheme is taken as
    // plain HTTP there, and so it is named here.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
                       CURLUE_OK)
        return {};
    const std::string host = lower_ascii(url_part(parsed.get(), CURLUPART_HOST));
    if (host.empty()) return {};
    const std::string scheme = lower_ascii(url_part(parsed.get(), CURLUPART_SCHEME));
    // With this flag libcurl answers no port when the URL names its scheme's default one.
    const std::string port = url_part(parsed.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    return (scheme == "https" ? std::string() : scheme + "://") + host + (port.empty() ? "" : ":" + port);
}

std::string parse_endpoint(const std::string& text) {
    const std::string t = trim(text);
    if (t.empty()) return {};
    // Text without "://" is read as HTTPS, so "host:8443" names "host:8443", not an HTTP endpoint.
    return endpoint_name(t.find("://") == std::string::npos ? "https://" + t : t);
}

EndpointNotConfirmed::EndpointNotConfirmed(std::string endpoint_shown, std::string key_variable)
    : LlmError("endpoint " + endpoint_shown + " is not confirmed for key " + key_variable +
               ": confirm it in the API settings or pass --confirm-endpoint " + endpoint_shown),
      endpoint(std::move(endpoint_shown)),
      key_env(std::move(key_variable)) {}

bool endpoint_confirmed(const Json& home_cfg, const std::string& url, const std::string& key_env) {
    const std::string name = endpoint_name(url);
    // A URL whose host cannot be told is never confirmed, whatever else names the same text.
    if (name.empty()) return false;
    if (confirmed_for_process(name, key_env) || confirmed_by_home(home_cfg, name, key_env)) return true;
    // A preset vouches only for its own non-empty key variable and only for the name of its own
    // base URL.
    for (const auto& p : PROVIDER_PRESETS)
        if (!p.api_key_env.empty() && p.api_key_env == key_env && endpoint_name(p.base_url) == name) return true;
    return false;
}

void require_confirmed_endpoint(const std::string& url, const std::string& key_env) {
    // The home configuration comes from disk here, never from the caller.
    if (endpoint_confirmed(load_api_config(), url, key_env)) return;
    const std::string name = endpoint_name(url);
    // The error shows the endpoint name, or the raw URL when no usable host was found.
    throw EndpointNotConfirmed(name.empty() ? url : name, key_env);
}

void require_confirmed_endpoint(const Json& cfg) {
    const std::string key_env = text_member(cfg, "api_key_env");
    // No variable, or one unset or blank, means no key would leave, so nothing is checked.
    if (key_env.empty()) return;
    const char* key = std::getenv(key_env.c_str());
    if (!key || trim(key).empty()) return;
    require_confirmed_endpoint(text_member(cfg, "base_url"), key_env);
}

bool confirm_endpoint_for_process(const std::string& endpoint, const std::string& key_env) {
    const std::string name = parse_endpoint(endpoint);
    if (name.empty()) return false;
    // The variable is trimmed; an empty one confirms the name for every key variable.
    std::pair<std::string, std::string> entry{name, trim(key_env)};
    std::lock_guard<std::mutex> lock(g_process_mutex);
    // A pair already present is not added again.
    if (std::find(g_process_confirmed.begin(), g_process_confirmed.end(), entry) == g_process_confirmed.end())
        g_process_confirmed.push_back(std::move(entry));
    return true;
}

bool record_confirmed_endpoint(const std::string& url, const std::string& key_env) {
    const std::string name = endpoint_name(url);
    const std::string var = trim(key_env);
    if (name.empty() || var.empty()) return false;
    // Already confirmed by the home file: nothing is written and the call succeeds.
    if (confirmed_by_home(load_api_config(), name, var)) return true;

    Json file = Json::object();
    std::error_code ec;
    // A missing file starts from an empty object; one that fails to parse or is not an object
    // stops the call before writing.
    if (std::filesystem::exists(API_CONFIG_PATH(), ec)) {
        auto parsed = read_json_file(API_CONFIG_PATH());
        if (!parsed || !parsed->is_object()) return false;
        file = std::move(*parsed);
    }
    Json& list = file[CONFIRMED_ENDPOINTS];
    // A list member of another type is replaced by a new array.
    if (!list.is_array()) list = Json::array();
    list.push_back(Json{{"endpoint", name}, {"api_key_env", var}});
    return save_api_config(file);
}

void adopt_recorded_endpoints(Json& cfg) {
    if (!cfg.is_object()) return;
    auto file = read_json_file(API_CONFIG_PATH());
    // When the home file has no list, cfg drops its own too, so it mirrors the file.
    if (file && file->is_object() && file->contains(CONFIRMED_ENDPOINTS))
        cfg[CONFIRMED_ENDPOINTS] = (*file)[CONFIRMED_ENDPOINTS];
    else
        cfg.erase(CONFIRMED_ENDPOINTS);
}

}  // namespace tarvik::common
