// Deck expansion: the slide request, the retry-then-skip of a failing entry,
// the kit's part, where the first slide goes, the summary, cancellation and
// the deadlines.

#include <gtest/gtest.h>

#include "common/Uri.hpp"
#include "common/Util.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/AIChatTexts.hpp"
#include "wsd/DeckCommands.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
using namespace AIChatJson;

// Expands approved outlines into slides against a scripted model and a kit answered by hand, and
// checks the requests, kit lines and frames that result. A DeckRun opens chat request r1, whose
// own provider request is number 0, and expand() then starts the deck, so slide requests count
// from 1. A usable slide reply becomes a kit line, and the kit's answer to it moves the deck on to
// a picture, the next entry or the summary. In a presentation without changes, the first slide
// also waits for the answer to a question about the existing slides.
const std::string OneSlide =
    R"({"title":"Deck","slides":[{"part":"body","intent":"bullets","title":"Points","gist":"g2"}]})";
const std::string ThreeSlides =
    R"({"title":"Deck","slides":[{"part":"opening","intent":"title","title":"Hello","gist":"g1"},)"
    R"({"part":"body","intent":"bullets","title":"Points","gist":"g2"},)"
    R"({"part":"body","intent":"image","title":"Picture","gist":"g3"}]})";
// It has no "part", because the outline entry supplies that; PointsSlide further down is the same
// slide with the part filled in.
const std::string Bullets = R"({"intent":"bullets","title":"Points","blocks":[{"kind":"bullets","items":["a","b"]}]})";

// The arguments are passed as raw text, so a test can also send ones that are malformed or wrapped
// in an unusual way.
std::string slideReply(const std::string& arguments)
{
    return toolReply(toolCall("s1", "write_slide", arguments));
}

// The leading blank belongs to the text: the sentence is appended to the end of the ordinary slide
// prompt, and tests compare it with ends_with().
std::string rejected(const std::string& reason)
{
    return " Your previous attempt was rejected: " + reason + ". Fix exactly that.";
}

// The model's own read of the slides produces the same line, so a command alone does not show who
// asked.
const std::string PresentationQuestion = "extractdocumentstructure url=interactive filter=slides";
// One slide without any text, the one structure that lets the deck write onto an existing slide.
const std::string OnlySlideEmpty = R"({"DocStructure":{"parts":[""]}})";

/// A presentation request "r1" (its own provider request held) that expands outlines. Its
/// presentation has changes of the user unless newPresentation: then the deck's first slide waits
/// for the kit's word on the presentation's slides.
struct DeckRun
{
    // Waiting for the chat's own request fixes it as number 0. Replies scripted after construction
    // therefore go to the slide requests and not to the chat.
    explicit DeckRun(bool newPresentation = false)
    {
        harness.run([&] { harness.owner->documentModified = !newPresentation; });
        harness.send(request("r1", R"(,"docType":"presentation")"));
        transport.waitForRequests(1);
    }
    AIChatSession& chat() { return harness.owner->chat(); }
    // Starts the expansion directly from an outline, without the model's proposal or the user's
    // approval. Replies that should be answered at once have to be scripted before this call.
    void expand(const std::string& outline)
    {
        harness.run([&] { AIChatSessionTestAccess::startDeckExpansion(chat(), parse(outline)); });
    }
    /// Provider request n (0 is the chat's own), once it was sent.
    JsonUtil::ObjectPtr body(std::size_t n) { return parse(transport.waitForRequests(n + 1).at(n).body); }
    std::string userText(std::size_t n)
    {
        // Message 0 is the system text and message 1 the prompt for the slide, which also carries
        // the reason for a retry.
        return body(n)->getArray("messages")->getObject(1)->getValue<std::string>("content");
    }
    // Answers one transform line, whether it wrote a slide or inserted a picture. The deck does
    // not send its next line until this has come.
    void kitApplies(const std::string& result = R"({"success":true})")
    {
        harness.run([&] { chat().tryConsumeTransformedDocumentStructure(kitReply("transformeddocumentstructure: " + result)); });
    }
    // The count is the total since the run began, so a test has to include the progress frames
    // that precede the one it wants.
    std::string lastFrame(std::size_t count) { return harness.owner->waitForFrames(count).back(); }
    /// The kit's answer to the oldest document-structure question; true when the assistant took it.
    bool kitTellsStructure(const std::string& structure)
    {
        // Written inside the callback and read after run() has returned.
        bool taken = false;
        harness.run([&]
                    { taken = chat().tryConsumeDocumentStructure(kitReply("extracteddocumentstructure: " + structure)); });
        return taken;
    }

    // Declared before the harness, so it is constructed first and destroyed last, and outlives the
    // chat that sends through it.
    ScriptedTransport transport;
    AIChatHarness harness;
};

/// The kit line that builds slide (the model's, with the outline's part, intent and title), after built
/// slides (0: on the current slide; a deck adds every slide after the last).
std::string transformFor(std::string slide, int32_t built, const std::string& artDirection)
{
    // The expected line goes through the same conversion as the deck's. Comparing the two
    // therefore checks the slide's content, position and art direction, not the format of the
    // commands.
    const JsonUtil::ObjectPtr object = parse(slide);
    DeckSpec::SlideConversionOptions options;
    options.artDirection = artDirection;
    return transformCommand(DeckSpec::slideToCommands(object, built, options));
}
} // namespace

