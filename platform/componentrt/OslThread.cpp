/*
 * Starts C worker functions on std::thread objects behind opaque handles, and builds conditions
 * from a mutex, a flag and a condition variable. A handle and the thread it started share one
 * ThreadState, which carries the suspend gate, the running flag and the identifier. Identifiers
 * come from one counter, whether a thread was started here or merely asks for its number, and they
 * key the process-wide map of names. osl::Thread hands itself to the worker as data, so the object
 * has to stay alive until run() and onTerminated() are done.
 */
#include "platform/componentrt/OslThread.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>

namespace
{
std::atomic<oslThreadIdentifier> nextIdentifier{1};
// Zero means that no number was given yet, which is why the counter starts at 1.
thread_local oslThreadIdentifier currentIdentifier = 0;

oslThreadIdentifier currentId()
{
    // Reached with zero only on threads that startThread did not create, such as the main thread.
    if (!currentIdentifier)
        currentIdentifier = nextIdentifier.fetch_add(1);
    return currentIdentifier;
}

struct ThreadNames
{
    // Guards names; held with no other lock.
    std::mutex mutex;
    std::unordered_map<oslThreadIdentifier, std::string> names;
};

ThreadNames& threadNames()
{
    static ThreadNames names;
    return names;
}

struct ThreadState
{
    // Guards suspended; held with no other lock. The thread waits on resumed with it released.
    std::mutex mutex;
    std::condition_variable resumed;
    bool suspended = false;
    // True from construction on, so a thread still held suspended counts as running.
    std::atomic<bool> running{true};
    // Drawn while the handle is being built, so the creator can read it before the new thread has
    // run at all.
    oslThreadIdentifier id = nextIdentifier.fetch_add(1);
};

std::chrono::nanoseconds toDuration(const TimeValue& value)
{
    return std::chrono::seconds(value.Seconds) + std::chrono::nanoseconds(value.Nanosec);
}
} // namespace

struct oslThreadImpl
{
    // Shared with the thread's lambda, because osl_destroyThread may delete the handle while a
    // detached thread still uses the state.
    std::shared_ptr<ThreadState> state = std::make_shared<ThreadState>();
    std::thread thread;
};

struct oslConditionImpl
{
    // Guards set; held with no other lock. Waiters wait on changed with it released.
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
};

namespace
{
oslThread startThread(oslWorkerFunction worker, void* data, bool suspended)
{
    auto handle = std::make_unique<oslThreadImpl>();
    // Needs no lock, as the thread that reads it does not exist yet.
    handle->state->suspended = suspended;
    handle->thread = std::thread(
        [state = handle->state, worker, data]
        {
            // Must come before the worker, so that currentId() inside it gives the same number as
            // the handle.
            currentIdentifier = state->id;
            {
                std::unique_lock lock(state->mutex);
                // The predicate covers a resume that came before this wait as well as spurious
                // wake-ups.
                state->resumed.wait(lock, [&] { return !state->suspended; });
            }
            worker(data);
            // Cleared just before the thread ends; only a join tells that it has really finished.
            state->running = false;
        });
    return handle.release();
}
} // namespace

