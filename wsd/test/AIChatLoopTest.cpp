// The tool loop: replies read, answers and errors sent, tool turns within
// their budget, results fed back, late replies dropped, transforms spliced.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/test/LogCapture.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
using namespace AIChatJson;

// Scripted provider replies are fed into the chat's tool loop, and the tests check what comes out
// on both sides: the frames the session's owner receives and the request bodies the transport
// records. A reply is queued with script() before the request that should consume it; a request
// with no script stays open until release() answers it, which the tests use to inspect a running
// loop. Code that touches the session directly goes through harness.run, and frames or requests
// are awaited by their running total. The transport is declared before the harness, so it is built
// first and destroyed last.
class AIChatLoopTest : public testing::Test
{
protected:
    // The members are spelled in alphabetical order because frames are compared as whole strings.
    // Code and message are inserted without JSON escaping, so neither may hold a quote or a
    // backslash, and the request id is fixed to r1.
    std::string errorFrame(const std::string& code, const std::string& message)
    {
        return R"(aichatresult: {"error":")" + message + R"(","errorCode":")" + code +
               R"(","requestId":"r1","success":false})";
    }
    // The index counts from zero, so body(1) waits for two requests and parses the second. If the
    // wait ends with fewer, at() throws and the test fails instead of reading past the end.
    JsonUtil::ObjectPtr body(std::size_t index) { return parse(transport.waitForRequests(index + 1).at(index).body); }

    ScriptedTransport transport;
    AIChatHarness harness;
};

const std::string NoResponse = "No response from AI";

TEST_F(AIChatLoopTest, unusableRepliesEndTheRequest)
{
    // The finish reason decides between the last three cases, none of which has usable text:
    // "length" gives outOfTokens, "stop" gives noResponse, and a null reason with no content
    // member gives emptyResponse. The earlier cases break the structure one level deeper each
    // time, from text that is not JSON down to a choice without a message.
    const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
        {"not json", {"noResponse", NoResponse}},
        {R"({"id":"x"})", {"noResponse", NoResponse}},
        {R"({"choices":[]})", {"noResponse", NoResponse}},
        {R"({"choices":[null]})", {"noResponse", NoResponse}},
        {R"({"choices":[{"finish_reason":"stop"}]})", {"noResponse", NoResponse}},
        {reply("\"content\":\"\"", "\"length\""),
         {"outOfTokens", "The model ran out of tokens before producing output. Try a shorter input or a model with a "
                         "larger output budget."}},
        {reply("\"content\":null", "\"stop\""), {"noResponse", NoResponse}},
        {reply("", "null"),
         {"emptyResponse", "The model returned an empty response (no tokens generated). This is usually a temporary "
                           "provider issue \xE2\x80\x94 please retry, or try a different model."}},
    };
    // One owner collects the frames of all the cases and they all use the id r1, so only the
    // running total tells a new answer from an earlier one.
    std::size_t count = 0;
    for (const auto& [replyBody, expected] : cases)
    {
        transport.script(200, replyBody);
        harness.send(request("r1"));
        const std::vector<std::string> frames = harness.owner->waitForFrames(++count);
        // Equality also catches a case that sends more than one frame, which would otherwise shift
        // every later comparison.
        ASSERT_EQ(frames.size(), count);
        EXPECT_EQ(frames.back(), errorFrame(expected.first, expected.second)) << replyBody;
    }
}

TEST_F(AIChatLoopTest, reasoningOnlyIsNudgedOnceThenSurfaced)
{
    // Empty content next to reasoning makes the loop ask again instead of answering. The second
    // reply has reasoning only as well, and this time that reasoning becomes the content of the
    // result, so there is no third request.
    transport.script(200, reply(R"("content":"","reasoning":"thinking hard")"));
    transport.script(200, reply(R"("reasoning":"still thinking")"));
    harness.send(request("r1"));
    EXPECT_EQ(harness.owner->waitForFrames(1).back(),
              R"(aichatresult: {"content":"still thinking","requestId":"r1","success":true})");
    // Three messages are the two of the original request plus the nudge: the reasoning-only reply
    // itself is not added to the conversation.
    const Poco::JSON::Array::Ptr messages = body(1)->getArray("messages");
    ASSERT_EQ(messages->size(), 3u);
    const Poco::JSON::Object::Ptr nudge = messages->getObject(2);
    EXPECT_EQ(nudge->getValue<std::string>("role"), "user");
    const std::string text = nudge->getValue<std::string>("content");
    EXPECT_EQ(text.rfind("You have not replied yet.", 0), 0u);
    // The length pins the rest of the wording without repeating it here, so an edit to the nudge
    // text normally has to change this number too.
    EXPECT_EQ(text.size(), 324u);
}

