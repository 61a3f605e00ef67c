#pragma once
// PollWatchdog: notices polls whose thread has been busy for long since its
// last wait. At most one per process, owned by SocketPoll's process-wide
// pointer; its own thread scans the registered polls' stamps, which the
// polls register and unregister from their constructing thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/ProcUtil.hpp"

class PollWatchdog
{
public:
    static constexpr uint64_t LateMillis = 75;

    ~PollWatchdog() { stop(); }

    /// The monotonic clock in whole milliseconds, as the stamps hold it.
    static uint64_t nowMillis();

    /// True when a poll whose last wait ended at stamp (0: it waits now) is late at now.
    /// A stamp set after now was read is not late.
    static bool isLate(uint64_t stamp, uint64_t now) { return stamp != 0 && now > stamp && now - stamp > LateMillis; }

    void registerPoll(std::atomic<uint64_t>* stamp, std::atomic<ProcUtil::ThreadId>* owner);
    void unregisterPoll(std::atomic<uint64_t>* stamp);
    void start();
    void stop();

private:
    void run();
    void onLatePoll(ProcUtil::ThreadId owner);

    std::condition_variable _cond;
    // Guards _entries and the stop request; held with no other lock. The scan
    // only reads the polls' stamps and logs; the thread is joined after it.
    std::mutex _mutex;
    std::vector<std::pair<std::atomic<uint64_t>*, std::atomic<ProcUtil::ThreadId>*>> _entries;
    std::unique_ptr<std::thread> _thread;
    std::atomic<bool> _stop{ false };
};
