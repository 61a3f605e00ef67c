/*
 * Keeps a last error for each thread and a shared count of pending failures by call name. failCall
 * adds to a count and shouldFail uses it up.
 */
#include "platform/win32/Error.hpp"

#include <map>
#include <mutex>
#include <string>

namespace Platform
{
namespace
{
thread_local DWORD lastError = ERROR_SUCCESS;
// Guards failures; held with no other lock.
std::mutex failureMutex;
// The transparent comparison lets shouldFail look up a string_view without building a string.
std::map<std::string, int, std::less<>> failures;
} // namespace

DWORD getLastError() { return lastError; }

void setLastError(DWORD error) { lastError = error; }

void failCall(std::string_view name, int times)
{
    std::lock_guard<std::mutex> lock(failureMutex);
    failures[std::string(name)] += times;
}

void clearFailures()
{
    std::lock_guard<std::mutex> lock(failureMutex);
    failures.clear();
}

bool shouldFail(std::string_view name)
{
    std::lock_guard<std::mutex> lock(failureMutex);
    auto it = failures.find(name);
    if (it == failures.end())
        return false;
    // With a count of 2, the first call leaves 1, the second reaches 0 and erases the entry, and
    // the third finds none and returns false.
    if (--it->second <= 0)
        failures.erase(it);
    return true;
}
} // namespace Platform
