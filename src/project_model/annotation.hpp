// LLM annotation of the registry: the module annotation fills a module's description, role,
// components and interactions and its entities' descriptions; the project annotation fills
// the project block's description, how-it-works text and outline.
//
// Each annotation is split in three so a window can run the middle part on a worker thread
// and the last part on the UI thread:
//   prepare_*  (registry thread) syncs the module and fills the prompt;
//   request_annotation  (any thread) sends the prompt and extracts the reply's JSON object;
//   apply  (registry thread) DesignationManager::apply_annotation / apply_project_annotation.
// annotate_module / annotate_project chain the three for headless callers; several may run
// at once, each applying whatever the registry holds when its reply arrives.
#pragma once

#include "common/json_io.hpp"
#include "common/llm_usage.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::project_model {

using common::Json;
class DesignationManager;

// Both prompts are the whole user message; "%s" places are filled in order.
extern const char* const ANNOTATE_MODULE_PROMPT;
extern const char* const ANNOTATE_PROJECT_PROMPT;
// Characters of the editor text that go into the module prompt.
inline constexpr std::size_t ANNOTATE_SOURCE_CHARS = 60000;

// Substitutes the "%s" places of a prompt template in order (no other directives).
std::string fill_prompt(std::string_view templ, std::initializer_list<std::string_view> values);

// Registers unsaved definitions (sync_module of the text; a syntax error leaves the previous
// designations), then answers the module prompt: the skeleton as JSON with indentation 1 and
// the first ANNOTATE_SOURCE_CHARS characters of the text.
std::string prepare_module_annotation(DesignationManager& registry, const std::string& key, std::string_view source);

// Live modules in registry order as {"module", "id", "description"}; an empty array when none.
Json project_module_list(const DesignationManager& registry);
// The project prompt for the list above.
std::string project_prompt(const Json& modules);

// What one annotation request cost, as its outcome line ends: " · tokens 1200 in / 340 out ·
// $0.0123", with "cost unknown (…)" for an unpriced model and "tokens unknown" for a reply
// without usage (never estimated).
std::string usage_note(const Json& api_config, const common::Usage& usage);

// A reply's JSON object and what the request cost.
struct AnnotationReply {
    Json json;
    common::Usage usage;
};
// Sends the prompt (no system text) and extracts the JSON object of the reply. Throws
// common::LlmError, std::runtime_error("no JSON object in reply") or the parser's error.
AnnotationReply request_annotation(const Json& api_config, const std::string& prompt);

// The outcome of a whole annotation as the console shows it.
struct AnnotationOutcome {
    bool ok = false;
    std::string message;  // the informational line, or "Annotate failed: " + error
};

// The apply step with the outcome the console shows: ok with "designations.json updated for
// KEY" (or "designations.json: project overview updated."), or not ok with "designations.json
// was not written: REASON" when the registry could not be saved: an annotation that exists
// only in memory would be lost with the window, so it must never be reported as written.
AnnotationOutcome apply_module_annotation(DesignationManager& registry, const std::string& key, const Json& reply);
AnnotationOutcome apply_project_overview(DesignationManager& registry, const Json& reply);

// prepare, request and apply in one call (blocking). ok: "designations.json updated for KEY",
// both outcomes of a reply followed by its usage_note.
AnnotationOutcome annotate_module(DesignationManager& registry, const std::string& key, std::string_view source,
                                  const Json& api_config);
// ok: "designations.json: project overview updated."; without live modules the outcome is
// not ok with "No modules registered yet — save a .py file first." and nothing is sent.
AnnotationOutcome annotate_project(DesignationManager& registry, const Json& api_config);

}  // namespace tarvik::project_model
