#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common/test/LogCapture.hpp"
#include "net/HttpRequest.hpp"
#include "wsd/test/KitFixture.hpp"

namespace
{
const std::string Added1 = "Have 1 spare child after adding [100]. Notifying.";

/// A spare kit on a line of the test's own: pid, configuration id as given.
std::shared_ptr<ChildProcess> makeKit(const std::shared_ptr<StreamSocket>& socket, int pid, const std::string& configId)
{
    return std::make_shared<ChildProcess>(pid, "jail", configId, socket, http::RequestParser());
}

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
    addNewChild(makeKit(noPid.socket(), 1, ""));
    auto noSocket = std::make_unique<PrisonerLine>();
    addNewChild(makeKit(noSocket->socket(), 100, ""));
    noSocket.reset();

    const std::shared_ptr<ChildProcess> kit = takeKitOn(_brokerPoll, "", 8);
    ASSERT_TRUE(kit);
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
    const std::shared_ptr<ChildProcess> stray = makeKit(elsewhere.socket(), 100, "");
    addNewChild(stray);

    EXPECT_FALSE(takeKitOn(_brokerPoll, "", 11));
    EXPECT_TRUE(_log.contains("getNewChild: the connection of [100] ended while it was taken"));
    EXPECT_FALSE(stray->isAlive());
}

TEST_F(KitSpawnTest, ALauncherThatHandsItsKitOverAtOnceIsServed)
{
    PrisonerLine line;
    std::shared_ptr<ChildProcess> launched;
    setKitLauncher([&line, &launched](uint32_t) {
        launched = makeKit(line.socket(), 100, "");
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
    EXPECT_FALSE(takeKitOn(_brokerPoll, "unknown", 9, std::chrono::milliseconds(300)));
    EXPECT_TRUE(_log.contains("NewChildrenCV wait failed"));
    EXPECT_TRUE(_log.contains("getNewChild: No child available. Sending spawn request to forkit and failing."));
    EXPECT_TRUE(_log.contains("getNewChild: Timed out while waiting for new child."));
    // The kit it started still arrives and waits for another caller.
    EXPECT_TRUE(waitForSpareKits(1));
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
