/*
 * Builds the structure pane: a tree of the project, its live modules, and each module's classes
 * and functions read from the registry JSON, with a tick box column for entities. rebuild reads
 * the registry under its lock, orders modules by the number in their id, reuses cached blocks
 * whose fingerprint and box states still match, and makes the rest with BlockMaker; the current
 * buffer is parsed on a worker thread meanwhile so its module can be ordered by source line. Each
 * module's rows live in one flat StructureBlock vector, and StructureModel turns them into Qt
 * indexes whose internal ids are a per-module base plus row, replacing changed modules one at a
 * time or resetting. The panel filters the tree viewport's mouse events to toggle boxes and show a
 * hover tooltip, and reports picks through on_select after the selection signal returns.
 */
#include "tarvik/structure/structure_panel.hpp"

#include "common/pyast.hpp"
#include "project_model/designations.hpp"
#include "project_model/revision.hpp"
#include "gui/theme.hpp"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <future>
#include <unordered_map>

namespace fs = std::filesystem;

namespace tarvik::shell {

namespace {

using common::Json;
namespace pyast = common::pyast;

// Glyphs for the box column; data() shows one of them for each class and function row, by its open
// flag.
constexpr const char* TICKED = "\xE2\x98\x91";
constexpr const char* UNTICKED = "\xE2\x98\x90";
// Sort key for ids with no digits, so such modules sort after numbered ones; id_number also stops
// reading digits once it reaches this value.
constexpr long long NO_NUMBER = 1000000000;

// A missing key or a non-string value both give an empty string, so malformed records never throw
// here.
std::string str_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true marks a record deleted; a missing key, false or a non-boolean value all mean
// live.
bool deleted(const Json& rec) {
    auto it = rec.find("deleted");
    return it != rec.end() && it->is_boolean() && it->get<bool>();
}

// The first run of digits in an id ("M12" -> 12), or NO_NUMBER.
long long id_number(std::string_view id) {
    // Only the first run counts: "M12a3" gives 12, since reading stops at the 'a'.
    const auto p = id.find_first_of("0123456789");
    if (p == std::string::npos) return NO_NUMBER;
    long long n = 0;
    // Reading stops once the value reaches NO_NUMBER, so a long digit run cannot overflow; leading
    // zeros vanish, so "X007" gives 7.
    for (std::size_t i = p; i < id.size() && id[i] >= '0' && id[i] <= '9' && n < NO_NUMBER; ++i) n = n * 10 + (id[i] - '0');
    return n;
}

// ASCII-only lowering for the case-blind name tie-break in add_scope; other bytes are left as they
// are.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Dotted chain -> first line, for every definition the registry's walk finds in the source.
using LineTable = std::unordered_map<std::string, int>;
// Each definition's name is appended to the prefix and its body is walked with that chain plus a
// dot, so method m of class A is stored as "A.m"; emplace keeps the first line when a chain occurs
// twice.
void collect_lines(const pyast::Node& scope, const std::string& prefix, LineTable& out) {
    for (const pyast::Node* d : project_model::iter_defs(scope)) {
        const std::string chain = prefix + std::string(d->name);
        out.emplace(chain, d->lineno);
        collect_lines(*d, chain + ".", out);
    }
}

// What rows are made of in one registry record, read in one pass over its members: records are
// ordered maps, so every find() would walk them again, and there are tens of thousands.
struct RecordView {
    // Null when the record has no such key; a key whose value is not an object points at the
    // shared empty object, so it adds no entries.
    const Json* classes = nullptr;
    const Json* functions = nullptr;
    // Views the record's own string, so it is valid only while that JSON record is alive and
    // unchanged.
    std::string_view id;
    long long revision = 0;
    bool deleted = false;

    explicit RecordView(const Json& rec) {
        // The first of a key counts, as for find(); the keys are told apart by length first.
        bool seen_id = false, seen_rev = false, seen_del = false;
        // The record must be a JSON object; callers pass module records checked with is_object,
        // and for_each_entry hands on only objects.
        for (const auto& [key, value] : rec.get_ref<const Json::object_t&>()) {
            // Switching on length first means most keys are rejected without a string compare.
            switch (key.size()) {
                case 2:
                    if (!seen_id && key == "id") {
                        seen_id = true;
                        if (value.is_string()) id = value.get_ref<const std::string&>();
                    }
                    break;
                // "deleted" and "classes" share length seven, so both are tested here.
                case 7:
                    if (!seen_del && key == "deleted") {
                        seen_del = true;
                        deleted = value.is_boolean() && value.get<bool>();
                    } else if (!classes && key == "classes") {
                        classes = value.is_object() ? &value : &empty();
                    }
                    break;
                case 8:
                    if (!seen_rev && key == "revision") {
                        seen_rev = true;
                        if (value.is_number_integer()) revision = value.get<long long>();
                    }
                    break;
                case 9:
                    if (!functions && key == "functions") functions = value.is_object() ? &value : &empty();
                    break;
                default:
                    break;
            }
        }
    }

