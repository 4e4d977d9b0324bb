/*
 * Builds the LLM prompts that annotate one module or the whole project, sends them and merges the
 * replies into the designation registry. A module run syncs the editor text into the registry and
 * puts its skeleton and a prefix of the source into ANNOTATE_MODULE_PROMPT. A project run lists
 * the live modules into ANNOTATE_PROJECT_PROMPT instead. Either prompt goes out as a single user
 * message, and the reply's JSON object is applied through DesignationManager::apply_annotation or
 * apply_project_annotation. annotate_module and annotate_project chain these steps, turn an
 * exception from the request or the apply into a failed outcome, and otherwise append the
 * request's usage note to the message.
 */
#include "project_model/annotation.hpp"

#include "common/llm_client.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"

namespace tarvik::project_model {

// fill_prompt fills the two "%s" places in order: the skeleton JSON first, then the source text.
const char* const ANNOTATE_MODULE_PROMPT =
    "You are annotating a code designation index for a Python module.\n"
    "Respond with ONLY a JSON object \xE2\x80\x94 no prose, no markdown fences \xE2\x80\x94 matching:\n"
    "{\n"
    "  \"description\": \"what this module is and does\",\n"
    "  \"role\": \"role it plays in the overall system\",\n"
    "  \"major_components\": \"its major components, one line\",\n"
    "  \"interacts_with\": [\"other modules/parts it interacts with\"],\n"
    "  \"classes\": {\"ClassName\": {\"description\": \"...\", \"role\": \"...\",\n"
    "              \"methods\": {\"method_name\": \"one-line description\"}}},\n"
    "  \"functions\": {\"function_name\": \"one-line description\"}\n"
    "}\n"
    "Only include names that appear in the skeleton.\n"
    "\n"
    "SKELETON:\n"
    "%s\n"
    "\n"
    "SOURCE:\n"
    "%s\n";

// Has a single "%s" place, which receives the module list as indented JSON.
const char* const ANNOTATE_PROJECT_PROMPT =
    "You are writing the top-level entry of a code designation index.\n"
    "Respond with ONLY a JSON object \xE2\x80\x94 no prose, no markdown fences:\n"
    "{\"description\": \"...\", \"how_it_works\": \"...\", \"outline\": \"...\"}\n"
    "- description: what the codebase is and does\n"
    "- how_it_works: how it works end to end\n"
    "- outline: full general outline of the system, top-down\n"
    "\n"
    "MODULES (relpath, id, description):\n"
    "%s\n";

// Scans byte by byte, and each "%s" takes the next value: "x%s-%s" with {"a", "b"} gives "xa-b".
// Once the values run out, any further "%s" is copied literally. Surplus values are ignored, and a
// lone '%' or any other directive is copied as it stands.
std::string fill_prompt(std::string_view templ, std::initializer_list<std::string_view> values) {
    std::string out;
    // Reserves only the template's size; the appended values may make the string grow past it.
    out.reserve(templ.size());
    auto next = values.begin();
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == '%' && i + 1 < templ.size() && templ[i + 1] == 's' && next != values.end()) {
            out.append(*next++);
            // Skips the 's' so that the directive itself never reaches the output.
            ++i;
        } else {
            out.push_back(templ[i]);
        }
    }
    return out;
}

// Syncs first, so the skeleton also covers definitions that exist only in the unsaved editor text.
std::string prepare_module_annotation(DesignationManager& registry, const std::string& key, std::string_view source) {
    registry.sync_module(key, source);
    auto skeleton = registry.skeleton_for(key);
    // skeleton_for gives nullopt when the key has no record; the skeleton place then gets a null
    // JSON value instead.
    const std::string skel_text = common::dump_json(skeleton ? *skeleton : Json(), 1);
    // The source is cut to ANNOTATE_SOURCE_CHARS by common::cp_prefix before it is substituted.
    return fill_prompt(ANNOTATE_MODULE_PROMPT, {skel_text, common::cp_prefix(source, ANNOTATE_SOURCE_CHARS)});
}

