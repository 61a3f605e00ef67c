/*
 * Turns system times, counted in 100 ns ticks, into UTC text and carries points between the steady
 * and the system clock. A time is reduced to whole seconds, broken down by toUtcTime and printed
 * by format under a fixed locale, with any fraction appended as digits. A time without a calendar
 * form gives an empty string in place of its date. The clock conversions rest on readings taken
 * during the call, so repeated calls for one point can differ slightly.
 */
#include <locale.h>

#include "common/Util.hpp"

namespace Util
{
namespace
{
constexpr int64_t TicksPerSecond = 10'000'000;
constexpr int64_t TicksPerMilli = 10'000;

// Division rounding towards minus infinity, so times before 1970 stay in range.
int64_t floorDiv(int64_t value, int64_t unit)
{
    // Division truncates towards zero: -1 / 10000000 is 0 with a remainder of -1, and the
    // differing signs lower it to -1, the last second of 1969.
    int64_t q = value / unit;
    if (value % unit != 0 && ((value < 0) != (unit < 0)))
        --q;
    return q;
}

// Nearest multiple of unit, in units; a tie goes to the even one.
int64_t roundHalfEven(int64_t value, int64_t unit)
{
    const int64_t q = floorDiv(value, unit);
    // With a unit of 10000, 25000 lies halfway and stays at the even 2, while 35000 goes from 3 up
    // to 4.
    const int64_t twiceRest = 2 * (value - q * unit);
    if (twiceRest > unit || (twiceRest == unit && (q & 1) != 0))
        return q + 1;
    return q;
}

locale_t classicLocale()
{
    // Day and month names in English whatever the process locale is.
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

std::string format(const std::tm& tm, const char* pattern)
{
    // strftime_l returns 0 when the text and its terminator do not fit, so a pattern yielding 64
    // characters or more gives an empty string.
    char buffer[64];
    const std::size_t length = ::strftime_l(buffer, sizeof(buffer), pattern, &tm, classicLocale());
    return std::string(buffer, length);
}

/// The calendar text of whole seconds; empty when they have no calendar time.
std::string formatSeconds(int64_t seconds, const char* pattern)
{
    std::tm tm{};
    if (!toUtcTime(seconds, tm))
        return std::string();
    return format(tm, pattern);
}

std::string digits(int64_t value, int width)
{
    std::string text = std::to_string(value);
    if (static_cast<int>(text.size()) < width)
        text.insert(0, static_cast<std::size_t>(width) - text.size(), '0');
    return text;
}

std::string distanceText(int64_t roundedMillis)
{
    // 3723004 gives " (1h 2m 3s 4ms ago)". Zero hours, minutes and seconds are left out;
    // milliseconds are always written.
    const int64_t m = roundedMillis < 0 ? -roundedMillis : roundedMillis;
    std::string text = " (";
    if (m >= 3'600'000)
        text += std::to_string(m / 3'600'000) + "h ";
    if ((m / 60'000) % 60 != 0)
        text += std::to_string((m / 60'000) % 60) + "m ";
    if (m % 60'000 >= 1000)
        text += std::to_string((m / 1000) % 60) + "s ";
    text += std::to_string(m % 1000) + "ms";
    text += roundedMillis < 0 ? " later)" : " ago)";
    return text;
}

int64_t steadyNanos(SteadyTime time)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

SystemTime steadyToSystem(SteadyTime point)
{
    const SteadyTime before = std::chrono::steady_clock::now();
    const auto system = std::chrono::system_clock::now();
    const SteadyTime after = std::chrono::steady_clock::now();
    // The system clock is taken to have been read midway between the two steady readings, which
    // limits the error to half their gap.
    const int64_t middle = steadyNanos(before) + (steadyNanos(after) - steadyNanos(before)) / 2;
    const int64_t systemNanos
        = std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
    return SystemTime(SystemTicks((steadyNanos(point) + systemNanos - middle) / 100));
}
} // namespace

std::tm* toUtcTime(int64_t seconds, std::tm& result)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    return ::gmtime_r(&t, &result);
}

std::string getTimeNow(const char* pattern)
{
    return formatSeconds(floorDiv(systemNow().time_since_epoch().count(), TicksPerSecond), pattern);
}

std::string getHttpTimeNow() { return getTimeNow("%a, %d %b %Y %T GMT"); }

std::string getIso8601FracTime(SystemTime time)
{
    const int64_t ticks = time.time_since_epoch().count();
    const int64_t seconds = floorDiv(ticks, TicksPerSecond);
    const std::string calendar = formatSeconds(seconds, "%FT%T.");
    if (calendar.empty())
        return calendar;
    // Cut to microseconds, not rounded, so the fraction cannot reach a full second: 1234567 ticks
    // give 123456.
    return calendar + digits((ticks - seconds * TicksPerSecond) / 10, 6) + 'Z';
}

std::string getTimeText(SystemTime time)
{
    // Rounding comes before the split so that a carry reaches the seconds: 9999600 ticks are
    // 999.96 ms, become 1000 and print as second 1 with .000.
    const int64_t millis = roundHalfEven(time.time_since_epoch().count(), TicksPerMilli);
    const int64_t seconds = floorDiv(millis, 1000);
    std::tm tm{};
    if (!toUtcTime(seconds, tm))
        return std::string();
    return format(tm, "%a %b %d %H:%M:%S") + '.' + digits(millis - seconds * 1000, 3) + ' ' + format(tm, "%Y");
}

std::string timeToLogString(SystemTime now, SystemTime point)
{
    return getTimeText(point) + distanceText(roundHalfEven((now - point).count(), TicksPerMilli));
}

std::string timeToLogString(SystemTime now, SteadyTime point)
{
    return timeToLogString(now, steadyToSystem(point));
}

SteadyTime convertSystemToSteadyClock(SystemTime time)
{
    const SystemTime before = systemNow();
    const SteadyTime steady = std::chrono::steady_clock::now();
    const SystemTime after = systemNow();
    const SystemTime middle = before + (after - before) / 2;
    return steady + std::chrono::duration_cast<std::chrono::steady_clock::duration>(time - middle);
}

std::string timeToLogString(SteadyTime now, SteadyTime point)
{
    // The distance comes from the steady clock alone, so setting the system clock changes the
    // printed date but not the distance.
    return getTimeText(steadyToSystem(point)) + distanceText(roundHalfEven(steadyNanos(now) - steadyNanos(point), 1'000'000));
}
} // namespace Util
