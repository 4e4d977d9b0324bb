/*
 * Lays out the Verify window: a header with Run and Refresh buttons and an inputs status line, a
 * score row, a vertical split, and a short coloured log. The split shows the aggregated
 * specification, the findings table and the summary. _load_existing reads the inputs and the last
 * saved report from disk. _run_project_check asks for confirmation, then starts run_check on a
 * worker thread that posts result, error and done messages to a shared queue. A timer drains that
 * queue on the UI thread every POLL_MS, so only that thread touches widgets; done re-enables the
 * button and reloads from disk.
 */
#include "verify/ui/verify_tab.hpp"

#include "common/atomic_file.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"
#include "gui/gui_helpers.hpp"
#include "gui/theme.hpp"

#include <QFontMetrics>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSplitter>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace tarvik::verify {

namespace {

using common::Json;

// Verdict colours shared by the score label, the findings rows and the log.
const char* const GREEN = "#6aab73";
const char* const RED = "#f75464";
const char* const AMBER = "#f0a732";

QString q(const std::string& s) { return QString::fromStdString(s); }

// Any other verdict, including an empty one from an incomplete record, shows amber.
QString verdict_colour(const std::string& verdict) {
    if (verdict == "correct") return GREEN;
    if (verdict == "incorrect") return RED;
    return AMBER;
}

// The count of a verdict in a report, 0 when missing or not a number.
long long count_of(const Json& report, const char* key) {
    auto counts = report.find("counts");
    if (counts == report.end() || !counts->is_object()) return 0;
    auto it = counts->find(key);
    // A non-integer number such as 2.5 also reads as 0.
    return it != counts->end() && it->is_number_integer() ? it->get<long long>() : 0;
}

QPlainTextEdit* read_only_text(QWidget* parent, int lines, bool code_font) {
    auto* t = new QPlainTextEdit(parent);
    t->setReadOnly(true);
    t->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    if (code_font) {
        QFont f = gui::FONT();
        f.setPointSize(9);
        t->setFont(f);
    }
    // A positive lines value fixes the height to that many text lines plus frame and padding. A
    // value of 0 leaves the height to the layout, as the split panes use it.
    if (lines > 0) {
        const QFontMetrics fm(t->font());
        t->setFixedHeight(fm.lineSpacing() * lines + 2 * t->frameWidth() + 8);
    }
    t->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; }")
                         .arg(gui::theme_color("bg").name(), gui::theme_color("fg").name()));
    gui::attach_context_menu(t, true);
    return t;
}

// A titled pane of the vertical split.
QGroupBox* pane(const QString& title, QWidget* content, int min_height) {
    // The box is created without a parent; adding it to the splitter gives it one.
    auto* box = new QGroupBox(title);
    auto* lay = new QVBoxLayout(box);
    lay->setContentsMargins(6, 6, 6, 6);
    lay->addWidget(content);
    box->setMinimumHeight(min_height);
    return box;
}

}  // namespace

