/*
 * Runs posted tasks one at a time, in posting order, on a single thread of its own. One mutex
 * guards the queue and the running state, and one condition variable serves the worker as well as
 * callers waiting in cancel and drain, hence notify_all throughout. Tasks run with the mutex
 * released, so they may post more work.
 */
#include "platform/officecore/CoreWorker.hpp"

#include <pthread.h>

CoreWorker::CoreWorker()
    : _thread([this] { loop(); })
{
}

CoreWorker::~CoreWorker()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _changed.notify_all();
    // Returns only after the tasks still queued have run, since loop checks for an empty queue
    // before it stops.
    _thread.join();
}

void CoreWorker::post(const void* owner, std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _tasks.push_back(Task{ owner, std::move(task) });
    }
    _changed.notify_all();
}

// On return, no task queued earlier for this owner is waiting or running. Must not be called from
// one of the owner's own tasks, which would wait for itself to end.
void CoreWorker::cancel(const void* owner)
{
    // Declared before the lock, so what the dropped tasks hold goes after it is let go.
    std::deque<Task> dropped;
    std::unique_lock<std::mutex> lock(_mutex);
    for (auto it = _tasks.begin(); it != _tasks.end();)
    {
        if (it->owner != owner)
        {
            ++it;
            continue;
        }
        dropped.push_back(std::move(*it));
        it = _tasks.erase(it);
    }
    _changed.wait(lock, [&] { return !_running || _runningOwner != owner; });
}

void CoreWorker::drain()
{
    std::unique_lock<std::mutex> lock(_mutex);
    _changed.wait(lock, [&] { return _tasks.empty() && !_running; });
}

void CoreWorker::loop()
{
    pthread_setname_np(pthread_self(), "officecore_work");
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;)
    {
        _changed.wait(lock, [&] { return _stop || !_tasks.empty(); });
        if (_tasks.empty())
            return; // stopping, and everything queued has run
        Task task = std::move(_tasks.front());
        _tasks.pop_front();
        _running = true;
        _runningOwner = task.owner;
        lock.unlock();
        task.run();
        // Done while _running is still true, so cancel cannot return before the captured objects
        // are gone.
        task.run = nullptr; // what the task holds goes before the lock is taken again
        lock.lock();
        _running = false;
        _runningOwner = nullptr;
        _changed.notify_all();
    }
}
