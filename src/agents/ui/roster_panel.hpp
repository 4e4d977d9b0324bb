// RosterPanel: the "Agents" frame — the roster of named LLM endpoints kept in the agent spec and
// the form that adds, updates and removes them. Role assignment boxes live in the role bands;
// the panel tells them the agent names whenever the roster changes.
#pragma once

#include "agents/orchestrator.hpp"

#include "gui/connection_test.hpp"

#include <QGroupBox>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QLineEdit;
class QTreeWidget;

namespace tarvik::agents::ui {

class RosterPanel : public QGroupBox {
    Q_OBJECT
public:
    using LogFn = std::function<void(const std::string& text, const std::string& style)>;

    // home: the home settings, read afresh (the saved configuration merged in) on every call.
    RosterPanel(std::shared_ptr<EngineRecords> records, std::function<Json()> home, LogFn log,
                std::function<void(const std::vector<std::string>&)> names_changed, QWidget* parent = nullptr);

    void form_reset();
    void roster_select();
    void provider_chosen();
    void roster_save();
    void roster_remove();
    void refresh();
    std::vector<std::string> names() const;

    QTreeWidget* table() const { return _table; }
    QLineEdit* name_edit() const { return _name; }
    QComboBox* provider_box() const { return _provider; }
    QLineEdit* url_edit() const { return _url; }
    QComboBox* model_box() const { return _model; }
    QLineEdit* key_edit() const { return _key; }
    gui::ConnectionTest* connection_test() const { return _test; }

private:
    void _refresh_models(const Json& home);
    Json _form_record() const;  // the agent record the form's fields make
    Json _agents() const;

    std::shared_ptr<EngineRecords> _records;
    std::function<Json()> _home;
    LogFn _log;
    std::function<void(const std::vector<std::string>&)> _names_changed;
    QTreeWidget* _table = nullptr;
    QLineEdit* _name = nullptr;
    QComboBox* _provider = nullptr;
    QLineEdit* _url = nullptr;
    QComboBox* _model = nullptr;
    QLineEdit* _key = nullptr;
    gui::ConnectionTest* _test = nullptr;
};

}  // namespace tarvik::agents::ui
