// The planning panel of the chat pane: the editable draft of the project's canonical mission
// specification with its three commands. The panel only holds the text and the buttons; what
// the buttons do (drafting needs the conversation, confirming needs the project) belongs to
// its owner through the three callbacks.
#pragma once

#include <QGroupBox>

#include <functional>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace tarvik::shell {

class PlanningPanel : public QGroupBox {
    Q_OBJECT
public:
    explicit PlanningPanel(QWidget* parent = nullptr);

    std::function<void()> on_draft;
    std::function<void()> on_load;
    std::function<void()> on_confirm;

    std::string text() const;
    // Replaces the box's content as one undoable edit.
    void set_text(const std::string& text);

    QPlainTextEdit* spec_box() const { return _box; }
    QPushButton* draft_button() const { return _draft; }
    QPushButton* load_button() const { return _load; }
    QPushButton* confirm_button() const { return _confirm; }

private:
    QPlainTextEdit* _box;
    QPushButton* _draft;
    QPushButton* _load;
    QPushButton* _confirm;
};

}  // namespace tarvik::shell