extern "C" {
oslThread osl_createThread(oslWorkerFunction worker, void* data) { return startThread(worker, data, false); }

oslThread osl_createSuspendedThread(oslWorkerFunction worker, void* data) { return startThread(worker, data, true); }

void osl_resumeThread(oslThread thread)
{
    if (!thread)
        return;
    std::lock_guard lock(thread->state->mutex);
    thread->state->suspended = false;
    thread->state->resumed.notify_all();
}

void osl_joinWithThread(oslThread thread)
{
    // A second join finds the thread no longer joinable and does nothing. A thread joining itself
    // would wait for its own end, so that case is skipped.
    if (thread && thread->thread.joinable() && thread->thread.get_id() != std::this_thread::get_id())
        thread->thread.join();
}

void osl_destroyThread(oslThread thread)
{
    if (!thread)
        return;
    // Destroying a std::thread that is still joinable calls std::terminate, hence the detach
    // before the delete.
    if (thread->thread.joinable())
        thread->thread.detach();
    delete thread;
}

sal_Bool osl_isThreadRunning(const oslThread thread) { return thread && thread->state->running; }

oslThreadIdentifier osl_getThreadIdentifier(oslThread thread) { return thread ? thread->state->id : currentId(); }

void osl_setThreadName(const char* name)
{
    std::string whole(name ? name : "");
    {
        ThreadNames& registry = threadNames();
        std::lock_guard lock(registry.mutex);
        // The map keeps the uncut name; a null name is stored as an empty one.
        registry.names[currentId()] = whole;
    }
    // Linux allows 16 bytes with the closing zero and refuses a longer name outright, so it is cut
    // to 15 first.
    pthread_setname_np(pthread_self(), whole.substr(0, 15).c_str());
}

void osl_yieldThread() { std::this_thread::yield(); }

void osl_waitThread(const TimeValue* delay)
{
    if (delay)
        std::this_thread::sleep_for(toDuration(*delay));
}

oslCondition osl_createCondition() { return new oslConditionImpl; }

void osl_destroyCondition(oslCondition condition) { delete condition; }

sal_Bool osl_setCondition(oslCondition condition)
{
    if (!condition)
        return false;
    std::lock_guard lock(condition->mutex);
    condition->set = true;
    // Wakes all waiters, since the flag stays set and lets each of them through.
    condition->changed.notify_all();
    return true;
}

sal_Bool osl_resetCondition(oslCondition condition)
{
    if (!condition)
        return false;
    std::lock_guard lock(condition->mutex);
    // A waiter that was notified but has not yet retaken the mutex finds false here again and goes
    // on waiting.
    condition->set = false;
    return true;
}

sal_Bool osl_checkCondition(oslCondition condition)
{
    if (!condition)
        return false;
    std::lock_guard lock(condition->mutex);
    return condition->set;
}

oslConditionResult osl_waitCondition(oslCondition condition, const TimeValue* timeout)
{
    if (!condition)
        return osl_cond_result_error;
    std::unique_lock lock(condition->mutex);
    if (!timeout)
    {
        condition->changed.wait(lock, [&] { return condition->set; });
        return osl_cond_result_ok;
    }
    // The result is the flag's value at the end, so a condition set right at the deadline still
    // counts as ok, and a zero timeout amounts to a check.
    return condition->changed.wait_for(lock, toDuration(*timeout), [&] { return condition->set; })
               ? osl_cond_result_ok
               : osl_cond_result_timeout;
}
}

namespace componentrt
{
std::string threadName(oslThreadIdentifier id)
{
    ThreadNames& registry = threadNames();
    std::lock_guard lock(registry.mutex);
    auto found = registry.names.find(id);
    // Returns a copy made under the lock, so a later renaming does not touch the caller's string.
    return found == registry.names.end() ? std::string() : found->second;
}
} // namespace componentrt

namespace osl
{
Thread::~Thread() { osl_destroyThread(m_thread); }

void Thread::worker(void* self)
{
    auto* thread = static_cast<Thread*>(self);
    thread->run();
    // Runs on the same thread, while isRunning() still answers true.
    thread->onTerminated();
}

bool Thread::create()
{
    // The handle is not reset when run() ends, so an object starts at most one thread in its life.
    if (m_thread)
        return false;
    m_thread = osl_createThread(&Thread::worker, this);
    return true;
}

bool Thread::createSuspended()
{
    if (m_thread)
        return false;
    m_thread = osl_createSuspendedThread(&Thread::worker, this);
    return true;
}

void Thread::resume() { osl_resumeThread(m_thread); }

void Thread::join() { osl_joinWithThread(m_thread); }

bool Thread::isRunning() const { return osl_isThreadRunning(m_thread); }

// Before create() the handle is null, and the answer is then the calling thread's own identifier.
oslThreadIdentifier Thread::getIdentifier() const { return osl_getThreadIdentifier(m_thread); }
} // namespace osl
