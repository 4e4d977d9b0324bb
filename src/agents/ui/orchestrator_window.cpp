/*
 * Hosts the agent workspace window: a Build tab with the product, role bands, roster, gate fields,
 * spending caps and log, plus a Verify tab when one can be built. The shared _records hold the
 * spec and the product under their mutex; _load copies the spec into the widgets, _collect copies
 * the widgets back, and the spec store persists the result. A run goes from _run through endpoint
 * confirmation and a spec save to RunControl, whose factory builds an Orchestrator with the gated
 * chat start, the current caps and the graph keeper. The worker posts messages that the timer
 * drains in _poll, and _handle dispatches them by kind to the bands, workspaces, live view,
 * product and log.
 */
#include "agents/ui/orchestrator_window.hpp"

#include "agents/spec_store.hpp"
#include "agents/evolution.hpp"
#include "agents/surgery.hpp"
#include "agents/ui/role_bands.hpp"
#include "agents/ui/roster_panel.hpp"
#include "common/atomic_file.hpp"
#include "common/llm_client.hpp"
#include "common/paths.hpp"
#include "common/sandbox_confine.hpp"
#include "common/text.hpp"
#include "common/ui_state.hpp"
#include "project_model/designations.hpp"
#include "kgraph/graph_keeper.hpp"
#include "gui/gui_helpers.hpp"
#include "verify/ui/verify_tab.hpp"

#include <QCheckBox>
#include <QDoubleValidator>
#include <QIntValidator>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::agents::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
// Empty when the value is not an object or lacks the key.
std::string str(const Json& o, const char* key) { return o.is_object() && o.contains(key) ? as_text(o[key]) : ""; }
// Uppercases only the first byte, e.g. "builder" becomes "Builder".
std::string cap(std::string role) {
    if (!role.empty()) role[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(role[0])));
    return role;
}
// English grouping, e.g. 1234567 gives "1,234,567".
std::string grouped(long long n) { return QLocale(QLocale::English).toString(n).toStdString(); }

constexpr const char* RUN_TEXT = "\u25b6 Run";
// The object name find_orchestrator searches for among a parent's direct children.
constexpr const char* WINDOW_NAME = "tarvik_agent_workspace";

}  // namespace