// The system text is put together from a fixed opening, the outline as JSON, a sentence on the
// template, the tone and a fixed closing. The cases vary the two middle pieces.
TEST(AIChatSlideRequest, systemTextNamesTheTemplateAndTone)
{
    const std::string opening =
        "You write one slide of a presentation deck whose outline the user has approved. Reply by calling "
        "write_slide exactly once, never with plain text. The approved outline, in order, is: ";
    const std::string closing =
        " Write content that fits this slide's place in the deck and does not repeat other slides. Do not prefix "
        "items with \"- \". Put spoken detail in each slide's notes and keep the slide text short and scannable.";
    // The lengths guard the expected texts themselves against accidental edits.
    ASSERT_EQ(opening.size(), 182u);
    ASSERT_EQ(closing.size(), 205u);
    const struct
    {
        // The tone is compared exactly: "formal" adds its text, while "Formal" adds nothing. A
        // custom tone adds the user's description after a blank.
        std::string design, tone, custom, middle;
    } cases[] = {
        {"", "", "", " There is no design template, so the deck uses the default look."},
        {"Corporate", "formal", "",
         " The design template 'Corporate' styles the slides, so write the content only and leave the look to it." +
             AIChatTexts::toneFormal},
        {"", "custom", "Like a pirate", " There is no design template, so the deck uses the default look. Like a pirate"},
        {"", "Formal", "", " There is no design template, so the deck uses the default look."},
    };
    DeckRun run;
    // The expansion has to be running first, because the request takes the outline from the deck.
    run.expand(OneSlide);
    // Parsed and written out again, since the request contains the serialized object and its key
    // order can differ from the literal above.
    const std::string outlineJson = JsonUtil::objectToString(parse(OneSlide));
    for (const auto& c : cases)
    {
        run.harness.run(
            [&]
            {
                // The design and tone are read from the loop whenever a request is built, so one
                // run can serve the four cases.
                ToolLoopState& loop = *AIChatSessionTestAccess::loop(run.chat());
                loop.designTemplate = c.design;
                loop.tone = c.tone;
                loop.customToneDescription = c.custom;
                // The entry is empty because only the system message is looked at here.
                const Poco::JSON::Object::Ptr body =
                    AIChatSessionTestAccess::buildSlideRequest(run.chat(), new Poco::JSON::Object(), 1, 1, "");
                EXPECT_EQ(body->getArray("messages")->getObject(0)->getValue<std::string>("content"),
                          opening + outlineJson + "." + c.middle + closing)
                    << c.design << c.tone;
            });
    }
}

