#include "wsd/PrisonPoll.hpp"

#include <mutex>

#include "common/Log.hpp"
#include "wsd/MIRLWSD.hpp"

namespace
{
constexpr int64_t IdleWaitMicroS = 64'000'000;
/// While a prune is owed: the holder of the registry keeps it only briefly.
constexpr int64_t PruneRetryMicroS = 20'000;
} // namespace

void PrisonPoll::wakeupHook() { prune(); }

void PrisonPoll::pollingThread()
{
    while (continuePolling())
    {
        poll(_pruneOwed ? PruneRetryMicroS : IdleWaitMicroS);
        if (_pruneOwed)
            prune();
    }
}

void PrisonPoll::prune()
{
    // Declared before the lock, so the dropped brokers go after it is let go.
    std::vector<std::shared_ptr<DocumentBroker>> removed;
    // Never wait for the registry here: the holder may be waiting for this poll.
    std::unique_lock<std::mutex> lock(DocBrokersMutex, std::try_to_lock);
    if (!lock.owns_lock())
    {
        // The broker that woke this poll would otherwise stay listed until some later wake-up.
        if (!_pruneOwed.exchange(true))
            Log::debug("The document registry is busy: finished document brokers are pruned shortly");
        return;
    }
    _pruneOwed = false;
    removed = MIRLWSD::cleanupDocBrokers();
}
