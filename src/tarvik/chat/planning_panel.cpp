/*
 * Builds the group box that holds the plan text and its three actions: Draft, Load confirmed and
 * Confirm → Mission. Each button only forwards its click to the matching on_draft, on_load or
 * on_confirm callback. An unset callback makes the click do nothing, so the owner must assign
 * them. text() and set_text() read and replace the box contents.
 */
#include "tarvik/chat/planning_panel.hpp"

#include "gui/gui_helpers.hpp"
#include "gui/theme.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

namespace tarvik::shell {

PlanningPanel::PlanningPanel(QWidget* parent) : QGroupBox(QString::fromUtf8("Plan / canonical mission spec"), parent) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(4, 4, 4, 4);
    v->setSpacing(4);
    // Two rows: at the pane's usual width the three labels do not fit on one without clipping.
    auto* row = new QHBoxLayout;
    _draft = new QPushButton("Draft / update from discussion", this);
    _draft->setFlat(true);
    _load = new QPushButton("Load confirmed", this);
    _load->setFlat(true);
    _confirm = gui::accent_push_button(QString::fromUtf8("Confirm \xE2\x86\x92 Mission"), this);
    // A Minimum width lets a button grow but never shrink below its label. A Fixed height keeps
    // the rows from stretching vertically.
    for (QPushButton* b : {_draft, _load, _confirm}) b->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    row->addWidget(_draft);
    // The stretch holds Draft at the left edge of its own row.
    row->addStretch(1);
    v->addLayout(row);
    auto* confirm_row = new QHBoxLayout;
    confirm_row->addWidget(_load);
    confirm_row->addStretch(1);
    // Load sits at the left and Confirm at the right of the second row, with the stretch between
    // them.
    confirm_row->addWidget(_confirm);
    v->addLayout(confirm_row);
    _box = new QPlainTextEdit(this);
    _box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _box->setFont(gui::FONT());
    // The height is fixed at nine text lines plus 10 pixels; with a line spacing of 16 that is 154
    // pixels.
    _box->setFixedHeight(QFontMetrics(_box->font()).lineSpacing() * 9 + 10);
    gui::attach_context_menu(_box);
    v->addWidget(_box);

    connect(_draft, &QPushButton::clicked, this, [this] { if (on_draft) on_draft(); });
    connect(_load, &QPushButton::clicked, this, [this] { if (on_load) on_load(); });
    connect(_confirm, &QPushButton::clicked, this, [this] { if (on_confirm) on_confirm(); });
}

std::string PlanningPanel::text() const { return _box->toPlainText().toStdString(); }

void PlanningPanel::set_text(const std::string& text) {
    QTextCursor c(_box->document());
    // Replacing the text through a cursor makes it a single undoable edit, whereas setPlainText
    // would clear the box's undo history.
    c.select(QTextCursor::Document);
    c.insertText(QString::fromStdString(text));
}

}  // namespace tarvik::shell
