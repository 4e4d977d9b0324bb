// Tools ▸ "Annotate Module (current file)…" and "Annotate Project Overview…": the prompt is
// built from the registry on the UI thread, the request runs on a worker, and the reply is
// applied on the UI thread to the registry of the project that is open then (a project
// switched away from meanwhile gets nothing).
#pragma once

#include "common/json_io.hpp"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tarvik::project_model {
class DesignationManager;
}

namespace tarvik::shell {

// What the commands need from the main window; every member must be set.
struct AnnotationHost {
    std::function<project_model::DesignationManager*()> registry;  // null without a project
    std::function<std::string()> project_dir;
    std::function<common::Json()> api_cfg;
    // (path, text) of the current editor when it holds a Python file with a path.
    std::function<std::optional<std::pair<std::string, std::string>>()> current_python_file;
    std::function<void(const std::string& text, const std::string& tag)> log;
    std::function<void(std::function<void(std::stop_token)>)> start_worker;
    std::function<void(std::function<void()>)> post_to_ui;
    std::function<void(const std::string& text)> post_error;
    std::function<void()> refresh_structure;
};

class AnnotationCommands {
public:
    explicit AnnotationCommands(AnnotationHost host) : _host(std::move(host)) {}

    void annotate_module();
    void annotate_project();

private:
    // The apply step gets the reply's JSON object and its usage note.
    using Apply = std::function<void(project_model::DesignationManager&, const common::Json& reply, const std::string& usage)>;
    // Sends `prompt` on a worker and hands the reply's JSON to `apply` on the UI thread.
    void _request(const common::Json& cfg, const std::string& prompt, Apply apply);

    AnnotationHost _host;
};

}  // namespace tarvik::shell
