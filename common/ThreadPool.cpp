#include "common/ThreadPool.hpp"

#include <exception>

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"

ThreadPool::ThreadPool()
    : ThreadPool(std::thread::hardware_concurrency())
{
}

ThreadPool::ThreadPool(unsigned hardwareThreads)
    : _poolSize(hardwareThreads >= 3 ? static_cast<int>(hardwareThreads) : 2)
{
    Log::trace("PNG compression thread pool size ", _poolSize);
    start();
}

ThreadPool::~ThreadPool()
{
    stop();
    _jobs.clear();
}

ThreadPool& ThreadPool::global()
{
    static ThreadPool pool;
    return pool;
}

void ThreadPool::pushWork(Job job)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _jobs.push_back(std::move(job));
}

void ThreadPool::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _batchRunning = true;

    if (workersTakePart() && _jobs.size() >= 2)
        _wakeWorkers.notify_all();

    while (!_jobs.empty())
        runOne(lock);

    // Wait even when no worker was woken: a worker that woke on its own may
    // hold a job of this batch.
    _batchDone.wait(lock, [this] { return _jobs.empty() && _busyCount == 0; });
    _batchRunning = false;
}

void ThreadPool::runOne(std::unique_lock<std::mutex>& lock)
{
    Job job = std::move(_jobs.front());
    _jobs.pop_front();
    ++_busyCount;

    lock.unlock();
    try
    {
        job();
    }
    catch (...)
    {
        Log::error("Exception in thread pool execution.");
    }
    job = nullptr; // release what the job holds outside the lock
    lock.lock();

    --_busyCount;
    if (_busyCount == 0 && _jobs.empty())
        _batchDone.notify_all();
}

void ThreadPool::work()
{
    ProcUtil::setThreadName("ThreadPool::work");
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stopping)
    {
        // Checked before waiting too, so a batch that began before this
        // worker first waited is not missed.
        while (!_stopping && workersTakePart() && !_jobs.empty() && _batchRunning)
            runOne(lock);
        if (!_stopping)
            _wakeWorkers.wait(lock);
    }
}

void ThreadPool::start()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = false;
    }
    while (static_cast<int>(_workers.size()) < _poolSize - 1)
        _workers.emplace_back([this] { work(); });
}

void ThreadPool::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _wakeWorkers.notify_all();
    for (auto& worker : _workers)
        if (worker.joinable())
            worker.join();
    _workers.clear();
}
