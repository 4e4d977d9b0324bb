// The status bar under the main window: where the cursor of the current editor is, and the
// file's encoding and line-end style.
#pragma once

#include <QMetaObject>
#include <QStatusBar>

class QLabel;

namespace tarvik::shell {

class Editor;

class EditorStatus : public QStatusBar {
    Q_OBJECT
public:
    explicit EditorStatus(QWidget* parent = nullptr);

    // Follows this editor's cursor from now on; null clears the fields.
    void show_editor(Editor* editor);

    // The texts shown, for tests: "Ln 3, Col 7", "UTF-8", "LF".
    QString position_text() const;
    QString encoding_text() const;
    QString eol_text() const;

private:
    void _update();

    Editor* _editor = nullptr;
    QMetaObject::Connection _cursor, _gone;
    QLabel* _pos = nullptr;
    QLabel* _enc = nullptr;
    QLabel* _eol = nullptr;
};

// "LF", "CRLF" or "CR" for a line end.
QString eol_name(const std::string& eol);

}  // namespace tarvik::shell
