/*
 * Checks what a document's broker does when sessions leave: who waits for the kit, who is
 * forgotten at once, and when the document is marked to be destroyed. A test describes its
 * sessions with SessionSpec, and addOne builds them straight into the broker's map, past the usual
 * way of joining. The broker has no running thread, so the tests call it directly and look at its
 * state right after. The fixture keeps its own hold on sessions and recorders, so those that the
 * broker has forgotten can still be examined. Log lines tell apart paths that end in the same
 * state.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/test/LogCapture.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/ClientRecorder.hpp"

namespace
{
const std::string Doc = "file:///E:/docs/leave.odt";
// What a turned-away client is sent; the log line about the rejection ends with the same text.
const std::string DocUnloading = "error: cmd=load kind=docunloading";

/// A broker without a thread or a kit; the test puts sessions in its map.
class RemovalBroker : public DocumentBroker
{
public:
    // Starts nothing. The using line below opens the session map to the tests, which fill it and
    // look into it without going through the broker's own calls.
    RemovalBroker()
        : DocumentBroker(ChildType::Interactive, Doc, Poco::URI(Doc), "/leave.odt", "", 0)
    {
    }
    using DocumentBroker::sessions;
};

/// How a test session starts.
struct SessionSpec
{
    std::string id;
    // With the defaults a bare {"1"} is a live session that may edit and does not own the
    // document.
    SessionState state = SessionState::LIVE;
    bool readOnly = false;
    bool owner = false;
    // Keeps a live session from counting as one that can edit, as readOnly does.
    bool locked = false;
    // A session with a close frame is no longer counted as active, and failLoadingSessions passes
    // it by even while it is loading.
    bool closeFrame = false;
};

class SessionRemovalTest : public ::testing::Test
{
protected:
    // The spec's state is set after initialize, so it is the one the test starts with. The session
    // goes into the broker's map and into _all; emplace leaves an existing entry alone, so an id
    // can be used once per broker.
    void addOne(const SessionSpec& spec)
    {
        auto handler = std::make_shared<ClientRecorder>();
        auto session = std::make_shared<ClientSession>(handler, spec.id, _broker, Poco::URI(Doc), spec.readOnly,
                                                       RequestDetails(Doc));
        session->initialize();
        session->setState(spec.state);
        session->setDocumentOwner(spec.owner);
        session->setLockedByPassword(spec.locked);
        session->setCloseFrame(spec.closeFrame);
        _broker->sessions().emplace(spec.id, session);
        _handlers[spec.id] = handler;
        _all[spec.id] = session;
    }

    void add(const std::vector<SessionSpec>& specs)
    {
        for (const SessionSpec& spec : specs)
            addOne(spec);
    }

    // Finds removed sessions too, since it reads _all and not the broker's map. An id that was
    // never added throws.
    std::shared_ptr<ClientSession> session(const std::string& id) { return _all.at(id); }

    /// What reached the session's client, its queue written out.
    std::vector<std::string> received(const std::string& id)
    {
        // A removed session has let go of its connection and is not asked to write; what its
        // recorder got before is still returned.
        if (session(id)->getProtocol())
            session(id)->writeQueuedMessages(1u << 30);
        return _handlers.at(id)->sent();
    }

    // Tells whether the broker still knows the session, which is also true while it waits for the
    // kit's answer.
    bool inMap(const std::string& id) { return _broker->sessions().count(id) > 0; }

    std::shared_ptr<RemovalBroker> _broker = std::make_shared<RemovalBroker>();
    std::map<std::string, std::shared_ptr<ClientRecorder>> _handlers;
    std::map<std::string, std::shared_ptr<ClientSession>> _all;
};
} // namespace

// The count returned by removeSession includes a leaving session that waits for the kit. So with
// two editors it stays 2, while a detached session is dropped at once and gives 0.
TEST_F(SessionRemovalTest, RemovalCases)
{
    struct Case
    {
        const char* name;
        std::vector<SessionSpec> sessions;
        bool loaded;
        bool modified;
        std::string leaving;
        std::size_t left;
        bool markedToDestroy;
        std::string logged;
    };
    const Case cases[] = {
        {"two editors", {{"1"}, {"2"}}, true, false, "1", 2, false, "LastEditableSession: 0"},
        // The viewer keeps the document: two sessions were live.
        {"editor and viewer", {{"1"}, {"2", SessionState::LIVE, true}}, true, true, "1", 2, false,
         "LastEditableSession: 1, DontSaveIfUnmodified: 1, IsPossiblyModified: 1"},
        // Waits for the kit's answer: neither unloaded nor destroyed yet.
        {"the only session", {{"1"}}, true, false, "1", 1, false, "Have 1 sessions (1 active). IsLive: 1"},
        // Forgotten at once, it leaves an empty map.
        {"the only session, never attached", {{"1", SessionState::DETACHED}}, true, false, "1", 0, true,
         "No more sessions after removing last. Setting MarkToDestroy flag."},
        {"the only session of a document never loaded", {{"1", SessionState::LOADING}}, false, false, "1", 1, true,
         "Session [1] disconnected but DocKey [/leave.odt] isn't loaded yet. Marking it to destroy"},
        // The other loading session is turned away and forgotten.
        {"one of two loading sessions", {{"1", SessionState::LOADING}, {"2", SessionState::LOADING}}, false, false,
         "2", 1, true, "Rejecting loading session [1] with " + DocUnloading},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The ids repeat from case to case, so each needs a new broker; in the old map emplace
        // would keep the session of the case before.
        _broker = std::make_shared<RemovalBroker>();
        _handlers.clear();
        _all.clear();
        add(c.sessions);
        if (c.loaded)
            _broker->setLoaded();
        _broker->setModified(c.modified);
        // Created after the sessions are set up, right before the removal whose log line is looked
        // for.
        LogCapture capture("trace");

        // With two loading sessions this is 1 because "2", the one leaving, still waits in the
        // map, while "1" was turned away and dropped.
        EXPECT_EQ(c.left, _broker->removeSession(session(c.leaving)));
        EXPECT_TRUE(capture.contains(c.logged)) << ::testing::PrintToString(capture.lines());
        EXPECT_EQ(c.left, _broker->getSessionsCount());
        EXPECT_EQ(c.markedToDestroy, _broker->getDocState().isMarkedToDestroy());
        EXPECT_FALSE(_broker->isUnloadRequested());
        // Only a loading or live view waits for the kit.
        const SessionState before = c.sessions[c.leaving == "1" ? 0 : 1].state;
        // The ids follow the order of the list, so leaving "2" means entry 1. A detached session
        // keeps its state; the others go to WAIT_DISCONNECT.
        EXPECT_EQ(before == SessionState::DETACHED ? before : SessionState::WAIT_DISCONNECT,
                  session(c.leaving)->getState());
        // Sessions that stay must not change state because another one left. One that was turned
        // away is no longer in the map and is skipped here.
        for (const SessionSpec& other : c.sessions)
        {
            if (other.id != c.leaving && inMap(other.id))
            {
                EXPECT_EQ(other.state, session(other.id)->getState()) << other.id;
            }
        }
    }
    // The last case's other loading session.
    EXPECT_FALSE(inMap("1"));
    EXPECT_FALSE(session("1")->getProtocol());
}

// The first call asks the kit and keeps the session, so 2 are left. The second finds it still
// waiting and drops it without asking again, so 1 is left.
TEST_F(SessionRemovalTest, SecondRemovalWhileWaitingForTheKitForgetsTheSession)
{
    add({{"1"}, {"2"}});
    _broker->setLoaded();
    EXPECT_EQ(2u, _broker->removeSession(session("1")));
    EXPECT_EQ(SessionState::WAIT_DISCONNECT, session("1")->getState());
    // Starts after the first removal, so the check that no disconnect is logged speaks of the
    // second one alone.
    LogCapture capture("trace");
    EXPECT_EQ(1u, _broker->removeSession(session("1")));
    EXPECT_TRUE(capture.contains("Removing session [1] while waiting for disconnected handshake"));
    EXPECT_FALSE(capture.contains("Disconnecting session [1] from Kit"));
    EXPECT_FALSE(inMap("1"));
    EXPECT_FALSE(session("1")->getProtocol());
    // The session that stays behind hears of the change once the other one is really gone.
    EXPECT_EQ("documentsettingslive: true", received("2").back());
    EXPECT_FALSE(_broker->isMarkedToDestroy());
}

// All three ways of removing a session refuse null with one logged line each, hence 3, and carry
// on without touching the map. removeSession still returns the current count.
TEST_F(SessionRemovalTest, EmptySessionIsRefusedWithAnAssertionLine)
{
    add({{"1"}});
    LogCapture capture("debug");
    EXPECT_EQ(1u, _broker->removeSession(nullptr));
    _broker->disconnectSessionInternal(nullptr);
    _broker->finalRemoveSession(nullptr);
    std::size_t count = 0;
    for (const std::string& line : capture.lines())
        count += line.find("ERROR: Assertion failure: Precondition failed. Condition: session") != std::string::npos;
    EXPECT_EQ(3u, count);
    EXPECT_TRUE(inMap("1"));
}

// The same lone live session without the unload request leaves the document unmarked, see "the
// only session" above. Calling setLoaded first rules out the other cause of a mark, a document
// that never loaded.
TEST_F(SessionRemovalTest, LastSessionLeavingWhileUnloadRequestedMarksToDestroy)
{
    add({{"1"}});
    _broker->setLoaded();
    _broker->requestUnload();
    LogCapture capture("trace");
    _broker->removeSession(session("1"));
    EXPECT_TRUE(capture.contains("Unload requested while disconnecting session [1], having 1 sessions, marking to destroy"));
    EXPECT_TRUE(_broker->getDocState().isMarkedToDestroy());
}

// A detached session is turned away like a loading one, so 1 and 3 go. 4 is loading but has a
// close frame and is left alone. With remove false the rejected sessions stay in the map, with
// true they are dropped.
TEST_F(SessionRemovalTest, FailLoadingSessionsTurnsAwayOnlyLoadingOnes)
{
    for (const bool remove : {false, true})
    {
        SCOPED_TRACE(remove);
        _broker = std::make_shared<RemovalBroker>();
        _handlers.clear();
        _all.clear();
        add({{"1", SessionState::LOADING},
             {"2", SessionState::LIVE},
             {"3", SessionState::DETACHED},
             {"4", SessionState::LOADING, false, false, false, true},
             {"5", SessionState::WAIT_DISCONNECT}});
        LogCapture capture("information");
        _broker->failLoadingSessions(remove);
        // Highest id first.
        const auto lines = capture.lines();
        // One line for each rejection and no others at this level; ASSERT, because the two lines
        // are indexed next.
        ASSERT_EQ(2u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find("Rejecting loading session [3] with " + DocUnloading));
        EXPECT_NE(std::string::npos, lines[1].find("Rejecting loading session [1] with " + DocUnloading));
        for (const std::string id : {"1", "3"})
        {
            EXPECT_EQ(!remove, inMap(id)) << id;
            // A removed session's connection lets go of it, as after the kit's handshake.
            if (remove)
            {
                EXPECT_FALSE(session(id)->getProtocol()) << id;
            }
            else
            {
                // Exactly one message: the client is told once and gets nothing else.
                EXPECT_EQ(std::vector<std::string>{DocUnloading}, received(id)) << id;
            }
        }
        // Live, closing and already waiting sessions hear nothing and stay, whatever remove says.
        for (const std::string id : {"2", "4", "5"})
        {
            EXPECT_TRUE(received(id).empty()) << id;
            EXPECT_TRUE(inMap(id)) << id;
        }
    }
}

// Active are 1 and 4: 2 has a close frame and 3 is still loading. Being read-only or locked does
// not matter for this count.
TEST_F(SessionRemovalTest, SessionQueries)
{
    add({{"1", SessionState::LIVE, true},
         {"2", SessionState::LIVE, false, false, false, true},
         {"3", SessionState::LOADING},
         {"4", SessionState::LIVE, false, false, true}});
    // Live and no close frame.
    EXPECT_EQ(2u, _broker->countActiveSessions());
    // A loaded view that may edit, even with a close frame; a password lock may not.
    EXPECT_TRUE(_broker->haveAnotherEditableSession("1"));
    // None of the others can edit: 1 is read-only, 3 is not loaded and 4 is locked.
    EXPECT_FALSE(_broker->haveAnotherEditableSession("2"));
}

// An owner that qualifies wins, otherwise the last qualifying session, as with "1" and "2" giving
// "2". If none qualifies the first session is taken, even a read-only or loading one, so the
// result is null just for an empty map.
TEST_F(SessionRemovalTest, WriteableSessionChoice)
{
    struct Case
    {
        const char* name;
        std::vector<SessionSpec> sessions;
        std::string expected;
    };
    const Case cases[] = {
        {"no session", {}, ""},
        {"one read-only session", {{"1", SessionState::LIVE, true}}, "1"},
        {"two qualifying, no owner", {{"1"}, {"2"}, {"3", SessionState::LIVE, true}}, "2"},
        {"a qualifying owner", {{"1"}, {"2", SessionState::LIVE, false, true}, {"3"}}, "2"},
        {"an owner that does not qualify", {{"1"}, {"2", SessionState::LOADING, false, true}}, "1"},
        {"none qualifies", {{"1", SessionState::LOADING}, {"2", SessionState::LIVE, false, false, true}}, "1"},
    };
    for (const Case& c : cases)
    {
        // _all and _handlers may keep entries of earlier cases; that does no harm, as add
        // overwrites the ids it uses and the choice is made from the new broker's map.
        _broker = std::make_shared<RemovalBroker>();
        add(c.sessions);
        const std::shared_ptr<ClientSession> chosen = _broker->getWriteableSession();
        EXPECT_EQ(c.expected, chosen ? chosen->getId() : std::string()) << c.name;
    }
}

// A session still held when its broker ends (waiting for the kit's answer, or never removed) goes with
// the broker: its connection, which holds it, lets go of it.
TEST(BrokerEndTest, SessionsLeftWhenTheBrokerEndsAreFreed)
{
    // Weak pointers, so that watching the two objects does not keep them alive.
    std::weak_ptr<ClientSession> session;
    std::weak_ptr<ClientRecorder> connection;
    {
        // Declared first and therefore released last: when the broker ends, joined and handler
        // have already let go, and what remains is held by its map and by the tie between session
        // and connection.
        auto broker = std::make_shared<RemovalBroker>();
        auto handler = std::make_shared<ClientRecorder>();
        auto joined = std::make_shared<ClientSession>(handler, "0", broker, Poco::URI(Doc), false,
                                                      RequestDetails(Doc));
        joined->initialize();
        joined->setState(SessionState::WAIT_DISCONNECT);
        broker->sessions().emplace("0", joined);
        session = joined;
        connection = handler;
    }
    EXPECT_TRUE(session.expired());
    EXPECT_TRUE(connection.expired());
}
