#pragma once
// The process-wide shutdown state: running, shutdown requested, terminating.
// Any thread reads and changes it; a change that matters wakes every socket
// poll through the hook that the net layer installs.

#include <cstdint>

namespace ShutdownFlags
{
/// Shutdown asked for, or terminating.
bool getShutdownRequestFlag();
/// Terminating.
bool getTerminationFlag();
/// Running -> requested; only that change wakes the polls. Returns the state found.
int8_t requestShutdown();
/// Any -> terminating, and always wakes the polls.
void setTerminationFlag();
/// Any -> running; returns the state found.
int8_t resetShutdownState();

/// What wakes every poll; set by the poll layer when its first poll is made.
using WakeAllFn = void (*)();
void setWakeAllPollsHook(WakeAllFn hook);
} // namespace ShutdownFlags
