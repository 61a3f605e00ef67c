#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/test/LogCapture.hpp"
#include "net/HttpRequest.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/test/KitFixture.hpp"

namespace
{
const std::string Added1 = "Have 1 spare child after adding [100]. Notifying.";

/// A spare kit on a line of the test's own: pid, configuration id and the document id it was started for as given.
std::shared_ptr<ChildProcess> makeKit(const std::shared_ptr<StreamSocket>& socket, int pid, const std::string& configId,
                                      std::optional<uint32_t> appDocId = std::nullopt)
{
    return std::make_shared<ChildProcess>(pid, "jail", configId, socket, http::RequestParser(), appDocId);
}

/// Starts getNewChild_Blocks on poll's thread, as a broker calls it; its result comes later.
std::future<std::shared_ptr<ChildProcess>> startTakingKitOn(const std::shared_ptr<TerminatingPoll>& poll,
                                                            uint32_t appDocId, std::chrono::milliseconds limit)
{
    auto result = std::make_shared<std::promise<std::shared_ptr<ChildProcess>>>();
    poll->addCallback([result, poll = std::weak_ptr<TerminatingPoll>(poll), appDocId, limit]
                      { result->set_value(getNewChild_Blocks(poll.lock(), "", appDocId, limit)); });
    return result->get_future();
}

/// Kit launches that wait for the test's word before the real kit starts; each kit's end is told.
class HeldKitLauncher
{
public:
    HeldKitLauncher()
    {
        setKitLauncher(
            [this](uint32_t appDocId)
            {
                const std::shared_ptr<Held> held = entry(appDocId);
                held->launched.set_value();
                std::thread(
                    [appDocId, held]
                    {
                        held->goSignal.wait();
                        runKitThread(appDocId);
                        held->ended.set_value();
                    })
                    .detach();
            });
    }
    ~HeldKitLauncher()
    {
        setKitLauncher({});
        // A kit still held starts, finds no broker and ends.
        std::lock_guard<std::mutex> lock(_mutex);
        for (auto& [id, held] : _held)
            if (!std::exchange(held->released, true))
                held->go.set_value();
    }

    /// Waits until the kit of appDocId was launched; false after 20 s.
    bool launched(uint32_t appDocId) { return ready(entry(appDocId)->launchedSignal); }
    void release(uint32_t appDocId)
    {
        const std::shared_ptr<Held> held = entry(appDocId);
        std::lock_guard<std::mutex> lock(_mutex);
        if (!std::exchange(held->released, true))
            held->go.set_value();
    }
    /// Waits until the kit of appDocId has ended; false after 20 s.
    bool ended(uint32_t appDocId) { return ready(entry(appDocId)->endedSignal); }

private:
    struct Held
    {
        std::promise<void> launched, go, ended;
        // Taken at once: a promise's future is not to be taken while another thread sets it.
        std::shared_future<void> launchedSignal = launched.get_future().share();
        std::shared_future<void> goSignal = go.get_future().share();
        std::shared_future<void> endedSignal = ended.get_future().share();
        bool released = false; // under _mutex
    };

    std::shared_ptr<Held> entry(uint32_t appDocId)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::shared_ptr<Held>& held = _held[appDocId];
        if (!held)
            held = std::make_shared<Held>();
        return held;
    }
    static bool ready(const std::shared_future<void>& signal)
    {
        return signal.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }

    std::mutex _mutex;
    std::map<uint32_t, std::shared_ptr<Held>> _held;
};

/// getNewChild_Blocks on poll's thread, as a broker calls it.
std::shared_ptr<ChildProcess> takeKitOn(const std::shared_ptr<TerminatingPoll>& poll, const std::string& configId,
                                        uint32_t appDocId,
                                        std::chrono::milliseconds limit = NewChildWaitLimit)
{
    std::promise<std::shared_ptr<ChildProcess>> result;
    poll->addCallback([&result, poll = std::weak_ptr<TerminatingPoll>(poll), configId, appDocId, limit] {
        result.set_value(getNewChild_Blocks(poll.lock(), configId, appDocId, limit));
    });
    std::future<std::shared_ptr<ChildProcess>> future = result.get_future();
    EXPECT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(40)));
    return future.get();
}
} // namespace

class KitConnectionTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        std::lock_guard<std::mutex> lock(NewChildrenMutex);
        MIRLWSD::NewChildren.clear();
    }

    LogCapture _log;
};

