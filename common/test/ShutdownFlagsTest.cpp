/*
 * Checks the process-wide shutdown state and its wake-up hook: requests raised by several threads
 * at once fire the hook once, while setting termination fires it each time. The flags and the hook
 * are static and outlive a test, so the fixture resets both before and after each one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/ShutdownFlags.hpp"

namespace
{
std::atomic<int> wakeAlls{0};
void countWakeAll() { ++wakeAlls; }

class ShutdownFlagsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ShutdownFlags::resetShutdownState();
        ShutdownFlags::setWakeAllPollsHook(countWakeAll);
        wakeAlls = 0;
    }
    void TearDown() override
    {
        ShutdownFlags::setWakeAllPollsHook(nullptr);
        ShutdownFlags::resetShutdownState();
    }
};
} // namespace

TEST_F(ShutdownFlagsTest, ConcurrentRequestsWakeOnce)
{
    EXPECT_FALSE(ShutdownFlags::getShutdownRequestFlag());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([] { ShutdownFlags::requestShutdown(); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(1, wakeAlls);
    EXPECT_TRUE(ShutdownFlags::getShutdownRequestFlag());
    EXPECT_FALSE(ShutdownFlags::getTerminationFlag());
    // requestShutdown returns the state before the call: 0 at rest, 1 requested, 2 terminated.
    // This ninth request therefore returns 1 and wakes nobody.
    EXPECT_EQ(1, ShutdownFlags::requestShutdown());
    EXPECT_EQ(1, wakeAlls);
}

TEST_F(ShutdownFlagsTest, TerminationWakesEveryTimeAndRequestsChangeNothing)
{
    ShutdownFlags::setTerminationFlag();
    ShutdownFlags::setTerminationFlag();
    EXPECT_EQ(2, wakeAlls);
    EXPECT_EQ(2, ShutdownFlags::requestShutdown());
    EXPECT_EQ(2, wakeAlls);
    EXPECT_TRUE(ShutdownFlags::getShutdownRequestFlag());
    EXPECT_TRUE(ShutdownFlags::getTerminationFlag());

    EXPECT_EQ(2, ShutdownFlags::resetShutdownState());
    EXPECT_FALSE(ShutdownFlags::getShutdownRequestFlag());
    EXPECT_FALSE(ShutdownFlags::getTerminationFlag());
    EXPECT_EQ(0, ShutdownFlags::requestShutdown());
    // Two wakes from the termination calls plus one from the request after the reset; the reset
    // itself adds none.
    EXPECT_EQ(3, wakeAlls);
}
