// ApproveReviewDialog: the review shown by "Approve → Active File" before anything is written.
//
// One row per definition of the product against the file on disk now, each with its tick, its
// diff and the reviewer's verdict for it. "Apply selected" re-reads the file first: when it
// changed while the review was open the rows are rebuilt and the user told, and nothing is
// written. Otherwise the ticked rows are merged onto the disk text and handed to the host's
// write (the main window's checkpoint save); the unticked ones are reported as rejections with
// the optional one-line reason. The dialog itself never touches the disk.
#pragma once

#include "agents/approve_review.hpp"
#include "agents/approve_target.hpp"
#include "agents/rejections.hpp"

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace tarvik::agents::ui {

struct ReviewSetup {
    std::string name;  // the product's file name, for the title
    ApproveReview review;
    std::function<ApproveTarget()> reread;                     // the file as it is on disk now
    std::function<ApproveReview(const std::string& disk)> rebuild;  // rows against a new disk text
    std::function<bool(const std::string& text)> write;         // the checkpoint save
    std::function<void(const std::vector<Rejection>&)> rejected;
};

class ApproveReviewDialog : public QDialog {
    Q_OBJECT
public:
    enum Column { TICK, KIND, CHAIN, DESIGNATION, CHANGE, LINES, REVIEW, COLUMNS };

    explicit ApproveReviewDialog(ReviewSetup setup, QWidget* parent = nullptr);

    // "Apply selected": true when the merged text was written (the dialog is then accepted).
    bool apply_selected();
    void set_ticked(const std::string& chain, bool on);
    std::vector<std::string> ticked() const;
    const ApproveReview& review() const { return _setup.review; }

    QTreeWidget* rows() const { return _rows; }
    QPlainTextEdit* diff_view() const { return _diff; }
    QLineEdit* reason_edit() const { return _reason; }
    QLabel* status() const { return _status; }
    QPushButton* apply_button() const { return _apply; }

private:
    void _fill();
    void _show_row();
    void _say(const std::string& text, bool error);

    ReviewSetup _setup;
    QLabel* _summary = nullptr;
    QTreeWidget* _rows = nullptr;
    QPlainTextEdit* _diff = nullptr;
    QLineEdit* _reason = nullptr;
    QLabel* _status = nullptr;
    QPushButton* _apply = nullptr;
};

// Shows the review modally; true when the user applied it.
bool exec_review(ReviewSetup setup, QWidget* parent);

}  // namespace tarvik::agents::ui
