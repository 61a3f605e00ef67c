// The chat request entry: limits, filtering, the system prompt's parts,
// settings checks, supersession and the design template deadline.

#include <gtest/gtest.h>

#include "wsd/test/AIChatHarness.hpp"

namespace
{
using namespace AIChatJson;

// Drives the chat entry from the outside: a test sends an "aichat:" frame through the harness,
// then looks at the two places where the outcome shows. Refused requests appear as error frames at
// the harness owner, while accepted ones appear as HTTP requests at the scripted transport, whose
// JSON bodies are parsed to check the prompt and messages. Provider requests accumulate within a
// test, so they are read by index in the order sent. Tests that depend on settings, the broker or
// the clock change or pass those values inside harness.run.
class AIChatEntryTest : public testing::Test
{
protected:
    /// The body of the provider request number index (0-based).
    JsonUtil::ObjectPtr body(std::size_t index)
    {
        // The index is 0-based but the wait takes a count, hence the + 1. A missing request is
        // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value,
        // and yields a null pointer.
        const std::vector<AIHttpRequest> requests = transport.waitForRequests(index + 1);
        EXPECT_GT(requests.size(), index);
        return requests.size() > index ? parse(requests[index].body) : JsonUtil::ObjectPtr();
    }
    std::string systemPrompt(std::size_t index)
    {
        // The prompt built by the entry is message 0, ahead of the messages taken from the client.
        return body(index)->getArray("messages")->getObject(0)->getValue<std::string>("content");
    }
    std::string error(const std::string& code, const std::string& message, const std::string& id)
    {
        // Frames are compared as whole strings, so the key order here is part of the expectation.
        // The arguments are inserted without escaping and must not hold quotes or backslashes.
        return "aichatresult: {\"error\":\"" + message + "\",\"errorCode\":\"" + code + "\",\"requestId\":\"" + id +
               "\",\"success\":false}";
    }

    // Declared before the harness, so it is constructed first and destroyed last and outlives
    // everything the harness does.
    ScriptedTransport transport;
    AIChatHarness harness;
};

TEST_F(AIChatEntryTest, requestSizeLimitIsFiveMebibytes)
{
    const std::string head = R"({"requestId":"r1","messages":[{"role":"user","content":"hi"}],"pad":")";
    // The 2 subtracted are the closing quote and brace, which brings the JSON to exactly 5242880
    // bytes. The "aichat: " prefix is not part of that count.
    const std::string exact = head + std::string(5 * 1024 * 1024 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), 5u * 1024 * 1024);
    harness.send("aichat: " + exact);
    EXPECT_EQ(transport.waitForRequests(1).size(), 1u);
    // A trailing space leaves the JSON valid, so only the size, now one byte over, can cause the
    // refusal. The answer carries an empty id although the body names r1.
    harness.send("aichat: " + exact + " ");
    EXPECT_EQ(harness.owner->frames(), std::vector<std::string>{error("requestTooLarge", "Request too large", "")});
}

TEST_F(AIChatEntryTest, malformedRequestsAreAnsweredWithTheirError)
{
    // The id is echoed once the object is parsed and the id itself is acceptable; otherwise the
    // answer has an empty one. An object in place of the messages array counts as no messages. The
    // \n in the last case is a JSON escape inside a raw string, so it turns into a line break only
    // after parsing, and the check must look at the decoded id.
    const std::pair<std::string, std::string> cases[] = {
        {"aichat: not json", error("invalidRequestFormat", "Invalid request format", "")},
        {"aichat: [1,2]", error("invalidRequestFormat", "Invalid request format", "")},
        {R"(aichat: {"requestId":"a"})", error("noMessages", "No messages provided", "a")},
        {R"(aichat: {"requestId":"b","messages":{}})", error("noMessages", "No messages provided", "b")},
        {R"(aichat: {"requestId":"c","messages":[]})", error("noMessages", "No messages provided", "c")},
        // The id names the request in the log: one line of a bounded size.
        {R"(aichat: {"requestId":")" + std::string(257, 'x') + R"(","messages":[{"role":"user","content":"hi"}]})",
         error("invalidRequestFormat", "Invalid request format", "")},
        {R"(aichat: {"requestId":"r\n2026-01-01 ERR forged","messages":[{"role":"user","content":"hi"}]})",
         error("invalidRequestFormat", "Invalid request format", "")},
    };
    for (const auto& [message, expected] : cases)
    {
        // Comparing the count before and after proves that each case is answered by exactly one
        // frame, and the ASSERT keeps back() off an empty list.
        const std::size_t before = harness.owner->frames().size();
        harness.send(message);
        const std::vector<std::string> frames = harness.owner->frames();
        ASSERT_EQ(frames.size(), before + 1) << message;
        EXPECT_EQ(frames.back(), expected);
    }
    EXPECT_TRUE(transport.requests().empty());
}