    // Calls each(kind, name, record) for the classes, then the functions, that are records.
    template <class Each>
    void for_each_entry(Each&& each) const {
        // Classes are visited before functions; within each bucket the order is the object's key
        // order.
        for (const Json* bucket : {classes, functions}) {
            if (!bucket) continue;
            const char kind = bucket == classes ? 'C' : 'F';
            for (const auto& [name, rec] : bucket->get_ref<const Json::object_t&>()) {
                if (rec.is_object()) each(kind, name, rec);
            }
        }
    }

private:
    static const Json& empty() {
        static const Json none = Json::object();
        return none;
    }
};

// FNV-1a over what a module's rows are made from: ids, names, revisions and deleted marks of
// its entities and the project id; and, apart, over the module's open boxes. A changed record
// is never mistaken for the one a cached block was made from.
struct Fingerprint {
    // The 64-bit FNV offset basis; the multiplier below is the 64-bit FNV prime.
    std::uint64_t h = 1469598103934665603ull;
    void bytes(std::string_view s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xffu) * 1099511628211ull;  // ends the field, so "ab"+"c" differs from "a"+"bc"
    }
    // Hashes the eight raw bytes of the number in the host's byte order, followed by the field end
    // mark.
    void number(std::uint64_t n) { bytes(std::string_view(reinterpret_cast<const char*>(&n), sizeof n)); }
};

// A scope's print is the sum of its entries' prints: the sum does not depend on the order, so
// the rows can be made in display order while it is summed.
std::uint64_t entry_print(char kind, std::string_view name, bool gone, std::string_view id, long long revision,
                          std::uint64_t scope) {
    // Kind and name are always hashed; a deleted entry's print stops there, so its id and revision
    // do not affect it.
    Fingerprint f;
    f.bytes(std::string_view(&kind, 1));
    f.bytes(name);
    if (gone) return f.h;
    f.bytes(id);
    // A negative revision wraps to a large unsigned value, which still hashes distinctly.
    f.number(static_cast<std::uint64_t>(revision));
    f.number(scope);
    return f.h;
}

// Mirrors add_scope entry for entry: deleted entries give the same gone print and an entity with
// no classes or functions gives 0 inside, so the sum equals what add_scope returns without making
// any rows.
std::uint64_t scope_print(const RecordView& record) {
    std::uint64_t sum = 0;
    record.for_each_entry([&](char kind, const std::string& name, const Json& rec) {
        const RecordView entry(rec);
        sum += entry.deleted ? entry_print(kind, name, true, {}, 0, 0)
                             : entry_print(kind, name, false, entry.id, entry.revision, scope_print(entry));
    });
    return sum;
}

// Ties a scope sum to the project id and the module's id, so a block made under another pid or
// module id gets another fingerprint.
std::uint64_t module_print(const std::string& pid, const Json& module, std::uint64_t scope) {
    Fingerprint f;
    f.bytes(pid);
    f.bytes(str_member(module, "id"));
    f.number(scope);
    return f.h;
}

// Every chain is hashed with its ticked flag; rebuild reuses a cached block only when this print
// equals the one it was made with.
std::uint64_t boxes_print(const project_model::OpenStates& states) {
    Fingerprint f;
    for (const auto& [chain, ticked] : states) {
        f.bytes(chain);
        f.number(ticked ? 1 : 0);
    }
    return f.h;
}

// Lays rows out level by level: a parent's children are appended as one consecutive run, and only
// then are their own children appended after it.
struct BlockMaker {
    const LineTable* lines;  // null: no line numbers for this module
    const project_model::OpenStates& states;
    StructureBlock& block;

    // Chains are only needed to look up lines and ticked boxes.
    bool needs_chains() const { return lines || !states.empty(); }

    // Makes `count` consecutive rows the children of `parent`; answers the first.
    int add_children(int parent, int count) {
        // Children are appended at the end, so a run always comes after its parent; resize may
        // move the rows, so row references must be taken after this call.
        const int first = static_cast<int>(block.rows.size());
        block.rows[parent].first_child = first;
        block.rows[parent].child_count = count;
        block.rows.resize(block.rows.size() + count);
        for (int i = 0; i < count; ++i) {
            block.rows[first + i].parent = parent;
            // The position among siblings, which the model uses as the QModelIndex row.
            block.rows[first + i].row = i;
        }
        return first;
    }

