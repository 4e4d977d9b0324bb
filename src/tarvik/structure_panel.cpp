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
#include <QSignalBlocker>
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

constexpr const char* TICKED = "\xE2\x98\x91";
constexpr const char* UNTICKED = "\xE2\x98\x90";
constexpr long long NO_NUMBER = 1000000000;

std::string str_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool deleted(const Json& rec) {
    auto it = rec.find("deleted");
    return it != rec.end() && it->is_boolean() && it->get<bool>();
}

// The first run of digits in an id ("M12" -> 12), or NO_NUMBER.
long long id_number(const std::string& id) {
    const auto p = id.find_first_of("0123456789");
    if (p == std::string::npos) return NO_NUMBER;
    long long n = 0;
    for (std::size_t i = p; i < id.size() && id[i] >= '0' && id[i] <= '9' && n < NO_NUMBER; ++i) n = n * 10 + (id[i] - '0');
    return n;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

// Dotted chain -> first line, for every definition the registry's walk finds in the source.
using LineTable = std::unordered_map<std::string, int>;
void collect_lines(const pyast::Node& scope, const std::string& prefix, LineTable& out) {
    for (const pyast::Node* d : project_model::iter_defs(scope)) {
        const std::string chain = prefix + std::string(d->name);
        out.emplace(chain, d->lineno);
        collect_lines(*d, chain + ".", out);
    }
}

struct Filler {
    const std::string& key;
    const LineTable* lines;  // null: no line numbers for this module
    const project_model::OpenStates& states;
    std::vector<std::pair<std::string, std::string>>& shown;
    QBrush open_brush;

    void add_scope(const Json& record, QTreeWidgetItem* parent, const std::string& prefix, const std::string& chain_prefix) {
        struct Child {
            const Json* rec;
            std::string name;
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
                children.push_back({&*c, c.key(), kind, line, id_number(str_member(*c, "id"))});
            }
        }
        std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
            const bool ak = a.line > 0, bk = b.line > 0;
            if (ak != bk) return ak;
            const long long av = ak ? a.line : a.number, bv = bk ? b.line : b.number;
            if (av != bv) return av < bv;
            if (a.kind != b.kind) return a.kind < b.kind;
            return lower(a.name) < lower(b.name);
        });
        for (const Child& c : children) {
            const std::string chain = chain_prefix + c.name;
            auto rev = c.rec->find("revision");
            const long long revision = rev != c.rec->end() && rev->is_number_integer() ? rev->get<long long>() : 0;
            const std::string designation = prefix + str_member(*c.rec, "id") + project_model::rev_suffix(revision);
            auto st = states.find(chain);
            const bool ticked = st != states.end() && st->second;
            auto* item = new QTreeWidgetItem(parent);
            item->setText(0, QString::fromStdString(designation + "  " + (c.kind == 'C' ? "C " : "\xC6\x92 ") + c.name));
            item->setText(1, QString::fromUtf8(ticked ? TICKED : UNTICKED));
            item->setTextAlignment(1, Qt::AlignCenter);
            item->setData(0, StructurePanel::LINE, c.line);
            item->setData(0, StructurePanel::QUAL, QString::fromStdString(chain));
            item->setData(0, StructurePanel::KIND, QString(QChar(c.kind)));
            item->setData(0, StructurePanel::REL, QString::fromStdString(key));
            if (ticked) {
                item->setForeground(0, open_brush);
                item->setForeground(1, open_brush);
            }
            shown.emplace_back(key, chain);
            add_scope(*c.rec, item, designation, chain + ".");
        }
    }
};

}  // namespace

// ---------------------------------------------------------------- tooltip

Tooltip::~Tooltip() { hide(); }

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

void Tooltip::hide() {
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

    _tree = new QTreeWidget(this);
    _tree->setColumnCount(2);
    _tree->setHeaderHidden(true);
    _tree->setFrameShape(QFrame::NoFrame);
    _tree->setFont(ui_font(10));
    _tree->setUniformRowHeights(true);
    _tree->setMouseTracking(true);
    _tree->header()->setStretchLastSection(false);
    _tree->header()->setSectionResizeMode(0, QHeaderView::Interactive);
    _tree->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    _tree->setColumnWidth(0, 290);
    _tree->setColumnWidth(1, 34);
    QPalette p = _tree->palette();
    p.setColor(QPalette::Base, theme_color("panel"));
    p.setColor(QPalette::Window, theme_color("panel"));
    p.setColor(QPalette::Text, theme_color("panel_fg"));
    p.setColor(QPalette::Highlight, theme_color("accent"));
    p.setColor(QPalette::HighlightedText, Qt::white);
    _tree->setPalette(p);
    _tree->viewport()->installEventFilter(this);
    v->addWidget(_tree, 1);

    connect(_snapshot, &QPushButton::clicked, this, [this] { if (on_snapshot) on_snapshot(); });
    connect(_tree, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (_rebuilding) return;
        QTreeWidgetItem* item = _tree->currentItem();
        if (!item || !item->isSelected()) return;
        const std::string rel = item->data(0, REL).toString().toStdString();
        if (rel.empty()) return;
        const int line = item->data(0, LINE).toInt();
        const std::string qual = item->data(0, QUAL).toString().toStdString();
        // Opening the file rebuilds this tree; that must not happen inside its own signal.
        QTimer::singleShot(0, this, [this, rel, line, qual] {
            if (on_select) on_select(rel, line, qual);
        });
    });
}

