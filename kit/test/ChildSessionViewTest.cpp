// Zoom, visible area, outline state and mouse pointer handlers against the
// stand-in core's call log.

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/test/SessionFixture.hpp"

namespace
{
using Calls = std::vector<std::string>;

// One client line with its outcome; an accepted row must list the view switch too, as check
// compares the whole call log.
struct Case
{
    std::string line;
    Calls calls; ///< empty: the line is refused
};

// Derives from testing::Test because TEST_F requires it, and from SessionFixture so that tests
// reach the session and its logs as their own members. The rows of a table share one session, so
// state set by one row is still there in the next.
class ViewHandlerTest : public testing::Test, protected SessionFixture
{
protected:
    ViewHandlerTest() { load("sheet.ods", "a\n\f\nb"); }

    // Runs one row through a ChildSession member function. An accepted row must return true, make
    // exactly the listed calls and send nothing; a refused row must return false, send just the
    // given error and make no call.
    template <typename Handler> void check(Handler handler, const Case& c, const std::string& error)
    {
        // Without this the calls and replies of the previous row would be compared again.
        clear();
        // The plain pointer is needed because standard smart pointers do not overload the ->*
        // operator.
        const bool result = (session.get()->*handler)(tokens(c.line));
        if (c.calls.empty())
        {
            EXPECT_FALSE(result) << c.line;
            EXPECT_EQ(Calls{ error }, sent()) << c.line;
            EXPECT_TRUE(calls().empty()) << c.line;
        }
        else
        {
            EXPECT_TRUE(result) << c.line;
            EXPECT_EQ(c.calls, calls()) << c.line;
            EXPECT_TRUE(sent().empty()) << c.line;
        }
    }
};

// Five tokens, the shortest accepted form; rows append options to it and expect Zoomed as the core
// call.
const std::string Zoom = "clientzoom tilepixelwidth=256 tilepixelheight=128 tiletwipwidth=3840 tiletwipheight=1920";
const std::string Zoomed = "applyClientZoom 256 128 3840 1920";
} // namespace

TEST_F(ViewHandlerTest, ClientZoomSetsTheViewOptionsOnlyWithBothOfSevenTokens)
{
    // Options count only when there are exactly seven tokens and both names match. With six, eight
    // or a wrong name the zoom still applies and both options are dropped, even a valid dpiscale.
    // Empty values are passed on as they are. Numbers may be negative or end in letters, so 7px
    // gives 7, but a value without digits refuses the line, as does a wrong order.
    const std::vector<Case> cases = {
        { Zoom, { "switchToView 0", Zoomed } },
        { Zoom + " dpiscale=1.5 zoompercent=150",
          { "switchToView 0", Zoomed, "setViewOptionValue dpiscale 1.5", "setViewOptionValue zoom 150" } },
        { Zoom + " dpiscale= zoompercent=", { "switchToView 0", Zoomed, "setViewOptionValue dpiscale ",
                                               "setViewOptionValue zoom " } },
        { Zoom + " anything", { "switchToView 0", Zoomed } },
        { Zoom + " dpiscale=1.5", { "switchToView 0", Zoomed } },
        { Zoom + " dpiscale=1.5 zoom=150", { "switchToView 0", Zoomed } },
        { Zoom + " dpiscale=1.5 zoompercent=150 extra", { "switchToView 0", Zoomed } },
        { "clientzoom tilepixelwidth=-1 tilepixelheight=0 tiletwipwidth=7px tiletwipheight=+3",
          { "switchToView 0", "applyClientZoom -1 0 7 3" } },
        { "clientzoom tilepixelheight=128 tilepixelwidth=256 tiletwipwidth=3840 tiletwipheight=1920", {} },
        { "clientzoom tilepixelwidth=256 tilepixelheight=128 tiletwipwidth=3840", {} },
        { "clientzoom tilepixelwidth=256 tilepixelheight=128 tiletwipwidth=x tiletwipheight=1920", {} },
    };
    for (const Case& c : cases)
        check(&ChildSession::clientZoom, c, "error: cmd=clientzoom kind=syntax");
}

