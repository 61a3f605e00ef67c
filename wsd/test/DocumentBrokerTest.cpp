/*
 * Tests a document broker from construction to teardown, judging it by its getters, its log lines
 * and the messages its kit receives. The first groups of tests build brokers whose thread is not
 * started, so they call them straight from the test thread. The kit tests start the broker's
 * thread, reach sessions and wait times through runOn on its poll, and use waitFor for what
 * happens on that thread. A LogCapture has to exist before the action whose lines are checked.
 * Time limits are tested without sitting them out, either by passing in a time point or by
 * freezing the broker's clock from its own thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test/LogCapture.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/test/KitFixture.hpp"
#include "wsd/test/ScriptedKit.hpp"

namespace
{
using std::chrono::milliseconds;
using std::chrono::seconds;
using Activity = DocumentBroker::DocumentState::Activity;

// Log expectations quote the key "/a.odt" that makeBroker uses by default, while sessions and
// dumps use this URI.
const std::string Doc = "file:///E:/docs/a.odt";

std::shared_ptr<DocumentBroker> makeBroker(const std::string& uri = Doc, const std::string& key = "/a.odt")
{
    // The 7 comes back as kitThreadName(7) in AttachesAKitAndEndsIt, so change both together.
    return DocumentBroker::create(DocumentBroker::ChildType::Interactive, uri, Poco::URI(uri), key, "", 7);
}

/// On a broker's thread: its clock stands still from now on, ahead by at least ahead of every time it read.
void standBrokerClockAhead(std::chrono::steady_clock::duration ahead)
{
    // Freezing first gives the offset a fixed base: the frozen time is no earlier than any reading
    // before it, so the sum is ahead of all of them by at least the offset.
    DocumentBroker::Clock::standStill(true);
    DocumentBroker::Clock::setAhead(ahead);
}

/// On a broker's thread: its clock stands still from now on, at reading or short of it.
void standBrokerClockShortOf(std::chrono::steady_clock::time_point reading)
{
    DocumentBroker::Clock::standStill(true);
    // The real time is read after the freeze, so it is equal to or later than the frozen time and
    // the offset comes out exact or slightly small. Frozen at 10.000 s, read at 10.002 s and aimed
    // at 20 s, the offset is 9.998 s and the clock stands at 19.998 s. Reading before the freeze
    // could overshoot the target.
    DocumentBroker::Clock::setAhead(reading - std::chrono::steady_clock::now());
}

// Counts matching lines, not matches: a line that holds the text twice adds one, because the
// comparison yields 0 or 1.
std::size_t countLines(const LogCapture& capture, const std::string& text)
{
    std::size_t count = 0;
    for (const auto& line : capture.lines())
        count += line.find(text) != std::string::npos;
    return count;
}

/// A handler for sessions made in tests; it sends nowhere.
class NullHandler final : public SimpleSocketHandler
{
public:
    void onConnect(const std::shared_ptr<StreamSocket>&) override {}
    void handleIncomingMessage(SocketDisposition&) override {}
    // Returning 0 asks for no events, and the timeout argument stays as the caller set it.
    int getPollEvents(Socket::TimePoint, int64_t&) override { return 0; }
    void onDisconnect() override {}
};
} // namespace

TEST(DocumentBrokerTest, IdsAreHexWithThreeDigits)
{
    // The counter is process-wide: the ids count on from where it stood.
    std::vector<std::shared_ptr<DocumentBroker>> brokers;
    for (int i = 0; i < 16; ++i)
        brokers.push_back(makeBroker(Doc, "/" + std::to_string(i)));
    const std::string first = brokers[0]->getDocId();
    // Has to be an ASSERT placed before the parse: std::stoull throws on text that does not start
    // with a number.
    ASSERT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{3,}"))) << first;
    const unsigned long long start = std::stoull(first, nullptr, 16);
    // Sixteen in a row pass a letter digit and a carry.
    for (std::size_t i = 0; i < brokers.size(); ++i)
    {
        char expected[32];
        // Pads to three digits but lets longer ids grow: with start 0x00c, i = 4 gives "010", and
        // 0x1000 would give "1000". The buffer has room for the 16 hex digits of a 64-bit value
        // and the terminator.
        std::snprintf(expected, sizeof(expected), "%03llx", start + i);
        EXPECT_EQ(expected, brokers[i]->getDocId()) << i;
        // The poll takes its name from the same id, and other tests here rely on that to recognise
        // the broker's thread.
        EXPECT_EQ("docbroker_" + std::string(expected), brokers[i]->getPoll().lock()->name()) << i;
    }
}

TEST(DocumentBrokerTest, NewBrokerHasNothingInFlight)
{
    auto broker = makeBroker();
    const auto& saves = broker->getSaveManager();
    const auto& uploads = broker->getStorageManager();
    EXPECT_EQ(saves.lastSaveRequestTime(), saves.lastSaveResponseTime());
    EXPECT_FALSE(saves.isSaving());
    EXPECT_FALSE(uploads.isUploading());
    EXPECT_EQ(0u, saves.saveFailureCount());
    EXPECT_EQ(0u, uploads.uploadFailureCount());
    // The pid has three stages in these tests: 0 before a kit is attached, the child's pid (100
    // for the first one) while it is, and -1 after the broker has ended.
    EXPECT_EQ(0, broker->getPid());
    EXPECT_FALSE(broker->isUnloading());
}

// A repeated stop with the same reason is accepted and logged again, while a different reason is
// logged as ignored and leaves the stored one alone. Stopping takes effect at once even though no
// thread runs.
TEST(DocumentBrokerTest, StopKeepsTheFirstReason)
{
    auto broker = makeBroker();
    LogCapture capture("debug");
    broker->stop("a");
    broker->stop("a");
    broker->stop("b");
    EXPECT_EQ("a", broker->getCloseReason());
    // The message for "b" says "with existing close reason", which this text does not match, so
    // the count stays at the two calls with "a".
    EXPECT_EQ(2u, countLines(capture, "Stopping DocumentBroker for docKey [/a.odt] with reason: a"));
    EXPECT_TRUE(capture.contains("Stopping DocumentBroker for docKey [/a.odt] with existing close reason: a "
                                 "(ignoring requested reason: b)"));
    EXPECT_TRUE(broker->isUnloading());
    EXPECT_FALSE(broker->isAlive());
}

TEST(DocumentBrokerTest, NeverLoadedBrokerStopsAfterTheLoadLimit)
{
    auto broker = makeBroker();
    // The time is an argument, so nothing has to wait. The broker is created a moment before now
    // is read, which makes its age slightly more than 99 s here; the margin of a second absorbs
    // that delay.
    broker->stopIfNeverLoaded(std::chrono::steady_clock::now() + seconds(99));
    EXPECT_TRUE(broker->isAlive());
    broker->stopIfNeverLoaded(std::chrono::steady_clock::now() + seconds(101));
    EXPECT_EQ("neverloaded", broker->getCloseReason());
}

// Four threads race to set the close reason while reading it and the pid. The broker is shared by
// reference, so the threads must be joined before it goes out of scope; i is copied because the
// loop changes it.
TEST(DocumentBrokerTest, ConcurrentStopAndPid)
{
    auto broker = makeBroker();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(
            [&broker, i]
            {
                for (int j = 0; j < 200; ++j)
                {
                    broker->stop("reason" + std::to_string(i));
                    EXPECT_EQ(0, broker->getPid());
                    // Each thread calls stop before it reads, so by now some thread's reason is
                    // stored.
                    EXPECT_FALSE(broker->getCloseReason().empty());
                }
            });
    for (auto& thread : threads)
        thread.join();
    const std::string reason = broker->getCloseReason();
    // Which thread wins is open, so just the prefix is checked: rfind with position 0 can match at
    // the start of the string and nowhere else.
    EXPECT_EQ(0u, reason.rfind("reason", 0)) << reason;
}

TEST(DocumentBrokerTest, OneActivityAtATime)
{
    auto broker = makeBroker();
    LogCapture capture("debug");
    EXPECT_FALSE(broker->startActivity(Activity::None));
    EXPECT_TRUE(capture.contains("Error: Cannot start 'None' activity."));
    EXPECT_TRUE(broker->startActivity(Activity::Rename));
    // A refused start must leave the running activity in place, which the getter below confirms.
    EXPECT_FALSE(broker->startActivity(Activity::Save));
    EXPECT_TRUE(capture.contains("Error: Cannot start new activity [Activity::Save] while executing [Activity::Rename]"));
    EXPECT_EQ(Activity::Rename, broker->getCurrentActivity());
    broker->endActivity();
    // Ending with nothing running is allowed: the first call ends Rename, and this one logs that
    // it ends None.
    broker->endActivity();
    EXPECT_TRUE(capture.contains("Ending [Activity::None] activity"));
    EXPECT_EQ(Activity::None, broker->getCurrentActivity());
}

TEST(DocumentBrokerTest, DumpHidesTokensAndKeepsItsLayout)
{
    const std::string uri = "file:///E:/docs/a.odt?access_token=secret&x=1";
    auto broker = makeBroker(uri);
    std::ostringstream dump;
    broker->dumpState(dump);
    const std::string text = dump.str();
    const std::string id = broker->getDocId();
    // A find result of 0 means that the dump begins with this text. The "0s" is the time spent
    // loading, so the dump has to follow soon after the broker is made.
    EXPECT_EQ(0u, text.find("DocumentBroker [" + id + "] Dump: [/a.odt], pid: 0 has live sessions\n  still loading... 0s"));
    EXPECT_EQ(std::string::npos, text.find("secret"));
    // Most items start with a line break to pin them to the start of a line and its indentation.
    // The two URI items stop at "access_token=", so they do not depend on what is printed in place
    // of the token.
    for (const char* item :
         {"\n  public uri: file:///E:/docs/a.odt?access_token=", "\n  orig uri: file:///E:/docs/a.odt?access_token=",
          "\n  num sessions: 0\n  createTime: ", "\n  canSave: CanSave::NoKit\n  canUpload: CanUpload::NoStorage",
          "\n  lastUploadedFileHash: <none>\n  checkFileInfo grace: none\n",
          "\n  lastEditingSessionId: <none>\n  renameSessionId: <none>\n",
          "\n  DocumentState:\n    doc state: Status::None\n    doc activity: Activity::None\n",
          "\n    disconnected from kit: KitDisconnected::No\n  SaveManager:\n    version: 0\n",
          "\n    idle-save interval: 30000ms\n", "\n    saving-timeout: 0s\n",
          "\n  Last StorageAttributes:\n      StorageBase::Attributes:\n      forced: false\n",
          "\n  Storage: none\n  LockContext: Unsupported\n  SocketPoll [docbroker_",
          "\n  last view position: part , zoom 0, edit mode false, area 2147483647,2147483647 -4294967295x-4294967295"})
        EXPECT_NE(std::string::npos, text.find(item)) << item << "\n" << text;
    const std::string end = "\n End DocumentBroker [" + id + "] Dump\n";
    // The last match has to start exactly its own length before the end, so nothing may follow the
    // closing line.
    EXPECT_EQ(text.size() - end.size(), text.rfind(end));
}

TEST(DocumentBrokerTest, DestroyedWithLiveSessionsWarnsOnce)
{
    StorageBase::initialize();
    auto broker = makeBroker();
    RequestDetails request(Doc);
    std::vector<std::shared_ptr<ClientSession>> sessions;
    for (const char* id : {"1", "2"})
    {
        auto session = std::make_shared<ClientSession>(std::make_shared<NullHandler>(), id, broker, Poco::URI(Doc),
                                                       false, request);
        // No thread runs this broker, so the test thread may change its sessions directly; tests
        // with a running broker do this through runOn.
        broker->addSession(session, nullptr);
        session->setState(SessionState::LIVE);
        sessions.push_back(session);
    }
    // Starts after the sessions are set up, so the lines counted come from the destruction alone.
    LogCapture capture("warning");
    // The sessions stay in the vector and outlive the broker. For the destructor to run here, they
    // must not share ownership of it.
    broker.reset();
    // Two live sessions still give a single line, since the warning is per broker and carries the
    // number of sessions.
    EXPECT_EQ(1u, countLines(capture, "while having 2 unremoved sessions, at least one is still live"));
}

class BrokerSettingsTest : public ServerStartTest
{
};

TEST_F(BrokerSettingsTest, SaveAndUploadTimings)
{
    struct Case
    {
        std::map<std::string, std::string> settings;
        bool noAutosave;
        // Milliseconds, whereas the settings are in seconds: "120" becomes 120'000. In each row
        // the check interval is the smaller non-zero one of the other two: 30'000 and 300'000 give
        // 30'000, 0 and 120'000 give 120'000, and two zeros give 0.
        int64_t idle, autoSave, check;
    };
    const std::vector<Case> cases = {
        {{}, false, 30'000, 300'000, 30'000},
        {{}, true, 0, 0, 0},
        {{{"per_document.autosave_duration_secs", "-5"}}, false, 30'000, 0, 30'000},
        {{{"per_document.idlesave_duration_secs", "0"}, {"per_document.autosave_duration_secs", "120"}}, false, 0,
         120'000, 120'000},
    };
    for (const Case& c : cases)
    {
        TestServer server(c.settings);
        server.start();
        // The variable is set just for the making of the broker and removed before the intervals
        // are read, so it cannot leak into the next row. The broker must therefore have taken it
        // into account while being constructed.
        if (c.noAutosave)
            ::setenv("MIRL_NO_AUTOSAVE", "", 1);
        LogCapture capture("warning");
        auto broker = makeBroker();
        ::unsetenv("MIRL_NO_AUTOSAVE");
        const auto& saves = broker->getSaveManager();
        EXPECT_EQ(c.idle, saves.idleSaveInterval().count());
        EXPECT_EQ(c.autoSave, saves.autoSaveInterval().count());
        EXPECT_EQ(c.check, saves.checkInterval().count());
        EXPECT_EQ(500, saves.minTimeBetweenRequests().count());
        EXPECT_EQ(5000, broker->getStorageManager().minTimeBetweenRequests().count());
        // True for the "-5" row alone: "120" is configured but does not end as 0, and the row
        // without autosave gets its 0 with nothing configured. The other rows thus also prove that
        // the warning is absent.
        EXPECT_EQ(c.settings.count("per_document.autosave_duration_secs") && c.autoSave == 0,
                  capture.contains("Config value for per_document.autosave_duration_secs [-5] is below the "
                                   "required minimum [0] and will be overridden by the minimum"));
        // Drops the global configuration while this row's server still exists, since the server is
        // destroyed at the end of the iteration.
        ConfigUtil::initialize(nullptr);
    }
}

/// Brokers with kits: a started prisoner side and scripted kits.
class BrokerKitTest : public KitServerTest
{
protected:
    // Stops and joins each broker before the base class takes down the side that its kits depend
    // on. Tests that already stopped and joined their broker pass through here again, so both
    // calls must tolerate repetition; the extra stop does not alter the first reason.
    void TearDown() override
    {
        for (const auto& broker : _brokers)
        {
            broker->stop("test");
            broker->joinThread();
        }
        _brokers.clear();
        KitServerTest::TearDown();
    }

    /// A broker (a new one unless given) whose thread runs and has its kit.
    std::shared_ptr<DocumentBroker> startBroker(std::shared_ptr<DocumentBroker> broker = nullptr)
    {
        if (!broker)
            broker = makeBroker();
        // Registered before the thread starts, so TearDown joins it even when the wait below
        // fails.
        _brokers.push_back(broker);
        broker->getPoll().lock()->startThread();
        // A pid above 1 rules out both 0, no kit yet, and -1, already ended. It is an EXPECT
        // because an ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(waitFor([&] { return broker->getPid() > 1; }));
        return broker;
    }

    // Callers use the result without a null check, which relies on _brokers keeping the broker,
    // and with it the poll, alive even after the thread has ended.
    std::shared_ptr<TerminatingPoll> poll(const std::shared_ptr<DocumentBroker>& broker)
    {
        return broker->getPoll().lock();
    }

    // Looked up by index: kit(0) is the kit of the first broker, so tests ask for it after
    // startBroker has seen a pid.
    ScriptedKits _kits;
    std::vector<std::shared_ptr<DocumentBroker>> _brokers;
};

TEST_F(BrokerKitTest, FirstSocketStartsTheThreadWhichAttachesAKit)
{
    LogCapture capture("trace");
    auto broker = makeBroker();
    _brokers.push_back(broker);
    EXPECT_FALSE(poll(broker)->isAlive());

    auto source = std::make_shared<SocketPoll>("source_poll");
    source->startThread();
    int fds[2];
    // One end is wrapped in the socket that moves to the broker; the other stays with the test,
    // which closes it at the end.
    fakeSocketPipe2(fds);
    auto socket = StreamSocket::create(std::string(), fds[0], Socket::Type::Unix, false,
                                       StreamSocket::HostType::Local, std::make_shared<NullHandler>());
    source->insertNewSocket(socket);
    std::promise<std::string> moved;
    // The callback reports the name of the thread it runs on. Getting the broker's name back
    // proves that the move started the thread, which was not alive above. The promise is captured
    // by reference and stays valid because the test blocks on its future.
    broker->moveSocketFrom(source, socket,
                           [&moved](const std::shared_ptr<Socket>&) { moved.set_value(ProcUtil::getThreadName()); });
    EXPECT_EQ("docbroker_" + broker->getDocId(), moved.get_future().get());
    // The child is visible before the line that reports it is written.
    ASSERT_TRUE(waitFor([&] { return capture.contains("Doc [/a.odt] attached to child [100]"); }));
    EXPECT_EQ(100, broker->getPid());
    const std::string stamps = broker->getLoadStamps().toMessage("t:");
    EXPECT_LT(stamps.find(" childRequested="), stamps.find(" childAssigned=")) << stamps;
    source->joinThread();
    fakeSocketClose(fds[1]);
}

TEST_F(BrokerKitTest, StopSendsExitFlushesAndEnds)
{
    auto broker = startBroker();
    ScriptedKit* kit = _kits.kit(0);
    ASSERT_TRUE(kit);
    LogCapture capture("trace");
    broker->stop("done");
    // Nothing but the stop wakes the loop here: joining would wake it too.
    ASSERT_TRUE(waitFor([&] { return !poll(broker)->isAlive(); }));
    broker->joinThread();
    // The stop woke the loop's wait (of a minute): no wait of the loop ran out before it ended.
    const std::string thread = "[ docbroker_" + broker->getDocId() + " ]";
    // Turns true at the line that ends the main loop. Later polls, such as those made while
    // flushing, may time out, so they are left out of the check.
    bool ended = false;
    for (const std::string& line : capture.lines())
    {
        if (line.find(thread) == std::string::npos)
            continue;
        ended = ended || line.find("Finished polling doc [/a.odt]") != std::string::npos;
        if (!ended && line.find("Poll completed with") != std::string::npos)
        {
            EXPECT_EQ(std::string::npos, line.find("(timedout)")) << line;
        }
    }
    // Without this, a log lacking the broker's lines would pass, as the loop above would have
    // checked nothing.
    EXPECT_TRUE(ended);
    EXPECT_TRUE(kit->waitFor("exit"));
    EXPECT_FALSE(broker->isAlive());
    EXPECT_EQ(-1, broker->getPid());
}

TEST_F(BrokerKitTest, WaitRule)
{
    auto broker = startBroker();
    // One fixed time serves all the calls below, so the expected waits are exact however long the
    // test takes.
    const auto now = std::chrono::steady_clock::now();
    // With no session the wait is 64 s, given in microseconds.
    EXPECT_EQ(64'000'000, runOn(*poll(broker), [&] { return broker->pollTimeoutMicroS(now); }));

    auto session = runOn(*poll(broker),
                         [&]
                         {
                             auto made = broker->createNewClientSession(std::make_shared<NullHandler>(), "1",
                                                                        Poco::URI(Doc), false, RequestDetails(Doc));
                             broker->addSession(made, nullptr);
                             made->setState(SessionState::LIVE);
                             // Parked 2 s before now with 3 s left to wait below, so a parked
                             // session is due 5 s after its parking time.
                             made->setParkedTime(now - seconds(2));
                             return made;
                         });
    const int64_t parked = runOn(*poll(broker), [&] { return broker->pollTimeoutMicroS(now); });
    EXPECT_EQ(3'000'000, parked);
    // Left in place, the 3 s could remain the shorter bound and hide the 4 s expected after the
    // unload request.
    runOn(*poll(broker), [&] { session->setParkedTime({}); });

    broker->requestUnload();
    EXPECT_EQ(4'000'000, runOn(*poll(broker), [&] { return broker->pollTimeoutMicroS(now); }));
}

TEST_F(BrokerKitTest, LockRefreshBoundsTheWait)
{
    // A 30 s refresh is below the usual 64 s and becomes the wait; a 600 s refresh is above it and
    // changes nothing.
    for (const auto& [refresh, expected] : std::vector<std::pair<std::string, int64_t>>{{"30", 30'000'000},
                                                                                          {"600", 64'000'000}})
    {
        // The lock context reads its period when the broker is made.
        Poco::AutoPtr<Poco::Util::MapConfiguration> config(new Poco::Util::MapConfiguration);
        config->setString("storage.wopi.locking.refresh", refresh);
        ConfigUtil::initialize(config.get());
        // Each pass needs its own key, because the broker of the first pass keeps running until
        // TearDown.
        auto made = makeBroker(Doc, "/" + refresh);
        // Puts the server's configuration back before the broker's thread starts and before the
        // temporary one is released at the end of the pass.
        ConfigUtil::initialize(&_server->config());
        auto broker = startBroker(made);
        const auto now = std::chrono::steady_clock::now();
        EXPECT_EQ(expected, runOn(*poll(broker), [&] { return broker->pollTimeoutMicroS(now); })) << refresh;
    }
}

TEST_F(BrokerKitTest, LoadedDocumentWithoutSessionsStopsAsDead)
{
    auto broker = startBroker();
    // setLoaded runs on the broker's thread. The lambda refers to the local pointer, which stays
    // valid because the test then waits for that thread to end.
    broker->addCallback([&broker] { broker->setLoaded(); });
    EXPECT_TRUE(waitFor([&] { return !poll(broker)->isAlive(); }));
    EXPECT_EQ("dead", broker->getCloseReason());
}

TEST_F(BrokerKitTest, ModificationAfterLastSaveRequestWarnsOnce)
{
    auto broker = startBroker();
    LogCapture capture("warning");
    // Marks a modification later than the last save request; no save follows, so it is still open
    // when the broker stops.
    runOn(*poll(broker), [&] { broker->updateLastModifyingActivityTime(); });
    broker->stop("test");
    broker->joinThread();
    const std::string id = broker->getDocId();
    // The dump is part of the warning itself and still shows pid 100, so it is written before the
    // pid turns to -1.
    EXPECT_EQ(1u, countLines(capture, "DocBroker [/a.odt] stopped although have unsaved modifications: "
                                      "DocumentBroker [" + id + "] Dump: [/a.odt], pid: 100"));
    EXPECT_TRUE(capture.contains("\n End DocumentBroker [" + id + "] Dump"));
}

TEST_F(BrokerKitTest, BadKitInputIsDroppedAndAnAbruptCloseEndsTheDocument)
{
    auto broker = startBroker();
    ScriptedKit* kit = _kits.kit(0);
    ASSERT_TRUE(kit);
    LogCapture capture("trace");
    // Five bad lines with two outcomes: the two that start with "client-" name no known session
    // and cannot be forwarded, and the other three, including the control bytes and the 70000
    // characters, are unexpected messages.
    for (const std::string& line : {std::string("garbage"), std::string("\x01\x02 \xff"), std::string("client-"),
                                    std::string("client-99 x"), std::string(70000, 'y')})
        kit->send(line);
    EXPECT_TRUE(waitFor([&]
                        {
                            return countLines(capture, "Unexpected message: [") >= 3 &&
                                   countLines(capture, "not found to forward message: ") >= 2;
                        }));
    // Dropping the bad lines must not stop the document; the lost connection below is what ends
    // it, with its own close reason.
    EXPECT_TRUE(broker->isAlive());
    EXPECT_EQ("", broker->getCloseReason());

    kit->closeAbruptly();
    EXPECT_TRUE(waitFor([&] { return !poll(broker)->isAlive(); }));
    EXPECT_TRUE(capture.contains("DocBroker [/a.odt] Disconnected from Kit. Flagging to close"));
    EXPECT_EQ("docdisconnected", broker->getCloseReason());
    EXPECT_FALSE(broker->isAlive());
}

TEST_F(BrokerKitTest, SessionDisconnectSendsDisconnectToTheKitOnce)
{
    auto broker = startBroker();
    ScriptedKit* kit = _kits.kit(0);
    ASSERT_TRUE(kit);
    auto session = runOn(*poll(broker),
                         [&]
                         {
                             auto made = broker->createNewClientSession(std::make_shared<NullHandler>(), "5",
                                                                        Poco::URI(Doc), false, RequestDetails(Doc));
                             broker->addSession(made, nullptr);
                             return made;
                         });
    EXPECT_EQ(SessionState::LOADING, session->getState());
    // The first call sends the message and returns false; the repeat returns true and sends
    // nothing more.
    EXPECT_FALSE(runOn(*poll(broker), [&] { return session->disconnectFromKit(); }));
    EXPECT_TRUE(runOn(*poll(broker), [&] { return session->disconnectFromKit(); }));
    EXPECT_TRUE(kit->waitFor("child-5 disconnect"));
    // Removal comes before the count, so that a second disconnect sent by it would show up as
    // well.
    runOn(*poll(broker), [&] { broker->finalRemoveSession(session); });
    std::size_t count = 0;
    for (const std::string& message : kit->received())
        count += message == "child-5 disconnect";
    EXPECT_EQ(1u, count);
}

TEST_F(BrokerKitTest, AViewThatOnlyWaitsForItsDisconnectKeepsTheKitNoLonger)
{
    auto broker = startBroker();
    ScriptedKit* kit = _kits.kit(0);
    ASSERT_TRUE(kit);
    LogCapture capture("debug");
    auto session = runOn(*poll(broker),
                         [&]
                         {
                             auto made = broker->createNewClientSession(std::make_shared<NullHandler>(), "5",
                                                                        Poco::URI(Doc), false, RequestDetails(Doc));
                             broker->addSession(made, nullptr);
                             made->setState(SessionState::LIVE);
                             // Moves the live session to WAIT_DISCONNECT. The scripted kit is not
                             // told to answer, so the session is still waiting when the stop
                             // comes.
                             made->disconnectFromKit();
                             return made;
                         });
    EXPECT_EQ(SessionState::WAIT_DISCONNECT, session->getState());
    broker->stop("done");
    broker->joinThread();
    // The exit went before the sockets' flush, which waits for the kit's end, not after it.
    const std::vector<std::string> lines = capture.lines();
    const auto exit = std::find_if(lines.begin(), lines.end(), [](const std::string& line)
                                   { return line.find("Requesting termination of child [100]") != std::string::npos; });
    const auto flush = std::find_if(lines.begin(), lines.end(), [](const std::string& line)
                                    { return line.find("Flushing ") != std::string::npos; });
    EXPECT_NE(lines.end(), exit);
    EXPECT_LT(exit, flush);
    EXPECT_TRUE(kit->waitFor("exit"));
}

TEST_F(BrokerKitTest, KitThatConnectsWithinTheLimitIsTaken)
{
    // The broker's clock stands still short of its limit for a kit: it waits however long the kit takes.
    std::unique_ptr<ScriptedKit> kit;
    // Taken before the broker exists, so the broker's own deadline lies later than this time plus
    // the limit.
    const auto started = std::chrono::steady_clock::now();
    setKitLauncher(
        [&](uint32_t appDocId)
        {
            // The launcher runs on the broker's thread, as the clock helper requires. With the
            // clock held at least 100 ms before the deadline, a slow machine cannot make the
            // broker give up.
            standBrokerClockShortOf(started + NewChildWaitLimit - milliseconds(100));
            kit = std::make_unique<ScriptedKit>();
            kit->start(appDocId);
        });
    auto broker = makeBroker();
    _brokers.push_back(broker);
    poll(broker)->startThread();
    // Also ends when the thread dies, so a broker that gave up fails on the pid check at once
    // instead of using up the wait.
    ASSERT_TRUE(waitFor([&] { return broker->getPid() == 100 || !poll(broker)->isAlive(); }));
    EXPECT_EQ(100, broker->getPid());
    EXPECT_EQ("", broker->getCloseReason());
    broker->stop("test");
    // Joined here and not left to TearDown: the launcher refers to locals of this test, and the
    // kit is destroyed when the body returns.
    broker->joinThread();
}

TEST_F(BrokerKitTest, KitThatNeverConnectsEndsTheBroker)
{
    // The broker's clock stands still just past its limit for a kit, which never comes.
    std::atomic<int> launches{0};
    setKitLauncher(
        [&](uint32_t)
        {
            ++launches;
            // Moves the clock beyond the deadline during the launch itself, so the broker gives up
            // without the limit passing in real time.
            standBrokerClockAhead(NewChildWaitLimit + milliseconds(1));
        });
    LogCapture capture("information");
    auto broker = makeBroker();
    _brokers.push_back(broker);
    poll(broker)->startThread();
    ASSERT_TRUE(waitFor([&] { return !poll(broker)->isAlive(); }));
    // The broker gives up after one launch and does not ask for another kit.
    EXPECT_EQ(1, launches);
    EXPECT_EQ("Failed to get new child.", broker->getCloseReason());
    EXPECT_TRUE(capture.contains("Failed to get new child."));
    EXPECT_TRUE(capture.contains("Finished docBroker polling thread for docKey [/a.odt]"));
    EXPECT_FALSE(broker->isAlive());
}

/// A broker with a real kit on the stand-in office core.
class BrokerRealKitTest : public KitServerTest
{
};

TEST_F(BrokerRealKitTest, AttachesAKitAndEndsIt)
{
    LogCapture capture("information");
    auto broker = makeBroker();
    broker->getPoll().lock()->startThread();
    // The child is visible before the line that reports it is written.
    ASSERT_TRUE(waitFor([&] { return capture.contains("Doc [/a.odt] attached to child [100]"); }));
    EXPECT_EQ(100, broker->getPid());
    EXPECT_EQ(1, countThreads(kitThreadName(7)));
    // This fixture keeps no list of brokers to clean up, so the test stops and joins its own.
    broker->stop("test");
    broker->joinThread();
    EXPECT_FALSE(broker->isAlive());
    // Joining covers the broker's thread alone; the kit ends on its own time and has to be waited
    // for separately.
    EXPECT_TRUE(waitForKitsToEnd());
}
