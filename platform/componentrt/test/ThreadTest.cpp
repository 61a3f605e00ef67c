/*
 * Checks the thread, condition and mutex wrappers of the system layer. Results written on another
 * thread travel through atomics and are read after a join, so the tests need no further locking.
 * Timeouts are given in seconds and nanoseconds and kept to a few milliseconds.
 */
#include "platform/componentrt/OslMutex.hpp"
#include "platform/componentrt/OslThread.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace
{
class NamedThread final : public osl::Thread
{
public:
    std::atomic<oslThreadIdentifier> seen{0};

protected:
    void run() override
    {
        // This name has 28 characters, more than the 15 that Linux keeps for a thread, so reading
        // it back whole needs a record besides the kernel's.
        osl_setThreadName("UNO AffineBridge InnerThread");
        seen = getCurrentIdentifier();
    }
};
} // namespace

TEST(ThreadTest, NamesReadBackWhole)
{
    NamedThread thread;
    ASSERT_TRUE(thread.create());
    thread.join();
    EXPECT_EQ(thread.seen.load(), thread.getIdentifier());
    EXPECT_NE(thread.getIdentifier(), osl::Thread::getCurrentIdentifier());
    EXPECT_EQ(componentrt::threadName(thread.getIdentifier()), "UNO AffineBridge InnerThread");
    EXPECT_FALSE(thread.isRunning());
}

TEST(ThreadTest, SuspendedThreadWaitsForResume)
{
    std::atomic<bool> ran{false};
    // The lambda captures nothing so that it converts to a plain function pointer; the flag comes
    // in through the void pointer and must live until the join.
    oslThread thread = osl_createSuspendedThread([](void* flag) { *static_cast<std::atomic<bool>*>(flag) = true; },
                                                 &ran);
    TimeValue shortWait{0, 20'000'000};
    // Waits 20 ms, so that a thread which wrongly started at once has time to set the flag.
    osl_waitThread(&shortWait);
    EXPECT_FALSE(ran);
    osl_resumeThread(thread);
    osl_joinWithThread(thread);
    EXPECT_TRUE(ran);
    osl_destroyThread(thread);
}

TEST(ThreadTest, ConditionStaysSetUntilReset)
{
    osl::Condition condition;
    TimeValue none{0, 1'000'000};
    EXPECT_EQ(condition.wait(&none), osl_cond_result_timeout);
    condition.set();
    EXPECT_EQ(condition.wait(&none), osl_cond_result_ok);
    // Waiting does not use up the set state. If it did, this wait without a timeout would block
    // forever.
    EXPECT_EQ(condition.wait(), osl_cond_result_ok);
    condition.reset();
    EXPECT_FALSE(condition.check());
}

TEST(ThreadTest, MutexesAreRecursive)
{
    osl::Mutex mutex;
    osl::MutexGuard outer(mutex);
    // The guard already holds the mutex on this thread, so success shows that it is recursive. The
    // release below balances this extra acquisition.
    EXPECT_TRUE(mutex.tryToAcquire());
    mutex.release();
    osl::ClearableMutexGuard global(*osl::Mutex::getGlobalMutex());
    global.clear();
}
