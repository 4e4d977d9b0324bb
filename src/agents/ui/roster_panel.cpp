/*
 * Shows the agent roster from the shared EngineRecords spec in a three-column table and edits one
 * agent at a time through a form. Every read or write of spec["agents"] takes the records' mutex,
 * and reads copy the JSON out before widgets change. Selecting a row fills the form from that
 * record, falling back to the home settings from _home(), which is called afresh each time. Saving
 * or removing writes under the lock; refresh() then rebuilds the table and passes the names to
 * names_changed. The connection test resolves the agent as the form stands, without storing it.
 */
#include "agents/ui/roster_panel.hpp"

#include "agents/spec_store.hpp"
#include "common/text.hpp"
#include "gui/connection_test.hpp"
#include "gui/gui_helpers.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace tarvik::agents::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }
// Empty string when o is not an object or lacks the key, so callers treat absent and non-object
// alike.
std::string member(const Json& o, const char* key) { return o.is_object() && o.contains(key) ? as_text(o[key]) : ""; }

// The minimum width fits about `chars` average characters plus 12 pixels.
QLineEdit* entry(QWidget* parent, int chars) {
    auto* e = new QLineEdit(parent);
    e->setMinimumWidth(e->fontMetrics().averageCharWidth() * chars + 12);
    gui::attach_context_menu(e);
    return e;
}

}  // namespace

RosterPanel::RosterPanel(std::shared_ptr<EngineRecords> records, std::function<Json()> home, LogFn log,
                         std::function<void(const std::vector<std::string>&)> names_changed, QWidget* parent)
    : QGroupBox("Agents", parent), _records(std::move(records)), _home(std::move(home)), _log(std::move(log)),
      _names_changed(std::move(names_changed)) {
    auto* lay = new QVBoxLayout(this);
    _table = new QTreeWidget(this);
    _table->setColumnCount(3);
    _table->setHeaderLabels({"Name", "Provider", "Model"});
    _table->setRootIsDecorated(false);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setColumnWidth(0, 180);
    _table->setColumnWidth(1, 110);
    _table->setColumnWidth(2, 220);
    // A fixed height of header plus three text rows keeps the table short; a longer roster
    // scrolls.
    _table->setFixedHeight(_table->header()->sizeHint().height() + 3 * _table->fontMetrics().height() + 16);
    _table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_table, &QTreeWidget::itemSelectionChanged, this, [this] { roster_select(); });
    // Right-clicking a row makes it current first, so "Remove agent" acts on the row under the
    // pointer. Clicking empty space leaves the current row as it was.
    connect(_table, &QTreeWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (QTreeWidgetItem* it = _table->itemAt(pos)) _table->setCurrentItem(it);
        QMenu menu(this);
        menu.addAction("New agent", this, [this] { form_reset(); });
        menu.addAction("Remove agent", this, [this] { roster_remove(); });
        menu.exec(_table->viewport()->mapToGlobal(pos));
    });
    lay->addWidget(_table);

    // Two rows of fields: on one row they would be wider than a small screen.
    auto* form = new QGridLayout;
    _name = entry(this, 14);
    _provider = new QComboBox(this);
    for (const auto& p : PROVIDERS()) _provider->addItem(q(p));
    _url = entry(this, 24);
    _model = new QComboBox(this);
    _model->setEditable(true);
    _model->setMinimumContentsLength(20);
    gui::attach_context_menu(_model->lineEdit());
    _key = entry(this, 10);
    struct Field {
        const char* label;
        QWidget* widget;
        int row, col, span;
    };
    // Labels sit in even columns and fields in odd ones; base url spans columns 1 to 3 on the
    // second row.
    const Field fields[] = {{"name", _name, 0, 0, 1},     {"provider", _provider, 0, 2, 1}, {"model", _model, 0, 4, 1},
                            {"base url", _url, 1, 0, 3}, {"key env", _key, 1, 4, 1}};
    for (const Field& f : fields) {
        form->addWidget(new QLabel(f.label, this), f.row, f.col);
        form->addWidget(f.widget, f.row, f.col + 1, 1, f.span);
    }
    // Only field columns stretch, so labels keep their natural width.
    for (int col : {1, 3, 5}) form->setColumnStretch(col, 1);
    // activated fires only on a user's choice, not on the setCurrentText calls in form_reset and
    // roster_select, so filling the form never rewrites its URL.
    connect(_provider, &QComboBox::activated, this, [this](int) { provider_chosen(); });
    lay->addLayout(form);

    auto* buttons = new QHBoxLayout;
    const std::pair<const char*, void (RosterPanel::*)()> acts[] = {
        {"New", &RosterPanel::form_reset}, {"Add / Update", &RosterPanel::roster_save}, {"Remove", &RosterPanel::roster_remove}};
    for (const auto& [label, fn] : acts) {
        auto* b = new QPushButton(label, this);
        // fn = fn copies the member pointer, because a structured binding cannot be captured
        // directly before C++20.
        connect(b, &QPushButton::clicked, this, [this, fn = fn] { (this->*fn)(); });
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    lay->addLayout(buttons);

    // The agent as the form stands, over the home settings, exactly as a Run would resolve it;
    // its key still goes only to an endpoint the user confirmed for it.
    _test = new gui::ConnectionTest(
        [this]() -> std::optional<Json> {
            // A one-role spec whose role "test" uses an agent named "form" built from the current
            // fields. It is made fresh on each test and never written to _records.
            const Json spec{{"roles", {{"test", {{"agent", "form"}}}}}, {"agents", {{"form", _form_record()}}}};
            return resolve_agent_cfg(_home(), spec, "test");
        },
        this);
    lay->addWidget(_test);
}