VerifyTab::VerifyTab(VerifyHooks hooks, QWidget* parent) : QWidget(parent), _hooks(std::move(hooks)) {
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, gui::theme_color("panel"));
    pal.setColor(QPalette::WindowText, gui::theme_color("panel_fg"));
    setPalette(pal);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(8, 8, 8, 8);

    // Header row.
    auto* header = new QHBoxLayout;
    // RUN_TEXT is also restored by _reset_run_button after each check.
    _run = new QPushButton(RUN_TEXT, this);
    _run->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none; padding: 4px 12px; }"
                                "QPushButton:disabled { background: %2; }")
                            .arg(gui::theme_color("accent").name(), gui::theme_color("accent").darker(160).name()));
    _refresh = new QPushButton("Refresh", this);
    _refresh->setFlat(true);
    _state = new QLabel(this);
    auto* llm = new QLabel("Uses default/main LLM", this);
    llm->setFont(gui::ui_font(9, true));
    header->addWidget(_run);
    header->addWidget(_refresh);
    header->addWidget(_state);
    header->addStretch(1);
    header->addWidget(llm);
    root->addLayout(header);

    // Score and counts.
    auto* frame = new QGroupBox("Final comparison", this);
    auto* counts = new QHBoxLayout(frame);
    _score = new QLabel("Not checked", frame);
    _score->setFont(gui::ui_font(11, true));
    counts->addWidget(_score);
    const char* heads[] = {"Correct: \xe2\x80\x94", "Incorrect: \xe2\x80\x94", "Uncertain: \xe2\x80\x94"};
    for (int i = 0; i < 3; ++i) {
        _counts[i] = new QLabel(heads[i], frame);
        counts->addSpacing(18);
        counts->addWidget(_counts[i]);
    }
    counts->addStretch(1);
    root->addWidget(frame);

    // Aggregated specification, findings, summary.
    _panes = new QSplitter(Qt::Vertical, this);
    _panes->setChildrenCollapsible(false);
    _aggregated = read_only_text(nullptr, 0, true);
    _findings = new QTreeWidget;
    _findings->setHeaderLabels({"ID", "Verdict", "Requirement", "Evidence"});
    _findings->setRootIsDecorated(false);
    _findings->setSelectionMode(QAbstractItemView::SingleSelection);
    _findings->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _findings->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _findings->header()->setStretchLastSection(false);
    // The ID and Verdict columns stay fixed while the text columns can be dragged. Since the last
    // section does not stretch, a horizontal scroll bar appears when the columns exceed the view.
    const int widths[] = {80, 100, 370, 560};
    for (int i = 0; i < 4; ++i) {
        _findings->setColumnWidth(i, widths[i]);
        _findings->header()->setSectionResizeMode(i, i < 2 ? QHeaderView::Fixed : QHeaderView::Interactive);
    }
    _summary = read_only_text(nullptr, 0, false);
    _panes->addWidget(pane("Aggregated intended specification", _aggregated, 180));
    _panes->addWidget(pane("Requirement findings", _findings, 210));
    _panes->addWidget(pane("Summary", _summary, 90));
    // About five lines of summary under a findings table that gets the most room.
    const int line = QFontMetrics(_summary->font()).lineSpacing();
    // Initial heights in pixels. Afterwards the stretch factors 3:4:1 share any extra height among
    // the panes.
    _panes->setSizes({260, 320, 5 * line + 40});
    _panes->setStretchFactor(0, 3);
    _panes->setStretchFactor(1, 4);
    _panes->setStretchFactor(2, 1);
    root->addWidget(_panes, 1);

    // Three lines tall, outside the splitter, so it keeps its height however the panes are
    // dragged.
    _log = read_only_text(this, 3, false);
    root->addWidget(_log);

    connect(_run, &QPushButton::clicked, this, [this] { _run_project_check(); });
    connect(_refresh, &QPushButton::clicked, this, [this] { _load_existing(); });

    // The saved state is loaded before the timer starts, so the panes show the last report as soon
    // as the tab opens.
    _load_existing();
    _poll = new QTimer(this);
    connect(_poll, &QTimer::timeout, this, [this] { _poll_project_check(); });
    _poll->start(POLL_MS);
}

VerifyTab::~VerifyTab() { _stop_worker(); }

void VerifyTab::_stop_worker() {
    // _stop is null until the first check starts. Setting it makes a running check end as stopped
    // without writing its report.
    if (_stop) _stop->store(true);
    // The worker waits on its request in half-second slices, so this returns promptly.
    if (_worker.joinable()) _worker.join();
}

CheckInputs VerifyTab::_gather() {
    const std::string project = _hooks.project ? _hooks.project() : std::string();
    CheckInputs in;
    // With no project open, default inputs are returned (empty mission and source), which callers
    // show as a missing mission.
    if (project.empty()) return in;
    auto registry = _hooks.registry ? _hooks.registry() : nullptr;
    in = registry ? gather_inputs(project, registry->snapshot()) : gather_inputs(project);
    for (const auto& w : in.warnings)
        if (_warned.insert(w).second) _out(w, "err");
    return in;
}

void VerifyTab::_out(const std::string& text, const std::string& style) {
    QTextCharFormat fmt;
    // meta uses the accent colour, ok green, err red, and any other style the theme's text colour.
    if (style == "meta") fmt.setForeground(gui::theme_color("accent"));
    else if (style == "ok") fmt.setForeground(QColor(GREEN));
    else if (style == "err") fmt.setForeground(QColor(RED));
    else fmt.setForeground(gui::theme_color("fg"));
    QTextCursor cur(_log->document());
    cur.movePosition(QTextCursor::End);
    // The separating newline takes the entry's format and is inserted only between entries, so the
    // log never starts with a blank line.
    if (!_log->document()->isEmpty()) cur.insertText("\n", fmt);
    cur.insertText(q(text), fmt);
    _log->verticalScrollBar()->setValue(_log->verticalScrollBar()->maximum());
}