    // Adds the rows of a scope's live entries under `parent`, after `reserved` rows already
    // counted in; answers the scope's print.
    std::uint64_t add_scope(const RecordView& record, int parent, const std::string& chain_prefix, int reserved = 0) {
        // Each RecordView points into the registry JSON, which must stay unchanged while the block
        // is made: rebuild holds the lock or works on a copy.
        struct Child {
            RecordView rec;
            const std::string* name;
            char kind;
            int line;
            long long number;
        };
        std::vector<Child> children;
        std::uint64_t print = 0;
        // Chains are built only for line or box lookups; without either, deeper scopes get an
        // empty prefix.
        const bool chains = needs_chains();
        record.for_each_entry([&](char kind, const std::string& name, const Json& json) {
            RecordView rec(json);
            // A deleted entry gets no row but still adds its gone print, matching scope_print.
            if (rec.deleted) {
                print += entry_print(kind, name, true, {}, 0, 0);
                return;
            }
            int line = 0;
            if (lines) {
                auto l = lines->find(chain_prefix + name);
                if (l != lines->end()) line = l->second;
            }
            const long long number = id_number(rec.id);
            children.push_back({rec, &name, kind, line, number});
        });
        std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
            const bool ak = a.line > 0, bk = b.line > 0;
            if (ak != bk) return ak;
            const long long av = ak ? a.line : a.number, bv = bk ? b.line : b.number;
            if (av != bv) return av < bv;
            if (a.kind != b.kind) return a.kind < b.kind;
            return lower(*a.name) < lower(*b.name);
        });
        // Reserved rows (the error row) take the first child places and keep their default kind 0.
        const int count = reserved + static_cast<int>(children.size());
        // A scope with no live entries and nothing reserved sets no children, so its parent keeps
        // child_count 0.
        if (count == 0) return print;
        // first skips the reserved rows, so entities start after the error row.
        const int first = add_children(parent, count) + reserved;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const Child& c = children[i];
            StructureRow& row = block.rows[first + i];
            row.name = *c.name;
            // A row's designation is its own id plus the revision suffix;
            // StructureBlock::designation joins them along the path.
            const std::string suffix = project_model::rev_suffix(c.rec.revision);
            row.designation.reserve(c.rec.id.size() + suffix.size());
            row.designation.append(c.rec.id).append(suffix);
            row.line = c.line;
            row.kind = c.kind;
            // Without any ticked states the row keeps its default open flag and no chain lookup is
            // done.
            if (!states.empty()) {
                auto st = states.find(chain_prefix + *c.name);
                row.open = st != states.end() && st->second;
            }
        }
        // Subtrees are added only after every sibling row exists, so each sibling run stays
        // consecutive.
        for (std::size_t i = 0; i < children.size(); ++i) {
            const Child& c = children[i];
            std::uint64_t inner = 0;
            // An entity with neither bucket adds no scope and inner stays 0, the same as
            // scope_print gives for it.
            if (c.rec.classes || c.rec.functions)
                inner = add_scope(c.rec, first + static_cast<int>(i), chains ? chain_prefix + *c.name + "." : std::string());
            print += entry_print(c.kind, *c.name, false, c.rec.id, c.rec.revision, inner);
        }
        return print;
    }
};

// Module rows show their own designation and the module key; class and function rows the
// designation joined along their path and the name; a row with no kind is the error row.
QString row_text(const StructureBlock& block, int at) {
    const StructureRow& r = block.rows[at];
    switch (r.kind) {
        case 'M':
            return QString::fromStdString(r.designation + "  M " + block.key);
        case 'C':
        case 'F':
            return QString::fromStdString(block.designation(at) + (r.kind == 'C' ? "  C " : "  \xC6\x92 ") + r.name);
        default:
            return QStringLiteral("(syntax error in current source)");
    }
}

// Only class and function rows have a box; module, project and error rows never do.
bool has_box(const StructureRow& r) { return r.kind == 'C' || r.kind == 'F'; }

}  // namespace

// ---------------------------------------------------------------- tooltip

Tooltip::~Tooltip() { hide(); }

// The label is made on first show and deleted on hide, so no hidden tooltip window stays alive
// between hovers.
void Tooltip::show(const QString& text, int x, int y) {
    if (!_label) {
        _label = new QLabel(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
        _label->setFont(gui::ui_font(9));
        _label->setStyleSheet(QString("QLabel { background: %1; color: %2; padding: 2px 6px; }").arg(gui::TOOLTIP_BG, gui::TOOLTIP_FG));
    }
    // Mouse moves call this repeatedly; text and size are set only when the text changes.
    if (_label->text() != text) {
        _label->setText(text);
        _label->adjustSize();
    }
    // Placed below and right of the pointer.
    _label->move(x + 14, y + 10);
    _label->show();
}

void Tooltip::hide() {
    // Deleting a null label does nothing, so hide may run any number of times, the destructor
    // included.
    delete _label;
    _label = nullptr;
}

// ---------------------------------------------------------------- panel

StructurePanel::StructurePanel(QWidget* parent) : QWidget(parent) {
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto* head = new QHBoxLayout;
    head->setContentsMargins(0, 0, 4, 0);
    auto* label = new QLabel("Structure", this);
    label->setFont(gui::ui_font(9, true));
    label->setContentsMargins(6, 4, 6, 4);
    QPalette lp = label->palette();
    lp.setColor(QPalette::WindowText, gui::theme_color("panel_fg"));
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
    _tree->setFont(gui::ui_font(10));
    _tree->setUniformRowHeights(true);
    _tree->setMouseTracking(true);
    _tree->setSelectionMode(QAbstractItemView::SingleSelection);
    _tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _tree->header()->setStretchLastSection(false);
    // The names take what the pane leaves beside the fixed box column, so the boxes stay in
    // view however narrow the left pane is.
    _tree->header()->setMinimumSectionSize(34);
    _tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    _tree->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    _tree->header()->resizeSection(1, 34);
    // Starting width for names; column 0 then stretches with the pane.
    _tree->setColumnWidth(0, 290);
    gui::use_panel_colours(_tree);
    // The viewport gets the mouse events, so clicks and hovers in the box column are handled in
    // eventFilter.
    _tree->viewport()->installEventFilter(this);
    v->addWidget(_tree, 1);

    // The callbacks may be unset, so each is tested before the call.
    connect(_snapshot, &QPushButton::clicked, this, [this] { if (on_snapshot) on_snapshot(); });
    connect(_tree->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // Model changes and the selection clear in _show fire this during a rebuild; those are
        // ignored.
        if (_rebuilding) return;
        const QModelIndexList picked = _tree->selectionModel()->selectedRows();
        const StructureBlock* block = nullptr;
        int at = 0;
        const StructureRow* r = picked.isEmpty() ? nullptr : _model->row_of(picked.front(), &block, &at);
        // The project row has no block row, and the error row has kind 0; neither opens anything.
        if (!r || !r->kind) return;
        // The key and chain are copied now, as the block may be replaced before the timer fires.
        const std::string rel = block->key, qual = block->chain(at);
        const int line = r->line;
        // Opening the file rebuilds this tree; that must not happen inside its own signal.
        QTimer::singleShot(0, this, [this, rel, line, qual] {
            if (on_select) on_select(rel, line, qual);
        });
    });
}