// All fields are trimmed. An empty provider becomes custom; empty url, model and key stay empty
// strings.
Json RosterPanel::_form_record() const {
    std::string provider = common::trim(s(_provider->currentText()));
    if (provider.empty()) provider = "custom";
    Json rec = Json::object();
    rec["provider"] = provider;
    rec["base_url"] = common::trim(s(_url->text()));
    rec["model"] = common::trim(s(_model->currentText()));
    rec["key_ref"] = common::trim(s(_key->text()));
    return rec;
}

// Copies spec["agents"] under the lock; a missing or non-object entry gives an empty object.
Json RosterPanel::_agents() const {
    std::lock_guard<std::mutex> lock(_records->mutex);
    const Json& a = _records->spec.contains("agents") ? _records->spec["agents"] : Json();
    return a.is_object() ? a : Json::object();
}

// Names come in the order the JSON object iterates its keys.
std::vector<std::string> RosterPanel::names() const {
    std::vector<std::string> out;
    const Json agents = _agents();
    for (auto& [name, rec] : agents.items()) out.push_back(name);
    return out;
}

// The list is home's models array without empty entries, with home's model put first if absent:
// models ["a","b"] and model "c" give c, a, b. The text typed in the box survives the clear.
void RosterPanel::_refresh_models(const Json& home) {
    QStringList models;
    if (home.contains("models") && home["models"].is_array())
        for (const auto& m : home["models"])
            if (const std::string t = as_text(m); !t.empty()) models << q(t);
    const QString first = q(member(home, "model"));
    if (!first.isEmpty() && !models.contains(first)) models.prepend(first);
    const QString typed = _model->currentText();
    _model->clear();
    _model->addItems(models);
    _model->setEditText(typed);
}

void RosterPanel::form_reset() {
    // Resets the form for a new agent from the home settings; name and key start empty.
    const Json home = _home();
    _refresh_models(home);
    _name->clear();
    const std::string provider = member(home, "provider");
    _provider->setCurrentText(q(provider.empty() ? "custom" : provider));
    _url->setText(q(member(home, "base_url")));
    _model->setEditText(q(member(home, "model")));
    _key->clear();
    // Blocking the table's signals keeps the selection change from reaching roster_select and
    // refilling the form.
    QSignalBlocker block(_table);
    _table->clearSelection();
}