// The start and the tail of the body are compared as text. Together they fix the order of the
// keys, the forced choice of write_slide and the end of the body; the system text between them has
// its own test.
TEST(AIChatSlideRequest, bodyForcesWriteSlideAndCarriesTheEntry)
{
    DeckRun run;
    run.expand(ThreeSlides);
    const JsonUtil::ObjectPtr entry = parse(ThreeSlides)->getArray("slides")->getObject(0);
    const std::string text = JsonUtil::objectToString(run.body(1));
    EXPECT_EQ(text.rfind(R"({"messages":[{"content":"You write one slide)", 0), 0u) << text;
    // Slide 1 of 3 with an empty reason, which is how a first attempt is built.
    const std::string user = DeckSpec::buildSlidePrompt(entry, 1, 3, "");
    Poco::JSON::Object::Ptr userMessage = new Poco::JSON::Object();
    userMessage->set("content", user);
    userMessage->set("role", "user");
    // The tail starts right after the system message, so an additional message or a further key at
    // the end would break the match.
    const std::string tail = "," + JsonUtil::objectToString(userMessage) +
                             R"(],"model":"test-model","temperature":0.1,)"
                             R"("tool_choice":{"function":{"name":"write_slide"},"type":"function"},"tools":[)" +
                             JsonUtil::objectToString(makeWriteSlideTool(DeckBudgets())) + "]}";
    EXPECT_TRUE(text.ends_with(tail)) << text;
    EXPECT_EQ(user.find("rejected"), std::string::npos);
    // The progress frame names propose_outline, the tool whose approved outline is being expanded,
    // and not write_slide.
    EXPECT_EQ(run.harness.owner->waitForFrames(1).at(0),
              R"(aichatprogress: {"requestId":"r1","status":"Building slide 1 of 3...","statusArgs":["1","3"],)"
              R"("statusKey":"buildingSlide","toolName":"propose_outline"})");
}

// The tool description is a heading, the slide format and the limits, joined in that order. The
// format is cut out from between the other two and checked by its length and a few landmarks.
TEST(AIChatSlideRequest, writeSlideToolCarriesTheFormatAndLimits)
{
    DeckBudgets limits;
    // Set before the tool is made, because the limits text becomes part of its description.
    limits.maxItemsPerBullets = 4;
    const JsonUtil::ObjectPtr tool = makeWriteSlideTool(limits);
    const Poco::JSON::Object::Ptr function = tool->getObject("function");
    EXPECT_EQ(tool->getValue<std::string>("type"), "function");
    EXPECT_EQ(function->getValue<std::string>("name"), "write_slide");
    EXPECT_EQ(JsonUtil::objectToString(function->getObject("parameters")),
              R"({"properties":{"slide":{"description":"The slide description.","type":"object"}},)"
              R"("required":["slide"],"type":"object"})");
    const std::string description = function->getValue<std::string>("description");
    const std::string head = "Write one slide of the deck. Pass a \"slide\" object.\n\n";
    const std::string limitsText = DeckSpec::buildLimitsPrompt(limits);
    // The cut below subtracts both lengths, so the heading and the limits must be known to be in
    // place first.
    ASSERT_EQ(description.rfind(head, 0), 0u);
    ASSERT_TRUE(description.ends_with(limitsText));
    const std::string format = description.substr(head.size(), description.size() - head.size() - limitsText.size());
    EXPECT_EQ(format.size(), 1316u);
    EXPECT_EQ(format.rfind("Each slide is an object with:\n- \"part\": one of", 0), 0u);
    EXPECT_NE(format.find("keep the slide text scannable.\n\nInside bullet items"), std::string::npos);
    EXPECT_NE(format.find("is supported.\n\nWhich blocks each intent expects:\n- title, closing"), std::string::npos);
    EXPECT_TRUE(format.ends_with("\n- section: a title only, no blocks."));
}

// The refusal is recognized by error.param being exactly "temperature". Text ahead of the JSON is
// tolerated, but another case, an error that is a plain string, or the bare word does not count.
TEST(AIChatSlideRequest, temperatureRejection)
{
    const std::pair<std::string, bool> cases[] = {
        {R"({"error":{"param":"temperature"}})", true},
        {R"(junk {"error":{"message":"m","param":"temperature"}})", true},
        {R"({"error":{"param":"Temperature"}})", false},
        {R"({"error":"temperature"})", false},
        {"temperature", false},
        {"", false},
    };
    for (const auto& [reply, expected] : cases)
        EXPECT_EQ(isTemperatureRejected(reply), expected) << reply;
}

// Each case fails the first attempt in its own way and checks that the second prompt ends with the
// matching reason. Status 0 stands for a timeout and -1 for a network error; the cases with status
// 200 arrive but hold no usable slide.
TEST(AIChatDeck, eachFailureIsRetriedWithItsReason)
{
    // Bullets without blocks do not pass validation. The expected reason comes from
    // validateSlide() itself, given the same slide with the part that the outline adds.
    const std::string invalid = R"({"intent":"bullets","title":"Points","blocks":[]})";
    const struct
    {
        int status;
        std::string reply;
        std::string reason;
    } cases[] = {
        {0, "", "the model request timed out"},
        {-1, "", "a network error reaching the model"},
        {400, R"({"error":{"message":"bad"}})", "Invalid request"},
        {401, "", "Invalid API key"},
        {429, R"({"error":{"code":"insufficient_quota"}})", "Rate limited - please wait a moment and retry"},
        {418, "teapot", "API error (418)"},
        {200, "no json", "the model returned no usable response"},
        {200, textReply("here you go"), "the model did not call write_slide"},
        {200, R"({"choices":[{"message":{"tool_calls":[{"id":"x"}]}}]})", "the model did not call write_slide"},
        {200, slideReply(R"({"note":"none"})"), "the model's write_slide call carried no slide object"},
        {200, slideReply(R"({"slide":"not json"})"), "the model's write_slide call carried no slide object"},
        {200, slideReply(R"({"slide":)" + invalid + "}"),
         *DeckSpec::validateSlide(parse(R"({"part":"body","intent":"bullets","title":"Points","blocks":[]})"), 0,
                                  DeckBudgets())},
    };
    for (const auto& c : cases)
    {
        // A new run for each case keeps the numbering: 1 is the first attempt and 2 the retry.
        DeckRun run;
        run.transport.script(c.status, c.reply);
        run.expand(OneSlide);
        // The first attempt must carry no reason, or the check on the retry would prove little.
        EXPECT_EQ(run.userText(1).find("rejected"), std::string::npos);
        EXPECT_TRUE(run.userText(2).ends_with(rejected(c.reason))) << c.status << " " << run.userText(2);
    }
}

// The reply holds a valid slide, but there is no document to apply it to. That counts as a failed
// attempt like any other and is retried with its own reason.
TEST(AIChatDeck, aGoneDocumentFailsTheSlide)
{
    DeckRun run;
    run.expand(OneSlide);
    // The request has to be under way before the document goes, so that the loss is noticed when
    // the reply is handled.
    run.transport.waitForRequests(2);
    run.harness.run([&] { run.harness.owner->brokerAlive = false; });
    run.transport.release(200, slideReply(R"({"slide":)" + Bullets + "}"), true);
    EXPECT_TRUE(run.userText(2).ends_with(rejected("the document is not available")));
}

// Request 1 is refused for its temperature and repeated as request 2, which does not use up the
// retry. Request 2 fails for another reason, so request 3 is the actual retry. A temperature
// refusal of request 3, which sent none, is an ordinary failure and the entry is skipped.
TEST(AIChatDeck, aRefusedTemperatureRepeatsTheEntryWithoutIt)
{
    DeckRun run;
    run.transport.script(400, R"({"error":{"param":"temperature"}})");
    run.transport.script(400, R"({"error":{"message":"bad"}})");
    run.transport.script(400, R"({"error":{"param":"temperature"}})");
    run.expand(OneSlide);
    EXPECT_TRUE(run.body(1)->has("temperature"));
    // Once refused, the temperature stays off for the retry as well, while the forced tool choice
    // remains.
    for (std::size_t n : {2, 3})
    {
        EXPECT_FALSE(run.body(n)->has("temperature")) << n;
        EXPECT_TRUE(run.body(n)->has("tool_choice")) << n;
    }
    // The same prompt without a reason shows that the repeat is not treated as a rejected attempt.
    EXPECT_EQ(run.userText(2), run.userText(1));
    EXPECT_TRUE(run.userText(3).ends_with(rejected("Invalid request")));
    const std::vector<std::string> frames = run.harness.owner->waitForFrames(5);
    const std::string building = R"(aichatprogress: {"requestId":"r1","status":"Building slide 1 of 1...",)"
                                 R"("statusArgs":["1","1"],"statusKey":"buildingSlide","toolName":"propose_outline"})";
    // Three requests give three building frames, then come the skip and the final error, which
    // makes five.
    EXPECT_EQ(frames, (std::vector<std::string>{
                          building, building, building,
                          R"(aichatprogress: {"requestId":"r1","status":"Skipping slide 1...","statusArgs":["1"],)"
                          R"("statusKey":"skippingSlide","toolName":"propose_outline"})",
                          R"(aichatresult: {"error":"Could not build any slides from the outline. Please try )"
                          R"(again.","errorCode":"outlineNoSlides","requestId":"r1","success":false})"}));
}

// The slide may come as an object, as a string holding JSON, without the "slide" wrapper, or with
// the whole arguments encoded as a string. In each form the model's part and title give way to the
// outline's.
TEST(AIChatDeck, theOutlineDecidesPartIntentAndTitleWhateverFormTheSlideTakes)
{
    const std::string own = R"("part":"closing","intent":"bullets","title":"Model's")";
    const std::string blocks = R"("blocks":[{"kind":"bullets","items":["a","b"]}])";
    const std::string slide = "{" + own + "," + blocks + "}";
    const std::string escaped = JsonUtil::escapeJSONString(slide);
    const std::string arguments[] = {
        R"({"slide":)" + slide + "}",
        R"({"slide":")" + escaped + "\"}",
        slide,
        "\"" + JsonUtil::escapeJSONString(R"({"slide":)" + slide + "}") + "\"",
    };
    // The expected slide has the outline's "opening" and "Hello" and keeps just the blocks from
    // the model.
    const std::string applied =
        transformFor(R"({"part":"opening","intent":"bullets","title":"Hello",)" + blocks + "}", 1,
                     AIChatTexts::defaultArtDirection);
    for (const std::string& argument : arguments)
    {
        DeckRun run;
        // The call is accepted under another tool name, because what matters is the slide in its
        // arguments.
        run.transport.script(200, toolReply(toolCall("s1", "any_name", argument)));
        run.expand(R"({"title":"D","slides":[{"part":"opening","intent":"bullets","title":"Hello"}]})");
        EXPECT_EQ(run.harness.waitForKitCommands(1), std::vector<std::string>{applied}) << argument;
    }
}

