// A long reply streamed versus received whole, shown in the chat pane and in a role box of the
// Agent Workspace, and the CPU a retry wait costs.
//
//   whole     — a 20 000-token reply asked with "stream": false from the fake provider, then
//               shown once: ChatPane::receive and the role box's text (baseline)
//   streamed  — the same reply streamed as fast as the socket allows in 13-byte pieces (cut
//               anywhere, inside characters and field names), each batch shown as it arrives
//               in the chat pane and the role box, then rendered once complete   (target <= 1.2 x)
//   UI gap    — the longest stretch the UI loop spent away from its event queue while
//               streaming                                                         (target < 50 ms)
//   retry     — this process's CPU time across a 5 s retry wait (HTTP 529 with retry-after 5),
//               against a plain 5 s sleep
//
// usage: bench_llm_stream
#include "agents/ui/role_bands.hpp"
#include "bench_util.hpp"
#include "common/llm_client.hpp"
#include "support/fake_provider.hpp"
#include "tarvik/chat/chat_pane.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextBrowser>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

using namespace tarvik;
using testing::FakeProvider;
using testing::FakeReply;

namespace {

// About 20 000 tokens of mixed prose and code, with some characters of several bytes.
std::string long_reply() {
    std::string r;
    int i = 0;
    while (r.size() < 80000) {
        r += "Step " + std::to_string(i) + ": the caf\xC3\xA9's total is computed \xE2\x80\x94 then checked.\n";
        if (i % 20 == 0) r += "```python\ndef step_" + std::to_string(i) + "(x):\n    return x * 2\n```\n";
        ++i;
    }
    return r;
}

struct Views {
    std::unique_ptr<shell::ChatPane> chat;
    std::unique_ptr<agents::ui::RoleBands> bands;
    Views() {
        chat = std::make_unique<shell::ChatPane>([](const auto&, const auto&) {});
        chat->resize(380, 800);
        chat->show();
        bands = std::make_unique<agents::ui::RoleBands>(agents::ui::RoleBands::Hooks{});
        bands->resize(900, 600);
        bands->show();
        chat->instructions_box()->setPlainText("question");
        chat->send();
        QApplication::processEvents();
    }
};

struct Figures {
    double ms = 0;
    double longest_gap_ms = 0;
    bool same_text = false;
};

// Receives the reply on a call thread while this (UI) thread keeps its loop going, as the IDE
// does: batches of progress are shown as they come, the finished reply is rendered once.
Figures receive(FakeProvider& fake, const std::string& text, bool stream) {
    common::Json cfg = fake.config_for("local", "", 60);  // OpenAI-style chunks, no key
    cfg["stream"] = stream;
    FakeReply r = FakeReply::reply(text).with_usage(100, 20000).in_chunks(13, 4);
    fake.push(r);
    Views v;
    QElapsedTimer clock, gap;
    clock.start();
    auto call = common::start_api_chat(cfg, common::Json::array({common::Json{{"role", "user"}, {"content", "go"}}}));
    Figures f;
    gap.start();
    for (;;) {
        const bool done = call->wait_for_progress(std::chrono::milliseconds(10));
        for (const auto& p : call->take_progress())
            if (p.kind == common::LlmProgress::Kind::text) {
                v.chat->stream_piece(p.text);
                v.bands->stream_piece("builder", p.text);
            }
        QApplication::processEvents();
        f.longest_gap_ms = std::max(f.longest_gap_ms, gap.nsecsElapsed() / 1e6);
        if (done) break;
        // The IDE's worker hands batches over at most every 40 ms; the loop stays free between.
        QElapsedTimer pause;
        pause.start();
        while (pause.elapsed() < 40 && !call->finished()) {
            gap.restart();
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            f.longest_gap_ms = std::max(f.longest_gap_ms, gap.nsecsElapsed() / 1e6);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        gap.restart();
    }
    const std::string got = call->result();
    gap.restart();
    v.chat->receive(got);
    v.bands->end_stream("builder");
    v.bands->set_summary("builder", got);
    QApplication::processEvents();
    f.longest_gap_ms = std::max(f.longest_gap_ms, gap.nsecsElapsed() / 1e6);
    f.ms = clock.nsecsElapsed() / 1e6;
    f.same_text = got == text;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    FakeProvider fake;
    fake.start();
    const std::string text = long_reply();

    constexpr int RUNS = 5;
    Figures whole_best{1e18, 0, true}, stream_best{1e18, 0, true};
    double worst_gap = 0;
    for (int i = 0; i < RUNS; ++i) {
        Figures w = receive(fake, text, false);
        Figures s = receive(fake, text, true);
        if (!w.same_text || !s.same_text) {
            std::fprintf(stderr, "bench_llm_stream: the reply arrived changed\n");
            return 1;
        }
        whole_best.ms = std::min(whole_best.ms, w.ms);
        stream_best.ms = std::min(stream_best.ms, s.ms);
        worst_gap = std::max(worst_gap, s.longest_gap_ms);
    }
    std::printf("reply: %zu bytes (~%lld tokens), streamed in 13-byte pieces\n", text.size(),
                common::estimate_tokens(text.size()));
    std::printf("whole    (baseline): %8.1f ms  (best of %d)\n", whole_best.ms, RUNS);
    std::printf("streamed           : %8.1f ms  (best of %d)  = %.2f x baseline (target <= 1.2 x)\n", stream_best.ms, RUNS,
                stream_best.ms / whole_best.ms);
    std::printf("UI loop longest gap while streaming: %.1f ms (target < 50 ms, worst of %d runs)\n", worst_gap, RUNS);

    // A retry wait: the call thread sleeps on a condition variable, so the process should burn
    // (almost) nothing for five seconds.
    fake.push(FakeReply::busy(529, "Overloaded", "5"));
    fake.push(FakeReply::reply("after the wait"));
    common::Json cfg = fake.config_for("local", "", 60);
    const double cpu0 = bench::cpu_now();
    QElapsedTimer wall;
    wall.start();
    std::atomic<bool> stop{false};
    auto call = common::start_api_chat(cfg, common::Json::array({common::Json{{"role", "user"}, {"content", "go"}}}));
    auto reply = common::wait_api_call(*call, stop, std::chrono::milliseconds(500));
    const double retry_cpu = bench::cpu_now() - cpu0;
    const double retry_wall = wall.nsecsElapsed() / 1e9;
    const double sleep_cpu0 = bench::cpu_now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double sleep_cpu = bench::cpu_now() - sleep_cpu0;
    std::printf("retry wait: %.2f s wall, %.1f ms CPU for the whole process (baseline: a 5 s sleep, %.1f ms CPU)%s\n",
                retry_wall, retry_cpu * 1000, sleep_cpu * 1000, reply && *reply == "after the wait" ? "" : " [reply missing]");
    fake.stop();
    return 0;
}