OrchestratorWindow::OrchestratorWindow(WorkspaceHooks hooks, QWidget* parent)
    : QWidget(parent, Qt::Window), _hooks(std::move(hooks)), _colours(palette_from_theme(_hooks.theme)) {
    setObjectName(WINDOW_NAME);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(q("Agent Workspace \u2014 " + fs::path(_hooks.project_dir).filename().string()));
    // Without a host config the window uses its own, so _home_cfg always has somewhere to merge.
    if (!_hooks.api_cfg) _hooks.api_cfg = &_private_cfg;
    if (!_hooks.ask)
        _hooks.ask = [this](const std::string& title, const std::string& text) {
            return QMessageBox::question(this, q(title), q(text)) == QMessageBox::Yes;
        };
    // A missing store, or one whose spec carries another schema value, is replaced by a fresh
    // store for the project.
    if (!_hooks.store || str(_hooks.store->spec, "_schema") != AgentSpecStore::SCHEMA)
        _hooks.store = std::make_shared<AgentSpecStore>(_hooks.project_dir);
    _records->spec = _hooks.store->spec;

    _graph_keeper = std::make_shared<kgraph::GraphKeeper>(
        _hooks.project_dir, (fs::path(_hooks.project_dir) / kgraph::GRAPH_CACHE_FILE).string());
    // The gate wraps the host's chat start, or the default API start when the host gave none, so
    // every engine request passes the URL check.
    auto guarded = _gate.guard(_hooks.chat);
    // The factory runs once per started run and reads budget() then, so caps edited between runs
    // apply to the next one.
    _run_ctl = std::make_unique<RunControl>(_records, [this, guarded](EmitFn on_event) {
        auto engine = std::make_unique<Orchestrator>(_hooks.project_dir, _hooks.desig.get(), _records, _home_cfg(),
                                                     guarded, std::move(on_event));
        engine->set_budget(budget());
        engine->set_graph_keeper(_graph_keeper);
        return engine;
    });

    auto* outer = new QVBoxLayout(this);
    _notebook = new QTabWidget(this);
    outer->addWidget(_notebook);

    // The Build tab: the actions and the product on top, always in sight; below them a page
    // that scrolls only up and down, laid out to fit the narrowest window the program supports.
    auto* page = new QWidget;
    auto* page_lay = new QVBoxLayout(page);
    page_lay->setContentsMargins(4, 4, 4, 0);
    auto* build = new QWidget;
    auto* lay = new QVBoxLayout(build);

    ProductView::Hooks ph;
    ph.get_active = _hooks.get_active;
    ph.apply_active = _hooks.apply_active;
    ph.log = [this](const std::string& t, const std::string& s) { log(t, s); };
    ph.ask = _hooks.ask;
    ph.changed = [this] { _after_product_change(); };
    ph.project_dir = _hooks.project_dir;
    // Holds its own copy of the designation manager pointer; with no manager, or no designation
    // for the chain, it returns an empty string.
    ph.designation = [desig = _hooks.desig](const std::string& rel, const std::string& chain) {
        const auto d = desig ? desig->designation(rel, chain_of(chain)) : std::nullopt;
        return d ? d->designation : std::string();
    };
    ph.review = _hooks.review;
    _product = new ProductView(_records, ph, page);

    auto* actions = new QHBoxLayout;
    // These buttons are parented to the page, not the scrolling build widget, so they stay in view
    // above the scroll area.
    auto action = [&](const char* text, std::function<void()> fn) {
        auto* b = new QPushButton(text, page);
        connect(b, &QPushButton::clicked, this, [fn] { fn(); });
        return b;
    };
    _run_btn = action(RUN_TEXT, [this] { _run(); });
    _run_btn->setStyleSheet(q("background: " + _colours.at("accent") + "; color: white;"));
    _stop_btn = action("\u25a0 Stop", [this] { _stop_run(); });
    for (QPushButton* b : {_product->import_button(), _run_btn, _stop_btn, _product->approve_button()})
        actions->addWidget(b);
    actions->addStretch(1);
    page_lay->addLayout(actions);
    page_lay->addWidget(_product);

    auto* mission_frame = new QGroupBox("Mission", build);
    auto* mlay = new QVBoxLayout(mission_frame);
    auto* mission_hint = new QLabel(
        "Auto-populated from agents/instructions_mission.md \u2014 Tools \u25b8 Instructions Setup\u2026; Save Spec "
        "writes it back.",
        mission_frame);
    mission_hint->setWordWrap(true);
    mlay->addWidget(mission_hint);
    _mission = new QPlainTextEdit(mission_frame);
    _mission->setFixedHeight(_mission->fontMetrics().lineSpacing() * 4 + 12);
    gui::attach_context_menu(_mission);
    mlay->addWidget(_mission);
    lay->addWidget(mission_frame);

    RoleBands::Hooks bh;
    bh.pop_out = [this](const std::string& role) { _open_role_workspace(role); };
    // Clears the role's agent in the shared spec under the lock; nothing is saved until the next
    // save or run.
    bh.unassigned = [this](const std::string& role) {
        {
            std::lock_guard<std::mutex> lock(_records->mutex);
            _records->spec["roles"][role]["agent"] = "";
        }
        log(cap(role) + " unassigned.", "meta");
    };
    bh.send = [this] { _role_chat_send(); };
    bh.add_file = [this] {
        const QString path = QFileDialog::getOpenFileName(this, "Mission context file", q(_hooks.project_dir));
        if (path.isEmpty()) return;
        // An empty key means the chosen file lies outside the project, and it is refused.
        const std::string rel = common::relative_key(_hooks.project_dir, path.toStdString());
        // The engine reads only files of the project (the list is stored in the project, which
        // others may write), so a file from elsewhere would never reach the prompt.
        if (rel.empty()) {
            log("Mission context files must be inside the project: " + path.toStdString(), "err");
            return;
        }
        _bands->add_file(rel);
        _collect();
        _refresh_mission_token_label();
    };
    bh.files_changed = [this] {
        _collect();
        _refresh_mission_token_label();
    };
    _bands = new RoleBands(bh, build);
    lay->addWidget(_bands);

    _roster = new RosterPanel(
        _records, [this] { return _home_cfg(); }, [this](const std::string& t, const std::string& s) { log(t, s); },
        [this](const std::vector<std::string>& names) { _bands->set_agent_names(names); }, build);
    lay->addWidget(_roster);

    // Two rows: side by side the gate fields and their labels are wider than a small screen.
    auto* gate_grid = new QGridLayout;
    gate_grid->addWidget(new QLabel("test cmd (oracle gate 3):", build), 0, 0);
    _test_cmd = new QLineEdit(build);
    gate_grid->addWidget(_test_cmd, 0, 1);
    gate_grid->addWidget(new QLabel("interpreter:", build), 1, 0);
    _interp = new QLineEdit(build);
    gate_grid->addWidget(_interp, 1, 1);
    // The label shows RUN_GATE_SECS so the checkbox says how long a candidate is launched.
    _run_gate = new QCheckBox(q("run gate (launch candidate " + std::to_string(RUN_GATE_SECS) + "s)"), build);
    gate_grid->addWidget(_run_gate, 1, 2);
    gate_grid->setColumnStretch(1, 1);
    for (auto* e : {_test_cmd, _interp}) gui::attach_context_menu(e);
    lay->addLayout(gate_grid);
    _sandbox_line = new QLabel(build);
    _sandbox_line->setWordWrap(true);
    lay->addWidget(_sandbox_line);

    auto* controls = new QHBoxLayout;
    auto button = [&](const char* text, std::function<void()> fn) {
        auto* b = new QPushButton(text, build);
        connect(b, &QPushButton::clicked, this, [fn] { fn(); });
        controls->addWidget(b);
        return b;
    };
    button("Save Spec", [this] { _save(); });
    button("Live View", [this] { _open_live(); });
    button("\u21b6 Undo evolution", [this] { _evolution_move("undo"); });
    button("\u21b7 Redo evolution", [this] { _evolution_move("redo"); });
    controls->addStretch(1);
    // Spending caps of the next run; the validators let only numbers in, empty means no cap.
    controls->addWidget(new QLabel("caps:", build));
    using CapField = std::pair<std::string, const char*>;
    // Builds one field per cap, keyed by name in _caps; budget() reads them back by the same keys.
    for (const auto& [key, hint] : {CapField{"requests", "requests"}, CapField{"tokens", "tokens"}, CapField{"cost", "USD"}}) {
        auto* e = new QLineEdit(build);
        e->setPlaceholderText(hint);
        e->setFixedWidth(e->fontMetrics().averageCharWidth() * 9 + 12);
        if (key == "cost") {
            // The C locale validator accepts only a dot as the decimal mark, the same form
            // budget() parses with QLocale::c().
            auto* v = new QDoubleValidator(0.0001, 1e6, 4, e);
            v->setLocale(QLocale::c());
            e->setValidator(v);
        } else {
            // Counts are whole numbers from 1 to 2000000000, and an empty field means no cap.
            e->setValidator(new QIntValidator(1, 2000000000, e));
        }
        _caps[key] = e;
        controls->addWidget(e);
    }
    lay->addLayout(controls);

    _log = new QPlainTextEdit(build);
    _log->setReadOnly(true);
    _log->setMinimumHeight(120);
    gui::attach_context_menu(_log, true);
    lay->addWidget(_log, 1);

    auto* scroll = new QScrollArea(page);
    scroll->setObjectName("build_page");
    scroll->setWidgetResizable(true);
    // Only vertical scrolling: the build page is laid out to fit the window width.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(build);
    page_lay->addWidget(scroll, 1);
    _notebook->addTab(page, "  Build  ");
    // Building the Verify tab may throw; then only the Build tab exists and the message reaches
    // the log 200 ms later through a timer.
    try {
        verify::VerifyHooks vh;
        vh.project = [dir = _hooks.project_dir] { return dir; };
        vh.api_config = [this] { return _home_cfg(); };
        vh.registry = [desig = _hooks.desig] { return desig; };
        _notebook->addTab(new verify::VerifyTab(vh), "  Verify  ");
    } catch (const std::exception& e) {
        const std::string why = e.what();
        QTimer::singleShot(200, this, [this, why] { log("Verify tab unavailable: " + why, "err"); });
    }

    // With UI state, the window restores and saves its geometry under "agents.window" with
    // 1400x900 as the default; otherwise it just opens at that size.
    if (_hooks.ui) gui::persist_geometry(this, *_hooks.ui, "agents.window", "1400x900");
    else resize(1400, 900);

    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, [this] { _poll(); });
    // The poll timer drains the run's message queue every POLL_MS.
    _timer->start(POLL_MS);

    _roster->form_reset();
    // The roster form is reset before _load fills the roles and the roster from the spec.
    _load();
    // Runs on the event loop after construction, once the mission text from _load is in place.
    QTimer::singleShot(0, this, [this] {
        if (!common::trim(_mission->toPlainText().toStdString()).empty())
            _bands->set_summary("mission", _mission->toPlainText().toStdString());
        _refresh_mission_token_label();
    });
    // An error the host staged before the window existed is handled as if it had just arrived.
    if (_hooks.staged_error)
        if (auto staged = _hooks.staged_error()) {
            const ActiveFile f = staged->file.value_or(ActiveFile{});
            receive_error(staged->traceback, f.name, f.content, f.rel);
        }
}

