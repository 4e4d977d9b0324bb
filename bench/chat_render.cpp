// Rendering replies into the chat pane's answer area: the 500th reply of a conversation of 500
// turns with 200 code blocks against the 1st reply of a fresh conversation (the same reply
// text both times), and the transcript rewrite that follows every reply.
//
//   1st reply    — ChatPane::receive into an empty pane (baseline)
//   500th reply  — the same call after 499 turns                        (target <= 2 x)
//   transcript   — export_md + atomic write of the whole 500-turn conversation
//
// usage: bench_chat_render
#include "common/atomic_file.hpp"
#include "tarvik/chat/chat_pane.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

using namespace tarvik;

namespace {

constexpr int TURNS = 500;
constexpr int BLOCKS = 200;

std::string reply_text(int turn, bool with_code) {
    std::string r = "Turn " + std::to_string(turn) + ": here is what changes and why, in a few sentences of prose.\n"
                    "The function keeps its contract; only the loop is rewritten.\n";
    if (with_code) {
        r += "```python\n";
        for (int i = 0; i < 12; ++i) r += "def step_" + std::to_string(i) + "(x):\n    return x + " + std::to_string(i) + "\n";
        r += "```\nThat is all.";
    }
    return r;
}

std::unique_ptr<shell::ChatPane> fresh_pane() {
    auto pane = std::make_unique<shell::ChatPane>([](const auto&, const auto&) {});
    pane->resize(380, 800);
    pane->show();
    return pane;
}

double ask_and_time(shell::ChatPane& pane, int turn, const std::string& reply) {
    pane.instructions_box()->setPlainText(QString::fromStdString("question " + std::to_string(turn)));
    pane.send();
    QElapsedTimer t;
    t.start();
    pane.receive(reply);
    return t.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    const std::string probe = reply_text(0, true);

    double first = 1e300;
    for (int i = 0; i < 20; ++i) {
        auto pane = fresh_pane();
        first = std::min(first, ask_and_time(*pane, 1, probe));
    }

    double last = 1e300, transcript = 1e300;
    std::size_t chars = 0, md_size = 0;
    QTemporaryDir tmp;
    for (int round = 0; round < 3; ++round) {
        auto pane = fresh_pane();
        int blocks = 0;
        for (int turn = 1; turn < TURNS; ++turn) {
            // Code blocks spread evenly; the 500th reply carries the 200th.
            const bool code = blocks < BLOCKS - 1 && turn % 5 == 0;
            blocks += code;
            ask_and_time(*pane, turn, reply_text(turn, code));
        }
        // The 500th reply, and a few more right after it for a stable minimum.
        for (int extra = 0; extra < 8; ++extra) last = std::min(last, ask_and_time(*pane, TURNS + extra, probe));
        chars = static_cast<std::size_t>(pane->answer()->document()->characterCount());
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer t;
            t.start();
            const std::string md = pane->export_md();
            common::atomic_write((tmp.path() + "/chat.md").toStdString(), md);
            transcript = std::min(transcript, t.nsecsElapsed() / 1e6);
            md_size = md.size();
        }
    }
    std::printf("conversation: %d turns, %d code blocks, %zu characters in the answer area\n", TURNS, BLOCKS, chars);
    std::printf("1st reply rendered   : %8.3f ms (baseline)\n", first);
    std::printf("500th reply rendered : %8.3f ms = %.2f x baseline (target <= 2 x)\n", last, last / first);
    std::printf("transcript rewrite   : %8.3f ms (%zu bytes, after the 500th reply)\n", transcript, md_size);
    return 0;
}
