// Approvals: formulas written, inspections and transforms sent, rejections
// returned to the model, outlines checked and their design fetched; and the
// cancellation of the running request.

#include <gtest/gtest.h>

#include "common/Message.hpp"
#include "common/test/LogCapture.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
using namespace AIChatJson;

// Drives approvals in two ways: propose() lets a tool run set up the pending approval, while
// awaitFormulas() writes that state by hand, so that a test can choose the stored payload itself.
// Both need a running request, so start() comes first.
class AIChatApprovalTest : public AIChatToolFixture
{
protected:
    /// Runs a tool call, then sends the approval message; returns the frames sent meanwhile.
    std::vector<std::string> propose(const std::string& tool, const std::string& arguments, const std::string& approval)
    {
        // The tool runs outside framesOf(), so the frames it sends while asking for approval are
        // not in the returned list.
        harness.run([&] { AIChatSessionTestAccess::execute(chat(), "call1", tool, arguments); });
        return framesOf([&] { chat().handleApprove("aichatapprove: " + approval); });
    }
    void approve(const std::string& approval)
    {
        harness.run([&] { chat().handleApprove("aichatapprove: " + approval); });
    }
    /// Puts stored formulas up for approval.
    void awaitFormulas(const std::string& payload)
    {
        harness.run(
            [&]
            {
                // These four fields together make up a pending approval. Approving uses it up, so
                // a test that loops must set them again for each payload.
                loop()->awaitingApproval = true;
                loop()->pendingToolCallId = "call1";
                loop()->pendingToolName = "set_cell_formula";
                loop()->pendingPayload = payload;
            });
    }

};

const std::string SetFormula = "uno .uno:SetCellFormula ";

TEST_F(AIChatApprovalTest, approvedFormulasAreWrittenAndTheCursorEndsOnTheLastCell)
{
    start("spreadsheet");
    // The j delimiter is needed because the formula ends in a parenthesis followed by a quote,
    // which would close a plain raw string.
    const std::vector<std::string> frames =
        propose("set_cell_formula",
                R"j({"formulas":[{"cell":"A1","formula":"=1"},{"cell":"B2","formula":"=IF(C1=\"x\",1,0)"}]})j",
                R"({"action":"approve"})");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], R"(aichatprogress: {"requestId":"r1","status":"Setting formulas...",)"
                         R"("statusKey":"settingFormulas","toolName":"set_cell_formula"})");
    // The formulas go out in the order given, one command each, and a single GoToCell follows for
    // B2, the last of them.
    EXPECT_EQ(harness.kitCommands(),
              (std::vector<std::string>{
                  SetFormula + R"({"Cell":{"type":"string","value":"A1"},"Formula":{"type":"string","value":"=1"}})",
                  SetFormula + R"({"Cell":{"type":"string","value":"B2"},)"
                               R"j("Formula":{"type":"string","value":"=IF(C1=\"x\",1,0)"}})j",
                  R"(uno .uno:GoToCell {"ToPoint":{"type":"string","value":"B2"}})"}));
    // Keys stand in alphabetical order in the expected JSON, whatever order the code sets them in,
    // so whole strings can be compared.
    EXPECT_EQ(harness.lastToolResult(),
              R"j({"cells":[{"cell":"A1","formula":"=1"},{"cell":"B2","formula":"=IF(C1=\"x\",1,0)"}],"success":true})j");
}