StructurePanel::~StructurePanel() = default;

std::string StructurePanel::_module_path(const std::string& key) const {
    return (fs::path(_root) / key).string();
}

const project_model::OpenStates& StructurePanel::states_for(const std::string& module_path) const {
    static const project_model::OpenStates none;
    auto it = struct_state.find(module_path);
    return it == struct_state.end() ? none : it->second;
}

bool StructurePanel::any_open(const std::string& module_key, const std::string& module_path) const {
    const auto& states = states_for(module_path);
    for (const auto& [key, chain] : shown_chains) {
        if (key != module_key) continue;
        auto it = states.find(chain);
        if (it != states.end() && it->second) return true;
    }
    return false;
}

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

void StructurePanel::rebuild(const project_model::DesignationManager* registry, const std::string& active_key,
                             std::string_view active_source) {
    _rebuilding = true;
    const QSignalBlocker quiet(_tree);
    _tree->setUpdatesEnabled(false);
    _tree->clear();
    shown_chains.clear();
    _root = registry ? registry->root : std::string();
    if (registry) {
        // Parsed before the registry is held, so a worker waiting on it is not held up.
        std::optional<pyast::ParseResult> parsed;
        LineTable lines;
        if (!active_key.empty()) {
            parsed.emplace(pyast::parse(active_source));
            if (parsed->ok()) collect_lines(parsed->tree().root(), "", lines);
        }
        auto lock = registry->lock();
        const Json& data = registry->data;
        const Json empty = Json::object();
        auto pit = data.find("project");
        const Json& project = pit != data.end() && pit->is_object() ? *pit : empty;
        std::string pid = str_member(project, "id");
        if (pid.empty()) pid = "P1";
        std::string name = str_member(project, "name");
        if (name.empty()) name = fs::path(registry->root).filename().string();
        auto* root = new QTreeWidgetItem;
        root->setText(0, QString::fromStdString(pid + "  " + name));
        root->setData(0, LINE, 0);
        root->setData(0, KIND, "P");

        struct Module {
            long long number;
            std::string key;
            const Json* rec;
        };
        std::vector<Module> modules;
        auto mit = data.find("modules");
        if (mit != data.end() && mit->is_object()) {
            for (auto m = mit->begin(); m != mit->end(); ++m) {
                if (m->is_object() && !deleted(*m)) modules.push_back({id_number(str_member(*m, "id")), m.key(), &*m});
            }
        }
        std::sort(modules.begin(), modules.end(), [](const Module& a, const Module& b) {
            return a.number != b.number ? a.number < b.number : a.key < b.key;
        });
        const QBrush open_brush(theme_color("open_chk"));
        for (const Module& m : modules) {
            const std::string designation = pid + str_member(*m.rec, "id");
            auto* item = new QTreeWidgetItem(root);
            item->setText(0, QString::fromStdString(designation + "  M " + m.key));
            item->setData(0, LINE, 1);
            item->setData(0, KIND, "M");
            item->setData(0, REL, QString::fromStdString(m.key));
            const bool active = m.key == active_key;
            if (active && parsed && !parsed->ok()) {
                new QTreeWidgetItem(item, QStringList{"(syntax error in current source)"});
            }
            Filler fill{m.key, active && parsed && parsed->ok() ? &lines : nullptr, struct_state[_module_path(m.key)],
                        shown_chains, open_brush};
            fill.add_scope(*m.rec, item, designation, "");
        }
        _tree->addTopLevelItem(root);
        _tree->expandAll();
    }
    _tree->setUpdatesEnabled(true);
    _rebuilding = false;
}

bool StructurePanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _tree->viewport()) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* me = static_cast<QMouseEvent*>(event);
            const QPoint pos = me->position().toPoint();
            if (me->button() != Qt::LeftButton || _tree->columnAt(pos.x()) != 1) break;
            QTreeWidgetItem* item = _tree->itemAt(pos);
            const std::string qual = item ? item->data(0, QUAL).toString().toStdString() : std::string();
            if (event->type() == QEvent::MouseButtonPress && !qual.empty()) {
                toggle(item->data(0, REL).toString().toStdString(), qual);
                if (on_changed) on_changed();
            }
            return true;  // a click in the box column never selects
        }
        case QEvent::MouseMove: {
            auto* me = static_cast<QMouseEvent*>(event);
            const QPoint pos = me->position().toPoint();
            QTreeWidgetItem* item = _tree->itemAt(pos);
            const QString kind = item ? item->data(0, KIND).toString() : QString();
            if (_tree->columnAt(pos.x()) == 1 && (kind == "C" || kind == "F")) {
                const QPoint g = me->globalPosition().toPoint();
                _tooltip.show(item->text(1) == QString::fromUtf8(TICKED) ? "open" : "collapsed", g.x(), g.y());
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
    return QWidget::eventFilter(watched, event);
}

}  // namespace tarvik::shell
