// The prisoner poll runs a loop of its own; once a pass released the poll on
// its own thread, that loop must not touch the poll again.

#include "wsd/PrisonPoll.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <new>

#include "common/test/LogCapture.hpp"
#include "net/test/PollTestUtil.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
constexpr const char* Marker = "prison-poll-test-marker";
} // namespace

// A prune owed when the last reference goes on the poll's thread: the loop would
// prune for a dead poll. The storage outlives the poll, so that such a loop
// shows itself by pruning the registry instead of reading freed memory.
TEST(PrisonPollTest, ItsLoopLeavesAPollReleasedOnItsThread)
{
    LogCapture capture("debug");
    alignas(PrisonPoll) std::byte storage[sizeof(PrisonPoll)];
    std::shared_ptr<PrisonPoll> poll(new (storage) PrisonPoll("prison_release"),
                                     [](PrisonPoll* dead) { dead->~PrisonPoll(); });
    ASSERT_TRUE(poll->startThread());

    std::unique_lock<std::mutex> registry(DocBrokersMutex);
    poll->wakeup();
    ASSERT_TRUE(waitFor([&] { return capture.contains("The document registry is busy"); }));

    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> threadEnded = ended->get_future();
    std::promise<void> entered;
    std::promise<void> release;
    // The callback holds the last reference: the poll dies on its own thread.
    ASSERT_TRUE(poll->addCallback([poll, ended, &entered, released = release.get_future().share()] {
        threadExitSignal.promise = ended;
        entered.set_value();
        released.wait();
    }));
    entered.get_future().wait();
    // Any prune from here on removes this entry.
    DocBrokers[Marker] = nullptr;
    registry.unlock();
    poll.reset();
    release.set_value();

    ASSERT_EQ(std::future_status::ready, threadEnded.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(capture.contains("DEADLOCK PREVENTED: joining own thread!"));
    std::lock_guard<std::mutex> lock(DocBrokersMutex);
    EXPECT_EQ(1u, DocBrokers.count(Marker)) << "the loop pruned for a poll already destroyed";
    DocBrokers.erase(Marker);
}
