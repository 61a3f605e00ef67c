// Tool execution: the kit lines sent, the approvals asked for, the errors
// returned to the model and the outline proposed to the client.

#include <gtest/gtest.h>

#include "common/Uri.hpp"
#include "wsd/test/AIChatHarness.hpp"

namespace
{
using namespace AIChatJson;

// The shared start of these tests: one request, r1, is already running, and each test hands a tool
// call straight to the session instead of scripting a model answer that asks for it. The results
// are then read from the frames, the kit commands and the loop state.
class AIChatToolCallsTest : public AIChatToolFixture
{
protected:
    // The slide and outline tests run on this start too, not only the formula ones.
    void SetUp() override { start("spreadsheet"); }

    /// Runs the call on the broker thread; returns the frames it sent.
    std::vector<std::string> execute(const std::string& name, const std::string& arguments)
    {
        // The call id is fixed, which is why the pending state is later compared with "call1".
        return framesOf([&] { AIChatSessionTestAccess::execute(chat(), "call1", name, arguments); });
    }
    /// A copy, read on the broker thread.
    ToolLoopState state()
    {
        // Copying on the broker thread keeps the checks from racing with it. The loop is
        // dereferenced unchecked, so a request must be active: once a call has ended the request,
        // loop() is null and this must not be used.
        ToolLoopState copy;
        harness.run([&] { copy = *loop(); });
        return copy;
    }

};

TEST_F(AIChatToolCallsTest, kitToolsSendTheirLineAndWait)
{
    // In a kit line such as formula==A1+B1 the first equals sign separates name and value, the
    // second belongs to the formula. A raw & or # inside a value would be read as a separator, so
    // they go out as %26 and %23, while =, : and + stay as they are.
    const struct
    {
        std::string name;
        std::string arguments;
        std::string kitLine;
        std::string status;
    } cases[] = {
        {"evaluate_formula", R"({"cell":"G1","formula":"=A1+B1"})",
         "commandvalues command=.uno:EvaluateFormula?cell=G1&formula==A1+B1", "evaluatingFormula"},
        {"evaluate_formula", R"j({"cell":"G1","formula":"=SUM(A1:A3)"})j",
         "commandvalues command=.uno:EvaluateFormula?cell=G1&formula==SUM%28A1:A3%29", "evaluatingFormula"},
        {"evaluate_formula", R"({"cell":"Sheet1#G1","formula":"=A1&B1 \"x\""})",
         "commandvalues command=.uno:EvaluateFormula?cell=Sheet1%23G1&formula==A1%26B1%20%22x%22",
         "evaluatingFormula"},
        {"list_calc_functions", "", "commandvalues command=.uno:CalcFunctionList?english=true",
         "loadingFunctionCatalog"},
        {"extract_link_targets", "{}", "extractlinktargets url=interactive", "extractingLinkTargets"},
    };
    // No kit reply is given between the cases, so each call has to replace the pending fields left
    // by the one before.
    for (const auto& c : cases)
    {
        const std::vector<std::string> frames = execute(c.name, c.arguments);
        ASSERT_EQ(frames.size(), 1u) << c.arguments;
        // The two keys are matched as one piece of text, which works because they are neighbours
        // in the serialized frame.
        EXPECT_NE(frames[0].find("\"statusKey\":\"" + c.status + "\",\"toolName\":\"" + c.name + "\""),
                  std::string::npos)
            << frames[0];
        // The harness keeps the commands of all the cases so far, so the current one is the last.
        EXPECT_EQ(harness.kitCommands().back(), c.kitLine);
        const ToolLoopState current = state();
        // The loop remembers which call is outstanding, so that a later kit reply can be matched
        // to it.
        EXPECT_TRUE(current.awaitingKitReply);
        EXPECT_EQ(current.pendingToolCallId, "call1");
        EXPECT_EQ(current.pendingToolName, c.name);
    }
}

TEST_F(AIChatToolCallsTest, badArgumentsAreAnsweredToTheModel)
{
    // Arguments that are no JSON at all get the same answer as missing ones. A "formulas" array
    // without a usable entry does not fall back to the single pair beside it: {"cell":"A1"} lacks
    // a formula and 7 is no object, so B1 is not used and the call fails.
    const struct
    {
        std::string name;
        std::string arguments;
        std::string error;
    } cases[] = {
        {"evaluate_formula", R"({"cell":"G1"})", "Missing cell or formula parameter"},
        {"evaluate_formula", "not json at all", "Missing cell or formula parameter"},
        {"set_cell_formula", R"({"formulas":"nope"})",
         "Invalid JSON in formulas parameter. Must be an array of {cell, formula} objects."},
        {"set_cell_formula", R"({"formulas":{"cell":"A1","formula":"=1"}})",
         "Invalid JSON in formulas parameter. Must be an array of {cell, formula} objects."},
        {"set_cell_formula", R"({"formulas":[{"cell":"A1"},7],"cell":"B1","formula":"=1"})",
         "No valid cell/formula pairs provided. Use 'cell'+'formula' for one cell or 'formulas' array for batch."},
        {"set_cell_formula", R"({"cell":"A1","formula":""})",
         "No valid cell/formula pairs provided. Use 'cell'+'formula' for one cell or 'formulas' array for batch."},
        {"transform_document_structure", R"({"summary":"s"})", "No transform parameter provided"},
        {"transform_document_structure", R"({"transform":"{\"Transforms\": [}"})",
         "Invalid JSON in transform parameter. All slides must be in a single SlideCommands array within one "
         "Transforms object. Use InsertMasterSlide to add slides within the same array."},
        {"propose_outline", R"({"title":"x"})", "No outline parameter provided"},
        {"propose_outline", R"({"outline":"{broken"})", "No outline parameter provided"},
        {"write_slide", "{}", "Unknown tool: write_slide"},
    };
    for (const auto& c : cases)
    {
        execute(c.name, c.arguments);
        // The model gets the error as the result of its tool call, so the request goes on and the
        // model can try again.
        EXPECT_EQ(harness.lastToolResult(), toolError(c.error)) << c.arguments;
    }
}

// The range ends up in a comma-separated filter such as filter=text,range:A1:B2, where a comma or
// & of its own would add a part the user was never asked about.
TEST_F(AIChatToolCallsTest, aRangeThatWouldSplitTheKitFilterIsRefused)
{
    // "A%31" is refused as it stands and not decoded to A1. The last value holds a JSON escape,
    // which becomes a real control character once the arguments are parsed.
    for (const std::string range : {"A1 B2", "A1,B2", "A1&x", "A1#", "A%31", "A1\\u0001"})
    {
        execute("extract_document_structure", R"({"filter":"text","range":")" + range + "\"}");
        EXPECT_EQ(harness.lastToolResult(), R"({"error":"Invalid range parameter"})") << range;
    }
    EXPECT_TRUE(harness.kitCommands().empty());
}

