/*
 * Turns the designation registry's JSON into a flat list of tree rows and shows them in a
 * two-column view with a name column and a box column. rebuild parses the active editor's source
 * for line numbers, reads the registry under its lock, adds the project row, then one row per
 * module in id order, then each module's classes and functions through Filler::add_scope. The
 * model uses each row's index in that list as its internal id, and set_rows resets the whole
 * model. The panel's event filter turns clicks in the box column into toggle calls on
 * struct_state, and a selection change reaches on_select only after a zero-delay timer.
 */
#include "tarvik/structure_panel.hpp"

#include "common/pyast.hpp"
#include "project_model/designations.hpp"
#include "project_model/revision.hpp"
#include "tarvik/theme.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>
#include <unordered_map>

namespace fs = std::filesystem;

namespace tarvik::shell {

namespace {

using common::Json;
namespace pyast = common::pyast;

// The glyphs shown in the box column for a ticked and an unticked row.
constexpr const char* TICKED = "\xE2\x98\x91";
constexpr const char* UNTICKED = "\xE2\x98\x90";
// Sorts ids without digits after every numbered id, and caps the digits read, so a long run of
// digits cannot overflow.
constexpr long long NO_NUMBER = 1000000000;

// Gives "" when the key is missing or its value is not a string.
std::string str_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a boolean true counts; a missing or non-boolean "deleted" keeps the record.
bool deleted(const Json& rec) {
    auto it = rec.find("deleted");
    return it != rec.end() && it->is_boolean() && it->get<bool>();
}

// The first run of digits in an id ("M12" -> 12), or NO_NUMBER.
long long id_number(const std::string& id) {
    const auto p = id.find_first_of("0123456789");
    if (p == std::string::npos) return NO_NUMBER;
    long long n = 0;
    // Stops at the first non-digit or once n reaches the cap, so "F7a3" gives 7; n stays below
    // about 1e10, well inside long long.
    for (std::size_t i = p; i < id.size() && id[i] >= '0' && id[i] <= '9' && n < NO_NUMBER; ++i) n = n * 10 + (id[i] - '0');
    return n;
}

// ASCII-only lowercasing, used as the last tiebreak so names sort without regard to case.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Dotted chain -> first line, for every definition the registry's walk finds in the source.
using LineTable = std::unordered_map<std::string, int>;
// Recurses into each definition with the chain plus "." as its prefix, so class A with method f
// yields "A" and "A.f". emplace keeps the first line seen when a chain repeats.
void collect_lines(const pyast::Node& scope, const std::string& prefix, LineTable& out) {
    for (const pyast::Node* d : project_model::iter_defs(scope)) {
        const std::string chain = prefix + std::string(d->name);
        out.emplace(chain, d->lineno);
        collect_lines(*d, chain + ".", out);
    }
}

// Appends one module's rows to the shared rows vector. It reads each row's tick from states and
// records each class and function chain in shown.
struct Filler {
    const std::string& key;
    const LineTable* lines;  // null: no line numbers for this module
    const project_model::OpenStates& states;
    std::vector<std::pair<std::string, std::string>>& shown;
    std::vector<StructureRow>& rows;

    // The new row's id is its index in rows. Its sibling position is the parent's child count
    // before the push, so children keep the order they are added in.
    int add_row(StructureRow row, int parent) {
        row.parent = parent;
        const int id = static_cast<int>(rows.size());
        if (parent >= 0) {
            row.row = static_cast<int>(rows[parent].children.size());
            rows[parent].children.push_back(id);
        }
        rows.push_back(std::move(row));
        return id;
    }

