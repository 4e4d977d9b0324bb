// fake-llm: the test provider as a program, for demos and manual testing without a key.
//
//   fake-llm [--port N] [--reply TEXT]... [--script FILE] [--quiet]
//
// Listens on 127.0.0.1 (port 8080 by default, which is where the "custom" provider preset
// points; --port 0 picks a free port), prints the port it took and the URLs it answers at,
// and serves until it is interrupted (Ctrl+C or SIGTERM). The first line reads
//   fake-llm listening on port N: http://127.0.0.1:N
//
// Answers come in order from the --reply texts, then from the --script file, a JSON list
// whose entries are reply texts or objects such as
//   {"text": "...", "delay_ms": 2000}
//   {"status": 429, "reason": "Too Many Requests"}
//   {"raw": "not json", "content_type": "text/plain"}
//   {"drop": true}
// Once they are used up every request gets the echo of its last user message.
//
// To point the IDE at it: in the API settings choose provider "custom" with the base URL
// http://127.0.0.1:8080/v1/chat/completions and no key variable. Each request is logged as
// one line with its method, path and body size; headers are never printed, since a client
// configured for a real provider would send its key in them.
#include "support/fake_provider.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int usage(const char* why) {
    if (why) std::cerr << "fake-llm: " << why << "\n";
    std::cerr << "usage: fake-llm [--port N] [--reply TEXT]... [--script FILE] [--quiet]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using tarvik::testing::FakeProvider;
    using tarvik::testing::FakeReply;

    int port = 8080;
    bool quiet = false;
    std::vector<std::string> replies;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--port") {
            const char* v = value();
            if (!v) return usage("--port needs a number");
            char* end = nullptr;
            long p = std::strtol(v, &end, 10);
            if (!end || *end || p < 0 || p > 65535) return usage("--port needs a number from 0 to 65535");
            port = static_cast<int>(p);
        } else if (a == "--reply") {
            const char* v = value();
            if (!v) return usage("--reply needs a text");
            replies.emplace_back(v);
        } else if (a == "--script") {
            const char* v = value();
            if (!v) return usage("--script needs a file");
            script = v;
        } else if (a == "--quiet") {
            quiet = true;
        } else if (a == "-h" || a == "--help") {
            usage(nullptr);
            return 0;
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }

    // Block the stop signals before any thread starts, so that every thread inherits the
    // mask and sigwait below is the only receiver.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    FakeProvider server;
    try {
        server.push_replies(replies);
        if (!script.empty()) server.load_script_file(script);
        if (!quiet)
            server.on_request([](const tarvik::testing::RecordedRequest& r) {
                std::printf("%s %s (%zu bytes)\n", r.method.c_str(), r.path.c_str(), r.body.size());
                std::fflush(stdout);
            });
        server.start(port);
    } catch (const std::exception& e) {
        std::cerr << "fake-llm: " << e.what() << "\n";
        return 1;
    }

    std::printf("fake-llm listening on port %d: %s\n", server.port(), server.base().c_str());
    std::printf("  OpenAI-style: %s\n", server.url_for("openai").c_str());
    std::printf("  Anthropic:    %s\n", server.url_for("anthropic").c_str());
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
    return 0;
}
