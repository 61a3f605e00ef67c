// Part, page and status handlers against the stand-in core's call log.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test/LogCapture.hpp"
#include "kit/DocumentStatus.hpp"
#include "kit/test/SessionFixture.hpp"

namespace
{
using Calls = std::vector<std::string>;

// The base is inherited as protected so that the test bodies, which gtest turns into derived
// classes, use session, docs, calls() and sent() without a qualifier. calls() is compared as a
// whole list, so a test pins the order of the core calls and the absence of others.
class PartsHandlerTest : public testing::Test, protected SessionFixture
{
protected:
    // The form feeds part the text into three slides, so 0, 1 and 2 are parts that exist.
    void loadSlides() { load("deck.odp", "one\n\f\ntwo\n\f\nthree"); }
    void loadText() { load("letter.odt", "Dear reader"); }
};
} // namespace

TEST_F(PartsHandlerTest, SetClientPartChangesOnlyToAnotherPartAndKeepsTheCoresText)
{
    loadSlides();
    EXPECT_TRUE(session->setClientPart(tokens("setclientpart part=2")));
    // The first currentPart decides whether to change at all; the second, after the change, fills
    // partId with what the core reports.
    EXPECT_EQ((Calls{ "switchToView 0", "documentType", "currentPart", "changePart 2", "currentPart" }), calls());
    EXPECT_EQ("2", session->partId);

    clear();
    // The core would not report this text, so finding it replaced shows that partId is read back
    // even when changePart is skipped.
    session->partId = "stale";
    EXPECT_TRUE(session->setClientPart(tokens("setclientpart part=2")));
    EXPECT_EQ((Calls{ "switchToView 0", "documentType", "currentPart", "currentPart" }), calls());
    EXPECT_EQ("2", session->partId) << "refreshed from the core although nothing changed";

    clear();
    EXPECT_TRUE(session->setClientPart(tokens("setclientpart part=02")));
    EXPECT_EQ(1u, callsOf("changePart").size()) << "02 is another text than 2";
    // The client's spelling does not reach partId: 02 was asked for, and the core's own 2 is what
    // is kept.
    EXPECT_EQ("2", session->partId);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PartsHandlerTest, SetClientPartAcceptsBracedGuidsOfEitherCase)
{
    loadSlides();
    for (const char* guid : { "{0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d}", "{0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D}" })
    {
        clear();
        EXPECT_TRUE(session->setClientPart(tokens(std::string("setclientpart part=") + guid)));
        ASSERT_EQ(1u, callsOf("changePart").size()) << guid;
        // callsOf gives the arguments of each matching call, so [0][0] is the first argument of
        // the first changePart. The guid arrives with its braces and letter case unchanged.
        EXPECT_EQ(guid, callsOf("changePart")[0][0]);
    }
}

TEST_F(PartsHandlerTest, SetClientPartRefusesBadPartsBeforeTouchingTheCore)
{
    loadSlides();
    LogCapture capture("error");
    // Each line breaks one rule: no argument, an empty value, a letter after a digit, the wrong
    // key, braces round too few digits, a guid without braces, and a g, which is not a hexadecimal
    // digit.
    for (const char* line : { "setclientpart", "setclientpart part=", "setclientpart part=1a", "setclientpart page=1",
                              "setclientpart part={abc}", "setclientpart part=0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d",
                              "setclientpart part={0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5g}" })
    {
        clear();
        EXPECT_FALSE(session->setClientPart(tokens(line))) << line;
        EXPECT_EQ(Calls{ "error: cmd=setclientpart kind=invalid" }, sent()) << line;
        // Not even switchToView is logged, so the line must be checked before the handler selects
        // its view.
        EXPECT_TRUE(calls().empty()) << line;
    }
    EXPECT_TRUE(capture.contains("error: cmd=setclientpart kind=invalid"));
}