    // Collects the record's non-deleted classes and then its functions, sorts them, adds a row for
    // each and recurses. The child's designation becomes the next prefix and its chain plus "."
    // the next chain_prefix.
    void add_scope(const Json& record, int parent, const std::string& prefix, const std::string& chain_prefix) {
        struct Child {
            const Json* rec;
            const std::string* name;
            char kind;
            int line;
            long long number;
        };
        std::vector<Child> children;
        for (const char* bucket : {"classes", "functions"}) {
            auto it = record.find(bucket);
            if (it == record.end() || !it->is_object()) continue;
            const char kind = bucket[0] == 'c' ? 'C' : 'F';
            for (auto c = it->begin(); c != it->end(); ++c) {
                if (!c->is_object() || deleted(*c)) continue;
                int line = 0;
                if (lines) {
                    auto l = lines->find(chain_prefix + c.key());
                    if (l != lines->end()) line = l->second;
                }
                children.push_back({&*c, &c.key(), kind, line, id_number(str_member(*c, "id"))});
            }
        }
        std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
            const bool ak = a.line > 0, bk = b.line > 0;
            if (ak != bk) return ak;
            const long long av = ak ? a.line : a.number, bv = bk ? b.line : b.number;
            if (av != bv) return av < bv;
            if (a.kind != b.kind) return a.kind < b.kind;
            return lower(*a.name) < lower(*b.name);
        });
        const QString module = QString::fromStdString(key);
        for (const Child& c : children) {
            std::string chain = chain_prefix + *c.name;
            auto rev = c.rec->find("revision");
            // A missing or non-integer revision counts as 0.
            const long long revision = rev != c.rec->end() && rev->is_number_integer() ? rev->get<long long>() : 0;
            std::string designation = prefix + str_member(*c.rec, "id") + project_model::rev_suffix(revision);
            // A chain absent from the states is shown unticked.
            auto st = states.find(chain);
            const bool ticked = st != states.end() && st->second;
            StructureRow row;
            // The row text is the designation, two spaces, a class or function marker, then the
            // name.
            row.text = QString::fromStdString(designation + "  " + (c.kind == 'C' ? "C " : "\xC6\x92 ") + *c.name);
            row.st = QString::fromUtf8(ticked ? TICKED : UNTICKED);
            row.line = c.line;
            row.qual = QString::fromStdString(chain);
            row.kind = QString(QChar(c.kind));
            row.rel = module;
            row.open = ticked;
            const int id = add_row(std::move(row), parent);
            // shown receives chains in depth-first display order; any_open and toggle read only
            // these chains.
            shown.emplace_back(key, chain);
            add_scope(*c.rec, id, designation, chain + ".");
        }
    }
};

}  // namespace

// ---------------------------------------------------------------- tooltip

Tooltip::~Tooltip() { hide(); }

// Creates the label lazily as a parentless frameless tooltip window. It resizes only when the text
// changes and sits 14 px right of and 10 px below the pointer.
void Tooltip::show(const QString& text, int x, int y) {
    if (!_label) {
        _label = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
        _label->setFont(ui_font(9));
        _label->setStyleSheet(QString("QLabel { background: %1; color: %2; padding: 2px 6px; }").arg(TOOLTIP_BG, TOOLTIP_FG));
    }
    if (_label->text() != text) {
        _label->setText(text);
        _label->adjustSize();
    }
    _label->move(x + 14, y + 10);
    _label->show();
}

// Deletes the label outright, so the next show builds a fresh one.
void Tooltip::hide() {
    delete _label;
    _label = nullptr;
}

// ---------------------------------------------------------------- panel