TEST_F(KitConnectionTest, HelloMakesASpareKit)
{
    PrisonerLine line;
    line.receive({"hello"});
    ASSERT_EQ(1u, spareKits().size());
    const std::shared_ptr<ChildProcess> kit = spareKits().front();
    EXPECT_EQ(kit, line.child());
    EXPECT_EQ(100, kit->getPid());
    EXPECT_TRUE(kit->isAlive());
    EXPECT_EQ("jail", kit->getJailId());
    EXPECT_EQ("", kit->getConfigId());
    EXPECT_EQ("ChildProcess", kit->getName());
    EXPECT_TRUE(_log.contains(Added1));
    EXPECT_TRUE(_log.contains("ChildProcess ctor [100]."));
    EXPECT_EQ(0, OutstandingForks.load());

    PrisonerLine second;
    second.receive({"hello"});
    EXPECT_TRUE(_log.contains("Have 2 spare children after adding [100]. Notifying."));
}

TEST_F(KitConnectionTest, RecordsBufferedWithHelloGoWithIt)
{
    PrisonerLine line;
    line.receive({"hello", "status: type=text"});
    EXPECT_EQ(1u, spareKits().size());
    EXPECT_TRUE(line.socket()->getInBuffer().empty());
    EXPECT_FALSE(_log.contains("has no DocBroker"));
}

TEST_F(KitConnectionTest, NoInputRegistersNothing)
{
    PrisonerLine line;
    line.receive({});
    EXPECT_TRUE(spareKits().empty());
    EXPECT_TRUE(_log.contains("No data to process from the socket"));
}

TEST_F(KitConnectionTest, SpareKitMessagesAreDropped)
{
    PrisonerLine line;
    line.receive({"hello"});
    line.receive({"status: type=text"});
    EXPECT_TRUE(_log.contains("Child 100 has no DocBroker to handle message: ["));
    EXPECT_TRUE(_log.contains("status: type=text]"));
}

TEST_F(KitConnectionTest, ClosedKitMessagesAreDropped)
{
    PrisonerLine line;
    line.receive({"hello"});
    std::shared_ptr<ChildProcess> kit = line.child();
    kit->close();
    EXPECT_EQ(-1, kit->getPid());
    EXPECT_FALSE(kit->isAlive());
    EXPECT_TRUE(_log.contains("Closing ChildProcess [100]."));
    EXPECT_TRUE(_log.contains("Stopping ChildProcess [100] by sending 'exit' command"));
    line.receive({"status: type=text"});
    EXPECT_TRUE(_log.contains("Cannot handle message with unassociated Kit (PID 100): ["));
    // A second close does nothing.
    _log.clear();
    kit->close();
    EXPECT_FALSE(_log.contains("Closing ChildProcess"));
}

TEST_F(KitConnectionTest, SpareKitDisconnectRemovesExactlyIt)
{
    PrisonerLine first, second, third;
    for (PrisonerLine* line : {&first, &second, &third})
        line->receive({"hello"});
    second.kitDisconnects();
    const auto kits = spareKits();
    ASSERT_EQ(2u, kits.size());
    EXPECT_EQ(first.child(), kits[0]);
    EXPECT_EQ(third.child(), kits[1]);
    EXPECT_TRUE(_log.contains("Spare Kit (100) disconnected unexpectedly"));
    EXPECT_FALSE(_log.contains("Unknown Kit process closed"));
}

TEST_F(KitConnectionTest, DisconnectBeforeHello)
{
    PrisonerLine line;
    line.kitDisconnects();
    EXPECT_TRUE(spareKits().empty());
    EXPECT_TRUE(_log.contains("Prisoner connection disconnected"));
    EXPECT_TRUE(_log.contains("Spare Kit (0) disconnected after it was closed"));
}

TEST_F(KitConnectionTest, SendFrameNeedsAHandler)
{
    PrisonerLine line;
    line.receive({"hello"});
    std::shared_ptr<ChildProcess> kit = line.child();
    EXPECT_TRUE(kit->sendTextFrame("session 001 key 001"));
    EXPECT_TRUE(_log.contains("Send to ChildProcess message: [session 001 key 001]"));
    // In-process kits have no URP connection.
    EXPECT_FALSE(kit->sendUrpMessage("urp data"));
}

TEST(KitThreadName, LowerCaseHexOfAtLeastThreeDigits)
{
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "qvkit_main_000"}, {42, "qvkit_main_02a"}, {500, "qvkit_main_1f4"}, {4096, "qvkit_main_1000"}};
    for (const auto& [id, name] : cases)
        EXPECT_EQ(name, kitThreadName(id)) << id;
}

class KitSpawnTest : public KitServerTest
{
protected:
    void SetUp() override
    {
        KitServerTest::SetUp();
        _brokerPoll = std::make_shared<TerminatingPoll>("docbroker_test");
        _brokerPoll->startThread();
    }

