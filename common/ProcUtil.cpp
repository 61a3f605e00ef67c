/*
 * Keeps each thread's id and name in a thread-local record, filled from the system on first use
 * and refreshed by setThreadName, and compares ids to report calls from the wrong thread.
 */
#include "common/ProcUtil.hpp"

#include <cstring>

#include "platform/win32/Thread.hpp"

std::atomic<bool> InhibitThreadChecks{false};

namespace ProcUtil
{
namespace
{
struct ThreadRecord
{
    ThreadId id = 0;
    char name[32] = {};
};

thread_local ThreadRecord record;

void copyName(const std::string& name)
{
    // Cut to 31 bytes so that the terminating NUL still fits the 32-byte array.
    const std::size_t n = std::min<std::size_t>(name.size(), 31);
    std::memcpy(record.name, name.data(), n);
    record.name[n] = '\0';
}
} // namespace

ThreadId getThreadId()
{
    if (record.id == 0)
        record.id = Platform::getCurrentThreadId();
    return record.id;
}

const char* getThreadName()
{
    if (record.name[0] == '\0')
    {
        std::u16string description;
        if (Platform::getThreadDescription(description) && !description.empty())
            copyName(Util::wideToUtf8(description));
    }
    // The pointer leads into the calling thread's own record: the next setThreadName changes the
    // text, and it ends with the thread.
    return record.name;
}

void setThreadName(const std::string& name)
{
    // Makes the next getThreadId ask the system again.
    record.id = 0;
    // Built before copyName, which overwrites the old name.
    const std::string former =
        record.name[0] != '\0' ? std::string("known as [") + record.name + "]" : std::string("unnamed");
    copyName(name);
    Platform::setThreadDescription(Util::utf8ToWide(name));
    Log::initLinePrefix();
    Log::info("Thread ", getThreadId(), " of process ", Platform::getCurrentProcessId(), " formerly ", former,
              " is now called [", name, "]");
}

void assertCorrectThread(ThreadId expected, const Log::SourceLocationGetter& caller)
{
    if (expected == 0 || InhibitThreadChecks)
        return;
    const ThreadId current = getThreadId();
    if (expected == current)
        return;
    Log::logFrom(Log::Level::Error, caller, "Incorrect thread affinity. Expected: ", expected,
                 " but called from ", current);
}
} // namespace ProcUtil