StructurePanel::StructurePanel(QWidget* parent) : QWidget(parent) {
    // A header line holds the title and the Snapshot button, with the tree filling the rest.
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* head = new QHBoxLayout;
    head->setContentsMargins(0, 0, 4, 0);
    auto* label = new QLabel("Structure", this);
    label->setFont(ui_font(9, true));
    label->setContentsMargins(6, 4, 6, 4);
    QPalette lp = label->palette();
    lp.setColor(QPalette::WindowText, theme_color("panel_fg"));
    label->setPalette(lp);
    head->addWidget(label);
    head->addStretch(1);
    _snapshot = new QPushButton("Snapshot", this);
    _snapshot->setFlat(true);
    head->addWidget(_snapshot);
    v->addLayout(head);

    _tree = new QTreeView(this);
    _model = new StructureModel(this);
    _tree->setModel(_model);
    _tree->setHeaderHidden(true);
    _tree->setFrameShape(QFrame::NoFrame);
    _tree->setFont(ui_font(10));
    _tree->setUniformRowHeights(true);
    _tree->setMouseTracking(true);
    _tree->setSelectionMode(QAbstractItemView::SingleSelection);
    _tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _tree->header()->setStretchLastSection(false);
    // The names take what the pane leaves beside the fixed box column, so the boxes stay in
    // view however narrow the left pane is.
    _tree->header()->setMinimumSectionSize(34);
    // Column 0 stretches and column 1 stays fixed at 34 px, matching the minimum section size.
    _tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    _tree->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    _tree->header()->resizeSection(1, 34);
    _tree->setColumnWidth(0, 290);
    QPalette p = _tree->palette();
    p.setColor(QPalette::Base, theme_color("panel"));
    p.setColor(QPalette::Window, theme_color("panel"));
    p.setColor(QPalette::Text, theme_color("panel_fg"));
    p.setColor(QPalette::Highlight, theme_color("accent"));
    p.setColor(QPalette::HighlightedText, Qt::white);
    _tree->setPalette(p);
    // Filtering the viewport lets box-column clicks and hovers be handled before the view selects
    // anything.
    _tree->viewport()->installEventFilter(this);
    v->addWidget(_tree, 1);

    connect(_snapshot, &QPushButton::clicked, this, [this] { if (on_snapshot) on_snapshot(); });
    // Selections made while the model resets are ignored. Rows with an empty rel, such as the
    // project and syntax-error rows, open nothing.
    connect(_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (_rebuilding) return;
        const QModelIndexList picked = _tree->selectionModel()->selectedRows();
        const StructureRow* r = picked.isEmpty() ? nullptr : _model->row_of(picked.front());
        if (!r || r->rel.isEmpty()) return;
        const std::string rel = r->rel.toStdString(), qual = r->qual.toStdString();
        const int line = r->line;
        // Opening the file rebuilds this tree; that must not happen inside its own signal.
        QTimer::singleShot(0, this, [this, rel, line, qual] {
            if (on_select) on_select(rel, line, qual);
        });
    });
}

StructurePanel::~StructurePanel() = default;

// States are keyed by root joined with the module key, so equal keys in different project folders
// keep separate states.
std::string StructurePanel::_module_path(const std::string& key) const {
    return (fs::path(_root) / key).string();
}

// An unknown path yields a shared static empty map, so looking up never inserts an entry.
const project_model::OpenStates& StructurePanel::states_for(const std::string& module_path) const {
    static const project_model::OpenStates none;
    auto it = struct_state.find(module_path);
    return it == struct_state.end() ? none : it->second;
}

// Only chains shown by the last rebuild count; ticked states for entities no longer listed are
// ignored.
bool StructurePanel::any_open(const std::string& module_key, const std::string& module_path) const {
    const auto& states = states_for(module_path);
    for (const auto& [key, chain] : shown_chains) {
        if (key != module_key) continue;
        auto it = states.find(chain);
        if (it != states.end() && it->second) return true;
    }
    return false;
}

// Ticking "A.B.f" also ticks "A" and "A.B", then sets every shown chain under "A.B.f." to the same
// value. Unticking leaves the ancestors alone. The count check avoids inserting qual before
// reading it.
void StructurePanel::toggle(const std::string& module_key, const std::string& qual) {
    auto& states = struct_state[_module_path(module_key)];
    const bool tick = !(states.count(qual) && states[qual]);
    states[qual] = tick;
    if (tick) {
        for (std::size_t dot = qual.find('.'); dot != std::string::npos; dot = qual.find('.', dot + 1))
            states[qual.substr(0, dot)] = true;
    }
    const std::string below = qual + ".";
    for (const auto& [key, chain] : shown_chains) {
        if (key == module_key && chain.compare(0, below.size(), below) == 0) states[chain] = tick;
    }
}

