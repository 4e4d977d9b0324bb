// InstructionsDialog: a plain editor for the project's mission contract
// (agents/instructions_mission.md). A save that changes the text records a scope change in the
// evolution log, since the mission is what the agents and the final check are held to.
#pragma once

#include "common/json_io.hpp"

#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QPlainTextEdit;

namespace tarvik::agents::ui {

class InstructionsDialog : public QWidget {
    Q_OBJECT
public:
    // chat: the chat pane's conversation as a list of {role, content}; empty when there is no
    // chat pane. saved: called with the file's path after each successful save.
    InstructionsDialog(QWidget* parent, const std::string& project_dir, std::function<common::Json()> chat,
                       std::function<void(const std::string& path)> saved);

    void insert_from_chat();
    bool save();

    QPlainTextEdit* editor() const { return _editor; }
    QLabel* status() const { return _status; }

private:
    std::string _dir;
    std::function<common::Json()> _chat;
    std::function<void(const std::string&)> _saved;
    QPlainTextEdit* _editor = nullptr;
    QLabel* _status = nullptr;
};

}  // namespace tarvik::agents::ui