TEST_F(AIChatLoopTest, twelveToolTurnsRunAndAThirteenthEndsTheRequest)
{
    // Each request consumes one reply, and each reply asks for one more tool, so the model never
    // finishes by itself and only the turn budget can end the loop.
    for (int i = 0; i < 13; ++i)
        transport.script(200, toolReply(toolCall("c" + std::to_string(i), "no_such_tool")));
    harness.send(request("r1"));
    // Twelve turns give a progress frame each and the thirteenth gives the error, so 13 frames
    // mean that the last turn announced no progress.
    const std::vector<std::string> frames = harness.owner->waitForFrames(13);
    ASSERT_EQ(frames.size(), 13u);
    EXPECT_EQ(frames.back(), errorFrame("tooManyToolSteps", "AI used too many tool steps"));
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(frames[i], R"(aichatprogress: {"requestId":"r1","status":"Thinking...","statusKey":"thinking","toolName":""})");
    // The request, twelve turns with one result each; the thirteenth turn is not appended.
    EXPECT_EQ(transport.requests().size(), 13u);
    // Two starting messages plus a tool turn and its result for each of twelve rounds make 26.
    // Index 12 is the thirteenth and last request.
    EXPECT_EQ(body(12)->getArray("messages")->size(), 2u + 2 * 12);
}

TEST_F(AIChatLoopTest, roundsCountToolTurnsAndAnEmptyCallListIsAnAnswer)
{
    // The capture has to exist before the request is sent, or the line of the first round could be
    // missed.
    LogCapture capture("debug");
    transport.script(200, toolReply(toolCall("a", "t")));
    transport.script(200, toolReply(toolCall("b", "t")));
    // An empty tool_calls array must not count as a tool turn; if it did, the loop would send a
    // fourth request and "final" would never reach the user.
    transport.script(200, reply(R"("content":"final","tool_calls":[])"));
    harness.send(request("r1"));
    EXPECT_EQ(harness.owner->waitForFrames(3).back(),
              R"(aichatresult: {"content":"final","requestId":"r1","success":true})");
    // The round number is one more than the tool turns already done: two turns ran here, so the
    // request that brought the answer is round 3.
    for (const char* round : {"] round 1 to ", "] round 2 to ", "] round 3 to "})
        EXPECT_TRUE(capture.contains(std::string("AIToolLoop: sending request [r1") + round)) << round;
}

