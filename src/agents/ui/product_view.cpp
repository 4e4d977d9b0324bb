/*
 * Keeps one product record in the shared engine records and drives it through import, a scratch
 * start, delete and Approve. import_file and from_scratch build a fresh record, blank its
 * iteration fields and swap it in whole under the records mutex. refresh_label then reads a copy
 * to update the label and the Approve button. approve picks one of two paths. For a Python file
 * inside the project it runs a gate check, then a per-row review merged onto the file on disk.
 * Otherwise it runs a base-drift check by SHA-1, a gate check and a direct apply_active write.
 */
#include "agents/ui/product_view.hpp"

#include "agents/approve_target.hpp"
#include "common/text.hpp"
#include "project_model/designations.hpp"

#include <QCryptographicHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace tarvik::agents::ui {

namespace {

// An absent key and a non-object record both read as the empty string, so every check in this file
// tests emptiness rather than presence.
std::string str(const Json& o, const char* key) { return o.is_object() && o.contains(key) ? as_text(o[key]) : ""; }

// Resets the per-iteration fields, so a new import or scratch start shows no gate, no change count
// and no diff from an earlier iteration.
Json empty_fields(Json product) {
    product["objectives"] = Json::array();
    for (const char* k : {"directive", "gate", "gate_detail", "diff"}) product[k] = "";
    product["touched"] = Json::array();
    return product;
}

}  // namespace

std::string sha1_hex(const std::string& text) {
    // Invalid UTF-8 is replaced first, so the hash matches what an editor buffer of it would hold.
    const QByteArray utf8 = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8();
    // approve hashes the live buffer with this same function, so an unchanged buffer always
    // matches the base_hash stored at import.
    return QCryptographicHash::hash(utf8, QCryptographicHash::Sha1).toHex().toStdString();
}

// Example: name "a.py", base_name "a.py", a 120-char source, gate "pass" and two touched entries
// give "a.py  ·  base: a.py  ·  120 chars  ·  gate pass  ·  2 change(s)". A scratch record has an
// empty name, so it shows the placeholder.
std::string product_label_text(const Json& p) {
    const std::string name = str(p, "name");
    if (name.empty()) return "(nothing imported \u2014 Import Active File or From Scratch)";
    const std::string sep = "  \u00b7  ";
    const std::string base = str(p, "base_name");
    std::string out = name + sep + "base: " + (base.empty() ? "?" : base) + sep +
                      std::to_string(common::cp_len(str(p, "source"))) + " chars";
    if (const std::string gate = str(p, "gate"); !gate.empty()) out += sep + "gate " + gate;
    if (p.contains("touched") && p["touched"].is_array() && !p["touched"].empty())
        out += sep + std::to_string(p["touched"].size()) + " change(s)";
    // Evidence that trims to nothing adds no warning.
    if (!common::trim(str(p, "evidence")).empty()) out += sep + "\u26a0 error evidence staged";
    return out;
}

// Import and Approve get this view as parent but are not added to its row; they are reached
// through import_button() and approve_button().
ProductView::ProductView(std::shared_ptr<EngineRecords> records, Hooks hooks, QWidget* parent)
    : QGroupBox("Active file", parent), _records(std::move(records)), _hooks(std::move(hooks)) {
    setToolTip("Imported here and iterated in memory; nothing on the main page changes until Approve");
    auto* row = new QHBoxLayout(this);
    _import = new QPushButton("Import Active File", this);
    connect(_import, &QPushButton::clicked, this, [this] { import_active(); });
    _label = new QLabel("(no product)", this);
    _label->setStyleSheet("color: #3574f0;");
    // A long product line wraps instead of widening the window.
    _label->setWordWrap(true);
    // With word wrap on, this minimum keeps the label from shrinking to nothing beside the
    // buttons.
    _label->setMinimumWidth(120);
    row->addWidget(_label, 1);
    // A table of member-function pointers gives Delete and From Scratch one connect loop.
    const std::pair<const char*, void (ProductView::*)()> acts[] = {{"Delete", &ProductView::delete_import},
                                                                   {"From Scratch", &ProductView::from_scratch}};
    for (const auto& [text, fn] : acts) {
        auto* b = new QPushButton(text, this);
        // The init-capture copies the structured binding, which a lambda cannot name directly
        // before C++20.
        connect(b, &QPushButton::clicked, this, [this, fn = fn] { (this->*fn)(); });
        row->addWidget(b);
    }
    _approve = new QPushButton("Approve \u2192 Active File", this);
    _approve->setStyleSheet("QPushButton { background: #3574f0; color: white; } QPushButton:disabled { background: "
                            "#4a4d52; color: #9a9da3; }");
    // Starts disabled; refresh_label enables it once the record has a non-empty source.
    _approve->setEnabled(false);
    connect(_approve, &QPushButton::clicked, this, [this] { approve(); });
}

// Returns a copy, so callers can show dialogs and call hooks without holding the records mutex.
Json ProductView::_product() const {
    std::lock_guard<std::mutex> lock(_records->mutex);
    return _records->product;
}

