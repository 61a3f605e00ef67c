// Kit reply consumers: each takes only the answer its waiting call expects;
// design values start the waiting request; truncated documents offer a scope.

#include <gtest/gtest.h>

#include "common/Message.hpp"
#include "wsd/AIUtil.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
using namespace AIChatJson;

// Feeds kit reply lines into a running chat session and checks which waiting tool call takes them
// and what comes of it. A test starts a request, awaitKit() marks a tool call of its loop as
// waiting, and offer() hands a line to the consumer that fits its first word. The outcome is then
// read from the last tool result, the frames sent to the user, or the loop, which is null once the
// request has ended. awaitKit() needs a live loop, so start() has to come first.
std::shared_ptr<Message> kitMessage(const std::string& text)
{
    return std::make_shared<Message>(text.data(), text.size(), Message::Dir::Out);
}

// The chat and its loop are touched inside harness.run(), and results leave the callback through
// captured references, so offer() relies on run() having finished the callback when it returns.
class AIChatConsumersTest : public AIChatToolFixture
{
protected:
    /// Makes a call of the tool wait for the kit.
    void awaitKit(const std::string& tool)
    {
        harness.run(
            [&]
            {
                // The flag says that a reply is due, and the tool name decides which consumer may
                // take it. Setting them again reopens the wait after an earlier result.
                loop()->awaitingKitReply = true;
                loop()->pendingToolCallId = "call1";
                loop()->pendingToolName = tool;
            });
    }
    bool offer(const std::string& text)
    {
        const std::shared_ptr<Message> message = kitMessage(text);
        bool taken = false;
        harness.run(
            [&]
            {
                AIChatSession& c = chat();
                const StringVector& tokens = message->tokens();
                // Two consumers share this first word. The design templates are asked first, and
                // the waiting tool call gets the line if they refuse it. A line with some other
                // first word reaches no consumer and counts as refused.
                if (tokens.equals(0, "commandvalues:"))
                    taken = c.tryConsumeDesignTemplates(message) || c.tryConsumeCommandValues(message);
                else if (tokens.equals(0, "extractedlinktargets:"))
                    taken = c.tryConsumeLinkTargets(message);
                else if (tokens.equals(0, "extracteddocumentstructure:"))
                    taken = c.tryConsumeDocumentStructure(message);
                else if (tokens.equals(0, "transformeddocumentstructure:"))
                    taken = c.tryConsumeTransformedDocumentStructure(message);
            });
        return taken;
    }

};

// The refused lines include ones with the right first word but another commandName, such as
// .uno:LanguageStatus for evaluate_formula, and replies meant for other tools.
TEST_F(AIChatConsumersTest, eachWaitingCallTakesOnlyItsOwnAnswer)
{
    start("spreadsheet");
    const std::string formula = R"(commandvalues: {"commandName":".uno:EvaluateFormula?cell=A1","value":3})";
    const std::string functions = R"(commandvalues: {"commandName":".uno:CalcFunctionList?english=true","list":[]})";
    const std::string other = R"(commandvalues: {"commandName":".uno:LanguageStatus","x":1})";
    const std::string targets = R"(extractedlinktargets: {"t":1})";
    const std::string structure = R"(extracteddocumentstructure: {"DocStructure":{}})";
    const std::string transformed = R"(transformeddocumentstructure: {"success":true})";
    const struct
    {
        std::string tool;
        std::vector<std::string> refused;
        std::string taken;
    } cases[] = {
        {"evaluate_formula", {other, functions, targets, structure, transformed}, formula},
        {"list_calc_functions", {formula, "commandvalues: not json", targets}, functions},
        {"extract_link_targets", {formula, structure, transformed}, targets},
        {"extract_document_structure", {targets, transformed, functions}, structure},
        {"transform_document_structure", {targets, structure, formula}, transformed},
    };
    for (const auto& c : cases)
    {
        awaitKit(c.tool);
        // Refusals come before the right answer on purpose: a consumer that ended the wait while
        // refusing would make the next expectation fail.
        for (const std::string& refused : c.refused)
            EXPECT_FALSE(offer(refused)) << c.tool << ": " << refused;
        EXPECT_TRUE(offer(c.taken)) << c.tool;
        // The result is the text after the first space, unchanged: "extractedlinktargets: {"t":1}"
        // gives {"t":1}.
        EXPECT_EQ(harness.lastToolResult(), c.taken.substr(c.taken.find(' ') + 1));
        EXPECT_FALSE(offer(c.taken)) << "nothing waits any more";
    }
}