    void TearDown() override
    {
        _brokerPoll.reset();
        KitServerTest::TearDown();
    }

    std::shared_ptr<TerminatingPoll> _brokerPoll;
    LogCapture _log;
};

TEST_F(KitSpawnTest, TakesTheFirstKitWithItsConfigurationId)
{
    PrisonerLine other;
    addNewChild(makeKit(other.socket(), 100, "other"));

    const std::shared_ptr<ChildProcess> kit = takeKitOn(_brokerPoll, "", 7);
    ASSERT_TRUE(kit);
    EXPECT_EQ(100, kit->getPid());
    EXPECT_EQ("", kit->getConfigId());
    EXPECT_TRUE(_log.contains("getNewChild: Have 1 spare child after popping [100] to return in "));
    // The kit connected from its own thread.
    EXPECT_EQ(1, countThreads("qvkit_main_007"));
    const auto kits = spareKits();
    ASSERT_EQ(1u, kits.size());
    EXPECT_EQ("other", kits.front()->getConfigId());

    // "exit" ends the kit.
    std::promise<void> closed;
    _brokerPoll->addCallback([&kit, &closed] {
        kit->close();
        closed.set_value();
    });
    closed.get_future().wait();
    EXPECT_TRUE(waitForKitsToEnd());
}

TEST_F(KitSpawnTest, DeadKitsAreSkipped)
{
    PrisonerLine noPid;
    const std::shared_ptr<ChildProcess> deadByPid = makeKit(noPid.socket(), 1, "", 8);
    auto noSocket = std::make_unique<PrisonerLine>();
    const std::shared_ptr<ChildProcess> deadBySocket = makeKit(noSocket->socket(), 100, "", 8);
    noSocket.reset();
    // Spare while the broker of their document waits, ahead of the kit it starts.
    setKitLauncher([&](uint32_t appDocId) {
        addNewChild(deadByPid);
        addNewChild(deadBySocket);
        std::thread(runKitThread, appDocId).detach();
    });

    const std::shared_ptr<ChildProcess> kit = takeKitOn(_brokerPoll, "", 8);
    setKitLauncher({});
    ASSERT_TRUE(kit);
    EXPECT_EQ(8u, kit->getAppDocId());
    EXPECT_TRUE(kit->getSocket());
    EXPECT_EQ(1, countThreads("qvkit_main_008"));
    EXPECT_TRUE(spareKits().empty());
    const auto lines = _log.lines();
    EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.find("getNewChild: popped dead child, need to find another.") != std::string::npos;
              }));
}

// A spare kit whose socket no longer lies in the prisoner poll cannot be
// taken: no broker's poll would ever read it. It is dead, not handed out.
TEST_F(KitSpawnTest, KitThatCannotBeTakenIsNotHandedOut)
{
    PrisonerLine elsewhere;
    const std::shared_ptr<ChildProcess> stray = makeKit(elsewhere.socket(), 100, "", 11);
    setKitLauncher([&stray](uint32_t) { addNewChild(stray); });

    EXPECT_FALSE(takeKitOn(_brokerPoll, "", 11));
    setKitLauncher({});
    EXPECT_TRUE(_log.contains("getNewChild: the connection of [100] ended while it was taken"));
    EXPECT_FALSE(stray->isAlive());
}

TEST_F(KitSpawnTest, ALauncherThatHandsItsKitOverAtOnceIsServed)
{
    PrisonerLine line;
    std::shared_ptr<ChildProcess> launched;
    setKitLauncher([&line, &launched](uint32_t appDocId) {
        launched = makeKit(line.socket(), 100, "", appDocId);
        addNewChild(launched);
    });
    // This line's socket lies in no prisoner poll: the kit is found, then cannot be taken.
    EXPECT_FALSE(takeKitOn(_brokerPoll, "", 12));
    setKitLauncher({});
    ASSERT_TRUE(launched);
    EXPECT_TRUE(_log.contains("getNewChild: Have 0 spare children after popping [100] to return in "));
    EXPECT_FALSE(launched->isAlive());
}

TEST_F(KitSpawnTest, NoKitInTimeGivesUp)
{
    HeldKitLauncher kits;
    EXPECT_FALSE(takeKitOn(_brokerPoll, "unknown", 9, std::chrono::milliseconds(300)));
    EXPECT_TRUE(_log.contains("NewChildrenCV wait failed"));
    EXPECT_TRUE(_log.contains("getNewChild: No child available. Sending spawn request to forkit and failing."));
    EXPECT_TRUE(_log.contains("getNewChild: Timed out while waiting for new child."));
    // The kit it started comes after its document gave up: it serves nobody and ends.
    kits.release(9);
    EXPECT_TRUE(kits.ended(9));
    EXPECT_TRUE(_log.contains("The kit of document 9 came after its document gave up; ending it"));
    EXPECT_TRUE(spareKits().empty());
}