TEST_F(PartsHandlerTest, TextDocumentsKeepTheirPart)
{
    loadText();
    LogCapture capture("warning");
    EXPECT_TRUE(session->setClientPart(tokens("setclientpart part=1")));
    // The handler stops once it knows the type: it returns true and asks for no part, since a
    // request that does not fit a text document is not an error for the client.
    EXPECT_EQ((Calls{ "switchToView 0", "documentType" }), calls());

    clear();
    EXPECT_TRUE(session->selectClientPart(tokens("selectclientpart part=1 how=1")));
    EXPECT_EQ((Calls{ "switchToView 0", "documentType" }), calls());
    EXPECT_TRUE(capture.contains(
        "ChildSession::selectClientPart[ToMaster-s1]: error selecting part on text documents."));

    clear();
    EXPECT_TRUE(session->moveSelectedClientParts(tokens("moveselectedclientparts position=1")));
    EXPECT_EQ((Calls{ "switchToView 0", "documentType" }), calls());
    EXPECT_TRUE(capture.contains(
        "ChildSession::moveSelectedClientParts[ToMaster-s1]: error moving parts on text documents."));
    // A move that did nothing must not announce a new status to the clients.
    EXPECT_TRUE(docs.allClients.empty());
    EXPECT_TRUE(sent().empty());
}

TEST_F(PartsHandlerTest, SelectClientPartMarksOnlyAnotherPart)
{
    loadSlides();
    // The deck opens at part 0, so this names the current part and no markPartSelected follows.
    EXPECT_TRUE(session->selectClientPart(tokens("selectclientpart part=0 how=1")));
    EXPECT_EQ((Calls{ "switchToView 0", "documentType", "currentPart" }), calls());

    clear();
    // The value of how goes to the core as a signed number, so -3 arrives as it was sent.
    EXPECT_TRUE(session->selectClientPart(tokens("selectclientpart part=2 how=-3")));
    EXPECT_EQ((Calls{ "switchToView 0", "documentType", "currentPart", "markPartSelected 2 -3" }), calls());

    // Both values must be numbers and stand in their places: the third line has good values, but
    // in the wrong order.
    for (const char* line : { "selectclientpart part=2", "selectclientpart part=2 how=x", "selectclientpart how=1 part=2",
                              "selectclientpart part=x how=1" })
    {
        clear();
        EXPECT_FALSE(session->selectClientPart(tokens(line))) << line;
        EXPECT_EQ(Calls{ "error: cmd=selectclientpart kind=invalid" }, sent()) << line;
        EXPECT_TRUE(calls().empty()) << line;
    }
}

TEST_F(PartsHandlerTest, MoveSelectedClientPartsFindsTheFirstGoodSection)
{
    loadSlides();
    struct Case
    {
        const char* line;
        const char* move;
    };
    // The core gets -1 when no section is given. In the second case x is no number and is passed
    // over, 4 is taken and 5 is not looked at; the empty value in the third counts as no section.
    for (const Case& c : { Case{ "moveselectedclientparts position=2", "moveSelectedPartsTo 2 false -1" },
                           Case{ "moveselectedclientparts position=1 intoSection=x intoSection=4 intoSection=5",
                                 "moveSelectedPartsTo 1 false 4" },
                           Case{ "moveselectedclientparts position=0 intoSection=", "moveSelectedPartsTo 0 false -1" } })
    {
        clear();
        session->moveSelectedClientParts(tokens(c.line));
        const Calls made = calls();
        // The comparison below reads three elements, so a shorter list has to end the test here.
        // Calls after the third are left unchecked, because building the status asks the core for
        // more.
        ASSERT_GE(made.size(), 3u) << c.line;
        EXPECT_EQ((Calls{ "switchToView 0", "documentType", c.move }), Calls(made.begin(), made.begin() + 3))
            << c.line;
        EXPECT_TRUE(sent().empty()) << "the status goes to every client, not as a reply";
    }

    // The position must come first: the last line has a good one, but after the section, and is
    // refused.
    for (const char* line : { "moveselectedclientparts", "moveselectedclientparts position=abc",
                              "moveselectedclientparts intoSection=1 position=1" })
    {
        clear();
        EXPECT_FALSE(session->moveSelectedClientParts(tokens(line))) << line;
        EXPECT_EQ(Calls{ "error: cmd=moveselectedclientparts kind=invalid" }, sent()) << line;
        EXPECT_TRUE(calls().empty()) << line;
    }
}

