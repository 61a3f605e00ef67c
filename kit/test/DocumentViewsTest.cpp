/*
 * Tests how a document reports its views to its sessions, lets go of them and answers file picks.
 * TwoViews prepares a loaded document with known users, and DocumentTestAccess reaches into the
 * document's private maps to set up or inspect state. The core's recorded calls, the captured log
 * and the messages on the socket pair are then compared with exact text. Messages are read in the
 * order in which they were sent, so a test must consume one for each session before it looks for
 * the next kind.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ShutdownFlags.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/test/DocumentFixture.hpp"

namespace
{
/// A loaded document with views 0 and 1, sessions s1 (view 0) and s2 (view 1)
/// and a user record for each view.
struct TwoViews : DocumentFixture
{
    // The load creates view 0, so the view added next must get id 1; the sessions below rely on
    // both numbers.
    TwoViews()
    {
        EXPECT_TRUE(load());
        EXPECT_EQ(1, core().addViewWithOptions(""));
        s1 = addSession("s1", 0);
        s2 = addSession("s2", 1);

        // The records are written straight into the document's map. The quotes in Ann's name test
        // the escaping, and Bob's empty extra info tests that its member is left out.
        auto& users = DocumentTestAccess::users(*document);
        users[0] = UserInfo{ "u0", "Ann \"A\"", R"({"avatar":"a.png"})", "", false, true, false };
        users[1] = UserInfo{ "u1", "Bob", "", "", true, true, true };
    }

    std::shared_ptr<ChildSession> s1;
    std::shared_ptr<ChildSession> s2;
};

// The closing brace is missing on purpose, so that a test can append the private members before
// it. The text holds only if s1's partId is "2" and the core reports colour 255 for Ann.
const std::string View0 = R"({"id":0,"userid":"u0","username":"Ann \"A\"","userextrainfo":{"avatar":"a.png"},)"
                          R"("readonly":"0","parked":"false","part":"2","color":255)";
const std::string View1 = R"({"id":1,"userid":"u1","username":"Bob","readonly":"1","parked":"true","color":0)";
} // namespace

TEST(DocumentViewsTest, ViewInfoLinesPerSession)
{
    TwoViews f;
    // Colours are matched by user name. Bob is not among the authors and gets 0, and Zed has no
    // view, so 7 appears nowhere.
    f.office.testing->setCommandValues(".uno:TrackedChangeAuthors",
                                       R"({"authors":[{"name":"Ann \"A\"","color":255},{"name":"Zed","color":7}]})");
    f.s1->partId = "2";
    // Secret values are blanked before they go out: "PRIVATE" becomes a single blank, the empty
    // SignatureCa stays empty and Other passes unchanged.
    f.s1->setAuthorprivateinfo(R"({"SignatureKey":"PRIVATE","SignatureCa":"","Other":"v"})");
    f.s1->setServerprivateinfo(R"({"ESignatureSecret":"hush","n":1})");
    f.s2->setServerprivateinfo("not json");

    f.document->notifyViewInfo();
    // The private members appear just in the entry of the session that receives the list; s2 is
    // sent the same view without them.
    EXPECT_EQ("client-s1 viewinfo: [" + View0
                  + R"(,"userprivateinfo":{"SignatureKey":" ","SignatureCa":"","Other":"v"},)"
                    R"("serverprivateinfo":{"ESignatureSecret":" ","n":1}},)"
                  + View1 + "}]",
              f.pair.read());
    EXPECT_EQ("client-s2 viewinfo: [" + View0 + "}," + View1 + R"(,"serverprivateinfo":not json}])", f.pair.read());
}

TEST(DocumentViewsTest, ViewWithoutUserRecordIsUnknown)
{
    LogCapture capture("error");
    TwoViews f;
    // Without a record the entry loses userid, readonly and parked, and the name falls back to
    // "Unknown". The view itself stays in the list.
    DocumentTestAccess::users(*f.document).erase(1);
    f.s1->partId = "2";
    // A part id can be text rather than a number, so it is written as a quoted string.
    f.s2->partId = "{5F2A}";
    f.office.testing->setCommandValues(".uno:TrackedChangeAuthors", R"({"authors":[{"name":"Ann \"A\"","color":255}]})");

    f.document->notifyViewInfo();
    const std::string unknown = R"({"id":1,"username":"Unknown","part":"{5F2A}","color":0})";
    EXPECT_EQ("client-s1 viewinfo: [" + View0 + "}," + unknown + "]", f.pair.read());
    EXPECT_EQ("client-s2 viewinfo: [" + View0 + "}," + unknown + "]", f.pair.read());
    EXPECT_TRUE(capture.contains("No username found for viewId [1]."));
}

TEST(DocumentViewsTest, ViewInfoWithoutViewsOrDocument)
{
    DocumentFixture f;
    f.addSession("s1", 0);
    // Before the load there is no core to ask; the call throws and nothing is sent.
    EXPECT_THROW(f.document->notifyViewInfo(), std::runtime_error);
    EXPECT_EQ("<timeout>", f.pair.read(0));

    ASSERT_TRUE(f.load());
    // Empties the socket without waiting; otherwise the read after notifyViewInfo would return one
    // of these messages.
    while (f.pair.read(0) != "<timeout>")
    {
        // the load's own progress messages
    }
    // Dropped in the core behind the document's back. The session still exists and receives a
    // list, but an empty one, since the entries come from the core's views and not from the
    // sessions.
    f.core().dropView(0);
    f.document->notifyViewInfo();
    EXPECT_EQ("client-s1 viewinfo: []", f.pair.read());
}

TEST(DocumentViewsTest, AuthorColours)
{
    struct Case
    {
        const char* reply;
        std::map<std::string, int> colours;
        bool logsError;
    };
    // An empty reply, an empty list and a reply without authors give no colours and no error. If a
    // name comes twice, the later colour wins: A is 1, then 3, and ends as 3.
    const Case cases[] = {
        { "", {}, false },
        { R"({"authors":[]})", {}, false },
        { R"({"other":1})", {}, false },
        { R"({"authors":[{"name":"A","color":1},{"name":"B","color":2},{"name":"A","color":3}]})",
          { { "A", 3 }, { "B", 2 } }, false },
        // what was read before a bad entry stays
        { R"({"authors":[{"name":"A","color":1},{"color":2}]})", { { "A", 1 } }, true },
        { "{broken", {}, true },
    };
    for (const Case& c : cases)
    {
        // Created anew for each case, so an error logged by an earlier case cannot satisfy a later
        // one.
        LogCapture capture("error");
        DocumentFixture f;
        ASSERT_TRUE(f.load());
        f.office.testing->setCommandValues(".uno:TrackedChangeAuthors", c.reply);
        EXPECT_EQ(c.colours, f.document->getViewColors()) << c.reply;
        EXPECT_EQ(c.logsError, capture.contains("Poco Exception: ")) << c.reply;
    }
}

TEST(DocumentViewsTest, ViewPartGoesToTheOtherViews)
{
    TwoViews f;
    // s3 shares view 1 with s2. Neither is told about the part, because receivers are left out by
    // view id and not by session.
    f.addSession("s3", 1);
    f.document->notifyViewPart(1, "{A\"B}");
    EXPECT_EQ(R"(client-s1 viewpart: {"viewId":1,"part":"{A\"B}"})", f.pair.read());
    EXPECT_EQ("<timeout>", f.pair.read(0));
}

TEST(DocumentViewsTest, ParkingAndUnparking)
{
    LogCapture capture("warning");
    TwoViews f;
    // An unknown view is logged and changes nothing, so no list goes out.
    f.document->setViewParked(7, true);
    EXPECT_TRUE(capture.contains("No user info for view [7] to mark parked"));
    EXPECT_EQ("<timeout>", f.pair.read(0));

    f.document->setViewParked(0, true);
    EXPECT_NE(std::string::npos, f.pair.read().find(R"("id":0,"userid":"u0","username":"Ann \"A\"",)"
                                                     R"("userextrainfo":{"avatar":"a.png"},"readonly":"0","parked":"true")"));
    f.pair.read(); // s2's list

    // With a canonical id set, unparking sends the session one more message after the two lists,
    // telling it which canonical view it renders with.
    f.s1->canonicalViewId = 1000;
    f.document->setViewParked(0, false);
    EXPECT_NE(std::string::npos, f.pair.read().find(R"("parked":"false")"));
    f.pair.read();
    EXPECT_EQ("client-s1 canonicalidchange: viewid=0 canonicalid=1000 viewrenderedstate=Empty", f.pair.read());
    EXPECT_EQ("<timeout>", f.pair.read(0));
}

TEST(DocumentViewsTest, UnloadingOneOfTwoViewsDropsIt)
{
    LogCapture capture("information");
    TwoViews f;
    f.office.testing->clearCalls();
    // Called directly, so s2 stays in the session map. That is why the log counts two sessions for
    // one view, and why s2 gets the new list too.
    f.document->onUnload(*f.s2);

    EXPECT_EQ(std::vector<std::string>{ "flushconfig " }, f.office.calls("setOfficeOption"));
    EXPECT_EQ(std::vector<std::string>{ "1" }, f.office.calls("dropView"));
    EXPECT_EQ(std::vector<std::string>{ "(null) (null)" }, f.office.calls("setViewCallback"));
    // View 0 still needs the global callback; it is cleared when the last view unloads, as the
    // next test shows.
    EXPECT_TRUE(f.office.calls("setGlobalCallback").empty());
    EXPECT_EQ(-1, DocumentTestAccess::keptViewId(*f.document));
    EXPECT_EQ(1, f.document->countViews());
    EXPECT_TRUE(capture.contains("Document [" + f.url + "] session [s2] unloaded view [1]. Have 1 view and 2 sessions"));
    // The list goes to every session still in the document.
    EXPECT_EQ(0u, f.pair.read().find("client-s1 viewinfo: [{\"id\":0,"));
    EXPECT_EQ(0u, f.pair.read().find("client-s2 viewinfo: [{\"id\":0,"));
}

TEST(DocumentViewsTest, UnloadingTheLastViewKeepsIt)
{
    LogCapture capture("information");
    DocumentFixture f;
    ASSERT_TRUE(f.load());
    // Once the queue is drained this is the last reference, so the reset below decides when the
    // view unloads.
    std::shared_ptr<ChildSession> session = f.addSession("s1", 0);
    f.document->getQueue().put("child-s1 disconnect");
    f.document->drainQueue();
    EXPECT_EQ("client-s1 disconnected:", f.pair.read());
    f.office.testing->clearCalls();

    session.reset(); // its view unloads now
    EXPECT_EQ(std::vector<std::string>{ "(null) (null)" }, f.office.calls("setGlobalCallback"));
    // Dropping the last view would close the document, so the view is kept and its id remembered;
    // -1 stands for no kept view.
    EXPECT_TRUE(f.office.calls("dropView").empty());
    EXPECT_EQ(0, DocumentTestAccess::keptViewId(*f.document));
    EXPECT_TRUE(capture.contains("Keeping view [0] of document [" + f.url
                                 + "] alive, so the document stays loaded with no session"));
    EXPECT_TRUE(capture.contains("session [s1] unloaded view [0]. Have 1 view and 0 sessions"));
    // The kept view still counts, hence views=1. No list follows, as there is no session left to
    // receive it.
    EXPECT_EQ("client-s1 unloaded: viewid=0 views=1", f.pair.read());
    EXPECT_EQ("<timeout>", f.pair.read(0));

    // The next load removes the kept view.
    f.document->destroyKeptView();
    EXPECT_EQ(std::vector<std::string>{ "0" }, f.office.calls("dropView"));
    EXPECT_EQ(-1, DocumentTestAccess::keptViewId(*f.document));
    EXPECT_TRUE(capture.contains("Destroying kept view [0] of document [" + f.url + "]"));
}

TEST(DocumentViewsTest, UnloadingWithoutDocumentLeavesTheProcessRunning)
{
    LogCapture capture("error");
    DocumentFixture f;
    // The session has a view id although nothing was loaded, so the unload gets as far as finding
    // the document missing. It then logs an error, without setting the termination flag or calling
    // the core.
    const auto session = f.addSession("s1", 3);
    f.document->onUnload(*session);
    EXPECT_TRUE(capture.contains("Unloading session [s1] without qvKitDocument"));
    EXPECT_FALSE(ShutdownFlags::getTerminationFlag());
    EXPECT_TRUE(f.office.calls("setOfficeOption").empty());
}

TEST(DocumentViewsTest, FilePicks)
{
    std::vector<std::string> answers;
    // A null path means that no file was chosen; it is recorded as "(none)" to keep it apart from
    // a real path.
    const auto completion = [](void* userData, const char* path) {
        static_cast<std::vector<std::string>*>(userData)->push_back(path ? path : "(none)");
    };

    LogCapture capture("debug");
    DocumentFixture f;
    // A reference to the document's own map, so the check at the end sees what the calls removed.
    auto& picks = DocumentTestAccess::filePicks(*f.document);
    // The last value is the view that was asked: picks 1 and 3 belong to view 0, picks 2 and 4 to
    // view 1.
    picks[1] = PendingFilePick{ completion, &answers, 0 };
    picks[2] = PendingFilePick{ completion, &answers, 1 };
    picks[3] = PendingFilePick{ completion, &answers, 0 };
    picks[4] = PendingFilePick{ completion, &answers, 1 };

    f.document->completeFilePick(9, 0, "/x");
    EXPECT_TRUE(capture.contains("No open file pick with id [9]; ignoring the answer"));
    // An answer from the wrong view must leave the pick open, since the right view still answers
    // it below.
    f.document->completeFilePick(2, 0, "/x");
    EXPECT_TRUE(capture.contains("File pick [2] was asked of view [1], not of view [0]; ignoring the answer"));
    EXPECT_TRUE(answers.empty());

    f.document->completeFilePick(2, 1, "/tmp/a.png");
    // An empty path reaches the completion as null, the same as a cancelled pick.
    f.document->completeFilePick(4, 1, "");
    EXPECT_TRUE(capture.contains("File pick [4] answered with no file"));
    // Picks 1 and 3 are still open for view 0. Both completions run with null, which adds the last
    // two "(none)" entries.
    f.document->cancelFilePicks(0);
    EXPECT_TRUE(capture.contains("View [0] left with file pick [3] open; cancelling it"));

    EXPECT_EQ((std::vector<std::string>{ "/tmp/a.png", "(none)", "(none)", "(none)" }), answers);
    EXPECT_TRUE(picks.empty());
}