// Resetting the run control first means its worker stops before the records, gate and widgets it
// reports to are destroyed.
OrchestratorWindow::~OrchestratorWindow() {
    // The run control stops and joins its worker before the parts it reports to go away.
    _run_ctl.reset();
}

// Stops any run and closes the role workspaces and the live view along with this window.
void OrchestratorWindow::closeEvent(QCloseEvent* e) {
    _run_ctl->stop();
    for (auto& [role, w] : _workspaces)
        if (w) w->close();
    if (_live) _live->close();
    e->accept();
}

void OrchestratorWindow::set_ask(std::function<bool(const std::string&, const std::string&)> ask) {
    _hooks.ask = ask;
    _product->set_ask(std::move(ask));
}

// Each call merges the saved API config over the in-memory one, so keys are added or overwritten
// but never removed.
Json OrchestratorWindow::_home_cfg() {
    const Json saved = common::load_api_config();
    if (saved.is_object())
        for (auto& [k, v] : saved.items()) (*_hooks.api_cfg)[k] = v;
    return *_hooks.api_cfg;
}

// Shows the sandbox description, with any isolation warning on a second line in red; with no
// warning the style is cleared.
void OrchestratorWindow::_show_sandbox(const Json& spec) {
    const common::SandboxSettings s = common::read_sandbox_settings(_home_cfg(), spec);
    // Stays on screen while it holds: a missing sandbox is a state, not an event.
    const std::string warning = common::isolation_warning(s);
    _sandbox_line->setText(q("sandbox: " + common::describe_sandbox(s) + (warning.empty() ? "" : "\n" + warning)));
    _sandbox_line->setStyleSheet(warning.empty() ? QString() : QStringLiteral("color: #f75464;"));
}

