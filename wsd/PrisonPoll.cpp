#include "wsd/PrisonPoll.hpp"

#include <mutex>

#include "wsd/MIRLWSD.hpp"

void PrisonPoll::wakeupHook()
{
    // Never wait for the registry here: the holder may be waiting for this poll.
    std::unique_lock<std::mutex> lock(DocBrokersMutex, std::try_to_lock);
    if (lock.owns_lock())
        MIRLWSD::cleanupDocBrokers();
}
