#pragma once
// The stand-in core's own thread ("officecore_work"): runs work that a real
// core does off the kit's thread (export results, clipboard offers), so that
// its callbacks reach the kit from a foreign thread. Owned by the office
// object; the destructor finishes queued work and joins the thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class CoreWorker
{
public:
    CoreWorker();
    ~CoreWorker();
    CoreWorker(const CoreWorker&) = delete;
    CoreWorker& operator=(const CoreWorker&) = delete;

    /// Queues a task on behalf of owner (a document, or null for the office).
    void post(const void* owner, std::function<void()> task);
    /// Drops the owner's queued tasks and waits for its running one.
    void cancel(const void* owner);
    /// Waits until every task queued so far has run.
    void drain();

private:
    struct Task
    {
        const void* owner;
        std::function<void()> run;
    };

    void loop();

    /// Guards the queue and the running state; held with no other lock. Tasks
    /// run and are released with it let go; waiters wait on _changed.
    std::mutex _mutex;
    std::condition_variable _changed;
    std::deque<Task> _tasks;
    const void* _runningOwner = nullptr;
    bool _running = false;
    bool _stop = false;
    std::thread _thread;
};