// Returns a copy taken under the lock, safe to read while the worker changes the records.
Json OrchestratorWindow::_spec() const {
    std::lock_guard<std::mutex> lock(_records->mutex);
    return _records->spec;
}

Json OrchestratorWindow::product() const {
    std::lock_guard<std::mutex> lock(_records->mutex);
    return _records->product;
}

// Roles are returned in ROLES order and count as assigned when their band names an agent.
std::vector<std::string> OrchestratorWindow::_assigned_roles() const {
    std::vector<std::string> out;
    for (const char* r : ROLES)
        if (!_bands->agent(r).empty()) out.push_back(r);
    return out;
}

std::vector<std::string> OrchestratorWindow::_missing_roles() const {
    std::vector<std::string> out;
    for (const char* r : ROLES)
        if (_bands->agent(r).empty()) out.push_back(r);
    return out;
}

// Styles are built on first use, and an unknown style falls back to the plain format. During a
// _poll drain, text goes through the shared batch cursor inside one edit block; otherwise a cursor
// at the document's end is used.
void OrchestratorWindow::log(const std::string& text, const std::string& style) {
    if (_log_formats.empty()) {
        _log_formats[""] = QTextCharFormat();
        _log_formats["meta"].setForeground(QColor(q(_colours.at("accent"))));
        _log_formats["ok"].setForeground(QColor("#6aab73"));
        _log_formats["err"].setForeground(QColor("#f75464"));
    }
    auto fmt = _log_formats.find(style);
    QTextCursor own;
    QTextCursor* c = _log_batch;
    if (!c) {
        own = QTextCursor(_log->document());
        own.movePosition(QTextCursor::End);
        c = &own;
    }
    // Each entry after the first starts a new block, so entries never run together.
    if (!_log->document()->isEmpty()) c->insertBlock();
    c->insertText(q(common::trim_right(text)), fmt == _log_formats.end() ? _log_formats[""] : fmt->second);
}

void OrchestratorWindow::_load() {
    const Json spec = _spec();
    // The mission file wins, and the spec's mission is used only when the file gives nothing.
    std::string mission = load_mission_spec(_hooks.project_dir, str(spec, "mission"));
    if (mission.empty()) mission = str(spec, "mission");
    _mission->setPlainText(q(mission));
    _roster->refresh();
    std::vector<std::string> files;
    const Json roles = spec.contains("roles") ? spec["roles"] : Json::object();
    for (const char* r : ROLES) {
        const Json rec = roles.contains(r) ? roles[r] : Json::object();
        _bands->set_agent(r, str(rec, "agent"));
        // Only the mission role carries a file list, read from its files array.
        if (std::string(r) == "mission" && rec.contains("files") && rec["files"].is_array())
            for (const auto& f : rec["files"]) files.push_back(as_text(f));
    }
    _bands->set_files(files);
    // Every module the designation manager lists and has not marked deleted is added as a mission
    // file, read while holding its Hold.
    if (_hooks.desig) {
        project_model::DesignationManager::Hold hold(*_hooks.desig);
        const Json& mods = _hooks.desig->data.contains("modules") ? _hooks.desig->data["modules"] : Json();
        if (mods.is_object())
            for (auto& [key, rec] : mods.items())
                if (!truthy(rec.is_object() && rec.contains("deleted") ? rec["deleted"] : Json())) _bands->add_file(key);
    }
    _bands->set_summary("mission", mission);
    _bands->set_summary("builder", "WAITING \u2014 Mission has not delegated a build yet.");
    _bands->set_summary("reviewer", "WAITING \u2014 no Builder result has been submitted.");
    _test_cmd->setText(q(str(spec, "test_cmd")));
    _interp->setText(q(common::resolve_python_interpreter(str(spec, "interpreter"))));
    // The spec's value wins; the host default applies only when the spec has no run_gate.
    _run_gate->setChecked(spec.contains("run_gate") ? truthy(spec["run_gate"]) : _hooks.run_gate_default);
    _show_sandbox(spec);
    _refresh_mission_token_label();
    // Reports values the store scrubbed from the spec; the keys themselves are not shown.
    if (_hooks.store->scrubbed > 0)
        log("SECURITY: " + std::to_string(_hooks.store->scrubbed) +
                " plaintext API key value(s) were removed from agents/spec.json. Treat them as exposed and rotate "
                "those keys; keys belong in environment variables only.",
            "err");
    if (_hooks.store->damaged) log("agents/spec.json was unreadable; it was set aside as " + *_hooks.store->damaged +
                                       " and defaults are used.", "err");
}

