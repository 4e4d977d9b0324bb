// ProductView: the "Active file" frame and the product record's lifecycle — import of the
// active file, a scratch start, delete, the product label and Approve with its drift and gate
// checks. Import and Approve are the view's buttons too, but the window places them in its
// action bar, where they stay in sight however far the page is scrolled. The record itself is shared with the engine under the records lock; Approve never
// writes the disk, the host's apply operation does (the main window's checkpoint save).
#pragma once

#include "agents/orchestrator.hpp"
#include "agents/ui/approve_dialog.hpp"
#include "agents/ui/workspace_types.hpp"

#include <QGroupBox>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPushButton;

namespace tarvik::agents::ui {

// 40-digit lower-case SHA-1 hex of the text's UTF-8 bytes.
std::string sha1_hex(const std::string& text);

// The label text for a product record (without the live-view side effect).
std::string product_label_text(const Json& product);

class ProductView : public QGroupBox {
    Q_OBJECT
public:
    using LogFn = std::function<void(const std::string& text, const std::string& style)>;
    using AskFn = std::function<bool(const std::string& title, const std::string& text)>;
    struct Hooks {
        std::function<std::optional<ActiveFile>()> get_active;
        std::function<bool(const std::string& name, const std::string& content, const std::string& rel)> apply_active;
        LogFn log;
        AskFn ask;
        std::function<void()> changed;  // after every product change the view makes or is told of
        // For the review of a product that has a file in the project: where the project is, the
        // registry's designation of a chain, and how the review is shown (true when the user
        // applied it; empty: the review dialog, modal).
        std::string project_dir;
        std::function<std::string(const std::string& rel, const std::string& chain)> designation;
        std::function<bool(ReviewSetup)> review;
    };
    ProductView(std::shared_ptr<EngineRecords> records, Hooks hooks, QWidget* parent = nullptr);

    void import_active();
    // Replaces the record with an import of the given file (also used for a traceback's file).
    void import_file(const ActiveFile& f);
    void from_scratch();
    void delete_import();
    // True when apply_active wrote the product.
    bool approve();
    void refresh_label();
    void set_ask(AskFn ask) { _hooks.ask = std::move(ask); }
    void set_review(std::function<bool(ReviewSetup)> review) { _hooks.review = std::move(review); }

    QLabel* label() const { return _label; }
    QPushButton* import_button() const { return _import; }
    // Enabled only while there is a product to approve.
    QPushButton* approve_button() const { return _approve; }

private:
    Json _product() const;
    bool _gate_accepted(const Json& p);
    // Approve of a project module: the per-definition review merged onto the file on disk.
    bool _approve_reviewed(const Json& p, const std::string& name);
    std::shared_ptr<EngineRecords> _records;
    Hooks _hooks;
    QLabel* _label = nullptr;
    QPushButton* _import = nullptr;
    QPushButton* _approve = nullptr;
};

}  // namespace tarvik::agents::ui