// Entry 1 uses up its two attempts, so the slide of entry 2 is the first to be written. The right
// to use the empty slide goes with the first written slide, not with the first entry.
TEST(AIChatDeck, aSkippedFirstEntryLeavesTheOnlyEmptySlideToTheNext)
{
    DeckRun run(true);
    // The first two replies fail both attempts for the title slide, and the third answers the
    // request for entry 2.
    run.transport.script(200, "broken");
    run.transport.script(-1, "");
    run.transport.script(200, slideReply(R"({"slide":)" + Bullets + "}"));
    run.expand(R"({"title":"D","slides":[{"part":"opening","intent":"title","title":"Hello"},)"
               R"({"part":"body","intent":"bullets","title":"Points"}]})");
    // The deck asks about the presentation once it has a slide to write, and sends nothing else
    // until it is answered.
    EXPECT_EQ(run.harness.waitForKitCommands(1), std::vector<std::string>{PresentationQuestion});
    EXPECT_TRUE(run.kitTellsStructure(OnlySlideEmpty));
    EXPECT_EQ(run.harness.waitForKitCommands(2).back(),
              transformFor(R"({"part":"body","intent":"bullets","title":"Points",)"
                           R"("blocks":[{"kind":"bullets","items":["a","b"]}]})",
                           0, AIChatTexts::defaultArtDirection));
}

namespace
{
/// How the kit answers the question on the presentation's slides in a first-slide case.
enum class KitAnswer
{
    Structure,
    // The kit reports an error for the question; the structure field of the case then holds the
    // error's kind.
    Error,
    // The deadline passes first, and the structure arrives afterwards.
    NoneInTime,
    /// The user changed the presentation before the answer came.
    StructureAfterAChange,
    /// Another view's deck took the only slide before the answer came.
    StructureAfterAnotherDeck,
};

const std::string PointsSlide =
    R"({"part":"body","intent":"bullets","title":"Points","blocks":[{"kind":"bullets","items":["a","b"]}]})";
} // namespace

