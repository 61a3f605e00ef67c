/*
 * Drives the server's connection path end to end inside one process: a client writes a handshake
 * record to a fake socket, a listener accepts it, and the dispatcher answers, then finds or
 * creates the document's broker and adds a session. The tests compare the exact messages that come
 * back, and use captured log lines and the DocBrokers registry for what a client cannot see.
 * Polls, limits, shutdown flags and the registry are shared process-wide, so the fixture starts
 * them in order and puts them back after each test. Log lines and registry changes come from other
 * threads, so many checks wait for them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <Poco/URI.h>

#include "common/Exceptions.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/test/LogCapture.hpp"
#include "net/FakeSocket.hpp"
#include "net/ServerSocket.hpp"
#include "net/SocketPoll.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/ClientRequestDispatcher.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/MIRLWSDServer.hpp"
#include "wsd/PrisonPoll.hpp"
#include "wsd/test/ScriptedKit.hpp"
#include "wsd/test/ServerFixture.hpp"

namespace
{
const std::string Find = "progress: { \"id\":\"find\" }";
const std::string Connect = "progress: { \"id\":\"connect\" }";
const std::string Ready = "progress: { \"id\":\"ready\" }";
const std::string LoadResult =
    "commandresult: { \"command\": \"load\", \"success\": true, \"result\": \"\", \"errorMsg\": \"\"}";
// Has no space in it, because the handshake record is split at spaces: Doc + " 42" gives this URL
// and the id 42.
const std::string Doc = "file:///E:/docs/a.odt";

/// What a client of Doc receives up to its load result: Doc is no file here,
/// so the session is read-only.
std::vector<std::string> admitted()
{
    // Ten messages in a fixed order, so a caller reads exactly 10. The first three are progress
    // steps; refused connections in these tests stop after Find or get an error in place of a
    // later entry.
    return {Find, Connect, Ready, "perm: readonly",
            "filemode:{\"readOnly\": true, \"readOnlyFile\": true, \"editComment\": false, \"manageRedlines\": false, "
            "\"viewModeExtensions\": \"" + MIRLWSD::ViewModeExtensions + "\"}",
            "wopi: {\"BaseFileName\":\"a.odt\",\"UserCanWrite\":false}", "lastmodtime: 1970-01-01T00:00:00.000000Z",
            "userpresetsapplied: false", "documentsettingslive: true", LoadResult};
}

// The registry key for Doc. The URI is sanitized before the key is taken, and tests look brokers
// up, or create them in advance, under this same key so that a connecting client meets them.
std::string docKey() { return RequestDetails::getDocKey(RequestDetails::sanitizeURI(Doc)); }

/// A client end of an in-process connection to the test's listener.
class Client
{
public:
    // Connects and writes the handshake at once, so it is the first message on the connection. The
    // listener must already be listening.
    Client(int listenFd, const std::string& handshake)
        : _fd(fakeSocketSocket())
    {
        // EXPECT rather than ASSERT, since a fatal assertion returns from the function and cannot
        // be used in a constructor.
        EXPECT_EQ(0, fakeSocketConnect(_fd, listenFd));
        write(handshake);
    }
    ~Client() { fakeSocketClose(_fd); }

    void write(const std::string& message) const
    {
        fakeSocketWrite(_fd, message.data(), static_cast<int64_t>(message.size()));
    }

    /// The messages received until count arrived, the server closed or 20 s passed; "<eof>" marks a close.
    std::vector<std::string> read(std::size_t count) const
    {
        // Each successful read adds one entry, and the close marker counts as an entry too:
        // read(3) can return two messages and "<eof>". On a timeout the list is just shorter, so
        // the caller's comparison fails and shows what did arrive.
        std::vector<std::string> messages;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (messages.size() < count && std::chrono::steady_clock::now() < deadline)
        {
            // The wait is cut into steps of 100 ms so that the deadline is looked at again even
            // when nothing arrives.
            FakePollFd record{_fd, FakePoll::In, 0};
            if (fakeSocketPoll(&record, 1, 100) <= 0)
                continue;
            const int64_t length = fakeSocketAvailableDataLength(_fd);
            if (length < 0)
                continue;
            std::string message(static_cast<std::size_t>(length), '\0');
            // A closed peer makes the socket readable with nothing to read, so a result of 0 is
            // the end of the stream and not an empty message.
            if (fakeSocketRead(_fd, message.data(), length) == 0)
            {
                messages.push_back("<eof>");
                break;
            }
            messages.push_back(message);
        }
        return messages;
    }

private:
    int _fd;
};

std::shared_ptr<DocumentBroker> registered(const std::string& docKey)
{
    // Takes the registry lock, which is not recursive, so a test must not call this while it holds
    // DocBrokersMutex. A missing key and an entry without a broker both give null.
    std::lock_guard<std::mutex> lock(DocBrokersMutex);
    const auto it = DocBrokers.find(docKey);
    return it != DocBrokers.end() ? it->second : nullptr;
}


/// The connection ids given while capture lived, in connecting order. The
/// counter is process-wide, so a test checks the ids it was given.
std::vector<std::string> connectionIds(const LogCapture& capture)
{
    static const std::regex connected(R"(Connected #\d+ \(connection ([0-9a-f]+)\) to ClientRequestDispatcher)");
    std::vector<std::string> ids;
    std::smatch match;
    for (const auto& line : capture.lines())
        if (std::regex_search(line, match, connected))
            ids.push_back(match[1]);
    return ids;
}

/// The one connection id given while capture lived; empty when there was not exactly one.
std::string onlyConnectionId(const LogCapture& capture)
{
    // A wrong count is reported here without ending the test; the empty result lets the caller
    // stop with its own ASSERT before it builds log texts from the id.
    const std::vector<std::string> ids = connectionIds(capture);
    EXPECT_EQ(1u, ids.size()) << capture.linesWith("(connection ");
    if (ids.size() != 1)
        return std::string();
    // Lower-case hex of at least three digits.
    EXPECT_TRUE(std::regex_match(ids[0], std::regex("[0-9a-f]{3,}"))) << ids[0];
    return ids[0];
}

/// The id that follows id: the counter's next value in the same format.
std::string nextId(const std::string& id)
{
    // Pads to three digits but never cuts: "009" gives "00a", "0ff" gives "100" and "fff" gives
    // "1000".
    char text[32];
    std::snprintf(text, sizeof(text), "%03llx", std::stoull(id, nullptr, 16) + 1);
    return text;
}

std::size_t registeredCount()
{
    std::lock_guard<std::mutex> lock(DocBrokersMutex);
    return DocBrokers.size();
}
} // namespace

// Gives each test a started server with its own listener. The test object is new every time but
// the server's globals are not, so whatever a test changes in them has to be undone in TearDown.
class ClientConnectionTest : public ServerStartTest
{
protected:
    void SetUp() override
    {
        ServerStartTest::SetUp();
        _server = std::make_unique<TestServer>();
        _server->start();
        _maxConnections = MIRLWSD::MaxConnections;
        _maxDocuments = MIRLWSD::MaxDocuments;
        MIRLWSD::Server->startPrisoners();
        MIRLWSD::WebServerPoll->startThread();
        _listener = std::make_shared<ServerSocket>(Socket::Type::All, std::chrono::steady_clock::now(),
                                                   *MIRLWSD::WebServerPoll, std::make_shared<PlainSocketFactory>());
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_TRUE(_listener->bind(0, 0));
        ASSERT_TRUE(_listener->listen(64));
        _acceptPoll.startThread();
        _acceptPoll.insertNewSocket(_listener);
    }

    void TearDown() override
    {
        // Threads end from the outside in: first the poll that accepts connections, then the one
        // that serves them, so that no new handshake can register a broker once the registry is
        // emptied below.
        _acceptPoll.joinThread();
        MIRLWSD::WebServerPoll->joinThread();
        std::map<std::string, std::shared_ptr<DocumentBroker>> brokers;
        {
            // The brokers are moved out under the lock but stopped and joined without it. Their
            // ending threads, and the prisoner poll they wake, may want the registry, and a join
            // made while holding it could wait for ever.
            std::lock_guard<std::mutex> lock(DocBrokersMutex);
            brokers.swap(DocBrokers);
        }
        for (const auto& [key, broker] : brokers)
            if (broker)
            {
                broker->stop("test");
                broker->joinThread();
            }
        brokers.clear();
        // Joined after the brokers, because each broker's end wakes this poll. Its sockets and the
        // spare children are dropped only when no thread is left to use them.
        MIRLWSD::PrisonerPoll->joinThread();
        MIRLWSD::PrisonerPoll->removeSockets();
        {
            std::lock_guard<std::mutex> lock(NewChildrenMutex);
            MIRLWSD::NewChildren.clear();
        }
        _listener.reset();
        _server.reset();
        // Read by the server's threads, which have ended.
        MIRLWSD::MaxConnections = _maxConnections;
        MIRLWSD::MaxDocuments = _maxDocuments;
        // The shutdown test sets a process-wide flag; left set, it would make the server refuse
        // the clients of the next test.
        ShutdownFlags::resetShutdownState();
        ServerStartTest::TearDown();
    }

    // The caller owns the client, and its end of the connection closes when the pointer goes out
    // of scope.
    std::unique_ptr<Client> connect(const std::string& handshake)
    {
        return std::make_unique<Client>(_listener->getFD(), handshake);
    }

    // Silent kits: these tests need a kit behind each broker, nothing from it.
    ScriptedKits _kits;
    std::unique_ptr<TestServer> _server;
    SocketPoll _acceptPoll{"accept_poll"};
    std::shared_ptr<ServerSocket> _listener;
    /// The limits as start-up set them; a test may lower them.
    uint32_t _maxConnections = 0;
    uint32_t _maxDocuments = 0;
};

TEST_F(ClientConnectionTest, HandshakeLoadsSessionAndSecondClientSharesBroker)
{
    LogCapture capture("trace");
    auto first = connect(Doc + " 42");
    // Reading up to the load result also serves as the wait: by then the broker is registered and
    // its session added, so the lookups below need no polling.
    EXPECT_EQ(admitted(), first->read(10));
    EXPECT_TRUE(capture.contains("App handshake for appDocId [42] with URL [" + Doc + "] and original URL []"));
    const std::string firstId = onlyConnectionId(capture);
    ASSERT_FALSE(firstId.empty());
    EXPECT_TRUE(capture.contains("ToClient-" + firstId));
    EXPECT_TRUE(capture.contains("(writable)"));

    const std::shared_ptr<DocumentBroker> broker = registered(docKey());
    ASSERT_TRUE(broker);
    const auto poll = broker->getPoll().lock();
    ASSERT_TRUE(poll);
    // rfind from position 0 can match only at the start, so this tests the prefix. The next line
    // asks for at least three characters after it.
    EXPECT_EQ(0u, poll->name().rfind("docbroker_", 0));
    EXPECT_GE(poll->name().size(), std::string("docbroker_001").size());

    auto second = connect(Doc + " 43");
    EXPECT_EQ(admitted(), second->read(10));
    EXPECT_EQ(broker, registered(docKey()));
    EXPECT_EQ(1u, registeredCount());
    const std::vector<std::string> ids = connectionIds(capture);
    ASSERT_EQ(2u, ids.size());
    // Ids come from one counter, so the second client has the first id plus one, for example "00f"
    // and then "010".
    EXPECT_EQ(nextId(firstId), ids[1]);
    EXPECT_TRUE(capture.contains("ToClient-" + ids[1]));
    // Counted on the broker's own poll thread, where its sessions are handled, rather than from
    // the test's thread.
    EXPECT_EQ(2u, runOn(*poll, [&] { return broker->getSessionsCount(); }));
}

TEST_F(ClientConnectionTest, HandshakeFieldsAreSplitAndParsed)
{
    struct Case
    {
        std::string record;
        // Part of a log line, enough to show how the record was split and what number was read.
        std::string expected;
    };
    const std::vector<Case> cases = {
        {Doc, "App handshake with no appDocId, URL [" + Doc + "]"},
        {Doc + " abc", "Bad document ID \"abc\" in \"" + Doc + " abc\""},
        {Doc + " -7", "Bad document ID \"-7\""},
        {Doc + " ", "Bad document ID \"\""},
        {Doc + " 7x", "appDocId [7] with URL [" + Doc + "]"},
        {Doc + " +7", "appDocId [7] with URL [" + Doc + "]"},
        {Doc + " 4294967298", "appDocId [4294967298]"},
        {Doc + " 42 file:///E:/docs/b c.odt", "and original URL [file:///E:/docs/b c.odt]"},
        {"file:///E:/my docs/a.odt 42", "with URL [file:///E:/my] and original URL [42]"},
        {Doc + "  x", "Bad document ID \"\""},
    };
    for (const auto& testCase : cases)
    {
        // A new capture for each case, since some expect the same text: "7x" and "+7" would
        // otherwise be satisfied by one another's line.
        LogCapture capture("trace");
        auto client = connect(testCase.record);
        // Only the log matters here. One entry of any kind, even a close, shows that the server
        // took up the record.
        ASSERT_FALSE(client->read(1).empty()) << testCase.record;
        ASSERT_TRUE(waitFor([&] { return capture.contains(testCase.expected); }))
            << testCase.record << '\n'
            << capture.linesWith("handshake") << capture.linesWith("Bad document");
    }
}

TEST_F(ClientConnectionTest, LineBehindHandshakeReachesTheSession)
{
    LogCapture capture("trace");
    auto client = connect(Doc + " 1");
    // Sent before any answer is read, so it can arrive while the session is still being set up and
    // must be kept for it.
    client->write("status");
    EXPECT_EQ(admitted(), client->read(10));
    const std::string id = onlyConnectionId(capture);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(waitFor([&] { return capture.contains("ToClient-" + id + ": handling incoming [status]"); }))
        << capture.linesWith("handling incoming");
}

TEST_F(ClientConnectionTest, UnsupportedSchemeIsRefusedWithoutBroker)
{
    LogCapture capture("trace");
    auto client = connect("https://host/a.odt?access_token=secret 1");
    // Connect is absent, so the refusal comes before the stage where a broker is sought, and
    // "<eof>" shows that the server closed the connection.
    EXPECT_EQ((std::vector<std::string>{Find, "error: cmd=internal kind=load", "<eof>"}), client->read(3));
    EXPECT_TRUE(capture.contains("code: 1001"));
    EXPECT_EQ(0u, registeredCount());
    // The capture is at trace level, so the URL's query must stay out of the detailed log lines as
    // well.
    EXPECT_FALSE(capture.contains("secret")) << capture.linesWith("secret");
}

// The file system stops at an encoded NUL while the document key does not, and a
// dropped host would open a local file of the same path.
TEST_F(ClientConnectionTest, LocalUrisThatOpenAnotherFileAreRefused)
{
    struct Case
    {
        std::string url;
        std::string logged;
    };
    // "%5C" is an encoded backslash, and "\\" in these literals is a single one. The last two
    // cases have an empty host and localhost, but their decoded paths start with two separators,
    // as in "/\otherhost/share/a.odt", so checking the host part alone would let them through.
    const Case cases[] = {
        {"file:///tmp/a.odt%00x", "with a control character in its path"},
        {"file:///tmp/a%0Ab.odt", "with a control character in its path"},
        {"file:///tmp/a%7F.odt", "with a control character in its path"},
        {"file://otherhost/tmp/a.odt", "with a host other than localhost"},
        // Windows opens a path that starts with two separators of either kind on that host.
        {"file:\\\\otherhost\\share\\a.odt", "with a host other than localhost"},
        {"file:%5C%5Cotherhost%5Cshare%5Ca.odt", "with a host other than localhost"},
        {"file:/\\otherhost/share/a.odt", "with a host other than localhost"},
        {"file:\\/otherhost/share/a.odt", "with a host other than localhost"},
        {"file:///%5C%5Cotherhost/share/a.odt", "with a host other than localhost"},
        {"file://localhost/%5Cotherhost/share/a.odt", "with a host other than localhost"},
    };
    for (const Case& c : cases)
    {
        LogCapture capture("trace");
        auto client = connect(c.url + " 1");
        // The page hears why, in a form it shows.
        std::string reason;
        // The detail must be one word in the error line, so its spaces become "%20", as in
        // "with%20a%20host". encode appends to its output, hence a new string for each case.
        Poco::URI::encode("The server does not open a URI " + c.logged, " ", reason);
        EXPECT_EQ((std::vector<std::string>{Find, "error: cmd=storage kind=loadfailed errordetail=" + reason, "<eof>"}),
                  client->read(3))
            << c.url;
        EXPECT_TRUE(capture.contains("code: 1001")) << c.url;
        EXPECT_TRUE(capture.contains(c.logged)) << c.url << '\n' << capture.linesWith("URI");
        EXPECT_EQ(0u, registeredCount()) << c.url;
    }

    auto local = connect("file://localhost/E:/docs/a.odt 1");
    EXPECT_EQ(admitted(), local->read(10));
    // Other backslashes are no network path.
    auto backslashed = connect("file:///E:%5Cdocs%5Cb.odt 2");
    // Two messages are enough: a refused URI gets an error in place of Connect.
    EXPECT_EQ((std::vector<std::string>{Find, Connect}), backslashed->read(2));
}

TEST_F(ClientConnectionTest, ShutdownRequestedAnswersRecycling)
{
    LogCapture capture("trace");
    ShutdownFlags::requestShutdown();
    auto client = connect(Doc + " 1");
    EXPECT_EQ((std::vector<std::string>{Find, "error: cmd=load kind=recycling", "<eof>"}), client->read(3));
    EXPECT_TRUE(capture.contains("code: 1011"));
    const std::string id = onlyConnectionId(capture);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(capture.contains("ShudownRequestedFlag set. Not loading new session [" + id + "] for docKey ["
                                 + docKey() + ']'))
        << capture.linesWith("Not loading");
    EXPECT_EQ(0u, registeredCount());
}

TEST_F(ClientConnectionTest, StoppedOrClosingBrokerAnswersDocUnloading)
{
    for (const bool stop : {true, false})
    {
        auto [broker, error] = findOrCreateDocBroker(DocumentBroker::ChildType::Interactive, Doc, docKey(), "",
                                                     "test", Poco::URI(Doc), 0);
        ASSERT_TRUE(broker);
        // A stopped broker stays registered while its thread runs: hold the thread.
        const auto poll = broker->getPoll().lock();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> entered;
        ASSERT_TRUE(poll->startThread());
        // Blocks the broker's thread inside a callback. The wait on "entered" makes sure the
        // thread is really held before the broker is stopped or closed; otherwise it could finish
        // and leave the registry, and the client would get a new broker.
        poll->addCallback(
            [released, &entered]
            {
                entered.set_value();
                released.wait();
            });
        entered.get_future().wait();
        stop ? broker->stop("test") : broker->closeDocument("test");
        LogCapture capture("trace");
        auto client = connect(Doc + " 1");
        EXPECT_EQ((std::vector<std::string>{Find, "error: cmd=load kind=docunloading", "<eof>"}), client->read(3));
        EXPECT_TRUE(capture.contains("code: 1011"));
        EXPECT_EQ(broker, registered(docKey()));
        release.set_value();
        broker->stop("test");
        broker->joinThread();
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        // Without this the second round would be handed the first round's ended broker, which has
        // the same key.
        DocBrokers.clear();
    }
}

TEST_F(ClientConnectionTest, BrokerWithOnlyUnloadRequestIsReused)
{
    auto [broker, error] = findOrCreateDocBroker(DocumentBroker::ChildType::Interactive, Doc, docKey(), "",
                                                 "test", Poco::URI(Doc), 0);
    ASSERT_TRUE(broker);
    broker->requestUnload();
    LogCapture capture("trace");
    auto client = connect(Doc + " 1");
    EXPECT_EQ(admitted(), client->read(10));
    EXPECT_EQ(broker, registered(docKey()));
    // Joining withdraws the unload request, so the same broker goes on serving instead of being
    // replaced.
    EXPECT_FALSE(broker->isUnloadRequested());
    EXPECT_TRUE(capture.contains("Unload was requested after uploading, but new clients have joined. Recovering"));
}

TEST_F(ClientConnectionTest, AddSessionFailuresGiveTheirErrorLines)
{
    struct Case
    {
        std::function<void()> thrower;
        std::string message;
        std::string log;
        std::string code;
        // Used by the cases that give only four values. Running out of space is logged by the
        // broker in other words, so that case brings its own text.
        std::string brokerLog = "Failed to add session to [" + docKey() + "]";
    };
    // Only the storage and disk-full errors pass their text on to the client, percent-encoded; "no
    // token" and "boom" must not show up in the expected message.
    const std::vector<Case> cases = {
        {[] { throw UnauthorizedRequestException("no token"); }, "error: cmd=internal kind=unauthorized",
         "Unauthorized Request while starting session on " + docKey(), "code: 1008"},
        {[] { throw StorageConnectionException("host down"); },
         "error: cmd=storage kind=loadfailed errordetail=host%20down", "Storage error while starting session",
         "code: 1008"},
        {[] { throw StorageSpaceLowException("disk full"); },
         "error: cmd=internal kind=diskfull errordetail=disk%20full", "Disk-Full error while starting session",
         "code: 1011", "Out of storage while loading document with URI [" + Doc + "]"},
        {[] { throw std::runtime_error("boom"); }, "error: cmd=storage kind=loadfailed",
         "Error while starting session on " + docKey() + " for socket #", "code: 1008"},
    };
    for (const auto& testCase : cases)
    {
        auto [broker, error] = findOrCreateDocBroker(DocumentBroker::ChildType::Interactive, Doc, docKey(),
                                                     "", "test", Poco::URI(Doc), 0);
        ASSERT_TRUE(broker);
        // The broker is created in advance under the key the client will ask for, so the hook is
        // in place before the first session is added.
        broker->setAddSessionHook(testCase.thrower);
        LogCapture capture("trace");
        auto client = connect(Doc + " 1");
        // Index 3 is where an admitted client would get its "perm:" line. The fifth entry leaves
        // room for the close, and the size check guards the index.
        const std::vector<std::string> messages = client->read(5);
        ASSERT_GE(messages.size(), 4u) << testCase.message;
        EXPECT_EQ(testCase.message, messages[3]);
        EXPECT_TRUE(capture.contains(testCase.log)) << testCase.log;
        EXPECT_TRUE(capture.contains(testCase.code)) << testCase.message;
        EXPECT_TRUE(capture.contains(testCase.brokerLog)) << testCase.brokerLog;
        broker->stop("test");
        broker->joinThread();
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        DocBrokers.clear();
    }
}

TEST_F(ClientConnectionTest, LimitsOnlyLog)
{
    // With limits of 0 the first client is already over both, yet it must get the full admitted()
    // sequence. TearDown restores the values.
    MIRLWSD::MaxConnections = 0;
    MIRLWSD::MaxDocuments = 0;
    LogCapture capture("trace");
    auto client = connect(Doc + " 1");
    EXPECT_EQ(admitted(), client->read(10));
    EXPECT_TRUE(capture.contains("Limit on maximum number of connections of 0 reached."));
    const std::string id = onlyConnectionId(capture);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(capture.contains("Maximum number of open documents of 0 reached while loading new session [" + id
                                 + "] for docKey [" + docKey() + ']'))
        << capture.linesWith("Maximum number");
}

TEST_F(ClientConnectionTest, CleanupRemovesOnlyFinishedBrokers)
{
    LogCapture capture("trace");
    // Three keys for one URI give three separate brokers, because the registry goes by key.
    auto make = [](const std::string& key)
    {
        return findOrCreateDocBroker(DocumentBroker::ChildType::Interactive, Doc, key, "", "test", Poco::URI(Doc), 0)
            .first;
    };
    auto a = make("/a");
    auto b = make("/b");
    auto c = make("/c");
    a->stop("test");
    c->stop("test");
    std::vector<std::shared_ptr<DocumentBroker>> removed;
    {
        // The cleanup runs with the registry locked. The lock has to be released before
        // registered() is called below, as that takes it again.
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        removed = MIRLWSD::cleanupDocBrokers();
    }
    // The prisoner poll, woken by each end, may have pruned some already: only ended ones go.
    for (const auto& broker : removed)
        EXPECT_TRUE(broker == a || broker == c) << broker->getDocKey();
    EXPECT_FALSE(registered("/a"));
    EXPECT_EQ(b, registered("/b"));
    EXPECT_FALSE(registered("/c"));
    // The count includes the test's own variable, so another copy of the pointer kept here would
    // change the expected number.
    EXPECT_TRUE(capture.contains("Removing DocumentBroker for docKey [/a], 3 references"));
    EXPECT_TRUE(capture.contains("Removing DocumentBroker for docKey [/c], 3 references"));
    EXPECT_TRUE(capture.contains("Have 1 DocBrokers after cleanup\nDocumentBroker #1 [/b]"));
}

TEST_F(ClientConnectionTest, ABrokerThatEndsWhileTheRegistryIsHeldIsPrunedOnceItIsFree)
{
    // A broker's end wakes the prisoner poll, which prunes only when it gets the registry at once;
    // the prune it skips must not wait for some later, unrelated wake-up.
    LogCapture capture("trace");
    const auto broker = findOrCreateDocBroker(DocumentBroker::ChildType::Interactive, Doc, "/a", "", "test",
                                              Poco::URI(Doc), 0)
                            .first;
    {
        // Holding the registry makes the prune fail for certain. The wait inside this block looks
        // only at the log, because registered() would block on the same lock.
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        broker->stop("test");
        MIRLWSD::wakeupPrisonerPoll();
        ASSERT_TRUE(waitFor([&] { return capture.contains("The document registry is busy"); }));
    }
    // Nothing wakes the poll from here on, so the entry can go only if the skipped prune is tried
    // again by itself.
    EXPECT_TRUE(waitFor([] { return !registered("/a"); }));
}

TEST_F(ClientConnectionTest, CleanupStopsNeverLoadedBrokerPastLimit)
{
    auto broker = findOrCreateDocBroker(DocumentBroker::ChildType::Interactive, Doc, "/a", "", "test",
                                        Poco::URI(Doc), 0)
                      .first;
    // The time is passed in, so nothing has to wait. The limit lies between 99 and 101 seconds
    // after creation, and the second of margin covers the moment between creating the broker and
    // this call.
    broker->stopIfNeverLoaded(std::chrono::steady_clock::now() + std::chrono::seconds(99));
    EXPECT_FALSE(broker->isMarkedToDestroy());
    broker->stopIfNeverLoaded(std::chrono::steady_clock::now() + std::chrono::seconds(101));
    EXPECT_TRUE(broker->isMarkedToDestroy());
    EXPECT_FALSE(broker->isAlive());
}

// A local path's '?' belongs to the file name, so "permission=readonly" takes
// effect for a document URI that has a query: one that is not a local path.
TEST_F(ClientConnectionTest, ReadonlyPermissionMakesAReadOnlySession)
{
    struct Case
    {
        std::string record;
        bool readOnly;
    };
    // Only the exact lower-case value counts: "ReadOnly" leaves the session writable, just as
    // "edit" does.
    const std::vector<Case> cases = {
        {"docs/b.odt?permission=readonly 5", true},
        {"docs/c.odt?permission=edit 6", false},
        {"docs/d.odt?permission=ReadOnly 7", false},
    };
    for (const auto& testCase : cases)
    {
        LogCapture capture("trace");
        auto client = connect(testCase.record);
        ASSERT_FALSE(client->read(1).empty()) << testCase.record;
        const std::string vetted = testCase.readOnly ? "(readonly)" : "(writable)";
        EXPECT_TRUE(waitFor([&] { return capture.contains(vetted); })) << testCase.record;
        // The text in front ties the match down: "session readonly" is not found within "session
        // non-readonly", so the two outcomes cannot be confused.
        EXPECT_TRUE(waitFor([&] { return capture.contains("Creating new client session "
                                                          + std::string(testCase.readOnly ? "readonly" : "non-readonly")); }))
            << testCase.record << '\n'
            << capture.linesWith("session");
    }
}
