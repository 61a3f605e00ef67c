// The AI chat assistant over the host's own transport (the WinHTTP stand-in)
// against a chat-completions server on 127.0.0.1 with scripted replies.

#include <gtest/gtest.h>


#include "ScriptedProvider.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/WinHttp.hpp"
#include "windows/nimb/WinHttpTransport.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
using componentrt::test::SeenRequest;
using namespace AIChatJson;


class AIChatHostTransportTest : public testing::Test
{
protected:
    void SetUp() override
    {
        registerAIHttpTransport();
        harness.run([&] { harness.owner->settings.baseUrl = provider.server.url() + "/v1"; });
    }
    void TearDown() override
    {
        setAIHttpTransport(nullptr);
        Platform::clearFailures();
    }

    std::string result(const std::string& members) { return "aichatresult: {" + members + "}"; }

    ScriptedProvider provider;
    AIChatHarness harness;
};

TEST_F(AIChatHostTransportTest, answerComesBackAsAResultFrame)
{
    provider.script(200, textReply("Hi there"));
    harness.send(request("r1", R"(,"docType":"text")"));
    EXPECT_EQ(harness.owner->waitForFrames(1),
              std::vector<std::string>{result(R"("content":"Hi there","requestId":"r1","success":true)")});
    const std::vector<SeenRequest> seen = provider.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].uri, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-secret-123");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].body.rfind(R"({"messages":[{"content":"You are a helpful AI assistant for Tarnwick Online.)", 0),
              0u);
    EXPECT_NE(seen[0].body.find(R"({"content":"Hello","role":"user"}],"model":"test-model","temperature":0.1,)"
                                R"("tool_choice":"auto","tools":[{"function":{"description":"Generate an image)"),
              std::string::npos);
}

TEST_F(AIChatHostTransportTest, emptyKeySendsTheBareScheme)
{
    harness.run([&] { harness.owner->settings.apiKey.clear(); });
    provider.script(200, textReply("ok"));
    harness.send(request("r1"));
    harness.owner->waitForFrames(1);
    const std::string authorization = provider.server.requests().at(0).header("Authorization");
    EXPECT_TRUE(authorization == "Bearer" || authorization == "Bearer ") << authorization;
}

TEST_F(AIChatHostTransportTest, providerFailuresReachThePage)
{
    const std::tuple<int, std::string, std::string> cases[] = {
        {401, R"({"error":{"message":"bad key"}})",
         R"("error":"Invalid API key","errorCode":"apiInvalidKey","requestId":"r1","success":false)"},
        {429, R"({"error":{"code":"insufficient_quota"}})",
         R"("error":"API quota exceeded - check your plan and billing details","errorCode":"apiQuotaExceeded","requestId":"r1","success":false)"},
        {418, "teapot", R"x("error":"API error (418)","errorArg":"418","errorCode":"apiError","requestId":"r1","success":false)x"},
    };
    std::size_t count = 0;
    for (const auto& [status, body, frame] : cases)
    {
        provider.script(status, body);
        harness.send(request("r1"));
        const std::vector<std::string> frames = harness.owner->waitForFrames(++count);
        ASSERT_EQ(frames.size(), count);
        EXPECT_EQ(frames.back(), result(frame));
    }
}

TEST_F(AIChatHostTransportTest, rejectedTemperatureIsRetriedWithoutIt)
{
    provider.script(400, R"({"error":{"message":"temperature unsupported","param":"temperature"}})");
    provider.script(200, textReply("cool"));
    harness.send(request("r1"));
    EXPECT_EQ(harness.owner->waitForFrames(1).back(),
              result(R"("content":"cool","requestId":"r1","success":true)"));
    const std::vector<SeenRequest> seen = provider.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].body.find("\"temperature\":0.1"), std::string::npos);
    EXPECT_EQ(seen[1].body.find("temperature"), std::string::npos);
}

TEST_F(AIChatHostTransportTest, toolTurnIsAnsweredAndPostedAgain)
{
    provider.script(200, toolReply(toolCall("call_1", "extract_everything", R"({"filter":"text"})")));
    provider.script(200, textReply("All done"));
    harness.send(request("r1"));
    EXPECT_EQ(harness.owner->waitForFrames(2),
              (std::vector<std::string>{
                  R"(aichatprogress: {"requestId":"r1","status":"Thinking...","statusKey":"thinking","toolName":""})",
                  result(R"("content":"All done","requestId":"r1","success":true)")}));
    const JsonUtil::ObjectPtr second = parse(provider.server.requests().at(1).body);
    const Poco::JSON::Array::Ptr messages = second->getArray("messages");
    ASSERT_EQ(messages->size(), 4u);
    EXPECT_EQ(JsonUtil::objectToString(messages->getObject(3)),
              R"({"content":"{\"error\":\"Unknown tool: extract_everything\"}","role":"tool","tool_call_id":"call_1"})");
}

TEST_F(AIChatHostTransportTest, closedPortIsANetworkError)
{
    provider.server.stop();
    harness.send(request("r1"));
    EXPECT_EQ(harness.owner->waitForFrames(1).back(),
              result(R"("error":"Network error - please check your connection","errorCode":"networkError","requestId":"r1","success":false)"));
}

TEST_F(AIChatHostTransportTest, stalledProviderTimesOutAfterTheSetting)
{
    harness.run([&] { harness.owner->settings.requestTimeout = "10"; });
    provider.script(200, textReply("too late"), 30000);
    // The wait for the reply times out at once instead of after ten real seconds.
    Platform::failCall("WinHttpReceiveResponse");
    harness.send(request("r1"));
    EXPECT_EQ(harness.owner->waitForFrames(1).back(),
              result(R"("error":"Request timeout","errorCode":"requestTimeout","requestId":"r1","success":false)"));
    // The time-out that ended it was the setting's.
    EXPECT_EQ(Platform::lastSentTimeouts(), (Platform::WinHttpTimeouts{10000, 10000, 10000}));
}
} // namespace
