// The question Confirm → Mission asks before it replaces a confirmed mission that differs from
// the plan box: the change as a unified diff (removed lines red, added lines green) and two
// answers, "Replace" and "Cancel". The dialog only asks; the caller writes or keeps the file.
#pragma once

#include <QDialog>

#include <string>

class QPlainTextEdit;
class QPushButton;

namespace tarvik::shell {

class MissionDiffDialog : public QDialog {
    Q_OBJECT
public:
    MissionDiffDialog(QWidget* parent, const std::string& diff);

    QPlainTextEdit* diff_view() const { return _view; }
    QPushButton* replace_button() const { return _replace; }

private:
    QPlainTextEdit* _view;
    QPushButton* _replace;
};

// True when the user chose to replace the confirmed mission with `proposed`; no question (and
// true) when there is no confirmed mission yet or the two differ only in surrounding blanks.
bool confirm_mission_replacement(QWidget* parent, const std::string& confirmed, const std::string& proposed);

}  // namespace tarvik::shell
