// The AI chat assistant over the host's own transport (the WinHTTP stand-in)
// against a chat-completions server on 127.0.0.1 with scripted replies.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"

#include "ScriptedProvider.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/WinHttp.hpp"
#include "windows/nimb/WinHttpTransport.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
using componentrt::test::SeenRequest;
using namespace AIChatJson;


// Each test scripts the provider's replies, sends a request through the harness and compares the
// frames the page would receive, in some tests also the requests the provider saw and the log.
class AIChatHostTransportTest : public testing::Test
{
protected:
    // The transport is registered for the whole process. Settings are changed through harness.run,
    // so that the document's own thread makes the change.
    void SetUp() override
    {
        registerAIHttpTransport();
        harness.run([&] { harness.owner->settings.baseUrl = provider.server.url() + "/v1"; });
    }
    // Both the transport and the failures set with failCall outlive a test's objects and would
    // leak into the next test.
    void TearDown() override
    {
        setAIHttpTransport(nullptr);
        Platform::clearFailures();
    }

    // Frames are compared as text, so the members must be given in the order in which the frame
    // writes them.
    std::string result(const std::string& members) { return "aichatresult: {" + members + "}"; }

    /// The n-th result frame (1-based), once it came; empty when it does not within half a minute.
    std::string resultFrame(std::size_t n, std::chrono::seconds wait = std::chrono::seconds(30))
    {
        // The steady clock keeps the limit right when the system time is changed.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        do
        {
            // Counts afresh on each pass, because frames() gives the whole list. Progress and
            // approval frames are passed over: after progress, result, progress, result, n = 2
            // returns the fourth.
            std::size_t seen = 0;
            for (const std::string& frame : harness.owner->frames())
                if (frame.rfind("aichatresult: ", 0) == 0 && ++seen == n)
                    return frame;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        // An empty string lets the caller's comparison fail with a readable message instead of
        // hanging the run.
        return std::string();
    }

    /// The frames and log lines that hold text.
    std::vector<std::string> linesWith(const LogCapture& log, const std::string& text)
    {
        // Page and log are searched together, and the hits themselves are returned, so a failed
        // comparison with an empty list prints the offending lines.
        std::vector<std::string> found;
        for (const std::string& line : harness.owner->frames())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        for (const std::string& line : log.lines())
            if (line.find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }

    // Declared before the harness and so destroyed after it: the server is still there while the
    // harness shuts down.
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
    // Stops the test here if the count is off, since the next checks index into the list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].uri, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-secret-123");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // rfind with position 0 tests for a prefix; the rest of the system prompt is left open.
    EXPECT_EQ(seen[0].body.rfind(R"({"messages":[{"content":"You are a helpful AI assistant for Tarnwick Online.)", 0),
              0u);
    // One long piece of text pins down the user's message, the model, the temperature and the
    // start of the tool list, including their order.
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
    // Trailing blanks of a header value carry no meaning in HTTP and may be trimmed on the way, so
    // both forms pass.
    EXPECT_TRUE(authorization == "Bearer" || authorization == "Bearer ") << authorization;
}

TEST_F(AIChatHostTransportTest, providerFailuresReachThePage)
{
    // Status, reply body and the members of the expected frame. The 418 stands for a status
    // without a message of its own: its number appears in the text and again in errorArg.
    const std::tuple<int, std::string, std::string> cases[] = {
        {401, R"({"error":{"message":"bad key"}})",
         R"("error":"Invalid API key","errorCode":"apiInvalidKey","requestId":"r1","success":false)"},
        {429, R"({"error":{"code":"insufficient_quota"}})",
         R"("error":"API quota exceeded - check your plan and billing details","errorCode":"apiQuotaExceeded","requestId":"r1","success":false)"},
        {418, "teapot", R"x("error":"API error (418)","errorArg":"418","errorCode":"apiError","requestId":"r1","success":false)x"},
    };
    // All cases use the same request id and the frames pile up, so only the running number tells
    // this case's result from the earlier ones.
    std::size_t count = 0;
    for (const auto& [status, body, frame] : cases)
    {
        provider.script(status, body);
        harness.send(request("r1"));
        EXPECT_EQ(resultFrame(++count), result(frame));
    }
}

TEST_F(AIChatHostTransportTest, rejectedTemperatureIsRetriedWithoutIt)
{
    // The first reply names temperature as the rejected parameter; the second is for the repeated
    // request.
    provider.script(400, R"({"error":{"message":"temperature unsupported","param":"temperature"}})");
    provider.script(200, textReply("cool"));
    harness.send(request("r1"));
    EXPECT_EQ(harness.owner->waitForFrames(1).back(),
              result(R"("content":"cool","requestId":"r1","success":true)"));
    const std::vector<SeenRequest> seen = provider.server.requests();
    // The page sees one result although the provider was asked twice, and only the second body
    // lacks the temperature.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].body.find("\"temperature\":0.1"), std::string::npos);
    EXPECT_EQ(seen[1].body.find("temperature"), std::string::npos);
}

TEST_F(AIChatHostTransportTest, toolTurnIsAnsweredAndPostedAgain)
{
    // The tool does not exist, so the turn needs no document and no approval.
    provider.script(200, toolReply(toolCall("call_1", "extract_everything", R"({"filter":"text"})")));
    provider.script(200, textReply("All done"));
    harness.send(request("r1"));
    // The progress frame marks the tool round, and the result comes only from the second reply.
    EXPECT_EQ(harness.owner->waitForFrames(2),
              (std::vector<std::string>{
                  R"(aichatprogress: {"requestId":"r1","status":"Thinking...","statusKey":"thinking","toolName":""})",
                  result(R"("content":"All done","requestId":"r1","success":true)")}));
    // The second request repeats the conversation so far: the system prompt, the user's message,
    // the model's tool call and, at index 3, the tool's answer.
    const JsonUtil::ObjectPtr second = parse(provider.server.requests().at(1).body);
    const Poco::JSON::Array::Ptr messages = second->getArray("messages");
    ASSERT_EQ(messages->size(), 4u);
    // An unknown tool does not end the turn; the error goes back to the model under the id of its
    // call.
    EXPECT_EQ(JsonUtil::objectToString(messages->getObject(3)),
              R"({"content":"{\"error\":\"Unknown tool: extract_everything\"}","role":"tool","tool_call_id":"call_1"})");
}

TEST_F(AIChatHostTransportTest, closedPortIsANetworkError)
{
    // Stopped after SetUp has stored its address, so the request goes to a port on which nothing
    // listens.
    provider.server.stop();
    harness.send(request("r1"));
    EXPECT_EQ(harness.owner->waitForFrames(1).back(),
              result(R"("error":"Network error - please check your connection","errorCode":"networkError","requestId":"r1","success":false)"));
}

TEST_F(AIChatHostTransportTest, stalledProviderTimesOutAfterTheSetting)
{
    // The setting is text in seconds; the time-outs checked at the end are in milliseconds, so
    // "10" must arrive as 10000.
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

TEST_F(AIChatHostTransportTest, aKeyThatAProviderEchoesReachesNeitherThePageNorTheLog)
{
    // The slash matters: JSON may write it as "\/", and a plain search for the key would then miss
    // it.
    const std::string imageKey = "sk-image/secret+456";
    const std::string chatKey = harness.owner->settings.apiKey;
    // Images use the same scripted server as the chat, so in a case with two replies the first
    // answers the chat request and the second the image request.
    harness.run([&] { harness.owner->imageSettings = AIImageSettings{imageKey, provider.server.url(), "image-model", ""}; });
    const struct
    {
        const char* what;
        std::vector<std::pair<int, std::string>> replies;
        std::string expected;
    } cases[] = {
        {"the image provider's 401",
         {{200, toolReply(toolCall("c1", "generate_image", R"("{\"prompt\":\"a kite\"}")"))},
          {401, R"({"error":{"message":"Incorrect API key provided: )" + imageKey + R"("}})"}},
         R"("errorCode":"imageGenFailed")"},
        {"the image provider's 401 with the key as a JSON writer escapes it",
         {{200, toolReply(toolCall("c1", "generate_image", R"("{\"prompt\":\"a kite\"}")"))},
          {401, R"({"error":{"message":"Incorrect API key provided: sk-image\/secret+456"}})"}},
         R"("errorCode":"imageGenFailed")"},
        {"the image provider's answer with the chat's key",
         {{200, toolReply(toolCall("c1", "generate_image", R"("{\"prompt\":\"a kite\"}")"))},
          {403, R"({"error":{"message":"Key )" + chatKey + R"( may not make pictures"}})"}},
         R"("errorCode":"imageGenFailed")"},
        {"a cut 429", {{429, R"({"error":{"message":"Rate limit reached for key )" + chatKey + " on tokens"}},
         R"("errorCode":"apiRateLimited")"},
        {"the image provider's 401 with the key in \\u escapes",
         {{200, toolReply(toolCall("c1", "generate_image", R"("{\"prompt\":\"a kite\"}")"))},
          {401, R"({"error":{"message":"Incorrect API key provided: \u0073\u006B-image\/secret+45\u0036"}})"}},
         R"("errorCode":"imageGenFailed")"},
        {"a chat answer with both keys in \\u escapes",
         {{200, textReply(R"(Your key is \u0073k-secre\u0074-123, the other \u0073k-image\u002fsecret+456)")}},
         R"("content":"Your key is ***, the other ***")"},
    };
    std::size_t count = 0;
    for (const auto& c : cases)
    {
        // A new capture for each case, so a hit belongs to the case that is named in the message.
        LogCapture log("trace");
        for (const auto& [status, body] : c.replies)
            provider.script(status, body);
        harness.send(request("r1"));
        const std::string frame = resultFrame(++count);
        EXPECT_NE(frame.find(c.expected), std::string::npos) << c.what << ": " << frame;
        EXPECT_EQ(linesWith(log, imageKey), std::vector<std::string>()) << c.what;
        // This piece starts after the slash and stops before the last character, both of which
        // some cases escape, so it finds a key that is only partly rewritten.
        EXPECT_EQ(linesWith(log, "secret+45"), std::vector<std::string>()) << c.what; // also escaped
        // Finds a reply that was passed on raw, with its escapes still in place.
        EXPECT_EQ(linesWith(log, "\\u0073"), std::vector<std::string>()) << c.what;
        EXPECT_EQ(linesWith(log, chatKey), std::vector<std::string>()) << c.what;
        // The mask must appear in the log; otherwise the searches above would also pass if nothing
        // had been logged.
        EXPECT_TRUE(log.contains("***")) << c.what;
    }
}

TEST_F(AIChatHostTransportTest, aBrokenReplyOfFiftyMegabytesIsLoggedByItsHead)
{
    LogCapture log("trace");
    // An opening brace and 50 * 1048576 = 52428800 letters make the 52428801 bytes named in the
    // log line below.
    provider.script(200, "{" + std::string(50 << 20, 'x'));
    harness.send(request("r1"));
    EXPECT_EQ(harness.owner->waitForFrames(1).back(),
              result(R"("error":"No response from AI","errorCode":"noResponse","requestId":"r1","success":false)"));
    EXPECT_TRUE(log.contains("parseJSON: failed to parse 52428801 bytes"));
    // Holds for all lines, so no other message may carry the whole reply either. The failure text
    // is itself cut to 200 characters.
    for (const std::string& line : log.lines())
        EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
}

TEST_F(AIChatHostTransportTest, imageDataThatIsNoPictureIsAFailure)
{
    // Markup, valid base64 of plain text, data that lacks only the final "=" of the accepted value
    // below, and nothing at all.
    const std::string notPictures[] = {
        R"(\"><script>alert(1)</script>)",
        Util::base64Encode("hello, world"),
        "iVBORw0KGgo",
        "",
    };
    std::size_t count = 0;
    for (const std::string& data : notPictures)
    {
        // Each round takes two replies: the chat asks for an image, then the image request gets
        // the data under test.
        provider.script(200, toolReply(toolCall("c1", "generate_image", R"("{\"prompt\":\"a kite\"}")")));
        provider.script(200, R"({"data":[{"b64_json":")" + data + R"("}]})");
        harness.send(request("r1"));
        EXPECT_EQ(resultFrame(++count), result(R"("error":"No image data in response","errorCode":"noImageGenerated",)"
                                        R"("requestId":"r1","success":false)"))
            << data;
    }
    // The counter-check: proper data goes through the same path and arrives, so the failures above
    // do not come from refusing everything.
    provider.script(200, toolReply(toolCall("c1", "generate_image", R"("{\"prompt\":\"a kite\"}")")));
    provider.script(200, R"({"data":[{"b64_json":"iVBORw0KGgo="}]})");
    harness.send(request("r1"));
    EXPECT_EQ(resultFrame(++count), result(R"("imageData":"iVBORw0KGgo=","requestId":"r1","success":true)"));
}

TEST_F(AIChatHostTransportTest, aFormulaApprovalNamesEveryCellThatWillBeWritten)
{
    // The formulas sit in a string inside the reply's JSON, which is why their quotes are escaped.
    // The model's summary mentions B10 alone, while 200 other cells would be written.
    std::string pairs;
    for (int row = 1; row <= 200; ++row)
        pairs += std::string(row > 1 ? "," : "") + R"({\"cell\":\"A)" + std::to_string(row) + R"(\",\"formula\":\"=0\"})";
    provider.script(200, toolReply(toolCall("c1", "set_cell_formula",
                                            R"("{\"formulas\":[)" + pairs + R"(],\"summary\":\"Fix the total in B10\"}")")));
    harness.send(request("r1", R"(,"docType":"spreadsheet")", "Fix the total in B10"));
    const std::vector<std::string> frames = harness.owner->waitForFrames(1);
    // The request stops at the approval, so this is the only frame so far.
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].rfind("aichatapproval: ", 0), 0u) << frames[0];
    // Skips the 16 characters of "aichatapproval: " to reach the JSON.
    const std::string summary = parse(frames[0].substr(16))->getValue<std::string>("summary");
    // The colon after the number keeps A1 from being found in the line of A10 or A100.
    for (int row = 1; row <= 200; ++row)
        EXPECT_NE(summary.find("- A" + std::to_string(row) + ": `=0`\n"), std::string::npos) << row;
    // The model's own words may stay, but only next to the full list.
    EXPECT_NE(summary.find("Fix the total in B10"), std::string::npos) << summary;
}

namespace
{
/// Asks the document's thread something every few milliseconds until stopped, and keeps the
/// slowest answer: a thread that a reply holds answers late.
class DocumentThreadPinger
{
public:
    // The harness is held by reference and must outlive the pinger.
    explicit DocumentThreadPinger(AIChatHarness& harness)
        : _thread(
              [this, &harness]
              {
                  while (!_stop)
                  {
                      // The job is empty, so the time measured is nearly all waiting for the
                      // document's thread to become free.
                      const auto asked = std::chrono::steady_clock::now();
                      harness.run([] {});
                      _slowest = std::max(_slowest, std::chrono::steady_clock::now() - asked);
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  }
              })
    {
    }
    // Joins in any case: destroying a running std::thread would end the program, for example after
    // a failed ASSERT leaves the test early.
    ~DocumentThreadPinger() { stop(); }

    /// Stops asking; the slowest answer.
    std::chrono::steady_clock::duration stop()
    {
        // The flag is set before the join, or the loop would not end. _slowest is read only after
        // the join, so it needs no lock, and a second call just returns it again.
        _stop = true;
        if (_thread.joinable())
            _thread.join();
        return _slowest;
    }

private:
    std::atomic<bool> _stop{false};
    std::chrono::steady_clock::duration _slowest{};
    // The last member, because the thread starts during construction and uses the two members
    // above at once.
    std::thread _thread;
};

/// The peak resident memory of the process, in kB.
long peakResidentKb()
{
    // Linux keeps this peak for the process. It does not fall when memory is freed, so two
    // readings show how far the peak rose between them.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
} // namespace

// However a reply writes its calls (keys in "\u" escapes, calls whose "function" is no object), the
// request's thread reads it and cuts it to the first calls of the bound: the document's thread gets a
// small reply and stays free to answer.
TEST_F(AIChatHostTransportTest, aReplyOfCallsInAnyFormReachesTheDocumentsThreadCutToTheBound)
{
    const auto escapedCall = [](std::size_t i)
    {
        return "{\"id\":\"c" + std::to_string(i) +
               "\",\"type\":\"\\u0066unction\",\"\\u0066unction\":{\"\\u006eame\":\"no_such_tool\","
               "\"arguments\":\"{}\"}}";
    };
    std::string escaped;
    for (std::size_t i = 0; i < 100000; ++i)
        escaped += (i ? "," : "") + escapedCall(i);
    std::string broken;
    // One good call fewer than the bound of 32, so the last place within the bound falls to a
    // broken call.
    for (std::size_t i = 0; i < 31; ++i)
        broken += (i ? "," : "") + toolCall("c" + std::to_string(i), "no_such_tool");
    // The broken calls take turns: "function" is the number 7 for odd indexes and an array for
    // even ones.
    for (std::size_t i = 31; i < 200000; ++i)
        broken += ",{\"id\":\"b" + std::to_string(i) + "\",\"type\":\"function\",\"function\":" +
                  (i % 2 ? "7" : "[\"x\"]") + "}";
    // In the second case the 32nd call is within the bound but cannot run, so it counts neither as
    // run nor as refused: 31 + 1 + 199968 = 200000.
    const struct
    {
        const char* name;
        std::string reply;
        std::size_t run;
        std::size_t refused;
    } cases[] = {
        {"escaped keys", toolReply(escaped), 32, 100000 - 32},
        {"31 good calls then broken ones", toolReply(broken), 31, 200000 - 32},
    };
    std::size_t results = 0;
    for (const auto& c : cases)
    {
        // Clears what the previous case left, so that exactly two requests are expected below.
        provider.reset();
        provider.script(200, c.reply);
        provider.script(200, textReply("done"));
        LogCapture log("debug");
        DocumentThreadPinger pinger(harness);
        harness.send(request("r1"));
        const std::string answer = resultFrame(++results, std::chrono::seconds(300));
        // Stopped as soon as the answer is there, so that the checks which follow do not count in
        // the figure.
        const std::chrono::steady_clock::duration slowest = pinger.stop();
        EXPECT_EQ(answer, result(R"("content":"done","requestId":"r1","success":true)")) << c.name;

        // The byte count follows the bracket directly, so the number can be read from the end of
        // this text.
        const std::string received = "AIToolLoop: raw LLM response [r1] (";
        std::vector<std::size_t> replyBytes;
        for (const std::string& line : log.lines())
            if (const std::size_t at = line.find(received); at != std::string::npos)
                replyBytes.push_back(std::stoul(line.substr(at + received.size())));
        std::cout << "[ figures  ] " << c.name << ": reply " << c.reply.size() << " bytes, the document's thread got "
                  << (replyBytes.empty() ? 0 : replyBytes[0]) << "; its slowest answer "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms\n";
        // One line for the reply with the calls and one for the final "done".
        ASSERT_EQ(replyBytes.size(), 2u) << c.name;
        for (const std::size_t bytes : replyBytes)
            EXPECT_LT(bytes, 64u * 1024) << c.name;
        // A generous guard against a hang, not a measure of speed.
        EXPECT_LT(slowest, std::chrono::seconds(1)) << c.name;

        const std::vector<SeenRequest> seen = provider.requests();
        ASSERT_EQ(seen.size(), 2u) << c.name;
        const Poco::JSON::Array::Ptr messages = parse(seen[1].body)->getArray("messages");
        // The system prompt, the user's message and the assistant's calls, then one result for
        // each call that ran and one refusal: 36 messages for 32 calls, 35 for 31.
        ASSERT_EQ(messages->size(), 3u + c.run + 1u) << c.name;
        // The calls sent back are cut as well, so each has its result in the messages after it.
        EXPECT_EQ(messages->getObject(2)->getArray("tool_calls")->size(), c.run) << c.name;
        EXPECT_EQ(messages->getObject(3 + static_cast<unsigned>(c.run))->getValue<std::string>("content"),
                  "Too many tool calls in one reply: only the first 32 were run and the other " +
                      std::to_string(c.refused) + " were refused. Call fewer tools at a time.")
            << c.name;
    }
}

TEST_F(AIChatHostTransportTest, aReplyOfAHundredThousandToolCallsRunsTheBoundAndKeepsNoMore)
{
    constexpr std::size_t Calls = 100000;
    std::string calls;
    for (std::size_t i = 0; i < Calls; ++i)
        calls += (i ? "," : "") + toolCall("c" + std::to_string(i), "no_such_tool", R"("{\"a\":\"b\"}")");
    const std::string reply = toolReply(calls);
    provider.script(200, reply);
    provider.script(200, textReply("done"));
    // Taken once the reply is built and scripted, so the test's own large strings are already in
    // the first reading.
    const long peakBefore = peakResidentKb();
    LogCapture log("debug");

    // The document's thread is asked something every few milliseconds while the reply is worked.
    DocumentThreadPinger pinger(harness);
    harness.send(request("r1"));
    // Allows minutes instead of the usual half minute, since the reply runs to megabytes.
    const std::string answer = resultFrame(1, std::chrono::seconds(300));
    const std::chrono::steady_clock::duration slowest = pinger.stop();
    const long peakAfter = peakResidentKb();
    std::cout << "[ figures  ] reply " << reply.size() << " bytes; slowest answer of the document's thread "
              << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms; peak memory "
              << peakBefore << " kB before, " << peakAfter << " kB after\n";
    EXPECT_EQ(answer, result(R"("content":"done","requestId":"r1","success":true)"));
    // Some hundred megabytes for the reply and its copies; keeping every call took gigabytes.
    EXPECT_LT(peakAfter - peakBefore, 1024 * 1024);

    // The document's thread gets each reply only once the request's thread cut it to the bound:
    // it never parses the provider's megabytes.
    const std::string received = "AIToolLoop: raw LLM response [r1] (";
    std::vector<std::size_t> replyBytes;
    for (const std::string& line : log.lines())
        if (const std::size_t at = line.find(received); at != std::string::npos)
            replyBytes.push_back(std::stoul(line.substr(at + received.size())));
    // Two rounds, two log lines; the limit of 64 KiB then holds for both.
    ASSERT_EQ(replyBytes.size(), 2u);
    for (const std::size_t bytes : replyBytes)
        EXPECT_LT(bytes, 64u * 1024);

    // The next round carries the calls that ran, their results and one refusal of the rest.
    const std::vector<SeenRequest> seen = provider.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    const Poco::JSON::Array::Ptr messages = parse(seen[1].body)->getArray("messages");
    ASSERT_EQ(messages->size(), 3u + 32u + 1u);
    EXPECT_EQ(messages->getObject(2)->getArray("tool_calls")->size(), 32u);
    // The ids c0 to c31 in order show that the first calls were run, not just any 32 of them.
    for (unsigned i = 0; i < 32; ++i)
        EXPECT_EQ(messages->getObject(3 + i)->getValue<std::string>("tool_call_id"), "c" + std::to_string(i));
    // Index 35 follows three opening messages and 32 results; 100000 - 32 leaves 99968 refused.
    EXPECT_EQ(messages->getObject(35)->getValue<std::string>("content"),
              "Too many tool calls in one reply: only the first 32 were run and the other 99968 were refused. "
              "Call fewer tools at a time.");
    // The follow-up request stays small too, so the refused calls are not sent back to the
    // provider.
    EXPECT_LT(seen[1].body.size(), 64u * 1024);
}
} // namespace
