// IDE: the structure panel's wiring (rebuilds, jumps, snapshots), Find in File and View
// designations.json, and the hooks that tie the chat pane to the open project.
#include "common/chain.hpp"
#include "common/pyast.hpp"
#include "gui/after_paint.hpp"
#include "project_model/designations.hpp"
#include "project_model/snapshot.hpp"
#include "tarvik/chat/chat_pane.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/editor/find_bar.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/shell/project_session.hpp"
#include "tarvik/structure/structure_panel.hpp"

#include <QLineEdit>
#include <QTabWidget>
#include <QTextDocument>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

namespace {

// The module key of a Python editor with a path inside the registry's project, or "".
std::string editor_key(const Editor* e, const ProjectSession* session) {
    if (!e || !e->is_python || e->path.empty() || !session || !session->desig) return {};
    return project_model::module_key(session->desig->root, e->path);
}

}  // namespace

void IDE::_wire_chat_and_structure() {
    _chat_pane->on_spec_confirm = [this](const std::string& text) { _confirm_planning_spec(text); };
    _chat_pane->on_spec_load = [this] { return _load_planning_spec(); };

    _structure_panel->on_changed = [this] { _refresh_structure(); };
    _structure_panel->on_snapshot = [this] { snapshot(); };
    _structure_panel->on_select = [this](const std::string& key, int line, const std::string& qual) {
        _on_structure_select(key, line, qual);
    };
    _structure_timer.setSingleShot(true);
    _structure_timer.setInterval(400);
    connect(&_structure_timer, &QTimer::timeout, this, [this] { _refresh_structure(); });
    // A tab that comes to the front (a file just opened among them) is drawn before its parse:
    // the panel's rows and the gutter's designations follow the window's next paint, or the
    // timer's interval for a window that does not paint.
    connect(_notebook, &QTabWidget::currentChanged, this, [this] {
        _find_bar->set_editor(current_editor());
        _structure_timer.start();
        new gui::AfterNextPaint(this, [this] {
            if (_structure_timer.isActive()) _refresh_structure();
        });
    });
}

void IDE::_refresh_structure() {
    _structure_timer.stop();
    Editor* editor = current_editor();
    const project_model::DesignationManager* reg = session ? session->desig.get() : nullptr;
    const std::string key = editor_key(editor, session.get());
    const std::string source = key.empty() ? std::string() : editor->get_content();
    // The panel parses the buffer on another core while it makes its rows; the gutter's line
    // map then gets that same tree handed out again instead of parsing first on its own.
    _structure_panel->rebuild(reg, key, source);
    if (editor) {
        if (editor->is_python && !key.empty()) {
            const auto lines = project_model::designation_line_map(source, key, reg);
            editor->set_designations(std::map<int, std::string>(lines.begin(), lines.end()));
        } else {
            editor->set_designations({});
        }
    }
}

void IDE::_on_structure_select(const std::string& key, int line, const std::string& qual) {
    if (project_dir.empty()) return;
    Editor* editor = open_file((fs::path(project_dir) / key).string());
    if (!editor) return;
    if (line <= 0 && !qual.empty()) {
        line = 1;
        auto parsed = common::pyast::parse(editor->get_content());
        if (parsed) {
            const common::pyast::Node* scope = &parsed.tree().root();
            for (const auto& link : common::chain_from_dotted(qual)) {
                const common::pyast::Node* found = nullptr;
                for (const auto* d : project_model::iter_defs(*scope)) {
                    if (d->name == link.name) {
                        found = d;
                        break;
                    }
                }
                scope = found;
                if (!scope) break;
            }
            if (scope) line = scope->lineno;
        }
    }
    if (line > 0) editor->goto_line(line);
}

void IDE::snapshot() {
    Editor* editor = current_editor();
    if (!editor || !editor->is_python || editor->path.empty()) {
        _log("Snapshot needs an open, saved Python file.", "err");
        return;
    }
    const std::string key = editor_key(editor, session.get());
    const std::string base = project_dir.empty() ? fs::path(editor->path).parent_path().string() : project_dir;
    const auto& states = _structure_panel->states_for(editor->path);
    const auto outcome = project_model::write_snapshot(editor->path, editor->get_content(), base, states,
                                                       _structure_panel->any_open(key, editor->path), key,
                                                       session ? session->desig.get() : nullptr);
    if (outcome.ok && (key.empty() || !session || !session->desig)) {
        _log("Snapshot: no designation registry for this file \xE2\x80\x94 written without designations.", "meta");
    }
    _log(outcome.message, outcome.tag);
    if (outcome.ok) refresh_tree();
}

void IDE::_view_designations() {
    if (!session || !session->desig) {
        _log("Open a project first.", "err");
        return;
    }
    std::error_code ec;
    session->desig->compact();  // the file shown holds every save, not only those before the journal
    if (!fs::exists(session->desig->path, ec) && !session->desig->save()) {
        _log("Could not write " + session->desig->path, "err");
        return;
    }
    if (Editor* e = open_file(session->desig->path)) {
        if (e->lang != "text" && !e->dirty) {
            // An ordinary editable tab, without colours: the registry can be large.
            e->set_content(e->get_content(), "text", false);
        }
    }
}

void IDE::find_in_editor(bool again) {
    if (!current_editor()) return;
    _find_bar->set_editor(current_editor());
    if (!again || _find_bar->term().isEmpty() || !_find_bar->isVisible()) _find_bar->open();
    if (again) _find_bar->find_next();
}

}  // namespace tarvik::shell
