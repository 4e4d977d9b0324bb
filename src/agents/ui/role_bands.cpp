/*
 * Builds the roles frame: for each role in ROLES, a header with an agent combo box, then a title
 * row with a usage label and pop-out button, then a read-only summary box. The Mission band adds a
 * chat box, an entry and a file list. Widgets are kept in per-role maps, and every button only
 * forwards to a hook. A reply streams in through stream_piece behind an arriving line; end_stream
 * closes it. set_summary then drops only that line when the final text equals what streamed, and
 * replaces the text otherwise.
 */
#include "agents/ui/role_bands.hpp"

#include "agents/spec_store.hpp"
#include "gui/gui_helpers.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QWheelEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

namespace tarvik::agents::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// lines is the summary box height in text lines.
struct BandText {
    const char* title;
    const char* summary_title;
    int lines;
};

// Every role in ROLES needs an entry here: the constructor's at() throws for a missing one.
const std::map<std::string, BandText>& band_texts() {
    static const std::map<std::string, BandText> t = {
        {"mission", {"Mission", "Mission workspace \u2014 latest instructions_mission.md", 9}},
        {"builder", {"Builder", "Builder workspace \u2014 latest delegated result", 3}},
        {"reviewer", {"Reviewer", "Reviewer workspace \u2014 latest check report", 4}},
    };
    return t;
}

// A short box inside the scrolling page: once the box has scrolled as far as the wheel turns,
// further turns scroll the page, so the pointer resting on a box never traps the page.
class WheelToPage : public QObject {
public:
    // Wheel events reach the viewport, not the scroll area, hence the filter there. Parenting to
    // the box destroys the filter with it.
    explicit WheelToPage(QAbstractScrollArea* box) : QObject(box), _box(box) { box->viewport()->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() != QEvent::Wheel) return false;
        auto* wheel = static_cast<QWheelEvent*>(e);
        const int dy = wheel->angleDelta().y();
        // Ctrl+wheel and horizontal-only turns stay with the box.
        if (dy == 0 || (wheel->modifiers() & Qt::ControlModifier)) return false;
        const QScrollBar* own = _box->verticalScrollBar();
        // A positive dy scrolls up, so the box is at its end at the top; otherwise at the bottom.
        // Example: a box already at its bottom turned down passes the turn on.
        const bool at_end = dy > 0 ? own->value() <= own->minimum() : own->value() >= own->maximum();
        if (!at_end) return false;
        // The nearest enclosing scroll area gets the event on its vertical bar, and returning true
        // keeps the box from handling it too.
        for (QWidget* up = _box->parentWidget(); up; up = up->parentWidget())
            if (auto* page = qobject_cast<QAbstractScrollArea*>(up)) {
                QCoreApplication::sendEvent(page->verticalScrollBar(), wheel);
                return true;
            }
        return false;
    }

private:
    QAbstractScrollArea* _box;
};

// Height is line spacing times lines plus 12. Example: 15 px spacing and 9 lines give 147 px.
QPlainTextEdit* mono_box(QWidget* parent, int point, int lines) {
    auto* box = new QPlainTextEdit(parent);
    box->setReadOnly(true);
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSize(point);
    box->setFont(f);
    box->setFixedHeight(QFontMetrics(f).lineSpacing() * lines + 12);
    gui::attach_context_menu(box, true);
    new WheelToPage(box);
    return box;
}

}  // namespace