// Rebuilds each role record from the bands, keeping only the previous instructions. Only the
// mission role gets files; the others get an empty array.
void OrchestratorWindow::_collect() {
    const std::string mission = common::trim(_mission->toPlainText().toStdString());
    const std::string interp = common::resolve_python_interpreter(common::trim(_interp->text().toStdString()));
    std::lock_guard<std::mutex> lock(_records->mutex);
    Json& spec = _records->spec;
    spec["mission"] = mission;
    // A missing or malformed roles value is replaced by an object before the per-role writes.
    if (!spec.contains("roles") || !spec["roles"].is_object()) spec["roles"] = Json::object();
    for (const char* r : ROLES) {
        Json prev = spec["roles"].contains(r) ? spec["roles"][r] : Json::object();
        Json rec = Json::object();
        rec["agent"] = _bands->agent(r);
        rec["instructions"] = str(prev, "instructions");
        Json files = Json::array();
        if (std::string(r) == "mission")
            for (const auto& f : _bands->files()) files.push_back(f);
        rec["files"] = files;
        spec["roles"][r] = rec;
    }
    spec["test_cmd"] = common::trim(_test_cmd->text().toStdString());
    spec["interpreter"] = interp;
    spec["run_gate"] = _run_gate->isChecked();
}

// A failed save shows a dialog and returns false before the summary, token label or host notice
// change.
bool OrchestratorWindow::_save() {
    _collect();
    try {
        _hooks.store->spec = _spec();
        _hooks.store->save();
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Save failed", e.what());
        return false;
    }
    const std::string mission = _mission->toPlainText().toStdString();
    if (!common::trim(mission).empty()) _bands->set_summary("mission", mission);
    _refresh_mission_token_label();
    log("Spec saved \u2192 " + _hooks.store->path, "meta");
    if (_hooks.on_change) _hooks.on_change();
    return true;
}

bool OrchestratorWindow::_start(RunControl::Work work, RunControl::Finish finish) { return _run_ctl->start(std::move(work), finish); }

// Order matters: widgets are collected, endpoints confirmed, the spec saved, roles and busy state
// checked, and only then is the engine started.
void OrchestratorWindow::_run() {
    _collect();
    // Confirmation is skipped when no role is assigned; a refusal stops the run before anything is
    // saved.
    if (auto roles = _assigned_roles(); !roles.empty() && !_gate.confirm(_home_cfg(), _spec(), roles, _hooks.ask)) {
        log("API call cancelled.", "meta");
        return;
    }
    _collect();
    // A failed save is only logged, and the run continues with the in-memory spec.
    try {
        _hooks.store->spec = _spec();
        _hooks.store->save();
    } catch (const std::exception& e) {
        log(std::string("Spec not saved: ") + e.what(), "err");
    }
    if (auto missing = _missing_roles(); !missing.empty()) {
        log("Assign agent(s) for: " + common::join(missing, ", ") +
                " \u2014 the coordinated cycle requires Mission, Builder and Reviewer.",
            "err");
        return;
    }
    if (busy()) {
        log("An orchestration is already running \u2014 Stop it or wait for it to finish.", "err");
        return;
    }
    const Json p = product();
    const std::string name = str(p, "name");
    log("Run: agent 1 (mission) triggers the design \u2192 build \u2192 review cycle on the product [" +
            (name.empty() ? std::string("scratch") : name) + "]\u2026",
        "meta");
    const std::string seed = common::trim(str(p, "evidence"));
    // The finish message "_done" is what _handle uses to clear busy and restore the Run button.
    _start([seed](Orchestrator& o, MessageQueue&) { o.run(seed); }, {"_done", false});
    _run_btn->setEnabled(false);
    _run_btn->setText("running\u2026");
}

void OrchestratorWindow::_stop_run() { _run_ctl->stop(); }

// Endpoints are confirmed before the busy and role checks, and only when there is text and a
// mission agent.
void OrchestratorWindow::_role_chat_send() {
    QLineEdit* entry = _bands->chat_entry();
    const std::string text = common::trim(entry->text().toStdString());
    const bool mission_agent = !_bands->agent("mission").empty();
    if (!text.empty() && mission_agent) {
        _collect();
        if (!_gate.confirm(_home_cfg(), _spec(), _assigned_roles(), _hooks.ask)) {
            _bands->chat_line("[API call cancelled]");
            return;
        }
    }
    if (text.empty()) return;
    if (busy()) {
        _bands->chat_line("[busy: an orchestration is already running \u2014 Stop it or wait]");
        return;
    }
    _collect();
    entry->clear();
    _bands->chat_line("you: " + text);
    if (!mission_agent) {
        _bands->chat_line("[no agent assigned to this role]");
        return;
    }
    if (auto missing = _missing_roles(); !missing.empty()) {
        _bands->chat_line("[assign all three roles before Mission coordinates: " + common::join(missing, ", ") + "]");
        return;
    }
    // Chat runs finish with "_busy_clear", which frees the run control without touching the Run
    // button that _run changed.
    _start(
        [text](Orchestrator& o, MessageQueue& q) {
            const Json record = o.run("", text);
            q.post({"_chat_line", "mission: coordinated Mission \u2192 Builder \u2192 Reviewer; result " +
                                      str(record, "verdict") + " \u2014 see workspaces"});
        },
        {"_busy_clear", true});
}

