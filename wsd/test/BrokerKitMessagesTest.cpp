/*
 * Runs real DocumentBroker threads against kits from KitServerTest and checks what passes between
 * them. RecordingBroker stores each message its kit sends, so a test can send commands on the
 * broker's thread and then wait on its own thread for the answer. The other evidence is the
 * captured log, which the tests poll for exact lines. SetUp registers a broker but leaves its
 * thread stopped; each test starts the thread it needs, and waits are bounded so that a silent kit
 * fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "common/Message.hpp"
#include "common/Uri.hpp"
#include "common/test/LogCapture.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/test/KitFixture.hpp"

namespace
{
/// A broker that keeps its kit's messages: forward token and first line.
class RecordingBroker final : public DocumentBroker
{
public:
    using DocumentBroker::DocumentBroker;
    using DocumentBroker::getChildProcess;

    // Does not call the base class, so a kit message is recorded and goes no further. The mutex is
    // needed because the test thread reads the list in waitFor.
    bool handleInput(const std::shared_ptr<Message>& message) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _messages.push_back(message->forwardToken() + ' ' + message->firstLine());
        _received.notify_all();
        return true;
    }

    /// Waits for a message that starts with prefix; false after 20 s.
    bool waitFor(const std::string& prefix)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The predicate searches everything recorded so far, so a message that arrived before the
        // call counts too.
        return _received.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::any_of(_messages.begin(), _messages.end(),
                               [&](const std::string& line) { return line.starts_with(prefix); });
        });
    }

private:
    std::mutex _mutex;
    std::condition_variable _received;
    std::vector<std::string> _messages;
};

/// Runs fn on the broker's thread and waits for it.
void onBrokerThread(DocumentBroker& broker, std::function<void()> fn)
{
    // Shared because a promise cannot be copied, and because the callback may still run after a
    // timeout has ended this function.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    broker.addCallback([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    // A fatal assertion in a helper leaves only the helper; the calling test goes on to its next
    // line.
    ASSERT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20)));
}

/// Waits until the broker has a kit; false after 20 s.
bool waitForKit(const DocumentBroker& broker)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // These tests expect the kit to have pid 100, the number the disconnect log line also shows.
    while (broker.getPid() != 100)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
} // namespace

class BrokerKitMessagesTest : public KitServerTest
{
protected:
    void SetUp() override
    {
        KitServerTest::SetUp();
        _url = "file://" + _dataFolder.write("doc.txt", "hello\n");
        // The last argument shows up in the kit's thread name as three hex digits: 0x2a gives
        // "qvkit_main_02a".
        _broker = std::make_shared<RecordingBroker>(DocumentBroker::ChildType::Interactive, _url, Poco::URI(_url),
                                                    Uri::encode(_url), "", 0x2a);
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        DocBrokers[_broker->getDocKey()] = _broker;
    }

    void TearDown() override
    {
        // The thread is stopped and joined before the map and the fixture drop their references,
        // so the broker's loop is over by then.
        _broker->stop("test");
        _broker->joinThread();
        {
            std::lock_guard<std::mutex> lock(DocBrokersMutex);
            DocBrokers.clear();
        }
        _broker.reset();
        KitServerTest::TearDown();
    }

    std::string _url;
    std::shared_ptr<RecordingBroker> _broker;
    // Built with the fixture, before SetUp runs, so it is in place before any broker exists.
    LogCapture _log;
};

TEST_F(BrokerKitMessagesTest, TheBrokerTalksToItsKit)
{
    _broker->getPoll().lock()->startThread();
    ASSERT_TRUE(waitForKit(*_broker));
    EXPECT_EQ(1, countThreads("qvkit_main_02a"));

    const std::string session = "session 001 " + _broker->getDocKey() + " 001";
    const std::string load = "child-001 load url=" + _url + " jail=" + _url + " xjail=" + _url;
    // Both lines go out in one callback, the session before the load that uses its id.
    onBrokerThread(*_broker, [&] {
        const std::shared_ptr<ChildProcess> kit = _broker->getChildProcess();
        EXPECT_TRUE(kit->sendTextFrame(session));
        EXPECT_TRUE(kit->sendTextFrame(load));
    });
    // The prefix is the forward token, a space and the start of the first line, as handleInput
    // joined them.
    EXPECT_TRUE(_broker->waitFor("client-001 loaded:"));
    EXPECT_TRUE(_log.contains("Send to ChildProcess message: [" + session + "]"));
    EXPECT_TRUE(_log.contains("Send to ChildProcess message: [" + load + "]"));
}

TEST_F(BrokerKitMessagesTest, AKitDroppingUnderALiveBrokerIsUnexpected)
{
    _broker->getPoll().lock()->startThread();
    ASSERT_TRUE(waitForKit(*_broker));
    // The kit's connection ends without the broker asking for it.
    onBrokerThread(*_broker, [&] { _broker->getChildProcess()->getSocket()->shutdown(); });
    const std::string key = _broker->getDocKey();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the "Flagging to close" line only; the "unexpectedly" line must have been logged
    // by then, since it is checked once.
    while (!_log.contains("DocBroker [" + key + "] Disconnected from Kit. Flagging to close") &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(_log.contains("DocBroker [" + key + "] got disconnected from its Kit (100) unexpectedly. Closing"));
    EXPECT_TRUE(_log.contains("DocBroker [" + key + "] Disconnected from Kit. Flagging to close"));
}

TEST_F(BrokerKitMessagesTest, ABrokerWithoutAMatchingKitGivesUpOnShutdown)
{
    // Its configuration name matches no kit, so a spare one does not satisfy it.
    auto waiting = std::make_shared<RecordingBroker>(DocumentBroker::ChildType::Interactive, _url, Poco::URI(_url),
                                                     "/other", "no-such-config", 0x2b);
    waiting->getPoll().lock()->startThread();
    ASSERT_TRUE(waitForSpareKits(1));
    ShutdownFlags::requestShutdown();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!_log.contains("Failed to get new child.") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(_log.contains("getNewChild: Timed out while waiting for new child."));
    EXPECT_TRUE(_log.contains("Failed to get new child."));
    // No stop() comes first: the thread has to end by itself after the failed wait for a kit.
    waiting->joinThread();
    EXPECT_FALSE(waiting->isAlive());
}