StructurePanel::~StructurePanel() = default;

// Root joined with the module key; this is the key of _struct_state.
std::string StructurePanel::_module_path(const std::string& key) const {
    return (fs::path(_root) / key).string();
}

// A module never toggled answers the shared empty set.
const project_model::OpenStates& StructurePanel::states_for(const std::string& module_path) const {
    static const project_model::OpenStates none;
    auto it = _struct_state.find(module_path);
    return it == _struct_state.end() ? none : it->second;
}

const project_model::OpenStates& StructurePanel::_states_of(const std::string& module_key) const {
    // No box ticked anywhere is the common case: no module's path needs making.
    static const project_model::OpenStates none;
    return _struct_state.empty() ? none : states_for(_module_path(module_key));
}

const StructureBlock* StructurePanel::_shown_block(const std::string& module_key) const {
    auto it = _cache.find(module_key);
    return it == _cache.end() ? nullptr : it->second.get();
}

// Every entity row of every shown block, as module key and chain, in display order of blocks.
std::vector<std::pair<std::string, std::string>> StructurePanel::shown_chains() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const BlockPtr& b : _model->blocks()) b->for_each_entity([&](int r) { out.emplace_back(b->key, b->chain(r)); });
    return out;
}

// True when any entity of the shown block is ticked; after the first hit the remaining rows are
// skipped without lookups.
bool StructurePanel::any_open(const std::string& module_key, const std::string& module_path) const {
    const StructureBlock* block = _shown_block(module_key);
    if (!block) return false;
    const auto& states = states_for(module_path);
    if (states.empty()) return false;
    bool any = false;
    block->for_each_entity([&](int r) {
        if (any) return;
        auto it = states.find(block->chain(r));
        any = it != states.end() && it->second;
    });
    return any;
}

// Ticking "A.B.m" also ticks "A" and "A.B"; ticking or unticking sets the same value on every
// shown entity under "A.B.m.". Unticking leaves ancestors as they are.
void StructurePanel::toggle(const std::string& module_key, const std::string& qual) {
    auto& states = _struct_state[_module_path(module_key)];
    // A chain absent from the states counts as unticked, so its first toggle ticks it.
    const bool tick = !(states.count(qual) && states[qual]);
    states[qual] = tick;
    if (tick) {
        for (std::size_t dot = qual.find('.'); dot != std::string::npos; dot = qual.find('.', dot + 1))
            states[qual.substr(0, dot)] = true;
    }
    const StructureBlock* block = _shown_block(module_key);
    // Without a shown block the descendants are unknown, so only the entity and its ancestors
    // change.
    if (!block) return;
    const std::string below = qual + ".";
    block->for_each_entity([&](int r) {
        std::string chain = block->chain(r);
        // The dot in the prefix keeps "A.Bx" from counting as under "A.B".
        if (chain.compare(0, below.size(), below) == 0) states[std::move(chain)] = tick;
    });
}

namespace {

// The current buffer's definitions and their first lines.
struct ActiveParse {
    std::optional<pyast::ParseResult> parsed;
    LineTable lines;
};

// Runs on a worker thread; it touches only the source view and its own result.
ActiveParse parse_active(std::string_view source) {
    ActiveParse out;
    out.parsed.emplace(pyast::parse(source));
    // A failed parse leaves the table empty; make_block then adds the error row and orders
    // entities by id.
    if (out.parsed->ok()) collect_lines(out.parsed->tree().root(), "", out.lines);
    return out;
}

// A block holding only the module's own row (its first row in every block).
std::shared_ptr<StructureBlock> module_block(const std::string& key, const Json& record, const std::string& pid,
                                             bool with_lines) {
    auto made = std::make_shared<StructureBlock>();
    made->key = key;
    made->pid = pid;
    // Marks a block made with the current buffer; rebuild never reuses such blocks from the cache,
    // since the buffer may change.
    made->with_lines = with_lines;
    StructureRow& mod = made->rows.emplace_back();
    mod.designation = pid + str_member(record, "id");
    mod.line = 1;
    mod.kind = 'M';
    return made;
}

// A module's block: its row, the error row when the buffer does not parse, then its entities.
BlockPtr make_block(const std::string& key, const Json& record, const std::string& pid, std::uint64_t boxes,
                    const project_model::OpenStates& states, const ActiveParse* active) {
    auto made = module_block(key, record, pid, active != nullptr);
    made->boxes = boxes;
    const bool parsed = active && active->parsed->ok();
    // Line numbers only when the parse succeeded; otherwise entities are ordered by id number.
    BlockMaker maker{parsed ? &active->lines : nullptr, states, *made};
    const int error_rows = active && !parsed ? 1 : 0;  // the error row comes first, without a kind
    // The root scope's print wrapped by module_print equals what rebuild recomputes from the
    // record alone to test a cached block.
    made->fingerprint = module_print(pid, record, maker.add_scope(RecordView(record), 0, "", error_rows));
    return made;
}

}  // namespace