void ProductView::refresh_label() {
    const Json p = _product();
    _label->setText(QString::fromStdString(product_label_text(p)));
    // A scratch record has an empty source, so Approve stays disabled until something fills it in.
    _approve->setEnabled(!str(p, "source").empty());
    if (_hooks.changed) _hooks.changed();
}

void ProductView::import_file(const ActiveFile& f) {
    Json p = Json::object();
    p["name"] = f.name;
    p["base_name"] = f.name;
    p["rel"] = f.rel;
    p["base_hash"] = sha1_hex(f.content);
    // Kept whole: the review merges the product with later edits on disk against it.
    p["base_source"] = f.content;
    p["source"] = f.content;
    // The record is built outside the lock and swapped in whole, so the engine never sees a
    // half-filled product.
    p = empty_fields(std::move(p));
    {
        std::lock_guard<std::mutex> lock(_records->mutex);
        _records->product = std::move(p);
    }
    // Called after the lock block ends: refresh_label locks the same std::mutex through _product,
    // and locking it twice from one thread is undefined.
    refresh_label();
}

void ProductView::import_active() {
    // A missing get_active hook counts as no active tab; log is called unchecked, so the host must
    // supply it.
    const auto f = _hooks.get_active ? _hooks.get_active() : std::nullopt;
    if (!f) {
        _hooks.log("No active editor tab on the main page to import.", "err");
        return;
    }
    import_file(*f);
    _hooks.log("Imported active file: " + f->name + " (" + std::to_string(common::cp_len(f->content)) +
                   " chars) \u2014 iterated here in memory until Approve.",
               "meta");
}

// The record has no rel, base_hash or base_source. approve therefore skips both the review and the
// drift check and writes under "product.py" unless a name is set later.
void ProductView::from_scratch() {
    Json p = Json::object();
    p["name"] = "";
    p["base_name"] = "(scratch)";
    p["rel"] = "";
    p["source"] = "";
    p = empty_fields(std::move(p));
    {
        std::lock_guard<std::mutex> lock(_records->mutex);
        _records->product = std::move(p);
    }
    refresh_label();
    _hooks.log("Building from scratch: empty base \u2014 the builder will name the file.", "meta");
}

void ProductView::delete_import() {
    const Json p = _product();
    const std::string name = str(p, "name");
    // A scratch start, with empty name and source, counts as nothing to delete.
    if (name.empty() && str(p, "source").empty()) {
        _hooks.log("Nothing imported to delete.", "err");
        return;
    }
    const std::string shown = name.empty() ? "(unnamed)" : name;
    if (!_hooks.ask("Delete import", "Remove '" + shown +
                                         "' and its iteration from the agents tab? The file on the main page is untouched."))
        return;
    {
        std::lock_guard<std::mutex> lock(_records->mutex);
        // Cleared to an empty object, so the label shows the placeholder and Approve disables.
        _records->product = Json::object();
    }
    refresh_label();
    _hooks.log("Import removed: " + shown + " \u2014 the main page is unchanged.", "meta");
}

// Only a gate of exactly "fail" asks; any other value, empty included, passes. The detail is cut
// to its first 300 via cp_prefix.
bool ProductView::_gate_accepted(const Json& p) {
    if (str(p, "gate") != "fail") return true;
    const std::string detail = str(p, "gate_detail");
    const std::string text = "The oracle gate FAILED for this iteration" +
                             (detail.empty() ? std::string(".") : ":\n\n" + common::cp_prefix(detail, 300)) +
                             "\n\nApprove it into the editor anyway?";
    if (!_hooks.ask("Gate failed", text)) {
        _hooks.log("Approve refused: gate fail (override declined).", "err");
        return false;
    }
    // Logged with the "err" style so an overridden failure stands out in the log.
    _hooks.log("Gate fail OVERRIDDEN by user \u2014 approving anyway.", "err");
    return true;
}

bool ProductView::approve() {
    const Json p = _product();
    const std::string source = str(p, "source");
    if (source.empty()) {
        _hooks.log("No completed product to approve yet.", "err");
        return false;
    }
    std::string name = str(p, "name");
    // A scratch product with no name is written as "product.py".
    if (name.empty()) name = "product.py";
    const std::string rel = str(p, "rel");
    // The review path needs all three: a relative path, a project directory and a Python file.
    // Every other product takes the direct write below.
    if (!rel.empty() && !_hooks.project_dir.empty() && project_model::is_python_file(rel)) {
        if (!_gate_accepted(p)) return false;
        return _approve_reviewed(p, name);
    }
    // A scratch product or a file outside the project has nothing on disk to merge with.
    if (const std::string base_hash = str(p, "base_hash"); !base_hash.empty() && _hooks.get_active) {
        const auto active = _hooks.get_active();
        if (active && sha1_hex(active->content) != base_hash &&
            !_hooks.ask("Base drifted",
                        "The active file CHANGED after it was imported here \u2014 this iteration was built against the "
                        "old version, and approving will overwrite your newer edits in the buffer.\n\nApprove anyway?")) {
            _hooks.log("Approve refused: the active file drifted since import (re-import to rebuild on the current version).",
                       "err");
            return false;
        }
    }
    if (!_gate_accepted(p)) return false;
    // A missing apply_active hook counts as a failed write.
    if (!_hooks.apply_active || !_hooks.apply_active(name, source, rel)) {
        _hooks.log("Approval failed: " + name + " was not written to the active file.", "err");
        return false;
    }
    _hooks.log("Approved: " + name + " written to the active file.", "ok");
    return true;
}