// Reads registry.data while holding the registry's lock. A missing or non-object "modules" member
// yields an empty array, which annotate_project takes to mean there is nothing to annotate.
Json project_module_list(const DesignationManager& registry) {
    Json out = Json::array();
    auto l = registry.lock();
    auto modules = registry.data.find("modules");
    if (modules == registry.data.end() || !modules->is_object()) return out;
    for (auto it = modules->begin(); it != modules->end(); ++it) {
        const Json& rec = it.value();
        auto deleted = rec.find("deleted");
        // Only a boolean true skips a module; a missing flag or a flag of any other type keeps it
        // in the list.
        if (deleted != rec.end() && deleted->is_boolean() && deleted->get<bool>()) continue;
        Json entry = Json::object();
        entry["module"] = it.key();
        entry["id"] = rec.value("id", "");
        auto d = rec.find("description");
        // A missing description becomes null rather than an empty string, so the prompt shows that
        // it is still unset.
        entry["description"] = d == rec.end() ? Json() : *d;
        out.push_back(std::move(entry));
    }
    return out;
}

std::string project_prompt(const Json& modules) {
    return fill_prompt(ANNOTATE_PROJECT_PROMPT, {common::dump_json(modules, 1)});
}

// Builds fresh totals holding only this usage, so the summary prices this one request at the
// configured model's price.
std::string usage_note(const Json& api_config, const common::Usage& usage) {
    const std::string model = common::json_str(api_config, "model");
    common::UsageTotals totals;
    totals.add(usage, common::cost_of(usage, common::price_for(api_config, model), model));
    // Starts with its separator so the caller can append it directly to an outcome message.
    return " \u00b7 " + totals.summary();
}

// There is no system message; the whole prompt is the user turn, and extract_json pulls the JSON
// object out of the reply text.
AnnotationReply request_annotation(const Json& api_config, const std::string& prompt) {
    common::LlmReply reply = common::api_chat_reply(api_config, Json::array({Json{{"role", "user"}, {"content", prompt}}}));
    return {common::extract_json(reply.text), reply.usage};
}

namespace {
// write_error is read right after the failed update, so it still holds that update's reason.
AnnotationOutcome not_written(const DesignationManager& registry) {
    return {false, std::string(DESIGNATIONS_FILE) + " was not written: " + registry.write_error};
}
}  // namespace

AnnotationOutcome apply_module_annotation(DesignationManager& registry, const std::string& key, const Json& reply) {
    if (!registry.apply_annotation(key, reply)) return not_written(registry);
    return {true, std::string(DESIGNATIONS_FILE) + " updated for " + key};
}

AnnotationOutcome apply_project_overview(DesignationManager& registry, const Json& reply) {
    if (!registry.apply_project_annotation(reply)) return not_written(registry);
    return {true, std::string(DESIGNATIONS_FILE) + ": project overview updated."};
}

AnnotationOutcome annotate_module(DesignationManager& registry, const std::string& key, std::string_view source,
                                  const Json& api_config) {
    // This runs outside the try, so anything the sync throws reaches the caller instead of
    // becoming a failed outcome.
    const std::string prompt = prepare_module_annotation(registry, key, source);
    try {
        const AnnotationReply reply = request_annotation(api_config, prompt);
        AnnotationOutcome outcome = apply_module_annotation(registry, key, reply.json);
        // The usage note is appended whether or not the registry was written, because the request
        // was paid for either way.
        outcome.message += usage_note(api_config, reply.usage);
        return outcome;
    } catch (const std::exception& e) {
        return {false, std::string("Annotate failed: ") + e.what()};
    }
}

AnnotationOutcome annotate_project(DesignationManager& registry, const Json& api_config) {
    Json modules = project_module_list(registry);
    // Returns before building or sending any prompt.
    if (modules.empty()) return {false, "No modules registered yet \xE2\x80\x94 save a .py file first."};
    try {
        const AnnotationReply reply = request_annotation(api_config, project_prompt(modules));
        AnnotationOutcome outcome = apply_project_overview(registry, reply.json);
        outcome.message += usage_note(api_config, reply.usage);
        return outcome;
    } catch (const std::exception& e) {
        return {false, std::string("Annotate failed: ") + e.what()};
    }
}

}  // namespace tarvik::project_model