// The existing slide is used if the answer shows exactly one part that is an empty string. A
// blank, a line break, a second slide, a part that is not a string, broken JSON, an error or a
// timeout all lead to adding a slide, which leaves the user's content alone.
TEST(AIChatDeckFirstSlide, goesOntoTheOnlySlideOnlyWhenThatOneIsEmpty)
{
    const struct
    {
        KitAnswer how;
        std::string structure;
        // True expects the slide on the current one (0 built), false expects it added after the
        // last (1 built).
        bool reused;
    } cases[] = {
        {KitAnswer::Structure, OnlySlideEmpty, true},
        {KitAnswer::Structure, R"(  {"DocStructure":{"parts":[""],"title":"x"}} )", true},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":["Quarterly review\nby Ann"]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":["",""]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":["","Agenda"]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":[]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":[" "]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":["\n\t"]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":["%"]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":["#"]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":["Grüße ✓ 𝄞"]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":["\u0000"]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":[")" + std::string(255, 'x') + R"("]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":[null]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":[0]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":[{}]}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":""}})", false},
        {KitAnswer::Structure, R"({"DocStructure":{"slides":[{}]}})", false},
        {KitAnswer::Structure, R"({"parts":[""]})", false},
        {KitAnswer::Structure, "{ }", false},
        {KitAnswer::Structure, "", false},
        {KitAnswer::Structure, "%#not json", false},
        {KitAnswer::Structure, R"({"DocStructure":{"parts":[""]})", false},
        {KitAnswer::Error, "docnotloaded", false},
        {KitAnswer::Error, "syntax", false},
        {KitAnswer::NoneInTime, OnlySlideEmpty, false},
        {KitAnswer::StructureAfterAChange, OnlySlideEmpty, false},
        {KitAnswer::StructureAfterAnotherDeck, OnlySlideEmpty, false},
    };
    for (const auto& c : cases)
    {
        const std::string label = std::to_string(static_cast<int>(c.how)) + " " + c.structure;
        DeckRun run(true);
        run.transport.script(200, slideReply(R"({"slide":)" + Bullets + "}"));
        run.expand(OneSlide);
        // Nothing is written before the kit has told the presentation's slides.
        ASSERT_EQ(run.harness.waitForKitCommands(1), std::vector<std::string>{PresentationQuestion}) << label;
        // The answer is given in one callback, so the states set up in it cannot interleave with
        // other work of the chat.
        run.harness.run(
            [&]
            {
                AIChatSession& chat = run.chat();
                switch (c.how)
                {
                    case KitAnswer::Structure:
                        EXPECT_TRUE(chat.tryConsumeDocumentStructure(
                            kitReply("extracteddocumentstructure: " + c.structure)));
                        break;
                    case KitAnswer::Error:
                        EXPECT_TRUE(chat.tryConsumeKitError("extractdocumentstructure", c.structure));
                        break;
                    case KitAnswer::NoneInTime:
                    {
                        // One nanosecond before the deadline the question still stands and no
                        // second line has gone out. The deadline itself already counts as passed,
                        // and the slide is then added.
                        const auto deadline = AIChatSessionTestAccess::presentationQuestionDeadline(chat);
                        chat.checkPresentationQuestionTimeout(deadline - std::chrono::nanoseconds(1));
                        EXPECT_EQ(run.harness.owner->kitCommands.size(), 1u);
                        chat.checkPresentationQuestionTimeout(deadline);
                        // The late answer is no longer the deck's.
                        EXPECT_TRUE(chat.tryConsumeDocumentStructure(
                            kitReply("extracteddocumentstructure: " + c.structure)));
                        break;
                    }
                    // The flag changes after the question was sent, so the deck must look at it
                    // again when the answer arrives. An answer saying "empty" is out of date by
                    // then.
                    case KitAnswer::StructureAfterAChange:
                    case KitAnswer::StructureAfterAnotherDeck:
                        (c.how == KitAnswer::StructureAfterAChange ? run.harness.owner->documentModified
                                                                   : run.harness.owner->onlySlideClaimed) = true;
                        EXPECT_TRUE(chat.tryConsumeDocumentStructure(
                            kitReply("extracteddocumentstructure: " + c.structure)));
                        break;
                }
            });
        const std::vector<std::string> kit = run.harness.waitForKitCommands(2);
        ASSERT_EQ(kit.size(), 2u) << label;
        EXPECT_EQ(kit[1], transformFor(PointsSlide, c.reused ? 0 : 1, AIChatTexts::defaultArtDirection)) << label;
        run.kitApplies();
        EXPECT_NE(run.lastFrame(3).find(R"("displayCode":"deckReady")"), std::string::npos) << label;
        // Still two lines after the summary: neither the slide nor the question was sent twice.
        EXPECT_EQ(run.harness.kitCommands().size(), 2u) << label;
    }
}

// A modified presentation holds the user's work, so the slide is added after the last one without
// a question, and the first kit line is already the slide.
TEST(AIChatDeckFirstSlide, aPresentationWithChangesIsNotAskedAbout)
{
    DeckRun run;
    run.transport.script(200, slideReply(R"({"slide":)" + Bullets + "}"));
    run.expand(OneSlide);
    EXPECT_EQ(run.harness.waitForKitCommands(1),
              std::vector<std::string>{transformFor(PointsSlide, 1, AIChatTexts::defaultArtDirection)});
}

// The slide is finished and waits for the kit's word when its request ends, by a cancel or by a
// newer request. It must not be written afterwards.
TEST(AIChatDeckFirstSlide, aCancelOrANewRequestWhileTheKitIsAskedWritesNothing)
{
    for (const bool cancel : {true, false})
    {
        DeckRun run(true);
        run.transport.script(200, slideReply(R"({"slide":)" + Bullets + "}"));
        run.expand(OneSlide);
        ASSERT_EQ(run.harness.waitForKitCommands(1), std::vector<std::string>{PresentationQuestion});
        if (cancel)
            run.harness.run([&] { run.chat().handleCancel("aichatcancel: r1"); });
        else
            run.harness.send(request("r2", R"(,"docType":"presentation")"));
        // Counted after the cancel or the new request, so that their own frames are not taken for
        // output of the dropped deck.
        const std::size_t frames = run.harness.owner->frames().size();
        // The answer comes for nobody: it is taken and dropped, and the deadline finds nothing to do.
        EXPECT_TRUE(run.kitTellsStructure(OnlySlideEmpty)) << cancel;
        run.harness.run(
            [&]
            {
                // An hour ahead stands for a time well past the deadline of the question.
                run.chat().checkPresentationQuestionTimeout(std::chrono::steady_clock::now() + std::chrono::hours(1));
                EXPECT_EQ(AIChatSessionTestAccess::deck(run.chat()), nullptr);
            });
        EXPECT_EQ(run.harness.kitCommands(), std::vector<std::string>{PresentationQuestion}) << cancel;
        EXPECT_EQ(run.harness.owner->frames().size(), frames) << cancel;
    }
}

