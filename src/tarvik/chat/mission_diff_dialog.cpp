/*
 * Asks before a confirmed mission is replaced. confirm_mission_replacement trims both texts and
 * answers true without asking when there is no confirmed mission yet or nothing changed. Otherwise
 * it builds a diff with agents::mission_diff and shows it in a modal MissionDiffDialog. The
 * constructor only lays out and colours that diff and wires the buttons, so the caller decides
 * what happens to the file.
 */
#include "tarvik/chat/mission_diff_dialog.hpp"

#include "agents/mission_spec.hpp"
#include "common/text.hpp"
#include "gui/gui_helpers.hpp"
#include "gui/theme.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

namespace tarvik::shell {

MissionDiffDialog::MissionDiffDialog(QWidget* parent, const std::string& diff) : QDialog(parent) {
    setWindowTitle("Replace the confirmed mission?");
    auto* v = new QVBoxLayout(this);
    auto* text = new QLabel(
        "Confirm \xE2\x86\x92 Mission replaces agents/instructions_mission.md, the mission Build and Verify work "
        "from. Lines marked \xE2\x88\x92 leave it, lines marked + come in:",
        this);
    text->setWordWrap(true);
    v->addWidget(text);
    _view = new QPlainTextEdit(this);
    _view->setReadOnly(true);
    _view->setLineWrapMode(QPlainTextEdit::NoWrap);
    _view->setFont(gui::FONT());
    _view->setPlainText(QString::fromStdString(diff));
    gui::attach_context_menu(_view, true);
    // Colour by the line's first character, as diffs are read everywhere else.
    for (QTextBlock b = _view->document()->firstBlock(); b.isValid(); b = b.next()) {
        const QString line = b.text();
        QColor colour;
        // Lines starting with "+++" or "---" are the diff's file headers, not changes, so they
        // stay uncoloured even though they begin with + or -.
        if (line.startsWith("+") && !line.startsWith("+++")) colour = gui::theme_color("str");
        else if (line.startsWith("-") && !line.startsWith("---")) colour = gui::theme_color("err");
        else if (line.startsWith("@@")) colour = gui::theme_color("accent");
        // Context lines match no prefix, so colour stays invalid and they keep the view's default
        // format.
        if (!colour.isValid()) continue;
        QTextCursor c(b);
        // The cursor spans exactly this block, so the merged foreground touches only this line and
        // leaves the font alone.
        c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        QTextCharFormat f;
        f.setForeground(colour);
        c.mergeCharFormat(f);
    }
    v->addWidget(_view, 1);
    auto* buttons = new QDialogButtonBox(this);
    // AcceptRole makes this button emit accepted(), which is wired to accept(), so exec() returns
    // Accepted only for Replace.
    _replace = buttons->addButton("Replace", QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    v->addWidget(buttons);
    resize(640, 420);
}

bool confirm_mission_replacement(QWidget* parent, const std::string& confirmed, const std::string& proposed) {
    const std::string before = common::trim(confirmed);
    const std::string after = common::trim(proposed);
    // Example: confirmed "  Goal\n" and proposed "Goal" both trim to "Goal", so the answer is true
    // with no dialog.
    if (before.empty() || before == after) return true;
    // After trimming, one line feed is added back so both sides end the same way.
    MissionDiffDialog dialog(parent, agents::mission_diff(before + "\n", after + "\n"));
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace tarvik::shell