void OrchestratorWindow::receive_error(const std::string& tb, const std::string& name, const std::string& content,
                                       const std::string& rel) {
    // The focus is computed against the traceback's file content when given, else against the
    // current product source.
    const std::string source = !content.empty() ? content : str(product(), "source");
    std::vector<std::string> focus;
    try {
        focus = traceback_focus(source, tb);
    } catch (const std::exception&) {
        // A source the parser cannot read gives no focus; the evidence is staged all the same.
    }
    _notebook->setCurrentIndex(0);
    raise();
    activateWindow();
    if (!name.empty() && !content.empty()) {
        // The imported file replaces the product before the evidence is staged on it.
        _product->import_file({name, content, rel});
        log("Imported " + name + " from the runtime traceback (the frame the exception rose in).", "meta");
    } else if (str(product(), "source").empty()) {
        log("Traceback names no project file and nothing is imported \u2014 Import Active File first.", "err");
    }
    {
        std::lock_guard<std::mutex> lock(_records->mutex);
        // The whole traceback is stored as evidence, cut to its first 6000 by common::cp_prefix.
        _records->product["evidence"] = common::cp_prefix(tb, 6000);
    }
    _product->refresh_label();
    auto lines = common::split_lines(common::trim_right(tb));
    // The log shows only the last six lines of the traceback.
    if (lines.size() > 6) lines.erase(lines.begin(), lines.end() - 6);
    log("RUNTIME ERROR EVIDENCE staged:\n" + common::join(lines, "\n") + "\n", "err");
    std::vector<std::string> lacking;
    for (const char* r : {"mission", "builder"})
        if (_bands->agent(r).empty()) lacking.push_back(r);
    // A run starts by itself only when mission and builder have agents, nothing is running and the
    // product has source; _run still checks every role.
    if (!lacking.empty())
        log("Assign agent(s) for " + common::join(lacking, ", ") + ", then \u25b6 Run \u2014 the evidence stays staged.", "meta");
    else if (busy())
        log("An orchestration is running \u2014 the evidence is staged for the next Run.", "meta");
    else if (!str(product(), "source").empty())
        _run();
    {
        // Replaces any earlier focus_chains, with an empty array when the traceback gave no focus.
        std::lock_guard<std::mutex> lock(_records->mutex);
        Json chains = Json::array();
        for (const auto& c : focus) chains.push_back(c);
        _records->product["focus_chains"] = chains;
    }
    if (!focus.empty()) log("Confined repair focus: " + common::join(focus, ", "), "meta");
}

// Takes the mission text from Planning into the editor and the spec, and saves the spec; a failed
// save is only logged.
void OrchestratorWindow::sync_mission_spec(const std::string& text) {
    _mission->setPlainText(q(text));
    {
        std::lock_guard<std::mutex> lock(_records->mutex);
        _records->spec["mission"] = text;
    }
    try {
        _hooks.store->spec = _spec();
        _hooks.store->save();
    } catch (const std::exception& e) {
        log(std::string("Spec not saved: ") + e.what(), "err");
    }
    if (!common::trim(text).empty()) _bands->set_summary("mission", text);
    // Leaves the per-request token form so the staged estimate is shown again.
    _token_request_form = false;
    _refresh_mission_token_label();
    log("Canonical mission specification synchronized from Planning.", "ok");
}

void OrchestratorWindow::_evolution_move(const std::string& action) {
    try {
        EvolutionLog evo(_hooks.project_dir);
        // Undo and redo act on the evolution log on disk; a failed move is logged, not thrown.
        const auto [did, message] = action == "undo" ? evo.undo() : evo.redo();
        log(message, did ? "ok" : "meta");
    } catch (const std::exception& e) {
        log(std::string("Evolution ") + action + " failed: " + e.what(), "err");
    }
}

void OrchestratorWindow::_open_live() {
    // The live view is created on first use and kept for later calls.
    if (!_live) {
        _live = new LiveViewWindow(this, _colours, _hooks.ui);
    }
    _live->show();
    _live->raise();
    const Json p = product();
    if (const std::string src = str(p, "source"); !src.empty()) {
        // Named by the relative path, then by the product name, then "product.py".
        std::string name = str(p, "rel");
        if (name.empty()) name = str(p, "name");
        _live->load_source(name.empty() ? "product.py" : name, src, false);
    }
}