TEST_F(AIChatApprovalTest, storedFormulaEdgeCases)
{
    start("spreadsheet");
    // An empty list succeeds without a command. When the last cell has no name, both formulas are
    // still written but the cursor stays put: it does not fall back to A1. Control characters,
    // quotes and backslashes must come out escaped just as they went in. An object in place of the
    // array gives an error result and writes nothing.
    const struct
    {
        std::string payload;
        std::vector<std::string> commands;
        std::string result;
    } cases[] = {
        {"[]", {}, R"({"cells":[],"success":true})"},
        {R"([{"cell":"A1","formula":"=1"},{"cell":"","formula":"=2"}])",
         {SetFormula + R"({"Cell":{"type":"string","value":"A1"},"Formula":{"type":"string","value":"=1"}})",
          SetFormula + R"({"Cell":{"type":"string","value":""},"Formula":{"type":"string","value":"=2"}})"},
         R"({"cells":[{"cell":"A1","formula":"=1"},{"cell":"","formula":"=2"}],"success":true})"},
        {R"([{"cell":"A\u0001\n","formula":"=\"a\\b\""}])",
         {SetFormula + R"({"Cell":{"type":"string","value":"A\u0001\n"},)"
                       R"("Formula":{"type":"string","value":"=\"a\\b\""}})",
          R"(uno .uno:GoToCell {"ToPoint":{"type":"string","value":"A\u0001\n"}})"},
         R"({"cells":[{"cell":"A\u0001\n","formula":"=\"a\\b\""}],"success":true})"},
        {"{}", {}, R"({"error":"Internal error parsing stored formulas"})"},
    };
    for (const auto& c : cases)
    {
        // Commands pile up over the rounds, so they are cleared to compare this payload's alone.
        harness.run([&] { harness.owner->kitCommands.clear(); });
        awaitFormulas(c.payload);
        approve(R"({"action":"approve"})");
        EXPECT_EQ(harness.kitCommands(), c.commands) << c.payload;
        EXPECT_EQ(harness.lastToolResult(), c.result);
    }
}

// The action is compared exactly: "Approve" with a capital, a missing action and "reject" all
// count as a rejection. The text returned depends on the tool, as it tells the model how to go on
// without it.
TEST_F(AIChatApprovalTest, anythingButApproveRejects)
{
    start("presentation");
    const struct
    {
        std::string tool;
        std::string arguments;
        std::string rejection;
    } cases[] = {
        {"set_cell_formula", R"({"cell":"A1","formula":"=1"})",
         "User rejected the formula insertion. Show them the formula in a code block so they can copy it manually, "
         "and ask if they would like a different formula."},
        {"extract_document_structure", R"({"filter":"text"})",
         "User declined document inspection. Answer their request directly without inspecting the document. If the "
         "request is to create new content, just generate it."},
        {"transform_document_structure", R"({"transform":{"Transforms":{"SlideCommands":[{"DeleteSlide":1}]}}})",
         "User rejected the document modification. Explain what you wanted to do and ask if they would like a "
         "different approach."},
        {"propose_outline", R"({"outline":)" + ValidOutline + "}",
         "User rejected the proposed outline. Ask what they would like changed and propose a new outline."},
    };
    for (const auto& c : cases)
    {
        // Four tools with three answers each make twelve rounds in the same request, which shows
        // that a rejection does not end it.
        for (const std::string approval : {R"({"action":"Approve"})", R"({})", R"({"action":"reject"})"})
        {
            propose(c.tool, c.arguments, approval);
            EXPECT_EQ(harness.lastToolResult(), toolError(c.rejection)) << c.tool << approval;
            // The flag must be down again, or the next round would start with an old approval
            // still open.
            harness.run([&] { EXPECT_FALSE(loop()->awaitingApproval); });
        }
    }
    // One check after the loop covers all twelve rounds, since nothing clears the commands in
    // between.
    EXPECT_TRUE(harness.kitCommands().empty());
}

