/*
 * Checks how a session forwards dialog events and how it unlocks a document with a password to
 * modify. The tests call the session's handlers directly with tokenised lines, then compare three
 * things: the handler's result, the replies in texts(), and the ordered list of core calls in
 * calls(). Canned command values set on the core choose the branch an unlock takes. Because the
 * call lists are compared whole, an added, dropped or reordered core call fails a test.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
// Used both as the key for canned replies and in the expected call text, so the two cannot drift
// apart.
const std::string Verify = ".uno:VerifyPasswordToModify?password=";
const std::string Has = ".uno:HasPasswordToModify";

struct PasswordFixture : SessionFixture
{
    PasswordFixture()
        : SessionFixture("locked.odt", std::string(StandInPasswordToModifyLine) + "secret\nText\n")
    {
        // The document side keeps its own flag beside the password line in the file; tests change
        // either one separately.
        docs.passwordToModify = true;
    }

    bool edit(const std::string& line) { return session->editWithPassword(tokens(line)); }
};
} // namespace

TEST(ChildSessionDialogTest, EventsGoToTheDocumentOnceLoadedElseToTheOffice)
{
    SessionFixture f("drawing.odg", "Shapes\n");
    f.session->viewId = 0;
    // The blank inside the JSON splits it into two tokens, so the expected call also proves that
    // the payload is joined again unchanged.
    const std::string line = "dialogevent 5 {\"id\":\"ok\", \"cmd\":\"click\"}";
    EXPECT_TRUE(f.session->dialogEvent(SessionFixture::tokens(line)));
    EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "postDialogEvent 5 {\"id\":\"ok\", \"cmd\":\"click\"}" }),
              f.calls());

    f.core->clearCalls();
    f.session->isDocLoaded = false;
    // The id is 2^64 - 1, the largest that fits in 64 bits; the trailing x is dropped, not
    // refused. Without a loaded document there is no view switch.
    EXPECT_TRUE(f.session->dialogEvent(SessionFixture::tokens("dialogevent 18446744073709551615x {}")));
    EXPECT_EQ((std::vector<std::string>{ "postOfficeDialogEvent 18446744073709551615 {}" }), f.calls());
    EXPECT_TRUE(f.docs.frames.empty());
}

TEST(ChildSessionDialogTest, BadWindowIdsAndMissingArgumentsAreSyntaxErrors)
{
    // A missing payload, a non-number, either sign and 2^64, one past the largest id, must all
    // fail before the core is called.
    for (const char* line : { "dialogevent 5", "dialogevent abc {}", "dialogevent -5 {}", "dialogevent +5 {}",
                              "dialogevent 18446744073709551616 {}" })
    {
        SessionFixture f("drawing.odg", "Shapes\n");
        EXPECT_FALSE(f.session->dialogEvent(SessionFixture::tokens(line))) << line;
        EXPECT_TRUE(f.calls().empty()) << line;
        EXPECT_EQ(std::vector<std::string>{ "error: cmd=dialogevent kind=syntax" }, f.texts()) << line;
    }
}

TEST(ChildSessionPasswordTest, RefusalsComeBeforeTheSyntaxCheck)
{
    const struct
    {
        bool readOnly;
        bool protectedDoc;
        const char* line;
        // The third row decides the order: it lacks a password too, yet a read-only session hears
        // notallowed, not syntax.
        const char* reply;
    } cases[] = {
        { true, true, "editwithpassword password=secret", "error: cmd=editwithpassword kind=notallowed" },
        { false, false, "editwithpassword password=secret", "error: cmd=editwithpassword kind=notallowed" },
        { true, true, "editwithpassword", "error: cmd=editwithpassword kind=notallowed" },
        { false, true, "editwithpassword", "error: cmd=editwithpassword kind=syntax" },
        { false, true, "editwithpassword password=", "error: cmd=editwithpassword kind=syntax" },
        { false, true, "editwithpassword pass=secret", "error: cmd=editwithpassword kind=syntax" },
        { false, true, "editwithpassword password=%zz", "error: cmd=editwithpassword kind=syntax" },
    };
    for (const auto& c : cases)
    {
        PasswordFixture f;
        f.session->setReadOnly(c.readOnly);
        f.docs.passwordToModify = c.protectedDoc;
        EXPECT_FALSE(f.edit(c.line)) << c.line;
        EXPECT_EQ(std::vector<std::string>{ c.reply }, f.texts()) << c.line;
        EXPECT_TRUE(f.calls().empty()) << c.line;
        EXPECT_FALSE(f.session->isDocPasswordToModifyEntered);
    }
}

TEST(ChildSessionPasswordTest, WrongPasswordChangesNothing)
{
    // Capturing from trace level up makes the final check cover the most detailed log lines as
    // well.
    LogCapture capture("trace");
    PasswordFixture f;
    EXPECT_FALSE(f.edit("editwithpassword password=guess"));
    EXPECT_EQ(std::vector<std::string>{ "error: cmd=editwithpassword kind=wrongpassword" }, f.texts());
    EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "commandValues " + Verify + "guess" }), f.calls());
    EXPECT_FALSE(f.session->isDocPasswordToModifyEntered);
    EXPECT_FALSE(capture.contains("guess")) << "the password is never logged";
}

TEST(ChildSessionPasswordTest, DocumentNoLongerProtectedSucceedsWithoutEditDoc)
{
    PasswordFixture f;
    // The document's flag stays true, so the request is let in; only the core's later answer says
    // that the protection is gone.
    f.core->setCommandValues(Has, "false");
    EXPECT_TRUE(f.edit("editwithpassword password=secret"));
    EXPECT_EQ(std::vector<std::string>{ "editwithpassword: success" }, f.texts());
    EXPECT_EQ((std::vector<std::string>{ "switchToView 0", "commandValues " + Verify + "secret",
                                         "setViewReadOnlyFlag 0 false", "commandValues " + Has }),
              f.calls());
    EXPECT_TRUE(f.session->isDocPasswordToModifyEntered);
}

// With no canned answer the core goes on reporting protection, both before and after EditDoc. The
// view was made writable in between, so the last call has to set it back.
TEST(ChildSessionPasswordTest, StillProtectedAfterEditDocReturnsTheViewToReadOnly)
{
    PasswordFixture f;
    EXPECT_FALSE(f.edit("editwithpassword password=secret"));
    EXPECT_EQ(std::vector<std::string>{ "error: cmd=editwithpassword kind=failed" }, f.texts());
    const std::vector<std::string> calls = f.calls();
    const std::vector<std::string> expected = { "switchToView 0",
                                                "commandValues " + Verify + "secret",
                                                "setViewReadOnlyFlag 0 false",
                                                "commandValues " + Has,
                                                "postUnoCommand .uno:EditDoc?Editable:bool=true  true",
                                                "commandValues " + Has,
                                                "setViewReadOnlyFlag 0 true" };
    std::vector<std::string> relevant;
    // Keeps the order of the calls of interest and skips others, which this test leaves open.
    for (const std::string& call : calls)
        if (call.rfind("commandValues", 0) == 0 || call.rfind("setView", 0) == 0 || call.rfind("switch", 0) == 0 ||
            call.rfind("postUno", 0) == 0)
            relevant.push_back(call);
    EXPECT_EQ(expected, relevant);
    EXPECT_FALSE(f.session->isDocPasswordToModifyEntered);
}

// The token is decoded and then encoded again: a raw p&x=1 becomes p%26x%3D1, while a%26b stays as
// it is, not a%2526b. An unencoded & would start a second parameter.
TEST(ChildSessionPasswordTest, PasswordIsEncodedForTheCoreSoItCannotAddParameters)
{
    const struct
    {
        const char* token;
        const char* inCommand;
    } cases[] = {
        { "password=a%26b", "a%26b" },
        { "password=p&x=1", "p%26x%3D1" },
        { "password=%3Fq%23%2Fr%20s", "%3Fq%23%2Fr%20s" },
        { "password=100%25", "100%25" },
        { "password=plain", "plain" },
    };
    for (const auto& c : cases)
    {
        PasswordFixture f;
        // The approval is stored under the exact encoded command, so a different spelling would
        // not find it.
        f.core->setCommandValues(Verify + c.inCommand, "{\"state\":true}");
        f.core->setCommandValues(Has, "false");
        EXPECT_TRUE(f.edit(std::string("editwithpassword ") + c.token)) << c.token;
        EXPECT_EQ("commandValues " + Verify + c.inCommand, f.calls("commandValues").at(0)) << c.token;
    }
}
