// IDE: running files and console lines in the process slot, the last traceback and the file
// it rose in, the error staged for the agents, and the two Tools dialogs (packages, API
// settings), which only get getters and a callback from here.
#include "agents/ui/orchestrator_window.hpp"
#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "tarvik/shell/api_settings_dialog.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/run/dependency_dialog.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/run/process_manager.hpp"
#include "tarvik/shell/project_lifecycle.hpp"
#include "tarvik/shell/project_session.hpp"

#include <QDesktopServices>
#include <QUrl>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

bool open_in_default_browser(const QUrl& url) { return QDesktopServices::openUrl(url); }

void IDE::_console_submit(const std::string& line) {
    if (procman->running()) {
        // Blank lines too: a program may be waiting for an empty answer.
        _console->write(line + "\n", "stdin");
        procman->write_stdin(line + "\n");
        return;
    }
    if (common::trim(line).empty()) return;
    _log("$ " + line, "meta");
    std::error_code ec;
    const std::string cwd = project_dir.empty() ? fs::current_path(ec).string() : project_dir;
    procman->spawn({line}, cwd, true);
}

void IDE::run_file() {
    if (procman->running()) {
        _log("Already running. Stop it first.", "err");
        return;
    }
    Editor* ed = current_editor();
    if (!ed) return;
    if (ed->lang == "html" && !ed->path.empty()) {
        if (!ed->read_only && !_save_editor(ed)) return;
        const std::string abs = absolute_path(ed->path);
        if (open_in_browser) open_in_browser(QUrl::fromLocalFile(QString::fromStdString(abs)));
        _log("Preview → browser: " + fs::path(abs).filename().string(), "meta");
        return;
    }
    if (ed->lang != "python") {
        _log("Run is for Python/HTML files only.", "err");
        return;
    }
    // A frozen file runs as it is on disk; anything else is saved first, like Ctrl+S.
    if (!ed->read_only && !_save_editor(ed)) return;
    _console->clear();
    run_output.clear();
    const fs::path file = absolute_path(ed->path);
    _log("$ " + interpreter + " -u " + file.filename().string(), "meta");
    _log("(type into the console line below to feed the program's stdin)", "meta");
    procman->spawn({interpreter, "-u", file.string()}, file.parent_path().string());
}

std::string IDE::_last_traceback() const { return last_traceback(run_output); }

std::pair<std::string, std::string> IDE::_tb_file_hint(const std::string& traceback) const {
    std::pair<std::string, std::string> hint;
    // The deepest frame inside the project is where the user's code went wrong.
    for (const FrameRef& f : traceback_frames(traceback)) {
        const std::string key = _project_rel(f.path);
        if (!key.empty()) hint = {absolute_path(f.path), key};
    }
    return hint;
}

void IDE::_send_error_to_agents() {
    const std::string tb = _last_traceback();
    if (tb.empty()) {
        _log("No traceback captured — run the file and reproduce the error first.", "err");
        return;
    }
    if (project_dir.empty() || !session || !session->desig) {
        _log("Open a project first.", "err");
        return;
    }
    StagedError staged{tb, {}, {}, {}};
    const auto [path, key] = _tb_file_hint(tb);
    staged.module_key = key;
    if (!path.empty()) {
        bool from_tab = false;
        for (Editor* e : tabs) {
            if (!e->path.empty() && absolute_path(e->path) == path) {
                staged.name = fs::path(path).filename().string();
                staged.text = e->get_content();
                from_tab = true;
                break;
            }
        }
        if (!from_tab) {
            if (auto text = common::read_source_file(path)) {
                staged.name = fs::path(path).filename().string();
                staged.text = std::move(*text);
            }
        }
    }
    _log("Error staged for the agents: " + (staged.name.empty() ? std::string("traceback only") : staged.name) +
             (key.empty() ? "" : " (" + key + ")"),
         "meta");
    staged_error = std::move(staged);
    _open_orchestrator();
    // A workspace that was already open is only raised: hand it the error directly.
    if (auto* w = agents::ui::find_orchestrator(this))
        if (auto s = take_staged_error()) w->receive_error(s->traceback, s->name, s->text, s->module_key);
}

std::optional<StagedError> IDE::take_staged_error() {
    std::optional<StagedError> out = std::move(staged_error);
    staged_error.reset();
    return out;
}

void IDE::_open_dependencies() {
    // One dialog for the window's life: a package command it started keeps its busy flag
    // and its result even while the dialog is closed.
    if (!_deps) {
        _deps = new DependencyDialog(
            this, [this] { return interpreter; }, [this] { return project_dir; });
    }
    _deps->open_and_refresh();
}

ApiSettingsDialog* IDE::api_settings_dialog() const { return _api_settings.data(); }

void IDE::_open_api_settings() {
    if (!_api_settings) {
        _api_settings = new ApiSettingsDialog(this, api_cfg, [this] { _log("API settings saved.", "meta"); });
        _api_settings->setAttribute(Qt::WA_DeleteOnClose);
    }
    _api_settings->show();
    _api_settings->raise();
    _api_settings->activateWindow();
}

}  // namespace tarvik::shell
