/*
 * Pins the text made from time points: log times in milliseconds, ISO 8601 times in microseconds,
 * HTTP dates and the distance shown after a log time. The helper builds fixed points counted from
 * the start of 1970, so those results are compared literally. Results that depend on the running
 * clocks are matched by pattern or by their ending instead.
 */
#include <gtest/gtest.h>

#include <regex>

#include "common/Util.hpp"

namespace
{
Util::SystemTime ticks(int64_t count) { return Util::SystemTime(Util::SystemTicks(count)); }
// Ten million ticks make a second, so one tick is 100 nanoseconds.
constexpr int64_t Second = 10'000'000;
constexpr int64_t Milli = 10'000;
} // namespace

TEST(TimeText, GetTimeTextRoundsHalfToEven)
{
    // 5'000 ticks are 0.5 ms and go down to the even 0; 15'000 are 1.5 ms and go up to the even 2.
    EXPECT_EQ(Util::getTimeText(ticks(5'000)), "Thu Jan 01 00:00:00.000 1970");
    EXPECT_EQ(Util::getTimeText(ticks(15'000)), "Thu Jan 01 00:00:00.002 1970");
    EXPECT_EQ(Util::getTimeText(ticks(15'001)), "Thu Jan 01 00:00:00.002 1970");
    // 23:59:59.9996 rounds into the next day.
    EXPECT_EQ(Util::getTimeText(ticks(86'399 * Second + 9'996'000)), "Fri Jan 02 00:00:00.000 1970");
    // Before 1970: floor division keeps the fraction positive.
    EXPECT_EQ(Util::getTimeText(ticks(-Milli)), "Wed Dec 31 23:59:59.999 1969");
}

TEST(TimeText, Iso8601)
{
    // One tick is 0.1 microsecond, too small to show in six digits.
    EXPECT_EQ(Util::getIso8601FracTime(ticks(1)), "1970-01-01T00:00:00.000000Z");
    EXPECT_EQ(Util::getIso8601FracTime(ticks(10)), "1970-01-01T00:00:00.000001Z");
    EXPECT_EQ(Util::getIso8601FracTime(ticks(1'797'097'700 * Second + 123'450)), "2026-12-12T17:48:20.012345Z");
    EXPECT_EQ(Util::getIso8601FracTime(ticks(-10)), "1969-12-31T23:59:59.999999Z");
}

TEST(TimeText, HttpDateAndNow)
{
    const std::string date = Util::getHttpTimeNow();
    EXPECT_EQ(date.size(), 29u) << date;
    EXPECT_TRUE(std::regex_match(date, std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)")))
        << date;
    EXPECT_TRUE(std::regex_match(Util::getTimeNow("%Y-%m-%d %T"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    // An output of 70 characters gives an empty text, not a cut one.
    EXPECT_EQ(Util::getTimeNow(std::string(70, 'x').c_str()), "");
}

TEST(TimeText, DistanceText)
{
    const Util::SystemTime now = ticks(1'797'097'760 * Second + 456 * Milli); // Sat Dec 12 17:49:20.456 2026
    // A positive count puts the point before now. The distance is rounded to milliseconds: -4'999
    // ticks are 0.4999 ms and read as 0ms ago, while -5'001 give 1ms later. Zero hours, minutes
    // and seconds are left out, but milliseconds stay.
    const struct
    {
        int64_t before;
        const char* suffix;
    } cases[] = {
        {0, " (0ms ago)"},
        {4'999, " (0ms ago)"},
        {-4'999, " (0ms ago)"},
        {-5'001, " (1ms later)"},
        {3'723'456 * Milli, " (1h 2m 3s 456ms ago)"},
        {-59'999 * Milli, " (59s 999ms later)"},
        {3'600 * Second, " (1h 0ms ago)"},
        {(90 * 60 * 1000 + 5) * Milli, " (1h 30m 5ms ago)"},
        {61 * Second, " (1m 1s 0ms ago)"},
    };
    for (const auto& c : cases)
    {
        const Util::SystemTime point = now - Util::SystemTicks(c.before);
        EXPECT_EQ(Util::timeToLogString(now, point), Util::getTimeText(point) + c.suffix) << c.before;
    }
    EXPECT_EQ(Util::timeToLogString(now, now - Util::SystemTicks(3'723'456 * Milli)),
              "Sat Dec 12 16:47:17.000 2026 (1h 2m 3s 456ms ago)");
}

TEST(TimeText, SteadyPoints)
{
    const Util::SteadyTime steadyNow = std::chrono::steady_clock::now();
    const std::string both = Util::timeToLogString(steadyNow, steadyNow - std::chrono::milliseconds(1500));
    EXPECT_TRUE(both.ends_with(" (1s 500ms ago)")) << both;
    // Two hours less the time between the readings of the two clocks: up to a minute, which no
    // loaded machine reaches.
    const std::string mixed = Util::timeToLogString(Util::systemNow(), steadyNow + std::chrono::hours(2));
    // The seconds group is optional because zero seconds are left out of the text.
    EXPECT_TRUE(std::regex_search(mixed, std::regex(R"( \((2h 0ms|1h 59m( \d{1,2}s)? \d{1,3}ms) later\)$)"))) << mixed;
}
