/*
 * Runs per-thread message queues over one shared WindowSystem, whose mutex guards the windows,
 * queues, timers and manual clock. Posting appends to the target thread's queue and wakes it;
 * sending queues a shared record and waits until the target has served it. nextMessage does the
 * work of getMessage and peekMessage, and dispatchMessage hands what they yield to a task, a timer
 * callback or a window procedure. The mutex is let go before any of these run, since they may call
 * back into the functions here.
 */
#include "platform/win32/Messages.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/WindowSystem.hpp"

#include <algorithm>
#include <chrono>
#include <map>

namespace Platform
{
namespace Detail
{
// The caller holds the lock, which is released during the procedure call and held again on return.
// After true, whatever the caller read under the lock may have changed and must be read again.
bool serveOneSent(std::unique_lock<std::mutex>& lock, DWORD self)
{
    WindowSystem& system = WindowSystem::instance();
    ThreadQueue& own = system.queue(self);
    if (own.sent.empty())
        return false;
    std::shared_ptr<SentMessage> sent = own.sent.front();
    // Popped before the lock goes, so a nested serve inside the procedure cannot run the same
    // message twice.
    own.sent.pop_front();
    lock.unlock();
    const LRESULT result = callProcedure(sent->hwnd, sent->message, sent->wParam, sent->lParam);
    lock.lock();
    // Result and done are set under the mutex, because the sender returns the result as soon as it
    // sees done.
    sent->result = result;
    sent->done = true;
    system.queue(sent->sender).wake.notify_all();
    return true;
}

// Locks the system mutex for the lookup, so the caller must not hold it. A window that is gone
// yields 0, and one without a procedure gets defWindowProc.
LRESULT callProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC proc = nullptr;
    {
        WindowSystem& system = WindowSystem::instance();
        std::lock_guard<std::mutex> lock(system.mutex);
        WindowRecord* record = system.find(hwnd);
        if (!record)
            return 0;
        proc = record->proc;
    }
    return proc ? proc(hwnd, message, wParam, lParam) : defWindowProc(hwnd, message, wParam, lParam);
}

// Takes no lock itself: the caller must hold the system mutex, as the timers and the queues of all
// threads are edited here.
void forgetWindowMessages(HWND hwnd)
{
    WindowSystem& system = WindowSystem::instance();
    std::erase_if(system.timers, [hwnd](const Timer& timer) { return timer.hwnd == hwnd; });
    for (auto& [thread, queue] : system.queues)
    {
        std::erase_if(queue.posted, [hwnd](const MSG& msg) { return msg.hwnd == hwnd; });
        for (auto it = queue.sent.begin(); it != queue.sent.end();)
        {
            if ((*it)->hwnd != hwnd)
            {
                ++it;
                continue;
            }
            (*it)->done = true;
            // The sender is blocked in sendMessage; with done set it wakes and returns the initial
            // result 0 instead of waiting for good.
            system.queue((*it)->sender).wake.notify_all();
            it = queue.sent.erase(it);
        }
    }
}
} // namespace Detail

namespace
{
using namespace Detail;

// Marks a window-less message whose wParam is a task id; dispatchMessage hands it to runTask.
constexpr UINT taskMessage = 0xFFF0;
// Guards tasks and nextTask; held with no other lock. A task runs after it.
std::mutex taskMutex;
// Tasks posted but not yet dispatched, by id.
std::map<std::uintptr_t, std::function<void()>> tasks;
std::uintptr_t nextTask = 1;

void runTask(std::uintptr_t id)
{
    // Moved out and erased under the lock but called without it, so a task can post further tasks,
    // and a message dispatched twice runs its task once.
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        auto it = tasks.find(id);
        if (it == tasks.end())
            return;
        task = std::move(it->second);
        tasks.erase(it);
    }
    task();
}

bool inRange(UINT message, UINT filterMin, UINT filterMax)
{
    // Two zero bounds mean no filter. Otherwise both ends are included: 0x0100 to 0x0105 lets
    // WM_SYSKEYUP through.
    return (filterMin == 0 && filterMax == 0) || (message >= filterMin && message <= filterMax);
}

// With a window given, window-less messages such as posted tasks stay in the queue, since their
// hwnd is null.
bool acceptable(const MSG& msg, HWND hwnd, UINT filterMin, UINT filterMax)
{
    return (hwnd == nullptr || msg.hwnd == hwnd) && inRange(msg.message, filterMin, filterMax);
}

