/*
 * Checks the recording switch and the nesting depth that each thread keeps for itself. While
 * recording is on, a ProfileZone raises its thread's depth when built and lowers it when
 * destroyed. Both states outlive a test, so each test turns recording off again before it ends.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/TraceEvent.hpp"
#include "common/test/LogCapture.hpp"

TEST(TraceEventTest, StopReportsWhetherRecordingWasOn)
{
    TraceEvent::startRecording();
    EXPECT_TRUE(TraceEvent::isRecordingOn());
    EXPECT_TRUE(TraceEvent::stopRecording());
    EXPECT_FALSE(TraceEvent::isRecordingOn());
    EXPECT_FALSE(TraceEvent::stopRecording());
}

TEST(TraceEventTest, StartResetsOnlyTheCallingThreadsDepth)
{
    // Non-zero start values tell a depth that was reset from one left alone.
    TraceEvent::threadDepth() = 3;
    int otherDepth = -1;
    std::thread other([&] {
        TraceEvent::threadDepth() = 2;
        TraceEvent::startRecording();
        otherDepth = TraceEvent::threadDepth();
    });
    other.join();
    EXPECT_EQ(0, otherDepth);
    EXPECT_EQ(3, TraceEvent::threadDepth());
    TraceEvent::startRecording();
    EXPECT_EQ(0, TraceEvent::threadDepth());
    TraceEvent::stopRecording();
}

TEST(TraceEventTest, ZonesCountNestingOnlyWhileRecording)
{
    LogCapture capture("warning");
    {
        ProfileZone off("off");
        EXPECT_EQ(0, TraceEvent::threadDepth());
    }
    TraceEvent::startRecording();
    {
        ProfileZone outer("outer");
        EXPECT_EQ(1, TraceEvent::threadDepth());
        {
            ProfileZone inner("inner", "{\"k\":1}");
            EXPECT_EQ(2, TraceEvent::threadDepth());
        }
        EXPECT_EQ(1, TraceEvent::threadDepth());
    }
    EXPECT_EQ(0, TraceEvent::threadDepth());
    EXPECT_FALSE(capture.contains("Incorrect ProfileZone nesting"));

    // Zones on the heap can end out of order: first opened at depth 1 but ends at depth 2, which
    // logs the warning.
    auto first = std::make_unique<ProfileZone>("first");
    auto second = std::make_unique<ProfileZone>("second");
    first.reset(); // ends before the zone opened inside it
    EXPECT_TRUE(capture.contains("Incorrect ProfileZone nesting for first"));
    second.reset();
    TraceEvent::stopRecording();
    // Zones ended out of order may leave the count off zero for later tests on this thread.
    TraceEvent::threadDepth() = 0;
}