// The kit started for a document that gave up must not serve the next one: else
// each document gets the kit (and the registry entry) of the one before.
TEST_F(KitSpawnTest, ALateKitServesNobodyElse)
{
    HeldKitLauncher kits;
    EXPECT_FALSE(takeKitOn(_brokerPoll, "", 30, std::chrono::milliseconds(50)));
    kits.release(30);
    ASSERT_TRUE(kits.ended(30)) << "the late kit is still there for another document";

    std::future<std::shared_ptr<ChildProcess>> next = startTakingKitOn(_brokerPoll, 31, NewChildWaitLimit);
    ASSERT_TRUE(kits.launched(31));
    kits.release(31);
    ASSERT_EQ(std::future_status::ready, next.wait_for(std::chrono::seconds(40)));
    const std::shared_ptr<ChildProcess> kit = next.get();
    ASSERT_TRUE(kit);
    EXPECT_EQ(31u, kit->getAppDocId());
    runOn(*_brokerPoll, [&kit] { kit->close(); });
}

// A waiting broker takes only the kit started for its document, even when another is spare first.
TEST_F(KitSpawnTest, AKitStartedForAnotherDocumentIsNotTaken)
{
    HeldKitLauncher kits;
    std::future<std::shared_ptr<ChildProcess>> own = startTakingKitOn(_brokerPoll, 40, NewChildWaitLimit);
    ASSERT_TRUE(kits.launched(40));
    // A kit of a document that nobody waits for comes while the broker of 40 waits.
    PrisonerLine other;
    addNewChild(makeKit(other.socket(), 100, "", 41));
    EXPECT_TRUE(spareKits().empty());
    EXPECT_TRUE(_log.contains("The kit of document 41 came after its document gave up; ending it"));

    kits.release(40);
    ASSERT_EQ(std::future_status::ready, own.wait_for(std::chrono::seconds(40)));
    const std::shared_ptr<ChildProcess> kit = own.get();
    ASSERT_TRUE(kit) << "the broker of 40 took the kit of 41";
    EXPECT_EQ(40u, kit->getAppDocId());
    runOn(*_brokerPoll, [&kit] { kit->close(); });
}

TEST_F(KitConnectionTest, AKitNamesItsDocumentInItsHello)
{
    LogCapture capture("debug");
    PrisonerLine line;
    line.receive({kitHello(42)});
    // No broker waits for 42: the kit is told to exit at once.
    EXPECT_TRUE(spareKits().empty());
    EXPECT_TRUE(capture.contains("The kit of document 42 came after its document gave up; ending it"));
    EXPECT_TRUE(capture.contains("Stopping ChildProcess [100] by sending 'exit' command"));
    // What the kit sends later is not taken for another greeting.
    line.receive({kitHello(43)});
    EXPECT_FALSE(capture.contains("The kit of document 43"));
}

TEST_F(KitSpawnTest, ShutdownEndsTheWait)
{
    std::promise<std::shared_ptr<ChildProcess>> result;
    _brokerPoll->addCallback([this, &result] { result.set_value(getNewChild_Blocks(_brokerPoll, "unknown", 10)); });
    ASSERT_TRUE(waitForSpareKits(1));
    ShutdownFlags::requestShutdown();
    std::future<std::shared_ptr<ChildProcess>> future = result.get_future();
    // Well below the 25 s that the wait would last otherwise.
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(future.get());
}

namespace
{
/// A kit handler whose sends fail, as they do once the connection has gone.
class FailingKitHandler : public WebSocketHandler
{
public:
    FailingKitHandler()
        : WebSocketHandler(false, false)
    {
    }
    int sendTextMessage(const char*, std::size_t, bool) const override { throw std::runtime_error("gone"); }
};
} // namespace

// A load line carries the document's password: a failed send must not log it.
TEST(WSProcessTest, AFailedSendLogsTheFrameAbbreviatedAndRedacted)
{
    WSProcess kit("kit", 100, nullptr, std::make_shared<FailingKitHandler>());
    LogCapture capture("error");
    EXPECT_THROW(kit.sendTextFrame("child-001 load url=file:///a.odt password=s3cret\nsecond line"),
                 std::runtime_error);
    EXPECT_TRUE(capture.contains("Failed to send kit [child-001 load url=file:///a.odt password=***...] due to: gone"));
    EXPECT_FALSE(capture.contains("s3cret"));
    EXPECT_FALSE(capture.contains("second line"));
}
