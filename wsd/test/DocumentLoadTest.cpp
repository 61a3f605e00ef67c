/*
 * Checks how a document broker loads a file, admits sessions and passes messages between clients
 * and the kit. The tests come in three layers: a broker whose calls run on the test's own thread,
 * one with its poll thread and a scripted kit, and one with a real kit process. In each, a session
 * is created, then added, which loads the document, and what its client received is read from a
 * recorder. With a poll thread running, the tests do session work through runOn, so that it
 * happens on the broker's thread. Recorders keep everything sent since the session began, so tests
 * that want the later lines skip a count taken earlier.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Message.hpp"
#include "common/test/FileTime.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/PermissionBitsScope.hpp"
#include "common/test/TempDirectory.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/ClientRecorder.hpp"
#include "wsd/test/KitFixture.hpp"
#include "wsd/test/ScriptedKit.hpp"
#include "wsd/test/ScriptedKitBrokerTest.hpp"

namespace
{
using Recorder = ClientRecorder;

// Marks the text as incoming, so that handleInput can be called directly with what a kit would
// have sent, with no socket or kit in the test.
std::shared_ptr<Message> kitMessage(const std::string& text)
{
    return std::make_shared<Message>(text.data(), text.size(), Message::Dir::In);
}

// Files get this fixed time so that the lines and warnings that quote it can be compared as whole
// strings.
constexpr int64_t May1st2024 = 1714558830; // 2024-05-01 10:20:30 UTC
// The same instant as the number above, in the form the client and the log get, with six decimals.
// The two must be changed together, and so must the 10:21:30 that the conflict test expects 60
// seconds later.
const std::string May1st2024Text = "2024-05-01T10:20:30.000000Z";

/// A broker for a real file, without its thread (the calls run on the test's).
class DocumentLoadTest : public ::testing::Test
{
protected:
    // Sets up the storage before a broker is made. The real kit tests have another base class and
    // make this call themselves.
    void SetUp() override { StorageBase::initialize(); }

    // Sets the time after writing, since the write itself would stamp the file with the current
    // time.
    std::string file(const std::string& name, const std::string& content = "text")
    {
        const std::string path = _dir.write(name, content);
        setFileTime(path, May1st2024);
        return path;
    }

    // Replaces both _uri and _broker, so a later join() belongs to the newest broker. The path is
    // pasted in unencoded: a name with '#' or '?' would be split into fragment or query, and a
    // test with such a name must build its URI itself.
    std::shared_ptr<DocumentBroker> broker(const std::string& path)
    {
        _uri = "file://" + path;
        _broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, Poco::URI(_uri), "/doc", "", 1);
        return _broker;
    }

    /// A session made and admitted; its connection is recorder().
    std::shared_ptr<ClientSession> join(const std::string& id)
    {
        // The recorder is stored under the id before the session exists, as received() looks it up
        // by the session's id. Joining again with the same id replaces the earlier recorder, which
        // is how a loop over several brokers can reuse "1".
        auto handler = std::make_shared<Recorder>();
        _handlers[id] = handler;
        auto session = _broker->createNewClientSession(handler, id, Poco::URI(_uri), false, RequestDetails(_uri));
        if (session)
            _broker->addSession(session, nullptr);
        // Null when the broker refused the client; nothing was added then.
        return session;
    }

    /// What the session's client received, its queue written out.
    std::vector<std::string> received(const std::shared_ptr<ClientSession>& session)
    {
        // The limit of 1 GiB is far above what a test queues, so one call writes out the whole
        // queue. The result is cumulative: a second call returns the earlier lines again, followed
        // by the new ones.
        session->writeQueuedMessages(1u << 30);
        return _handlers[session->getId()]->sent();
    }

    // Declared first and so destroyed last: the files are still there while _broker and the
    // recorders go.
    TempDirectory _dir;
    std::string _uri;
    std::shared_ptr<DocumentBroker> _broker;
    // The recorders by session id, kept here so that a test can read a client's lines while
    // holding just the session.
    std::map<std::string, std::shared_ptr<Recorder>> _handlers;
};
} // namespace

// Loads a writable document, a view-only format and a write-protected file, and compares the
// complete, ordered list of lines each client gets on admission.
TEST_F(DocumentLoadTest, RightsFollowTheFile)
{
    const std::string protectedFile = file("b.odt");
    ::chmod(protectedFile.c_str(), 0444);
    const PermissionBitsScope noOverride; // root, too, cannot write the protected file
    // Without the scope in force, a run as root could write the protected file, and its case would
    // fail for a reason that has nothing to do with the broker.
    ASSERT_TRUE(noOverride.held());
    const std::string edit = "wopi: {\"BaseFileName\":\"a.odt\",\"UserCanWrite\":true}";
    struct Case
    {
        // The lines hold just what differs between the cases; the ones common to all are added in
        // the loop.
        std::string path;
        std::vector<std::string> lines;
    };
    // The PDF is read-only by its format and still allows comments, while the protected file is
    // read-only on disk, carries readOnlyFile and allows none. The upper-case extension shows that
    // the format is recognised whatever the case of its letters.
    const Case cases[] = {
        {file("a.odt"), {"perm: edit", edit}},
        {file("c.PDF"),
         {"perm: readonly",
          "filemode:{\"readOnly\": true, \"editComment\": true, \"manageRedlines\": false, "
          "\"viewModeExtensions\": \"" + MIRLWSD::ViewModeExtensions + "\"}",
          "wopi: {\"BaseFileName\":\"c.PDF\",\"UserCanWrite\":false}"}},
        {protectedFile,
         {"perm: readonly",
          "filemode:{\"readOnly\": true, \"readOnlyFile\": true, \"editComment\": false, "
          "\"manageRedlines\": false, \"viewModeExtensions\": \"" + MIRLWSD::ViewModeExtensions + "\"}",
          "wopi: {\"BaseFileName\":\"b.odt\",\"UserCanWrite\":false}"}},
    };
    for (const Case& c : cases)
    {
        // A new broker for each case, so that neither the rights nor the sessions of the previous
        // file carry over.
        broker(c.path);
        auto session = join("1");
        ASSERT_TRUE(session);
        std::vector<std::string> expected{"progress: { \"id\":\"ready\" }"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        for (const char* line : {"userpresetsapplied: false", "documentsettingslive: true"})
            expected.emplace_back(line);
        // The modification time comes straight after the case's own lines, hence the index of one
        // for the "ready" line plus their number. For a.odt, with two lines, it goes in at index
        // 3, before "userpresetsapplied"; for the PDF, with three, at index 4.
        expected.insert(expected.begin() + 1 + c.lines.size(), "lastmodtime: " + May1st2024Text);
        EXPECT_EQ(expected, received(session)) << c.path;
        EXPECT_EQ(session->getState(), SessionState::LOADING);
        EXPECT_EQ(_broker->isViewFileExtension(), c.path.ends_with(".PDF"));
    }
}

// A '#' or '?' in a file name has to stay encoded in the jailed URI. Decoded, it would start a
// fragment or a query and cut the name short.
TEST_F(DocumentLoadTest, JailedUriEncodesHashAndQuestionMark)
{
    file("a#b?.odt");
    // The public URI of such a name carries it encoded.
    _uri = "file://" + _dir.path() + "/a%23b%3F.odt";
    // Made by hand, as broker() would paste the raw name into the URI.
    _broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, Poco::URI(_uri), "/doc", "", 1);
    ASSERT_TRUE(join("1"));
    EXPECT_EQ("file://" + _dir.path() + "/a%23b%3F.odt", _broker->getJailedUri());
    EXPECT_EQ(DocumentBroker::DocumentState::Status::Loading, _broker->getDocState().status());
    // Adding the session has already fetched the file, though no kit has opened it: the state is
    // still Loading.
    EXPECT_TRUE(_broker->getStorage()->isDownloaded());
}

// A second client joins after the file's time has moved on. The earlier client is told of the
// conflict, and the newcomer is admitted all the same.
TEST_F(DocumentLoadTest, ChangedFileBringsTheConflictToEarlierSessions)
{
    const std::string path = file("a.odt");
    broker(path);
    auto first = join("1");
    // Writes out the first client's admission lines; the returned list is not needed. The later
    // call returns them again, so the test searches for the conflict line instead of comparing the
    // list.
    received(first);
    // The content stays the same: a different modification time alone counts as a change.
    setFileTime(path, May1st2024 + 60);
    LogCapture capture("warning");
    auto second = join("2");
    EXPECT_TRUE(capture.contains("Document [/doc] has been modified behind our back. Informing all clients. "
                                 "Expected: " + May1st2024Text + ", Actual: 2024-05-01T10:21:30.000000Z"));
    const auto lines = received(first);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "close: documentconflict"), lines.end());
    EXPECT_TRUE(_broker->isDocumentChangedInStorage());
    EXPECT_EQ(2u, _broker->getSessionsCount());
}

// A folder in place of a file makes the load throw. The test follows what is left behind: the
// session is detached, the broker marked to destroy, the token hidden in the log, and the next
// client turned away.
TEST_F(DocumentLoadTest, InvalidFileInfoFailsTheLoadAndMarksToDestroy)
{
    broker("/");
    _uri = "file://" + _dir.path() + "/?access_token=secret";
    _broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, Poco::URI(_uri), "/doc", "", 1);
    LogCapture capture("trace");
    auto handler = std::make_shared<Recorder>();
    // The request names the folder; the public URI carries the token.
    const RequestDetails request("file://" + _dir.path() + "/");
    // Called directly instead of through join(), since the request's URI must differ here from the
    // public one and the recorder is examined after the throw.
    auto session = _broker->createNewClientSession(handler, "1", Poco::URI(_uri), false, request);
    ASSERT_TRUE(session);
    // Creating the session succeeds; the failure comes from adding it, which is the step that
    // loads the document.
    EXPECT_THROW(_broker->addSession(session, nullptr), std::runtime_error);
    // Turned away: its connection no longer holds it.
    EXPECT_FALSE(handler->getMessageHandler());
    EXPECT_FALSE(session->getProtocol());
    const std::string hidden = "file://" + _dir.path() + "/?access_token=<hidden>";
    EXPECT_TRUE(capture.contains("Invalid fileinfo for URI [" + hidden + "]"));
    EXPECT_TRUE(capture.contains("Failed to load document with URI [" + hidden + "]."));
    EXPECT_TRUE(capture.contains("Doc [/doc] has no more sessions. Marking to destroy."));
    // The capture runs at trace level, so this covers the detailed lines as well as the error
    // messages checked above.
    for (const std::string& line : capture.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_TRUE(_broker->isMarkedToDestroy());

    // Marked to destroy: the next client is refused.
    auto refused = std::make_shared<Recorder>();
    // The refused client gets a null session, yet it is told why before its connection is shut
    // down.
    EXPECT_FALSE(_broker->createNewClientSession(refused, "2", Poco::URI(_uri), false, request));
    EXPECT_EQ((std::vector<std::string>{"error: cmd=load kind=docunloading", "<shutdown>"}), refused->sent());
}

// Feeds the broker malformed, unknown and misdirected kit messages, one at a time, then checks
// that session, state and flags are as they were.
TEST_F(DocumentLoadTest, BadKitInputIsLoggedAndChangesNothing)
{
    broker(file("a.odt"));
    auto session = join("5");
    // The number of admission lines, used at the end to cut them off.
    const std::size_t admitted = received(session).size();
    struct Case
    {
        std::string message;
        // The return value expected of handleInput. True does not mean success: a message for the
        // missing session 9 counts as handled and is merely logged.
        bool handled;
        std::string line;
    };
    // Arguments are checked for number, presence and order. The download name is judged after
    // decoding: "..%2F..%2Fetc%2Fpasswd" becomes a path with slashes and is turned down, as is a
    // plain "..". "clients-5" does not match the "client-" prefix and so is unexpected, whereas
    // "client-all" goes to each session.
    const std::vector<Case> cases = {
        {"errortoall: cmd=save kind=", false, "Check failed. Expected (kind != \"\")."},
        {"errortoall: cmd=save kind=x more", false, "Check failed. Expected (message->tokens().size() == 3)."},
        {"errortoall: kind=x cmd=save", false, "Check failed. Expected (cmd != \"\")."},
        {"registerdownload: downloadid=1 url=a.png", false, "Check failed. Expected (message->tokens().size() == 4)."},
        {"registerdownload: downloadid=1 url=a.png clientid=", false, "Check failed. Expected (!clientId.empty())."},
        {"registerdownload: downloadid= url=a.png clientid=5", false, "Check failed. Expected (downloadid != \"\")."},
        {"registerdownload: downloadid=1 url=..%2F..%2Fetc%2Fpasswd clientid=5", false,
         "Check failed. Expected (FileUtil::isValidFilename(decoded))."},
        {"registerdownload: downloadid=1 url=.. clientid=5", false,
         "Check failed. Expected (FileUtil::isValidFilename(decoded))."},
        {"registerdownload: downloadid=1 url=a.svg clientid=5", true, "Empty download: [id: 1, url: a.svg]"},
        {"traceevent: x", false, "Check failed. Expected (message->tokens().size() == 1)."},
        {"traceevent:", true, ""},
        {"userconfigchanged:", true, ""},
        {"memorytrimmed:", true, ""},
        {"tile:nviewid=0", false, "Unexpected message: ["},
        {"whatever: x", false, "Unexpected message: ["},
        {"clients-5 hello", false, "Unexpected message: ["},
        {"client-9 hello", true, "Client session [9] not found to forward message: "},
        {"client-all hello", true, ""},
    };
    for (const Case& c : cases)
    {
        // A fresh capture for each case, so that a line logged for an earlier message cannot
        // satisfy a later one.
        LogCapture capture("trace");
        EXPECT_EQ(c.handled, _broker->handleInput(kitMessage(c.message))) << c.message;
        EXPECT_TRUE(capture.contains(c.line)) << c.message;
    }
    EXPECT_EQ(1u, _broker->getSessionsCount());
    EXPECT_EQ(SessionState::LOADING, session->getState());
    EXPECT_FALSE(_broker->isModified());
    EXPECT_FALSE(_broker->isLoaded());
    const auto all = received(session);
    // Of all the messages, "client-all hello" is the one that reaches the client, with its prefix
    // removed.
    EXPECT_EQ(std::vector<std::string>{"hello"}, std::vector<std::string>(all.begin() + admitted, all.end()));
}

// Sends well-formed kit messages to one session and checks both sides: what the broker learns from
// them and which of them the client gets to see.
TEST_F(DocumentLoadTest, KitMessagesReachTheSessionAndTheBroker)
{
    broker(file("a.odt"));
    auto session = join("5");
    const std::size_t admitted = received(session).size();
    // The timing names end up in the broker's load stamps. The client does not get this message,
    // as the count of lines below shows.
    _broker->handleInput(kitMessage("client-5 loadtiming: a=1 b=2"));
    const std::string stamps = _broker->getLoadStamps().toMessage("t:");
    EXPECT_NE(stamps.find(" a="), std::string::npos) << stamps;
    EXPECT_NE(stamps.find(" b="), std::string::npos) << stamps;

    EXPECT_TRUE(_broker->handleInput(kitMessage("client-5 statechanged: .uno:ModifiedStatus=true")));
    EXPECT_TRUE(_broker->isModified());
    _broker->handleInput(kitMessage("client-5 statechanged: .uno:Bold=true"));
    EXPECT_TRUE(_broker->isInitialStateSet(".uno:Bold"));
    _broker->handleInput(kitMessage("client-5 invalidatetiles: EMPTY"));

    // This message turns both the session and the broker live, and sets the saving timeout from
    // the load time measured.
    _broker->handleInput(kitMessage("client-5 loaded: viewid=0 isfirst=true"));
    EXPECT_EQ(SessionState::LIVE, session->getState());
    EXPECT_TRUE(_broker->isLoaded());
    EXPECT_EQ(DocumentBroker::DocumentState::Status::Live, _broker->getDocState().status());
    EXPECT_EQ(DocumentBroker::savingTimeoutFor(_broker->getLoadDuration()),
              _broker->getSaveManager().savingTimeout());

    // Called twice to show that the timings go out a single time, with the first tile.
    _broker->recordFirstTileSent();
    _broker->recordFirstTileSent();
    const auto all = received(session);
    const std::vector<std::string> lines(all.begin() + admitted, all.end());
    // In order: the modified state, the bold state, the invalidation, "loaded" and the server's
    // timings. The load timing sent first is missing, and a second timings line would make six.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("statechanged: .uno:ModifiedStatus=true", lines[0]);
    EXPECT_EQ("invalidatetiles: EMPTY", lines[2]);
    EXPECT_EQ("loaded: viewid=0 isfirst=true", lines[3]);
    EXPECT_EQ(0u, lines[4].rfind("serverloadtimings: wopiDownloadStart="));
    EXPECT_NE(lines[4].find(" firstTileSent="), std::string::npos);

    // The kit's word that the view is gone is what removes the session from the broker.
    EXPECT_TRUE(_broker->handleInput(kitMessage("client-5 disconnected:")));
    EXPECT_EQ(0u, _broker->getSessionsCount());
}

TEST(DocumentLoad, SavingTimeoutIsFourTimesTheLoadTime)
{
    // Four times the load time in whole seconds, and at least 5. So 1000 ms would give 4 s and is
    // raised to 5, 1400 ms gives 5.6 s and becomes 6, and 2000 ms gives exactly 8.
    for (const auto& [ms, s] : {std::pair{1000, 5}, {1125, 5}, {1400, 6}, {2000, 8}, {3000, 12}, {0, 5}})
        EXPECT_EQ(std::chrono::seconds(s), DocumentBroker::savingTimeoutFor(std::chrono::milliseconds(ms))) << ms;
}

/// The same over the broker's thread with a scripted kit.
class DocumentLoadKitTest : public ScriptedKitBrokerTest
{
protected:
    // Creates and adds the session in one call on the poll thread, so that no other work of the
    // broker comes between the two steps.
    std::shared_ptr<ClientSession> join(const std::string& id)
    {
        return runOn(*_broker->getPoll().lock(),
                     [&]
                     {
                         auto session = _broker->createNewClientSession(std::make_shared<Recorder>(), id,
                                                                        Poco::URI(_uri), false, RequestDetails(_uri));
                         _broker->addSession(session, nullptr);
                         return session;
                     });
    }

    // Returns what forwardToChild returned. True does not prove that the kit got the message, as
    // some are dropped with true; the tests look at the kit's own list for that.
    bool forward(const std::shared_ptr<ClientSession>& session, const std::string& message)
    {
        return runOn(*_broker->getPoll().lock(), [&] { return _broker->forwardToChild(session, message); });
    }

    /// The kit's messages after the "hello"-time ones, in order.
    std::vector<std::string> kitReceived() const { return _kit->received(); }

};

// The kit hears of each session as it is added. The "addconfig reset" line comes with the first
// session and is not repeated for the second.
TEST_F(DocumentLoadKitTest, AdmissionTellsTheKitOfEveryView)
{
    auto first = join("5");
    auto second = join("6");
    // This is the last line expected, so once it is there the list can be compared whole.
    ASSERT_TRUE(_kit->waitFor("child-6 userpersistence true"));
    const std::string sessionLine = " /doc " + _broker->getDocId();
    EXPECT_EQ((std::vector<std::string>{"session 5" + sessionLine, "child-5 addconfig reset",
                                        "child-5 userpersistence true", "session 6" + sessionLine,
                                        "child-6 userpersistence true"}),
              kitReceived());
}

// Follows client messages to the kit: some are dropped, the load line is rewritten, and closing
// the document narrows what still passes.
TEST_F(DocumentLoadKitTest, LoadLineIsRebuiltAndDropsApply)
{
    auto session = join("5");
    ASSERT_TRUE(_kit->waitFor("child-5 userpersistence true"));
    // Counted after the last admission line has arrived; the later counts build on this number.
    const std::size_t before = kitReceived().size();
    LogCapture capture("warning");
    // Dropped on purpose and reported as true, unlike the "urp" message after it, which is dropped
    // with false.
    EXPECT_TRUE(forward(session, "useractive"));
    EXPECT_FALSE(forward(session, "urp \x01\x02"));
    EXPECT_TRUE(forward(session, "load url=" + _uri + "  lang=en-US\nignored"));
    EXPECT_TRUE(forward(session, "textinput"));
    // Waiting for the message sent last makes the count reliable: had the dropped ones been passed
    // on, they would have arrived before it.
    ASSERT_TRUE(_kit->waitFor("child-5 textinput"));
    const auto received = kitReceived();
    // Two more lines, the load and the text input.
    ASSERT_EQ(before + 2, received.size());
    const std::string jailed = _broker->getJailedUri();
    // The jailed URI goes in twice, straight after the public one. The double space before "lang"
    // shrinks to one, and the text after the line break is gone.
    EXPECT_EQ("child-5 load url=" + _uri + " jail=" + jailed + " xjail=" + jailed + " lang=en-US", received[before]);

    // Another broker's session is unknown here.
    auto stranger = std::make_shared<ClientSession>(std::make_shared<Recorder>(), "9", _broker, Poco::URI(_uri), false,
                                                    RequestDetails(_uri));
    // The session was built directly and never added, so the broker does not find it among its
    // own, although it was constructed with this broker.
    EXPECT_FALSE(forward(stranger, "key type=input char=97"));
    EXPECT_TRUE(capture.contains("Cannot forward to unknown ClientSession [9]: key type=input char=97"));

    _broker->closeDocument("test");
    EXPECT_TRUE(forward(session, "key type=input char=97"));
    EXPECT_TRUE(forward(session, "mouse type=buttondown"));
    EXPECT_TRUE(forward(session, "keyboard x"));
    ASSERT_TRUE(_kit->waitFor("child-5 keyboard x"));
    // Three in all: the load, the text input and "keyboard x". After the close, "key" and "mouse"
    // return true without reaching the kit, while "keyboard" passes, which shows that the whole
    // first word is compared and not just its beginning.
    EXPECT_EQ(before + 3, kitReceived().size());
}

TEST_F(DocumentLoadKitTest, KitLogLevelNeedsAKit)
{
    // The message carries no "child-" prefix and needs no session: it is meant for the kit as a
    // whole.
    runOn(*_broker->getPoll().lock(), [&] { _broker->setKitLogLevel("debug"); });
    EXPECT_TRUE(_kit->waitFor("setloglevel debug"));
}

/// A real kit on the stand-in office core opens a real file.
class DocumentLoadRealKitTest : public KitServerTest
{
};

// Takes one client through a complete load with a kit process: the kit's "loaded" reply must make
// both session and broker live.
TEST_F(DocumentLoadRealKitTest, FirstLoadedViewMakesTheBrokerLive)
{
    StorageBase::initialize();
    TempDirectory files;
    const std::string uri = "file://" + files.write("a.odt", "Hello");
    auto broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, uri, Poco::URI(uri), "/doc", "", 3);
    const auto poll = broker->getPoll().lock();
    poll->startThread();
    // The kit starts in its own time; waiting for its process id makes sure that it is there
    // before the load line is forwarded.
    ASSERT_TRUE(waitFor([&] { return broker->getPid() > 1; }));

    auto handler = std::make_shared<Recorder>();
    auto session = runOn(*poll,
                         [&]
                         {
                             auto made = broker->createNewClientSession(handler, "1", Poco::URI(uri), false,
                                                                        RequestDetails(uri));
                             broker->addSession(made, nullptr);
                             broker->forwardToChild(made, "load url=" + uri);
                             return made;
                         });
    EXPECT_TRUE(waitFor([&] { return broker->isLoaded(); }));
    EXPECT_EQ(SessionState::LIVE, runOn(*poll, [&] { return session->getState(); }));
    // The queue is written out and the recorder read on the poll thread, because that thread may
    // be sending to the same session.
    const auto lines = runOn(*poll,
                             [&]
                             {
                                 session->writeQueuedMessages(1u << 30);
                                 return handler->sent();
                             });
    const auto loaded = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& line) { return line.starts_with("loaded: "); });
    ASSERT_NE(loaded, lines.end());
    EXPECT_NE(loaded->find("isfirst=true"), std::string::npos) << *loaded;
    EXPECT_GE(broker->getSaveManager().savingTimeout(), std::chrono::seconds(5));
    // Stopped and joined before the function returns, so that the broker's thread has ended when
    // the temporary folder is removed.
    broker->stop("test");
    broker->joinThread();
}

namespace
{
/// The tile messages a session has sent its client so far, by position: kind and image bytes.
std::map<std::string, std::string> sentTiles(const std::shared_ptr<ClientSession>& session, const Recorder& handler)
{
    session->writeQueuedMessages(1u << 30);
    std::map<std::string, std::string> tiles;
    // Messages are taken in the order sent, so a later one for the same position replaces the
    // earlier: the map shows the last state of each tile.
    for (const std::string& message : handler.sent())
        if (message.starts_with("tile:") || message.starts_with("delta:"))
        {
            // The key is the text " tileposx=..." up to the next blank. The row is left out, which
            // is enough here because both requested tiles lie at tileposy 0.
            const std::size_t at = message.find(" tileposx=");
            const std::string position = message.substr(at, message.find(' ', at + 1) - at);
            // Keeps the kind and everything from the first line break on, as in "tile" followed by
            // the break and the image. The rest of the header is dropped, so that tiles sent to
            // different views can be compared.
            tiles[position] = message.substr(0, message.find(':')) + message.substr(message.find('\n'));
        }
    return tiles;
}

/// The canonical view id the kit announced to a session's client, or empty.
std::string announcedCanonicalId(const std::shared_ptr<ClientSession>& session, const Recorder& handler)
{
    session->writeQueuedMessages(1u << 30);
    const std::string marker = " canonicalid=";
    for (const std::string& line : handler.sent())
        if (line.starts_with("canonicalidchange:") && line.find(marker) != std::string::npos)
        {
            const std::size_t at = line.find(marker) + marker.size();
            // If the id ends the line, the search for a blank finds nothing and the length becomes
            // huge; substr then stops at the end of the line.
            return line.substr(at, line.find(' ', at) - at);
        }
    return std::string();
}
} // namespace

// Tiles come from the kit once and from the cache for every later view.
TEST_F(DocumentLoadRealKitTest, TilesAreRenderedOnceAndServeASecondViewFromTheCache)
{
    StorageBase::initialize();
    TempDirectory files;
    const std::string uri = "file://" + files.write("a.odt", "Hello\nWorld");
    auto broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, uri, Poco::URI(uri), "/doc", "", 4);
    const auto poll = broker->getPoll().lock();
    poll->startThread();
    ASSERT_TRUE(waitFor([&] { return broker->getPid() > 1; }));

    // Opened before the first request, as the test later counts the requests passed on to the kit
    // over both views.
    LogCapture capture("trace");
    const auto join = [&](const std::string& id, const std::shared_ptr<Recorder>& handler) {
        return runOn(*poll,
                     [&]
                     {
                         auto made = broker->createNewClientSession(handler, id, Poco::URI(uri), false,
                                                                    RequestDetails(uri));
                         broker->addSession(made, nullptr);
                         broker->forwardToChild(made, "load url=" + uri);
                         return made;
                     });
    };
    // As the page asks once the kit has named the view's canonical id.
    const auto requestTiles = [&](const std::shared_ptr<ClientSession>& session, const Recorder& handler,
                                  const std::string& oldWireIds = std::string()) {
        std::string canonicalId;
        // The announcement comes from the kit at its own pace, so the condition fetches the id
        // afresh on each try and keeps it once it is not empty.
        EXPECT_TRUE(waitFor([&] { return !(canonicalId = runOn(*poll, [&] { return announcedCanonicalId(session, handler); })).empty(); }));
        runOn(*poll,
              [&]
              {
                  // Two tiles side by side, at x 0 and 3840, each 3840 wide. The old wire ids,
                  // when given, bring their own leading blank.
                  TileCombined combined = TileCombined::parse(
                      "tilecombine nviewid=" + canonicalId + " part=0 width=256 height=256 tileposx=0,3840 "
                      "tileposy=0,0 tilewidth=3840 tileheight=3840" + oldWireIds);
                  broker->handleTileCombinedRequest(combined, true, session);
              });
    };
    // Until both tiles came, with every one (or, for a delta, some one) last sent as kind.
    const auto waitForTiles = [&](const std::shared_ptr<ClientSession>& session, const Recorder& handler,
                                  const std::string& kind) {
        std::map<std::string, std::string> tiles;
        // The line break is part of the comparison because sentTiles puts it straight after the
        // kind.
        const auto ofKind = [&](const auto& entry) { return entry.second.starts_with(kind + '\n'); };
        EXPECT_TRUE(waitFor(
            [&]
            {
                tiles = runOn(*poll, [&] { return sentTiles(session, handler); });
                // One delta is enough, because the recorder is cumulative: a tile that got no
                // delta still shows its earlier key frame in the map.
                return tiles.size() == 2
                       && (kind == "delta" ? std::any_of(tiles.begin(), tiles.end(), ofKind)
                                           : std::all_of(tiles.begin(), tiles.end(), ofKind));
            }))
            << kind;
        return tiles;
    };

    auto firstHandler = std::make_shared<Recorder>();
    const auto first = join("1", firstHandler);
    ASSERT_TRUE(waitFor([&] { return broker->isLoaded(); }));
    requestTiles(first, *firstHandler);
    const std::map<std::string, std::string> firstTiles = waitForTiles(first, *firstHandler, "tile");
    ASSERT_EQ(2u, firstTiles.size());

    auto secondHandler = std::make_shared<Recorder>();
    const auto second = join("2", secondHandler);
    requestTiles(second, *secondHandler);
    // Equal maps mean the same positions, kinds and image bytes as the first view got.
    EXPECT_EQ(firstTiles, waitForTiles(second, *secondHandler, "tile"));
    const auto lines = capture.lines();
    // Counted after the second view has its tiles: a single request went to the kit for both
    // views, so the second was served from the cache.
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line)
                               { return line.find("Sending residual tilecombine: ") != std::string::npos; }));

    // An edit invalidates the tiles: the first view catches up by deltas, a newcomer gets key frames.
    runOn(*poll, [&] { broker->forwardToChild(first, "key type=input char=97 key=0"); });
    // The new request must wait for the invalidation; sent earlier, it could still be answered
    // with the tiles from before the edit.
    ASSERT_TRUE(waitFor([&] { return capture.contains("invalidatetiles:"); }));
    // The page names the wire ids it holds (the key frames were wids 1 and 2).
    requestTiles(first, *firstHandler, " oldwid=1,2");
    waitForTiles(first, *firstHandler, "delta");
    auto thirdHandler = std::make_shared<Recorder>();
    const auto third = join("3", thirdHandler);
    requestTiles(third, *thirdHandler);
    // The newcomer holds nothing a delta could build on and gets full tiles. Both maps are of kind
    // "tile", so the difference lies in the image, which now includes the edit.
    EXPECT_NE(firstTiles, waitForTiles(third, *thirdHandler, "tile"));

    // The thread has to end before the capture, the recorders and the folder are destroyed on
    // return.
    broker->stop("test");
    broker->joinThread();
}
