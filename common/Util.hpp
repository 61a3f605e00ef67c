#pragma once
// Small text, number and time helpers used by every subsystem. Stateless and
// safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <ratio>
#include <string>
#include <string_view>

namespace Util
{
/// System time: 100-nanosecond ticks since 1970-01-01 UTC.
using SystemTicks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
using SystemTime = std::chrono::time_point<std::chrono::system_clock, SystemTicks>;
/// Steady time: nanoseconds of a monotonic clock.
using SteadyTime = std::chrono::steady_clock::time_point;

inline SystemTime systemNow()
{
    return std::chrono::time_point_cast<SystemTicks>(std::chrono::system_clock::now());
}

/// Fills result with the UTC calendar time of seconds since 1970; null on failure.
std::tm* toUtcTime(int64_t seconds, std::tm& result);

/// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::u16string utf8ToWide(std::string_view text);

/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string wideToUtf8(std::u16string_view text);
} // namespace Util
