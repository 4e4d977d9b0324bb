// A main window whose API configuration points at the fake provider, in either wire format,
// and helpers to read back what the provider received.
#pragma once

#include "common/endpoint_trust.hpp"
#include "common/json_io.hpp"
#include "support/fake_provider.hpp"
#include "tarvik/run/console.hpp"
#include "tarvik/shell/ide.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tarvik::testing {

inline constexpr const char* FAKE_KEY_VAR = "TARVIK_TEST_CHAT_KEY";

// The provider name of a wire format: "anthropic" (Messages) or "openai" (chat completions).
// The configuration is the window's own, as if the user had entered it in the API settings,
// so its endpoint may receive its key.
inline common::Json fake_config(FakeProvider& fake, const std::string& provider) {
    setenv(FAKE_KEY_VAR, "test-only-key", 1);
    common::confirm_endpoint_for_process(fake.base(), FAKE_KEY_VAR);
    return fake.config_for(provider, FAKE_KEY_VAR, 5);
}

// The system text and the conversation of a recorded request, whatever its wire format.
struct SentChat {
    std::string system;  // "" when none was sent
    common::Json messages = common::Json::array();
};

inline SentChat sent_chat(const RecordedRequest& r) {
    SentChat out;
    const common::Json body = r.json();
    if (auto it = body.find("system"); it != body.end() && it->is_string()) out.system = it->get<std::string>();
    for (const auto& m : body["messages"]) {
        if (m["role"] == "system") out.system = m["content"].get<std::string>();
        else out.messages.push_back(common::Json{{"role", m["role"]}, {"content", m["content"]}});
    }
    return out;
}

inline std::string console_text(shell::IDE& ide) { return ide.console()->output()->toPlainText().toStdString(); }

}  // namespace tarvik::testing
