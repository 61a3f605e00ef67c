/*
 * Feeds mouse, window mouse and gesture command lines to the session's handlers and compares the
 * core calls recorded by the fixture with the expected ones. Tables of PointerCase rows drive the
 * first two tests, and expectOutcome judges each row: either the listed calls happen in order, or
 * the client gets one syntax error and the core isn't touched. Each row gets its own fixture, so
 * records can't carry over. The remaining tests cover window events without a usable id, which are
 * also logged, and handlers called with no document loaded, where an exception comes out.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
using Target = ChildSession::QvkEventTargetEnum;

struct PointerCase
{
    // Selects the document or window form of a mouse event. gestureEvent takes no target, so the
    // value has no effect in the gesture table.
    Target target;
    const char* line;
    std::vector<std::string> calls; // empty: refused with the syntax error
};

// The core receives type, x, y, count, buttons and modifier, with the window id in front for
// windows. The type becomes 0 for buttondown, 1 for buttonup and 2 for move. Missing buttons count
// as 1 and a missing modifier as 0. Tokens are positional: modifier can't stand in the place of
// buttons, yet a word after modifier is ignored. "+8px" reads as 8, but an empty number or one too
// large for an int is refused.
const PointerCase MouseCases[] = {
    { Target::Document, "mouse type=buttondown x=100 y=200 count=1", { "switchToView 3", "sendMouseInput 0 100 200 1 1 0" } },
    { Target::Document, "mouse type=move x=5 y=6 count=0 buttons=0", { "switchToView 3", "sendMouseInput 2 5 6 0 0 0" } },
    { Target::Document, "mouse type=buttonup x=5 y=6 count=1 buttons=4 modifier=4096",
      { "switchToView 3", "sendMouseInput 1 5 6 1 4 4096" } },
    { Target::Document, "mouse type=move x=1 y=2 count=1 buttons=1 modifier=0 extra",
      { "switchToView 3", "sendMouseInput 2 1 2 1 1 0" } },
    { Target::Document, "mouse type=move x=-7 y=+8px count=2", { "switchToView 3", "sendMouseInput 2 -7 8 2 1 0" } },
    { Target::Window, "windowmouse id=0 type=move x=1 y=2 count=0", { "switchToView 3", "sendWindowMouseInput 0 2 1 2 0 1 0" } },
    { Target::Window, "windowmouse id=9 type=buttondown x=1 y=2 count=2 buttons=2 modifier=8192",
      { "switchToView 3", "sendWindowMouseInput 9 0 1 2 2 2 8192" } },
    { Target::Document, "mouse type=buttondown x=1 y=2 count=1 modifier=4096", {} },
    { Target::Document, "mouse type=buttondown x=1 y=2 count=1 buttons=1 extra", {} },
    { Target::Document, "mouse type=click x=1 y=2 count=1", {} },
    { Target::Document, "mouse type=move x=1 y=2", {} },
    { Target::Document, "mouse x=1 type=move y=2 count=1", {} },
    { Target::Document, "mouse type=move x= y=2 count=1", {} },
    { Target::Document, "mouse type=move x=1 y=2 count=99999999999", {} },
    { Target::Window, "windowmouse id=3 type=move x=1 y=2", {} },
    { Target::Window, "windowmouse id=3 type=move x=1 y=2 count=0 buttons=x", {} },
};

// The gesture type is passed on as text, so names such as "t1" are accepted. Field names and their
// order are fixed and the offset is required, but a word after it is ignored.
const PointerCase GestureCases[] = {
    { Target::Window, "windowgesture id=3 type=t1 x=10 y=20 offset=0", { "switchToView 3", "sendWindowGesture 3 t1 10 20 0" } },
    { Target::Window, "windowgesture id=0 type=panBegin x=-1 y=2 offset=-40 more",
      { "switchToView 3", "sendWindowGesture 0 panBegin -1 2 -40" } },
    { Target::Window, "windowgesture id=3 type=t1 x=10 y=20", {} },
    { Target::Window, "windowgesture id=x type=t1 x=10 y=20 offset=0", {} },
    { Target::Window, "windowgesture id=3 kind=t1 x=10 y=20 offset=0", {} },
    { Target::Window, "windowgesture id=3 type=t1 x=10 y=20 distance=0", {} },
};

struct PointerFixture : SessionFixture
{
    PointerFixture()
        : SessionFixture("a.odt", "hello\n")
    {
        // The expected "switchToView 3" comes from this value, which shows that the handler
        // switches to its own session's view.
        session->viewId = 3;
    }
};

// The handler has already run when this is entered, as its result is an argument, so f holds the
// records of that one call.
void expectOutcome(const PointerCase& c, bool accepted, PointerFixture& f)
{
    if (c.calls.empty())
    {
        EXPECT_FALSE(accepted) << c.line;
        EXPECT_TRUE(f.calls().empty()) << c.line;
        // The error names the command by the first word of the line, so one check serves all three
        // commands.
        const std::string command = SessionFixture::tokens(c.line)[0];
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=" + command + " kind=syntax" }, f.texts()) << c.line;
        return;
    }
    EXPECT_TRUE(accepted) << c.line;
    // Comparing the whole list also fixes the order: the view must be switched before the input is
    // sent.
    EXPECT_EQ(c.calls, f.calls()) << c.line;
    EXPECT_TRUE(f.texts().empty()) << c.line;
}
} // namespace

TEST(ChildSessionMouseTest, MouseEventsReachTheCoreOrGetTheSyntaxError)
{
    for (const PointerCase& c : MouseCases)
    {
        PointerFixture f;
        expectOutcome(c, f.session->mouseEvent(SessionFixture::tokens(c.line), c.target), f);
    }
}

TEST(ChildSessionMouseTest, GesturesReachTheCoreOrGetTheSyntaxError)
{
    for (const PointerCase& c : GestureCases)
    {
        PointerFixture f;
        expectOutcome(c, f.session->gestureEvent(SessionFixture::tokens(c.line)), f);
    }
}

TEST(ChildSessionMouseTest, WindowMouseWithoutIdIsLoggedAndRefused)
{
    // The first line is complete except for its id, so the id alone is enough to refuse it.
    for (const char* line : { "windowmouse type=move x=1 y=2 count=0 buttons=1", "windowmouse", "windowmouse id=q" })
    {
        PointerFixture f;
        LogCapture capture("error");
        EXPECT_FALSE(f.session->mouseEvent(SessionFixture::tokens(line), Target::Window)) << line;
        EXPECT_TRUE(capture.contains("Window mouse event expects a valid id= attribute")) << line;
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=windowmouse kind=syntax" }, f.texts()) << line;
        EXPECT_TRUE(f.calls().empty()) << line;
    }
}

TEST(ChildSessionMouseTest, WithoutDocumentTheErrorLeavesTheHandler)
{
    // No document is loaded in this fixture. Both lines are well formed, so the exception can't
    // stem from their syntax, and the handlers send the client nothing before it leaves them.
    SessionFixture f;
    EXPECT_THROW(f.session->mouseEvent(SessionFixture::tokens("mouse type=move x=1 y=2 count=0"), Target::Document),
                 std::runtime_error);
    EXPECT_THROW(f.session->gestureEvent(SessionFixture::tokens("windowgesture id=1 type=t x=1 y=2 offset=0")),
                 std::runtime_error);
    EXPECT_TRUE(f.texts().empty());
}
