/*
 * Checks the session's window command, shape selection, text cursor and function completion
 * handlers, from the tokens of a client line to the core calls and replies they cause. Tables pair
 * a line with the full expected call log, so an extra or misplaced call fails as well. Most tests
 * call a handler directly; the last one goes through handleMessage to check the routing.
 * Well-formed requests begin with a switch to the session's view, while malformed ones are
 * answered with a syntax error that names their keyword.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
/// A session of view 4 over a loaded text document.
struct ViewFixture : SessionFixture
{
    ViewFixture()
        : SessionFixture("a.odt", "hello world\n")
    {
        // Differs from the view 0 seen in sessions that set no id, so the switch in the call logs
        // proves that this field is used.
        session->viewId = 4;
    }
};

struct LineCase
{
    const char* line;
    std::vector<std::string> calls;
};
} // namespace

TEST(ChildSessionViewRequestsTest, WindowCommandsActOnTheParsedWindow)
{
    // The window id is read leniently: no digits give 0, trailing letters are dropped, and
    // 4294967301, which is 2^32 + 5, wraps to 5. Close carries no data, hence the null. An unknown
    // action, a paste without data or a missing token posts nothing, but the view is switched all
    // the same.
    const LineCase cases[] = {
        { "windowcommand 5 close", { "switchToView 4", "postWindowAction 5 0 (null)" } },
        { "windowcommand x close", { "switchToView 4", "postWindowAction 0 0 (null)" } },
        { "windowcommand +9abc close", { "switchToView 4", "postWindowAction 9 0 (null)" } },
        { "windowcommand 4294967301 close", { "switchToView 4", "postWindowAction 5 0 (null)" } },
        { "windowcommand 5 paste abc", { "switchToView 4", "postWindowAction 5 1 abc" } },
        { "windowcommand 5 paste", { "switchToView 4" } },
        { "windowcommand 5 Close", { "switchToView 4" } },
        { "windowcommand 5", { "switchToView 4" } },
        { "windowcommand", { "switchToView 4" } },
    };
    for (const LineCase& c : cases)
    {
        ViewFixture f;
        // Lines that post no action also return true and send no error, unlike the other handlers
        // tested here.
        EXPECT_TRUE(f.session->sendWindowCommand(SessionFixture::tokens(c.line))) << c.line;
        EXPECT_EQ(c.calls, f.calls()) << c.line;
        EXPECT_TRUE(f.texts().empty()) << c.line;
    }
}

TEST(ChildSessionViewRequestsTest, ShapeSelectionIsSentAsOneBinaryFrame)
{
    ViewFixture f;
    // Shift and End together select the text from the cursor to the line's end, which gives the
    // renderer something to draw. The modifier is added to the key code in one number.
    f.session->keyEvent(SessionFixture::tokens("key type=input char=0 key=" +
                                               std::to_string(StandInKeys::End + StandInKeys::ShiftModifier)),
                        ChildSession::QvkEventTargetEnum::Document);
    // Drops the calls and frames of the key event so that the log compared below holds the
    // rendering alone.
    f.clear();
    LogCapture capture("trace");
    EXPECT_TRUE(f.session->renderShapeSelection(SessionFixture::tokens("rendershapeselection mimetype=image/svg+xml")));
    EXPECT_EQ((std::vector<std::string>{ "switchToView 4", "renderSelectedShapes" }), f.calls());
    const std::vector<std::string> frames = f.framesOf(WSOpCode::Binary);
    ASSERT_EQ(1u, frames.size());
    // The recorded frame has a word before the body; it is cut off at the first blank, so the size
    // compared with the log counts header and SVG only.
    const std::string body = frames[0].substr(frames[0].find(' ') + 1);
    const std::string header = "shapeselectioncontent:\n";
    ASSERT_EQ(0u, body.rfind(header + "<svg", 0)) << body;
    EXPECT_NE(std::string::npos, body.find("hello world"));
    EXPECT_TRUE(capture.contains("Sending response (" + std::to_string(body.size()) +
                                 " bytes) for shapeselectioncontent on view #4"));
}

TEST(ChildSessionViewRequestsTest, EmptyShapeSelectionIsLoggedNotAnswered)
{
    ViewFixture f;
    LogCapture capture("error");
    // Nothing was selected, yet the line is well formed, so the result is true and the client
    // hears nothing; the failure shows in the log alone.
    EXPECT_TRUE(f.session->renderShapeSelection(SessionFixture::tokens("rendershapeselection mimetype=image/svg+xml")));
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(capture.contains("Failed to renderShapeSelection for view #4"));
}

TEST(ChildSessionViewRequestsTest, TextCursorPostsTheCommandWithAWholeAnchorOnly)
{
    const std::string base = ".uno:SetTextCursor?object=7&paragraph=2&index=5";
    // The anchor is added only when both halves are valid. They may come in either order and among
    // unknown tokens, but are written paragraph first. A negative or unreadable half counts as
    // absent, and a later valid one can still fill it, as with anchorparagraph=x followed by 4.
    // The last row is the highest unsigned 64-bit number and must pass unchanged.
    const std::pair<const char*, std::string> cases[] = {
        { "textcursor object=7 paragraph=2 index=5", base },
        { "textcursor object=7 paragraph=2 index=5 anchorparagraph=1 anchorindex=0",
          base + "&anchorparagraph=1&anchorindex=0" },
        { "textcursor object=7 paragraph=2 index=5 anchorindex=3 x=1 anchorparagraph=1",
          base + "&anchorparagraph=1&anchorindex=3" },
        { "textcursor object=7 paragraph=2 index=5 anchorparagraph=1", base },
        { "textcursor object=7 paragraph=2 index=5 anchorparagraph=-1 anchorindex=0", base },
        { "textcursor object=7 paragraph=2 index=5 anchorparagraph=x anchorindex=0 anchorparagraph=4",
          base + "&anchorparagraph=4&anchorindex=0" },
        { "textcursor object=18446744073709551615 paragraph=0 index=0",
          ".uno:SetTextCursor?object=18446744073709551615&paragraph=0&index=0" },
    };
    for (const auto& [line, command] : cases)
    {
        ViewFixture f;
        EXPECT_TRUE(f.session->setTextCursor(SessionFixture::tokens(line))) << line;
        // Two blanks before false, because the empty arguments of the command sit between them in
        // the log.
        const std::vector<std::string> expected = { "switchToView 4", "postUnoCommand " + command + "  false" };
        EXPECT_EQ(expected, f.calls()) << line;
    }
}

TEST(ChildSessionViewRequestsTest, FunctionCompletionPassesTheName)
{
    ViewFixture f;
    EXPECT_TRUE(f.session->completeFunction(SessionFixture::tokens("completefunction name=SUM")));
    EXPECT_EQ((std::vector<std::string>{ "switchToView 4", "completeFormulaFunction SUM" }), f.calls());
}

TEST(ChildSessionViewRequestsTest, MalformedLinesGetTheSyntaxErrorOfTheirKeyword)
{
    // The three leading textcursor values must come in fixed order and be non-negative, so index
    // before paragraph is refused although anchor halves may be swapped. Surplus tokens are
    // refused for shape selection and completion, which take exactly two tokens.
    const std::pair<const char*, const char*> cases[] = {
        { "rendershapeselection mimetype=image/png", "error: cmd=rendershapeselection kind=syntax" },
        { "rendershapeselection", "error: cmd=rendershapeselection kind=syntax" },
        { "rendershapeselection mimetype=image/svg+xml x", "error: cmd=rendershapeselection kind=syntax" },
        { "textcursor object=7 paragraph=-1 index=5", "error: cmd=textcursor kind=syntax" },
        { "textcursor object=7 paragraph=1 index=-5", "error: cmd=textcursor kind=syntax" },
        { "textcursor object=x paragraph=1 index=5", "error: cmd=textcursor kind=syntax" },
        { "textcursor object=7 index=5 paragraph=1", "error: cmd=textcursor kind=syntax" },
        { "textcursor object=7 paragraph=1", "error: cmd=textcursor kind=syntax" },
        { "completefunction name=", "error: cmd=completefunction kind=syntax" },
        { "completefunction", "error: cmd=completefunction kind=syntax" },
        { "completefunction name=SUM x", "error: cmd=completefunction kind=syntax" },
        { "completefunction label=SUM", "error: cmd=completefunction kind=syntax" },
    };
    for (const auto& [line, error] : cases)
    {
        ViewFixture f;
        const StringVector tokens = SessionFixture::tokens(line);
        const std::string keyword = tokens[0];
        // Anything but the first two keywords falls through to completeFunction, so a row for
        // another handler needs its own branch.
        const bool result = keyword == "rendershapeselection" ? f.session->renderShapeSelection(tokens)
                            : keyword == "textcursor"         ? f.session->setTextCursor(tokens)
                                                              : f.session->completeFunction(tokens);
        EXPECT_FALSE(result) << line;
        // Parsing fails before the view switch, so a refused line leaves the core untouched.
        EXPECT_TRUE(f.calls().empty()) << line;
        EXPECT_EQ(std::vector<std::string>{ error }, f.texts()) << line;
    }
}

TEST(ChildSessionViewRequestsTest, DispatcherRoutesEachKeyword)
{
    ViewFixture f;
    // All three lines go to one session, so the counts of one below also show that no line reached
    // a second handler.
    for (const char* line : { "windowcommand 3 close", "textcursor object=1 paragraph=0 index=2",
                              "completefunction name=AVERAGE" })
    {
        const std::string message(line);
        f.session->handleMessage(std::vector<char>(message.begin(), message.end()));
    }
    EXPECT_EQ(1u, f.callsOf("postWindowAction").size());
    EXPECT_EQ(1u, f.callsOf("postUnoCommand").size());
    EXPECT_EQ(1u, f.callsOf("completeFormulaFunction").size());
}
