#include "kit/Kit.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "common/ProcUtil.hpp"
#include "kit/test/FakeKitServer.hpp"

namespace
{
/// Tells the thread that releases its last copy.
struct ReleaseSignal
{
    std::shared_ptr<std::promise<ProcUtil::ThreadId>> thread = std::make_shared<std::promise<ProcUtil::ThreadId>>();
    ReleaseSignal() = default;
    ReleaseSignal(const ReleaseSignal&) = default;
    ReleaseSignal(ReleaseSignal&&) = default;
    ~ReleaseSignal()
    {
        if (thread && thread.use_count() == 1)
            thread->set_value(ProcUtil::getThreadId());
    }
};
} // namespace

// The run loop lets a kit poll go once it holds the poll's last reference. A
// callback accepted while the run loop was in that poll's last pass runs there
// before the poll goes, and the poll refuses what comes after.
TEST(KitPollEndTest, WorkAcceptedBeforeTheRunLoopLetsAPollGoRunsThere)
{
    // A kit, so that the run loop runs.
    FakeKitServer server;
    server.startKit(60);
    const int fd = server.acceptKit();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(kitHello(60), server.read(fd));

    std::shared_ptr<KitSocketPoll> poll = KitSocketPoll::create();
    poll->useCallerThread();
    KitSocketPoll* const raw = poll.get();

    // Holds the run loop in a pass of this poll.
    std::promise<ProcUtil::ThreadId> entered;
    std::promise<void> release;
    ASSERT_TRUE(poll->addCallback([&entered, released = release.get_future().share()] {
        entered.set_value(ProcUtil::getThreadId());
        released.wait();
    }));
    const ProcUtil::ThreadId runLoop = entered.get_future().get();

    ReleaseSignal signal;
    std::future<ProcUtil::ThreadId> releasedOn = signal.thread->get_future();
    std::atomic<bool> ran{false};
    std::atomic<int> lateAccepted{-1};
    ASSERT_TRUE(poll->addCallback([signal = std::move(signal), raw, &ran, &lateAccepted] {
        ran = true;
        lateAccepted = raw->addCallback([] { ADD_FAILURE() << "ran after its loop ended"; }) ? 1 : 0;
    }));
    poll.reset(); // the run loop's reference is the last
    release.set_value();

    ASSERT_EQ(std::future_status::ready, releasedOn.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(ran) << "accepted but never run";
    EXPECT_EQ(runLoop, releasedOn.get());
    EXPECT_EQ(0, lateAccepted.load()) << "accepted after its loop ended";

    server.send(fd, "exit");
    server.joinKit(60);
}