// An error is matched by the kit's command name, which is the tool's name without underscores.
// Errors of other commands leave the wait in place.
TEST_F(AIChatConsumersTest, kitErrorsOfTheWaitingCommandBecomeItsResult)
{
    start("presentation");
    awaitKit("transform_document_structure");
    harness.run(
        [&]
        {
            EXPECT_FALSE(chat().tryConsumeKitError("extractlinktargets", "failed"));
            EXPECT_FALSE(chat().tryConsumeKitError("uno", "failed"));
            EXPECT_TRUE(chat().tryConsumeKitError("transformdocumentstructure", "bad \"json\""));
        });
    // The kit's error text is escaped for JSON, so its quotes cannot end the string early.
    EXPECT_EQ(harness.lastToolResult(), R"({"error":"transformdocumentstructure failed: bad \"json\""})");
    harness.run([&] { EXPECT_FALSE(chat().tryConsumeKitError("transformdocumentstructure", "x")); });
}

// Targets ending in |outline or |region are offered as sections, also from a nested object, where
// the inner key becomes the label. "Plain" and "Pic|graphic" are left out.
TEST_F(AIChatConsumersTest, aTruncatedTextOffersItsSections)
{
    start("text");
    awaitKit("extract_document_structure");
    // Earlier frames are counted so that the two frames added by this reply can be addressed by
    // index.
    const std::size_t before = harness.owner->frames().size();
    EXPECT_TRUE(offer(R"(extracteddocumentstructure: {"DocStructure":{"BodyText":{"truncated":true,"link_targets":)"
                      R"({"b":{"y":"Part|region","z":"Plain"},"a":"Intro|outline","c":"Pic|graphic"}}}})"));
    const std::vector<std::string> frames = harness.owner->frames();
    ASSERT_EQ(frames.size(), before + 2);
    // The choices have to reach the user before the result that ends the request.
    EXPECT_EQ(frames[before], R"(aichatchoices: {"choices":[{"label":"a","value":"Intro|outline"},)"
                              R"({"label":"y","value":"Part|region"}],"context":"writer-section","requestId":"r1"})");
    const JsonUtil::ObjectPtr result = parse(frames[before + 1]);
    // The content instructs the model for the following turn, while displayContent is the wording
    // for the user.
    EXPECT_EQ(result->getValue<std::string>("content"),
              "The document is too large to read in full. The user is picking which section to scope the read by. "
              "Available section target strings: Intro|outline, Part|region. When the user picks one, call "
              "extract_document_structure with that exact target string as the target argument. Then answer the "
              "user's earlier request using only the content of the chosen section.");
    EXPECT_EQ(result->getValue<std::string>("displayContent"),
              "This document is too large to read in full. Pick a section to focus on:\n\n- a\n- y\n");
    EXPECT_EQ(result->getValue<std::string>("displayCode"), "pickSection");
    EXPECT_EQ(result->getArray("displayArgs")->getElement<std::string>(0), "- a\n- y\n");
    // The request ends here and waits for the user's pick in a new one.
    harness.run([&] { EXPECT_EQ(loop(), nullptr); });
}

// A spreadsheet gets advice on choosing a range in place of section choices, so there is no list
// to pass as displayArgs.
TEST_F(AIChatConsumersTest, aTruncatedSheetAsksForARange)
{
    start("spreadsheet");
    awaitKit("extract_document_structure");
    EXPECT_TRUE(offer(R"(extracteddocumentstructure: {"DocStructure":{"BodyText":{"truncated":true}}})"));
    const JsonUtil::ObjectPtr result = parse(harness.owner->frames().back());
    EXPECT_EQ(result->getValue<std::string>("displayCode"), "narrowSheet");
    EXPECT_FALSE(result->has("displayArgs"));
    EXPECT_EQ(result->getValue<std::string>("displayContent"),
              "This sheet is too large to read in full. To narrow it down, you can:\n\n- Select a range of cells in "
              "the sheet, then ask your question again\n- Reply with a range to focus on, like `A1:D100`");
    const std::string content = result->getValue<std::string>("content");
    // The beginning and the exact length together pin the long text without repeating it.
    EXPECT_EQ(content.rfind("The sheet is too large to read in full.", 0), 0u);
    EXPECT_EQ(content.size(), 509u);
    harness.run([&] { EXPECT_EQ(loop(), nullptr); });
}

