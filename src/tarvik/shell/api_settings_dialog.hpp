// The home API settings: provider, endpoint, models, the name of the environment variable
// that holds the key, the reply token limit, the time-out, reply deadline and retries, the price
// table and the chat's token warning; "Test connection" sends one tiny request with the values as edited. It edits the main window's active
// configuration in place and saves it to ~/.tarvik_config.json. It never asks for a key and
// never shows one: beside the variable's name it only says whether that variable is set.
#pragma once

#include "common/json_io.hpp"
#include "gui/connection_test.hpp"

#include <QDialog>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace tarvik::common {
class LlmCall;
}

namespace tarvik::shell {

class ApiSettingsDialog : public QDialog {
    Q_OBJECT
public:
    // cfg is the active configuration, shared with every LLM caller; it must outlive the
    // dialog. on_saved runs after a successful save.
    ApiSettingsDialog(QWidget* parent, common::Json& cfg, std::function<void()> on_saved);

    // Applies the edits to the active configuration and writes it. false when the dialog
    // stays open (no model, or the file could not be written).
    bool save();
    void choose_provider(const QString& name);
    void add_model_row(const QString& text = {});

    QComboBox* provider_box() const { return _provider; }
    QLineEdit* base_url_edit() const { return _base_url; }
    QLineEdit* key_env_edit() const { return _key_env; }
    QLabel* key_presence_label() const { return _key_presence; }
    QLineEdit* max_tokens_edit() const { return _max_tokens; }
    QLineEdit* timeout_edit() const { return _timeout; }
    QLineEdit* deadline_edit() const { return _deadline; }
    QLineEdit* tries_edit() const { return _tries; }
    QLineEdit* longest_wait_edit() const { return _longest_wait; }
    QLineEdit* chat_warning_edit() const { return _chat_warn; }
    QPlainTextEdit* prices_edit() const { return _prices; }
    QPushButton* test_button() const { return _test->button(); }
    QLabel* test_result_label() const { return _test->report(); }
    // The provider name of the chosen entry (the box may show a longer label).
    std::string provider() const;
    // Starts the connection test with the values as they stand in the dialog.
    void test_connection();

    // "model: input output [cache_read cache_write]" lines as a price table, or the first
    // line that is not usable, with why.
    static std::optional<common::Json> parse_prices(const std::string& text, std::string* error);
    static std::string prices_text(const common::Json& prices);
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
    // The dialog's values over the active configuration; nullopt (after a message) when a
    // field is not usable.
    std::optional<common::Json> _edited();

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
    QLineEdit* _deadline = nullptr;
    QLineEdit* _tries = nullptr;
    QLineEdit* _longest_wait = nullptr;
    QLineEdit* _chat_warn = nullptr;
    QPlainTextEdit* _prices = nullptr;
    gui::ConnectionTest* _test = nullptr;
    QPushButton* _save = nullptr;
};

}  // namespace tarvik::shell
