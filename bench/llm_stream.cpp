// A long reply streamed versus received whole, shown in the chat pane and in a role box of the
// Agent Workspace, and the CPU a retry wait costs.
//
//   whole     — a 20 000-token reply asked with "stream": false from the fake provider, then
//               shown once: ChatPane::receive and the role box's text (baseline)
//   streamed  — the same reply streamed, each batch shown as it arrives in the chat pane and the
//               role box, then completed                                        (target <= 1.2 x)
//   UI gap    — the longest stretch the UI loop went without serving a 1 ms heartbeat while
//               the reply streamed in                                          (target < 50 ms)
//   retry     — this process's CPU time across a 5 s retry wait (HTTP 529 with retry-after 5),
//               against a plain 5 s sleep
//
// Each run also prints this process's CPU time, the fake server's included: on a machine busy
// with other work the wall times grow well past it, and the streamed run, which has the more
// threads wanting the CPU at once, suffers more.
//
// Both runs get the same delivery from the server: the body, whole or as events, is written as
// fast as the socket allows in pieces cut at arbitrary bytes (inside characters and field names).
// The target holds for 1 KiB pieces, about what a provider's TLS records carry. 13-byte pieces
// are printed for reference only: a worst case where the fake server's own writes (a system
// call per 13 bytes, about 200 000 for the event stream against 6 000 for the whole body, on
// this process's clock) dominate the streamed run. As in the IDE, a worker thread waits for the
// call and hands each batch of text to the UI thread as a queued event.
//
// usage: bench_llm_stream [PIECE_BYTES]   (default: both piece sizes)
#include "agents/ui/role_bands.hpp"
#include "bench_util.hpp"
#include "common/llm_client.hpp"
#include "support/fake_provider.hpp"
#include "tarvik/chat/chat_pane.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTextBrowser>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    double ms = 0;               // request sent to reply shown
    double longest_gap_ms = 0;   // while the reply came in
    double final_render_ms = 0;  // the step that shows the complete reply
    double cpu_ms = 0;           // this process's, over the same span as `ms`
    bool same_text = false;
};

Figures receive(FakeProvider& fake, const std::string& text, bool stream, std::size_t piece) {
    common::Json cfg = fake.config_for("local", "", 60);  // OpenAI-style chunks, no key
    cfg["stream"] = stream;
    // The server's bodies are made before the clock starts: composing 20 000 events is the
    // fake server's work, not the client's.
    FakeReply r = FakeReply::reply(text).with_usage(100, 20000).in_chunks(piece, 4);
    if (stream) r.raw_stream = testing::openai_stream_body(r, true);
    else r.raw_body = testing::openai_reply_body(text, r.usage).dump();
    fake.push(r);
    Views v;
    QObject ui;  // the receiver of the worker's queued events
    QEventLoop loop;
    Figures f;
    bool arriving = true;

    QElapsedTimer beat_clock;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&beat, &QTimer::timeout, [&] {
        if (arriving) f.longest_gap_ms = std::max(f.longest_gap_ms, beat_clock.nsecsElapsed() / 1e6);
        beat_clock.restart();
    });

    QElapsedTimer clock;
    const double cpu0 = bench::cpu_now();
    clock.start();
    beat_clock.start();
    beat.start(1);
    std::string got;
    std::thread worker([&] {
        std::atomic<bool> stop{false};
        auto call = common::start_api_chat(cfg, common::Json::array({common::Json{{"role", "user"}, {"content", "go"}}}));
        auto reply = common::wait_api_call(*call, stop, std::chrono::milliseconds(500), [&](const common::LlmProgress& p) {
            if (p.kind != common::LlmProgress::Kind::text) return;
            QMetaObject::invokeMethod(&ui, [&v, piece = p.text] {
                v.chat->stream_piece(piece);
                v.bands->stream_piece("builder", piece);
            }, Qt::QueuedConnection);
        });
        QMetaObject::invokeMethod(&ui, [&, text = reply.value_or("")] {
            // The last batch may have run right before this, in the same turn of the loop:
            // the heartbeat's wait up to here counts.
            f.longest_gap_ms = std::max(f.longest_gap_ms, beat_clock.nsecsElapsed() / 1e6);
            arriving = false;
            QElapsedTimer render;
            render.start();
            got = text;
            v.chat->receive(got);
            v.bands->end_stream("builder");
            v.bands->set_summary("builder", got);
            f.final_render_ms = render.nsecsElapsed() / 1e6;
            loop.quit();
        }, Qt::QueuedConnection);
    });
    loop.exec();
    // Layout and painting that the final render queued belong to showing the reply.
    QApplication::processEvents();
    f.ms = clock.nsecsElapsed() / 1e6;
    f.cpu_ms = (bench::cpu_now() - cpu0) * 1000;
    beat.stop();
    worker.join();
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
    std::printf("reply: %zu bytes (~%lld tokens), 4 characters a delta\n", text.size(),
                common::estimate_tokens(text.size()));

    std::vector<std::size_t> pieces{1024, 13};
    if (argc > 1) pieces = {static_cast<std::size_t>(std::max(1, std::atoi(argv[1])))};
    // Best of several: other work on the machine only ever adds time.
    constexpr int RUNS = 9;
    for (const std::size_t piece : pieces) {
        Figures whole{1e18, 0, 0, 1e18, true}, streamed{1e18, 0, 0, 1e18, true};
        double worst_gap = 0, whole_render = 0, streamed_render = 0;
        for (int i = 0; i < RUNS; ++i) {
            Figures w = receive(fake, text, false, piece);
            Figures s = receive(fake, text, true, piece);
            if (!w.same_text || !s.same_text) {
                std::fprintf(stderr, "bench_llm_stream: the reply arrived changed\n");
                return 1;
            }
            whole.ms = std::min(whole.ms, w.ms);
            streamed.ms = std::min(streamed.ms, s.ms);
            whole.cpu_ms = std::min(whole.cpu_ms, w.cpu_ms);
            streamed.cpu_ms = std::min(streamed.cpu_ms, s.cpu_ms);
            worst_gap = std::max(worst_gap, s.longest_gap_ms);
            whole_render = std::max(whole_render, w.final_render_ms);
            streamed_render = std::max(streamed_render, s.final_render_ms);
        }
        const bool target = piece == 1024;
        std::printf("delivered in %zu-byte pieces%s:\n", piece, target ? "" : " (worst case, for reference)");
        std::printf("  whole    (baseline): %8.1f ms  (best of %d; CPU %.1f ms)\n", whole.ms, RUNS, whole.cpu_ms);
        std::printf("  streamed           : %8.1f ms  (best of %d; CPU %.1f ms)  = %.2f x baseline%s\n", streamed.ms,
                    RUNS, streamed.cpu_ms, streamed.ms / whole.ms, target ? " (target <= 1.2 x)" : "");
        std::printf("  UI loop longest gap while streaming: %.1f ms (target < 50 ms, worst of %d runs)\n", worst_gap,
                    RUNS);
        std::printf("  showing the complete reply: whole %.1f ms, streamed %.1f ms (its last step) at worst\n",
                    whole_render, streamed_render);
    }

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