// The cases are a structure that is not truncated, a truncated one without targets, one whose
// targets hold no section, and a presentation. Each reply then passes to the tool result as it is.
TEST_F(AIChatConsumersTest, structuresWithoutAScopeChoiceAreTheResult)
{
    const std::pair<std::string, std::string> cases[] = {
        {"text", R"({"DocStructure":{"BodyText":{"truncated":false,"link_targets":{"a":"I|outline"}}}})"},
        {"text", R"({"DocStructure":{"BodyText":{"truncated":true}}})"},
        {"text", R"({"DocStructure":{"BodyText":{"truncated":true,"link_targets":{"a":"I|graphic","b":{}}}}})"},
        {"presentation", R"({"DocStructure":{"BodyText":{"truncated":true,"link_targets":{"a":"I|outline"}}}})"},
    };
    for (const auto& [docType, structure] : cases)
    {
        start(docType);
        awaitKit("extract_document_structure");
        EXPECT_TRUE(offer("extracteddocumentstructure: " + structure));
        EXPECT_EQ(harness.lastToolResult(), structure);
    }
}

// Three rounds on one loop: nothing left to insert, two insertions outstanding, and a document
// that goes away.
TEST_F(AIChatConsumersTest, transformImagesCompleteAfterTheLastInsertion)
{
    start("presentation");
    awaitKit("transform_document_structure");
    harness.run(
        [&]
        {
            loop()->imagesPending = true;
            loop()->imageJobs.resize(2);
            // Two jobs with the next index at 2 means that no job is left to start, so the
            // transform reply can finish the call with the note on the failed prompt.
            loop()->nextImageJob = 2;
            loop()->pendingImageInsertions = 0;
            loop()->failedImagePrompts = {"a cat"};
        });
    // The stand-in generation completes at once with the stored reply.
    EXPECT_TRUE(offer(R"(transformeddocumentstructure: {"done":1})"));
    EXPECT_EQ(harness.lastToolResult(), "{\"done\":1}\n\nNote: 1 image(s) failed to generate and still show a loading "
                                "placeholder. Failed prompts: \"a cat\"");

    awaitKit("transform_document_structure");
    harness.run(
        [&]
        {
            loop()->imagesPending = true;
            // Each insertion reply lowers this count, 2 to 1 to 0, and the call completes at 0.
            loop()->pendingImageInsertions = 2;
            loop()->imageJobs.resize(2);
            loop()->nextImageJob = 2;
            // awaitKit() has just set this flag. It must be off here, because the transform itself
            // was already answered and its reply is kept in transformReply.
            loop()->awaitingKitReply = false;
            loop()->transformReply = "reply";
            loop()->failedImagePrompts.clear();
        });
    // A failed insertion counts as answered too, otherwise the call would wait forever.
    EXPECT_TRUE(offer(R"(transformeddocumentstructure: {"success":false})"));
    harness.run([&] { EXPECT_TRUE(loop()->imagesPending); });
    EXPECT_TRUE(offer(R"(transformeddocumentstructure: {"success":true})"));
    // The tool result is the stored transform reply, not the answer to the last insertion.
    EXPECT_EQ(harness.lastToolResult(), "reply");
    EXPECT_FALSE(offer(R"(transformeddocumentstructure: {"success":true})"));

    awaitKit("transform_document_structure");
    harness.run(
        [&]
        {
            loop()->imagesPending = true;
            // Without a document no pictures can be placed, so the transform reply becomes the
            // result at once and the pending mark is cleared.
            harness.owner->brokerAlive = false;
        });
    EXPECT_TRUE(offer(R"(transformeddocumentstructure: {"gone":1})"));
    EXPECT_EQ(harness.lastToolResult(), R"({"gone":1})");
    harness.run([&] { EXPECT_FALSE(loop()->imagesPending); });
}

