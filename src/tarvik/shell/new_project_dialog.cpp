/*
 * Builds a fixed-size modal form that asks for a project name, a parent location and whether a
 * venv is wanted. create() trims and checks the name, refuses a folder that already exists, and
 * writes the starter files through create_project_files. Only after accept() does it hand the new
 * folder and the checkbox state to the owner's callback. Return in either field runs create(), the
 * same as the Create button.
 */
#include "tarvik/shell/new_project_dialog.hpp"

#include "common/paths.hpp"
#include "common/text.hpp"
#include "gui/gui_helpers.hpp"
#include "tarvik/shell/project_lifecycle.hpp"
#include "gui/theme.hpp"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <filesystem>

namespace fs = std::filesystem;

namespace tarvik::shell {

NewProjectDialog::NewProjectDialog(QWidget* parent, CreatedCallback on_created)
    : QDialog(parent), _on_created(std::move(on_created)) {
    setWindowTitle("New Project");
    setModal(true);
    auto* grid = new QGridLayout(this);
    grid->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
    grid->setContentsMargins(14, 14, 14, 14);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);

    // Field widths are measured in widths of the digit "0": 32 for the name and 26 for the
    // location, each plus 12 pixels.
    const int ch = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    grid->addWidget(new QLabel("Project name", this), 0, 0);
    _name = new QLineEdit("my_project", this);
    _name->setFixedWidth(32 * ch + 12);
    gui::attach_context_menu(_name);
    grid->addWidget(_name, 0, 1, 1, 2);

    grid->addWidget(new QLabel("Location", this), 1, 0);
    _location = new QLineEdit(QString::fromStdString(common::home_dir()), this);
    _location->setFixedWidth(26 * ch + 12);
    gui::attach_context_menu(_location);
    grid->addWidget(_location, 1, 1);
    auto* browse = new QPushButton(QString::fromUtf8("…"), this);
    // None of the buttons is auto-default, so Enter in a field reaches create() only through
    // returnPressed.
    browse->setAutoDefault(false);
    grid->addWidget(browse, 1, 2);

    _venv = new QCheckBox("Create virtual environment (venv)", this);
    _venv->setChecked(true);
    grid->addWidget(_venv, 2, 0, 1, 3);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _create = new QPushButton("Create", this);
    _create->setAutoDefault(false);
    _create->setStyleSheet(QString("QPushButton { background: %1; color: white; padding: 4px 14px; border: none; }")
                               .arg(gui::theme_color("accent").name()));
    auto* cancel = new QPushButton("Cancel", this);
    cancel->setAutoDefault(false);
    buttons->addWidget(_create);
    buttons->addWidget(cancel);
    grid->addLayout(buttons, 3, 0, 1, 3);

    connect(browse, &QPushButton::clicked, this, [this] { _browse(); });
    connect(_create, &QPushButton::clicked, this, [this] { create(); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(_name, &QLineEdit::returnPressed, this, [this] { create(); });
    connect(_location, &QLineEdit::returnPressed, this, [this] { create(); });
    _name->setFocus();
}

void NewProjectDialog::_browse() {
    const QString dir = QFileDialog::getExistingDirectory(this, "Location", _location->text());
    if (!dir.isEmpty()) _location->setText(dir);
}

bool NewProjectDialog::create() {
    // Surrounding whitespace is trimmed, so a name of only spaces counts as empty.
    const std::string name = common::trim(_name->text().toStdString());
    if (name.empty()) {
        QMessageBox::warning(this, "Name", "Enter a project name.");
        return false;
    }
    // The new folder is the location joined with the name; for example, the default name gives
    // <location>/my_project.
    const std::string folder = (fs::path(_location->text().toStdString()) / name).string();
    std::error_code ec;
    // With the error-code overload, a check that fails reports the folder as absent, and creation
    // is then attempted.
    if (fs::exists(folder, ec)) {
        QMessageBox::warning(this, "Exists", "That folder already exists.");
        return false;
    }
    try {
        // Any exception keeps the dialog open and shows its message, so the user can correct the
        // input and retry.
        create_project_files(folder, name);
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Error", QString::fromStdString(e.what()));
        return false;
    }
    const bool venv = _venv->isChecked();
    // The dialog is closed before the owner's callback starts work on the new folder.
    accept();
    if (_on_created) _on_created(folder, venv);
    return true;
}

}  // namespace tarvik::shell