// _rebuilding stays set until the model is reset and expanded, which silences the selection
// handler.
void StructurePanel::rebuild(const project_model::DesignationManager* registry, const std::string& active_key,
                             std::string_view active_source) {
    _rebuilding = true;
    shown_chains.clear();
    _root = registry ? registry->root : std::string();
    std::vector<StructureRow> rows;
    if (registry) {
        // Parsed before the registry is held, so a worker waiting on it is not held up.
        std::optional<pyast::ParseResult> parsed;
        LineTable lines;
        if (!active_key.empty()) {
            parsed.emplace(pyast::parse(active_source));
            if (parsed->ok()) collect_lines(parsed->tree().root(), "", lines);
        }
        // The lock lives until the end of this block, so it is released before the model is reset.
        auto lock = registry->lock();
        const Json& data = registry->data;
        const Json empty = Json::object();
        auto pit = data.find("project");
        const Json& project = pit != data.end() && pit->is_object() ? *pit : empty;
        std::string pid = str_member(project, "id");
        // Falls back to "P1" for a missing project id and to the root folder's name for a missing
        // project name.
        if (pid.empty()) pid = "P1";
        std::string name = str_member(project, "name");
        if (name.empty()) name = fs::path(registry->root).filename().string();

        struct Module {
            long long number;
            const std::string* key;
            const Json* rec;
        };
        std::vector<Module> modules;
        auto mit = data.find("modules");
        // A reserve guess of eight rows per module plus the project row; rows still grow past it
        // if needed.
        std::size_t estimate = 1;
        if (mit != data.end() && mit->is_object()) {
            for (auto m = mit->begin(); m != mit->end(); ++m) {
                if (m->is_object() && !deleted(*m)) modules.push_back({id_number(str_member(*m, "id")), &m.key(), &*m});
            }
            estimate += modules.size() * 8;
        }
        rows.reserve(estimate);
        // Orders modules by the number in their id, then by key, so M2 precedes M10 although "M10"
        // < "M2" as strings.
        std::sort(modules.begin(), modules.end(), [](const Module& a, const Module& b) {
            return a.number != b.number ? a.number < b.number : *a.key < *b.key;
        });
        StructureRow top;
        top.text = QString::fromStdString(pid + "  " + name);
        top.kind = "P";
        rows.push_back(std::move(top));
        for (const Module& m : modules) {
            const std::string designation = pid + str_member(*m.rec, "id");
            const bool active = *m.key == active_key;
            // Only the active module with a successful parse gets line numbers; the others sort
            // their entities by id number.
            Filler fill{*m.key, active && parsed && parsed->ok() ? &lines : nullptr,
                        struct_state[_module_path(*m.key)], shown_chains, rows};
            StructureRow mod;
            mod.text = QString::fromStdString(designation + "  M " + *m.key);
            mod.line = 1;
            mod.kind = "M";
            mod.rel = QString::fromStdString(*m.key);
            // Parent 0 is the project row, the first row pushed.
            const int id = fill.add_row(std::move(mod), 0);
            // A failed parse of the active module adds this row as the module's first child, with
            // empty rel and qual so selecting or clicking it does nothing.
            if (active && parsed && !parsed->ok()) {
                StructureRow err;
                err.text = "(syntax error in current source)";
                fill.add_row(std::move(err), id);
            }
            fill.add_scope(*m.rec, id, designation, "");
        }
    }
    // Resetting replaces every row, so the whole tree is expanded again afterwards.
    _model->set_rows(std::move(rows));
    _tree->expandAll();
    _rebuilding = false;
}

// A linear scan over all rows. Module rows have an empty qual, so find(key, "") returns the module
// row itself.
QModelIndex StructurePanel::find(const std::string& module_key, const std::string& qual) const {
    const QString rel = QString::fromStdString(module_key), q = QString::fromStdString(qual);
    const auto& rows = _model->rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].rel == rel && rows[i].qual == q) return _model->index_of(static_cast<int>(i));
    }
    return {};
}

// ---------------------------------------------------------------- model

void StructureModel::set_rows(std::vector<StructureRow> rows) {
    // Rows with a negative parent become top-level rows, each given its position in _top as its
    // row number.
    beginResetModel();
    _rows = std::move(rows);
    _top.clear();
    for (std::size_t i = 0; i < _rows.size(); ++i) {
        if (_rows[i].parent < 0) {
            _rows[i].row = static_cast<int>(_top.size());
            _top.push_back(static_cast<int>(i));
        }
    }
    endResetModel();
}

// The internal id is the row's index, so ids out of range yield null.
const StructureRow* StructureModel::row_of(const QModelIndex& index) const {
    if (!index.isValid() || index.internalId() >= _rows.size()) return nullptr;
    return &_rows[index.internalId()];
}

