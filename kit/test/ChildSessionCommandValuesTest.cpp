// "commandvalues" against the stand-in core: plain answers, refusals, the
// zstd-compressed vector answers and the document repair answer.

#include <zstd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
using Calls = std::vector<std::string>;

/// The header up to and including the first line feed, and the decompressed rest.
std::pair<std::string, std::string> unframe(const std::string& message)
{
    // The first line feed ends the header. Later ones may be plain bytes of the compressed data,
    // so the search must not start from the end.
    const std::size_t newline = message.find('\n');
    if (newline == std::string::npos)
        return {};
    const char* frame = message.data() + newline + 1;
    const std::size_t frameSize = message.size() - newline - 1;
    const unsigned long long size = ZSTD_getFrameContentSize(frame, frameSize);
    // Both constants are huge marker values, returned for data that is no zstd frame or that does
    // not state its size. They have to be ruled out before the size is used to allocate the
    // buffer.
    if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
        return {};
    std::string data(size, '\0');
    const std::size_t got = ZSTD_decompress(data.data(), data.size(), frame, frameSize);
    if (ZSTD_isError(got) || got != size)
        return {};
    // The header keeps its line feed. The failure paths return two empty strings instead, which no
    // header expected by these tests matches.
    return { message.substr(0, newline + 1), data };
}

// Inherits the session fixture so that tests can use its members by bare name. GoogleTest builds a
// new object for each test, so rendering mode and part lists do not carry over from one test to
// another.
class CommandValuesHandlerTest : public testing::Test, protected SessionFixture
{
protected:
    CommandValuesHandlerTest()
    {
        load("deck.odp", "one\n\f\ntwo");
        session->isDocLoaded = true;
    }

    // Clears the recordings first, so calls, replies and frames belong to the latest request
    // alone. Session state such as inputSequence survives.
    bool run(const std::string& line)
    {
        clear();
        return session->getCommandValues(tokens(line));
    }

    Poco::JSON::Object::Ptr repairReply()
    {
        const Calls replies = sent();
        EXPECT_EQ(1u, replies.size());
        // Null stands for a missing or different reply, and callers have to check it. The fatal
        // ASSERT macros cannot be used in a function that returns a value.
        if (replies.empty() || !replies[0].starts_with("commandvalues: "))
            return nullptr;
        Poco::JSON::Parser parser;
        // 15 is the length of "commandvalues: ". Text that is not JSON, or not an object, makes
        // this line throw.
        return parser.parse(replies[0].substr(15)).extract<Poco::JSON::Object::Ptr>();
    }
};

// Set as the answer to commands other than the one it names, which shows that the session passes
// the text on without matching it to the request.
const std::string Values = R"({"commandName":".uno:StyleApply","state":["a","b"]})";
} // namespace

TEST_F(CommandValuesHandlerTest, PlainAnswerInTheSessionsView)
{
    core->setCommandValues(".uno:CharFontName", Values);
    EXPECT_TRUE(run("commandvalues command=.uno:CharFontName"));
    EXPECT_EQ((Calls{ "switchToView 0", "commandValues .uno:CharFontName" }), calls());
    EXPECT_EQ(Calls{ "commandvalues: " + Values }, sent());
    EXPECT_EQ(WSOpCode::Text, docs.frames[0].opCode);

    EXPECT_TRUE(run("commandvalues command=.uno:StyleApply"));
    EXPECT_EQ(Calls{ "commandvalues: {}" }, sent()) << "an empty answer becomes an empty object";
}

TEST_F(CommandValuesHandlerTest, MalformedRequestsAndThePasswordCheckAreRefused)
{
    LogCapture capture("error");
    // The first three are malformed. The last two are well formed but name the password check,
    // which is refused with the same error and without asking the core.
    for (const char* line : { "commandvalues", "commandvalues command=.uno:StyleApply extra",
                              "commandvalues cmd=.uno:StyleApply", "commandvalues command=.uno:VerifyPasswordToModify?x",
                              "commandvalues command=.uno:VerifyPasswordToModify?password=secret" })
    {
        EXPECT_FALSE(run(line)) << line;
        EXPECT_EQ(Calls{ "error: cmd=commandvalues kind=syntax" }, sent()) << line;
        EXPECT_TRUE(calls().empty()) << line;
    }
    EXPECT_TRUE(capture.contains("error: cmd=commandvalues kind=syntax"));
    // The refused line contains a password, so the error log must not repeat the request.
    EXPECT_FALSE(capture.contains("secret"));
}

