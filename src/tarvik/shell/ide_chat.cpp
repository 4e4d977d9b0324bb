// IDE: the chat pane's requests, its transcript and the confirmed mission, and the two
// annotation commands. Every LLM call runs on a worker that only talks back through the
// output queue; the worker gives up (abandoning the transfer) when the window goes.
#include "agents/mission_spec.hpp"
#include "agents/spec_store.hpp"
#include "agents/ui/orchestrator_window.hpp"
#include "common/atomic_file.hpp"
#include "common/llm_client.hpp"
#include "common/text.hpp"
#include "project_model/annotation.hpp"
#include "project_model/designations.hpp"
#include "tarvik/shell/annotation_commands.hpp"
#include "tarvik/chat/chat_pane.hpp"
#include "tarvik/chat/mission_diff_dialog.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/chat/planning_panel.hpp"
#include "tarvik/shell/project_session.hpp"
#include "gui/worker_call.hpp"

#include <QMessageBox>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

// ---------------------------------------------------------------- chat

namespace {

// "chat_warn_tokens" of the home configuration: 0 turns the warning off.
long long chat_warning_tokens(const common::Json& cfg) {
    constexpr long long DEFAULT_WARNING = 200000;
    if (!cfg.is_object() || !cfg.contains("chat_warn_tokens")) return DEFAULT_WARNING;
    return common::token_count(cfg, "chat_warn_tokens").value_or(DEFAULT_WARNING);
}

}  // namespace

void IDE::_chat_send(const std::optional<std::string>& system, const common::Json& messages) {
    // The worker's own copies: edits to the settings or the conversation while it runs do not
    // change the request.
    // A reply to an earlier conversation (Reset, or another project opened meanwhile) is dropped.
    const int conversation = _chat_pane->conversation();
    _start_worker([this, cfg = api_cfg, messages, system = system.value_or(""), conversation](std::stop_token stop) {
        try {
            auto call = common::start_api_chat(cfg, messages, system);
            auto reply = gui::finish_call(call, stop, [this, conversation](const common::LlmProgress& p) {
                const bool text = p.kind == common::LlmProgress::Kind::text;
                out_q.post_callback([this, piece = p.text, text, conversation] {
                    if (_chat_pane->conversation() != conversation) return;
                    if (text) _chat_pane->stream_piece(piece);
                    else _chat_pane->notice(piece);
                });
            });
            if (!reply) return;
            const std::string model = common::json_str(cfg, "model");
            const common::Usage usage = call->usage();
            const common::Cost cost = common::cost_of(usage, common::price_for(cfg, model), model);
            out_q.post_callback([this, text = std::move(*reply), usage, cost, conversation] {
                if (_chat_pane->conversation() != conversation) return;
                _chat_pane->receive(text);
                _chat_pane->set_token_warning(chat_warning_tokens(api_cfg));
                _chat_pane->add_usage(usage, cost);
                _save_chat_md();
            });
        } catch (const std::exception& e) {
            out_q.post_callback([this, msg = std::string(e.what()), conversation] {
                if (_chat_pane->conversation() == conversation) _chat_pane->error(msg);
            });
        }
    });
}

void IDE::_save_chat_md() {
    if (project_dir.empty() || _chat_pane->messages.empty()) return;
    const fs::path dir = fs::path(project_dir) / "chats";
    std::error_code ec;
    const bool existed = fs::is_directory(dir, ec);
    try {
        common::create_folders(dir.string());
        common::atomic_write((dir / ("chat_" + _chat_pane->conv_ts + ".md")).string(), _chat_pane->export_md());
    } catch (const std::exception&) {
        return;  // the next reply or autosave tries again
    }
    if (!existed) {
        // The new folder must show in the tree, but this refresh is the program's own doing: a
        // draft the LLM just put into the plan box is not thrown away by it.
        const std::string draft = _chat_pane->plan()->text();
        refresh_tree();
        _chat_pane->plan()->set_text(draft);
    }
}

std::string IDE::_planning_spec_path() const {
    return project_dir.empty() ? std::string() : agents::mission_spec_path(project_dir);
}

std::string IDE::_load_planning_spec() const {
    if (project_dir.empty()) return {};
    // Reading never migrates or writes; the spec store's load does that on open.
    return agents::load_mission_spec(project_dir, "", false);
}

void IDE::_confirm_planning_spec(const std::string& text) {
    if (project_dir.empty()) {
        QMessageBox::critical(this, "No project", "Open a project first.");
        return;
    }
    if (!confirm_mission_replacement(this, _load_planning_spec(), text)) {
        _log("Confirm cancelled; the confirmed mission stays as it was.", "meta");
        return;
    }
    try {
        agents::write_mission_spec(project_dir, text);
    } catch (const std::exception& e) {
        // The draft stays in the plan box; the previous file is intact (atomic write).
        QMessageBox::critical(this, "Mission spec not saved",
                              QString::fromStdString("Could not write " + _planning_spec_path() + ":\n" + e.what()));
        return;
    }
    if (session && session->agent_spec) {
        session->agent_spec->spec["mission"] = text;
        try {
            session->agent_spec->save();
        } catch (const std::exception& e) {
            _log(std::string("agents/spec.json: ") + e.what(), "err");
        }
    }
    if (auto* w = agents::ui::find_orchestrator(this)) w->sync_mission_spec(common::trim(text));
    _log("Canonical mission spec confirmed; Build and Verify now share it.", "meta");
}

// ---------------------------------------------------------------- annotation

AnnotationCommands& IDE::annotation() {
    if (!_annotation) {
        AnnotationHost host;
        host.registry = [this]() -> project_model::DesignationManager* {
            return session && session->desig ? session->desig.get() : nullptr;
        };
        host.project_dir = [this] { return project_dir; };
        host.api_cfg = [this] { return api_cfg; };
        host.current_python_file = [this]() -> std::optional<std::pair<std::string, std::string>> {
            const Editor* e = current_editor();
            if (!e || !e->is_python || e->path.empty()) return std::nullopt;
            return std::make_pair(e->path, e->get_content());
        };
        host.log = [this](const std::string& text, const std::string& tag) { _log(text, tag); };
        host.start_worker = [this](std::function<void(std::stop_token)> fn) { _start_worker(std::move(fn)); };
        host.post_to_ui = [this](std::function<void()> fn) { out_q.post_callback(std::move(fn)); };
        host.post_error = [this](const std::string& text) { out_q.post("err", text); };
        host.refresh_structure = [this] { _refresh_structure(); };
        _annotation = std::make_unique<AnnotationCommands>(std::move(host));
    }
    return *_annotation;
}

}  // namespace tarvik::shell
