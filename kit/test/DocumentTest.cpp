/*
 * Drives Document and ChildSession over a socket pair: the document writes to the kit end and the
 * test reads what arrives at the other. The document is not loaded in these tests, so view ids are
 * set by hand on the sessions and the reported view counts are 0. A read with a time-out of 0
 * returns "<timeout>" when nothing is waiting, which is how the tests prove that no further
 * message was sent.
 */
#include "kit/Document.hpp"

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/AppDocRegistry.hpp"
#include "common/test/LogCapture.hpp"
#include "net/test/SocketPair.hpp"
#include "kit/ChildSession.hpp"
#include "kit/test/TestOffice.hpp"

namespace
{

constexpr unsigned AppDocId = 77;

struct Fixture
{
    Fixture()
    {
        AppDocRegistry::allocate(AppDocId);
        // The encoded key and the plain url are both passed because messages use one or the other:
        // the "not loaded" exception names the key, the duplicate session error names the url.
        document = std::make_shared<Document>(office.office, "jailid", "file%3A%2F%2F%2Ftmp%2Fd.odt", "5",
                                              "file:///tmp/d.odt", pair.kitEnd(), AppDocId);
    }

    std::shared_ptr<ChildSession> session(const std::string& id) const { return document->getSessions().at(id); }

    // The document is declared last and so destroyed first, while the office and the socket it
    // uses still exist.
    TestOffice office;
    SocketPair pair;
    std::shared_ptr<Document> document;
};
} // namespace

TEST(DocumentTest, DuplicateSessionKeepsTheFirst)
{
    LogCapture capture("error");
    Fixture f;
    ASSERT_TRUE(f.document->createSession("s1"));
    const auto first = f.session("s1");
    // A duplicate id counts as success for the caller. The error is just logged, and the existing
    // session object stays in place.
    EXPECT_TRUE(f.document->createSession("s1"));
    EXPECT_EQ(first, f.session("s1"));
    EXPECT_EQ(1u, f.document->getSessions().size());
    EXPECT_TRUE(capture.contains("Session [s1] on url [file:///tmp/d.odt] already exists."));
}

TEST(DocumentTest, TrimIfInactive)
{
    Fixture f;
    f.document->createSession("s1");
    f.document->createSession("s2");
    f.session("s1")->setActive(false);

    // s2 is still active, and one active session is enough to prevent the trim.
    f.document->trimIfInactive();
    EXPECT_EQ(0u, countCalls(*f.office.testing, "releaseMemory"));
    EXPECT_EQ("<timeout>", f.pair.read(0));

    f.session("s2")->setActive(false);
    f.document->trimIfInactive();
    EXPECT_EQ(1u, countCalls(*f.office.testing, "releaseMemory", "4096"));
    EXPECT_EQ("memorytrimmed:", f.pair.read());
}

TEST(DocumentTest, NoTrimWithinThirtySecondsOfTheLast)
{
    Fixture f;
    // No trim came before this call; a document that has just been constructed is already held
    // back.
    f.document->trimAfterInactivity();
    EXPECT_EQ(0u, countCalls(*f.office.testing, "releaseMemory"));
}

TEST(DocumentTest, SendingWithoutOrOnAClosedConnectionFails)
{
    LogCapture capture("error");
    Fixture f;
    EXPECT_TRUE(f.document->sendFrame(std::string("one")));
    EXPECT_EQ("one", f.pair.read());
    EXPECT_TRUE(f.document->sendToAllClients("two"));
    EXPECT_EQ("client-all two", f.pair.read());

    f.pair.closeKitSocket();
    EXPECT_FALSE(f.document->sendFrame(std::string("three")));

    // A null socket takes the same failing path as a closed one. The log shows the message's first
    // line followed by dots, so "four\nmore" is reported as "four...".
    Document lonely(f.office.office, "jailid", "key", "6", "file:///tmp/e.odt", nullptr, AppDocId + 1);
    EXPECT_FALSE(lonely.sendFrame(std::string("four\nmore")));
    EXPECT_TRUE(capture.contains("Child Doc: Bad socket while sending: four..."));
}

TEST(DocumentTest, NotLoadedDocumentThrows)
{
    Fixture f;
    try
    {
        f.document->getQVKitDocument();
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& exc)
    {
        EXPECT_STREQ("Document file%3A%2F%2F%2Ftmp%2Fd.odt is not loaded.", exc.what());
    }
    EXPECT_EQ(0, f.document->countViews());
}