TEST_F(AIChatConsumersTest, designValuesAreRead)
{
    Poco::JSON::Array::Ptr layouts = new Poco::JSON::Array();
    // Even indexes below 100 give AUTOLAYOUT_NONE and odd ones AUTOLAYOUT_TITLE, so duplicates
    // must collapse into two names in order of first appearance. Index 5 holds a name that has to
    // be filtered out.
    for (int i = 0; i < 120; ++i)
        layouts->add(i == 5 ? "Unknown Layout" : (i % 2 || i >= 100 ? "AUTOLAYOUT_TITLE" : "AUTOLAYOUT_NONE"));
    // This known name sits past the part of the list that is read, so it must not show up.
    layouts->set(101, "AUTOLAYOUT_ONLY_TEXT");
    // These checks give the result its meaning: if AUTOLAYOUT_ONLY_TEXT were unknown, its absence
    // would say nothing about the length limit.
    ASSERT_TRUE(AIUtil::isKnownLayoutName("AUTOLAYOUT_TITLE"));
    ASSERT_TRUE(AIUtil::isKnownLayoutName("AUTOLAYOUT_NONE"));
    ASSERT_TRUE(AIUtil::isKnownLayoutName("AUTOLAYOUT_ONLY_TEXT"));
    ASSERT_FALSE(AIUtil::isKnownLayoutName("Unknown Layout"));
    // Repeated, unknown and empty roles and the bare number 7 are dropped. Zero and negative
    // limits count as not set, and the string "40" is read as a number.
    JsonUtil::ObjectPtr values = parse(R"({"masters":[{"role":"title"},{"role":"other"},{"role":"title"},)"
                                             R"(7,{"role":""},{"role":"content"}],)"
                                             R"("budgets":{"maxSlides":0,"maxItemsPerBullets":-3,"maxItemLength":90,)"
                                             R"("maxTitleLength":"40"}})");
    values->set("layouts", layouts);
    // 299 letters and a two-byte letter cross the 300-byte limit: the letter stays whole.
    values->set("artDirection", "  \t" + std::string(299, 'a') + "\xC3\xA9zz");
    const DesignInfo design = parseDesignInfo(values);
    EXPECT_EQ(design.layouts, (std::vector<std::string>{"AUTOLAYOUT_NONE", "AUTOLAYOUT_TITLE"}));
    EXPECT_EQ(design.masterRoles, (std::vector<std::string>{"title", "content"}));
    // The three leading blanks go before the limit is applied. The letters then take 299 + 2 = 301
    // bytes, and the trailing "zz" is cut.
    EXPECT_EQ(design.artDirection, std::string(299, 'a') + "\xC3\xA9");
    EXPECT_FALSE(design.maxSlides);
    EXPECT_FALSE(design.maxItemsPerBullets);
    EXPECT_EQ(design.maxItemLength, 90);
    EXPECT_EQ(design.maxTitleLength, 40);

    // Text of one-byte letters stops at exactly 300, text of blanks and control characters becomes
    // empty, and a run of control characters and a blank leaves one blank.
    const std::pair<std::string, std::string> art[] = {
        {std::string(500, 'b'), std::string(300, 'b')},
        {" \t \n\x7F ", ""},
        {"a\x01\x02 b", "a b"},
    };
    for (const auto& [raw, cleaned] : art)
    {
        values->set("artDirection", raw);
        EXPECT_EQ(parseDesignInfo(values).artDirection, cleaned);
    }
    // A missing object yields an empty design instead of failing.
    EXPECT_TRUE(parseDesignInfo(nullptr).layouts.empty());
}

// A request that names a design template is held until the kit has answered for that template. The
// name is compared decoded, so My%20Deck matches "My Deck".
TEST_F(AIChatConsumersTest, designValuesStartTheWaitingRequest)
{
    harness.send(request("r1", R"(,"docType":"presentation","designTemplate":"My Deck")"));
    EXPECT_FALSE(offer(R"(commandvalues: {"commandName":".uno:GetDesignTemplateDesigns?name=Other"})"));
    EXPECT_TRUE(transport.requests().empty());
    EXPECT_TRUE(offer(R"(commandvalues: {"commandName":".uno:GetDesignTemplateDesigns?name=My%20Deck",)"
                      R"("commandValues":{"budgets":{"maxSlides":7},"artDirection":"Calm blues"}})"));
    transport.waitForRequests(1);
    harness.run(
        [&]
        {
            // The held request has become the loop, which carries the limits and art direction
            // from the reply.
            EXPECT_EQ(AIChatSessionTestAccess::pendingRequest(chat()), nullptr);
            EXPECT_EQ(loop()->deckBudgets.maxSlides, 7);
            EXPECT_EQ(loop()->artDirection, "Calm blues");
        });
}
} // namespace
