/*
 * Drives the accessibility calls of a session and compares what reaches the editing core with what
 * reaches the client. Each test builds its own fixture, calls the session directly, then reads the
 * core calls through calls() and the client messages through take() or texts(). Setting the state
 * names the view in the call itself, while the queries and the caret command first switch to the
 * session's view.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/test/SessionFixture.hpp"

namespace
{
// The one reply expected for each malformed caret command, whatever is wrong with it.
const std::string Syntax = "error: cmd=seta11ycaretincell kind=syntax";

struct A11yFixture : SessionFixture
{
    A11yFixture()
        : SessionFixture("notes.odt", "First paragraph\nSecond one\n")
    {
    }
};
} // namespace

// The view id 3 travels as an argument, so the expected calls contain no switchToView, and the
// client is told nothing.
TEST(ChildSessionAccessibilityTest, StateIsSetForTheViewWithoutMakingItCurrent)
{
    A11yFixture f;
    f.session->viewId = 3;
    EXPECT_TRUE(f.session->setAccessibilityState(true));
    EXPECT_TRUE(f.session->accessibilityState());
    EXPECT_TRUE(f.session->setAccessibilityState(false));
    EXPECT_FALSE(f.session->accessibilityState());
    EXPECT_TRUE(f.session->notifyFirstTileSent());
    EXPECT_EQ((std::vector<std::string>{ "setA11yEnabled 3 true", "setA11yEnabled 3 false", "notifyFirstTile 3" }),
              f.calls());
    EXPECT_TRUE(f.texts().empty());
}

TEST(ChildSessionAccessibilityTest, FocusedParagraphAndCaretAreReportedFromTheView)
{
    A11yFixture f;
    EXPECT_TRUE(f.session->getA11yFocusedParagraph());
    EXPECT_TRUE(f.session->getA11yCaretPosition());
    EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "a11yFocusedParagraph", "switchToView 0",
                                         "a11yCaretPosition" }),
              f.calls());
    EXPECT_EQ((std::vector<std::string>{ "a11yfocusedparagraph: First paragraph", "a11ycaretposition: 0" }),
              f.take());
}

// Digits are read up to the first other character, so "2x" is 2, and a leading sign is accepted. A
// nonzero end means true, even -7, while "00" is false.
TEST(ChildSessionAccessibilityTest, CaretInCellReadsLenientIntegers)
{
    struct Case
    {
        const char* line;
        const char* call;
    };
    for (const Case& c : { Case{ "seta11ycaretincell row=2 col=3 end=1", "setA11yCaretInCell 2 3 true" },
                           Case{ "seta11ycaretincell row=2 col=3 end=0", "setA11yCaretInCell 2 3 false" },
                           Case{ "seta11ycaretincell row=2x col=3 end=-7", "setA11yCaretInCell 2 3 true" },
                           Case{ "seta11ycaretincell row=-1 col=+4 end=00", "setA11yCaretInCell -1 4 false" } })
    {
        A11yFixture f;
        EXPECT_TRUE(f.session->setA11yCaretInCell(f.tokens(c.line))) << c.line;
        EXPECT_EQ((std::vector<std::string>{ "switchToView 0", c.call }), f.calls()) << c.line;
        EXPECT_TRUE(f.texts().empty()) << c.line;
    }
}

// Covers a missing or extra argument, an empty or non-numeric value, swapped names, wrong case,
// and 9999999999, which does not fit a 32-bit int. The command is refused before the view is
// switched, so the core sees no call.
TEST(ChildSessionAccessibilityTest, MalformedCaretInCellReachesNothing)
{
    for (const char* line : { "seta11ycaretincell row=2 col=3", "seta11ycaretincell row= col=3 end=1",
                              "seta11ycaretincell col=3 row=2 end=1", "seta11ycaretincell row=2 col=3 end=1 extra=0",
                              "seta11ycaretincell row=x col=3 end=1", "seta11ycaretincell row=2 col=3 end=9999999999",
                              "seta11ycaretincell Row=2 col=3 end=1" })
    {
        A11yFixture f;
        EXPECT_FALSE(f.session->setA11yCaretInCell(f.tokens(line))) << line;
        EXPECT_EQ(std::vector<std::string>{ Syntax }, f.take()) << line;
        EXPECT_TRUE(f.calls().empty()) << line;
    }
}
