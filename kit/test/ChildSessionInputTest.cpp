/*
 * Tests how a ChildSession passes keyboard input, composed text and text deletion on to the core.
 * InputFixture gives the session view 3 over a loaded document, and tables pair a message line
 * with the core calls it must cause. Accepted lines switch to that view first and send no reply,
 * while malformed ones answer with a syntax error and make no core call, not even the switch. Some
 * key codes are accepted but dropped, and a broken escape in the text throws.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
using Target = ChildSession::QvkEventTargetEnum;

// Used for both tables. In the accepted one an empty list of calls means the event was dropped
// with success, in the rejected one it means a refusal.
struct KeyCase
{
    Target target;
    const char* line;
    std::vector<std::string> calls; // empty: refused or dropped
};

// The type becomes a number, 0 for input and 1 for up, and quotes around it are ignored. Numbers
// are read from their start, so "+65abc" gives 65, and a negative key is allowed. A dropped key
// code makes no call at all, whereas a window key with both codes zero still switches the view and
// then sends nothing.
const KeyCase AcceptedKeys[] = {
    { Target::Document, "key type=input char=97 key=0", { "switchToView 3", "sendKeyInput 0 97 0" } },
    { Target::Document, "key type=up char=0 key=1280 sequence=17", { "switchToView 3", "sendKeyInput 1 0 1280" } },
    { Target::Document, "key type='up' char=+65abc key=-1", { "switchToView 3", "sendKeyInput 1 65 -1" } },
    // Only the key code is dropped, never the character code.
    { Target::Document, "key type=input char=8726 key=0", { "switchToView 3", "sendKeyInput 0 8726 0" } },
    { Target::Document, "key type=input char=0 key=8726", {} },
    { Target::Document, "key type=input char=0 key=9474 sequence=2", {} },
    { Target::Window, "windowkey id=0 type=input char=0 key=0", { "switchToView 3" } },
    { Target::Window, "windowkey id=12 type=up char=0 key=1024", { "switchToView 3", "sendWindowKeyInput 12 1 0 1024" } },
    { Target::Window, "windowkey id=12 type=input char=9 key=0 sequence=1",
      { "switchToView 3", "sendWindowKeyInput 12 0 9 0" } },
    { Target::Window, "windowkey id=12 type=input char=0 key=9474", {} },
};

// The attributes must come in the order type, char, key, with an optional sequence and nothing
// behind it. A missing, empty or overflowing number is refused too.
const KeyCase RejectedKeys[] = {
    { Target::Document, "key type=input char=0 key=1280 sequence=17 x", {} },
    { Target::Document, "key type=input char=0 key=1280 foo=1", {} },
    { Target::Document, "key type=down char=0 key=0", {} },
    { Target::Document, "key type=input char=0", {} },
    { Target::Document, "key char=0 type=input key=0", {} },
    { Target::Document, "key type=input char= key=0", {} },
    { Target::Document, "key type=input char=x key=0", {} },
    { Target::Document, "key type=input char=0 key=99999999999", {} },
    { Target::Document, "key type=input char=0 key=8726 extra", {} }, // refused before the drop
    { Target::Window, "windowkey id=3 type=input char=0", {} },
    { Target::Window, "windowkey id=3 type=input char=0 key=0 sequence=1 x", {} },
    { Target::Window, "windowkey id=3 kind=input char=0 key=0", {} },
};

/// A session of view 3 over a loaded text document.
struct InputFixture : SessionFixture
{
    InputFixture()
        : SessionFixture("a.odt", "hello\n")
    {
        // A view other than 0 makes "switchToView 3" in the expected calls prove that the
        // session's own view is used.
        session->viewId = 3;
    }
};
} // namespace

TEST(ChildSessionInputTest, KeyEventsReachTheCoreOrAreDroppedByKeyCode)
{
    for (const KeyCase& c : AcceptedKeys)
    {
        InputFixture f;
        EXPECT_TRUE(f.session->keyEvent(SessionFixture::tokens(c.line), c.target)) << c.line;
        // Compares the whole list, so the order counts: the view must be switched before the key
        // is sent, or the key would go to whichever view was active.
        EXPECT_EQ(c.calls, f.calls()) << c.line;
        EXPECT_TRUE(f.texts().empty()) << c.line;
    }
}

TEST(ChildSessionInputTest, MalformedKeyEventsGetTheSyntaxError)
{
    for (const KeyCase& c : RejectedKeys)
    {
        InputFixture f;
        const StringVector tokens = SessionFixture::tokens(c.line);
        EXPECT_FALSE(f.session->keyEvent(tokens, c.target)) << c.line;
        // The parsing has to be finished before the view is switched, since a refused line may
        // leave no trace in the core.
        EXPECT_TRUE(f.calls().empty()) << c.line;
        // The error repeats the line's own keyword, so the same handler answers "cmd=key" or
        // "cmd=windowkey".
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=" + tokens[0] + " kind=syntax" }, f.texts()) << c.line;
    }
}

TEST(ChildSessionInputTest, WindowKeyWithoutAValidIdIsLoggedAndRefused)
{
    // The id is checked apart from the other attributes, and its absence gets a log line of its
    // own besides the reply. The bare keyword must take this path too and not read past the
    // tokens.
    for (const char* line : { "windowkey type=input char=0 key=0", "windowkey", "windowkey id=x type=up char=0 key=0" })
    {
        LogCapture capture("error");
        InputFixture f;
        EXPECT_FALSE(f.session->keyEvent(SessionFixture::tokens(line), Target::Window)) << line;
        EXPECT_TRUE(capture.contains("Window key event expects a valid id= attribute")) << line;
        EXPECT_TRUE(capture.contains("error: cmd=windowkey kind=syntax")) << line;
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=windowkey kind=syntax" }, f.texts()) << line;
        EXPECT_TRUE(f.calls().empty()) << line;
    }
}

TEST(ChildSessionInputTest, TextInputIsDecodedAndSentAsComposedThenCommitted)
{
    const struct
    {
        const char* line;
        const char* window;
        const char* text;
    } cases[] = {
        { "textinput id=0 text=h%C3%A9", "0", "h\xC3\xA9" },
        { "textinput id=0 text=a+b", "0", "a+b" },
        { "textinput id=0 text=", "0", "" },
        { "textinput id=7 text=x%20y ignored tokens", "7", "x y" },
    };
    for (const auto& c : cases)
    {
        InputFixture f;
        EXPECT_TRUE(f.session->extTextInputEvent(SessionFixture::tokens(c.line))) << c.line;
        // The same text goes out twice, first with type 0 as composed text and then with type 2 to
        // commit it. Both calls carry the window id.
        const std::vector<std::vector<std::string>> expected = { { c.window, "0", c.text }, { c.window, "2", c.text } };
        EXPECT_EQ(expected, f.callsOf("sendWindowTextInput")) << c.line;
        EXPECT_EQ("switchToView 3", f.calls().front()) << c.line;
        EXPECT_TRUE(f.texts().empty()) << c.line;
    }

    InputFixture f;
    f.session->extTextInputEvent(SessionFixture::tokens("textinput id=0 text=h%C3%A9"));
    // Despite the two calls the text appears once in the document, in front of "hello".
    EXPECT_EQ("h\xC3\xA9hello\n", f.core->documentText(f.docs.document.get())) << "the committed text is typed";
}

TEST(ChildSessionInputTest, MalformedTextInputGetsTheSyntaxError)
{
    // The id must come first and must not be negative, and "text=" has to be present even though
    // its value may be empty.
    for (const char* line : { "textinput id=-1 text=x", "textinput id=0", "textinput text=x id=0",
                              "textinput id=0 txt=x", "textinput id= text=x", "textinput" })
    {
        InputFixture f;
        EXPECT_FALSE(f.session->extTextInputEvent(SessionFixture::tokens(line))) << line;
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=textinput kind=syntax" }, f.texts()) << line;
        EXPECT_TRUE(f.calls().empty()) << line;
    }
}

TEST(ChildSessionInputTest, MalformedEscapeReachesNeitherCoreNorClient)
{
    InputFixture f;
    // The escape "%4" lacks its second digit. Decoding comes before the view switch, so the
    // exception leaves the core untouched.
    EXPECT_THROW(f.session->extTextInputEvent(SessionFixture::tokens("textinput id=0 text=%4")), Poco::SyntaxException);
    EXPECT_TRUE(f.calls().empty());

    // Through the session's entry the failure is only logged.
    LogCapture capture("error");
    // Set by hand for the route through handleMessage; the direct call above got as far as
    // decoding without it.
    f.session->isDocLoaded = true;
    const std::string line = "textinput id=0 text=%4";
    f.session->handleMessage(std::vector<char>(line.begin(), line.end()));
    EXPECT_TRUE(f.texts().empty());
    // Looks for this one call instead of demanding an empty list, as the session's entry is not
    // tested here for what else it asks of the core.
    EXPECT_TRUE(f.callsOf("sendWindowTextInput").empty());
    EXPECT_FALSE(capture.lines().empty());
}

TEST(ChildSessionInputTest, HandlersNeedALoadedDocument)
{
    // A fixture without a document. The three lines are well formed, so the exception can come
    // from nothing but the missing document.
    SessionFixture f;
    EXPECT_THROW(f.session->keyEvent(SessionFixture::tokens("key type=input char=97 key=0"), Target::Document),
                 std::runtime_error);
    EXPECT_THROW(f.session->extTextInputEvent(SessionFixture::tokens("textinput id=0 text=a")), std::runtime_error);
    EXPECT_THROW(f.session->removeTextContext(SessionFixture::tokens("removetextcontext id=0 before=1 after=0")),
                 std::runtime_error);
    EXPECT_TRUE(f.texts().empty());
}

TEST(ChildSessionInputTest, RemoveTextContextPassesItsValuesOn)
{
    const struct
    {
        const char* line;
        std::vector<std::string> call; // empty: refused
    } cases[] = {
        { "removetextcontext id=0 before=-2 after=0", { "0", "-2", "0" } },
        { "removetextcontext id=3 before=1 after=2 extra", { "3", "1", "2" } },
        { "removetextcontext id=0 before=1x after=+4", { "0", "1", "4" } },
        { "removetextcontext id=-1 before=1 after=0", {} },
        { "removetextcontext id=0 before=1", {} },
        { "removetextcontext id=0 after=1 before=0", {} },
        { "removetextcontext id=0 before= after=0", {} },
    };
    for (const auto& c : cases)
    {
        InputFixture f;
        // The table has no result column: an empty expected call stands for a refusal and selects
        // the checks below.
        const bool accepted = !c.call.empty();
        EXPECT_EQ(accepted, f.session->removeTextContext(SessionFixture::tokens(c.line))) << c.line;
        if (accepted)
        {
            EXPECT_EQ((std::vector<std::vector<std::string>>{ c.call }), f.callsOf("deleteTextAround")) << c.line;
            EXPECT_EQ("switchToView 3", f.calls().front()) << c.line;
            EXPECT_TRUE(f.texts().empty()) << c.line;
        }
        else
        {
            EXPECT_TRUE(f.calls().empty()) << c.line;
            EXPECT_EQ(std::vector<std::string>{ "error: cmd=removetextcontext kind=syntax" }, f.texts()) << c.line;
        }
    }
}
