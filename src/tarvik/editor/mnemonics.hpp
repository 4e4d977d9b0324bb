// Keyboard mnemonics for the menu bar. They are given out after the menus are built, so every
// entry added by any part of the shell gets one without each call site picking a letter, and
// letters never collide inside one menu.
#pragma once

#include <QString>

class QMenu;
class QMenuBar;

namespace tarvik::shell {

// Gives every menu title of the bar and every entry of each menu (sub-menus included) a
// mnemonic that is unique among its siblings: the first free initial of a word, else the
// first free letter or digit. Entries that already carry one keep it.
void assign_mnemonics(QMenuBar* bar);
void assign_mnemonics(QMenu* menu);

// The entry's text without its mnemonic marker ("&Save" -> "Save", "A && B" -> "A & B").
QString strip_mnemonic(const QString& text);

}  // namespace tarvik::shell
