/*
 * Holds the process state in one atomic number: 0 running, 1 requested, 2 terminating. The hook is
 * called after the state has changed, so a woken poll finds the new value.
 */
#include "common/ShutdownFlags.hpp"

#include <atomic>

namespace ShutdownFlags
{
namespace
{
std::atomic<int8_t> state{0};
std::atomic<WakeAllFn> wakeAllHook{nullptr};

void wakeAllPolls()
{
    if (WakeAllFn hook = wakeAllHook.load())
        hook();
}
} // namespace

bool getShutdownRequestFlag()
{
    return state.load() > 0;
}

bool getTerminationFlag()
{
    return state.load() >= 2;
}

int8_t requestShutdown()
{
    // The exchange succeeds from 0 alone, so a late request cannot turn 2 back into 1.
    int8_t expected = 0;
    if (!state.compare_exchange_strong(expected, 1))
        return expected;
    wakeAllPolls();
    return 0;
}

void setTerminationFlag()
{
    state.exchange(2);
    wakeAllPolls();
}

int8_t resetShutdownState()
{
    return state.exchange(0);
}

void setWakeAllPollsHook(WakeAllFn hook)
{
    wakeAllHook.store(hook);
}
} // namespace ShutdownFlags