TEST_F(AIChatLoopTest, onlyQueuedCallsStayInTheTurnAndEachGetsAResult)
{
    // Four entries arrive but only two can be queued: 7 is not an object and {"id":"x"} names no
    // function. The second tool name holds escaped quotes, which decode to say "hi" and have to
    // survive being put into an error text.
    transport.script(200, toolReply(toolCall("a", "first") + R"(,7,{"id":"x"},)" + toolCall("b", "say \\\"hi\\\""),
                                    "\"Here is the plan\""));
    // This reply has one call and it cannot be queued. The request that follows has no script, so
    // it stays open and the loop still exists when it is inspected below.
    transport.script(200, toolReply(R"({"id":"lone"})"));
    harness.send(request("r1"));
    const Poco::JSON::Array::Ptr second = body(1)->getArray("messages");
    // Two starting messages, the assistant turn and one result for each of the two kept calls make
    // five.
    ASSERT_EQ(second->size(), 5u);
    const Poco::JSON::Object::Ptr turn = second->getObject(2);
    EXPECT_EQ(turn->getValue<std::string>("content"), "Here is the plan");
    const Poco::JSON::Array::Ptr kept = turn->getArray("tool_calls");
    ASSERT_EQ(kept->size(), 2u);
    // Finding b at index 1 shows that the two unusable entries were removed from the turn and not
    // merely skipped. A call left there without a result would break the pairing that the
    // chat-completions protocol expects.
    EXPECT_EQ(kept->getObject(1)->getValue<std::string>("id"), "b");
    EXPECT_EQ(JsonUtil::objectToString(second->getObject(3)),
              R"({"content":"{\"error\":\"Unknown tool: first\"}","role":"tool","tool_call_id":"a"})");
    // The quotes of the name are escaped twice: once inside the error object, and again because
    // that object is carried as a string in content.
    EXPECT_EQ(JsonUtil::objectToString(second->getObject(4)),
              R"({"content":"{\"error\":\"Unknown tool: say \\\"hi\\\"\"}","role":"tool","tool_call_id":"b"})");
    // The text that came along with the tool calls is kept as the loop's summary.
    harness.run([&] { EXPECT_EQ(AIChatSessionTestAccess::loop(harness.owner->chat())->summary, "Here is the plan"); });
    // One "Thinking..." per turn, also for a turn without a call that could run.
    EXPECT_EQ(harness.owner->waitForFrames(2).size(), 2u);
    const Poco::JSON::Array::Ptr third = body(2)->getArray("messages");
    // Only one message was added to the five: the turn whose call was discarded. It gets no
    // result, and it must not carry a tool_calls member either, as checked next.
    ASSERT_EQ(third->size(), 6u);
    EXPECT_FALSE(third->getObject(5)->has("tool_calls"));
}

TEST_F(AIChatLoopTest, aReplyWithThousandsOfImmediateCallsRunsABoundedNumberAndEnds)
{
    // Each unknown tool completes at once; worked recursively, these overflowed the broker thread's stack.
    constexpr std::size_t Calls = 10000;
    // The most calls run from one reply. The refusal text below spells out the same 32, so the two
    // change together.
    constexpr std::size_t Bound = 32;
    std::string calls;
    for (std::size_t i = 0; i < Calls; ++i)
        calls += (i ? "," : "") + toolCall("c" + std::to_string(i), "no_such_tool");
    transport.script(200, toolReply(calls));
    transport.script(200, textReply("done"));
    LogCapture capture("warning");
    harness.send(request("r1"));
    // One progress frame and the answer: progress is sent per turn, not per call, even with 10,000
    // calls in the turn.
    const std::vector<std::string> frames = harness.owner->waitForFrames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames.back(), R"(aichatresult: {"content":"done","requestId":"r1","success":true})");

    // The calls that ran are kept with their results, in order; the surplus is refused once, not kept.
    const Poco::JSON::Array::Ptr messages = body(1)->getArray("messages");
    // Two starting messages, the trimmed turn, 32 results and one refusal make 36.
    ASSERT_EQ(messages->size(), 3 + Bound + 1);
    EXPECT_EQ(messages->getObject(2)->getArray("tool_calls")->size(), Bound);
    const std::string unknown = toolError("Unknown tool: no_such_tool");
    for (std::size_t i = 0; i < Bound; ++i)
    {
        const Poco::JSON::Object::Ptr result = messages->getObject(static_cast<unsigned>(3 + i));
        // Results begin at index 3, so index 3 + i must answer call c followed by i. The
        // assertions stop at the first mismatch instead of reporting it for every later result.
        ASSERT_EQ(result->getValue<std::string>("tool_call_id"), "c" + std::to_string(i));
        ASSERT_EQ(result->getValue<std::string>("content"), unknown) << i;
    }
    // The refusal sits at index 35, after the last result. It has the role user because the
    // refused calls are no longer in the turn, so a tool message would have no call to refer to.
    const Poco::JSON::Object::Ptr refusal = messages->getObject(static_cast<unsigned>(3 + Bound));
    EXPECT_EQ(refusal->getValue<std::string>("role"), "user");
    EXPECT_EQ(refusal->getValue<std::string>("content"),
              "Too many tool calls in one reply: only the first 32 were run and the other " +
                  std::to_string(Calls - Bound) + " were refused. Call fewer tools at a time.");
    const std::vector<std::string> lines = capture.lines();
    // One warning is logged for each unknown tool that is actually tried, so 32 lines show that
    // the other 9,968 calls were never started.
    EXPECT_EQ(static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line)
                                                      { return line.find("called unknown tool") != std::string::npos; })),
              Bound);
}

