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
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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

// One row of the panel. Rows keep only their own part of the texts; chains, designations and
// display texts are put together when asked for (a few dozen rows are visible at a time), so a
// rebuild of tens of thousands of rows makes almost no strings.
struct StructureRow {
    std::string name;         // the entity's name ("" for module and error rows)
    std::string designation;  // the id and revision suffix; a module row's whole designation
    int line = 0;             // first line in the current buffer, 0 when unknown; 1 for module rows
    char kind = 0;            // 'M', 'C', 'F', or 0 for the syntax-error row
    bool open = false;        // the box is ticked
    int parent = -1;          // index of the parent row in its block, -1 for the module row
    int row = 0;              // position among its siblings (entity rows)
    int first_child = 0;      // a row's children are consecutive rows of its block
    int child_count = 0;
};

// The rows of one module: the module row first; the children of every row follow each other.
// Blocks are immutable once made, so a block whose inputs did not change is reused as it is.
struct StructureBlock {
    std::string key;               // module key
    std::string pid;               // the project id the designations start with
    std::uint64_t fingerprint = 0; // of the module's record and the project id
    std::uint64_t boxes = 0;       // of the module's open-box states
    bool with_lines = false;       // made from the current buffer (line numbers, error row)
    std::vector<StructureRow> rows;
    // Same number of rows under every row: one can stand in for the other without moving rows.
    bool same_shape(const StructureBlock& other) const;
    // Row `r`'s dotted chain ("" for module and error rows) and full designation.
    std::string chain(int r) const;
    std::string designation(int r) const;
    // Calls each(r) for every class and function row, in display order.
    template <class Each>
    void for_each_entity(Each&& each) const {
        if (!rows.empty()) _visit(0, each);
    }

private:
    template <class Each>
    void _visit(int r, Each& each) const {
        const StructureRow& row = rows[r];
        if (row.kind == 'C' || row.kind == 'F') each(r);
        for (int c = row.first_child; c < row.first_child + row.child_count; ++c) _visit(c, each);
    }
};
using BlockPtr = std::shared_ptr<const StructureBlock>;

// The project row over one block per module. A rebuild that changes a few modules replaces
// only their blocks, so the view keeps the layout and the expansion of every other module.
class StructureModel : public QAbstractItemModel {
    Q_OBJECT
public:
    using QAbstractItemModel::QAbstractItemModel;

    // What a rebuild asks the view to do afterwards.
    struct Change {
        bool reset = false;            // every row is new: expand everything
        std::vector<int> reinserted;   // modules whose entity rows were replaced: expand these
    };
    // Installs the rows; `present`: whether there is a project row at all.
    Change set_blocks(bool present, QString project_text, std::vector<BlockPtr> blocks);
    // Whether set_blocks would replace only the differing modules' rows (not reset the model).
    bool piecewise_for(bool present, const std::vector<BlockPtr>& blocks) const { return _piecewise(present, blocks, nullptr); }

    const std::vector<BlockPtr>& blocks() const { return _blocks; }
    std::size_t row_count() const;  // every row of the tree
    // The row and the block it belongs to; the project row has no block and no row.
    const StructureRow* row_of(const QModelIndex& index, const StructureBlock** block = nullptr, int* at = nullptr) const;
    bool is_project(const QModelIndex& index) const;
    QModelIndex module_index(int module, int column = 0) const;
    QModelIndex find(const std::string& module_key, const std::string& chain) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    // Ids: 0 is the project row, 1..N the module rows, and each block's entity rows take
    // consecutive ids above its base. Ids must differ in their low bits: views keep persistent
    // indexes in hashes that bucket by them. A module row's id never changes while the list
    // of modules stays, so the view keeps it expanded when its entity rows are replaced.
    struct Place {
        int module = -1;
        int row = -1;
    };
    Place _place(quintptr id) const;
    bool _piecewise(bool present, const std::vector<BlockPtr>& blocks, std::vector<int>* differing) const;
    quintptr _id(int module, int row) const { return row == 0 ? quintptr(module + 1) : _base[module] + quintptr(row); }
    void _set_block(int module, BlockPtr block, bool keep_ids);
    void _index_bases();
    QModelIndex _index_in(int module, int row, int column) const;
    void _emit_changed(int module);

    bool _present = false;
    QString _project_text;
    std::vector<BlockPtr> _blocks;
    std::vector<quintptr> _base;                    // entity row r of module m has id _base[m] + r
    std::vector<std::pair<quintptr, int>> _by_base;  // (base, module), ascending
    quintptr _next_base = 1;
    mutable int _last_module = -1;  // where the last id was found
    std::vector<char> _detached;  // a module whose entity rows are being replaced shows none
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

    // (module key, chain) of every class and function row of the last rebuild, in row order.
    std::vector<std::pair<std::string, std::string>> shown_chains() const;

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
    const StructureBlock* _shown_block(const std::string& module_key) const;
    const project_model::OpenStates& _states_of(const std::string& module_key) const;
    // Installs the rows in the model and expands what is new.
    void _show(bool present, const QString& project_text, std::vector<BlockPtr> blocks);

    // Open-box states: module file path -> chain -> ticked. Kept for the window's life.
    std::map<std::string, project_model::OpenStates> _struct_state;
    // The last rebuild's block of every module, by key, and the registry it was made from.
    std::unordered_map<std::string, BlockPtr> _cache;
    const project_model::DesignationManager* _registry = nullptr;
    std::uint64_t _generation = 0, _whole_generation = 0;

    QTreeView* _tree;
    StructureModel* _model;
    QPushButton* _snapshot;
    Tooltip _tooltip;
    std::string _root;  // the registry's project folder at the last rebuild
    bool _rebuilding = false;
};

}  // namespace tarvik::shell
