/*
 * Checks how the thread pool sizes itself, which threads its jobs run on, and that its workers
 * end. Jobs are queued first and start when run is called, which returns once the batch is
 * finished. The calling thread counts towards the pool's size, so a pool of 8 has seven workers.
 * Worker threads are counted through Linux's /proc, by the name they give themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/ThreadPool.hpp"
#include "common/test/LogCapture.hpp"

namespace
{
// Threads of this process that named themselves as pool workers.
int countWorkerThreads()
{
    int count = 0;
    DIR* dir = ::opendir("/proc/self/task");
    // The -1 makes the caller's ASSERT_GE fail instead of passing for a count of no workers.
    if (!dir)
        return -1;
    while (const dirent* entry = ::readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        // A thread can end between the listing and this open; the name then stays empty and is not
        // counted.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps at most 15 characters of a thread name, so just this prefix can be matched.
        if (name.rfind("ThreadPool::wor", 0) == 0)
            ++count;
    }
    ::closedir(dir);
    return count;
}

// Records which threads ran jobs; a job can hold until a second thread has joined in.
class ThreadLog
{
public:
    void record(std::thread::id id)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The set ignores an id it already holds, so its size is the number of different threads.
        _ids.insert(id);
        _order.push_back(_order.size());
        _changed.notify_all();
    }

    // Bounded only as a guard against a hung test; a correct pool returns at once.
    bool waitForThreads(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        // The lock is released while waiting, so other jobs can still record. The result is the
        // condition's last value: false after a timeout.
        return _changed.wait_for(lock, std::chrono::seconds(30), [&] { return _ids.size() >= count; });
    }

    std::set<std::thread::id> ids() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _ids;
    }

private:
    // Mutable so that the const ids() can lock it.
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::set<std::thread::id> _ids;
    std::vector<std::size_t> _order;
};
} // namespace

TEST(ThreadPool, SizeFollowsHardwareThreadsButIsAtLeastTwo)
{
    struct Case
    {
        // std::thread::hardware_concurrency may return 0 when the count is unknown, so 0 has to be
        // a usable argument.
        unsigned hardware;
        int size;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}};
    for (const auto& c : cases)
    {
        ThreadPool pool(c.hardware);
        EXPECT_EQ(pool.size(), c.size) << c.hardware;
    }
}

TEST(ThreadPool, LargeBatchRunsOnSeveralThreads)
{
    ThreadPool pool(8);
    ThreadLog log;
    std::vector<char> allSeen(16, 0); // not vector<bool>: jobs write neighbouring slots at once
    for (int i = 0; i < 16; ++i)
        pool.pushWork([&log, &allSeen, i] {
            log.record(std::this_thread::get_id());
            // Holds the job until two different threads have recorded, so one thread cannot work
            // through the batch alone. Each job writes its own slot.
            allSeen[i] = log.waitForThreads(2);
        });
    pool.run();

    EXPECT_GE(log.ids().size(), 2u);
    for (char seen : allSeen)
        EXPECT_TRUE(seen);
}

TEST(ThreadPool, SmallBatchesAndSmallPoolsRunOnTheCallerInOrder)
{
    struct Case
    {
        unsigned hardware;
        int jobs;
    } cases[] = {{8, 1}, {2, 1}, {2, 10}, {1, 10}};
    for (const auto& c : cases)
    {
        ThreadPool pool(c.hardware);
        // order and ids have no lock, which is sound only while the jobs stay on the calling
        // thread, as this test expects.
        std::vector<int> order;
        std::set<std::thread::id> ids;
        for (int i = 0; i < c.jobs; ++i)
            pool.pushWork([&, i] {
                order.push_back(i);
                ids.insert(std::this_thread::get_id());
            });
        pool.run();

        ASSERT_EQ(order.size(), static_cast<std::size_t>(c.jobs)) << c.hardware;
        for (int i = 0; i < c.jobs; ++i)
            EXPECT_EQ(order[i], i) << c.hardware;
        EXPECT_EQ(ids, std::set<std::thread::id>{std::this_thread::get_id()}) << c.hardware;
    }
}

TEST(ThreadPool, ThrowingJobDoesNotStopTheBatch)
{
    LogCapture capture("error");
    // A pool of 2 runs the batch on the caller, while a pool of 8 can spread it over workers;
    // exceptions have to be caught either way.
    for (unsigned hardware : {2u, 8u})
    {
        ThreadPool pool(hardware);
        std::atomic<int> ran = 0;
        for (int i = 0; i < 6; ++i)
            pool.pushWork([&ran, i] {
                if (i == 2)
                    throw std::runtime_error("bad job");
                // An int is not a std::exception, so a handler for that type alone would miss it.
                if (i == 4)
                    throw 42;
                ++ran;
            });
        pool.run();
        EXPECT_EQ(ran, 4) << hardware;
    }
    EXPECT_TRUE(capture.contains("Exception in thread pool execution."));
}

TEST(ThreadPool, EmptyRunReturnsAndPoolIsReusable)
{
    ThreadPool pool(8);
    pool.run();

    std::atomic<int> ran = 0;
    for (int batch = 0; batch < 50; ++batch)
    {
        for (int i = 0; i < 5; ++i)
            pool.pushWork([&ran] { ++ran; });
        pool.run();
        // The running total shows that run did not return before all five jobs of this batch were
        // done.
        EXPECT_EQ(ran, (batch + 1) * 5);
    }
}

TEST(ThreadPool, JobsWaitForRun)
{
    ThreadPool pool(8);
    std::atomic<int> ran = 0;
    for (int i = 0; i < 4; ++i)
        pool.pushWork([&ran] { ++ran; });
    // Give idle workers a chance to misbehave; none may start a queued job.
    std::this_thread::yield();
    EXPECT_EQ(ran, 0);
    pool.run();
    EXPECT_EQ(ran, 4);
}

TEST(ThreadPool, EveryWorkerEndsCleanly)
{
    // A baseline, so that the checks below count just this pool's threads.
    const int before = countWorkerThreads();
    ASSERT_GE(before, 0);
    {
        ThreadPool pool(8);
        // Workers name themselves as they start; wait for all seven (bounded against a hang).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (countWorkerThreads() < before + 7 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(countWorkerThreads(), before + 7);

        pool.stop();
        // Read without waiting: the workers have to be gone by the time stop returns.
        EXPECT_EQ(countWorkerThreads(), before);
        // A stopped pool can be started again; this second set of workers is left for the
        // destructor to end.
        pool.start();
        pool.pushWork([] {});
        pool.run();
    }
    EXPECT_EQ(countWorkerThreads(), before);
}

TEST(ThreadPool, DestructorDropsJobsNeverRun)
{
    bool ran = false;
    {
        ThreadPool pool(8);
        pool.pushWork([&ran] { ran = true; });
    }
    // Read after the pool is gone, so no worker could still set it later.
    EXPECT_FALSE(ran);
}
