/*
 * Keeps a bounded, in-order record of calls, with each argument already turned to text. Calls
 * enter through append under the mutex and wake the threads blocked in waitFor, while calls hands
 * back a copy that later additions do not touch.
 */
#include "platform/officecore/CallLog.hpp"

#include <chrono>
#include <cstdio>

namespace CallArg
{
std::string text(const char* value) { return value ? std::string(value) : std::string("(null)"); }

std::string text(double value)
{
    char buffer[32];
    // %g keeps six significant digits, so 1234567.0 is recorded as 1.23457e+06.
    std::snprintf(buffer, sizeof(buffer), "%g", value);
    return buffer;
}

std::string text(const void* value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%p", value);
    // The printed form of a null pointer differs between C libraries, so null gets a fixed text.
    return value ? std::string(buffer) : std::string("(null)");
}
} // namespace CallArg

void CallLog::append(CoreCall call)
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_calls.size() >= StandInCallLogLimit)
            _calls.pop_front();
        _calls.push_back(std::move(call));
    }
    _added.notify_all();
}

std::vector<CoreCall> CallLog::calls() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return std::vector<CoreCall>(_calls.begin(), _calls.end());
}

void CallLog::clear()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _calls.clear();
}

bool CallLog::waitFor(const std::string& name, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(_mutex);
    // The predicate is checked before any waiting, so a matching call that is already recorded
    // returns true at once. To wait for a fresh one, clear the log before triggering it.
    return _added.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&]
                           {
                               for (const CoreCall& call : _calls)
                                   if (call.name == name)
                                       return true;
                               return false;
                           });
}