// Two questions with the same text can be open at once, and their answers carry no mark of the
// asker. They are told apart by order: the oldest open question gets the next answer, even when
// its request is gone.
TEST(AIChatDeckFirstSlide, aLateAnswerToTheModelsReadIsNotTakenForTheDecks)
{
    DeckRun run(true);
    // The model's read of the slides goes out, and its request is cancelled before the kit answers.
    run.harness.run(
        [&]
        {
            // The read waits for the user's approval, so the question goes to the kit with
            // handleApprove(). The cancel then leaves it open with nobody interested in the
            // answer.
            AIChatSessionTestAccess::execute(run.chat(), "c1", "extract_document_structure", R"({"filter":"slides"})");
            run.chat().handleApprove(R"(aichatapprove: {"action":"approve","requestId":"r1"})");
            run.chat().handleCancel("aichatcancel: r1");
        });
    ASSERT_EQ(run.harness.kitCommands(), std::vector<std::string>{PresentationQuestion});
    run.harness.send(request("r2", R"(,"docType":"presentation")"));
    // The new chat request has to be sent before a reply is scripted, or it would receive the
    // slide meant for the deck.
    run.transport.waitForRequests(2);
    run.transport.script(200, slideReply(R"({"slide":)" + Bullets + "}"));
    run.expand(OneSlide);
    ASSERT_EQ(run.harness.waitForKitCommands(2).size(), 2u);
    // The first answer is the model's read's, made before the user wrote a title; the deck waits for its own.
    EXPECT_TRUE(run.kitTellsStructure(OnlySlideEmpty));
    // The count is unchanged, so the deck did not act on the first answer. Taking it would have
    // put the slide over the title the user has written since.
    EXPECT_EQ(run.harness.kitCommands().size(), 2u);
    EXPECT_TRUE(run.kitTellsStructure(R"({"DocStructure":{"parts":["My title"]}})"));
    EXPECT_EQ(run.harness.waitForKitCommands(3).back(), transformFor(PointsSlide, 1, AIChatTexts::defaultArtDirection));
}

// Two equal entries make the position the one difference between the kit lines: 0 for the first
// slide, 1 for the second. The question is not repeated for the second.
TEST(AIChatDeckFirstSlide, onlyTheFirstWrittenSlideMayGoOntoTheOnlySlide)
{
    DeckRun run(true);
    for (int i = 0; i < 2; ++i)
        run.transport.script(200, slideReply(R"({"slide":)" + Bullets + "}"));
    run.expand(R"({"title":"Deck","slides":[{"part":"body","intent":"bullets","title":"Points"},)"
               R"({"part":"body","intent":"bullets","title":"Points"}]})");
    ASSERT_EQ(run.harness.waitForKitCommands(1), std::vector<std::string>{PresentationQuestion});
    EXPECT_TRUE(run.kitTellsStructure(OnlySlideEmpty));
    run.harness.waitForKitCommands(2);
    // The second slide is sent after the kit has confirmed the first, because its position depends
    // on how many were built.
    run.kitApplies();
    const std::vector<std::string> kit = run.harness.waitForKitCommands(3);
    EXPECT_EQ(kit, (std::vector<std::string>{PresentationQuestion,
                                             transformFor(PointsSlide, 0, AIChatTexts::defaultArtDirection),
                                             transformFor(PointsSlide, 1, AIChatTexts::defaultArtDirection)}));
}

// A refusal by the kit ends the entry at once. A retry with the model is meant for replies that
// are unusable, and this slide had already passed validation.
TEST(AIChatDeck, aSlideTheKitRefusesIsSkippedWithoutAskingAgain)
{
    // Started before the run, so that the warning written during the expansion is captured.
    LogCapture capture("warning");
    DeckRun run;
    run.transport.script(200, slideReply(R"({"slide":)" + Bullets + "}"));
    run.expand(OneSlide);
    run.harness.waitForKitCommands(1);
    run.kitApplies(R"({"success":false})");
    EXPECT_EQ(run.lastFrame(3), R"(aichatresult: {"error":"Could not build any slides from the outline. Please try )"
                                R"(again.","errorCode":"outlineNoSlides","requestId":"r1","success":false})");
    // The chat's own request and one for the slide; a retry would make three.
    EXPECT_EQ(run.transport.requests().size(), 2u);
    EXPECT_TRUE(capture.contains(R"(AIChat: deck expansion could not apply slide 1: {"success":false})"));
}

