#pragma once
// Stand-in for the thread calls: starting a detached thread, ids and per-thread
// descriptions. The identity functions act on the calling thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace Platform
{
/// Runs body on a new thread that nobody joins (_beginthreadex, then closing the handle).
/// Throws std::system_error when no thread can start; failCall("_beginthreadex") forces that.
void beginDetachedThread(std::function<void()> body);

/// The calling thread's system id (never 0 for a live thread).
uint32_t getCurrentThreadId();

/// The calling process's id.
uint32_t getCurrentProcessId();

/// Sets the calling thread's whole description; the OS name gets its first 15 bytes.
bool setThreadDescription(std::u16string_view description);

/// The calling thread's description as last set (empty when never set); false on failure.
bool getThreadDescription(std::u16string& description);
} // namespace Platform
