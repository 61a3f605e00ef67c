/*
 * Follows a document from opening to the end of its broker's thread, along the different ways it
 * can close: the last view leaving, a stop, and the loss of the kit. The main fixture gets the
 * broker from the registry, starts its thread and waits for a kit. From then on the tests touch
 * sessions and broker state by running code on that thread, and wait for its effects in the log,
 * in the clients' messages or in the poll's state. The last test uses a broker without starting
 * its thread and calls it directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "common/test/FileTime.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/KitFixture.hpp"
#include "wsd/test/ClientRecorder.hpp"
#include "wsd/test/ScriptedKit.hpp"

namespace
{
// Returns a shared pointer copied under the lock, so the broker stays valid after the lock is
// released even if the registry drops it. Null means that the key is not registered.
std::shared_ptr<DocumentBroker> registered(const std::string& docKey)
{
    std::lock_guard<std::mutex> lock(DocBrokersMutex);
    const auto it = DocBrokers.find(docKey);
    return it != DocBrokers.end() ? it->second : nullptr;
}

/// The index of the first captured line containing text, or the line count.
std::size_t lineIndex(const std::vector<std::string>& lines, const std::string& text)
{
    // When nothing matches, the iterator difference is lines.size(), larger than any real index,
    // so a missing line never passes as an early one.
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& line) { return line.find(text) != std::string::npos; }) -
           lines.begin();
}

/// Registered brokers for one file, with their threads and kits, and their client sessions.
class DocumentCloseTest : public KitServerTest
{
protected:
    void SetUp() override
    {
        KitServerTest::SetUp();
        StorageBase::initialize();
        _uri = "file://" + _files.write("a.odt", "Hello");
    }

    void TearDown() override
    {
        // All at once: each may take a while to flush its sockets.
        for (const auto& broker : _brokers)
            broker->stop("test");
        // Joining starts after all have been told to stop, so the waits overlap instead of adding
        // up. The threads must be over before the registry is cleared and the base fixture is
        // taken down.
        for (const auto& broker : _brokers)
            broker->joinThread();
        _brokers.clear();
        {
            std::lock_guard<std::mutex> lock(DocBrokersMutex);
            DocBrokers.clear();
        }
        KitServerTest::TearDown();
    }

    /// The registry's broker for the file, its thread running with a kit.
    std::shared_ptr<DocumentBroker> open()
    {
        auto [broker, error] = findOrCreateDocBroker(DocumentBroker::ChildType::Interactive, _uri, DocKey, "", "1",
                                                     Poco::URI(_uri), 5);
        EXPECT_TRUE(broker) << error;
        // Kept in a list because a test may open the file again: TearDown has to stop the earlier
        // brokers too, while _broker moves on to the newest.
        _brokers.push_back(broker);
        _broker = broker;
        poll()->startThread();
        // A process id above 1 shows that a kit is attached. Tests rely on this, as they send to
        // the kit or break its connection right after open().
        EXPECT_TRUE(waitFor([&] { return broker->getPid() > 1; }));
        return broker;
    }

    // Looked up anew on each call, so it follows _broker when the file is reopened.
    std::shared_ptr<TerminatingPoll> poll() { return _broker->getPoll().lock(); }

    /// A session admitted to the broker; with load, the kit is asked to open the document for it.
    std::shared_ptr<ClientSession> join(const std::string& id, bool load)
    {
        // The recorder is also kept by id, so a test can read what the client was sent after its
        // session has gone.
        auto handler = std::make_shared<ClientRecorder>();
        _handlers[id] = handler;
        // The session is created and added on the broker's thread, where the rest of its life
        // takes place. runOn returns once this is done, so the caller gets a session that is
        // already admitted.
        return runOn(*poll(),
                     [&]
                     {
                         auto session = _broker->createNewClientSession(handler, id, Poco::URI(_uri), false,
                                                                        RequestDetails(_uri));
                         _broker->addSession(session, nullptr);
                         // Without load nothing is sent to the kit and the session does not become
                         // live by itself; tests that need a live one set the state by hand.
                         if (load)
                             _broker->forwardToChild(session, "load url=" + _uri);
                         return session;
                     });
    }

    SessionState state(const std::shared_ptr<ClientSession>& session)
    {
        return runOn(*poll(), [&] { return session->getState(); });
    }

    std::size_t sessionCount() { return runOn(*poll(), [&] { return _broker->getSessionsCount(); }); }

    /// What the session's client got so far; its queue written out while it has a connection.
    std::vector<std::string> received(const std::shared_ptr<ClientSession>& session)
    {
        runOn(*poll(),
              [&]
              {
                  // After a disconnect there is no protocol to write to; what was recorded earlier
                  // is still returned.
                  if (session->getProtocol())
                      session->writeQueuedMessages(1u << 30);
              });
        return _handlers[session->getId()]->sent();
    }

    /// The client's connection closes.
    void leave(const std::shared_ptr<ClientSession>& session)
    {
        runOn(*poll(), [&] { session->onDisconnect(); });
    }

    // Must be the same key that the tests look up in the registry and expect in the log lines.
    const std::string DocKey = "/a.odt";
    // Declared before the broker members, so it is destroyed after them and the file outlasts
    // their references.
    TempDirectory _files;
    std::string _uri;
    std::shared_ptr<DocumentBroker> _broker;
    std::vector<std::shared_ptr<DocumentBroker>> _brokers;
    std::map<std::string, std::shared_ptr<ClientRecorder>> _handlers;
};

// Compares whole lines, so a longer message that merely contains the text is not counted.
std::size_t count(const std::vector<std::string>& lines, const std::string& line)
{
    return std::count(lines.begin(), lines.end(), line);
}
} // namespace

TEST_F(DocumentCloseTest, ViewsLeaveThroughTheKitAndTheLastOneUnloadsTheDocument)
{
    auto broker = open();
    auto first = join("1", true);
    auto second = join("2", true);
    ASSERT_TRUE(waitFor([&] { return state(first) == SessionState::LIVE && state(second) == SessionState::LIVE; }));
    // The second view's own load ends with the line too: counted once it has arrived.
    ASSERT_TRUE(waitFor([&] { return count(received(second), "documentsettingslive: true") >= 1; }));
    // The count so far is the baseline. How many of these lines loading produces does not matter;
    // the first view's leaving must add exactly one.
    const std::size_t settingsLive = count(received(second), "documentsettingslive: true");

    // Started after loading, so the checks below see just the lines caused by leaving.
    LogCapture capture("trace");
    leave(first);
    // The session goes away after an exchange with the kit, not at once. Waiting for its last line
    // makes the checks that follow free of races.
    ASSERT_TRUE(waitFor([&] { return capture.contains("End of disconnection handshake for 1"); }));
    EXPECT_TRUE(capture.contains("Forwarding payload to child [1]: disconnect"));
    EXPECT_TRUE(capture.contains("Removing ChildSession [1]."));
    EXPECT_EQ(1u, sessionCount());
    EXPECT_TRUE(waitFor([&] { return count(received(second), "documentsettingslive: true") == settingsLive + 1; }));
    EXPECT_FALSE(broker->isMarkedToDestroy());

    leave(second);
    // With no view left the broker ends by itself: the loop finishes without any call to stop.
    ASSERT_TRUE(waitFor([&] { return !poll()->isAlive(); }));
    EXPECT_EQ("dead", broker->getCloseReason());
    EXPECT_TRUE(capture.contains("by sending 'exit' command"));
    EXPECT_TRUE(waitForKitsToEnd());
    // The prisoner poll, woken by the ending thread, prunes the registry.
    EXPECT_TRUE(waitFor([&] { return registered(DocKey) == nullptr; }));

    auto reopened = open();
    // The old broker is still held by this test, so its address cannot be reused and a different
    // pointer does prove a new object.
    EXPECT_NE(broker, reopened);
    EXPECT_NE(broker->getDocId(), reopened->getDocId());
}

TEST_F(DocumentCloseTest, ClientsAreToldBeforeTheKitIsAskedToExit)
{
    auto broker = open();
    auto first = join("1", true);
    auto second = join("2", true);
    ASSERT_TRUE(waitFor([&] { return state(first) == SessionState::LIVE && state(second) == SessionState::LIVE; }));
    LogCapture capture("trace");
    broker->stop("shutting");
    // After the join all messages and log lines are in place. The recorders are read directly, as
    // no loop is left to run code on.
    broker->joinThread();
    for (const auto& id : {"1", "2"})
        EXPECT_EQ(1u, count(_handlers[id]->sent(), "close: shutting")) << id;
    const auto lines = capture.lines();
    const std::size_t exit = lineIndex(lines, "by sending 'exit' command");
    // Needed before the comparisons: if the exit line were missing, its index would be the line
    // count and any client line would seem to come before it.
    ASSERT_LT(exit, lines.size());
    EXPECT_LT(lineIndex(lines, "Shutting down WS [ToClient-1] going and reason [shutting]"), exit);
    EXPECT_LT(lineIndex(lines, "Shutting down WS [ToClient-2] going and reason [shutting]"), exit);
    EXPECT_EQ(-1, broker->getPid());
}

/// The same with a kit that the test can make vanish.
class DocumentCloseScriptedKitTest : public DocumentCloseTest
{
protected:
    // Built with the fixture object, so it is in place before SetUp runs and before open() asks
    // for a kit.
    ScriptedKits _kits;
};

TEST_F(DocumentCloseScriptedKitTest, UnexpectedKitLossClosesAndFailsLoadingSessions)
{
    auto broker = open();
    auto live = join("1", false);
    // No load was sent, so the state is set by hand. The second session is left as it is and
    // stands for one still loading.
    runOn(*poll(), [&] { live->setState(SessionState::LIVE); });
    auto loading = join("2", false);
    LogCapture capture("trace");
    // Drops the connection with no closing exchange, which makes the broker treat the loss as
    // unexpected. The live client is then told to close, and the loading one gets an error.
    _kits.kit(0)->closeAbruptly();
    ASSERT_TRUE(waitFor([&] { return !poll()->isAlive(); }));
    EXPECT_EQ("docdisconnected", broker->getCloseReason());
    // Reported unexpected; the dispatcher's last goodbye may report it again, as expected by then.
    EXPECT_TRUE(capture.contains("DocBroker [/a.odt] got disconnected from its Kit (100) unexpectedly. Closing"));
    EXPECT_NE(KitDisconnected::No, broker->getDocState().disconnected());
    EXPECT_TRUE(capture.contains("DocBroker [/a.odt] Disconnected from Kit. Flagging to close"));
    EXPECT_TRUE(capture.contains("Rejecting loading session [2] with error: cmd=load kind=docunloading"));
    EXPECT_EQ(1u, count(_handlers["1"]->sent(), "close: docdisconnected"));
}

TEST_F(DocumentCloseScriptedKitTest, KitLossWhileClosingKeepsTheCloseReason)
{
    auto broker = open();
    join("1", false);
    LogCapture capture("information");
    // As the kit connection's handler reports it, before the loop acts on the close.
    const KitDisconnected reported = runOn(*poll(),
                                           [&]
                                           {
                                               // Both calls run in one task, so the loop cannot act
                                               // on the close in between. The state is read in the
                                               // same task for the same reason, before later steps
                                               // can change it.
                                               broker->closeDocument("closed");
                                               broker->disconnectedFromKit(true);
                                               return broker->getDocState().disconnected();
                                           });
    EXPECT_EQ(KitDisconnected::Unexpected, reported);
    ASSERT_TRUE(waitFor([&] { return !poll()->isAlive(); }));
    // The first reason wins: the loss of the kit would otherwise have set "docdisconnected", as in
    // the test before.
    EXPECT_EQ("closed", broker->getCloseReason());
    EXPECT_TRUE(capture.contains("DocBroker [/a.odt] Disconnected from Kit while closing with reason [closed]"));
    // This line belongs to a loss that itself starts the close, which must not happen when one is
    // already under way.
    EXPECT_FALSE(capture.contains("Flagging to close"));
}

TEST_F(DocumentCloseScriptedKitTest, SecondRemovalWhileWaitingSendsNoSecondDisconnect)
{
    open();
    auto session = join("1", false);
    auto other = join("2", false);
    // Two live views: the first leaves at once.
    runOn(*poll(),
          [&]
          {
              // Both must be live and two in number, so that the one removed is not the last view
              // and has a kit-side session to disconnect.
              session->setState(SessionState::LIVE);
              other->setState(SessionState::LIVE);
          });
    runOn(*poll(), [&] { _broker->removeSession(session); });
    ScriptedKit* kit = _kits.kit(0);
    ASSERT_TRUE(kit->waitFor("child-1 disconnect"));
    // Still two: the removed session waits for the kit's reply, and the scripted kit sends none.
    EXPECT_EQ(2u, sessionCount());
    // A second removal stops waiting and drops the session at once, leaving one.
    runOn(*poll(), [&] { _broker->removeSession(session); });
    EXPECT_EQ(1u, sessionCount());
    // A line behind any second "disconnect" tells that none came.
    runOn(*poll(), [&] { _broker->forwardToChild(other, "probe"); });
    ASSERT_TRUE(kit->waitFor("child-2 probe"));
    // The probe was sent last on the same connection, so a second "disconnect" would have been
    // received by now.
    EXPECT_EQ(1u, count(kit->received(), "child-1 disconnect"));
}

TEST_F(DocumentCloseScriptedKitTest, ClosingTheKitConnectionTwiceIsHarmless)
{
    PrisonerLine line;
    // The greeting comes first, as the child process object is available only once it has been
    // received.
    line.receive({"hello"});
    const std::shared_ptr<ChildProcess> child = line.child();
    ASSERT_TRUE(child);
    LogCapture capture("debug");
    child->close();
    child->close();
    EXPECT_EQ(-1, child->getPid());
    const auto lines = capture.lines();
    // One closing line for two calls shows that the second returns without repeating the work.
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& text)
                               { return text.find("Closing ChildProcess [") != std::string::npos; }));
}

// A document changed in storage: only what nobody changed here is dropped at once.
TEST(DocumentCloseConflictTest, CloseStopsAtOnceOnlyWithoutChanges)
{
    StorageBase::initialize();
    for (const bool modified : {false, true})
    {
        // A fresh directory and broker for each pass, so the state of the unmodified run does not
        // reach the modified one.
        TempDirectory files;
        const std::string path = files.write("a.odt", "text");
        setFileTime(path, 1714558830);
        const std::string uri = "file://" + path;
        auto broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, uri, Poco::URI(uri), "/a.odt",
                                             "", 1);
        const auto join = [&](const std::string& id)
        {
            auto session = broker->createNewClientSession(std::make_shared<ClientRecorder>(), id, Poco::URI(uri),
                                                          false, RequestDetails(uri));
            broker->addSession(session, nullptr);
        };
        join("1");
        // The file becomes 60 seconds newer between the two joins. The second join compares it
        // with the time noted at the first and finds the document changed in storage.
        setFileTime(path, 1714558830 + 60);
        join("2");
        ASSERT_TRUE(broker->isDocumentChangedInStorage());
        // Set after the conflict is found, so the two passes differ in this flag alone.
        broker->setModified(modified);

        LogCapture capture("debug");
        broker->closeDocument("closed");
        EXPECT_TRUE(broker->isCloseRequested());
        EXPECT_EQ("closed", broker->getCloseReason());
        // Unmodified, there is nothing to lose and the broker is marked for destruction within the
        // call. Modified, the close is requested with its reason, but the broker stays and no
        // discarding is logged.
        EXPECT_EQ(!modified, broker->isMarkedToDestroy()) << modified;
        EXPECT_EQ(!modified, capture.contains("Closing DocumentBroker for docKey [/a.odt] and discarding changes with "
                                              "reason: closed"))
            << modified;
    }
}
