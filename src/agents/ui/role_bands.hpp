// RoleBands: the "Roles and hand-offs" frame — one band per role with its agent box, summary box
// and pop-out button, and in the Mission band the chat column and the Mission context file list.
// The bands only show and collect; what a button does is the window's business.
#pragma once

#include <QGroupBox>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace tarvik::agents::ui {

inline constexpr const char* UNASSIGN = "\u2014 unassign \u2014";

class RoleBands : public QGroupBox {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(const std::string& role)> pop_out;
        std::function<void(const std::string& role)> unassigned;  // the box was emptied
        std::function<void()> send;                                // "Send" or Return in the chat entry
        std::function<void()> add_file;
        std::function<void()> files_changed;                       // after "−"
    };
    explicit RoleBands(Hooks hooks, QWidget* parent = nullptr);

    void set_agent_names(const std::vector<std::string>& names);
    std::string agent(const std::string& role) const;
    void set_agent(const std::string& role, const std::string& name);
    // Text the box shows already, having streamed it in, keeps its layout.
    void set_summary(const std::string& role, const std::string& text, bool to_top = true);
    std::string summary(const std::string& role) const;
    void chat_line(const std::string& line);
    // The role's reply as it arrives: the first piece after end_stream() (or ever) starts the box
    // afresh; later pieces are appended at the end without re-laying out what is there.
    void stream_piece(const std::string& role, const std::string& text);
    void end_stream(const std::string& role);
    // "tokens 1200 in / 300 out · $0.01" for a role, and for the run.
    void set_usage(const std::string& role, const std::string& text);
    void set_run_usage(const std::string& text);

    std::vector<std::string> files() const;
    void set_files(const std::vector<std::string>& files);
    // False when the path is listed already.
    bool add_file(const std::string& path);

    QComboBox* agent_box(const std::string& role) const { return _agent.at(role); }
    QPlainTextEdit* summary_box(const std::string& role) const { return _summary.at(role); }
    QPushButton* pop_button(const std::string& role) const { return _pop.at(role); }
    QLabel* token_label() const { return _tokens; }
    QLabel* usage_label(const std::string& role) const { return _usage.at(role); }
    QLabel* run_usage_label() const { return _run_usage; }
    QPlainTextEdit* chat_box() const { return _chat; }
    QLineEdit* chat_entry() const { return _entry; }
    QListWidget* file_list() const { return _files; }

private:
    Hooks _hooks;
    std::map<std::string, QComboBox*> _agent;
    std::map<std::string, QPlainTextEdit*> _summary;
    std::map<std::string, QPushButton*> _pop;
    std::map<std::string, QLabel*> _usage;
    std::map<std::string, bool> _streaming;
    // What the box shows below its arriving line, from the first piece of a reply until the box
    // is set to something else.
    std::map<std::string, std::string> _streamed;
    QLabel* _run_usage = nullptr;
    QLabel* _tokens = nullptr;
    QPlainTextEdit* _chat = nullptr;
    QLineEdit* _entry = nullptr;
    QListWidget* _files = nullptr;
};

}  // namespace tarvik::agents::ui