TEST(DocumentTest, DestructionUnloadsEachViewOnceAndFreesTheRegistryEntry)
{
    Fixture f;
    f.document->createSession("s1");
    f.document->createSession("s2");
    const std::shared_ptr<ChildSession> loaded = f.session("s1");
    const std::shared_ptr<ChildSession> unloaded = f.session("s2");
    // An id of 0 or more marks the view as loaded. s2 keeps its initial -1, so one "unloaded"
    // message is expected, not two.
    loaded->viewId = 3;
    AppDocRegistry::get(AppDocId)->setDocument(nullptr);

    // The two local pointers keep the sessions alive beyond the document, so its destructor has to
    // detach them; otherwise they would hold a dangling manager and a late send would reach it.
    f.document.reset();
    EXPECT_EQ("client-s1 unloaded: viewid=3 views=0", f.pair.read());
    EXPECT_EQ(nullptr, loaded->getDocManager());
    EXPECT_EQ(nullptr, unloaded->getDocManager());
    EXPECT_FALSE(loaded->sendTextFrame("late"));
    EXPECT_EQ("<timeout>", f.pair.read(0)) << "nothing more, also not from the session's own end";
}

TEST(ChildSessionTest, UnloadedOnceWhenDroppedWhileTheDocumentLives)
{
    LogCapture capture("warning");
    Fixture f;
    f.document->createSession("s1");
    f.document->createSession("s2");
    f.session("s1")->viewId = 4;

    // These references outlast the removal from the session map, which separates the two steps:
    // the disconnect is answered while the queue drains, and the unload follows when the last
    // reference goes.
    std::shared_ptr<ChildSession> loaded = f.session("s1");
    std::shared_ptr<ChildSession> never = f.session("s2");
    // The length comes from strlen, so the terminating zero does not become part of the queued
    // message.
    for (const char* line : { "child-s1 disconnect", "child-s2 disconnect" })
        f.document->queueMessage(std::vector<char>(line, line + std::strlen(line)));
    f.document->drainQueue();
    ASSERT_TRUE(f.document->getSessions().empty());
    EXPECT_EQ("client-s1 disconnected:", f.pair.read());
    EXPECT_EQ("client-s2 disconnected:", f.pair.read());
    loaded.reset();
    never.reset();

    EXPECT_EQ("client-s1 unloaded: viewid=4 views=0", f.pair.read());
    EXPECT_EQ("<timeout>", f.pair.read(0));
    EXPECT_TRUE(capture.contains("Skipping unload on incomplete view [ToMaster-s2], viewId: -1"));
}

TEST(ChildSessionTest, FramesCarryTheClientPrefixAndEveryByte)
{
    Fixture f;
    f.document->createSession("s1");
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "a".
    const std::string binary("a\0b\nc", 5);
    EXPECT_TRUE(f.session("s1")->sendBinaryFrame(binary.data(), static_cast<int>(binary.size())));
    EXPECT_EQ("client-s1 " + binary, f.pair.read());
    EXPECT_TRUE(f.session("s1")->sendTextFrame("status: x"));
    EXPECT_EQ("client-s1 status: x", f.pair.read());
}

TEST(ChildSessionTest, PendingProxyCallsAreAbandonedInOrder)
{
    Fixture f;
    f.document->createSession("s1");
    const auto session = f.session("s1");
    // Added as b, then a, but abandoned as a, then b: the order is that of the ids, not of
    // arrival.
    session->addPendingProxyCall("b");
    session->addPendingProxyCall("a");

    f.office.testing->clearCalls();
    session->dropPendingProxyCalls();

    std::vector<std::string> names;
    for (const CoreCall& call : f.office.testing->calls())
        names.push_back(call.name + (call.args.empty() ? "" : " " + call.args[0]));
    ASSERT_EQ(3u, names.size());
    // Only the start is compared, because the call's argument is not fixed by this test. The owner
    // must be forgotten before the single calls are abandoned.
    EXPECT_EQ(0u, names[0].find("forgetProxyOwner"));
    EXPECT_EQ("abandonProxyCall a", names[1]);
    EXPECT_EQ("abandonProxyCall b", names[2]);
    // Dropping also emptied the session's own list, so the id is no longer found.
    EXPECT_FALSE(session->removePendingProxyCall("a"));
}