TEST_F(AIChatLoopTest, aKeyAcrossTheLoggedCutNeverAppears)
{
    // The replies are logged cut to 2,000 (debug) and 500 bytes (warnings); the key starts just before each cut.
    const std::string key = harness.owner->settings.apiKey;
    // A cut 8 bytes into the key leaves only its first 8 characters in the log, and a search for
    // the whole key would miss them. The first 6 are enough to find such a remainder.
    const std::string keyHead = key.substr(0, 6);
    const std::string answer = R"({"choices":[{"message":{"role":"assistant","content":")";
    // Each padding puts the start of the key 8 bytes before a cut: at offset 1992 for the debug
    // line and at 492 for the warnings. The 21 in the last case is the length of the JSON text in
    // front of the padding.
    const std::string cases[] = {
        answer + std::string(2000 - 8 - answer.size(), 'a') + key + R"("}}]})",
        std::string(500 - 8, 'x') + key + " not json",
        R"({"choices":[],"pad":")" + std::string(500 - 8 - 21, 'p') + key + R"("})",
    };
    for (const std::string& body : cases)
    {
        // Makes sure that the key really is in the reply, since the checks below would pass
        // without it.
        ASSERT_NE(body.find(key), std::string::npos);
        transport.script(200, body);
    }
    LogCapture capture("trace");
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        harness.send(request("r1"));
        ASSERT_EQ(harness.owner->waitForFrames(i + 1).size(), i + 1);
    }
    // These two lines prove that the cut replies were logged at all; without them the absence of
    // the key would mean nothing.
    EXPECT_TRUE(capture.contains("raw LLM response [r1]"));
    EXPECT_TRUE(capture.contains("bodyHead="));
    for (const std::string& line : capture.lines())
        EXPECT_EQ(line.find(keyHead), std::string::npos) << line;
}

TEST_F(AIChatLoopTest, aReplysTextReachesAWarningByItsFirstLineAndHead)
{
    // After a line break a provider could write what reads as a line of the log of its own.
    const std::string forged = "\n2026-01-01 00:00:00.000000 [ forged ] ERR  forged";
    // Here the line break is still a JSON escape, a backslash and an n, and becomes a real one
    // only when the reply is parsed. It tests values logged after decoding, while the text above
    // tests the raw body.
    const std::string escaped = "\\n2026-01-01 forged";
    const std::string large(100000, 'x');
    // The three replies put a line break in the raw text, between two JSON members, and inside a
    // decoded finish_reason. All three end as noResponse, but their warnings quote different parts
    // of the reply.
    const std::string cases[] = {
        "not json" + forged + large,
        R"({"choices":[],)" + forged.substr(0, 1) + R"("pad":")" + escaped + large + R"("})",
        R"({"choices":[{"finish_reason":"stop)" + escaped + large + R"("}]})",
    };
    for (const std::string& body : cases)
        transport.script(200, body);
    LogCapture capture("warning");
    for (std::size_t i = 0; i < std::size(cases); ++i)
    {
        harness.send(request("r1"));
        ASSERT_EQ(harness.owner->waitForFrames(i + 1).back(), errorFrame("noResponse", NoResponse)) << cases[i];
    }
    // A command that only the server may give, named by the model, in a running request.
    harness.send(request("r1"));
    // Nothing is scripted for this fourth request, so it stays open and the splice below has a
    // running loop to work on.
    transport.waitForRequests(std::size(cases) + 1);
    harness.run(
        [&]
        {
            // The command name itself carries the line break and the 100,000 characters, because
            // the warning about a dropped command quotes that name.
            AIChatSessionTestAccess::spliceSlideCommands(
                harness.owner->chat(),
                parse(R"({"Transforms":{"SlideCommands":[{"ApplyTemplate.1)" + escaped + large + R"(":"x"}]}})"));
        });
    // The dots mark where the text was cut: "not json" is all that stood before the first line
    // break.
    EXPECT_TRUE(capture.contains("bodyHead=not json..."));
    EXPECT_TRUE(capture.contains("finishReason='stop..."));
    EXPECT_TRUE(capture.contains("server-only command 'ApplyTemplate.1..."));
    for (const std::string& line : capture.lines())
    {
        // With 100,000 characters of padding in each text, a line under 1,000 shows that the
        // length is limited as well as the line breaks.
        EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
        EXPECT_EQ(line.find("forged"), std::string::npos) << line.substr(0, 200);
    }
}