// Reading the document needs the user's consent, so the finished kit command is parked in the loop
// state and only an approval frame goes out.
TEST_F(AIChatToolCallsTest, documentInspectionAsksFirst)
{
    // The target wins over the range in the summary, and only its part before the bar is shown:
    // "Intro|outline" reads as "Intro", while the command carries all of it as Intro%7Coutline.
    // With a filter other than text, both range and target are dropped and there is no summary.
    const struct
    {
        std::string arguments;
        std::string command;
        std::string summary;
    } cases[] = {
        {R"({"filter":"text","target":"Intro|outline","range":"A1:B2"})",
         "extractdocumentstructure url=interactive filter=text,range:A1:B2,target:Intro%7Coutline",
         "Read the \"Intro\" section of your document to answer your request."},
        {R"({"filter":"text","range":"A1:D100"})", "extractdocumentstructure url=interactive filter=text,range:A1:D100",
         "Read the \"A1:D100\" range of your document to answer your request."},
        {R"({"filter":"text"})", "extractdocumentstructure url=interactive filter=text",
         "Read the full text of your document to answer your request."},
        {R"({"filter":"tables","range":"A1:D100","target":"x|outline"})",
         "extractdocumentstructure url=interactive filter=tables", ""},
        {"{}", "extractdocumentstructure url=interactive", ""},
    };
    for (const auto& c : cases)
    {
        const std::vector<std::string> frames = execute("extract_document_structure", c.arguments);
        const ToolLoopState current = state();
        EXPECT_TRUE(current.awaitingApproval);
        EXPECT_EQ(current.pendingKitCommand, c.command);
        ASSERT_EQ(frames.size(), 1u);
        Poco::JSON::Object::Ptr expected = new Poco::JSON::Object();
        expected->set("requestId", "r1");
        // Without a summary the key must be missing from the frame, not present with an empty
        // value. The frame is compared whole, so an extra key would fail too.
        if (!c.summary.empty())
            expected->set("summary", c.summary);
        expected->set("toolName", "extract_document_structure");
        expected->set("transformJson", "");
        EXPECT_EQ(frames[0], "aichatapproval: " + JsonUtil::objectToString(expected));
    }
    // Checked after all the cases: asking for approval must not send anything to the kit by
    // itself.
    EXPECT_TRUE(harness.kitCommands().empty());
}