// A window of the thread that waits to be painted, as a WM_PAINT message.
bool takePaint(WindowSystem& system, DWORD self, MSG* msg)
{
    for (auto& [id, record] : system.windows)
    {
        if (record.thread == self && record.needsPaint && record.visible)
        {
            // Clearing the flag consumes the request; without it the same WM_PAINT would be found
            // again on the next call.
            record.needsPaint = false;
            *msg = MSG{handleFromId<HWND>(id), WM_PAINT, 0, 0, static_cast<DWORD>(system.clock), {}};
            return true;
        }
    }
    return false;
}

bool takeTimer(WindowSystem& system, DWORD self, MSG* msg, bool remove)
{
    for (Timer& timer : system.timers)
    {
        if (timer.thread == self && timer.due <= system.clock)
        {
            *msg = MSG{timer.hwnd, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.proc),
                       static_cast<DWORD>(system.clock), {}};
            // Counted from now, not from the old due time, so a long jump gives one message: with
            // period 10, due at 10 and the clock moved to 35, one WM_TIMER comes and the next is
            // due at 45. The minimum of 1 keeps a zero period from falling due again at the same
            // clock value.
            if (remove)
                timer.due = system.clock + std::max<UINT>(timer.elapse, 1);
            return true;
        }
    }
    return false;
}

// The next message of the calling thread; sent messages are served on the way.
bool nextMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, bool remove, bool wait)
{
    WindowSystem& system = WindowSystem::instance();
    const DWORD self = getCurrentThreadId();
    std::unique_lock<std::mutex> lock(system.mutex);
    for (;;)
    {
        // Starts over after each served message, because the lock was released and the queue may
        // look different now.
        if (serveOneSent(lock, self))
            continue;
        ThreadQueue& queue = system.queue(self);
        auto it = std::find_if(queue.posted.begin(), queue.posted.end(),
                               [&](const MSG& m) { return acceptable(m, hwnd, filterMin, filterMax); });
        if (it != queue.posted.end())
        {
            *msg = *it;
            if (remove)
                queue.posted.erase(it);
            return true;
        }
        // Looked at only when no posted message matches, so messages already queued are delivered
        // before the quit.
        if (queue.quit)
        {
            *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0, 0, {}};
            if (remove)
                queue.quit = false;
            return true;
        }
        // Paint is tried only when removing, because takePaint uses up the request.
        if ((remove && takePaint(system, self, msg)) || takeTimer(system, self, msg, remove))
            return true;
        if (!wait)
            return false;
        // Waiting releases the mutex so that others can post. A spurious wake-up does no harm, as
        // the loop checks everything again.
        queue.wake.wait(lock);
    }
}

bool postTo(DWORD thread, const MSG& msg)
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    ThreadQueue& queue = system.queue(thread);
    queue.posted.push_back(msg);
    queue.wake.notify_all();
    return true;
}
} // namespace

BOOL postMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (shouldFail("PostMessageW"))
    {
        setLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    DWORD thread = getCurrentThreadId();
    if (hwnd)
    {
        WindowSystem& system = WindowSystem::instance();
        std::lock_guard<std::mutex> lock(system.mutex);
        WindowRecord* record = system.find(hwnd);
        if (!record)
        {
            setLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        thread = record->thread;
    }
    return postTo(thread, MSG{hwnd, message, wParam, lParam, 0, {}}) ? TRUE : FALSE;
}

namespace Detail
{
void postTask(DWORD thread, std::function<void()> task)
{
    std::uintptr_t id = 0;
    {
        std::lock_guard<std::mutex> lock(taskMutex);
        id = nextTask++;
        // Stored before the message is posted, so the id is found however soon the target thread
        // dispatches it.
        tasks[id] = std::move(task);
    }
    postTo(thread, MSG{nullptr, taskMessage, id, 0, 0, {}});
}
} // namespace Detail

void postThreadTask(DWORD threadId, std::function<void()> task) { Detail::postTask(threadId, std::move(task)); }

BOOL postThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    return postTo(threadId, MSG{nullptr, message, wParam, lParam, 0, {}}) ? TRUE : FALSE;
}

