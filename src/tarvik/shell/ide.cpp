#include "tarvik/shell/ide.hpp"

#include "common/atomic_file.hpp"
#include "common/llm_client.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "kgraph/ui/kg_window.hpp"
#include "tarvik/shell/annotation_commands.hpp"
#include "tarvik/chat/chat_pane.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/editor/editor.hpp"
#include "tarvik/editor/find_bar.hpp"
#include "gui/flow_layout.hpp"
#include "gui/gui_helpers.hpp"
#include "tarvik/editor/mnemonics.hpp"
#include "tarvik/shell/pane_layout.hpp"
#include "tarvik/run/process_manager.hpp"
#include "tarvik/shell/project_lifecycle.hpp"
#include "tarvik/shell/project_session.hpp"
#include "tarvik/structure/structure_panel.hpp"
#include "gui/theme.hpp"
#include "agents/spec_store.hpp"
#include "agents/ui/instructions_dialog.hpp"
#include "agents/ui/orchestrator_window.hpp"
#include "verify/ui/verify_tab.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTabBar>
#include <QTabWidget>
#include <QTextEdit>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

namespace {

// Keeps a pane tall enough for its wrapping control row: when the row wraps onto more lines (a
// narrow console beside a wide chat), the pane's floor rises so the row is never drawn under
// the widget below it, and the splitter stops there instead.
class RowFloor : public QObject {
public:
    RowFloor(QWidget* pane, QWidget* row, QWidget* below, int base)
        : QObject(row), _pane(pane), _row(row), _below(below), _base(base) {
        row->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            const int row_height = _row->layout()->heightForWidth(_row->width());
            const int floor = std::max(_base, row_height + _below->minimumSizeHint().height());
            if (_pane->minimumHeight() != floor) _pane->setMinimumHeight(floor);
        }
        return false;
    }

private:
    QWidget* _pane;
    QWidget* _row;
    QWidget* _below;
    int _base;
};

constexpr const char* BROWSE_ENTRY = "Browse…";

void paint_background(QWidget* w, const QColor& c) {
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, c);
    w->setPalette(p);
}

QLabel* header_label(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(gui::ui_font(9, true));
    l->setContentsMargins(6, 4, 6, 4);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, gui::theme_color("panel_fg"));
    l->setPalette(p);
    return l;
}

QTreeWidget* themed_tree(QWidget* parent) {
    auto* t = new QTreeWidget(parent);
    t->setHeaderHidden(true);
    t->setColumnCount(1);
    t->setFrameShape(QFrame::NoFrame);
    t->setFont(gui::ui_font(10));
    gui::use_panel_colours(t);
    return t;
}

}  // namespace

IDE::IDE(const std::optional<std::string>& start_path, QWidget* parent) : QMainWindow(parent) {
    // Title, geometry (restored now, remembered from now on), look.
    setWindowTitle("Wrenfold IDE");
    gui::persist_geometry(this, ui, "main.window", "1240x800");
    paint_background(this, gui::theme_color("panel"));

    // Project-independent state.
    api_cfg = common::load_api_config();
    procman = new ProcessManager(out_q, this);
    interpreter = common::resolve_python_interpreter("");
    const common::Json gos = ui.get("main.git_on_save", false);
    git_on_save = gos.is_boolean() && gos.get<bool>();

    // Menus and keys, panes, the interpreter list; the dividers are placed once the window
    // has its real size.
    _build_menus();
    _build_layout();
    _setup_editing_shell();
    _wire_chat_and_structure();
    _refresh_interpreters();
    QTimer::singleShot(150, this, [this] { _restore_layout(); });

    if (start_path && !start_path->empty()) open_start_path(*start_path);

    // The two timers that run for the life of the window.
    connect(&_drain_timer, &QTimer::timeout, this, [this] { _drain_output(); });
    _drain_timer.start(50);
    connect(&_autosave_timer, &QTimer::timeout, this, [this] { _autosave_tick(); });
    _autosave_timer.start(30000);
}