TEST_F(AIChatEntryTest, aRequestIdOfTheBoundIsTaken)
{
    // 256 characters is the longest id accepted; the table above refuses 257.
    harness.send(request(std::string(256, 'i')));
    EXPECT_EQ(transport.waitForRequests(1).size(), 1u);
    EXPECT_TRUE(harness.owner->frames().empty());
}

TEST_F(AIChatEntryTest, messageContentLimitIs100KiB)
{
    harness.send(request("ok", "", std::string(102400, 'a')));
    EXPECT_EQ(transport.waitForRequests(1).size(), 1u);
    // One byte over 102400. The whole frame list is compared, so this also shows that the refused
    // request did not supersede "ok", which would have added a frame for it.
    harness.send(request("long", "", std::string(102401, 'a')));
    EXPECT_EQ(harness.owner->frames(), std::vector<std::string>{error("messageTooLong", "Message too long", "long")});
}

TEST_F(AIChatEntryTest, onlyUserAndAssistantMessagesReachTheProvider)
{
    harness.send(R"(aichat: {"requestId":"r","messages":[{"role":"system","content":"s"},"text",)"
                 R"({"role":"user","content":"u","name":"kept"},{"role":"tool","content":"t"},)"
                 R"({"role":"assistant","content":"a"}]})");
    // Three remain from five entries: the built prompt, the user message and the assistant
    // message. The client's own system message, the bare string and the tool message are dropped,
    // while extra members such as "name" pass through.
    const Poco::JSON::Array::Ptr messages = body(0)->getArray("messages");
    ASSERT_EQ(messages->size(), 3u);
    EXPECT_EQ(JsonUtil::objectToString(messages->getObject(1)), R"({"content":"u","name":"kept","role":"user"})");
    EXPECT_EQ(JsonUtil::objectToString(messages->getObject(2)), R"({"content":"a","role":"assistant"})");

    // A list that is empty only after filtering is not an error, unlike one that arrives empty:
    // the request goes out with the built prompt alone.
    harness.send(R"(aichat: {"requestId":"s","messages":[{"role":"system","content":"s"}]})");
    EXPECT_EQ(body(1)->getArray("messages")->size(), 1u);
}

TEST_F(AIChatEntryTest, conversationKeepsTheFiftyLatestMessages)
{
    std::string messages;
    for (int i = 1; i <= 60; ++i)
        messages += std::string(i > 1 ? "," : "") + R"({"role":"user","content":"m)" + std::to_string(i) + "\"}";
    harness.send(R"(aichat: {"requestId":"r","messages":[)" + messages + "]}");
    const Poco::JSON::Array::Ptr sent = body(0)->getArray("messages");
    // The built prompt does not count towards the fifty: of 60 messages the oldest 10 are dropped,
    // leaving m11 to m60 behind the prompt, 51 in all.
    ASSERT_EQ(sent->size(), 51u);
    EXPECT_EQ(sent->getObject(0)->getValue<std::string>("role"), "system");
    EXPECT_EQ(sent->getObject(1)->getValue<std::string>("content"), "m11");
    EXPECT_EQ(sent->getObject(50)->getValue<std::string>("content"), "m60");
}

TEST_F(AIChatEntryTest, systemPromptFollowsKindToneAndEmoji)
{
    const std::string base = "You are a helpful AI assistant for Tarnwick Online.";
    // Kind and tone match by exact case: "Formal" and "Text" select nothing. With no tone or emoji
    // text added, and also for a custom tone with an empty description, the prompt ends in
    // "document first.". When both are set, the emoji sentence follows the tone.
    const struct
    {
        std::string extra;
        std::vector<std::string> present;
        std::vector<std::string> absent;
        std::string ending;
    } cases[] = {
        {R"(,"docType":"spreadsheet","tone":"short","emojify":true)",
         {" You are currently working with a spreadsheet document.", "[B2](cell://B2)"},
         {"propose_outline with one entry"},
         " Keep your response brief and to the point. Use as few words as possible while still answering the "
         "question. Add tasteful emoji throughout your response to reinforce mood and key points."},
        {R"(,"docType":"presentation","tone":"Formal")",
         {" You are currently working with a presentation document.", "propose_outline with one entry"},
         {"formal tone", "[B2](cell://B2)"},
         "document first."},
        {R"(,"docType":"Text","tone":"custom","customToneDescription":"")", {}, {"currently working with"},
         "document first."},
        {R"(,"tone":"casual")", {}, {}, " Respond in a casual, relaxed tone - conversational, easy-going, like chatting with a friend."},
    };
    std::size_t index = 0;
    for (const auto& c : cases)
    {
        harness.send(request("r", c.extra));
        const std::string prompt = systemPrompt(index++);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(prompt.rfind(base, 0), 0u);
        // The offset is the same with and without a document kind, so the sentence naming the kind
        // has to come after this point. Any change to the length of the text ahead of it moves the
        // number.
        EXPECT_EQ(prompt.find("Be concise and helpful. "), 788u);
        for (const std::string& text : c.present)
            EXPECT_NE(prompt.find(text), std::string::npos) << text;
        for (const std::string& text : c.absent)
            EXPECT_EQ(prompt.find(text), std::string::npos) << text;
        EXPECT_EQ(prompt.substr(prompt.size() - c.ending.size()), c.ending) << c.extra;
    }
}