TEST_F(AIChatApprovalTest, repeatedStaleOrBrokenApprovalsChangeNothing)
{
    start("spreadsheet");
    LogCapture capture("warning");
    // The running request is r1, so an approval naming "old" is refused with a warning and the
    // proposal stays open.
    propose("extract_document_structure", R"({"filter":"text"})", R"({"action":"approve","requestId":"old"})");
    EXPECT_TRUE(capture.contains("AIChatApprove: approval for request [old] does not match the running request [r1]"));
    // The page's id reaches the warning by its first line's head.
    approve(R"({"action":"approve","requestId":"old\n2026-01-01 forged)" + std::string(100000, 'x') + R"("})");
    EXPECT_TRUE(capture.contains("AIChatApprove: approval for request [old...] does not match the running request [r1]"));
    // The \n in the raw string is a JSON escape and becomes a real line break once parsed. The
    // warning shows the id up to that break and then "...", so neither the second line nor the
    // 100000 characters after it reach the log.
    for (const std::string& line : capture.lines())
    {
        EXPECT_LT(line.size(), 1000u) << line.substr(0, 200);
        EXPECT_EQ(line.find("forged"), std::string::npos) << line.substr(0, 200);
    }
    // "[1]" is well-formed JSON but not an object, so it holds no action to read.
    for (const std::string broken : {"not json", "[1]"})
        approve(broken);
    EXPECT_TRUE(capture.contains("AIChatApprove: invalid JSON"));
    // Four approvals have been turned down by now, two for their id and two for their form, and
    // the proposal still waits.
    harness.run([&] { EXPECT_TRUE(loop()->awaitingApproval); });
    EXPECT_TRUE(harness.kitCommands().empty());

    // The right id now goes through, and the kit gets its first command: the refused approvals
    // used nothing up.
    approve(R"({"action":"approve","requestId":"r1"})");
    EXPECT_EQ(harness.kitCommands(), std::vector<std::string>{"extractdocumentstructure url=interactive filter=text"});
    harness.run(
        [&]
        {
            // The command has left the loop, which now waits for the kit's answer instead of the
            // user's.
            EXPECT_TRUE(loop()->awaitingKitReply);
            EXPECT_TRUE(loop()->pendingKitCommand.empty());
        });
    EXPECT_EQ(harness.owner->frames().back(), R"(aichatprogress: {"requestId":"r1","status":"Working...",)"
                                              R"("statusKey":"working","toolName":"extract_document_structure"})");
    // An approval without an id is accepted elsewhere in these tests, so what stops this one is
    // that the first approval was used up. The command count below stays at one.
    approve(R"({"action":"approve"})");
    EXPECT_TRUE(capture.contains("AIChatApprove: no pending approval"));
    EXPECT_EQ(harness.kitCommands().size(), 1u);
}

TEST_F(AIChatApprovalTest, anApprovedTransformGoesToTheKit)
{
    start("presentation");
    propose("transform_document_structure", R"({"transform":{"Transforms":{"SlideCommands":[{"DeleteSlide":1}]}}})",
            R"({"action":"approve"})");
    // What is sent is the value of "transform", without the object around it. Braces, brackets and
    // quotes are percent-encoded, while colons stay as they are.
    EXPECT_EQ(harness.kitCommands(), std::vector<std::string>{"transformdocumentstructure url=interactive transform=%7B%22"
                                                      "Transforms%22:%7B%22SlideCommands%22:%5B%7B%22DeleteSlide%22:"
                                                      "1%7D%5D%7D%7D"});
    harness.run([&] { EXPECT_TRUE(loop()->awaitingKitReply); });
}

TEST_F(AIChatApprovalTest, aGoneDocumentEndsTheRequest)
{
    start("spreadsheet");
    harness.run([&] { AIChatSessionTestAccess::execute(chat(), "c", "set_cell_formula", R"({"cell":"A1","formula":"=1"})"); });
    // The broker goes away between proposal and approval, so the proposal itself was accepted and
    // the loss is noticed on approving.
    harness.run([&] { harness.owner->brokerAlive = false; });
    approve(R"({"action":"approve"})");
    EXPECT_EQ(harness.owner->frames().back(), R"(aichatresult: {"error":"Document not available",)"
                                              R"("errorCode":"documentNotAvailable","requestId":"r1","success":false})");
    // No tool result goes back to the model here: the client gets an error and the loop is gone.
    harness.run([&] { EXPECT_EQ(loop(), nullptr); });
}

