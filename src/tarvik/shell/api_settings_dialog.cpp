/*
 * Shows a non-modal dialog for editing the API configuration: provider, base URL, a list of model
 * rows, key variable name, token, time and retry limits, chat warning and a price table. The
 * constructor builds the grid and fills every field from the given configuration, connecting the
 * provider choice last. _edited validates all fields into a modified copy of that configuration or
 * shows an error box and returns nothing. Both save and the connection test go through it, and
 * both confirm the typed endpoint for the process. save then writes the copy into the referenced
 * configuration, persists it, calls on_saved and closes.
 */
#include "tarvik/shell/api_settings_dialog.hpp"

#include "common/endpoint_trust.hpp"
#include "common/llm_client.hpp"
#include "common/llm_retry.hpp"
#include "common/text.hpp"
#include "gui/connection_test.hpp"
#include "gui/gui_helpers.hpp"
#include "gui/theme.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace tarvik::shell {

namespace {

QLineEdit* entry(QWidget* parent, int chars) {
    auto* e = new QLineEdit(parent);
    // The width fits roughly `chars` average characters plus a 12-pixel margin, so fields keep a
    // fixed size whatever they hold.
    e->setFixedWidth(e->fontMetrics().averageCharWidth() * chars + 12);
    gui::attach_context_menu(e, false);
    return e;
}

// The way Python's int() reads a field: optional blanks and sign around decimal digits.
std::optional<int> whole_number(const QString& text) {
    // The pattern refuses "1.5", "1e3" and empty text; toInt can still fail on a value too large
    // for an int, which also gives nullopt.
    static const QRegularExpression re(QStringLiteral("^\\s*[+-]?\\d+\\s*$"));
    if (!re.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

// A plain decimal number as typed (C locale, so that "0.5" reads the same everywhere).
std::optional<double> decimal(const QString& text) {
    bool ok = false;
    const double v = QLocale::c().toDouble(text.trimmed(), &ok);
    // A value that is not finite is refused like unreadable text, so only ordinary numbers reach
    // the range checks.
    if (!ok || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string number_text(double v) {
    std::ostringstream out;
    // The stream's default precision of six significant digits writes 0.5 as "0.5", 3000 as "3000"
    // and 1234567 as "1.23457e+06".
    out << v;
    return out.str();
}

}  // namespace

std::optional<common::Json> ApiSettingsDialog::parse_prices(const std::string& text, std::string* error) {
    common::Json table = common::Json::object();
    // n counts every line, blank and comment lines included, so an error names the line as the
    // user sees it.
    int n = 0;
    for (const std::string& raw : common::split_lines(text)) {
        ++n;
        const std::string line = common::trim(raw);
        if (line.empty() || line[0] == '#') continue;
        // The last colon splits name from prices, so a model name with colons works: "org:model: 3
        // 15" gives the name "org:model" with input 3 and output 15.
        const auto colon = line.rfind(':');
        auto fail = [&](const std::string& why) -> std::optional<common::Json> {
            if (error) *error = "line " + std::to_string(n) + " (" + line + "): " + why;
            return std::nullopt;
        };
        if (colon == std::string::npos || common::trim(line.substr(0, colon)).empty())
            return fail("write it as \"model: input output [cache_read cache_write]\"");
        std::istringstream fields(line.substr(colon + 1));
        std::vector<double> rates;
        std::string word;
        while (fields >> word) {
            auto v = decimal(QString::fromStdString(word));
            // Negative numbers and words such as "abc" stop parsing at once; only the first error
            // is reported.
            if (!v || *v < 0) return fail("'" + word + "' is not a price (a number of at least 0)");
            rates.push_back(*v);
        }
        // Exactly two or four prices are accepted; three, for example, is refused.
        if (rates.size() != 2 && rates.size() != 4)
            return fail("give the input and output price, and optionally the cache read and write prices");
        common::Json entry{{"input", rates[0]}, {"output", rates[1]}};
        if (rates.size() == 4) {
            entry["cache_read"] = rates[2];
            entry["cache_write"] = rates[3];
        }
        // A later line with the same model name replaces the earlier entry.
        table[common::trim(line.substr(0, colon))] = entry;
    }
    return table;
}

std::string ApiSettingsDialog::prices_text(const common::Json& prices) {
    std::string out;
    if (!prices.is_object()) return out;
    for (auto it = prices.begin(); it != prices.end(); ++it) {
        auto price = common::parse_price(it.value());
        if (!price) continue;  // an unusable hand-edited entry is dropped on the next save
        out += it.key() + ": " + number_text(price->input) + " " + number_text(price->output);
        // When either cache price exists both are written, the missing one filled with the input
        // price: input 3, output 15, cache_read 0.3 and no cache_write become "m: 3 15 0.3 3".
        if (price->cache_read || price->cache_write)
            out += " " + number_text(price->cache_read.value_or(price->input)) + " " +
                   number_text(price->cache_write.value_or(price->input));
        out += "\n";
    }
    return out;
}

static void trust_typed(const common::Json& cfg) {
    // What the user typed here is the user's word, saved or not: the key may go to this endpoint.
    const std::string key_env = common::json_str(cfg, "api_key_env");
    // Without a key variable name nothing is confirmed, since there is no key to send.
    if (!key_env.empty()) common::confirm_endpoint_for_process(common::json_str(cfg, "base_url"), key_env);
}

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
    // The local preset shows its longer label; every entry carries the provider's name as data.
    for (const auto& p : common::PROVIDER_PRESETS)
        _provider->addItem(QString::fromStdString(p.name == "local" ? p.label : p.name), QString::fromStdString(p.name));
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
    auto* timeout_row = new QHBoxLayout;
    _timeout = entry(this, 10);
    timeout_row->addWidget(_timeout);
    timeout_row->addWidget(new QLabel("reply deadline (s)", this));
    _deadline = entry(this, 8);
    timeout_row->addWidget(_deadline);
    grid->addLayout(timeout_row, row++, 1, Qt::AlignLeft);

    label("Tries");
    auto* retry_row = new QHBoxLayout;
    _tries = entry(this, 6);
    retry_row->addWidget(_tries);
    retry_row->addWidget(new QLabel("longest wait (s)", this));
    _longest_wait = entry(this, 8);
    retry_row->addWidget(_longest_wait);
    grid->addLayout(retry_row, row++, 1, Qt::AlignLeft);

    label("Chat warning (tokens)");
    _chat_warn = entry(this, 12);
    grid->addWidget(_chat_warn, row++, 1, Qt::AlignLeft);

    label("Prices (USD per\nmillion tokens)");
    _prices = new QPlainTextEdit(this);
    _prices->setPlaceholderText("model: input output [cache_read cache_write]");
    // Sizes taken from the max-tokens field line the price box up with the single-line entries.
    _prices->setFixedWidth(_max_tokens->width());
    _prices->setFixedHeight(_prices->fontMetrics().lineSpacing() * 4 + 12);
    gui::attach_context_menu(_prices);
    grid->addWidget(_prices, row++, 1, Qt::AlignLeft);

    _test = new gui::ConnectionTest(
        [this]() -> std::optional<common::Json> {
            // Validation runs with the same error boxes as Save, and the endpoint is confirmed
            // before the test sends anything.
            auto cfg = _edited();
            if (cfg) trust_typed(*cfg);
            return cfg;
        },
        this);
    // The report is narrowed so the button plus report take the same width as the max-tokens
    // field, with an 8-pixel gap.
    _test->set_report_width(_max_tokens->width() - _test->button()->sizeHint().width() - 8);
    grid->addWidget(_test, row++, 1, Qt::AlignLeft);

    auto* note = new QLabel(
        "Home settings for chat and the agents (OpenAI-compatible (local) = a model server of\n"
        "your own such as llama.cpp, Ollama, LM Studio or vLLM: no key needed). Extra models\n"
        "share this key/URL and appear in the Agents tab model dropdowns. Busy providers are\n"
        "tried again up to Tries times; a model without a price shows its tokens only. The\n"
        "time-out bounds each silence, the reply deadline a whole request.",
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
    // A configuration without a provider falls back to the built-in default name given here.
    const int pi = _provider->findData(QString::fromStdString(provider));
    if (pi >= 0) {
        _provider->setCurrentIndex(pi);
    } else {
        // A provider of the user's own naming stays as it is.
        _provider->addItem(QString::fromStdString(provider), QString::fromStdString(provider));
        _provider->setCurrentIndex(_provider->count() - 1);
    }
    _base_url->setText(QString::fromStdString(common::json_str(cfg, "base_url")));
    std::vector<std::string> model_list;
    if (cfg.contains("models") && cfg["models"].is_array()) {
        for (const auto& m : cfg["models"])
            if (m.is_string() && !m.get<std::string>().empty()) model_list.push_back(m.get<std::string>());
    }
    // With no usable "models" list the single "model" value is shown, even an empty one, so the
    // dialog always starts with at least one row.
    if (model_list.empty()) model_list.push_back(common::json_str(cfg, "model"));
    for (const auto& m : model_list) add_model_row(QString::fromStdString(m));
    _key_env->setText(QString::fromStdString(common::json_str(cfg, "api_key_env")));
    const bool has_tokens = cfg.contains("max_tokens") && cfg["max_tokens"].is_number_integer();
    // A max_tokens that is missing or not an integer shows the default instead.
    _max_tokens->setText(QString::number(has_tokens ? cfg["max_tokens"].get<long long>() : common::DEFAULT_MAX_TOKENS));
    const double timeout = cfg.contains("timeout") && cfg["timeout"].is_number() ? cfg["timeout"].get<double>()
                                                                                  : common::DEFAULT_TIMEOUT_SECS;
    _timeout->setText(QString::fromStdString(number_text(timeout)));
    // A deadline that is missing, not a number, or not above 0 shows the default instead.
    const double deadline = cfg.contains("reply_deadline") && cfg["reply_deadline"].is_number() &&
                                    cfg["reply_deadline"].get<double>() > 0
                                ? cfg["reply_deadline"].get<double>()
                                : common::DEFAULT_REPLY_DEADLINE_SECS;
    _deadline->setText(QString::fromStdString(number_text(deadline)));
    const common::RetryPolicy policy = common::RetryPolicy::from_config(cfg);
    _tries->setText(QString::number(policy.tries));
    // The policy's longest wait is in milliseconds and is shown as seconds: 30000 ms appears as
    // "30", 1500 ms as "1.5".
    _longest_wait->setText(QString::fromStdString(number_text(static_cast<double>(policy.longest_wait.count()) / 1000.0)));
    // The chat warning field stays empty when the configuration yields no token count.
    if (auto warn = common::token_count(cfg, "chat_warn_tokens")) _chat_warn->setText(QString::number(*warn));
    _prices->setPlainText(QString::fromStdString(prices_text(cfg.contains("prices") ? cfg["prices"] : common::Json())));
    _update_key_presence();

    // Connected last, so that filling the fields does not apply a preset over them.
    connect(_provider, &QComboBox::activated, this,
            [this](int i) { choose_provider(_provider->itemData(i).toString()); });
}

std::string ApiSettingsDialog::provider() const {
    const QVariant data = _provider->currentData();
    // An entry without data falls back to its shown text.
    return (data.isValid() ? data.toString() : _provider->currentText()).toStdString();
}

void ApiSettingsDialog::add_model_row(const QString& text) {
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    auto* edit = entry(row, 40);
    edit->setText(text);
    auto* remove = new QPushButton(QString::fromUtf8("−"), row);
    remove->setFixedWidth(remove->fontMetrics().horizontalAdvance("MM") + 8);
    // The row pointer, not a position, is captured, because positions shift as other rows are
    // removed.
    connect(remove, &QPushButton::clicked, this, [this, row] { _remove_model_row(row); });
    h->addWidget(edit);
    h->addWidget(remove);
    _model_rows->addWidget(row);
    _rows.push_back({row, edit, remove});
    _update_rows();
}

void ApiSettingsDialog::_remove_model_row(QWidget* row) {
    // The last remaining row is never removed, so at least one model row always exists.
    if (_rows.size() <= 1) return;
    for (auto it = _rows.begin(); it != _rows.end(); ++it) {
        if (it->row == row) {
            _rows.erase(it);
            break;
        }
    }
    row->hide();
    // Hidden at once but deleted only once control returns to the event loop, since the clicked
    // signal comes from a button inside this row.
    row->deleteLater();
    _update_rows();
}

void ApiSettingsDialog::_update_rows() {
    // The remove buttons show only while there are two or more rows.
    for (const ModelRow& r : _rows) r.remove->setVisible(_rows.size() > 1);
}

void ApiSettingsDialog::_update_key_presence() {
    // Whether the variable is there, never what it holds.
    const std::string name = common::trim(_key_env->text().toStdString());
    // Only whether the variable is non-empty is checked; its value is never shown or stored.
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
    // A name without a preset leaves every field as it is.
    if (!preset) return;
    _provider->setCurrentIndex(_provider->findData(name));
    // A preset's empty base URL or model keeps the current text, but the key variable name is
    // always replaced, even with an empty one.
    if (!preset->base_url.empty()) _base_url->setText(QString::fromStdString(preset->base_url));
    if (!preset->model.empty() && !_rows.empty()) _rows.front().edit->setText(QString::fromStdString(preset->model));
    _key_env->setText(QString::fromStdString(preset->api_key_env));
}

std::optional<common::Json> ApiSettingsDialog::_edited() {
    common::Json models = common::Json::array();
    for (const ModelRow& r : _rows) {
        const std::string m = common::trim(r.edit->text().toStdString());
        // Model names are trimmed and blank rows dropped; the first one left becomes "model".
        if (!m.empty()) models.push_back(m);
    }
    if (models.empty()) {
        QMessageBox::critical(this, "Model required", "Add at least one model.");
        return std::nullopt;
    }
    auto refuse = [&](const std::string& text) -> std::optional<common::Json> {
        QMessageBox::critical(this, "Setting not usable", QString::fromStdString(text));
        return std::nullopt;
    };
    const auto timeout = decimal(_timeout->text());
    if (!timeout || *timeout <= 0 || *timeout > 3600) return refuse("Time-out must be a number of seconds from 0 to 3600.");
    const auto deadline = decimal(_deadline->text());
    if (!deadline || *deadline <= 0 || *deadline > 86400)
        return refuse("Reply deadline must be a number of seconds from 0 to 86400.");
    const auto tries = whole_number(_tries->text());
    if (!tries || *tries < 1 || *tries > common::MAX_TRIES)
        return refuse("Tries must be a whole number from 1 to " + std::to_string(common::MAX_TRIES) + ".");
    const auto longest = decimal(_longest_wait->text());
    if (!longest || *longest < 0 || *longest > 3600) return refuse("Longest wait must be a number of seconds from 0 to 3600.");
    std::optional<int> warn;
    if (!_chat_warn->text().trimmed().isEmpty()) {
        warn = whole_number(_chat_warn->text());
        if (!warn || *warn < 0) return refuse("Chat warning must be a whole number of tokens (0 = never), or empty.");
    }
    std::string why;
    auto prices = parse_prices(_prices->toPlainText().toStdString(), &why);
    if (!prices) return refuse("Price " + why);

    // Starting from a copy of the current configuration keeps every key the dialog does not show.
    common::Json cfg = _cfg;
    cfg["provider"] = provider();
    cfg["base_url"] = common::trim(_base_url->text().toStdString());
    cfg["model"] = models.front();
    cfg["models"] = models;
    cfg["api_key_env"] = common::trim(_key_env->text().toStdString());
    // Max tokens is not refused: text that is not a whole number is saved as the default.
    cfg["max_tokens"] = whole_number(_max_tokens->text()).value_or(common::DEFAULT_MAX_TOKENS);
    // Whole seconds stay whole numbers in the file.
    auto seconds = [](double v) { return v == std::floor(v) ? common::Json(static_cast<long long>(v)) : common::Json(v); };
    cfg["timeout"] = seconds(*timeout);
    cfg["reply_deadline"] = seconds(*deadline);
    cfg["tries"] = *tries;
    cfg["longest_wait"] = seconds(*longest);
    // An empty chat warning removes the key rather than storing a value.
    if (warn) cfg["chat_warn_tokens"] = *warn;
    else cfg.erase("chat_warn_tokens");
    cfg["prices"] = *prices;
    // These keys are dropped from every configuration this dialog saves.
    for (const char* legacy : {"api_key", "key_ref", "keys"}) cfg.erase(legacy);
    // The list of confirmed endpoints is not edited here; the file's may have grown since.
    common::adopt_recorded_endpoints(cfg);
    return cfg;
}

bool ApiSettingsDialog::save() {
    auto cfg = _edited();
    if (!cfg) return false;
    trust_typed(*cfg);
    // _cfg refers to the caller's configuration, so the caller sees the new values from here on.
    _cfg = *cfg;
    if (!common::save_api_config(_cfg)) {
        // The new values stay in effect for this run; only the file could not follow.
        QMessageBox::critical(this, "Save failed", "Could not persist API settings.");
        return false;
    }
    if (_on_saved) _on_saved();
    // The dialog closes only on success; a refused value or a failed save leaves it open with the
    // edits in place.
    close();
    return true;
}

void ApiSettingsDialog::test_connection() {
    // Same as pressing the test button, including validation and endpoint confirmation.
    _test->run();
}

}  // namespace tarvik::shell
