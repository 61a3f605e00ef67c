#pragma once
// The stand-in core's record of the calls made on it, for tests: the newest
// StandInCallLogLimit calls, so that a long-running program does not grow
// with it. Any thread may add and read; one mutex guards the list.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/officecore/OfficeCoreTesting.hpp"

namespace CallArg
{
std::string text(const char* value);
inline std::string text(std::string_view value) { return std::string(value); }
inline std::string text(const std::string& value) { return value; }
inline std::string text(bool value) { return value ? "true" : "false"; }
inline std::string text(int value) { return std::to_string(value); }
inline std::string text(unsigned value) { return std::to_string(value); }
inline std::string text(long value) { return std::to_string(value); }
inline std::string text(unsigned long value) { return std::to_string(value); }
inline std::string text(long long value) { return std::to_string(value); }
inline std::string text(unsigned long long value) { return std::to_string(value); }
std::string text(double value);
std::string text(const void* value);
} // namespace CallArg

class CallLog
{
public:
    template <typename... Args> void add(std::string name, const Args&... args)
    {
        append(CoreCall{ std::move(name), { CallArg::text(args)... } });
    }

    std::vector<CoreCall> calls() const;
    void clear();
    bool waitFor(const std::string& name, int timeoutMs);

private:
    void append(CoreCall call);

    /// Guards _calls; held with no other lock. Waiters wait on _added with it released.
    mutable std::mutex _mutex;
    std::condition_variable _added;
    std::deque<CoreCall> _calls;
};