RoleWorkspace* OrchestratorWindow::role_workspace(const std::string& role) const {
    auto it = _workspaces.find(role);
    // Null both for a role never opened and for a stored pointer that now reads null.
    return it == _workspaces.end() ? nullptr : it->second.data();
}

RoleWorkspace* OrchestratorWindow::_workspace(const std::string& role, bool create) {
    if (RoleWorkspace* w = role_workspace(role)) return w;
    if (!create) return nullptr;
    std::function<void()> approve;
    // Only the builder workspace gets an approve action, and it goes through the product view's
    // approve.
    if (role == "builder") approve = [this] { _product->approve(); };
    auto* w = new RoleWorkspace(this, role, _bands->agent(role), _colours, approve, _hooks.ui);
    // Approve starts disabled while the product has no source.
    if (w->approve_button()) w->approve_button()->setEnabled(!str(product(), "source").empty());
    _workspaces[role] = w;
    // Beside the workspace, so the role boxes it was opened from stay readable.
    w->place_beside(this, QRect(_bands->mapToGlobal(QPoint(0, 0)), _bands->size()));
    w->show();
    return w;
}

void OrchestratorWindow::_open_role_workspace(const std::string& role) {
    RoleWorkspace* w = _workspace(role, true);
    std::string text;
    // Mission shows the canonical mission text, builder shows the product source when there is
    // one, and other roles show their band summary or a placeholder.
    if (role == "mission") {
        const std::string m = common::trim(_mission->toPlainText().toStdString());
        text = "CANONICAL MISSION \u2014 agents/instructions_mission.md\n\n" + (m.empty() ? "(mission is empty)" : m) + "\n";
    } else if (const std::string src = str(product(), "source"); role == "builder" && !src.empty()) {
        text = src;
    } else {
        text = _bands->summary(role);
        if (text.empty()) text = "(" + role + " has no workspace output yet)";
    }
    w->set_text(text);
    w->raise();
    w->activateWindow();
}

void OrchestratorWindow::_after_product_change() {
    // Keeps the builder workspace's approve button in step with the product view's.
    if (RoleWorkspace* w = role_workspace("builder"); w && w->approve_button())
        w->approve_button()->setEnabled(_product->approve_button()->isEnabled());
    if (!_live) return;
    const Json p = product();
    if (const std::string src = str(p, "source"); !src.empty()) {
        const std::string name = str(p, "name");
        _live->load_source(name.empty() ? "product.py" : name, src, true);
    }
}

// Estimates staged tokens as characters divided by four, rounded up: 10 characters gives (10+3)/4
// = 3. Mission text, role instructions and saved session messages count in full. Each mission file
// counts by its byte size, capped at MAX_INLINE_SRC; missing files are skipped, and file counting
// stops once the total reaches 640000.
void OrchestratorWindow::_refresh_mission_token_label() {
    // While the per-request figures from the engine are shown, the staged estimate does not
    // overwrite them.
    if (_token_request_form) return;
    const Json spec = _spec();
    std::size_t total = common::cp_len(_mission->toPlainText().toStdString());
    const Json roles = spec.contains("roles") ? spec["roles"] : Json();
    std::string system = roles.is_object() && roles.contains("mission") ? str(roles["mission"], "instructions") : "";
    total += common::cp_len(system);
    if (auto session = common::read_json_file(_hooks.project_dir + "/agents/mission_session.json"))
        if (session->is_object() && (*session).contains("messages") && (*session)["messages"].is_array())
            for (const auto& m : (*session)["messages"]) total += common::cp_len(str(m, "content"));
    constexpr std::size_t STOP_AT = 640000;
    for (const auto& f : _bands->files()) {
        if (total >= STOP_AT) break;
        fs::path p = fs::path(f).is_absolute() ? fs::path(f) : fs::path(_hooks.project_dir) / f;
        std::error_code ec;
        const auto size = fs::file_size(p, ec);
        if (ec) continue;
        total += std::min<std::size_t>(size, MAX_INLINE_SRC);
    }
    _bands->token_label()->setText(q("Mission tokens: \u2248" + grouped(static_cast<long long>((total + 3) / 4)) + " staged"));
}

