/*
 * Feeds selection command lines to a child session and checks which core call each one becomes, or
 * how it is refused. Two tables drive most of this: accepted lines are paired with the expected
 * call, and refused lines must produce a syntax error and leave the core untouched. Most tests
 * call the handler methods directly, and one goes through the message dispatcher. Each table row
 * gets a fresh session, so recorded calls and replies cannot leak from one row to the next.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
using Target = ChildSession::QvkEventTargetEnum;

struct SelectionCase
{
    const char* line;
    Target target = Target::Document;
    // The core call in its recorded form, the name followed by the arguments.
    std::string call; // "": refused
};

bool handle(ChildSession& session, const SelectionCase& c)
{
    const StringVector tokens = SessionFixture::tokens(c.line);
    const std::string keyword = tokens[0];
    if (keyword == "selecttext" || keyword == "windowselecttext")
        return session.selectText(tokens, c.target);
    if (keyword == "selectgraphic")
        return session.selectGraphic(tokens);
    if (keyword == "inplaceobjectarea")
        return session.setInPlaceObjectArea(tokens);
    return session.resetSelection(tokens);
}

/// A session of view 2 over a loaded text document.
struct SelectionFixture : SessionFixture
{
    SelectionFixture()
        : SessionFixture("a.odt", "hello world\n")
    {
        // A number other than 0 shows that the view switch uses the session's own view.
        session->viewId = 2;
    }
};

// The type words map to numbers: start is 0, end is 1 and reset is 2. Values may stand in single
// quotes, and a number is read up to the first character that does not fit, so x=12abc gives 12
// and y=+4 gives 4.
const SelectionCase Accepted[] = {
    { "selecttext type=start x=100 y=200", Target::Document, "selectTextAt 0 100 200" },
    { "selecttext type=end x=12abc y=5", Target::Document, "selectTextAt 1 12 5" },
    { "selecttext type='reset' x=-3 y=+4", Target::Document, "selectTextAt 2 -3 4" },
    { "windowselecttext id=7 swap=true x=1 y=2", Target::Window, "setWindowTextSelection 7 true 1 2" },
    { "windowselecttext id=7 swap=false x=-1 y=0", Target::Window, "setWindowTextSelection 7 false -1 0" },
    { "selectgraphic type=start x=10 y=20", Target::Document, "selectGraphicAt 0 10 20" },
    { "selectgraphic type=end x=-10 y=20", Target::Document, "selectGraphicAt 1 -10 20" },
    { "inplaceobjectarea x=-5 y=6 width=7 height=8", Target::Document, "setInPlaceObjectArea -5 6 7 8" },
    { "resetselection", Target::Document, "clearSelection" },
};

// Parameters must come in a fixed order and an exact number, so swapping x and y or adding z is
// refused. A number needs at least one digit and must fit an int, which 99999999999 does not. An
// area needs a width and height above zero, and reset is a type for text but not for graphics.
const char* const Refused[] = {
    "selecttext type=middle x=1 y=2",
    "selecttext type=start x=100",
    "selecttext type=start x=100 y=200 z=1",
    "selecttext type=start y=1 x=2",
    "selecttext type=start x= y=2",
    "selecttext type=start x=abc y=2",
    "selecttext type=start x=1 y=99999999999",
    "selectgraphic type=reset x=1 y=2",
    "selectgraphic type=start x=1",
    "selectgraphic type=start x=1 y=2 z=3",
    "inplaceobjectarea x=0 y=0 width=0 height=10",
    "inplaceobjectarea x=0 y=0 width=10 height=-1",
    "inplaceobjectarea x=0 y=0 width=10",
    "inplaceobjectarea x=0 y=0 height=10 width=10",
    "resetselection extra",
};
} // namespace

TEST(ChildSessionSelectionTest, WellFormedLinesReachTheCoreInTheSessionView)
{
    for (const SelectionCase& c : Accepted)
    {
        SelectionFixture f;
        EXPECT_TRUE(handle(*f.session, c)) << c.line;
        // The switch must come first, so that the selection applies to this session's view.
        const std::vector<std::string> expected = { "switchToView 2", c.call };
        EXPECT_EQ(expected, f.calls()) << c.line;
        EXPECT_TRUE(f.texts().empty()) << c.line;
    }
}

TEST(ChildSessionSelectionTest, MalformedLinesGetTheirSyntaxError)
{
    for (const char* line : Refused)
    {
        SelectionFixture f;
        EXPECT_FALSE(handle(*f.session, SelectionCase{ line, Target::Document, "" })) << line;
        EXPECT_TRUE(f.calls().empty()) << line;
        // The error names the command that failed, so the expected text is built from the line's
        // own keyword.
        const std::string keyword = SessionFixture::tokens(line)[0];
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=" + keyword + " kind=syntax" }, f.texts()) << line;
    }
}

// Unlike the other commands, a malformed windowselecttext sends the client nothing, and the error
// text appears in the log instead. The swap value is case sensitive, so TRUE is refused.
TEST(ChildSessionSelectionTest, MalformedWindowSelectionIsOnlyLogged)
{
    for (const char* line : { "windowselecttext id=7 swap=TRUE x=1 y=2", "windowselecttext id=7 swap=true x=1",
                              "windowselecttext id=x swap=true x=1 y=2", "windowselecttext swap=true id=7 x=1 y=2",
                              "windowselecttext id=7 swap=true x=1 y=2 z=3" })
    {
        SelectionFixture f;
        LogCapture capture("error");
        EXPECT_FALSE(f.session->selectText(SessionFixture::tokens(line), Target::Window)) << line;
        EXPECT_TRUE(f.calls().empty()) << line;
        EXPECT_TRUE(f.texts().empty()) << line;
        EXPECT_TRUE(capture.contains("error: cmd=windowselecttext kind=syntax")) << line;
    }
}

TEST(ChildSessionSelectionTest, DispatcherRoutesEachKeyword)
{
    // One session takes all the lines in turn, so the order of the calls is checked as well.
    SelectionFixture f;
    for (const char* line : { "selecttext type=start x=1 y=2", "windowselecttext id=3 swap=false x=4 y=5",
                              "selectgraphic type=end x=6 y=7", "inplaceobjectarea x=1 y=2 width=3 height=4",
                              "resetselection" })
    {
        const std::string message(line);
        f.session->handleMessage(std::vector<char>(message.begin(), message.end()));
    }
    const std::vector<std::string> expected = { "selectTextAt 0 1 2", "setWindowTextSelection 3 false 4 5",
                                                "selectGraphicAt 1 6 7", "setInPlaceObjectArea 1 2 3 4",
                                                "clearSelection" };
    // The view switches are filtered out, because this test is about routing and should not depend
    // on how often the session switches.
    std::vector<std::string> calls;
    for (const std::string& call : f.calls())
        if (call != "switchToView 2")
            calls.push_back(call);
    EXPECT_EQ(expected, calls);
}

TEST(ChildSessionSelectionTest, WithoutADocumentTheHandlerThrows)
{
    // The default fixture loads no document. The line itself is well formed, so the exception
    // comes from the missing document, and no syntax error is sent.
    SessionFixture f;
    EXPECT_THROW(f.session->resetSelection(SessionFixture::tokens("resetselection")), std::runtime_error);
    EXPECT_TRUE(f.texts().empty());
}