TEST_F(AIChatToolCallsTest, formulaPairsAndTheirSummary)
{
    // When both forms are given the array wins, so Z9 appears in neither payload nor summary. The
    // array may also come as a string of JSON, and an entry without a formula is dropped while the
    // valid ones are kept: A1 stays, A2 goes.
    const struct
    {
        std::string arguments;
        std::string payload;
        std::string summary;
    } cases[] = {
        {R"({"formulas":[{"cell":"A1","formula":"=1"},{"cell":"A2","formula":"=\"q\""}],"cell":"Z9","formula":"=9"})",
         R"([{"cell":"A1","formula":"=1"},{"cell":"A2","formula":"=\"q\""}])", "- A1: `=1`\n- A2: `=\"q\"`\n"},
        {R"({"formulas":"[{\"cell\":\"A1\",\"formula\":\"=1\"},{\"cell\":\"A2\"}]"})",
         R"([{"cell":"A1","formula":"=1"}])", "- A1: `=1`\n"},
        // The model's summary goes beside the cells, never instead of them.
        {R"j({"cell":"B2","formula":"=SUM(A:A)","summary":"Add a total"})j", R"j([{"cell":"B2","formula":"=SUM(A:A)"}])j",
         "- B2: `=SUM(A:A)`\n\nAdd a total"},
    };
    for (const auto& c : cases)
    {
        const std::vector<std::string> frames = execute("set_cell_formula", c.arguments);
        const ToolLoopState current = state();
        EXPECT_TRUE(current.awaitingApproval);
        EXPECT_EQ(current.pendingToolName, "set_cell_formula");
        // The payload holds just the pairs that were accepted, so the cells listed for the user
        // and the cells kept for later are the same.
        EXPECT_EQ(current.pendingPayload, c.payload);
        EXPECT_EQ(current.summary, c.summary);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].rfind("aichatapproval: ", 0), 0u);
        // Read back as a JSON value, so the escaping of quotes and line breaks does not enter the
        // comparison.
        EXPECT_EQ(parse(frames[0])->getValue<std::string>("summary"), c.summary);
    }
}

