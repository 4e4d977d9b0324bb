// The New Project dialog: asks for a name and a location, writes the starter files, and
// hands the new folder (and whether a venv was asked for) to its owner. It stays open on a
// refused name or a failed write so the user can correct the input.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tarvik::shell {

class NewProjectDialog : public QDialog {
    Q_OBJECT
public:
    using CreatedCallback = std::function<void(const std::string& folder, bool make_venv)>;
    NewProjectDialog(QWidget* parent, CreatedCallback on_created);

    QLineEdit* name_entry() const { return _name; }
    QLineEdit* location_entry() const { return _location; }
    QCheckBox* venv_box() const { return _venv; }
    QPushButton* create_button() const { return _create; }

    // The "Create" action: validate, write, close, then hand over. false when the dialog stays.
    bool create();

private:
    void _browse();

    CreatedCallback _on_created;
    QLineEdit* _name;
    QLineEdit* _location;
    QCheckBox* _venv;
    QPushButton* _create;
};

}  // namespace tarvik::shell