TEST_F(AIChatEntryTest, customToneIsCutOnACharacterBoundaryAndKeptOnOneLine)
{
    // 998 ASCII bytes, then a 3-byte character straddling the 1000-byte cut.
    const std::string tone = "a\\nb" + std::string(995, 'c') + "\xE2\x82\xAC" + std::string(500, 'd');
    // The tone holds a JSON escape, so "a\nb" is four characters here but three bytes once parsed;
    // with the 995 that follow, that gives the 998.
    harness.send(request("r", R"(,"tone":"custom","customToneDescription":")" + tone + "\""));
    const std::string prompt = systemPrompt(0);
    // 999 is one separating space plus the 998 bytes kept. The line break has become a space, and
    // the straddling character is dropped whole instead of being split.
    EXPECT_EQ(prompt.substr(prompt.size() - 999), " a b" + std::string(995, 'c'));
}

TEST_F(AIChatEntryTest, selectionMarkerCountsOnlyInTheLastUserMessage)
{
    const std::string marker = "[Selected text from document: x]";
    // An assistant message after the marked one does not matter: the last message with the user
    // role is the one examined.
    harness.send(R"(aichat: {"requestId":"r","messages":[{"role":"user","content":"a"},)"
                 R"({"role":"assistant","content":"b"},{"role":"user","content":")" + marker + R"("},)"
                 R"({"role":"assistant","content":"c"}]})");
    EXPECT_NE(systemPrompt(0).find("shared selected text"), std::string::npos);
    // Here the marker sits in an earlier user message, so the prompt falls back to the advice on
    // extracting the document structure.
    harness.send(R"(aichat: {"requestId":"r","messages":[{"role":"user","content":")" + marker + R"("},)"
                 R"({"role":"user","content":"plain"}]})");
    EXPECT_EQ(systemPrompt(1).find("shared selected text"), std::string::npos);
    EXPECT_NE(systemPrompt(1).find("use extract_document_structure to understand"), std::string::npos);
}

TEST_F(AIChatEntryTest, settingsMustNameAModelAndAnHttpProvider)
{
    const struct
    {
        std::string model;
        std::string url;
        std::string expected;
    } cases[] = {
        {"", "http://127.0.0.1/v1", error("aiNotConfigured", "AI settings not configured", "r")},
        {"m", "", error("aiNotConfigured", "AI settings not configured", "r")},
        {"m", "ftp://example.com/v1",
         error("providerUrlInvalid", "The AI provider URL is invalid, check the AI settings", "r")},
        {"m", "https://", error("providerUrlInvalid", "The AI provider URL is invalid, check the AI settings", "r")},
    };
    for (const auto& c : cases)
    {
        harness.run([&] { harness.owner->settings = AIChatSettings{"", c.model, c.url, ""}; });
        harness.send(request("r"));
        EXPECT_EQ(harness.owner->frames().back(), c.expected) << c.url;
    }
    EXPECT_TRUE(transport.requests().empty());
}