// Moving to another slide changes nothing in the document, so it goes to the kit at once. One
// other command or key anywhere in the transform is enough to require approval.
TEST_F(AIChatToolCallsTest, onlyPureSlideNavigationSkipsApproval)
{
    // The flag is true for pure navigation. The refusals cover another command in the same array,
    // a second key in the same entry, a sibling of SlideCommands, a top-level UnoCommand, and an
    // empty array, which navigates nowhere.
    const std::pair<std::string, bool> cases[] = {
        {R"({"Transforms":{"SlideCommands":[{"JumpToSlide":3}]}})", true},
        {R"({"Transforms":{"SlideCommands":[{"JumpToSlideByName":"End"},{"JumpToSlide":1}]}})", true},
        {R"({"Transforms":{"SlideCommands":[{"JumpToSlide":3},{"DeleteSlide":1}]}})", false},
        {R"({"Transforms":{"SlideCommands":[{"JumpToSlide":3,"DeleteSlide":1}]}})", false},
        {R"({"Transforms":{"SlideCommands":[{"JumpToSlide":3}],"Other":[]}})", false},
        {R"({"Transforms":{"SlideCommands":[{"JumpToSlide":3}]},"UnoCommand":{"name":".uno:Cut"}})", false},
        {R"({"Transforms":{"SlideCommands":[]}})", false},
    };
    for (const auto& [transform, navigation] : cases)
    {
        Poco::JSON::Object::Ptr arguments = new Poco::JSON::Object();
        // Set as a string, so the tool receives JSON text inside its JSON arguments and has to
        // parse it a second time.
        arguments->set("transform", transform);
        const std::size_t kitBefore = harness.kitCommands().size();
        // A navigation case leaves this flag set, and the next case would read the stale value.
        // awaitingApproval is not reset: the navigation cases come first, before anything has set
        // it, and new ones belong there too.
        harness.run([&] { loop()->awaitingKitReply = false; });
        const std::vector<std::string> frames =
            execute("transform_document_structure", JsonUtil::objectToString(arguments));
        const ToolLoopState current = state();
        EXPECT_EQ(current.awaitingKitReply, navigation) << transform;
        EXPECT_EQ(current.awaitingApproval, !navigation) << transform;
        if (navigation)
        {
            EXPECT_TRUE(frames.empty());
            ASSERT_EQ(harness.kitCommands().size(), kitBefore + 1);
            // The kit gets the transform parsed and serialized again, not the model's own text, so
            // the expected value takes the same way.
            EXPECT_EQ(harness.kitCommands().back(), "transformdocumentstructure url=interactive transform=" +
                                                Uri::encode(JsonUtil::objectToString(parse(transform)), ""));
        }
        else
        {
            EXPECT_EQ(harness.kitCommands().size(), kitBefore);
            ASSERT_EQ(frames.size(), 1u);
            EXPECT_EQ(frames[0].rfind("aichatapproval: ", 0), 0u);
        }
    }
    // The loop builds its expectation with Uri::encode itself and would not notice a change in it.
    // This literal, for the first case, pins the encoding: braces, brackets and quotes are
    // escaped, colons are not.
    EXPECT_EQ(harness.kitCommands().front(),
              "transformdocumentstructure url=interactive transform=%7B%22Transforms%22:%7B%22SlideCommands%22:%5B%7B%"
              "22JumpToSlide%22:3%7D%5D%7D%7D");
}

TEST_F(AIChatToolCallsTest, rawLineBreaksInTransformStringsAreRepaired)
{
    Poco::JSON::Object::Ptr arguments = new Poco::JSON::Object();
    // The escapes here are C++ ones, so the inner text holds a real line feed, tab and carriage
    // return within a JSON string, which strict JSON forbids. The key is "Transforms" instead of
    // "transform", which is accepted as well.
    arguments->set("Transforms", "{\"Transforms\":{\"SlideCommands\":[{\"JumpToSlideByName\":\"a\n\tb\r\"}]}}");
    execute("transform_document_structure", JsonUtil::objectToString(arguments));
    // A jump by name is navigation, so the repaired transform reaches the kit without approval and
    // can be compared there.
    EXPECT_TRUE(state().awaitingKitReply);
    // In this raw string \n, \t and \r are two characters each: the breaks are kept as escapes,
    // not removed.
    EXPECT_EQ(harness.kitCommands().back(),
              "transformdocumentstructure url=interactive transform=" +
                  Uri::encode(R"({"Transforms":{"SlideCommands":[{"JumpToSlideByName":"a\n\tb\r"}]}})", ""));
}

TEST_F(AIChatToolCallsTest, theSummaryMayBeCapitalised)
{
    // DeleteSlide is no navigation, so the call stops for approval and its summary can be read
    // from the state.
    execute("transform_document_structure",
            R"({"transform":"{\"Transforms\":{\"SlideCommands\":[{\"DeleteSlide\":1}]}}","Summary":"Drop it"})");
    const ToolLoopState current = state();
    EXPECT_TRUE(current.awaitingApproval);
    EXPECT_EQ(current.summary, "Drop it");
}