TEST_F(CommandValuesHandlerTest, VectorPrimitivesAreCompressedAndSwitchTheRenderingMode)
{
    const std::string command = ".uno:VectorPrimitives?partid=3&foo=1";
    // The core is asked with the whole command, parameters included, so the answer has to be
    // stored under that same text.
    core->setCommandValues(command, Values);
    EXPECT_TRUE(run("commandvalues command=" + command));
    EXPECT_EQ((Calls{ "switchToView 0", "commandValues " + command }), calls());
    EXPECT_TRUE(session->isVectorRendering);
    EXPECT_EQ(std::set<std::string>{ "3" }, session->vectorParts);

    ASSERT_EQ(1u, docs.frames.size());
    EXPECT_EQ(WSOpCode::Binary, docs.frames[0].opCode);
    const auto [header, data] = unframe(sent()[0]);
    EXPECT_EQ("zstdvectorprimitives:\n", header);
    EXPECT_EQ(Values, data);

    // Once an input sequence is set it is added to the header line, in front of the line feed. The
    // request above went without one.
    session->inputSequence = 42;
    EXPECT_TRUE(run("commandvalues command=.uno:VectorPrimitives"));
    const auto [sequenced, empty] = unframe(sent()[0]);
    EXPECT_EQ("zstdvectorprimitives: inputSequence=42\n", sequenced);
    // No answer is stored for the command without parameters; the empty object that replaces it is
    // compressed like any other.
    EXPECT_EQ("{}", empty);
    EXPECT_EQ(std::set<std::string>{ "3" }, session->vectorParts) << "parts are never removed here";
}

TEST_F(CommandValuesHandlerTest, OnlyTheFirstNonEmptyPartIdIsKept)
{
    struct Case
    {
        const char* command;
        std::set<std::string> parts;
    };
    // The first partid settles it: 5 wins over 6, and an empty first one hides the 7 behind it.
    // Parameters begin at the first "?", so without one there is no part, and in "a=b?partid=9"
    // the rest belongs to the value of a.
    for (const Case& c : { Case{ ".uno:VectorPrimitives?foo=1&partid=5&partid=6", { "5" } },
                           Case{ ".uno:VectorPrimitives?partid=", {} },
                           Case{ ".uno:VectorPrimitives?partid=&partid=7", {} },
                           Case{ ".uno:VectorPrimitivespartid=8", {} },
                           Case{ ".uno:VectorPrimitives?a=b?partid=9", {} } })
    {
        // All cases share one session, and parts add up from request to request.
        session->vectorParts.clear();
        EXPECT_TRUE(run(std::string("commandvalues command=") + c.command)) << c.command;
        EXPECT_EQ(c.parts, session->vectorParts) << c.command;
    }
}

TEST_F(CommandValuesHandlerTest, VectorFontsKeepTheRenderingMode)
{
    core->setCommandValues(".uno:VectorRenderingFont", "{\"font\":\"x\"}");
    session->inputSequence = 9;
    // Tried from both states, because a single one could not tell "left alone" from "set to that
    // value".
    for (const bool vector : { false, true })
    {
        session->isVectorRendering = vector;
        EXPECT_TRUE(run("commandvalues command=.uno:VectorRenderingFont"));
        EXPECT_EQ(vector, session->isVectorRendering);
        ASSERT_EQ(1u, docs.frames.size());
        EXPECT_EQ(WSOpCode::Binary, docs.frames[0].opCode);
        const auto [header, data] = unframe(sent()[0]);
        EXPECT_EQ("zstdvectorrenderingfont:\n", header) << "never with the input sequence";
        EXPECT_EQ("{\"font\":\"x\"}", data);
        EXPECT_TRUE(session->vectorParts.empty());
    }
}

TEST_F(CommandValuesHandlerTest, DrawFromTilesEndsVectorRendering)
{
    session->isVectorRendering = true;
    core->setCommandValues(".uno:DrawFromTiles", "{\"ok\":true}");
    EXPECT_TRUE(run("commandvalues command=.uno:DrawFromTiles"));
    EXPECT_FALSE(session->isVectorRendering);
    EXPECT_EQ(Calls{ "commandvalues: {\"ok\":true}" }, sent());

    // The request above switched the mode off, so it has to be set again for this check to mean
    // anything.
    session->isVectorRendering = true;
    EXPECT_TRUE(run("commandvalues command=.uno:DrawFromTilesNow"));
    EXPECT_TRUE(session->isVectorRendering) << "only the exact command";
}

