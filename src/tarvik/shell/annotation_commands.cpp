/*
 * Runs the two annotation commands. Each checks on the UI thread that a project, registry and (for
 * a module) a file inside the project exist, builds its prompt from the registry, and passes it
 * with an apply step to _request. _request starts a worker that sends the request, extracts a JSON
 * object from the reply and posts the apply step back to the UI thread, where it runs only if the
 * same project is still open. Exceptions on the worker become an error message instead of an
 * apply.
 */
#include "tarvik/shell/annotation_commands.hpp"

#include "common/llm_client.hpp"
#include "project_model/annotation.hpp"
#include "project_model/designations.hpp"
#include "gui/worker_call.hpp"

namespace tarvik::shell {

void AnnotationCommands::annotate_module() {
    auto* registry = _host.registry();
    const auto file = _host.current_python_file();
    if (_host.project_dir().empty() || !registry || !file) {
        _host.log("Open a project .py file first.", "err");
        return;
    }
    // An empty key means the path does not map to a module of this project, and nothing is sent.
    const std::string key = project_model::module_key(registry->root, file->first);
    if (key.empty()) {
        _host.log("File is outside the project (or in an archive dir).", "err");
        return;
    }
    // Preparing the prompt also syncs the editor's current, possibly unsaved, text into the
    // registry, hence the refresh after it.
    const std::string prompt = project_model::prepare_module_annotation(*registry, key, file->second);
    _host.refresh_structure();  // the sync may have registered unsaved definitions
    const common::Json cfg = _host.api_cfg();
    _host.log("Annotating " + key + " via " + common::json_str(cfg, "provider") + "/" + common::json_str(cfg, "model") +
                  "\xE2\x80\xA6",
              "meta");
    _request(cfg, prompt,
             [log = _host.log, key](project_model::DesignationManager& reg, const common::Json& reply, const std::string& usage) {
                 const auto outcome = project_model::apply_module_annotation(reg, key, reply);
                 log(outcome.message + usage, outcome.ok ? "meta" : "err");
             });
}

void AnnotationCommands::annotate_project() {
    auto* registry = _host.registry();
    if (_host.project_dir().empty() || !registry) {
        _host.log("Open a project first.", "err");
        return;
    }
    const common::Json modules = project_model::project_module_list(*registry);
    // With nothing registered there is nothing to summarize, so no request is made.
    if (modules.empty()) {
        _host.log("No modules registered yet \xE2\x80\x94 save a .py file first.", "err");
        return;
    }
    const common::Json cfg = _host.api_cfg();
    _host.log("Annotating project overview via " + common::json_str(cfg, "provider") + "\xE2\x80\xA6", "meta");
    _request(cfg, project_model::project_prompt(modules),
             [log = _host.log](project_model::DesignationManager& reg, const common::Json& reply, const std::string& usage) {
                 const auto outcome = project_model::apply_project_overview(reg, reply);
                 log(outcome.message + usage, outcome.ok ? "meta" : "err");
             });
}

void AnnotationCommands::_request(const common::Json& cfg, const std::string& prompt, Apply apply) {
    // The worker and the UI-thread step hold copies of the host's callbacks, not this object.
    _host.start_worker([host = _host, cfg, prompt, apply = std::move(apply),
                        project = _host.project_dir()](std::stop_token stop) {
        try {
            // Runs on the worker thread, so the network wait does not block the window.
            const auto call = common::start_api_complete(cfg, prompt);
            auto reply = gui::finish_call(call, stop);
            // An empty result ends the worker quietly: no apply step and no error are posted.
            if (!reply) return;
            common::Json obj = common::extract_json(*reply);
            // The usage note is computed here on the worker and passed along with the JSON so the
            // apply step can append it to its log line.
            const std::string usage = project_model::usage_note(cfg, call->usage());
            host.post_to_ui([host, apply, project, obj = std::move(obj), usage] {
                // Applied to the registry of that project as it is now (a refresh may have rebuilt it).
                auto* reg = host.registry();
                if (!reg || host.project_dir() != project) return;
                // The reply is applied only to this registry; the outcome's message and ok flag
                // decide the log line and its tag.
                apply(*reg, obj, usage);
            });
        } catch (const std::exception& e) {
            // Any exception from the request or from reading the reply is reported through
            // post_error, so the worker never throws.
            host.post_error(std::string("Annotate failed: ") + e.what() + "\n");
        }
    });
}

}  // namespace tarvik::shell
