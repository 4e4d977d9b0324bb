// The home API settings: provider, endpoint, models, the name of the environment variable
// that holds the key, the reply token limit and the network time-out. It edits the main window's active
// configuration in place and saves it to ~/.tarvik_config.json. It never asks for a key and
// never shows one: beside the variable's name it only says whether that variable is set.
#pragma once

#include "common/json_io.hpp"

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace tarvik::shell {

class ApiSettingsDialog : public QDialog {
    Q_OBJECT
public:
    // cfg is the active configuration, shared with every LLM caller; it must outlive the
    // dialog. on_saved runs after a successful save.
    ApiSettingsDialog(QWidget* parent, common::Json& cfg, std::function<void()> on_saved);

    // Applies the edits to the active configuration and writes it. false when the dialog
    // stays open (no model, a time-out that is not a number of seconds above 0, or the file
    // could not be written).
    bool save();
    void choose_provider(const QString& name);
    void add_model_row(const QString& text = {});

    QComboBox* provider_box() const { return _provider; }
    QLineEdit* base_url_edit() const { return _base_url; }
    QLineEdit* key_env_edit() const { return _key_env; }
    QLabel* key_presence_label() const { return _key_presence; }
    QLineEdit* max_tokens_edit() const { return _max_tokens; }
    QLineEdit* timeout_edit() const { return _timeout; }
    QPushButton* add_model_button() const { return _add_model; }
    QPushButton* save_button() const { return _save; }
    std::vector<QLineEdit*> model_edits() const;
    // The "−" button of each model row, in row order.
    std::vector<QPushButton*> remove_buttons() const;

private:
    struct ModelRow {
        QWidget* row;
        QLineEdit* edit;
        QPushButton* remove;
    };
    void _remove_model_row(QWidget* row);
    void _update_rows();
    void _update_key_presence();

    common::Json& _cfg;
    std::function<void()> _on_saved;
    QComboBox* _provider = nullptr;
    QLineEdit* _base_url = nullptr;
    QVBoxLayout* _model_rows = nullptr;
    std::vector<ModelRow> _rows;
    QPushButton* _add_model = nullptr;
    QLineEdit* _key_env = nullptr;
    QLabel* _key_presence = nullptr;
    QLineEdit* _max_tokens = nullptr;
    QLineEdit* _timeout = nullptr;
    QPushButton* _save = nullptr;
};

}  // namespace tarvik::shell
