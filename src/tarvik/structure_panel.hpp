// The Structure pane: the designation registry as a tree (project, modules, and the classes and
// functions of each module with their designations), an open box on every class and function
// row that says which entities a snapshot shows in full, and a jump to an entity's line when
// its row is selected.
//
// The panel keeps the open-box states for the window's life (across rebuilds, tab changes and
// project switches; never on disk). Everything it cannot decide itself goes through callbacks:
// opening a row's file, asking its owner to rebuild it, and the Snapshot button.
#pragma once

#include "project_model/snapshot.hpp"

#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;

namespace tarvik::project_model {
class DesignationManager;
}

namespace tarvik::shell {

// The floating hint over the box column: a borderless label at the pointer.
class Tooltip {
public:
    ~Tooltip();
    void show(const QString& text, int x, int y);
    void hide();
    QLabel* window() const { return _label; }

private:
    QLabel* _label = nullptr;
};

class StructurePanel : public QWidget {
    Q_OBJECT
public:
    // Item data roles of the hidden values.
    enum Role { LINE = Qt::UserRole + 1, QUAL, KIND, REL };

    explicit StructurePanel(QWidget* parent = nullptr);
    ~StructurePanel() override;

    // A row was selected: open the module's file and go to the entity (line 0: look the chain up).
    std::function<void(const std::string& module_key, int line, const std::string& qual)> on_select;
    // A box was toggled: the owner rebuilds the panel (and the gutter that goes with it).
    std::function<void()> on_changed;
    std::function<void()> on_snapshot;

    // Rebuilds every row. `active_key`/`active_source`: the module shown in the current editor
    // (its rows get line numbers), or "" when the current tab is not a registered Python file.
    void rebuild(const project_model::DesignationManager* registry, const std::string& active_key,
                 std::string_view active_source);

    // Open-box states: module file path -> chain -> ticked.
    std::map<std::string, project_model::OpenStates> struct_state;
    // (module key, chain) of every class and function row of the last rebuild, in row order.
    std::vector<std::pair<std::string, std::string>> shown_chains;

    // The module file's states (empty when none), and whether any shown chain of it is ticked.
    const project_model::OpenStates& states_for(const std::string& module_path) const;
    bool any_open(const std::string& module_key, const std::string& module_path) const;
    // Flips one box as a click does: ticking ticks the ancestors and the shown descendants,
    // unticking unticks the shown descendants only.
    void toggle(const std::string& module_key, const std::string& qual);

    QTreeWidget* tree() const { return _tree; }
    QPushButton* snapshot_button() const { return _snapshot; }
    Tooltip& tooltip() { return _tooltip; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string _module_path(const std::string& key) const;

    QTreeWidget* _tree;
    QPushButton* _snapshot;
    Tooltip _tooltip;
    std::string _root;  // the registry's project folder at the last rebuild
    bool _rebuilding = false;
};

}  // namespace tarvik::shell