RoleBands::RoleBands(Hooks hooks, QWidget* parent) : QGroupBox("Roles and hand-offs", parent), _hooks(std::move(hooks)) {
    auto* lay = new QVBoxLayout(this);
    _run_usage = new QLabel("Run: no requests yet", this);
    lay->addWidget(_run_usage);
    for (const char* role_c : ROLES) {
        const std::string role = role_c;
        const BandText& t = band_texts().at(role);
        auto* head = new QHBoxLayout;
        auto* name = new QLabel(t.title, this);
        QFont bold = name->font();
        bold.setBold(true);
        name->setFont(bold);
        head->addWidget(name);
        if (role == "mission") {
            _tokens = new QLabel("Mission tokens: calculating\u2026", this);
            head->addWidget(_tokens);
        }
        head->addStretch(1);
        head->addWidget(new QLabel("agent:", this));
        auto* box = new QComboBox(this);
        box->setMinimumContentsLength(24);
        box->addItem(UNASSIGN);
        // activated fires on user choice only. Picking UNASSIGN blanks the box to index -1 and
        // tells the hook, so the entry itself is never left shown.
        connect(box, &QComboBox::activated, this, [this, role, box](int) {
            if (box->currentText() != UNASSIGN) return;
            box->setCurrentIndex(-1);
            if (_hooks.unassigned) _hooks.unassigned(role);
        });
        _agent[role] = box;
        head->addWidget(box);
        lay->addLayout(head);

        auto* title_row = new QHBoxLayout;
        title_row->addWidget(new QLabel(t.summary_title, this));
        title_row->addStretch(1);
        _usage[role] = new QLabel(this);
        title_row->addWidget(_usage[role]);
        auto* pop = new QPushButton(QString("Pop out ") + t.title, this);
        connect(pop, &QPushButton::clicked, this, [this, role] {
            if (_hooks.pop_out) _hooks.pop_out(role);
        });
        _pop[role] = pop;
        title_row->addWidget(pop);
        lay->addLayout(title_row);

        // Every role gets a summary box. Only Mission gets a row where summary, chat and files
        // share width 3:2:1.
        _summary[role] = mono_box(this, 9, t.lines);
        if (role != "mission") {
            lay->addWidget(_summary[role]);
            continue;
        }
        auto* row = new QHBoxLayout;
        row->addWidget(_summary[role], 3);
        auto* chat_col = new QVBoxLayout;
        chat_col->addWidget(new QLabel("talk to Mission", this));
        _chat = mono_box(this, 8, 4);
        chat_col->addWidget(_chat);
        auto* send_row = new QHBoxLayout;
        _entry = new QLineEdit(this);
        gui::attach_context_menu(_entry);
        auto* send = new QPushButton("Send", this);
        connect(_entry, &QLineEdit::returnPressed, this, [this] {
            if (_hooks.send) _hooks.send();
        });
        connect(send, &QPushButton::clicked, this, [this] {
            if (_hooks.send) _hooks.send();
        });
        send_row->addWidget(_entry, 1);
        send_row->addWidget(send);
        chat_col->addLayout(send_row);
        row->addLayout(chat_col, 2);
        auto* files_col = new QVBoxLayout;
        files_col->addWidget(new QLabel("project files (Mission context)", this));
        _files = new QListWidget(this);
        _files->setFixedHeight(_files->fontMetrics().height() * 4 + 12);
        new WheelToPage(_files);
        files_col->addWidget(_files);
        auto* file_buttons = new QHBoxLayout;
        auto* plus = new QPushButton("+ file", this);
        auto* minus = new QPushButton("\u2212", this);
        connect(plus, &QPushButton::clicked, this, [this] {
            if (_hooks.add_file) _hooks.add_file();
        });
        connect(minus, &QPushButton::clicked, this, [this] {
            // Deleting the item removes it from the list; files_changed fires only when something
            // was removed.
            if (QListWidgetItem* it = _files->currentItem()) {
                delete it;
                if (_hooks.files_changed) _hooks.files_changed();
            }
        });
        file_buttons->addWidget(plus);
        file_buttons->addWidget(minus);
        files_col->addLayout(file_buttons);
        row->addLayout(files_col, 1);
        lay->addLayout(row);
    }
}

void RoleBands::set_agent_names(const std::vector<std::string>& names) {
    for (auto& [role, box] : _agent) {
        const QString cur = box->currentText();
        // Blocks the box's signals while it is cleared and refilled, so listeners see no passing
        // index changes.
        QSignalBlocker block(box);
        box->clear();
        box->addItem(UNASSIGN);
        for (const auto& n : names) box->addItem(q(n));
        // A removed agent's name stays shown: the role keeps it until the user picks another.
        if (cur.isEmpty() || cur == UNASSIGN) box->setCurrentIndex(-1);
        else if (int i = box->findText(cur); i >= 0) box->setCurrentIndex(i);
        else {
            // Example: "alpha" was chosen but is no longer among the names, so it is appended and
            // kept selected.
            box->addItem(cur);
            box->setCurrentIndex(box->count() - 1);
        }
    }
}