// The retries are limited so that a model repeating the same mistake cannot keep the request in a
// loop of errors.
TEST_F(AIChatToolCallsTest, invalidTransformsAreReturnedThreeTimesThenGoOn)
{
    // SlideCommands is an object here where an array is needed.
    const std::string invalid = R"({"transform":"{\"Transforms\":{\"SlideCommands\":{\"JumpToSlide\":1}}}"})";
    const std::string error = R"({"error":"\"SlideCommands\" must be a JSON array. Put every slide operation in a )"
                              R"(single SlideCommands array."})";
    for (int i = 0; i < 3; ++i)
    {
        execute("transform_document_structure", invalid);
        EXPECT_EQ(harness.lastToolResult(), error);
    }
    EXPECT_EQ(state().validationRetriesLeft, 0);
    // The fourth identical call finds no retries left, so it skips the error and is put before the
    // user like a valid transform.
    const std::vector<std::string> frames = execute("transform_document_structure", invalid);
    EXPECT_TRUE(state().awaitingApproval);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].rfind("aichatapproval: ", 0), 0u);
}

TEST_F(AIChatToolCallsTest, aValidOutlineIsShownForEditing)
{
    const std::vector<std::string> frames = execute("propose_outline", R"({"outline":)" + ValidOutline + "}");
    ASSERT_EQ(frames.size(), 1u);
    // The client gets the slides and title as parsed fields, along with the request id its answer
    // has to refer to.
    EXPECT_EQ(frames[0], R"(aichatoutline: {"requestId":"r1","slides":[{"gist":"g","intent":"bullets",)"
                         R"("part":"opening","title":"Hi"}],"title":"Deck"})");
    const ToolLoopState current = state();
    EXPECT_TRUE(current.awaitingApproval);
    EXPECT_EQ(current.pendingToolName, "propose_outline");
    // Both sides are parsed and serialized again, so spacing and key order do not matter.
    EXPECT_EQ(JsonUtil::objectToString(parse(current.pendingPayload)), JsonUtil::objectToString(parse(ValidOutline)));

    // The outline may also come as a string, or as the arguments themselves.
    Poco::JSON::Object::Ptr asString = new Poco::JSON::Object();
    asString->set("outline", ValidOutline);
    // Each form must give exactly the frame of the first call, request id included.
    for (const std::string& arguments : {JsonUtil::objectToString(asString), ValidOutline})
        EXPECT_EQ(execute("propose_outline", arguments), frames);
}

// Unlike a transform, an outline that fails its check is never let through, even with the retries
// used up.
TEST_F(AIChatToolCallsTest, anInvalidOutlineIsReturnedEachTime)
{
    // Five rounds go past the three retries, so the last two run with none left.
    for (int i = 0; i < 5; ++i)
    {
        execute("propose_outline", R"({"outline":{"title":"x","slides":[]}})");
        EXPECT_EQ(harness.lastToolResult(), R"({"error":"An outline needs at least one slide."})");
    }
    // The count stops at zero and does not go negative.
    EXPECT_EQ(state().validationRetriesLeft, 0);
}

TEST_F(AIChatToolCallsTest, requestEndingCalls)
{
    // Without a prompt there is no image to make, and the failure goes to the client as the final
    // result instead of back to the model.
    EXPECT_EQ(execute("generate_image", "{}"),
              std::vector<std::string>{R"(aichatresult: {"error":"Image generation failed: no prompt from model",)"
                                       R"("errorCode":"imageNoPrompt","requestId":"r1","success":false})"});
    // The loop is gone with the request, so it is looked at directly here and not through state().
    harness.run([&] { EXPECT_EQ(loop(), nullptr); });

    harness.send(request("r2"));
    // The count includes the request made for r1. Waiting for the second one makes sure that r2 is
    // under way before the tool call.
    transport.waitForRequests(2);
    // Changed on the broker thread, where the session runs.
    harness.run([&] { harness.owner->brokerAlive = false; });
    // The arguments are valid, so the call gets past their checks and fails on the missing
    // document alone.
    EXPECT_EQ(execute("evaluate_formula", R"({"cell":"A1","formula":"=1"})"),
              std::vector<std::string>{R"(aichatresult: {"error":"Document not available",)"
                                       R"("errorCode":"documentNotAvailable","requestId":"r2","success":false})"});
    harness.run([&] { EXPECT_EQ(loop(), nullptr); });
}
} // namespace