void StructurePanel::rebuild(const project_model::DesignationManager* registry, const std::string& active_key,
                             std::string_view active_source) {
    // Set for the whole call so selection signals raised by model changes are ignored.
    _rebuilding = true;
    const std::string root = registry ? registry->root : std::string();
    // Cached blocks belong to one root; another root or no registry drops them all.
    if (root != _root) _cache.clear();
    _root = root;
    bool present = false;
    QString project_text;
    std::vector<BlockPtr> blocks;
    std::unordered_map<std::string, BlockPtr> cache;
    if (registry) {
        // The buffer is parsed on another core while the other modules' rows are made; the
        // registry is not held while waiting for it.
        std::future<ActiveParse> parsing;
        // The future from std::async waits in its destructor if get() is never called, so
        // active_source is not read after rebuild returns.
        if (!active_key.empty()) parsing = std::async(std::launch::async, parse_active, active_source);
        std::size_t active_at = 0;
        Json active_record;
        std::string pid;
        {
            // The lock is held while the registry JSON is read; module pointers into it are used
            // only inside this scope, and the current record is copied out.
            auto lock = registry->lock();
            // Records that did not change since the last rebuild need no look.
            const bool same_registry = _registry == registry && _whole_generation == registry->whole_generation();
            const std::uint64_t seen = _generation;
            _registry = registry;
            _generation = registry->generation();
            _whole_generation = registry->whole_generation();
            const Json& data = registry->data;
            const Json empty = Json::object();
            auto pit = data.find("project");
            const Json& project = pit != data.end() && pit->is_object() ? *pit : empty;
            pid = str_member(project, "id");
            // "P1" stands for a project without an id.
            if (pid.empty()) pid = "P1";
            std::string name = str_member(project, "name");
            // A project without a name shows its root folder's name.
            if (name.empty()) name = fs::path(registry->root).filename().string();
            present = true;
            project_text = QString::fromStdString(pid + "  " + name);

            struct Module {
                long long number;
                const std::string* key;
                const Json* rec;
            };
            std::vector<Module> modules;
            auto mit = data.find("modules");
            if (mit != data.end() && mit->is_object()) {
                for (auto m = mit->begin(); m != mit->end(); ++m) {
                    // Key and record pointers point into the registry data and stay valid only
                    // under the lock.
                    if (m->is_object() && !deleted(*m)) modules.push_back({id_number(str_member(*m, "id")), &m.key(), &*m});
                }
            }
            // Ids M2, M10 and X give M2, M10, X: by id number, digitless ids last, ties by key.
            std::sort(modules.begin(), modules.end(), [](const Module& a, const Module& b) {
                return a.number != b.number ? a.number < b.number : *a.key < *b.key;
            });
            blocks.reserve(modules.size());
            cache.reserve(modules.size());
            for (const Module& m : modules) {
                // parsing is valid only when there is a current module; an empty slot keeps its
                // place in the order.
                if (parsing.valid() && *m.key == active_key) {
                    // Made once the parse is in, from a copy of its record.
                    active_at = blocks.size();
                    active_record = *m.rec;
                    blocks.emplace_back();
                    continue;
                }
                const auto& states = _states_of(*m.key);
                const std::uint64_t boxes = boxes_print(states);
                BlockPtr block;
                auto hit = _cache.find(*m.key);
                // A block is reused only when it was not made from a buffer, its boxes print
                // matches, its pid matches, and either the module is untouched since the last
                // generation or its recomputed fingerprint matches.
                if (hit != _cache.end() && !hit->second->with_lines && hit->second->boxes == boxes) {
                    const bool untouched = same_registry && registry->module_generation(*m.key) <= seen;
                    if (hit->second->pid == pid &&
                        (untouched || module_print(pid, *m.rec, scope_print(RecordView(*m.rec))) == hit->second->fingerprint))
                        block = hit->second;
                }
                if (!block) block = make_block(*m.key, *m.rec, pid, boxes, states, nullptr);
                // The new cache holds only this rebuild's modules, so deleted modules drop out.
                cache.emplace(*m.key, block);
                blocks.push_back(std::move(block));
            }
        }
        // active_record is an object only when the current key was among the live modules;
        // otherwise the parse result is dropped.
        if (parsing.valid() && active_record.is_object()) {
            // Until the parse is in, the current module shows its own row alone. When every row
            // is new anyway, the others are laid out meanwhile, and the current module's rows
            // are inserted into that layout afterwards.
            blocks[active_at] = module_block(active_key, active_record, pid, true);
            if (!_model->piecewise_for(present, blocks)) _show(present, project_text, blocks);
            // Waits for the worker; the registry lock is already released here.
            const ActiveParse active = parsing.get();
            const auto& states = _states_of(active_key);
            // Made from the copied record, so no lock is needed.
            blocks[active_at] = make_block(active_key, active_record, pid, boxes_print(states), states, &active);
            cache.emplace(active_key, blocks[active_at]);
        }
    }
    _cache = std::move(cache);
    _show(present, project_text, std::move(blocks));
    _rebuilding = false;
}

