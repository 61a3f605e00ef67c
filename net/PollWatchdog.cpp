/*
 * Samples the registered stamps from a background thread about every 50 ms and warns about a late
 * poll.
 */
#include "net/PollWatchdog.hpp"

#include <algorithm>
#include <chrono>

#include "common/Log.hpp"

uint64_t PollWatchdog::nowMillis()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void PollWatchdog::registerPoll(std::atomic<uint64_t>* stamp, std::atomic<ProcUtil::ThreadId>* owner)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _entries.emplace_back(stamp, owner);
}

void PollWatchdog::unregisterPoll(std::atomic<uint64_t>* stamp)
{
    // The scan holds the same mutex, so once this returns the watchdog no longer reads the stamp
    // or its owner.
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = std::find_if(_entries.begin(), _entries.end(), [stamp](const auto& e) { return e.first == stamp; });
    if (it != _entries.end())
        _entries.erase(it);
}

void PollWatchdog::start()
{
    _stop = false;
    _thread = std::make_unique<std::thread>([this] { run(); });
}

void PollWatchdog::stop()
{
    if (!_thread)
        return;
    {
        // Set under the mutex so the change cannot fall between run's test and its wait, where the
        // notification would be lost.
        std::lock_guard<std::mutex> lock(_mutex);
        _stop = true;
    }
    _cond.notify_all();
    // Joined with the mutex released, because run must take it again to leave its wait.
    _thread->join();
    _thread.reset();
}

void PollWatchdog::run()
{
    std::unique_lock<std::mutex> lock(_mutex);
    while (!_stop)
    {
        const uint64_t now = nowMillis();
        for (const auto& [stamp, owner] : _entries)
        {
            if (isLate(stamp->load(), now))
            {
                onLatePoll(owner->load());
                // At most one warning per pass; a poll that stays late is reported again on the
                // next.
                break;
            }
        }
        _cond.wait_for(lock, std::chrono::milliseconds(50));
    }
}

void PollWatchdog::onLatePoll(ProcUtil::ThreadId owner)
{
    Log::warn("Watchdog: poll thread ", owner, " has been busy for more than ", LateMillis,
              " ms since its last wait");
}