TEST_F(AIChatLoopTest, objectArgumentsReachTheToolAsCompactText)
{
    // The third argument of toolCall is raw JSON, so the four calls carry an object, a string,
    // null and a number as their arguments.
    const Poco::JSON::Object::Ptr reply = parse(
        toolReply(toolCall("a", "t", R"({"z":1,"a":[1, 2]})") + "," + toolCall("b", "t", R"("{\"x\": 1}")") + "," +
                  toolCall("c", "t", "null") + "," + toolCall("d", "t", "5")));
    const Poco::JSON::Array::Ptr calls =
        reply->getArray("choices")->getObject(0)->getObject("message")->getArray("tool_calls");
    const std::vector<PendingToolCall> queued = AIChatSessionTestAccess::queueToolCalls(calls);
    ASSERT_EQ(queued.size(), 4u);
    // An object is written out again with its members sorted and the spaces gone, whereas the
    // string in the next check is passed on exactly as the model wrote it, space included.
    EXPECT_EQ(queued[0].arguments, R"({"a":[1,2],"z":1})");
    EXPECT_EQ(queued[1].arguments, R"({"x": 1})");
    // Null becomes an empty text and not the word null, while a bare number keeps its digits.
    EXPECT_EQ(queued[2].arguments, "");
    EXPECT_EQ(queued[3].arguments, "5");
}

TEST_F(AIChatLoopTest, aReplyToAReplacedRequestIsDropped)
{
    harness.send(request("old"));
    // The old request must have reached the transport before a reply is scripted, or it would take
    // the reply meant for the new one.
    transport.waitForRequests(1);
    transport.script(200, textReply("new answer"));
    harness.send(request("new"));
    EXPECT_EQ(harness.owner->waitForFrames(1).back(),
              R"(aichatresult: {"content":"new answer","requestId":"new","success":true})");
    // Answers the request still held open, which is the old one, after the new one has already
    // finished.
    transport.release(200, textReply("late answer"));
    // An empty task gives the late reply its turn to be handled first, so the count below would
    // include a frame if it had sent one.
    harness.run([] {});
    EXPECT_EQ(harness.owner->frames().size(), 1u);
}

TEST_F(AIChatLoopTest, transformApprovalCarriesTheSplicedTransform)
{
    harness.send(request("r1", R"(,"docType":"presentation")"));
    transport.waitForRequests(1);
    harness.run(
        [&]
        {
            AIChatSession& chat = harness.owner->chat();
            // The chosen template is kept in the loop. The splice takes it from there and replaces
            // the "x" the model put into its own ApplyTemplate.
            AIChatSessionTestAccess::loop(chat)->designTemplate = "Ocean";
            AIChatSessionTestAccess::requestTransformApproval(
                chat, "call1", "transform_document_structure",
                parse(R"({"Transforms":{"SlideCommands":[{"ApplyTemplate":"x"},{"JumpToSlide":2}]}})"), "");
            // The loop pauses with the call id and the payload stored. The payload is the spliced
            // text, so what is kept for later equals what the user is asked to approve.
            const ToolLoopState& loop = *AIChatSessionTestAccess::loop(chat);
            EXPECT_TRUE(loop.awaitingApproval);
            EXPECT_EQ(loop.pendingToolCallId, "call1");
            EXPECT_EQ(loop.pendingPayload, R"({"Transforms":{"SlideCommands":[{"ApplyTemplate":"Ocean"},{"JumpToSlide":2}]}})");
        });
    // No wait is needed, because the approval was sent inside the run call above. The transform
    // travels as a string, hence the escaped quotes.
    EXPECT_EQ(harness.owner->frames().back(),
              R"(aichatapproval: {"requestId":"r1","toolName":"transform_document_structure",)"
              R"("transformJson":"{\"Transforms\":{\"SlideCommands\":[{\"ApplyTemplate\":\"Ocean\"},{\"JumpToSlide\":2}]}}"})");
}

TEST_F(AIChatLoopTest, splicingPutsTheTemplateFirstAndDropsServerOnlyCommands)
{
    harness.send(request("r1", R"(,"docType":"presentation")"));
    transport.waitForRequests(1);
    // In the second case {"ApplyTemplate":"x"} disappears since nothing is left of it, while
    // RenameSlide survives the loss of its neighbour, and an entry that was empty from the start
    // or is no object stays. The third case has no SlideCommands, so the template is not added and
    // no list is created for it.
    const struct
    {
        std::string designTemplate;
        std::string transform;
        std::string expected;
    } cases[] = {
        {"Ocean", R"({"Transforms":{"SlideCommands":[{"JumpToSlide":2},{"SetText.0":"t"}]}})",
         R"({"Transforms":{"SlideCommands":[{"ApplyTemplate":"Ocean"},{"JumpToSlide":2},{"SetText.0":"t"}]}})"},
        {"", R"({"Transforms":{"SlideCommands":[{"ApplyTemplate":"x"},{"ApplyTemplate.1":"y","RenameSlide":"r"},{},5]}})",
         R"({"Transforms":{"SlideCommands":[{"RenameSlide":"r"},{},5]}})"},
        {"Ocean", R"({"Transforms":{"Other":1}})", R"({"Transforms":{"Other":1}})"},
        {"", R"({"Transforms":{"SlideCommands":[{"B":1},{"A":2}]}})", R"({"Transforms":{"SlideCommands":[{"B":1},{"A":2}]}})"},
    };
    for (const auto& c : cases)
    {
        harness.run(
            [&]
            {
                // All the cases share one open request, so the template is set again each time;
                // otherwise "Ocean" would carry over to the next case.
                AIChatSessionTestAccess::loop(harness.owner->chat())->designTemplate = c.designTemplate;
                const JsonUtil::ObjectPtr transform = parse(c.transform);
                // The object is changed in place, which is why the same pointer is printed and
                // compared afterwards.
                AIChatSessionTestAccess::spliceSlideCommands(harness.owner->chat(), transform);
                EXPECT_EQ(JsonUtil::objectToString(transform), c.expected);
            });
    }
}

TEST_F(AIChatLoopTest, messagesLeaveEmptyOptionalMembersOut)
{
    harness.run(
        [&]
        {
            AIChatSession& chat = harness.owner->chat();
            // Display arguments mean nothing without a display text or code, so they are dropped
            // along with those two.
            chat.sendChatResult("c", "r", "", "", {"ignored"});
            chat.sendChatResult("c", "r", "shown", "pickSection", {"a/b", "\xC3\xA9"});
            // The request id is not optional: it is written even when empty, while the missing
            // error code leaves no errorCode member.
            chat.sendChatError("", "Oops", "");
            // No request is running here and this call adds no frame: the expected list holds
            // three frames for four calls.
            chat.sendProgress("t", "Working...", "", {"ignored"});
        });
    EXPECT_EQ(harness.owner->frames(),
              (std::vector<std::string>{
                  R"(aichatresult: {"content":"c","requestId":"r","success":true})",
                  "aichatresult: {\"content\":\"c\",\"displayArgs\":[\"a/b\",\"\xC3\xA9\"],\"displayCode\":\"pickSection\","
                  "\"displayContent\":\"shown\",\"requestId\":\"r\",\"success\":true}",
                  R"(aichatresult: {"error":"Oops","requestId":"","success":false})",
              }));
}
} // namespace
