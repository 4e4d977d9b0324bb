/*
 * Builds the review shown before an approved product is written, and turns the user's ticks into
 * at most one write. The constructor lays out a summary line, a row tree above a read-only diff
 * pane, a reason line, a status line and the buttons, then calls _fill to load rows from
 * _setup.review. Each tree item keeps its row's chain under CHAIN_ROLE, and that chain is the key
 * _show_row, set_ticked, ticked and apply_selected use to find the row again. apply_selected
 * re-reads the disk through the setup's callbacks, rebuilds and refills when the text moved, and
 * otherwise merges the ticked chains, writes, reports the unticked rows and accepts.
 */
#include "agents/ui/approve_dialog.hpp"

#include <QColor>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <set>

namespace tarvik::agents::ui {

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

// Item data role on the tick column that holds the row's chain; it sits one above Qt::UserRole, in
// the range Qt leaves to applications.
constexpr int CHAIN_ROLE = Qt::UserRole + 1;

// Status and score joined by one space, and the score is left out when negative. For example,
// status "ok" with score 7 gives "ok 7", status "ok" with -1 gives "ok", and an empty status with
// -1 gives an em dash.
std::string review_cell(const ReviewRow& r) {
    std::string out = r.review_status;
    if (r.review_score >= 0) {
        if (!out.empty()) out += ' ';
        out += std::to_string(r.review_score);
    }
    return out.empty() ? "\u2014" : out;
}

}  // namespace