void RosterPanel::roster_select() {
    QTreeWidgetItem* it = _table->currentItem();
    // Returns when no row is both current and selected, as after clearSelection.
    if (!it || !it->isSelected()) return;
    const std::string name = s(it->text(0));
    const Json agents = _agents();
    const Json rec = agents.contains(name) ? agents[name] : Json::object();
    const Json home = _home();
    _refresh_models(home);
    // Each field takes the record's value, else the home value; the key has no home fallback.
    auto pick = [&](const char* key, const std::string& fallback) {
        const std::string v = member(rec, key);
        return v.empty() ? fallback : v;
    };
    _name->setText(q(name));
    const std::string home_provider = member(home, "provider");
    // The provider falls back to home's provider, then to custom.
    _provider->setCurrentText(q(pick("provider", home_provider.empty() ? "custom" : home_provider)));
    _url->setText(q(pick("base_url", member(home, "base_url"))));
    _model->setEditText(q(pick("model", member(home, "model"))));
    _key->setText(q(member(rec, "key_ref")));
}

// Choosing home's provider restores the home URL and, if the typed model is not in the list, the
// first listed model. Any other provider takes its URL from PROVIDER_URLS when that is non-empty;
// otherwise the URL field stays as it was.
void RosterPanel::provider_chosen() {
    const Json home = _home();
    _refresh_models(home);
    const std::string chosen = s(_provider->currentText());
    if (chosen == member(home, "provider")) {
        _url->setText(q(member(home, "base_url")));
        if (_model->count() > 0 && _model->findText(_model->currentText()) < 0) _model->setEditText(_model->itemText(0));
        return;
    }
    const Json& urls = PROVIDER_URLS();
    if (urls.contains(chosen) && !as_text(urls[chosen]).empty()) _url->setText(q(as_text(urls[chosen])));
}

// Adding and updating are the same write keyed by the trimmed name, so saving under an existing
// name replaces that whole record; existed only picks the log word.
void RosterPanel::roster_save() {
    const std::string name = common::trim(s(_name->text()));
    if (name.empty()) {
        _log("Agent needs a name.", "err");
        return;
    }
    const Json rec = _form_record();
    // get<std::string> matches what _form_record stores, since all four fields are set from
    // std::string.
    const std::string provider = rec["provider"].get<std::string>();
    const std::string model = rec["model"].get<std::string>();
    const std::string url = rec["base_url"].get<std::string>();
    bool existed;
    {
        std::lock_guard<std::mutex> lock(_records->mutex);
        Json& agents = _records->spec["agents"];
        // A missing or non-object agents entry becomes an empty object before the insert.
        if (!agents.is_object()) agents = Json::object();
        existed = agents.contains(name);
        agents[name] = rec;
    }
    // refresh() rebuilds the table with signals blocked. Setting the saved row current afterwards
    // fires roster_select, which refills the form from the stored record.
    refresh();
    for (int i = 0; i < _table->topLevelItemCount(); ++i)
        if (s(_table->topLevelItem(i)->text(0)) == name) {
            _table->setCurrentItem(_table->topLevelItem(i));
            _table->setFocus();
        }
    _log("Agent '" + name + "' " + (existed ? "updated" : "added") + ": " + provider + " \u00b7 " +
             (model.empty() ? "(home model)" : model) + " \u00b7 " + (url.empty() ? "(home url)" : url),
         "meta");
}

// Removes by the selected row's name. The form keeps its fields, and refresh() does not reach
// roster_select.
void RosterPanel::roster_remove() {
    QTreeWidgetItem* it = _table->currentItem();
    if (!it || !it->isSelected()) return;
    {
        std::lock_guard<std::mutex> lock(_records->mutex);
        if (_records->spec.contains("agents") && _records->spec["agents"].is_object())
            _records->spec["agents"].erase(s(it->text(0)));
    }
    refresh();
}

void RosterPanel::refresh() {
    // Blocked signals keep roster_select from running while rows vanish; the selection is lost,
    // and names_changed receives the new list on every refresh.
    QSignalBlocker block(_table);
    _table->clear();
    const Json agents = _agents();
    for (auto& [name, rec] : agents.items())
        _table->addTopLevelItem(new QTreeWidgetItem({q(name), q(member(rec, "provider")), q(member(rec, "model"))}));
    if (_names_changed) _names_changed(names());
}

}  // namespace tarvik::agents::ui
