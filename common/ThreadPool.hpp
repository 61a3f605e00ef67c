#pragma once
// Runs batches of independent jobs on a fixed set of workers plus the calling
// thread. Jobs are queued first and run only inside run(), which returns when
// the whole batch has ended. One pool serves the process (global()); batches
// are started from one thread at a time.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ThreadPool
{
public:
    using Job = std::function<void()>;

    /// Sized from the machine's hardware threads.
    ThreadPool();
    /// Sized as if the machine had hardwareThreads threads (at least 2 members).
    explicit ThreadPool(unsigned hardwareThreads);
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// The process-wide pool, made on first use.
    static ThreadPool& global();

    /// Queues a job for the next run(); wakes nobody.
    void pushWork(Job job);
    /// Runs every queued job and returns when all have ended.
    void run();

    /// Members: the workers plus the thread that calls run().
    int size() const { return _poolSize; }

    void start();
    void stop();

private:
    /// A lone worker never takes jobs: the caller runs such batches alone.
    bool workersTakePart() const { return _poolSize - 1 >= 2; }
    void runOne(std::unique_lock<std::mutex>& lock);
    void work();

    /// Guards the queue, _busyCount and _stopping; held with no other lock.
    /// Jobs run and workers are joined with it released.
    std::mutex _mutex;
    std::condition_variable _wakeWorkers;
    std::condition_variable _batchDone;
    std::deque<Job> _jobs;
    std::vector<std::thread> _workers;
    int _busyCount = 0;
    int _poolSize = 2;
    bool _stopping = false;
    std::atomic<bool> _batchRunning = false;
};
