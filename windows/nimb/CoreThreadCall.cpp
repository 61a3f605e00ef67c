/*
 * Hands a piece of work to a poster and blocks until it has run or the time is up. When the poster
 * refuses, the work runs on the calling thread, with no time limit. Otherwise the caller polls the
 * task's future about once a millisecond and pumps sent messages between polls.
 */
#include "windows/nimb/CoreThreadCall.hpp"

#include <future>
#include <memory>
#include <mutex>

#include "common/Log.hpp"
#include "kit/Kit.hpp"
#include "platform/win32/Messages.hpp"

namespace
{
// Guards Poster; held with no other lock. The poster is copied out and called after it.
std::mutex PosterMutex;
CoreThreadPoster Poster;

CoreThreadPoster currentPoster()
{
    std::lock_guard<std::mutex> lock(PosterMutex);
    if (Poster)
        return Poster;
    return [](std::function<void()> work) { return postToRunLoop(std::move(work)); };
}

/// Waits for done, serving the messages sent to this thread; false on time-out.
bool waitServingSentMessages(const std::future<void>& done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        Platform::MSG msg;
        // Peeking delivers messages sent by other threads; PM_NOREMOVE leaves posted ones queued
        // for the thread's own loop.
        Platform::peekMessage(&msg, nullptr, 0, 0, Platform::PM_NOREMOVE);
        if (done.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}
} // namespace

void setCoreThreadPoster(CoreThreadPoster poster)
{
    std::lock_guard<std::mutex> lock(PosterMutex);
    Poster = std::move(poster);
}

bool callOnCoreThread(std::function<void()> work, std::chrono::milliseconds timeout)
{
    // Shared because std::function needs a copyable callable and the queued copy must outlive a
    // caller that timed out. An exception from work stays in the future, unread, and still counts
    // as finished.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(work));
    const std::future<void> done = task->get_future();
    if (!currentPoster()([task] { (*task)(); }))
    {
        (*task)();
        return true;
    }
    if (waitServingSentMessages(done, timeout))
        return true;
    Log::error("The office core did not answer within ", timeout.count(), " ms");
    return false;
}