// Takes batches of up to 256 messages until the queue is empty or budget_ms has elapsed. The time
// check comes first, so a budget of zero handles nothing.
int OrchestratorWindow::_poll(int budget_ms) {
    QElapsedTimer clock;
    clock.start();
    int handled = 0;
    // Batches keep each turn of the event loop short even when the engine floods the queue; what
    // is left waits for the next tick.
    // One edit block per drain: the log is laid out once, not once per line.
    QTextCursor cursor(_log->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    _log_batch = &cursor;
    while (clock.elapsed() < budget_ms) {
        auto batch = _run_ctl->queue().take(256);
        if (batch.empty()) break;
        for (const auto& m : batch) _handle(m);
        handled += static_cast<int>(batch.size());
    }
    _log_batch = nullptr;
    cursor.endEditBlock();
    // The log scrolls to the bottom only when something was handled.
    if (handled) _log->verticalScrollBar()->setValue(_log->verticalScrollBar()->maximum());
    return handled;
}

void OrchestratorWindow::_handle(const UiMessage& m) {
    const Json& p = m.payload;
    // Reads array element i as text, or an empty string when the payload is not an array or is too
    // short.
    auto at = [&](std::size_t i) { return p.is_array() && p.size() > i ? as_text(p[i]) : std::string(); };
    if (m.kind == "_done") {
        _run_ctl->clear_busy();
        _run_btn->setEnabled(true);
        _run_btn->setText(RUN_TEXT);
        if (_hooks.on_change) _hooks.on_change();
    } else if (m.kind == "_busy_clear") {
        _run_ctl->clear_busy();
    } else if (m.kind == "_chat_line") {
        _bands->chat_line(as_text(p));
    } else if (m.kind == "_ws") {
        const std::string role = at(0), mode = at(1), text = at(2);
        // Only builder messages open a workspace; messages for other roles whose workspace is not
        // open are dropped. Any mode other than working or append replaces the text.
        if (RoleWorkspace* w = _workspace(role, role == "builder")) {
            if (mode == "working") w->working(text);
            else if (mode == "append") w->append(text);
            else w->set_text(text);
        }
    } else if (m.kind == "_mission_spec") {
        const std::string text = as_text(p);
        _mission->setPlainText(q(text));
        {
            std::lock_guard<std::mutex> lock(_records->mutex);
            _records->spec["mission"] = text;
        }
        _bands->set_summary("mission", text);
        _token_request_form = false;
        _refresh_mission_token_label();
    } else if (m.kind == "_mission_tokens") {
        // Shows the last request and retained counts and holds them until a mission change resets
        // the form.
        _token_request_form = true;
        _bands->token_label()->setText(q("Mission tokens: \u2248" + grouped(to_whole(p.is_array() && !p.empty() ? p[0] : Json())) +
                                         " last request \u00b7 \u2248" +
                                         grouped(to_whole(p.is_array() && p.size() > 1 ? p[1] : Json())) + " retained"));
    } else if (m.kind == "_role_status") {
        // Summaries for roles other than the three named ones are ignored.
        if (const std::string role = at(0); role == "mission" || role == "builder" || role == "reviewer")
            _bands->set_summary(role, common::trim_right(at(1)) + "\n");
    } else if (m.kind == "_product") {
        {
            std::lock_guard<std::mutex> lock(_records->mutex);
            _records->product["name"] = at(0);
            _records->product["source"] = at(1);
        }
        _product->refresh_label();
    } else if (m.kind == "_chat") {
        if (at(0) == "mission") _bands->chat_line(at(1));
    } else if (m.kind == "_stream") {
        _bands->stream_piece(at(0), at(1));
        if (_live && at(0) == "builder") _live->stream_piece(at(1));
    } else if (m.kind == "_stream_end") {
        _bands->end_stream(at(0));
        if (_live && at(0) == "builder") _live->end_stream();
    } else if (m.kind == "_usage") {
        auto totals = [&](std::size_t i) {
            return common::UsageTotals::from_json(p.is_array() && p.size() > i ? p[i] : Json()).summary();
        };
        _bands->set_usage(at(0), totals(1));
        _bands->set_run_usage(totals(2));
    } else {
        // Any other kind is logged with the kind used as the style, so unknown kinds print plain.
        log(as_text(p), m.kind);
    }
}

// For example, requests "50" gives max_requests 50, while an empty field or 0 leaves the cap
// unset; cost is parsed in the C locale to match its validator.
Budget OrchestratorWindow::budget() const {
    Budget b;
    auto number = [&](const char* key) { return _caps.at(key)->text().trimmed(); };
    bool ok = false;
    if (long long n = number("requests").toLongLong(&ok); ok && n > 0) b.max_requests = n;
    if (long long n = number("tokens").toLongLong(&ok); ok && n > 0) b.max_tokens = n;
    if (double d = QLocale::c().toDouble(number("cost"), &ok); ok && d > 0) b.max_cost = d;
    return b;
}

OrchestratorWindow* find_orchestrator(QWidget* parent) {
    // Searches only direct children, matching the name set in the constructor.
    return parent ? parent->findChild<OrchestratorWindow*>(WINDOW_NAME, Qt::FindDirectChildrenOnly) : nullptr;
}

// The hooks factory is called only when a new window is created; an existing one is just brought
// to the front.
OrchestratorWindow* show_orchestrator(QWidget* parent, const std::function<WorkspaceHooks()>& hooks) {
    OrchestratorWindow* w = find_orchestrator(parent);
    if (!w) w = new OrchestratorWindow(hooks(), parent);
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

}  // namespace tarvik::agents::ui
