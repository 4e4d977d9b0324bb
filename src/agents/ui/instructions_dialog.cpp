/*
 * A free-standing window that edits the project's mission file and saves it through the shared
 * mission writer. The constructor loads the file into the editor when it can be read.
 * insert_from_chat pastes text taken from the host's chat callback at the cursor. save hands the
 * whole editor text to write_mission_spec and shows either "saved" or the exception's message,
 * calling the host's saved callback only after a write succeeded.
 */
#include "agents/ui/instructions_dialog.hpp"

#include "agents/evolution.hpp"
#include "agents/mission_spec.hpp"
#include "agents/orchestrator.hpp"
#include "agents/spec_store.hpp"
#include "common/atomic_file.hpp"
#include "common/diff.hpp"
#include "common/text.hpp"
#include "gui/gui_helpers.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::agents::ui {

InstructionsDialog::InstructionsDialog(QWidget* parent, const std::string& project_dir, std::function<common::Json()> chat,
                                       std::function<void(const std::string&)> saved)
    : QWidget(parent, Qt::Window), _dir(project_dir), _chat(std::move(chat)), _saved(std::move(saved)) {
    // The widget deletes itself when closed, so a host must not use its pointer after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Instructions Setup");
    resize(640, 480);
    auto* lay = new QVBoxLayout(this);
    lay->addWidget(new QLabel("Mission instructions \u2014 written to agents/instructions_mission.md", this));
    _editor = new QPlainTextEdit(this);
    _editor->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    _editor->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    gui::attach_context_menu(_editor);
    // An absent or unreadable file leaves the editor empty rather than failing.
    if (auto text = common::read_text_file(mission_spec_path(_dir))) _editor->setPlainText(QString::fromStdString(*text));
    lay->addWidget(_editor, 1);
    auto* row = new QHBoxLayout;
    auto* insert = new QPushButton("Insert from Chat", this);
    insert->setFlat(true);
    connect(insert, &QPushButton::clicked, this, [this] { insert_from_chat(); });
    row->addWidget(insert);
    _status = new QLabel(this);
    row->addWidget(_status, 1);
    auto* save_btn = new QPushButton("Save", this);
    save_btn->setStyleSheet("background: #3574f0; color: white;");
    connect(save_btn, &QPushButton::clicked, this, [this] { save(); });
    row->addWidget(save_btn);
    lay->addLayout(row);
}

void InstructionsDialog::insert_from_chat() {
    // A missing chat callback behaves like an empty conversation.
    const common::Json conv = _chat ? _chat() : common::Json::array();
    if (!conv.is_array() || conv.empty()) {
        _status->setText("chat is empty \u2014 nothing to insert");
        return;
    }
    std::string taken;
    // Walks from the end, so the newest assistant message wins and the search stops at it.
    for (auto it = conv.rbegin(); it != conv.rend(); ++it)
        if (it->is_object() && as_text(it->value("role", common::Json())) == "assistant") {
            taken = as_text(it->value("content", common::Json()));
            break;
        }
    // The fallback applies when there is no assistant message or the newest one is empty: the
    // whole conversation becomes "role: content" blocks separated by blank lines.
    if (taken.empty()) {
        std::vector<std::string> parts;
        for (const auto& m : conv)
            parts.push_back(as_text(m.value("role", common::Json())) + ": " + as_text(m.value("content", common::Json())));
        taken = common::join(parts, "\n\n");
    }
    // Trailing whitespace is cut and exactly one line feed added; the text goes in at the editor's
    // cursor.
    _editor->textCursor().insertText(QString::fromStdString(common::trim_right(taken) + "\n"));
    _status->setText("inserted from chat");
}

bool InstructionsDialog::save() {
    // The path is computed before writing so the saved callback gets the same file that was
    // written.
    const std::string path = mission_spec_path(_dir);
    try {
        // The shared mission writer: the same file form and the same evolution trail as the
        // planning panel's confirm, under this dialog's own name.
        write_mission_spec(_dir, _editor->toPlainText().toStdString(),
                           MissionChange{"user/instructions", "mission specification updated from Instructions Setup",
                                         "saved mission editor", "user"});
    } catch (const std::exception& e) {
        // The editor keeps its text after a failure, so the user can save again without losing
        // edits.
        _status->setText(QString::fromStdString(std::string("save failed: ") + e.what()));
        return false;
    }
    _status->setText("saved");
    if (_saved) _saved(path);
    return true;
}

}  // namespace tarvik::agents::ui