ApproveReviewDialog::ApproveReviewDialog(ReviewSetup setup, QWidget* parent) : QDialog(parent), _setup(std::move(setup)) {
    setWindowTitle(q("Review before Approve \u2014 " + _setup.name));
    resize(1100, 700);
    auto* lay = new QVBoxLayout(this);
    _summary = new QLabel(this);
    _summary->setWordWrap(true);
    lay->addWidget(_summary);

    auto* split = new QSplitter(Qt::Vertical, this);
    _rows = new QTreeWidget(split);
    _rows->setColumnCount(COLUMNS);
    _rows->setHeaderLabels({"", "Kind", "Chain", "Designation", "Change", "+/\u2212", "Review"});
    _rows->setRootIsDecorated(false);
    // Only the chain column stretches; _fill sizes every other column to its contents.
    _rows->header()->setSectionResizeMode(CHAIN, QHeaderView::Stretch);
    // Fires for every change of current row, including the one _fill makes, so the diff pane
    // always follows the selection.
    connect(_rows, &QTreeWidget::currentItemChanged, this, [this] { _show_row(); });
    _diff = new QPlainTextEdit(split);
    _diff->setReadOnly(true);
    _diff->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont mono("Monospace");
    mono.setStyleHint(QFont::TypeWriter);
    mono.setPointSize(9);
    _diff->setFont(mono);
    // The row list gets one part of the height and the diff pane two.
    split->setStretchFactor(0, 1);
    split->setStretchFactor(1, 2);
    lay->addWidget(split, 1);

    auto* reason_row = new QHBoxLayout;
    reason_row->addWidget(new QLabel("Why the unticked rows were rejected (optional, one line):", this));
    _reason = new QLineEdit(this);
    reason_row->addWidget(_reason, 1);
    lay->addLayout(reason_row);

    _status = new QLabel(this);
    _status->setWordWrap(true);
    lay->addWidget(_status);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _apply = new QPushButton("Apply selected", this);
    _apply->setDefault(true);
    connect(_apply, &QPushButton::clicked, this, [this] { apply_selected(); });
    auto* cancel = new QPushButton("Cancel", this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(_apply);
    buttons->addWidget(cancel);
    lay->addLayout(buttons);
    // Runs last because _fill enables _apply and calls _show_row, so every widget must already
    // exist.
    _fill();
}

void ApproveReviewDialog::_fill() {
    const ApproveReview& r = _setup.review;
    int conflicts = 0;
    for (const auto& row : r.rows) conflicts += row.conflict ? 1 : 0;
    std::string summary = std::to_string(r.rows.size()) + " changed part(s) of " + _setup.name +
                          " against the file on disk now";
    // Counts only rows flagged as conflicts; the text tells the user they start unticked because
    // both sides changed them.
    if (conflicts) summary += " \u00b7 " + std::to_string(conflicts) + " conflict(s), unticked: both sides changed them";
    if (r.outside_kept) summary += " \u00b7 " + std::to_string(r.outside_kept) + " part(s) changed only on disk are kept";
    if (r.rows.empty()) summary += " \u2014 nothing to apply";
    _summary->setText(q(summary));

    // Clearing first matters because apply_selected calls _fill again after a rebuild, and stale
    // items would keep chains from the old review.
    _rows->clear();
    for (const auto& row : r.rows) {
        auto* it = new QTreeWidgetItem(_rows);
        it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
        it->setCheckState(TICK, row.ticked_by_default() ? Qt::Checked : Qt::Unchecked);
        // The chain is stored as data as well as shown as text; every later lookup reads the data,
        // not the visible column.
        it->setData(TICK, CHAIN_ROLE, q(row.chain));
        it->setText(KIND, q(row.kind));
        it->setText(CHAIN, q(row.chain));
        it->setText(DESIGNATION, q(row.designation.empty() ? "\u2014" : row.designation));
        it->setText(CHANGE, q(row.conflict ? "conflict (" + row.change + ")" : row.change));
        // Shown with a true minus sign, e.g. added 3 and removed 1 gives "+3 −1".
        it->setText(LINES, QString("+%1 \u2212%2").arg(row.added).arg(row.removed));
        it->setText(REVIEW, q(review_cell(row)));
        if (row.conflict) it->setForeground(CHANGE, QColor("#f75464"));
    }
    for (int c = 0; c < COLUMNS; ++c)
        if (c != CHAIN) _rows->resizeColumnToContents(c);
    // Selecting the first row fills the diff pane at once; with no rows, _show_row clears it.
    if (_rows->topLevelItemCount() > 0) _rows->setCurrentItem(_rows->topLevelItem(0));
    _apply->setEnabled(!r.rows.empty());
    _show_row();
}

void ApproveReviewDialog::_show_row() {
    QTreeWidgetItem* it = _rows->currentItem();
    // Looks the row up by chain in the current review. A missing current item, or a chain the
    // review no longer has, clears the pane.
    const ReviewRow* row = it ? _setup.review.row(it->data(TICK, CHAIN_ROLE).toString().toStdString()) : nullptr;
    if (!row) {
        _diff->clear();
        return;
    }
    std::string text = row->diff;
    // A conflict shows both full texts before the diff, and an empty side reads "(absent)".
    if (row->conflict)
        text = "BOTH CHANGED \u2014 ticking this row replaces the disk version with the product's.\n\nON DISK NOW:\n" +
               (row->disk_text.empty() ? "(absent)\n" : row->disk_text) + "\nPRODUCT:\n" +
               (row->product_text.empty() ? "(absent)\n" : row->product_text) + "\nDIFF:\n" + row->diff;
    _diff->setPlainText(q(text));
}

// Sets the tick on each item whose chain matches; a chain that no item has changes nothing.
void ApproveReviewDialog::set_ticked(const std::string& chain, bool on) {
    for (int i = 0; i < _rows->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = _rows->topLevelItem(i);
        if (it->data(TICK, CHAIN_ROLE).toString().toStdString() == chain) it->setCheckState(TICK, on ? Qt::Checked : Qt::Unchecked);
    }
}

// Returns checked chains in display order, which is the order of the review's rows.
std::vector<std::string> ApproveReviewDialog::ticked() const {
    std::vector<std::string> out;
    for (int i = 0; i < _rows->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = _rows->topLevelItem(i);
        if (it->checkState(TICK) == Qt::Checked) out.push_back(it->data(TICK, CHAIN_ROLE).toString().toStdString());
    }
    return out;
}

void ApproveReviewDialog::_say(const std::string& text, bool error) {
    _status->setStyleSheet(error ? "color: #f75464;" : "color: #6aab73;");
    _status->setText(q(text));
}

bool ApproveReviewDialog::apply_selected() {
    // Reads the disk again before anything else, so the merge is always made against the text the
    // user would overwrite.
    const ApproveTarget now = _setup.reread();
    if (!now.text) {
        _say("Not applied: " + now.error + ". Nothing was written.", true);
        return false;
    }
    // Any difference from the text the rows were built on means the rows may be stale. The dialog
    // rebuilds, refills and returns false even when the rebuild works, so the user sees the new
    // rows before anything is written.
    if (*now.text != _setup.review.disk) {
        // Someone saved the file while the review was open: the rows must be judged again.
        try {
            _setup.review = _setup.rebuild(*now.text);
        } catch (const ReviewError& e) {
            _say(std::string("Not applied: the file changed on disk and ") + e.what() + ". Nothing was written.", true);
            return false;
        }
        _fill();
        _say("The file changed on disk while the review was open \u2014 the rows were rebuilt against it. Check them "
             "and apply again.",
             true);
        return false;
    }
    const std::vector<std::string> chosen = ticked();
    std::string merged;
    try {
        merged = apply_selection(_setup.review, chosen);
    } catch (const ReviewError& e) {
        _say(std::string("Not applied: ") + e.what() + ". Nothing was written.", true);
        return false;
    }
    // When the merge equals the disk text, for example because nothing was ticked, no write
    // happens, and the dialog still goes on to report rejections and accept.
    if (merged != _setup.review.disk && !_setup.write(merged)) {
        _say("Not applied: the file could not be written.", true);
        return false;
    }
    // Every row not ticked becomes a rejection carrying the same reason line, which may be empty.
    const std::set<std::string> on(chosen.begin(), chosen.end());
    std::vector<Rejection> rejected;
    for (const auto& row : _setup.review.rows)
        if (!on.count(row.chain)) rejected.push_back({row.chain, _reason->text().toStdString()});
    if (!rejected.empty() && _setup.rejected) _setup.rejected(rejected);
    accept();
    return true;
}

// The dialog lives on the stack for the modal loop; accept happens only in a successful
// apply_selected, so Accepted means the merge went through.
bool exec_review(ReviewSetup setup, QWidget* parent) {
    ApproveReviewDialog dialog(std::move(setup), parent);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace tarvik::agents::ui