std::string RoleBands::agent(const std::string& role) const {
    const QString t = _agent.at(role)->currentText();
    // An unassigned box at index -1 has empty text, so it also yields an empty string.
    return t == UNASSIGN ? std::string() : t.toStdString();
}

void RoleBands::set_agent(const std::string& role, const std::string& name) {
    QComboBox* box = _agent.at(role);
    if (name.empty()) {
        box->setCurrentIndex(-1);
        return;
    }
    int i = box->findText(q(name));
    // An unknown name is added so the role can show it.
    if (i < 0) {
        box->addItem(q(name));
        i = box->count() - 1;
    }
    box->setCurrentIndex(i);
}

namespace {
const QString ARRIVING_LINE = QString::fromUtf8("\u25b8 reply arriving\u2026\n");
}

void RoleBands::set_summary(const std::string& role, const std::string& text, bool to_top) {
    QPlainTextEdit* box = _summary.at(role);
    auto streamed = _streamed.find(role);
    if (streamed != _streamed.end() && streamed->second == text) {
        // The box shows this very text already, laid out piece by piece as it arrived: only the
        // arriving line goes, instead of laying out a long reply a second time.
        QTextCursor c(box->document());
        // Selects from the start to the arriving line's length in UTF-16 units, the unit of
        // document positions, and removes only that prefix.
        c.setPosition(ARRIVING_LINE.size(), QTextCursor::KeepAnchor);
        c.removeSelectedText();
    } else {
        box->setPlainText(q(text));
    }
    // Cleared so a later identical text is laid out afresh rather than trimmed again.
    _streamed.erase(role);
    if (to_top) box->verticalScrollBar()->setValue(0);
}

void RoleBands::stream_piece(const std::string& role, const std::string& text) {
    auto it = _summary.find(role);
    // Pieces for an unknown role are dropped.
    if (it == _summary.end()) return;
    QPlainTextEdit* box = it->second;
    // The first piece after end_stream, or ever, resets the box to the arriving line and starts a
    // new capture.
    if (!_streaming[role]) {
        _streaming[role] = true;
        _streamed[role].clear();
        box->setPlainText(ARRIVING_LINE);
    }
    _streamed[role] += text;
    QTextCursor c(box->document());
    c.movePosition(QTextCursor::End);
    c.insertText(q(text));
    // Each piece pulls the box to its bottom.
    box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
}

// Only the flag is cleared; _streamed stays so set_summary can recognize the finished text.
void RoleBands::end_stream(const std::string& role) { _streaming[role] = false; }

void RoleBands::set_usage(const std::string& role, const std::string& text) {
    // An unknown role is ignored here, while set_summary and summary throw for one.
    if (auto it = _usage.find(role); it != _usage.end()) it->second->setText(q(text));
}

void RoleBands::set_run_usage(const std::string& text) { _run_usage->setText(q("Run: " + text)); }

std::string RoleBands::summary(const std::string& role) const { return _summary.at(role)->toPlainText().toStdString(); }

void RoleBands::chat_line(const std::string& line) {
    QTextCursor c(_chat->document());
    c.movePosition(QTextCursor::End);
    c.insertText(q(line + "\n"));
    _chat->verticalScrollBar()->setValue(_chat->verticalScrollBar()->maximum());
}

std::vector<std::string> RoleBands::files() const {
    std::vector<std::string> out;
    for (int i = 0; i < _files->count(); ++i) out.push_back(_files->item(i)->text().toStdString());
    return out;
}

void RoleBands::set_files(const std::vector<std::string>& files) {
    _files->clear();
    // Goes through add_file, so duplicates are dropped: ["a","a","b"] lists two items.
    for (const auto& f : files) add_file(f);
}

bool RoleBands::add_file(const std::string& path) {
    // Exact, case-sensitive match on the whole path.
    if (!_files->findItems(q(path), Qt::MatchExactly).isEmpty()) return false;
    _files->addItem(q(path));
    return true;
}

}  // namespace tarvik::agents::ui
