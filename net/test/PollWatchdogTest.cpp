#include "net/PollWatchdog.hpp"

#include <gtest/gtest.h>

TEST(PollWatchdogTest, LatenessOfAStamp)
{
    constexpr uint64_t late = PollWatchdog::LateMillis;
    const struct
    {
        uint64_t stamp;
        uint64_t now;
        bool isLate;
    } cases[] = {
        { 0, 1'000'000, false },              // the poll waits
        { 1000, 1000, false },                // the wait just ended
        { 1000, 1000 + late, false },         // exactly at the limit
        { 1000, 1000 + late + 1, true },      // past it
        { 1001, 1000, false },                // stamped after the watchdog read its clock
        { 1000 + late * 2, 1000, false },     // ... by more than the limit: no unsigned wrap
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.isLate, PollWatchdog::isLate(c.stamp, c.now)) << c.stamp << " at " << c.now;
}
