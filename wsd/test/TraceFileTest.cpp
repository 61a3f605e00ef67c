/*
 * Tests that run a trace writer on files in temporary directories and compare the text it leaves
 * with what the messages should give. Each writer lives in an inner block, so that its destructor
 * has run before the file or the log is read. Where whole lines are compared, a hand-set clock
 * makes the time differences exact; the gzip test inflates the bytes first.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <Poco/InflatingStream.h>

#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "wsd/TraceFile.hpp"

namespace
{
using Clock = std::chrono::system_clock;

// A path that cannot be opened also gives an empty string, so an empty result alone does not show
// that the file exists.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string gunzip(const std::string& bytes)
{
    std::istringstream in(bytes);
    Poco::InflatingInputStream inflater(in, Poco::InflatingStreamBuf::STREAM_GZIP);
    return std::string(std::istreambuf_iterator<char>(inflater), {});
}

/// A clock that the test sets by hand, in microseconds.
struct ManualClock
{
    // Shared with the function that clock() returns, so a change made after the writer took its
    // clock still reaches it.
    std::shared_ptr<int64_t> micros = std::make_shared<int64_t>(1'000'000'000'000'000);

    TraceFileWriter::Clock clock() const
    {
        return [micros = micros] { return Clock::time_point(std::chrono::microseconds(*micros)); };
    }
};
} // namespace

TEST(TraceFile, ProcessPath)
{
    // 2026-03-12 09:05:07 UTC
    const Clock::time_point when = Clock::time_point(std::chrono::seconds(1773306307));
    LogCapture capture("information");
    EXPECT_EQ(TraceFileWriter::processPath("/tmp/trace-%.txt.gz", when), "/tmp/trace-20260312_09-05-07.txt.gz");
    EXPECT_TRUE(capture.contains(" INF  Command trace dumping enabled to file: /tmp/trace-20260312_09-05-07.txt.gz|"));
    // Only the first percent sign gives way to the time; the second stays.
    EXPECT_EQ(TraceFileWriter::processPath("/tmp/a%b%c", when), "/tmp/a20260312_09-05-07b%c");
    // Emptied so that the last check sees only what the path without a percent sign logs, which
    // must be nothing.
    capture.clear();
    EXPECT_EQ(TraceFileWriter::processPath("/tmp/plain.txt", when), "/tmp/plain.txt");
    EXPECT_TRUE(capture.lines().empty());
}

TEST(TraceFile, RecordsWithDeltasFiltersAndRedaction)
{
    TempDirectory dir;
    const std::string path = dir / "trace.txt";
    ManualClock clock;
    {
        // The second pattern is in capitals yet must drop the lower-case key line below: filters
        // ignore case.
        TraceFileWriter writer(path, false, false, false, {"tile.*", "KEY TYPE=UP.*"}, clock.clock());
        *clock.micros += 1500;
        writer.writeIncoming("jail", "002", "status");
        writer.writeIncoming("jail", "002", "tilecombine nviewid=0 part=0");
        writer.writeIncoming("jail", "002", "key type=up char=97 key=0");
        writer.writeIncoming("jail", "002", "tileprocessed wid=12");
        *clock.micros -= 250;
        writer.writeIncoming("jail", "003", "key type=input char=97 key=0");
        *clock.micros += 7;
        writer.writeIncoming("jail", "003", "load url=file%3A%2F%2F%2Fx.odt password=hunter2");
        writer.writeIncoming("jail", "003", "load url=%ZZ");
    }
    // Each time is the difference from the line recorded before, the first from the writer's
    // start: 1500, then 1250 - 1500 = -250, printed after the fixed plus sign. The password's
    // value is masked while the URL stays encoded, and the malformed escape %ZZ is kept as it
    // came.
    EXPECT_EQ(readFile(path), ">+1500us>jail>002>status\n"
                              ">+-250us>jail>003>key type=input char=97 key=0\n"
                              ">+7us>jail>003>load url=file%3A%2F%2F%2Fx.odt password=***\n"
                              ">+0us>jail>003>load url=%ZZ\n");
}

TEST(TraceFile, TileAcknowledgementsNeverRecorded)
{
    TempDirectory dir;
    const std::string path = dir / "trace.txt";
    {
        TraceFileWriter writer(path, false, false, false, {});
        writer.writeIncoming("jail", "001", "tileprocessed wid=12");
        // Only the whole command word is dropped, even with no filters given; a longer word that
        // begins with it is recorded.
        writer.writeIncoming("jail", "001", "tileprocessedwid");
    }
    const std::string text = readFile(path);
    EXPECT_EQ(text.find("tileprocessed "), std::string::npos);
    EXPECT_NE(text.find(">tileprocessedwid\n"), std::string::npos);
}

TEST(TraceFile, GzipCompleteOnceDestroyed)
{
    TempDirectory dir;
    const std::string path = dir / "trace.gz";
    std::string expected;
    {
        ManualClock clock;
        TraceFileWriter writer(path, false, true, false, {}, clock.clock());
        for (int i = 0; i < 2000; ++i)
        {
            const std::string message = "status " + std::to_string(i);
            writer.writeIncoming("jail", "001", message);
            // The clock never moves here, so every line has a difference of zero.
            expected += ">+0us>jail>001>" + message + '\n';
        }
    }
    EXPECT_EQ(gunzip(readFile(path)), expected);
}

TEST(TraceFile, NothingWrittenLeavesEmptyFile)
{
    TempDirectory dir;
    const std::string path = dir / "trace.gz";
    {
        TraceFileWriter writer(path, false, true, false, {"status"});
        writer.writeIncoming("jail", "001", "status");
    }
    // Not even a gzip header may be there, although compression is on.
    EXPECT_EQ(readFile(path), "");
}

TEST(TraceFile, UnusablePathLoggedOnce)
{
    TempDirectory dir;
    LogCapture capture("error");
    {
        // The folder "missing" is never made, so the open fails; two messages must still give a
        // single error line.
        TraceFileWriter writer(dir / "missing/trace.gz", false, true, false, {});
        writer.writeIncoming("jail", "001", "status");
        writer.writeIncoming("jail", "001", "status");
    }
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" ERR  Cannot open trace file [" + (dir / "missing/trace.gz") + "]"), std::string::npos);
}