// A missing slide list is treated like an empty one. The frames are read without waiting, because
// the error is sent during expand() itself.
TEST(AIChatDeck, anEmptyOutlineEndsAtOnce)
{
    for (const std::string outline : {R"({"title":"D"})", R"({"title":"D","slides":[]})"})
    {
        DeckRun run;
        run.expand(outline);
        EXPECT_EQ(run.harness.owner->frames(),
                  std::vector<std::string>{R"(aichatresult: {"error":"Could not build any slides from the )"
                                           R"(outline. Please try again.","errorCode":"outlineNoSlides",)"
                                           R"("requestId":"r1","success":false})"});
        run.harness.run([&] { EXPECT_EQ(AIChatSessionTestAccess::loop(run.chat()), nullptr); });
    }
}

// Three entries with three outcomes: the title slide is built, the bullets slide is skipped, and
// the image slide is built without its picture. The result has to report them separately to the
// model and to the user.
TEST(AIChatDeck, theSummaryListsBuiltSkippedAndFailedPictures)
{
    DeckRun run;
    // Without an image model the picture cannot be generated, but the slide that holds it still
    // counts as built.
    run.harness.run([&] { run.harness.owner->imageSettings.model.clear(); });
    // The title slide passes; the bullets slide fails twice for want of blocks.
    for (int i = 0; i < 3; ++i)
        run.transport.script(200, slideReply(R"({"slide":{"title":"x"}})"));
    run.expand(ThreeSlides);
    run.harness.waitForKitCommands(1);
    run.kitApplies();
    // Five requests are the chat's own, one for the title, two for the bullets and one for the
    // picture slide. The last must have been sent before it can be answered.
    run.transport.waitForRequests(5);
    run.transport.release(200, slideReply(R"({"slide":{"image":{"brief":"a fox","alt":"Fox"}}})"), true);
    run.harness.waitForKitCommands(2);
    run.kitApplies();
    // The art direction is appended to the model's brief, and the note on failed pictures quotes
    // this complete prompt.
    const std::string prompt = "a fox. Style: " + AIChatTexts::defaultArtDirection;
    Poco::JSON::Object::Ptr expected = new Poco::JSON::Object();
    // The list numbers the built slides, so "Picture" is 2 there, while the skipped slide is named
    // by its place in the outline, which is also 2.
    expected->set("content", "Built the deck 'Deck' from the approved outline with 2 slides:\n1. Hello (opening, "
                             "title)\n2. Picture (body, image)\nSlide 2 'Points' was skipped because its content "
                             "could not be generated.\n\nNote: 1 image(s) failed to generate and still show a "
                             "loading placeholder. Failed prompts: \"" +
                                 prompt + "\"");
    Poco::JSON::Array::Ptr args = new Poco::JSON::Array();
    // In the order of the display text: slides built, slides skipped, pictures failed.
    for (const char* arg : {"2", "1", "1"})
        args->add(std::string(arg));
    expected->set("displayArgs", args);
    expected->set("displayCode", "deckReady");
    expected->set("displayContent", "Your deck is ready: 2 slides built from the approved outline. 1 slide(s) could "
                                    "not be built and were skipped. 1 image(s) could not be generated and show a "
                                    "placeholder.");
    expected->set("requestId", "r1");
    expected->set("success", true);
    const std::vector<std::string> frames = run.harness.owner->waitForFrames(9);
    EXPECT_EQ(frames.back(), "aichatresult: " + JsonUtil::objectToString(expected));
    // The progress on the picture is reported even though its generation then fails.
    EXPECT_NE(std::find(frames.begin(), frames.end(),
                        R"(aichatprogress: {"requestId":"r1","status":"Generating image 1 of 1...",)"
                        R"("statusArgs":["1","1"],"statusKey":"generatingImage",)"
                        R"("toolName":"transform_document_structure"})"),
              frames.end());
    run.harness.run([&] { EXPECT_EQ(AIChatSessionTestAccess::loop(run.chat()), nullptr); });
}

// A slide reply that arrives after the cancel must produce neither a frame nor a kit line.
TEST(AIChatDeck, aCancelDropsTheSlideInFlight)
{
    DeckRun run;
    run.expand(OneSlide);
    run.transport.waitForRequests(2);
    run.harness.run([&] { run.chat().handleCancel("aichatcancel: r1"); });
    // Taken after the cancel, so a frame sent by the cancel itself does not disturb the
    // comparison.
    const std::size_t frames = run.harness.owner->frames().size();
    run.transport.release(200, slideReply(R"({"slide":)" + Bullets + "}"), true);
    // An empty callback goes through the harness before the counts are read, so that work queued
    // ahead of it has been done.
    run.harness.run([] {});
    EXPECT_EQ(run.harness.owner->frames().size(), frames);
    EXPECT_TRUE(run.harness.kitCommands().empty());
}