IDE::~IDE() {
    // The process slot's reader posts to out_q: it must be gone before the queue is.
    delete procman;
    procman = nullptr;
    // The widgets torn down after this body still emit signals (the tree's model resets as its
    // rows go); no handler of the window may run on its half-destroyed state.
    _tree->model()->disconnect(this);
    _tree->disconnect(this);
    _notebook->disconnect(this);
}

void IDE::_start_worker(std::function<void(std::stop_token)> fn) {
    std::erase_if(_workers, [](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread t([fn = std::move(fn), done](std::stop_token stop) {
        fn(stop);
        done->store(true);
    });
    _workers.push_back({done, std::move(t)});
}

void IDE::open_start_path(const std::string& start) {
    // A folder is the project; a file opens the project it belongs to, then the file.
    std::error_code ec;
    const fs::path p = fs::absolute(start, ec).lexically_normal();
    if (fs::is_directory(p, ec)) {
        open_project(absolute_path(p.string()));
    } else if (fs::is_regular_file(p, ec)) {
        open_project(enclosing_project(p.string()));
        open_file(p.string());
    } else if (fs::exists(p, ec)) {
        _log("cannot open " + p.string() + ": not a folder or a regular file", "err");
    } else {
        _log("cannot open " + p.string() + ": no such file or folder", "err");
    }
}

bool IDE::opens_at_once(const std::string& start) const {
    // Past this size laying out the text alone would hold the window up noticeably.
    constexpr std::uintmax_t AT_ONCE_FILE_BYTES = 2 * 1024 * 1024;
    std::error_code ec;
    const fs::path p = fs::absolute(start, ec).lexically_normal();
    if (ec) return false;
    std::string project;
    if (fs::is_directory(p, ec)) {
        project = p.string();
    } else if (fs::is_regular_file(p, ec)) {
        const std::uintmax_t size = fs::file_size(p, ec);
        if (ec || size > AT_ONCE_FILE_BYTES) return false;
        project = enclosing_project(p.string());
    } else {
        return false;
    }
    const common::Json rec = ui.get(tabs_key(project));
    const auto open = rec.is_object() ? rec.find("open") : rec.end();
    return !rec.is_object() || open == rec.end() || !open->is_array() || open->empty();
}

// ---------------------------------------------------------------- menus and keys

void IDE::_build_menus() {
    QMenuBar* bar = menuBar();
    auto add = [this](QMenu* menu, const QString& text, const char* keys, auto handler) {
        QAction* a = menu->addAction(text);
        if (keys) {
            a->setShortcut(QKeySequence(QString::fromLatin1(keys)));
            // Like the rest of the program's keys, these act wherever the focus is, unless the
            // focused widget claims the key first (the editor does for its own keys).
            a->setShortcutContext(Qt::ApplicationShortcut);
        }
        connect(a, &QAction::triggered, this, handler);
        return a;
    };

    QMenu* file = bar->addMenu("File");
    add(file, "New Project…", nullptr, [this] { _new_project(); });
    add(file, "Open Project…", "Ctrl+Shift+O", [this] { _pick_project(); });
    file->addSeparator();
    add(file, "New File…", "Ctrl+N", [this] { _tree_new_file(); });
    add(file, "Save", "Ctrl+S", [this] { save_file(); });
    add(file, "Find in File…", "Ctrl+F", [this] { find_in_editor(false); });
    _autosave_action = file->addAction("Auto-save (30s)");
    _autosave_action->setCheckable(true);
    _autosave_action->setChecked(autosave_on);
    connect(_autosave_action, &QAction::toggled, this, [this](bool on) { autosave_on = on; });
    _git_action = file->addAction("Git commit on checkpoint save");
    _git_action->setCheckable(true);
    _git_action->setChecked(git_on_save);
    connect(_git_action, &QAction::toggled, this, [this](bool on) {
        git_on_save = on;
        ui.set("main.git_on_save", on);
        ui.save();
    });
    add(file, "Save as Iteration", "Ctrl+Shift+S", [this] { save_iteration(); });
    add(file, "Mark as Original (freeze)", nullptr, [this] { mark_original(); });
    add(file, "Close Tab", "Ctrl+W", [this] { _close_tab(); });
    file->addSeparator();
    add(file, "Exit", nullptr, [this] { close(); });

    QMenu* edit = bar->addMenu("Edit");
    add(edit, "Undo", "Ctrl+Z", [this] { _edit_history("undo"); });
    add(edit, "Redo", "Ctrl+Y", [this] { _edit_history("redo"); });
    edit->addSeparator();
    add(edit, "Undo evolution.json change", nullptr, [this] { _evolution_history("undo"); });
    add(edit, "Redo evolution.json change", nullptr, [this] { _evolution_history("redo"); });
    edit->addSeparator();
    add(edit, "Go to Line…", "Ctrl+L", [this] { _go_to_line(); });
    add(edit, "Toggle Comment", "Ctrl+/", [this] { _toggle_comment(); });

    QMenu* run = bar->addMenu("Run");
    add(run, "Run", "Ctrl+R", [this] { run_file(); });
    add(run, "Stop", nullptr, [this] { _stop_process(); });
    add(run, "Send Last Error to Agents", nullptr, [this] { _send_error_to_agents(); });
    add(run, "Preview HTML in Browser", nullptr, [this] { run_file(); });

    QMenu* tools = bar->addMenu("Tools");
    add(tools, "Dependencies…", nullptr, [this] { _open_dependencies(); });
    tools->addSeparator();
    add(tools, "API Settings…", nullptr, [this] { _open_api_settings(); });
    add(tools, "Instructions Setup…", nullptr, [this] { _open_instructions(); });
    add(tools, "View designations.json", nullptr, [this] { _view_designations(); });
    add(tools, "Annotate Module (current file)…", nullptr, [this] { annotation().annotate_module(); });
    add(tools, "Annotate Project Overview…", nullptr, [this] { annotation().annotate_project(); });

    QMenu* orch = bar->addMenu("Orchestrate Agents");
    add(orch, "Open Orchestrator…", nullptr, [this] { _open_orchestrator(); });
    // The final check in a window of its own until the Agent Workspace hosts it as a tab.
    add(orch, "Verify Project…", nullptr, [this] {
        verify::show_verify_window(this, {[this] { return project_dir; }, [this] { return api_cfg; },
                                          [this] { return session ? session->desig : nullptr; }});
    });
    QMenu* kg = bar->addMenu("Knowledge Graph");
    add(kg, "Open Graph…", nullptr, [this] { _open_kgraph(); });

    // F3 has no menu entry but is bound like the others.
    auto* find_again = new QAction(this);
    find_again->setShortcut(QKeySequence(Qt::Key_F3));
    find_again->setShortcutContext(Qt::ApplicationShortcut);
    connect(find_again, &QAction::triggered, this, [this] { find_in_editor(true); });
    addAction(find_again);
    auto* find_back = new QAction(this);
    find_back->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    find_back->setShortcutContext(Qt::ApplicationShortcut);
    connect(find_back, &QAction::triggered, this, [this] {
        if (_find_bar->term().isEmpty()) find_in_editor(false);
        else _find_bar->find_previous();
    });
    addAction(find_back);

    // Alt+letter opens a menu or picks an entry instead of typing into the editor.
    assign_mnemonics(bar);
}

QAction* IDE::menu_action(const QString& text) const {
    for (QAction* top : menuBar()->actions()) {
        if (!top->menu()) continue;
        for (QAction* a : top->menu()->actions()) {
            if (strip_mnemonic(a->text()) == text) return a;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- layout

void IDE::_build_layout() {
    auto* shell = new QWidget(this);
    paint_background(shell, gui::theme_color("panel"));
    auto* row = new QHBoxLayout(shell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    _outer = new QSplitter(Qt::Horizontal, shell);
    _outer->setObjectName("outer");
    _outer->setHandleWidth(5);
    _outer->setChildrenCollapsible(false);
    row->addWidget(_outer, 1);

    // Left: Project over Structure.
    _left = new QSplitter(Qt::Vertical, _outer);
    _left->setObjectName("left");
    _left->setHandleWidth(5);
    _left->setChildrenCollapsible(false);
    _left->setMinimumWidth(260);

    auto* project_pane = new QWidget(_left);
    auto* pv = new QVBoxLayout(project_pane);
    pv->setContentsMargins(0, 0, 0, 0);
    pv->setSpacing(0);
    pv->addWidget(header_label("Project", project_pane));
    _tree = themed_tree(project_pane);
    pv->addWidget(_tree, 1);
    _connect_tree();
    project_pane->setMinimumHeight(160);

    _structure_panel = new StructurePanel(_left);
    _structure = _structure_panel->tree();
    _structure_panel->setMinimumHeight(140);
    _left->addWidget(project_pane);
    _left->addWidget(_structure_panel);

    // Right: editor tabs over the bottom pane (control row and console).
    _right = new QSplitter(Qt::Vertical, _outer);
    _right->setObjectName("right");
    _right->setHandleWidth(5);
    _right->setChildrenCollapsible(false);
    // The find bar sits under the tabs it searches.
    auto* editors = new QWidget(_right);
    auto* ev = new QVBoxLayout(editors);
    ev->setContentsMargins(0, 0, 0, 0);
    ev->setSpacing(0);
    _notebook = new QTabWidget(editors);
    _notebook->setDocumentMode(true);
    _notebook->setMinimumHeight(240);
    _notebook->tabBar()->installEventFilter(this);
    _find_bar = new FindBar(editors);
    ev->addWidget(_notebook, 1);
    ev->addWidget(_find_bar);
    auto* bottom = new QWidget(_right);
    paint_background(bottom, gui::theme_color("console_bg"));
    bottom->setMinimumHeight(150);
    auto* bv = new QVBoxLayout(bottom);
    bv->setContentsMargins(0, 0, 0, 0);
    bv->setSpacing(0);
    QWidget* control_row = _build_control_row(bottom);
    bv->addWidget(control_row);
    _console = new Console(bottom, [this](const std::string& line) { _console_submit(line); });
    _console->on_open_location = [this](const std::string& path, int line) { _open_at(path, line); };
    bv->addWidget(_console, 1);
    new RowFloor(bottom, control_row, _console, bottom->minimumHeight());
    _right->addWidget(editors);
    _right->addWidget(bottom);
    _right->setStretchFactor(0, 1);
    _right->setSizes({520, 220});

    // The chat pane: created now, shown as the third pane only while the chat is visible.
    _chat_pane = new ChatPane(
        [this](const std::optional<std::string>& system, const common::Json& messages) { _chat_send(system, messages); },
        _outer);
    _chat = _chat_pane;
    paint_background(_chat, gui::theme_color("panel"));

    _outer->addWidget(_left);
    _outer->addWidget(_right);
    _outer->addWidget(_chat);
    _outer->setStretchFactor(1, 1);
    _chat->hide();
    _outer->setSizes({330, 910, 0});

    // Chat strip at the right edge.
    auto* strip = new QWidget(shell);
    strip->setFixedWidth(24);
    paint_background(strip, gui::theme_color("panel"));
    auto* stv = new QVBoxLayout(strip);
    stv->setContentsMargins(0, 2, 0, 2);
    stv->setSpacing(4);
    _chat_button = new QToolButton(strip);
    _chat_button->setAutoRaise(true);
    _chat_button->setText(QString::fromUtf8("◀"));
    connect(_chat_button, &QToolButton::clicked, this, [this] { _toggle_chat(); });
    stv->addWidget(_chat_button, 0, Qt::AlignHCenter);
    auto* chat_label = new QLabel("c\nh\na\nt", strip);
    chat_label->setObjectName("chat_strip_label");
    chat_label->setAlignment(Qt::AlignHCenter);
    chat_label->setFont(gui::ui_font(9, true));
    // The panel's text colour: the dim gutter grey was hard to read on the panel.
    QPalette lp = chat_label->palette();
    lp.setColor(QPalette::WindowText, gui::theme_color("panel_fg"));
    chat_label->setPalette(lp);
    stv->addWidget(chat_label, 0, Qt::AlignHCenter);
    stv->addStretch(1);
    row->addWidget(strip);

    setCentralWidget(shell);

    // A released divider saves the layout once the event loop is idle again.
    for (QSplitter* s : {_outer, _left, _right}) {
        for (int i = 1; i < s->count(); ++i) s->handle(i)->installEventFilter(this);
    }
}

QWidget* IDE::_build_control_row(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("control_row");
    paint_background(row, gui::theme_color("panel"));
    // The row wraps when the console is narrow (the chat pane open on a small screen): its
    // buttons keep their labels whole and never hold the chat's divider back.
    auto* h = new gui::FlowLayout(row, 6);
    h->setContentsMargins(6, 3, 6, 3);
    h->addWidget(new QLabel("Interpreter", row));
    _interp_box = new QComboBox(row);
    _interp_box->setEditable(false);
    _interp_box->setMinimumContentsLength(40);
    _interp_box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // 40 characters when there is room; a narrow window may squeeze it rather than grow.
    _interp_box->setMinimumWidth(140);
    _interp_box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(_interp_box, &QComboBox::activated, this, [this](int i) { _on_interp_change(i); });
    // A venv made while the project is open (in the console, or by another program) must be
    // there when the user looks: the list is read again each time it is about to open.
    _interp_box->installEventFilter(this);
    h->addWidget(_interp_box);
    auto* run = gui::accent_button(QString::fromUtf8("▶ Run"), row);
    connect(run, &QPushButton::clicked, this, [this] { run_file(); });
    h->addWidget(run);
    auto* stop = new QPushButton(QString::fromUtf8("■ Stop"), row);
    connect(stop, &QPushButton::clicked, this, [this] { _stop_process(); });
    h->addWidget(stop);
    auto* packages = new QPushButton("Packages", row);
    connect(packages, &QPushButton::clicked, this, [this] { _open_dependencies(); });
    h->addWidget(packages);
    auto* fix = new QPushButton(QString::fromUtf8("Fix Error → Agents"), row);
    connect(fix, &QPushButton::clicked, this, [this] { _send_error_to_agents(); });
    h->addWidget(fix);
    auto* clear = new QPushButton("Clear console", row);
    connect(clear, &QPushButton::clicked, this, [this] { _console->clear(); });
    h->addWidget(clear);
    return row;
}

QSplitter* IDE::pane(const std::string& name) const {
    if (name == "outer") return _outer;
    if (name == "left") return _left;
    if (name == "right") return _right;
    return nullptr;
}

void IDE::_save_layout() {
    try {
        common::Json sashes = common::Json::object();
        for (const char* name : {"outer", "left", "right"}) sashes[name] = sash_coords(pane(name));
        ui.set("main.sashes", sashes);
        ui.set("main.chat_visible", chat_visible);
        ui.save();
    } catch (const std::exception&) {
        // A layout that cannot be read right now is simply not remembered.
    }
}

void IDE::_restore_layout() {
    // The dividers can only be placed once the panes have their real sizes.
    if (!isVisible() && ++_restore_attempts < 40) {
        QTimer::singleShot(150, this, [this] { _restore_layout(); });
        return;
    }
    const common::Json sashes = ui.get("main.sashes");
    if (sashes.is_object()) {
        for (const char* name : {"outer", "left", "right"}) {
            auto it = sashes.find(name);
            if (it != sashes.end()) place_sashes(pane(name), *it);
        }
    }
    const common::Json cv = ui.get("main.chat_visible", false);
    if (cv.is_boolean() && cv.get<bool>() && !chat_visible) _toggle_chat();
}

void IDE::_toggle_chat() {
    if (chat_visible) {
        _chat->hide();
        _chat_button->setText(QString::fromUtf8("◀"));
        // Should the window have grown for the chat after all, it goes back to its old width.
        if (_width_before_chat > 0 && width() > _width_before_chat && !isMaximized() && !isFullScreen())
            resize(_width_before_chat, height());
        _width_before_chat = 0;
    } else {
        QList<int> sizes = _outer->sizes();
        _width_before_chat = width();
        // The chat pane takes its room from the editor side and never widens the window: on a
        // window too narrow for its usual 300 pixels (or what its labels need) next to the other
        // panes' minimums, its minimum shrinks to what is left.
        auto min_width = [](const QWidget* w) { return std::max(w->minimumWidth(), w->minimumSizeHint().width()); };
        const int room = _outer->width() - min_width(_left) - min_width(_right) - 2 * _outer->handleWidth();
        const int wanted = std::max(300, _chat->minimumSizeHint().width());
        _chat->setMinimumWidth(std::clamp(room, 120, wanted));
        _chat->show();
        // The chat takes its 380 pixels from the editor side, as far as that side's minimum allows.
        const int give = std::min(380, std::max(0, sizes.value(1) - _right->minimumSizeHint().width()));
        sizes[1] -= give;
        sizes[2] = 380;
        _outer->setSizes(sizes);
        _chat_button->setText(QString::fromUtf8("▶"));
    }
    chat_visible = !chat_visible;
    _save_layout();
}

// ---------------------------------------------------------------- console and queue

void IDE::_log(const std::string& text, const std::string& tag) {
    if (!_console) return;
    _console->write(common::ends_with(text, "\n") ? text : text + "\n", tag);
}

void IDE::_drain_output() {
    // State files refused or too large, met by whichever reader (a worker's included).
    for (const auto& problem : common::take_state_problems()) _log(problem, "err");
    // Text between two callbacks goes to the console as one edit, so a flood costs one
    // layout per tick instead of one per line.
    std::vector<ConsoleChunk> text;
    auto flush = [&] {
        _console->write_many(std::move(text));
        text.clear();
    };
    for (gui::OutputItem& item : out_q.take_all()) {
        if (item.tag == "callback") {
            flush();
            try {
                if (item.callback) item.callback();
            } catch (const std::exception& e) {
                _log(std::string("Internal error in a queued callback: ") + e.what(), "err");
            } catch (...) {
                _log("Internal error in a queued callback.", "err");
            }
            continue;
        }
        append_tail_lines(run_output, item.text, RUN_OUTPUT_LINES);
        text.push_back({std::move(item.text), item.tag == "out" ? std::string() : std::move(item.tag)});
    }
    flush();
}

// ---------------------------------------------------------------- undo, evolution, windows

void IDE::_edit_history(const std::string& action) {
    QWidget* focus = QApplication::focusWidget();
    QWidget* target = nullptr;
    if (qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QTextEdit*>(focus)) target = focus;
    else target = current_editor();
    if (!target) return;
    if (auto* ed = qobject_cast<Editor*>(target); ed && ed->read_only) return;
    if (auto* p = qobject_cast<QPlainTextEdit*>(target); p && p->isReadOnly()) return;
    if (auto* t = qobject_cast<QTextEdit*>(target); t && t->isReadOnly()) return;
    const bool undo = action == "undo";
    if (auto* p = qobject_cast<QPlainTextEdit*>(target)) undo ? p->undo() : p->redo();
    else if (auto* t = qobject_cast<QTextEdit*>(target)) undo ? t->undo() : t->redo();
}

void IDE::_evolution_history(const std::string& action) {
    if (project_dir.empty()) {
        _log("Open a project first.", "err");
        return;
    }
    const std::string evo = absolute_path((fs::path(project_dir) / "agents" / "evolution.json").string());
    Editor* tab = nullptr;
    for (Editor* e : tabs) {
        if (!e->path.empty() && absolute_path(e->path) == evo) tab = e;
    }
    if (tab && tab->dirty) {
        const auto answer =
            QMessageBox::question(this, "Unsaved evolution.json",
                                  "Discard the unsaved editor contents and restore the persistent evolution history?",
                                  QMessageBox::Yes | QMessageBox::No);
        if (answer != QMessageBox::Yes) return;
    }
    std::pair<bool, std::string> result;
    try {
        result = evolution_step(project_dir, action);
    } catch (const std::exception& e) {
        _log(std::string("evolution.json: ") + e.what(), "err");
        return;
    }
    const auto& [ok, message] = result;
    _log(message + "\n", ok ? "ok" : "meta");
    if (!ok || !tab) return;
    const auto text = common::read_source_file(evo);
    if (!text) {
        _log("Could not reload evolution.json: cannot read " + evo, "err");
        return;
    }
    tab->set_content(*text, "json");
    _refresh_tab_labels();
}

QWidget* IDE::_open_orchestrator() {
    if (project_dir.empty() || !session || !session->desig) {
        _log("Open a project first.", "err");
        return nullptr;
    }
    return agents::ui::show_orchestrator(this, [this] {
        agents::ui::WorkspaceHooks h;
        h.project_dir = project_dir;
        h.desig = session->desig;
        h.api_cfg = &api_cfg;
        h.theme = &gui::THEME;
        h.store = session->agent_spec;
        h.on_change = [this] { refresh_tree(); };
        h.get_active = [this]() -> std::optional<agents::ui::ActiveFile> {
            auto a = _agents_get_active();
            if (!a) return std::nullopt;
            return agents::ui::ActiveFile{a->name, a->text, a->module_key};
        };
        h.apply_active = [this](const std::string& n, const std::string& t, const std::string& rel) {
            return _agents_apply_active(n, t, rel);
        };
        // The Agent Workspace takes the console's staged error once, when it is built.
        h.staged_error = [this]() -> std::optional<agents::ui::StagedError> {
            auto staged = take_staged_error();
            if (!staged) return std::nullopt;
            agents::ui::StagedError out{staged->traceback, std::nullopt};
            if (!staged->name.empty())
                out.file = agents::ui::ActiveFile{staged->name, staged->text, staged->module_key};
            return out;
        };
        h.ui = &ui;
        return h;
    });
}

QWidget* IDE::_open_instructions() {
    if (project_dir.empty()) {
        _log("Open a project first.", "err");
        return nullptr;
    }
    auto* dlg = new agents::ui::InstructionsDialog(this, project_dir, [this] { return _chat_pane ? _chat_pane->messages : common::Json::array(); }, [this](const std::string& path) {
        const std::string text = common::trim(common::read_text_file(path).value_or(""));
        if (session && session->agent_spec) {
            session->agent_spec->spec["mission"] = text;
            try {
                session->agent_spec->save();
            } catch (const std::exception& e) {
                _log(std::string("Agent spec not saved: ") + e.what(), "err");
            }
        }
        if (auto* w = agents::ui::find_orchestrator(this)) w->sync_mission_spec(text);
        _log("Instructions saved → " + common::relative_key(project_dir, path), "meta");
    });
    dlg->show();
    return dlg;
}

void IDE::_open_kgraph() {
    if (project_dir.empty() || !session || !session->desig) {
        _log("Open a project first.", "err");
        return;
    }
    auto* w = new kgraph::ui::KGWindow(this, project_dir, session->desig, &gui::THEME, api_cfg, common::start_api_chat, &ui);
    w->show();
}

// ---------------------------------------------------------------- interpreters

void IDE::_refresh_interpreters() {
    QStringList entries;
    if (const std::string sys = common::resolve_python_interpreter(""); !sys.empty()) entries << QString::fromStdString(sys);
    if (!project_dir.empty()) {
        for (const char* env : {"venv", ".venv", "env"}) {
            for (const char* exe : {"Scripts/python.exe", "bin/python", "bin/python3"}) {
                const fs::path cand = fs::path(project_dir) / env / exe;
                std::error_code ec;
                const QString c = QString::fromStdString(cand.string());
                // bin/python and bin/python3 are one interpreter: list the environment once.
                if (fs::exists(cand, ec)) {
                    if (!entries.contains(c)) entries << c;
                    break;
                }
            }
        }
    }
    interpreter = common::resolve_python_interpreter(interpreter);
    const QString cur = QString::fromStdString(interpreter);
    // A browsed interpreter that is still usable stays selectable.
    if (!cur.isEmpty() && !entries.contains(cur)) entries << cur;
    entries << QString::fromUtf8(BROWSE_ENTRY);
    const QSignalBlocker block(_interp_box);
    _interp_box->clear();
    _interp_box->addItems(entries);
    _interp_box->setCurrentIndex(cur.isEmpty() ? -1 : static_cast<int>(entries.indexOf(cur)));
}

void IDE::_on_interp_change(int index) {
    const QString chosen = _interp_box->itemText(index);
    if (chosen == QString::fromUtf8(BROWSE_ENTRY)) {
        const QString file = QFileDialog::getOpenFileName(this, "Select python executable");
        const QSignalBlocker block(_interp_box);
        if (!file.isEmpty()) {
            interpreter = file.toStdString();
            if (_interp_box->findText(file) < 0) _interp_box->insertItem(_interp_box->count() - 1, file);
        }
        _interp_box->setCurrentIndex(_interp_box->findText(QString::fromStdString(interpreter)));
        return;
    }
    interpreter = chosen.toStdString();
}

// ---------------------------------------------------------------- closing

bool IDE::_on_close() {
    if (!_confirm_discard(_dirty_tabs(), "exiting")) return false;
    _save_layout();
    _save_open_tabs();
    try {
        procman->stop();
    } catch (...) {
    }
    return true;
}

void IDE::closeEvent(QCloseEvent* event) {
    if (_on_close()) {
        event->accept();
    } else {
        event->ignore();
    }
}

bool IDE::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _interp_box && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress)) {
        _refresh_interpreters();
        return false;
    }
    if (event->type() == QEvent::MouseButtonRelease && qobject_cast<QSplitterHandle*>(watched) &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        QTimer::singleShot(0, this, [this] { _save_layout(); });
        return false;
    }
    if (watched == _notebook->tabBar() && event->type() == QEvent::MouseButtonPress) {
        auto* me = static_cast<QMouseEvent*>(event);
        QTabBar* bar = _notebook->tabBar();
        const int i = bar->tabAt(me->position().toPoint());
        if (i < 0) return false;
        auto* ed = qobject_cast<Editor*>(_notebook->widget(i));
        if (ed && me->button() == Qt::RightButton) {
            QMenu* menu = _tab_menu(ed);
            menu->setAttribute(Qt::WA_DeleteOnClose);
            menu->popup(me->globalPosition().toPoint());
            return true;
        }
        const bool in_close_area = me->position().x() >= bar->tabRect(i).right() - 24;
        if (ed && (me->button() == Qt::MiddleButton || (me->button() == Qt::LeftButton && in_close_area))) {
            // Closed once the click is over, so the tab is never selected by it.
            QTimer::singleShot(0, this, [this, ed] {
                if (std::find(tabs.begin(), tabs.end(), ed) != tabs.end()) _close_tab_id(ed, true);
            });
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace tarvik::shell