namespace {
// Drops a leading UTF-8 byte order mark, then makes the text valid UTF-8 and normalizes newlines.
// A buffer and a disk file that differ only in those ways then compare equal.
std::string as_editor_text(std::string s) {
    if (s.rfind("\xEF\xBB\xBF", 0) == 0) s.erase(0, 3);
    return common::normalize_newlines(common::to_valid_utf8(s));
}
}  // namespace

bool ProductView::_approve_reviewed(const Json& p, const std::string& name) {
    const std::string rel = str(p, "rel"), source = str(p, "source");
    // disk.text is empty when the file cannot be read, and disk.error then says why.
    const ApproveTarget disk = read_approve_target(_hooks.project_dir, rel);
    if (!disk.text) {
        _hooks.log("Approve refused: " + disk.error + ".", "err");
        return false;
    }
    // The merge is made with the disk text; edits still only in the editor would be overwritten.
    if (const auto active = _hooks.get_active ? _hooks.get_active() : std::nullopt;
        active && active->rel == rel && as_editor_text(active->content) != as_editor_text(*disk.text)) {
        _hooks.log("Approve refused: " + rel + " has unsaved edits in the editor \u2014 save them first, so the review "
                   "can merge them.",
                   "err");
        return false;
    }
    // Without a stored base_source the disk text itself is the base, so the merge sees no edits
    // made on disk since import.
    const std::string base = p.contains("base_source") ? str(p, "base_source") : *disk.text;
    // Captured by value so the same builder serves the first review and setup.rebuild, which is
    // handed fresh disk text from setup.reread. Rows get a designation only when that hook is set.
    auto build = [this, base, source, rel, p](const std::string& disk_text) {
        ApproveReview r = build_review(base, source, disk_text);
        if (_hooks.designation)
            for (ReviewRow& row : r.rows) row.designation = _hooks.designation(rel, row.chain);
        attach_review_parts(r, p);
        return r;
    };
    ReviewSetup setup;
    setup.name = name;
    try {
        setup.review = build(*disk.text);
    } catch (const ReviewError& e) {
        _hooks.log(std::string("Approve refused: ") + e.what() + ".", "err");
        return false;
    }
    // Nothing differs from disk: success, with no write and no dialog.
    if (setup.review.rows.empty()) {
        _hooks.log("Approved: " + name + " already matches the file on disk \u2014 nothing to write.", "ok");
        return true;
    }
    const std::size_t rows = setup.review.rows.size();
    // wrote and taken are captured by reference in the callbacks below. They stay valid only
    // because the review call returns before this function does, so those callbacks must not
    // outlive it.
    bool wrote = false;
    std::size_t taken = 0;
    setup.reread = [dir = _hooks.project_dir, rel] { return read_approve_target(dir, rel); };
    setup.rebuild = build;
    setup.write = [this, name, rel, &wrote](const std::string& text) {
        wrote = _hooks.apply_active && _hooks.apply_active(name, text, rel);
        return wrote;
    };
    setup.rejected = [this, name, rows, &taken](const std::vector<Rejection>& rejected) {
        // Example: 5 rows with 2 rejected give taken = 3. The rejected chains are recorded under
        // the project directory for the next run.
        taken = rows - rejected.size();
        record_rejections(_hooks.project_dir, name, rejected);
        std::vector<std::string> chains;
        for (const auto& r : rejected) chains.push_back(r.chain);
        _hooks.log("Rejected at Approve: " + common::join(chains, ", ") + " \u2014 recorded for the next run.", "meta");
    };
    // Stays at rows when the review never calls rejected.
    taken = rows;
    // The host's review hook when set, otherwise the modal review dialog; either returns true only
    // when the user applied.
    const bool applied = _hooks.review ? _hooks.review(std::move(setup)) : exec_review(std::move(setup), this);
    if (!applied) {
        _hooks.log("Approve cancelled: " + name + " was not written.", "meta");
        return false;
    }
    // Applied, but write was never called or failed, so the file is unchanged.
    if (!wrote) {
        _hooks.log("Approve: no part taken \u2014 " + name + " is unchanged.", "meta");
        return false;
    }
    _hooks.log("Approved: " + name + " written to the active file.", "ok");
    _hooks.log(std::to_string(taken) + " of " + std::to_string(rows) + " changed part(s) taken.", "meta");
    return true;
}

}  // namespace tarvik::agents::ui