void StructurePanel::_show(bool present, const QString& project_text, std::vector<BlockPtr> blocks) {
    const StructureModel::Change change = _model->set_blocks(present, project_text, std::move(blocks));
    // After a reset every row is expanded; after piecewise changes only reinserted modules are,
    // and modules kept in shape keep their expansion.
    if (change.reset) {
        _tree->expandAll();
    } else {
        for (int m : change.reinserted) _tree->expandRecursively(_model->module_index(m));
    }
    // Rows under the old selection may now be other entities; a rebuild starts unselected.
    _tree->selectionModel()->clear();
}

QModelIndex StructurePanel::find(const std::string& module_key, const std::string& qual) const {
    return _model->find(module_key, qual);
}

// ---------------------------------------------------------------- model

bool StructureBlock::same_shape(const StructureBlock& other) const {
    // Same row count and child layout at every row; names, designations and ticks may differ, and
    // the model keeps ids for such blocks.
    if (rows.size() != other.rows.size()) return false;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].child_count != other.rows[i].child_count || rows[i].first_child != other.rows[i].first_child)
            return false;
    }
    return true;
}

// Walks up through class and function rows only, stopping at the module row or the error row;
// names are joined root first, e.g. "A.m". The module row gives an empty chain.
std::string StructureBlock::chain(int r) const {
    std::vector<const std::string*> names;
    for (int at = r; at > 0 && (rows[at].kind == 'C' || rows[at].kind == 'F'); at = rows[at].parent)
        names.push_back(&rows[at].name);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (it != names.rbegin()) out += '.';
        out += **it;
    }
    return out;
}

// Joins designations from the module row down to r: the pid and module id, then each ancestor
// entity's id and revision suffix.
std::string StructureBlock::designation(int r) const {
    std::vector<int> path;
    for (int at = r; at >= 0; at = rows[at].parent) path.push_back(at);
    std::string out;
    for (auto it = path.rbegin(); it != path.rend(); ++it) out += rows[*it].designation;
    return out;
}

bool StructureModel::_piecewise(bool present, const std::vector<BlockPtr>& blocks, std::vector<int>* differing) const {
    // Replacing one module at a time keeps the view's layout of every other module; when many
    // modules changed (or the list of modules did), one reset is cheaper.
    constexpr std::size_t MAX_PIECEWISE = 16;
    // A change of the project's presence or of the module count always forces a reset.
    if (!present || !_present || blocks.size() != _blocks.size()) return false;
    std::size_t count = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Pointer equality: a block reused from the cache counts as unchanged.
        if (blocks[i] == _blocks[i]) continue;
        // A module key moved to another place, or a seventeenth differing block, also forces a
        // reset.
        if (blocks[i]->key != _blocks[i]->key || count >= MAX_PIECEWISE) return false;
        ++count;
        if (differing) differing->push_back(static_cast<int>(i));
    }
    return true;
}

StructureModel::Change StructureModel::set_blocks(bool present, QString project_text, std::vector<BlockPtr> blocks) {
    Change change;
    std::vector<int> differing;
    if (!_piecewise(present, blocks, &differing)) {
        beginResetModel();
        _present = present;
        _project_text = std::move(project_text);
        _blocks = std::move(blocks);
        _detached.assign(_blocks.size(), 0);
        _base.assign(_blocks.size(), 0);
        // Ids: 0 is the project row, 1..N the module rows, and a block's row r > 0 is base + r.
        // E.g. two blocks of 3 and 5 rows get bases 3 and 6, and the next base is 11.
        _next_base = _blocks.size() + 1;
        for (std::size_t m = 0; m < _blocks.size(); ++m) {
            _base[m] = _next_base;
            _next_base += _blocks[m]->rows.size();
        }
        _index_bases();
        endResetModel();
        change.reset = true;
        return change;
    }
    // The project row's text is updated in place without a reset.
    if (_project_text != project_text) {
        _project_text = std::move(project_text);
        emit dataChanged(index(0, 0), index(0, 1));
    }
    for (int m : differing) {
        BlockPtr next = std::move(blocks[m]);
        if (next->same_shape(*_blocks[m])) {
            // Same ids for the same places: the view's expanded rows stay expanded.
            _set_block(m, std::move(next), true);
            _emit_changed(m);
            continue;
        }
        // Otherwise all old children are removed and the new ones inserted; between the removal
        // and insertion signals _detached makes the module row report no children.
        const QModelIndex at = module_index(m);
        const int before = _blocks[m]->rows.front().child_count;
        const int after = next->rows.front().child_count;
        if (before > 0) {
            beginRemoveRows(at, 0, before - 1);
            _detached[m] = 1;
            endRemoveRows();
        }
        _detached[m] = 1;
        // A fresh base: _next_base only grows until the next reset, so ids of the removed rows
        // resolve to no row in _place.
        _set_block(m, std::move(next), false);
        if (after > 0) {
            beginInsertRows(module_index(m), 0, after - 1);
            _detached[m] = 0;
            endInsertRows();
        }
        _detached[m] = 0;
        emit dataChanged(module_index(m), module_index(m, 1));
        change.reinserted.push_back(m);
    }
    return change;
}

