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

#include <QAbstractItemModel>
#include <QTreeView>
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

// One row of the panel with its hidden values.
struct StructureRow {
    QString text;
    QString st;      // the open box: ticked, unticked, or "" for rows without one
    int line = 0;    // first line in the current buffer, 0 when unknown; 1 for module rows
    QString qual;    // dotted chain ("" for project, module and error rows)
    QString kind;    // "P", "M", "C", "F" or ""
    QString rel;     // module key
    bool open = false;
    int parent = -1;  // index of the parent row, -1 for top-level rows
    int row = 0;      // position among its siblings
    std::vector<int> children;
};

// The rows as a flat table that the tree view walks: a rebuild of tens of thousands of rows is
// one vector, not tens of thousands of item objects.
class StructureModel : public QAbstractItemModel {
    Q_OBJECT
public:
    using QAbstractItemModel::QAbstractItemModel;
    // Replaces every row (a model reset).
    void set_rows(std::vector<StructureRow> rows);
    const std::vector<StructureRow>& rows() const { return _rows; }
    const StructureRow* row_of(const QModelIndex& index) const;
    QModelIndex index_of(int row_id, int column = 0) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::vector<StructureRow> _rows;
    std::vector<int> _top;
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
    // The row of a chain in a module (column 0), or an invalid index.
    QModelIndex find(const std::string& module_key, const std::string& qual) const;

    QTreeView* tree() const { return _tree; }
    StructureModel* model() const { return _model; }
    QPushButton* snapshot_button() const { return _snapshot; }
    Tooltip& tooltip() { return _tooltip; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::string _module_path(const std::string& key) const;

    QTreeView* _tree;
    StructureModel* _model;
    QPushButton* _snapshot;
    Tooltip _tooltip;
    std::string _root;  // the registry's project folder at the last rebuild
    bool _rebuilding = false;
};

}  // namespace tarvik::shell
