// Driving the project tree and its prompts in IDE tests.
#pragma once

#include "gui/gui_support.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/shell/ide.hpp"
#include "tarvik/editor/mnemonics.hpp"
#include "tarvik/shell/project_tree.hpp"

#include <QInputDialog>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <filesystem>
#include <string>
#include <vector>

namespace tarvik::testing {

inline std::string console_of(shell::IDE& ide) { return ide.console()->output()->toPlainText().toStdString(); }
inline bool console_has(shell::IDE& ide, const std::string& s) { return console_of(ide).find(s) != std::string::npos; }

// Opens every folder from the root down to path (loading lazy ones) and makes its row current.
inline QTreeWidgetItem* select_in_tree(shell::IDE& ide, const std::string& path) {
    namespace fs = std::filesystem;
    std::vector<fs::path> chain;
    for (fs::path p = fs::path(path).parent_path(); p.string().size() > ide.project_dir.size(); p = p.parent_path())
        chain.insert(chain.begin(), p);
    for (const fs::path& folder : chain) {
        if (QTreeWidgetItem* item = ide._tree_item(folder.string())) item->setExpanded(true);
    }
    QTreeWidgetItem* item = ide._tree_item(path);
    if (item) ide.project_tree()->setCurrentItem(item);
    return item;
}

// Answers the next text prompt with `text` and records its title and label.
struct Prompt {
    std::string title, label, initial;
};
inline std::shared_ptr<Prompt> answer_next_prompt(const std::string& text) {
    auto seen = std::make_shared<Prompt>();
    act_on_next_modal<QInputDialog>([seen, text](QInputDialog* d) {
        seen->title = d->windowTitle().toStdString();
        seen->label = d->labelText().toStdString();
        seen->initial = d->textValue().toStdString();
        d->setTextValue(QString::fromStdString(text));
        d->accept();
    });
    return seen;
}

// Texts of a node's children, in order.
inline std::vector<std::string> child_texts(const QTreeWidgetItem* node) {
    std::vector<std::string> out;
    for (int i = 0; i < node->childCount(); ++i) out.push_back(node->child(i)->text(0).toStdString());
    return out;
}

inline void trigger_menu_entry(QMenu* menu, const char* text) {
    for (QAction* a : menu->actions()) {
        if (tarvik::shell::strip_mnemonic(a->text()) == QString::fromUtf8(text)) {
            a->trigger();
            break;
        }
    }
    menu->deleteLater();
}

}  // namespace tarvik::testing