TEST_F(AIChatApprovalTest, anInvalidEditedOutlineEndsTheRequest)
{
    start("presentation");
    // The approval carries an outline of its own, which takes the place of the proposed one and is
    // checked again. The proposed outline is valid, so the error can come from the edit alone.
    const std::vector<std::string> frames = propose("propose_outline", R"({"outline":)" + ValidOutline + "}",
                                                    R"({"action":"approve","outline":{"slides":[]}})");
    // errorArg holds the bare reason, while error puts the same reason into a full sentence. This
    // is the one frame sent: unlike a rejection, a bad edit is not handed back to the model.
    EXPECT_EQ(frames, std::vector<std::string>{R"(aichatresult: {"error":"The edited outline is not valid: An )"
                                               R"(outline needs at least one slide.","errorArg":"An outline needs at )"
                                               R"(least one slide.","errorCode":"outlineInvalid","requestId":"r1",)"
                                               R"("success":false})"});
    harness.run([&] { EXPECT_EQ(loop(), nullptr); });
}

TEST_F(AIChatApprovalTest, anApprovedOutlineFetchesAValidDesignFirst)
{
    // A design is fetched for a presentation whose design name passes the check: 64 characters
    // pass and 65 do not, a dot fails, and spaces, digits, hyphens and underscores are accepted.
    // The text document has an acceptable name, so its type alone rules the fetch out.
    const struct
    {
        std::string docType;
        std::string design;
        bool fetched;
    } cases[] = {
        {"presentation", "My Design-2_b", true},
        {"text", "My Design", false},
        {"presentation", std::string(65, 'a'), false},
        {"presentation", std::string(64, 'a'), true},
        {"presentation", "a.b", false},
        {"presentation", "", false},
    };
    for (const auto& c : cases)
    {
        start(c.docType);
        harness.run([&] { harness.owner->kitCommands.clear(); });
        const std::vector<std::string> frames =
            propose("propose_outline", R"({"outline":)" + ValidOutline + "}",
                    R"({"action":"approve","designTemplate":")" + c.design + "\"}");
        // Without a design to wait for, the deck starts at once with its first slide.
        EXPECT_EQ(frames.empty(), c.fetched) << c.design;
        // Of the accepted names one has a character that needs encoding, its space, so the
        // expected form is written out by hand.
        std::string encoded = c.design;
        if (encoded == "My Design-2_b")
            encoded = "My%20Design-2_b";
        harness.run(
            [&]
            {
                EXPECT_FALSE(loop()->awaitingApproval);
                const PendingDeckExpansion* pending = AIChatSessionTestAccess::pendingDeck(chat());
                // A failed ASSERT leaves the lambda, not the test, so the command check after it
                // still runs.
                ASSERT_EQ(pending != nullptr, c.fetched) << c.design;
                // A name that fails the check is dropped from the loop too, not kept for later
                // use.
                EXPECT_EQ(loop()->designTemplate, c.fetched ? c.design : "");
                // pending is null in these cases and must not be read below.
                if (!c.fetched)
                    return;
                EXPECT_EQ(pending->designCommand, ".uno:GetDesignTemplateDesigns?name=" + encoded);
                // The approved outline has to survive the wait for the design. Both sides are
                // serialised from parsed JSON, so spacing in ValidOutline does not matter.
                EXPECT_EQ(JsonUtil::objectToString(pending->outline), JsonUtil::objectToString(parse(ValidOutline)));
            });
        EXPECT_EQ(harness.kitCommands(),
                  c.fetched ? std::vector<std::string>{"commandvalues command=.uno:GetDesignTemplateDesigns?name=" + encoded}
                            : std::vector<std::string>{});
    }
}