void StructureModel::_set_block(int module, BlockPtr block, bool keep_ids) {
    if (!keep_ids) {
        _base[module] = _next_base;
        _next_base += block->rows.size();
    }
    _blocks[module] = std::move(block);
    _index_bases();
}

// Sorted (base, module) pairs for the binary search in _place.
void StructureModel::_index_bases() {
    _by_base.clear();
    _by_base.reserve(_blocks.size());
    for (std::size_t m = 0; m < _blocks.size(); ++m) _by_base.emplace_back(_base[m], static_cast<int>(m));
    std::sort(_by_base.begin(), _by_base.end());
}

StructureModel::Place StructureModel::_place(quintptr id) const {
    // Id 0 is the project row, which has no block row.
    if (id == 0) return {};
    if (id <= _blocks.size()) return {static_cast<int>(id - 1), 0};
    // Views walk rows in order: most asks fall in the module of the one before.
    const int last = _last_module;
    if (last >= 0 && static_cast<std::size_t>(last) < _blocks.size() && id > _base[last] &&
        id - _base[last] < _blocks[last]->rows.size())
        return {last, static_cast<int>(id - _base[last])};
    // upper_bound finds the first base above id; the one before it is the block that may hold it.
    // E.g. bases 3 and 6 with id 7 give the second block, row 1.
    auto it = std::upper_bound(_by_base.begin(), _by_base.end(), std::make_pair(id, INT_MAX));
    if (it == _by_base.begin()) return {};
    --it;
    const std::size_t row = id - it->first;
    // Row 0 of a block is reached only by module ids, so the base itself and ids past the block's
    // end give an empty place.
    if (row == 0 || row >= _blocks[it->second]->rows.size()) return {};
    _last_module = it->second;
    return {it->second, static_cast<int>(row)};
}

// Ids were kept, so every sibling run is announced changed in both columns for the new texts and
// ticks.
void StructureModel::_emit_changed(int module) {
    const auto& rows = _blocks[module]->rows;
    emit dataChanged(module_index(module), module_index(module, 1));
    for (const StructureRow& r : rows) {
        if (r.child_count > 0)
            emit dataChanged(_index_in(module, r.first_child, 0), _index_in(module, r.first_child + r.child_count - 1, 1));
    }
}

// The project row when present plus every block's rows, error rows included.
std::size_t StructureModel::row_count() const {
    std::size_t n = _present ? 1 : 0;
    for (const BlockPtr& b : _blocks) n += b->rows.size();
    return n;
}

bool StructureModel::is_project(const QModelIndex& index) const {
    return index.isValid() && index.model() == this && index.internalId() == 0;
}

const StructureRow* StructureModel::row_of(const QModelIndex& index, const StructureBlock** block, int* row) const {
    if (block) *block = nullptr;
    if (!index.isValid() || index.model() != this) return nullptr;
    const Place at = _place(index.internalId());
    if (at.module < 0) return nullptr;
    if (block) *block = _blocks[at.module].get();
    if (row) *row = at.row;
    return &_blocks[at.module]->rows[at.row];
}

QModelIndex StructureModel::_index_in(int module, int row, int column) const {
    // A module row's QModelIndex row is its module number under the project; other rows use their
    // sibling position.
    const int place = row == 0 ? module : _blocks[module]->rows[row].row;
    return createIndex(place, column, _id(module, row));
}

QModelIndex StructureModel::module_index(int module, int column) const {
    if (module < 0 || static_cast<std::size_t>(module) >= _blocks.size()) return {};
    return _index_in(module, 0, column);
}

QModelIndex StructureModel::find(const std::string& module_key, const std::string& chain) const {
    // An empty module key finds the project row, and only for an empty chain.
    if (module_key.empty()) return chain.empty() && _present ? index(0, 0) : QModelIndex();
    for (std::size_t m = 0; m < _blocks.size(); ++m) {
        if (_blocks[m]->key != module_key) continue;
        if (chain.empty()) return module_index(static_cast<int>(m));
        int found = -1;
        // Linear scan; the first row with a matching chain wins.
        _blocks[m]->for_each_entity([&](int r) {
            if (found < 0 && _blocks[m]->chain(r) == chain) found = r;
        });
        return found < 0 ? QModelIndex() : _index_in(static_cast<int>(m), found, 0);
    }
    return {};
}