TEST_F(AIChatEntryTest, designTemplateIsFetchedWithinFifteenSeconds)
{
    const std::string design = R"(,"docType":"presentation","designTemplate":"My Design")";
    harness.send(request("first", design));
    // The second fetch starts somewhere between before and after. Measured from before, 14999 ms
    // cannot have reached its deadline; measured from after, 15 s must have. The times are passed
    // in, so the test never has to wait.
    const auto before = std::chrono::steady_clock::now();
    harness.send(request("second", design));
    const auto after = std::chrono::steady_clock::now();
    harness.run(
        [&]
        {
            EXPECT_EQ(harness.owner->kitCommands,
                      std::vector<std::string>(2, "commandvalues command=.uno:GetDesignTemplateDesigns?name=My%20Design"));
            harness.owner->chat().checkDesignFetchTimeout(before + std::chrono::milliseconds(14999));
        });
    // Only the first request is answered, because the second replaced it. Nothing goes to the
    // provider while the second still waits for its design.
    EXPECT_EQ(harness.owner->frames(),
              std::vector<std::string>{error("requestSuperseded", "Request superseded by a newer request", "first")});
    EXPECT_TRUE(transport.requests().empty());
    // Reaching the deadline does not fail the request; it is launched without the fetched design.
    harness.run([&] { harness.owner->chat().checkDesignFetchTimeout(after + std::chrono::seconds(15)); });
    const std::vector<AIHttpRequest> requests = transport.waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    // Launched once, for the newer request.
    harness.run([&] { harness.owner->chat().checkDesignFetchTimeout(after + std::chrono::seconds(30)); });
    EXPECT_EQ(transport.requests().size(), 1u);
    harness.run([&] { EXPECT_EQ(AIChatSessionTestAccess::loop(harness.owner->chat())->requestId, "second"); });
}

TEST_F(AIChatEntryTest, designTemplateIsFetchedOnlyWhenValidAndTheBrokerExists)
{
    // Too long a name, a name with a dot, and a kind other than presentation. Each drops the
    // design but not the request, which goes straight to the provider.
    const std::string invalid[] = {
        R"(,"docType":"presentation","designTemplate":")" + std::string(65, 'a') + "\"",
        R"(,"docType":"presentation","designTemplate":"a.b")",
        R"(,"docType":"drawing","designTemplate":"Fine")",
    };
    for (const std::string& extra : invalid)
        harness.send(request("r", extra));
    harness.run([&] { harness.owner->brokerAlive = false; });
    harness.send(request("r", R"(,"docType":"presentation","designTemplate":"Fine")"));
    // Three requests from the table plus the one sent without a broker, whose design name is
    // valid.
    EXPECT_EQ(transport.waitForRequests(4).size(), 4u);
    harness.run([&] { EXPECT_TRUE(harness.owner->kitCommands.empty()); });
}

TEST_F(AIChatEntryTest, deckBudgetsTakeOnlyLowerDesignLimits)
{
    harness.send(request("r", R"(,"docType":"presentation")"));
    // The request has to be under way first, since the budgets are written into its tool loop,
    // which is dereferenced below.
    transport.waitForRequests(1);
    // The four numbers in DesignInfo line up with the first four budgets; the last two, 300 and
    // 500, stay fixed. In the second row 12, 5, 199 and 1 are all lower and are taken. In the
    // third, 50 and 8 are higher, 200 is equal and 0 means no limit, so the defaults stand. An
    // empty art direction also gives the default text.
    const struct
    {
        DesignInfo design;
        DeckBudgets expected;
        std::string artDirection;
    } cases[] = {
        {DesignInfo{}, DeckBudgets{30, 6, 200, 200, 300, 500},
         "Clean, minimal presentation illustration with a cohesive colour palette, no text in the image"},
        {DesignInfo{{}, {}, "Bold", 12, 5, 199, 1}, DeckBudgets{12, 5, 199, 1, 300, 500}, "Bold"},
        {DesignInfo{{}, {}, "", 50, 8, 200, 0}, DeckBudgets{30, 6, 200, 200, 300, 500},
         "Clean, minimal presentation illustration with a cohesive colour palette, no text in the image"},
    };
    for (const auto& c : cases)
    {
        harness.run(
            [&]
            {
                // All rows are applied to the same loop, so the third row returning to 30 after
                // the second set 12 shows that each call starts from the defaults, not from the
                // previous result.
                AIChatSessionTestAccess::applyDeckBudgets(harness.owner->chat(), c.design);
                const ToolLoopState& loop = *AIChatSessionTestAccess::loop(harness.owner->chat());
                const DeckBudgets& b = loop.deckBudgets;
                EXPECT_EQ(std::vector<int32_t>({b.maxSlides, b.maxItemsPerBullets, b.maxItemLength, b.maxTitleLength,
                                                b.maxGistLength, b.maxNotesLength}),
                          std::vector<int32_t>({c.expected.maxSlides, c.expected.maxItemsPerBullets,
                                                c.expected.maxItemLength, c.expected.maxTitleLength,
                                                c.expected.maxGistLength, c.expected.maxNotesLength}));
                EXPECT_EQ(loop.artDirection, c.artDirection);
            });
    }
}
} // namespace