TEST_F(ViewHandlerTest, ClientVisibleAreaTakesFiveOrSevenTokens)
{
    // The two extra tokens are accepted whatever they say and change nothing. Six tokens are
    // refused here, while clientzoom takes six.
    const std::vector<Case> cases = {
        { "clientvisiblearea x=10 y=20 width=300 height=400", { "switchToView 0", "applyClientVisibleArea 10 20 300 400" } },
        { "clientvisiblearea x=10 y=20 width=300 height=400 a b",
          { "switchToView 0", "applyClientVisibleArea 10 20 300 400" } },
        { "clientvisiblearea x=10 y=20 width=300 height=400 a", {} },
        { "clientvisiblearea x=10 y=20 width=300", {} },
        { "clientvisiblearea y=20 x=10 width=300 height=400", {} },
        { "clientvisiblearea x=10 y=20 width=300 height=400 a b c", {} },
    };
    for (const Case& c : cases)
        check(&ChildSession::setClientVisibleArea, c, "error: cmd=clientvisiblearea kind=syntax");
}

TEST_F(ViewHandlerTest, VisibleAreaIsKeptAsCorners)
{
    EXPECT_TRUE(session->setClientVisibleArea(tokens("clientvisiblearea x=10 y=20 width=300 height=400")));
    // Stored as left, top, right, bottom: 10 + 300 = 310 and 20 + 400 = 420.
    EXPECT_EQ((Util::Rectangle{ 10, 20, 310, 420 }), session->clientVisibleArea);

    EXPECT_TRUE(session->setClientVisibleArea(tokens("clientvisiblearea x=100 y=20 width=-300 height=0")));
    // Negative and zero extents are neither refused nor reordered: 100 - 300 puts the right edge
    // at -200, left of the left edge.
    EXPECT_EQ((Util::Rectangle{ 100, 20, -200, 20 }), session->clientVisibleArea);

    EXPECT_TRUE(session->setClientVisibleArea(tokens("clientvisiblearea x=2147483647 y=0 width=1 height=1")));
    EXPECT_EQ((Util::Rectangle{ INT_MAX, 0, INT_MIN, 1 }), session->clientVisibleArea) << "32-bit arithmetic";

    const Util::Rectangle kept = session->clientVisibleArea;
    // One token short, so the line is refused and the stored rectangle must stay as it was.
    EXPECT_FALSE(session->setClientVisibleArea(tokens("clientvisiblearea x=1 y=2 width=3")));
    EXPECT_EQ(kept, session->clientVisibleArea);
}

TEST_F(ViewHandlerTest, OutlineStateNeedsExactWords)
{
    // Column and hidden become true, row and visible become false. Words are case-sensitive and
    // exactly five tokens are needed. A negative index passes through unchanged, but a level
    // without digits refuses the line rather than counting as 0.
    const std::vector<Case> cases = {
        { "outlinestate type=column level=1 index=3 state=hidden", { "switchToView 0", "applyOutlineState true 1 3 true" } },
        { "outlinestate type=row level=0 index=-2 state=visible", { "switchToView 0", "applyOutlineState false 0 -2 false" } },
        { "outlinestate type=Row level=0 index=2 state=visible", {} },
        { "outlinestate type=row level=0 index=2 state=shown", {} },
        { "outlinestate type=row level=x index=2 state=visible", {} },
        { "outlinestate type=row level=0 index=2", {} },
        { "outlinestate type=row level=0 index=2 state=visible more", {} },
    };
    for (const Case& c : cases)
        check(&ChildSession::outlineState, c, "error: cmd=outlinestate kind=syntax");
}

TEST_F(ViewHandlerTest, ReportMousePointerTurnsTheOptionOnOrOff)
{
    // The words true and false are translated to on and off for the core; other spellings such as
    // 1 or TRUE are refused rather than read as false.
    const std::vector<Case> cases = {
        { "reportmousepointer wanted=true", { "switchToView 0", "setViewOptionValue mousepointer on" } },
        { "reportmousepointer wanted=false", { "switchToView 0", "setViewOptionValue mousepointer off" } },
        { "reportmousepointer wanted=1", {} },
        { "reportmousepointer wanted=TRUE", {} },
        { "reportmousepointer", {} },
        { "reportmousepointer wanted=true again", {} },
    };
    for (const Case& c : cases)
        check(&ChildSession::reportMousePointer, c, "error: cmd=reportmousepointer kind=syntax");
}

TEST_F(ViewHandlerTest, HandlersWorkInTheSessionsOwnView)
{
    // The core picks the id, so the expected switch is built from it instead of a fixed number.
    const int other = docs.document->addViewWithOptions("");
    session->viewId = other;
    // Removes whatever adding the view recorded, leaving the handler's own two calls.
    clear();
    EXPECT_TRUE(session->reportMousePointer(tokens("reportmousepointer wanted=true")));
    EXPECT_EQ((Calls{ "switchToView " + std::to_string(other), "setViewOptionValue mousepointer on" }), calls());
}