void VerifyTab::_set_score(const QString& text, const QString& colour) {
    _score->setText(text);
    _score->setStyleSheet(QString("color: %1;").arg(colour));
}

void VerifyTab::_reset_run_button() {
    _run->setText(RUN_TEXT);
    _run->setEnabled(true);
}

void VerifyTab::_load_existing() {
    const std::string project = _hooks.project ? _hooks.project() : std::string();
    const CheckInputs in = _gather();
    _state->setText(QString("Mission: %1 \xc2\xb7 modules: %2 \xc2\xb7 evolution entries: %3")
                        .arg(in.mission.empty() ? "missing" : "ready")
                        .arg(in.source.registered)
                        .arg(static_cast<qulonglong>(in.evolution_entries)));

    const fs::path dir = fs::path(project) / VERIFICATION_DIR;
    // The aggregated pane falls back to the mission when the saved file is missing or blank, and
    // then to a prompt to confirm the mission.
    std::string aggregated = project.empty() ? std::string()
                                             : common::trim_right(common::read_source_file((dir / AGGREGATED_FILE).string())
                                                                      .value_or(""));
    if (common::trim(aggregated).empty()) aggregated = in.mission;
    if (aggregated.empty()) aggregated = "Confirm instructions_mission.md in Planning first.";
    _aggregated->setPlainText(q(aggregated));

    // Without a project, only the status line and the aggregated pane change.
    if (project.empty()) return;
    const std::string text = common::read_state_file((dir / LATEST_FILE).string()).text.value_or("");
    // A missing or blank latest report leaves the score, counts and findings as they stand.
    if (common::trim(text).empty()) return;
    Json report;
    try {
        report = common::parse_json(text);
    } catch (const std::exception&) {
    }
    if (!report.is_object()) {
        _summary->setPlainText("The saved project report is unreadable. Run the check again.");
        return;
    }
    _render_project_report(report);
}

void VerifyTab::_render_project_report(const Json& report) {
    const long long counts[] = {count_of(report, "correct"), count_of(report, "incorrect"),
                                count_of(report, "uncertain")};
    // The score is green only when no check is incorrect; uncertain checks alone still leave it
    // green.
    _set_score(q(common::json_str(report, "score", "0")) + "% correct", counts[1] == 0 ? GREEN : AMBER);
    const char* heads[] = {"Correct: ", "Incorrect: ", "Uncertain: "};
    for (int i = 0; i < 3; ++i) _counts[i]->setText(QString(heads[i]) + QString::number(counts[i]));

    _findings->clear();
    auto checks = report.find("checks");
    if (checks != report.end() && checks->is_array()) {
        for (const Json& c : *checks) {
            const std::string id = common::json_str(c, "id");
            const std::string verdict = common::json_str(c, "verdict");
            // A check without an id shows "?", the verdict is shown upper-cased, and every column
            // of the row takes the verdict's colour.
            auto* row = new QTreeWidgetItem(_findings, {id.empty() ? QString("?") : q(id), q(verdict).toUpper(),
                                                        q(common::json_str(c, "requirement")),
                                                        q(common::json_str(c, "evidence"))});
            for (int col = 0; col < 4; ++col) row->setForeground(col, QColor(verdict_colour(verdict)));
        }
    }
    const std::string summary = common::json_str(report, "summary");
    _summary->setPlainText(summary.empty() ? QString("No summary was returned.") : q(summary));
}