TEST_F(AIChatApprovalTest, cancellingDropsTheRequestAndWhatArrivesForIt)
{
    start("text");
    harness.run([&] { AIChatSessionTestAccess::execute(chat(), "c", "extract_link_targets", ""); });
    // The id does not have to match: cancelling with another id still ends the running request and
    // reports success.
    harness.run([&] { EXPECT_TRUE(chat().handleCancel("aichatcancel: some-other-id")); });
    harness.run([&] { EXPECT_EQ(loop(), nullptr); });
    // Counted after the cancel, so any frame caused by the late replies below would show as a
    // difference.
    const std::size_t frames = harness.owner->frames().size();
    // The model's answer arrives for a request that is gone, and must be dropped without a frame.
    transport.release(200, textReply("late"));
    const std::string targets = "extractedlinktargets: {\"a\":\"b\"}";
    harness.run(
        [&]
        {
            // With no loop waiting for link targets, the chat leaves the message to its caller by
            // returning false.
            EXPECT_FALSE(chat().tryConsumeLinkTargets(std::make_shared<Message>(targets.data(), targets.size(),
                                                                                Message::Dir::Out)));
        });
    EXPECT_EQ(harness.owner->frames().size(), frames);

    // A request that waits for its design is never launched.
    harness.send(request("r2", R"(,"docType":"presentation","designTemplate":"D")"));
    harness.run(
        [&]
        {
            // r2 is parked until its design arrives, so it is found as the pending request and has
            // not gone to the model.
            ASSERT_NE(AIChatSessionTestAccess::pendingRequest(chat()), nullptr);
            chat().handleCancel("aichatcancel: r2");
            // A time one hour ahead makes any fetch time-out due without waiting for it. Had the
            // cancel left r2 parked, this call could launch it.
            chat().checkDesignFetchTimeout(std::chrono::steady_clock::now() + std::chrono::hours(1));
        });
    // The single request is the one made before the first cancel.
    EXPECT_EQ(transport.requests().size(), 1u);
    EXPECT_EQ(harness.owner->frames().size(), frames);
}

TEST_F(AIChatApprovalTest, aWholeInspectionRound)
{
    // The two model replies are queued up front and used in order: first the tool call, then, once
    // the inspection result is sent back, the answer.
    transport.script(200, toolReply(toolCall("call7", "extract_document_structure", R"("{\"filter\":\"text\"}")")));
    transport.script(200, textReply("The answer"));
    harness.send(request("r1", R"(,"docType":"text")"));
    EXPECT_EQ(harness.owner->waitForFrames(1).back(),
              R"(aichatapproval: {"requestId":"r1","summary":"Read the full text of your document to answer your )"
              R"(request.","toolName":"extract_document_structure","transformJson":""})");
    approve(R"({"action":"approve"})");
    EXPECT_EQ(harness.kitCommands(), std::vector<std::string>{"extractdocumentstructure url=interactive filter=text"});
    const std::string reply = "extracteddocumentstructure: {\"DocStructure\":{\"BodyText\":{\"text\":\"Hi\"}}}";
    harness.run(
        [&]
        {
            // The loop waits for this reply after the approval, so the chat takes it and returns
            // true, unlike the late one in the cancel test.
            EXPECT_TRUE(chat().tryConsumeDocumentStructure(
                std::make_shared<Message>(reply.data(), reply.size(), Message::Dir::Out)));
        });
    // The four frames are the approval question, "Working...", "Thinking..." and the result.
    const std::vector<std::string> frames = harness.owner->waitForFrames(4);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2], R"(aichatprogress: {"requestId":"r1","status":"Thinking...","statusKey":"thinking",)"
                         R"("toolName":"extract_document_structure"})");
    EXPECT_EQ(frames[3], R"(aichatresult: {"content":"The answer","requestId":"r1","success":true})");
    // The second request must repeat the model's own tool call and then give its result, both
    // under call7, so that the model can match them.
    const Poco::JSON::Array::Ptr messages = parse(transport.requests().at(1).body)->getArray("messages");
    ASSERT_EQ(messages->size(), 4u);
    EXPECT_EQ(messages->getObject(2)->getArray("tool_calls")->getObject(0)->getValue<std::string>("id"), "call7");
    // The content is the kit's JSON as a string, with the "extracteddocumentstructure: " prefix
    // cut off.
    EXPECT_EQ(JsonUtil::objectToString(messages->getObject(3)),
              R"({"content":"{\"DocStructure\":{\"BodyText\":{\"text\":\"Hi\"}}}","role":"tool",)"
              R"("tool_call_id":"call7"})");
}
} // namespace
