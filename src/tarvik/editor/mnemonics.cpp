/*
 * Gives menu entries keyboard mnemonics after the menus are built. For one list of sibling
 * actions, assign first collects the letters already marked, then marks each unmarked entry with a
 * free word initial, falling back to any free letter or digit. The public overloads run this on
 * one level, then recurse into every sub-menu, each with its own set of used letters.
 * strip_mnemonic undoes the markup for display.
 */
#include "tarvik/editor/mnemonics.hpp"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <set>

namespace tarvik::shell {

namespace {

bool has_mnemonic(const QString& text) {
    // A lone '&' as the last character is not a marker, since nothing follows it.
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (text[i + 1] != '&') return true;
        ++i;  // "&&" is a literal ampersand
    }
    return false;
}

QChar mnemonic_of(const QString& text) {
    for (qsizetype i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&') continue;
        // Lowercased so that 'S' and 's' count as the same letter in the used set.
        if (text[i + 1] != '&') return text[i + 1].toLower();
        ++i;
    }
    return {};
}

// Position in `text` of the letter to mark, or -1 when every letter is taken.
qsizetype pick(const QString& text, const std::set<QChar>& used) {
    // With "s" used, "Save As" skips the initial 'S' and returns 5, the initial of "As".
    auto free_at = [&](qsizetype i) { return text[i].isLetterOrNumber() && !used.count(text[i].toLower()); };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const bool initial = i == 0 || !text[i - 1].isLetterOrNumber();
        if (initial && free_at(i)) return i;
    }
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (free_at(i)) return i;
    }
    return -1;
}

void assign(const QList<QAction*>& actions) {
    // Fresh per call, so letters are unique only among these siblings.
    std::set<QChar> used;
    for (QAction* a : actions) {
        if (!a->isSeparator() && has_mnemonic(a->text())) used.insert(mnemonic_of(a->text()));
    }
    for (QAction* a : actions) {
        if (a->isSeparator() || a->text().isEmpty() || has_mnemonic(a->text())) continue;
        // Escape literal ampersands before choosing, so the marker is the only single one.
        QString text = a->text();
        text.replace("&", "&&");
        const QString plain = a->text();
        const qsizetype at = pick(plain, used);
        // An entry with no free letter keeps its text unmarked.
        if (at < 0) continue;
        used.insert(plain[at].toLower());
        // The position in the escaped text: every '&' before `at` became two characters.
        const qsizetype shift = plain.left(at).count('&');
        text.insert(at + shift, '&');
        a->setText(text);
    }
}

}  // namespace

void assign_mnemonics(QMenu* menu) {
    assign(menu->actions());
    for (QAction* a : menu->actions()) {
        if (a->menu()) assign_mnemonics(a->menu());
    }
}

void assign_mnemonics(QMenuBar* bar) {
    assign(bar->actions());
    for (QAction* a : bar->actions()) {
        if (a->menu()) assign_mnemonics(a->menu());
    }
}

QString strip_mnemonic(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A trailing lone '&' is not consumed here and is copied through as it is.
        if (text[i] == '&' && i + 1 < text.size()) {
            out += text[i + 1] == '&' ? QStringLiteral("&") : QString(text[i + 1]);
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

}  // namespace tarvik::shell