// Uses the stored sibling position, which makes the index equal to what index() would build for
// the same row.
QModelIndex StructureModel::index_of(int row_id, int column) const {
    if (row_id < 0 || static_cast<std::size_t>(row_id) >= _rows.size()) return {};
    return createIndex(_rows[row_id].row, column, static_cast<quintptr>(row_id));
}

QModelIndex StructureModel::index(int row, int column, const QModelIndex& parent) const {
    // Only columns 0 and 1 exist. Without a valid parent the top-level list is used, otherwise the
    // parent row's children.
    if (row < 0 || column < 0 || column > 1) return {};
    const std::vector<int>* list = &_top;
    if (parent.isValid()) {
        const StructureRow* p = row_of(parent);
        if (!p) return {};
        list = &p->children;
    }
    if (static_cast<std::size_t>(row) >= list->size()) return {};
    return createIndex(row, column, static_cast<quintptr>((*list)[row]));
}

QModelIndex StructureModel::parent(const QModelIndex& child) const {
    const StructureRow* r = row_of(child);
    // Top-level rows, with a negative parent, return the invalid root index.
    if (!r || r->parent < 0) return {};
    return index_of(r->parent);
}

int StructureModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return static_cast<int>(_top.size());
    // Column-1 cells never have children, so the tree hangs every subtree off column 0.
    if (parent.column() > 0) return 0;
    const StructureRow* r = row_of(parent);
    return r ? static_cast<int>(r->children.size()) : 0;
}

int StructureModel::columnCount(const QModelIndex&) const { return 2; }

// Column 0 shows the text and column 1 the centred box glyph. Ticked rows are drawn in the
// open_chk colour, and the custom roles expose the hidden row values.
QVariant StructureModel::data(const QModelIndex& index, int role) const {
    const StructureRow* r = row_of(index);
    if (!r) return {};
    switch (role) {
        case Qt::DisplayRole:
            return index.column() == 0 ? r->text : r->st;
        case Qt::TextAlignmentRole:
            return index.column() == 1 ? QVariant(Qt::AlignCenter) : QVariant();
        case Qt::ForegroundRole:
            return r->open ? QVariant(QBrush(theme_color("open_chk"))) : QVariant();
        case StructurePanel::LINE:
            return r->line;
        case StructurePanel::QUAL:
            return r->qual;
        case StructurePanel::KIND:
            return r->kind;
        case StructurePanel::REL:
            return r->rel;
        default:
            return {};
    }
}

// A left press in the box column toggles rows that have a qual, which excludes the project, module
// and error rows, then asks the owner to rebuild. A double-click is swallowed without toggling
// again, so one double-click flips the box once.
bool StructurePanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _tree->viewport()) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* me = static_cast<QMouseEvent*>(event);
            const QPoint pos = me->position().toPoint();
            if (me->button() != Qt::LeftButton || _tree->columnAt(pos.x()) != 1) break;
            const StructureRow* r = _model->row_of(_tree->indexAt(pos));
            if (event->type() == QEvent::MouseButtonPress && r && !r->qual.isEmpty()) {
                toggle(r->rel.toStdString(), r->qual.toStdString());
                if (on_changed) on_changed();
            }
            return true;  // a click in the box column never selects
        }
        case QEvent::MouseMove: {
            auto* me = static_cast<QMouseEvent*>(event);
            const QPoint pos = me->position().toPoint();
            const StructureRow* r = _model->row_of(_tree->indexAt(pos));
            // The hint appears only over class and function boxes and names the current state.
            if (_tree->columnAt(pos.x()) == 1 && r && (r->kind == "C" || r->kind == "F")) {
                const QPoint g = me->globalPosition().toPoint();
                _tooltip.show(r->open ? "open" : "collapsed", g.x(), g.y());
            } else {
                _tooltip.hide();
            }
            break;
        }
        // Leaving the viewport hides the hint, which MouseMove alone would miss.
        case QEvent::Leave:
            _tooltip.hide();
            break;
        default:
            break;
    }
    // Everything not consumed above goes on to the view.
    return QWidget::eventFilter(watched, event);
}

}  // namespace tarvik::shell