LRESULT sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    WindowSystem& system = WindowSystem::instance();
    const DWORD self = getCurrentThreadId();
    std::unique_lock<std::mutex> lock(system.mutex);
    WindowRecord* record = system.find(hwnd);
    if (!record)
    {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (record->thread == self)
    {
        // callProcedure locks the same mutex, so it has to be released first.
        lock.unlock();
        return callProcedure(hwnd, message, wParam, lParam);
    }
    // Shared between both threads: it must outlive its removal from the target's queue, as the
    // sender still reads the result.
    auto sent = std::make_shared<SentMessage>(SentMessage{hwnd, message, wParam, lParam, self, 0, false});
    ThreadQueue& target = system.queue(record->thread);
    target.sent.push_back(sent);
    target.wake.notify_all();
    ThreadQueue& own = system.queue(self);
    // Serving its own sent messages here keeps two threads that send to each other from
    // deadlocking: each runs the other's message while its own is pending.
    while (!sent->done)
    {
        if (!serveOneSent(lock, self))
            own.wake.wait(lock);
    }
    return sent->result;
}

BOOL getMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax)
{
    // The return value can be dropped: when told to wait, nextMessage comes back only with a
    // message.
    nextMessage(msg, hwnd, filterMin, filterMax, true, true);
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

// A pending quit also gives TRUE, so the caller has to look for WM_QUIT in the message itself.
BOOL peekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    return nextMessage(msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, false) ? TRUE : FALSE;
}

BOOL translateMessage(const MSG* msg)
{
    return msg->message >= WM_KEYDOWN && msg->message <= WM_SYSKEYUP ? TRUE : FALSE;
}

LRESULT dispatchMessage(const MSG* msg)
{
    if (msg->message == taskMessage && !msg->hwnd)
    {
        runTask(msg->wParam);
        return 0;
    }
    // Tested before the null window check, because a timer set without a window also arrives here
    // with its callback in lParam.
    if (msg->message == WM_TIMER && msg->lParam != 0)
    {
        reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, getTickCount());
        return 0;
    }
    if (!msg->hwnd)
        return 0;
    return callProcedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void postQuitMessage(int exitCode)
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    ThreadQueue& queue = system.queue(getCurrentThreadId());
    // A flag and not a queued message: a second call before the first is read just replaces the
    // exit code.
    queue.quit = true;
    queue.quitCode = exitCode;
    queue.wake.notify_all();
}

void joinThread(std::thread& thread)
{
    WindowSystem& system = WindowSystem::instance();
    const DWORD self = getCurrentThreadId();
    bool finished = false;
    // The blocking join runs on a helper, leaving the caller free to serve sent messages;
    // otherwise a thread that sends to the caller before ending would never end. The given thread
    // must be joinable.
    std::thread waiter([&] {
        thread.join();
        std::lock_guard<std::mutex> lock(system.mutex);
        finished = true;
        system.queue(self).wake.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(system.mutex);
        while (!finished)
        {
            if (!serveOneSent(lock, self))
                system.queue(self).wake.wait(lock);
        }
    }
    // The helper uses this function's locals by reference, so it must be over before they go.
    waiter.join();
}

std::uintptr_t setTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs, TIMERPROC proc)
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    DWORD thread = getCurrentThreadId();
    if (hwnd)
    {
        WindowRecord* record = system.find(hwnd);
        if (!record)
        {
            setLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        thread = record->thread;
    }
    else
    {
        // The id passed in is ignored for a window-less timer; fresh ones count up from 0x7F01,
        // under the system mutex.
        static std::uintptr_t nextThreadTimer = 0x7F00;
        id = ++nextThreadTimer;
    }
    // A timer with the same window and id is replaced, which restarts its period.
    std::erase_if(system.timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    system.timers.push_back(Timer{hwnd, id, elapseMs, system.clock + std::max<UINT>(elapseMs, 1), thread, proc});
    return id;
}

BOOL killTimer(HWND hwnd, std::uintptr_t id)
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    const auto removed = std::erase_if(system.timers, [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
    return removed > 0 ? TRUE : FALSE;
}

DWORD getTickCount()
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    return static_cast<DWORD>(system.clock);
}

void advanceClock(DWORD milliseconds)
{
    WindowSystem& system = WindowSystem::instance();
    std::lock_guard<std::mutex> lock(system.mutex);
    system.clock += milliseconds;
    // Nothing fires here; the woken threads find their due timers in nextMessage.
    for (const Timer& timer : system.timers)
    {
        if (timer.due <= system.clock)
            system.queue(timer.thread).wake.notify_all();
    }
}

// Leaves the manual clock where it is, so no timer falls due through it.
void sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
} // namespace Platform