QModelIndex StructureModel::index(int row, int column, const QModelIndex& parent) const {
    if (row < 0 || column < 0 || column > 1) return {};
    // The only top-level row is the project.
    if (!parent.isValid()) return _present && row == 0 ? createIndex(0, column, quintptr(0)) : QModelIndex();
    if (parent.column() != 0) return {};
    if (parent.internalId() == 0) return module_index(row, column);
    const Place at = _place(parent.internalId());
    // A detached module row has no children while its block is swapped.
    if (at.module < 0 || (at.row == 0 && _detached[at.module])) return {};
    const StructureRow& r = _blocks[at.module]->rows[at.row];
    if (row >= r.child_count) return {};
    return createIndex(row, column, _id(at.module, r.first_child + row));
}

QModelIndex StructureModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == 0) return {};
    const Place at = _place(child.internalId());
    if (at.module < 0) return {};
    // Every module row's parent is the project row.
    if (at.row == 0) return createIndex(0, 0, quintptr(0));
    return _index_in(at.module, _blocks[at.module]->rows[at.row].parent, 0);
}

int StructureModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return _present ? 1 : 0;
    if (parent.column() > 0) return 0;
    if (parent.internalId() == 0) return static_cast<int>(_blocks.size());
    const Place at = _place(parent.internalId());
    if (at.module < 0 || (at.row == 0 && _detached[at.module])) return 0;
    return _blocks[at.module]->rows[at.row].child_count;
}

int StructureModel::columnCount(const QModelIndex&) const { return 2; }

Qt::ItemFlags StructureModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractItemModel::flags(index);
    if (!index.isValid() || is_project(index)) return f;
    // Told that a row never has children, the view's expand-all neither descends into it nor
    // keeps a persistent index for it: most rows are leaves.
    const Place at = _place(index.internalId());
    if (index.column() > 0 || (at.module >= 0 && at.row > 0 && _blocks[at.module]->rows[at.row].child_count == 0))
        f |= Qt::ItemNeverHasChildren;
    return f;
}

QVariant StructureModel::data(const QModelIndex& index, int role) const {
    if (is_project(index)) {
        switch (role) {
            case Qt::DisplayRole:
                return index.column() == 0 ? _project_text : QString();
            case StructurePanel::KIND:
                return QStringLiteral("P");
            case StructurePanel::LINE:
                return 0;
            case StructurePanel::QUAL:
            case StructurePanel::REL:
                return QString();
            default:
                return {};
        }
    }
    const StructureBlock* block = nullptr;
    int at = 0;
    const StructureRow* r = row_of(index, &block, &at);
    if (!r) return {};
    switch (role) {
        case Qt::DisplayRole:
            if (index.column() == 0) return row_text(*block, at);
            // Column 1 shows the box glyph, and only for class and function rows.
            return has_box(*r) ? QString::fromUtf8(r->open ? TICKED : UNTICKED) : QString();
        case Qt::TextAlignmentRole:
            return index.column() == 1 ? QVariant(Qt::AlignCenter) : QVariant();
        case Qt::ForegroundRole:
            // Ticked rows are coloured in both columns.
            return r->open ? QVariant(QBrush(gui::theme_color("open_chk"))) : QVariant();
        case StructurePanel::LINE:
            return r->line;
        case StructurePanel::QUAL:
            return QString::fromStdString(block->chain(at));
        case StructurePanel::KIND:
            // The kind letter; the error row's kind is 0 and gives an empty string.
            return r->kind ? QString(QChar(r->kind)) : QString();
        case StructurePanel::REL:
            return r->kind ? QString::fromStdString(block->key) : QString();
        default:
            return {};
    }
}

bool StructurePanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _tree->viewport()) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* me = static_cast<QMouseEvent*>(event);
            const QPoint pos = me->position().toPoint();
            // Only left clicks in the box column are handled here; others go on to normal
            // selection.
            if (me->button() != Qt::LeftButton || _tree->columnAt(pos.x()) != 1) break;
            const StructureBlock* block = nullptr;
            int at = 0;
            const StructureRow* r = _model->row_of(_tree->indexAt(pos), &block, &at);
            // Only the press toggles, so the second press of a double click, which arrives as the
            // double-click event, does not toggle again.
            if (event->type() == QEvent::MouseButtonPress && r && has_box(*r)) {
                toggle(block->key, block->chain(at));
                if (on_changed) on_changed();
            }
            return true;  // a click in the box column never selects
        }
        case QEvent::MouseMove: {
            auto* me = static_cast<QMouseEvent*>(event);
            const QPoint pos = me->position().toPoint();
            const StructureRow* r = _model->row_of(_tree->indexAt(pos));
            // The tooltip shows only over box cells of class and function rows.
            if (_tree->columnAt(pos.x()) == 1 && r && has_box(*r)) {
                const QPoint g = me->globalPosition().toPoint();
                _tooltip.show(r->open ? "open" : "collapsed", g.x(), g.y());
            } else {
                _tooltip.hide();
            }
            break;
        }
        case QEvent::Leave:
            _tooltip.hide();
            break;
        default:
            break;
    }
    // Every event still reaches the base filter and the view.
    return QWidget::eventFilter(watched, event);
}

}  // namespace tarvik::shell
