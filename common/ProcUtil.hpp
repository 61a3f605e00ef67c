#pragma once
// Thread identity: names, ids and owner-thread checks. All state is per
// thread, so every function may be called from any thread without a lock.

#include <atomic>
#include <cstdint>
#include <string>

#include "common/Log.hpp"

/// While set (during the server's shutdown), owner-thread checks of sockets,
/// polls, brokers and sessions pass without looking.
extern std::atomic<bool> InhibitThreadChecks;

namespace ProcUtil
{
/// The system's thread id; 0 means no owner.
using ThreadId = uint32_t;

ThreadId getThreadId();
/// The calling thread's name, at most 31 bytes, NUL-terminated.
const char* getThreadName();
/// Names the calling thread (the OS keeps the whole name) and logs the change.
void setThreadName(const std::string& name);
/// Logs an error when expected is set and is not the calling thread, unless
/// InhibitThreadChecks is set; never throws.
void assertCorrectThread(ThreadId expected, const Log::SourceLocationGetter& caller = std::source_location::current());
} // namespace ProcUtil
