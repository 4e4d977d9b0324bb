/*
 * A status bar showing the current editor's cursor position, encoding and line ending in three
 * permanent labels. show_editor moves its two signal connections to the new editor. _update
 * rewrites the labels on each cursor move, on the switch itself and when the editor is destroyed,
 * and clears them when no editor is shown.
 */
#include "tarvik/shell/status_bar.hpp"

#include "tarvik/editor/editor.hpp"
#include "gui/theme.hpp"

#include <QLabel>
#include <QTextBlock>

namespace tarvik::shell {

QString eol_name(const std::string& eol) {
    if (eol == "\r\n") return "CRLF";
    if (eol == "\r") return "CR";
    // Any other value, empty included, is shown as LF.
    return "LF";
}

EditorStatus::EditorStatus(QWidget* parent) : QStatusBar(parent) {
    setSizeGripEnabled(false);
    setFont(gui::ui_font(9));
    QPalette p = palette();
    p.setColor(QPalette::WindowText, gui::theme_color("panel_fg"));
    setPalette(p);
    for (QLabel** l : {&_pos, &_enc, &_eol}) {
        *l = new QLabel(this);
        (*l)->setContentsMargins(8, 0, 8, 0);
        addPermanentWidget(*l);
    }
    _update();
}

void EditorStatus::show_editor(Editor* editor) {
    // The old editor's connections are dropped first, so a previous tab's cursor moves or
    // destruction cannot overwrite the labels.
    disconnect(_cursor);
    disconnect(_gone);
    _editor = editor;
    if (editor) {
        _cursor = connect(editor, &QPlainTextEdit::cursorPositionChanged, this, [this] { _update(); });
        _gone = connect(editor, &QObject::destroyed, this, [this] {
            // Clearing the pointer keeps _update from reading an editor that is being destroyed.
            _editor = nullptr;
            _update();
        });
    }
    _update();
}

void EditorStatus::_update() {
    if (!_editor) {
        for (QLabel* l : {_pos, _enc, _eol}) l->clear();
        return;
    }
    const QTextCursor c = _editor->textCursor();
    // Columns count characters from 1, as the line numbers do.
    _pos->setText(QString("Ln %1, Col %2").arg(c.blockNumber() + 1).arg(c.positionInBlock() + 1));
    _enc->setText("UTF-8");
    _eol->setText(eol_name(_editor->eol));
}

QString EditorStatus::position_text() const { return _pos->text(); }
QString EditorStatus::encoding_text() const { return _enc->text(); }
QString EditorStatus::eol_text() const { return _eol->text(); }

}  // namespace tarvik::shell
