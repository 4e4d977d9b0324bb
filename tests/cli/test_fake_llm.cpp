// The demo provider as the README starts it: on a port of its own choosing, which it names.
#include "common/llm_client.hpp"

#include <gtest/gtest.h>

#include <QProcess>
#include <QRegularExpression>

#ifdef TARVIK_FAKE_LLM_PATH

TEST(FakeLlmProgram, PortZeroNamesThePortItServesOn) {
    QProcess fake;
    fake.start(TARVIK_FAKE_LLM_PATH, {"--port", "0", "--reply", "served here", "--quiet"});
    ASSERT_TRUE(fake.waitForStarted(5000));
    QByteArray out;
    while (!out.contains('\n') && fake.waitForReadyRead(5000)) out += fake.readAllStandardOutput();
    const QString first = QString::fromUtf8(out.left(out.indexOf('\n')));
    const auto m = QRegularExpression(R"(^fake-llm listening on port (\d+): http://127\.0\.0\.1:(\d+)$)").match(first);
    ASSERT_TRUE(m.hasMatch()) << first.toStdString();
    const int port = m.captured(1).toInt();
    EXPECT_GT(port, 0);
    EXPECT_EQ(m.captured(2).toInt(), port);

    // The named port is the one that answers.
    tarvik::common::Json cfg = tarvik::common::Json::object();
    cfg["provider"] = "custom";
    cfg["base_url"] = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
    cfg["model"] = "fake-model";
    cfg["api_key_env"] = "";
    cfg["timeout"] = 10;
    const auto messages = tarvik::common::Json::array({{{"role", "user"}, {"content", "hello"}}});
    EXPECT_EQ(tarvik::common::api_chat(cfg, messages), "served here");

    fake.terminate();
    ASSERT_TRUE(fake.waitForFinished(5000));
    EXPECT_EQ(fake.exitCode(), 0);
}

#endif