// When the design values do not come in time, whatever waits for them starts without them. The
// chat request and the deck are checked with one fixed deadline and times passed in by hand, so
// the test need not wait.
TEST(AIChatDeck, theDesignDeadlineStartsTheWaitingChatOrDeck)
{
    DeckRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    run.harness.run(
        [&]
        {
            AIChatSession& chat = run.chat();
            auto request = std::make_unique<PendingChatRequest>(PendingChatRequest{});
            request->requestId = "r2";
            request->model = "m";
            request->endpointUrl = "http://127.0.0.1:9/v1/chat/completions";
            request->messages->add(parse(R"({"role":"user","content":"hi"})"));
            auto deck = std::make_unique<PendingDeckExpansion>();
            deck->outline = parse(OneSlide);
            // Both are set as waiting at once to show which of them wins.
            AIChatSessionTestAccess::setPending(chat, std::move(request), std::move(deck));
            AIChatSessionTestAccess::designFetchDeadline(chat) = deadline;
            // One nanosecond early nothing may start, so r1 is still the current request.
            chat.checkDesignFetchTimeout(deadline - std::chrono::nanoseconds(1));
            EXPECT_EQ(AIChatSessionTestAccess::loop(chat)->requestId, "r1");
            chat.checkDesignFetchTimeout(deadline);
            EXPECT_EQ(AIChatSessionTestAccess::loop(chat)->requestId, "r2");
            // Starting a chat request drops a waiting deck; a deck waiting alone starts.
            EXPECT_EQ(AIChatSessionTestAccess::pendingDeck(chat), nullptr);
            auto alone = std::make_unique<PendingDeckExpansion>();
            alone->outline = parse(OneSlide);
            AIChatSessionTestAccess::setPending(chat, nullptr, std::move(alone));
            chat.checkDesignFetchTimeout(deadline);
            EXPECT_EQ(AIChatSessionTestAccess::pendingDeck(chat), nullptr);
            EXPECT_NE(AIChatSessionTestAccess::deck(chat), nullptr);
        });
    // The chat's r1, then r2, then the first slide of the deck that waited alone.
    EXPECT_EQ(run.transport.waitForRequests(3).size(), 3u);
    EXPECT_EQ(run.body(2)->getObject("tool_choice")->getObject("function")->getValue<std::string>("name"),
              "write_slide");
}

// Without a transport each request fails immediately, so the whole deck runs through inside
// expand(). Thirty entries show that such a chain of instant failures ends properly.
TEST(AIChatDeck, thirtyEntriesWithoutTransportEndWithinTheCall)
{
    DeckRun run;
    // Removed after the run was set up, because its constructor waits for a request to reach the
    // transport.
    setAIHttpTransport(nullptr);
    std::string outline = R"({"title":"D","slides":[)";
    for (int i = 0; i < 30; ++i)
        outline += std::string(i ? "," : "") + R"({"part":"body","intent":"bullets","title":"T"})";
    run.expand(outline + "]}");
    const std::vector<std::string> frames = run.harness.owner->frames();
    // Each entry gives two building frames and one skip: 30 * 3 = 90, plus the final error. Index
    // 89 is therefore the skip of entry 30.
    ASSERT_EQ(frames.size(), 91u);
    EXPECT_EQ(frames[89], R"(aichatprogress: {"requestId":"r1","status":"Skipping slide 30...","statusArgs":["30"],)"
                          R"("statusKey":"skippingSlide","toolName":"propose_outline"})");
    EXPECT_EQ(frames.back(), R"(aichatresult: {"error":"Could not build any slides from the outline. Please try )"
                             R"(again.","errorCode":"outlineNoSlides","requestId":"r1","success":false})");
}

// The picture arrives after its slide was written and is inserted by a separate line. It has to
// land on that slide whether the slide replaced the empty one or was added.
TEST(AIChatDeckFirstSlide, itsPictureGoesOntoTheSlideItWasWrittenOn)
{
    const std::string prefix = "transformdocumentstructure url=interactive transform=";
    // The eight bytes of the PNG signature followed by a few letters are enough to pass as a
    // picture here.
    const std::string picture = std::string("\x89PNG\r\n\x1A\n", 8) + "fox";
    for (const bool empty : {true, false})
    {
        // Declared before the run, so the directory is still there when the run is destroyed.
        TempDirectory jail;
        DeckRun run(true);
        run.harness.run([&] { run.harness.owner->jailRoot = jail.path(); });
        run.transport.script(200, slideReply(R"({"slide":{"image":{"brief":"a fox","alt":"Fox"}}})"));
        // Scripted replies are used in order: the first answers the slide request, the second the
        // request for the picture.
        run.transport.script(200, R"({"data":[{"b64_json":")" + Util::base64Encode(picture) + R"("}]})");
        run.expand(R"({"title":"D","slides":[{"part":"body","intent":"image","title":"Picture"}]})");
        ASSERT_EQ(run.harness.waitForKitCommands(1), std::vector<std::string>{PresentationQuestion});
        EXPECT_TRUE(run.kitTellsStructure(empty ? OnlySlideEmpty : R"({"DocStructure":{"parts":["Mine"]}})"));
        const std::string slide = Uri::decode(run.harness.waitForKitCommands(2).at(1).substr(prefix.size()));
        // On the empty slide the commands begin by changing its layout. Otherwise they first jump
        // to the last slide and insert a new one after it.
        EXPECT_EQ(slide.rfind(empty ? R"({"Transforms":{"SlideCommands":[{"ChangeLayoutByName":)"
                                    : R"({"Transforms":{"SlideCommands":[{"JumpToSlide":"last"},{"InsertMasterSlide":0},)",
                              0),
                  0u)
            << slide;
        run.kitApplies();
        // The slide just written is the last one: the presentation's only slide, or the one added.
        const std::string insertion = Uri::decode(run.harness.waitForKitCommands(3).at(2).substr(prefix.size()));
        EXPECT_EQ(insertion.rfind(R"({"Transforms":{"SlideCommands":[{"JumpToSlide":"last"},{"InsertImage.1":{"alt":"Fox",)", 0),
                  0u)
            << insertion;
        // The summary comes after the insertion is confirmed too, so the kit has to answer twice
        // for this one slide.
        run.kitApplies();
        EXPECT_NE(run.lastFrame(4).find(R"("displayCode":"deckReady")"), std::string::npos) << empty;
    }
}