TEST_F(PartsHandlerTest, MovedPartsUpdateEveryClientsStatus)
{
    loadSlides();
    EXPECT_TRUE(session->moveSelectedClientParts(tokens("moveselectedclientparts position=2")));
    // The expected status is built in view 0, the session's own, and after the move, so it
    // describes the same state as the one sent out.
    docs.document->switchToView(0);
    const std::string status = getDocumentStatus(*docs.document, false);
    // With an empty status the comparison below could pass on the bare prefix.
    ASSERT_FALSE(status.empty());
    EXPECT_EQ(std::vector<std::string>{ "statusupdate: " + status }, docs.allClients);
}

TEST_F(PartsHandlerTest, SetPageAsksForThePageInPlainDecimal)
{
    loadText();
    struct Case
    {
        const char* line;
        const char* part;
    };
    // The value is read as a number and written out again: 007 becomes 7, the tab before 12 is
    // dropped, and reading stops at the first character that is no digit, so 3rd gives 3. A
    // negative page is passed on, not refused.
    for (const Case& c : { Case{ "setpage page=007", "7" }, Case{ "setpage page=-1", "-1" },
                           Case{ "setpage page=\t12", "12" }, Case{ "setpage page=3rd", "3" } })
    {
        clear();
        session->partId = "kept";
        EXPECT_TRUE(session->setPage(tokens(c.line))) << c.line;
        EXPECT_EQ((Calls{ "switchToView 0", std::string("changePart ") + c.part }), calls()) << c.line;
        // Unlike setClientPart, this handler neither asks for the current part nor refreshes
        // partId.
        EXPECT_EQ("kept", session->partId);
    }

    // A value without a leading number, such as x or nothing, is refused, while digits followed by
    // letters were accepted above.
    for (const char* line : { "setpage", "setpage page=", "setpage page=x", "setpage part=1" })
    {
        clear();
        EXPECT_FALSE(session->setPage(tokens(line))) << line;
        EXPECT_EQ(Calls{ "error: cmd=setpage kind=invalid" }, sent()) << line;
        EXPECT_TRUE(calls().empty()) << line;
    }
}

TEST_F(PartsHandlerTest, StatusAnswersWithTheDocumentStatusOfTheSessionsView)
{
    loadSlides();
    // The second view is moved to part 1 and left current, so a handler that did not switch to
    // view 0 first would answer with the wrong selected part.
    const int other = docs.document->addViewWithOptions("");
    docs.document->changePart("1");
    docs.document->switchToView(0);
    // Taken while view 0 is current, for comparison with the answer given after the other view
    // took over.
    const std::string status = getDocumentStatus(*docs.document, false);
    docs.document->switchToView(other);
    clear();

    EXPECT_TRUE(session->getStatus());
    // The next check reads the first call, so an empty log must end the test here.
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ("switchToView 0", calls()[0]);
    EXPECT_EQ(Calls{ "status: " + status }, sent());
    EXPECT_NE(std::string::npos, status.find("\"selectedpart\": \"0\"")) << status;
}

TEST_F(PartsHandlerTest, ChildIdIsTheJailIdWithoutTheCore)
{
    // No document is loaded here: the handler must answer without one.
    clear();
    EXPECT_TRUE(session->getChildId());
    EXPECT_EQ(Calls{ "getchildid: id=jail-7" }, sent());
    EXPECT_TRUE(calls().empty());
}