TEST_F(CommandValuesHandlerTest, FailedBinarySendFallsBackToText)
{
    core->setCommandValues(".uno:VectorPrimitives?partid=1", Values);
    session->inputSequence = 4;
    // Frames are still recorded when sending fails, so both attempts can be inspected.
    docs.sendSucceeds = false;
    EXPECT_FALSE(run("commandvalues command=.uno:VectorPrimitives?partid=1"));
    ASSERT_EQ(2u, docs.frames.size());
    EXPECT_EQ(WSOpCode::Binary, docs.frames[0].opCode);
    EXPECT_EQ(WSOpCode::Text, docs.frames[1].opCode);
    // The second attempt carries the same answer uncompressed, with the input sequence in front.
    // It fails as well, hence the false result.
    EXPECT_EQ("commandvalues: inputSequence=4 " + Values, sent()[1]);
}

TEST_F(CommandValuesHandlerTest, DocumentRepairNamesTheUsersOfThisDocumentsViews)
{
    // Three kinds of action: by a known view, by a view without a user name here, and without a
    // view at all. Just the first gets a userName.
    core->setCommandValues(".uno:Undo",
                           R"({"commandName":".uno:Undo","actions":[{"index":1,"view":0},{"index":2,"view":5},{"index":3}]})");
    core->setCommandValues(".uno:Redo", R"({"commandName":".uno:Redo","actions":[{"index":1,"view":1}]})");
    docs.userNames = { { 0, "Ann" }, { 1, "Bob" } };

    EXPECT_TRUE(run("commandvalues command=.uno:DocumentRepair"));
    EXPECT_EQ((Calls{ "switchToView 0", "commandValues .uno:Redo", "commandValues .uno:Undo" }), calls());

    const Poco::JSON::Object::Ptr repair = repairReply();
    ASSERT_TRUE(repair);
    EXPECT_EQ(".uno:DocumentRepair", repair->getValue<std::string>("commandName"));
    const Poco::JSON::Array::Ptr undo = repair->getObject("Undo")->getArray("actions");
    ASSERT_EQ(3u, undo->size());
    EXPECT_EQ("Ann", undo->getObject(0)->getValue<std::string>("userName"));
    EXPECT_FALSE(undo->getObject(1)->has("userName")) << "view 5 is not a view of this document";
    EXPECT_FALSE(undo->getObject(2)->has("userName"));
    EXPECT_EQ("Bob", repair->getObject("Redo")->getArray("actions")->getObject(0)->getValue<std::string>("userName"));
    // The search starts at 15 to skip the blank after "commandvalues:". None of the values
    // contains a blank, so one found later could come from formatting alone.
    EXPECT_EQ(std::string::npos, sent()[0].find(' ', 15)) << "written compactly";
}

TEST_F(CommandValuesHandlerTest, DocumentRepairLeavesOtherActionsAlone)
{
    // Here "actions" is a string, and the redo answer has none at all. Both must pass through
    // without an error.
    core->setCommandValues(".uno:Undo", R"({"actions":"none"})");
    core->setCommandValues(".uno:Redo", R"({})");
    docs.userNames = { { 0, "Ann" } };
    EXPECT_TRUE(run("commandvalues command=.uno:DocumentRepair"));
    const Poco::JSON::Object::Ptr repair = repairReply();
    ASSERT_TRUE(repair);
    EXPECT_EQ("none", repair->getObject("Undo")->getValue<std::string>("actions"));
}

TEST_F(CommandValuesHandlerTest, DocumentRepairOfBrokenStacksThrows)
{
    // In turn: an array instead of an object, an empty text, an action that is a number, and no
    // JSON. The empty text throws here, although a plain request turns it into an empty object.
    // The redo answer is valid throughout, so the undo answer is what fails.
    for (const char* undo : { "[]", "", R"({"actions":[1]})", "not json" })
    {
        core->setCommandValues(".uno:Undo", undo);
        core->setCommandValues(".uno:Redo", "{}");
        EXPECT_ANY_THROW(run("commandvalues command=.uno:DocumentRepair")) << undo;
        // The exception comes before anything is sent, so the page gets no partial reply.
        EXPECT_TRUE(sent().empty()) << undo;
    }
}

TEST_F(CommandValuesHandlerTest, WithoutADocumentTheRequestThrows)
{
    docs.document.reset();
    EXPECT_THROW(run("commandvalues command=.uno:StyleApply"), std::runtime_error);
    EXPECT_TRUE(sent().empty());
}
