#include "tarvik/shell/api_settings_dialog.hpp"

#include "common/llm_client.hpp"
#include "common/text.hpp"
#include "gui/gui_helpers.hpp"
#include "gui/theme.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>
#include <optional>

namespace tarvik::shell {

namespace {

QLineEdit* entry(QWidget* parent, int chars) {
    auto* e = new QLineEdit(parent);
    e->setFixedWidth(e->fontMetrics().averageCharWidth() * chars + 12);
    gui::attach_context_menu(e, false);
    return e;
}

// The way Python's int() reads a field: optional blanks and sign around decimal digits.
std::optional<int> whole_number(const QString& text) {
    static const QRegularExpression re(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
    if (!re.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

}  // namespace

ApiSettingsDialog::ApiSettingsDialog(QWidget* parent, common::Json& cfg, std::function<void()> on_saved)
    : QDialog(parent), _cfg(cfg), _on_saved(std::move(on_saved)) {
    setWindowTitle("API Settings");
    setModal(false);

    auto* grid = new QGridLayout(this);
    grid->setSizeConstraint(QLayout::SetFixedSize);  // not resizable
    int row = 0;
    auto label = [&](const char* text) {
        grid->addWidget(new QLabel(text, this), row, 0, Qt::AlignLeft | Qt::AlignTop);
    };

    label("Provider");
    _provider = new QComboBox(this);
    _provider->setEditable(false);
    for (const auto& p : common::PROVIDER_PRESETS) _provider->addItem(QString::fromStdString(p.name));
    _provider->setMinimumContentsLength(30);
    _provider->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    grid->addWidget(_provider, row++, 1, Qt::AlignLeft);

    label("Base URL");
    _base_url = entry(this, 46);
    grid->addWidget(_base_url, row++, 1, Qt::AlignLeft);

    label("Model(s)");
    auto* models = new QWidget(this);
    auto* mv = new QVBoxLayout(models);
    mv->setContentsMargins(0, 0, 0, 0);
    _model_rows = new QVBoxLayout;
    mv->addLayout(_model_rows);
    _add_model = new QPushButton("+ model", models);
    _add_model->setFlat(true);
    connect(_add_model, &QPushButton::clicked, this, [this] { add_model_row(); });
    mv->addWidget(_add_model, 0, Qt::AlignLeft);
    grid->addWidget(models, row++, 1, Qt::AlignLeft);

    label("API key env name");
    auto* key_row = new QHBoxLayout;
    _key_env = entry(this, 46);
    key_row->addWidget(_key_env);
    _key_presence = new QLabel(this);
    key_row->addWidget(_key_presence);
    grid->addLayout(key_row, row++, 1, Qt::AlignLeft);
    connect(_key_env, &QLineEdit::textChanged, this, [this] { _update_key_presence(); });

    label("Max tokens");
    _max_tokens = entry(this, 46);
    grid->addWidget(_max_tokens, row++, 1, Qt::AlignLeft);

    label("Time-out (s)");
    _timeout = entry(this, 46);
    _timeout->setToolTip("Seconds one request may go without an answer before it fails");
    grid->addWidget(_timeout, row++, 1, Qt::AlignLeft);

    auto* note = new QLabel(
        "Home settings for chat and the agents (custom = any OpenAI-compatible endpoint,\n"
        "e.g. a local llama-server). Extra models share this key/URL and appear in the\n"
        "Agents tab model dropdowns, so agents can run different models concurrently.",
        this);
    note->setAlignment(Qt::AlignLeft);
    QPalette np = note->palette();
    np.setColor(QPalette::WindowText, QColor("#888888"));
    note->setPalette(np);
    grid->addWidget(note, row++, 1, Qt::AlignLeft);

    _save = gui::accent_button("Save", this);
    connect(_save, &QPushButton::clicked, this, [this] { save(); });
    grid->addWidget(_save, row++, 1, Qt::AlignRight);

    // The dialog's own copies of the values, from the active configuration.
    const std::string provider = common::json_str(cfg, "provider", "anthropic");
    const int pi = _provider->findText(QString::fromStdString(provider));
    if (pi >= 0) {
        _provider->setCurrentIndex(pi);
    } else {
        // A provider of the user's own naming stays as it is.
        _provider->addItem(QString::fromStdString(provider));
        _provider->setCurrentIndex(_provider->count() - 1);
    }
    _base_url->setText(QString::fromStdString(common::json_str(cfg, "base_url")));
    std::vector<std::string> model_list;
    if (cfg.contains("models") && cfg["models"].is_array()) {
        for (const auto& m : cfg["models"])
            if (m.is_string() && !m.get<std::string>().empty()) model_list.push_back(m.get<std::string>());
    }
    if (model_list.empty()) model_list.push_back(common::json_str(cfg, "model"));
    for (const auto& m : model_list) add_model_row(QString::fromStdString(m));
    _key_env->setText(QString::fromStdString(common::json_str(cfg, "api_key_env")));
    const bool has_tokens = cfg.contains("max_tokens") && cfg["max_tokens"].is_number_integer();
    _max_tokens->setText(QString::number(has_tokens ? cfg["max_tokens"].get<long long>() : common::DEFAULT_MAX_TOKENS));
    const bool has_timeout = cfg.contains("timeout") && cfg["timeout"].is_number() && cfg["timeout"].get<double>() > 0;
    _timeout->setText(QString::number(has_timeout ? cfg["timeout"].get<double>() : common::DEFAULT_TIMEOUT_SECS));
    _update_key_presence();

    // Connected last, so that filling the fields does not apply a preset over them.
    connect(_provider, &QComboBox::activated, this, [this](int i) { choose_provider(_provider->itemText(i)); });
}

void ApiSettingsDialog::add_model_row(const QString& text) {
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* edit = entry(row, 40);
    edit->setText(text);
    auto* remove = new QPushButton(QString::fromUtf8("−"), row);
    remove->setFixedWidth(remove->fontMetrics().horizontalAdvance("MM") + 8);
    connect(remove, &QPushButton::clicked, this, [this, row] { _remove_model_row(row); });
    h->addWidget(edit);
    h->addWidget(remove);
    _model_rows->addWidget(row);
    _rows.push_back({row, edit, remove});
    _update_rows();
}

void ApiSettingsDialog::_remove_model_row(QWidget* row) {
    if (_rows.size() <= 1) return;
    for (auto it = _rows.begin(); it != _rows.end(); ++it) {
        if (it->row == row) {
            _rows.erase(it);
            break;
        }
    }
    row->hide();
    row->deleteLater();
    _update_rows();
}

void ApiSettingsDialog::_update_rows() {
    for (const ModelRow& r : _rows) r.remove->setVisible(_rows.size() > 1);
}

void ApiSettingsDialog::_update_key_presence() {
    // Whether the variable is there, never what it holds.
    const std::string name = common::trim(_key_env->text().toStdString());
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (name.empty()) _key_presence->setText("no key variable");
    else if (value && *value) _key_presence->setText("set in the environment");
    else _key_presence->setText("not set in the environment");
}

std::vector<QLineEdit*> ApiSettingsDialog::model_edits() const {
    std::vector<QLineEdit*> out;
    for (const ModelRow& r : _rows) out.push_back(r.edit);
    return out;
}

std::vector<QPushButton*> ApiSettingsDialog::remove_buttons() const {
    std::vector<QPushButton*> out;
    for (const ModelRow& r : _rows) out.push_back(r.remove);
    return out;
}

void ApiSettingsDialog::choose_provider(const QString& name) {
    const common::ProviderPreset* preset = common::find_preset(name.toStdString());
    if (!preset) return;
    _provider->setCurrentIndex(_provider->findText(name));
    if (!preset->base_url.empty()) _base_url->setText(QString::fromStdString(preset->base_url));
    if (!preset->model.empty() && !_rows.empty()) _rows.front().edit->setText(QString::fromStdString(preset->model));
    _key_env->setText(QString::fromStdString(preset->api_key_env));
}

bool ApiSettingsDialog::save() {
    common::Json models = common::Json::array();
    for (const ModelRow& r : _rows) {
        const std::string m = common::trim(r.edit->text().toStdString());
        if (!m.empty()) models.push_back(m);
    }
    if (models.empty()) {
        QMessageBox::critical(this, "Model required", "Add at least one model.");
        return false;
    }
    const int max_tokens = whole_number(_max_tokens->text()).value_or(common::DEFAULT_MAX_TOKENS);
    bool is_number = false;
    const double timeout = _timeout->text().trimmed().toDouble(&is_number);
    if (!is_number || !std::isfinite(timeout) || timeout <= 0) {
        QMessageBox::critical(this, "Time-out", "The time-out must be a number of seconds above 0.");
        return false;
    }

    _cfg["provider"] = _provider->currentText().toStdString();
    _cfg["base_url"] = common::trim(_base_url->text().toStdString());
    _cfg["model"] = models.front();
    _cfg["models"] = models;
    _cfg["api_key_env"] = common::trim(_key_env->text().toStdString());
    _cfg["max_tokens"] = max_tokens;
    if (timeout == std::floor(timeout) && timeout <= 1e9) _cfg["timeout"] = static_cast<long long>(timeout);
    else _cfg["timeout"] = timeout;
    for (const char* legacy : {"api_key", "key_ref", "keys"}) _cfg.erase(legacy);

    if (!common::save_api_config(_cfg)) {
        // The new values stay in effect for this run; only the file could not follow.
        QMessageBox::critical(this, "Save failed", "Could not persist API settings.");
        return false;
    }
    if (_on_saved) _on_saved();
    close();
    return true;
}

}  // namespace tarvik::shell