void VerifyTab::_run_project_check() {
    // _busy is set only after every refusal and the confirmation have passed, so a refused or
    // cancelled run leaves the button usable.
    if (_busy) return;
    const std::string project = _hooks.project ? _hooks.project() : std::string();
    if (project.empty()) {
        _out("Open a project first.", "err");
        return;
    }
    CheckInputs in = _gather();
    if (in.mission.empty()) {
        _out(NO_MISSION, "err");
        return;
    }
    if (in.source.source.empty()) {
        _out(NO_SOURCE, "err");
        return;
    }

    const Json cfg = _hooks.api_config ? _hooks.api_config() : Json::object();
    // Settings that are missing or empty show as "(unset)", or "(none)" for the key variable.
    auto setting = [&cfg](const char* key, const char* absent) {
        const std::string value = common::json_str(cfg, key);
        return value.empty() ? std::string(absent) : value;
    };
    const std::string text =
        "The default/main model will receive the canonical mission, recorded scope changes, and registered project "
        "source.\n\nProvider: " +
        setting("provider", "(unset)") + "\nModel: " + setting("model", "(unset)") +
        "\nEndpoint: " + setting("base_url", "(unset)") + "\nKey environment: " + setting("api_key_env", "(none)");
    if (QMessageBox::question(this, "Confirm final verification API call", q(text),
                              QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok) != QMessageBox::Ok)
        return;

    // The prompt is built here on the UI thread from the inputs just checked, so the worker sends
    // exactly the mission and source that passed the refusals.
    std::string prompt = build_prompt(in);

    _busy = true;
    _run->setEnabled(false);
    _run->setText("checking\xe2\x80\xa6");
    _set_score("Checking\xe2\x80\xa6", gui::theme_color("accent").name());
    _out("Aggregating intended scope and comparing current code\xe2\x80\xa6", "meta");

    if (_worker.joinable()) _worker.join();  // the previous check has posted "done" already
    // Each check gets a fresh flag, shared by pointer between the tab and the worker, so it stays
    // alive for whichever side lets go last.
    _stop = std::make_shared<std::atomic<bool>>(false);
    // The lambda captures the queue, the flag and copied or moved values, never this, so it
    // touches no widget; all it reports goes through the queue.
    _worker = std::thread([queue = _queue, stop = _stop, project, cfg, prompt = std::move(prompt),
                           mission = std::move(in.mission), truncated = std::move(in.source.truncated)] {
        try {
            CheckOutcome out = run_check(project, cfg, prompt, mission, truncated, stop.get());
            queue->post({"result", std::move(out.aggregated), std::move(out.report)});
        } catch (const std::exception& e) {
            queue->post({"error", e.what(), Json()});
        }
        // done follows result or error in every case, so the poll always re-enables the Run
        // button.
        queue->post({"done", {}, Json()});
    });
}

void VerifyTab::_poll_project_check() {
    std::deque<Message> items;
    {
        std::lock_guard<std::mutex> lock(_queue->mu);
        // The messages are swapped out under the mutex and handled after the lock is released, so
        // the worker never waits on widget updates.
        items.swap(_queue->items);
    }
    for (const Message& m : items) {
        if (m.kind == "result") {
            _aggregated->setPlainText(q(m.text));
            _render_project_report(m.report);
            const bool clean = count_of(m.report, "incorrect") == 0;
            // The log line is green only when no check is incorrect.
            _out("Final project comparison completed.", clean ? "ok" : "meta");
        } else if (m.kind == "error") {
            _set_score("Check failed", RED);
            const std::string line = "Verification failed: " + m.text;
            _summary->setPlainText(q(line));
            _out(line, "err");
        } else if (m.kind == "done") {
            _busy = false;
            _reset_run_button();
            // Reloading refreshes the status line and the panes from the files now on disk.
            _load_existing();
        }
    }
}

QWidget* show_verify_window(QWidget* parent, VerifyHooks hooks) {
    static std::map<QWidget*, QPointer<QWidget>> open;
    QPointer<QWidget>& slot = open[parent];
    // There is one window per parent widget. QPointer turns null once WA_DeleteOnClose deletes the
    // window, so a later call builds a new one. While the window is open, a call only raises it
    // and ignores the hooks it was given.
    if (slot) {
        slot->show();
        slot->raise();
        slot->activateWindow();
        return slot;
    }
    auto* window = new VerifyTab(std::move(hooks), parent);
    window->setWindowFlag(Qt::Window, true);
    window->setAttribute(Qt::WA_DeleteOnClose, true);
    window->setWindowTitle("Verify \xe2\x80\x94 whole-project final check");
    window->resize(1100, 820);
    window->show();
    slot = window;
    return window;
}

}  // namespace tarvik::verify
