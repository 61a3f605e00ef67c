/*
 * Checks that LoadStamps collects named steady-clock times, writes them as one line of
 * name=microseconds pairs and reads such a line back. Stamps enter with a given time through add,
 * with the current time through stamp, or from another object's message through addFromMessage,
 * which appends to what is there. The tests compare the written messages, so fractions of a
 * microsecond show only as truncation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "common/LoadStamps.hpp"

namespace
{
// Nanoseconds let a test give times that are not whole microseconds.
Util::SteadyTime atNs(int64_t ns) { return Util::SteadyTime(std::chrono::nanoseconds(ns)); }
} // namespace

TEST(LoadStamps, EmptyGivesEmptyMessage)
{
    const LoadStamps stamps;
    // Without stamps even the prefix is left out.
    EXPECT_EQ("", stamps.toMessage("loadtiming:"));
}

TEST(LoadStamps, ToMessageWritesMicrosecondsInOrder)
{
    LoadStamps stamps;
    stamps.add("loadDocumentStart", atNs(120'000));
    stamps.add("loadDocumentEnd", atNs(340'999));
    stamps.add("up", atNs(1'999));
    // Fractions are cut toward zero: 340'999 ns gives 340, and -1'999 ns gives -1, not -2.
    stamps.add("down", atNs(-1'999));
    // A repeated name is a further entry and does not replace the first. Entries stay in the order
    // they were added, whatever their times.
    stamps.add("loadDocumentStart", atNs(5'000));
    EXPECT_EQ("loadtiming: loadDocumentStart=120 loadDocumentEnd=340 up=1 down=-1 loadDocumentStart=5",
              stamps.toMessage("loadtiming:"));
}

TEST(LoadStamps, AddFromMessage)
{
    // The prefix is optional, as "a=1 b=2" shows. A name runs up to the equals sign and may be
    // empty or contain a space. A bad value drops only its own entry, while letters after a
    // number, as in 8ms, are ignored. 9223372036854775 is the largest count that still fits in 64
    // bits as nanoseconds; one more would overflow and is dropped.
    const std::pair<const char*, const char*> cases[] = {
        { "loadtiming: x=5 y=bad z=7", "p: x=5 z=7" },
        { "no equals sign here", "" },
        { "x: =3", "p: =3" },
        { "a=1 b=2", "p: a=1 b=2" },
        { "k:\t a=-4\tb=+6  c=8ms", "p: a=-4 b=6 c=8" },
        { "k: a=99999999999999999999 b=1", "p: b=1" },
        { "k: a=9223372036854775 b=9223372036854776", "p: a=9223372036854775" },
        { "k: a=", "" },
        { "k: a=1 b", "p: a=1" },
        { "k: a b=3", "p: a b=3" },
        { "k: a=x:b=2 c=3", "p: c=3" },
        { "", "" },
    };
    for (const auto& [message, expected] : cases)
    {
        LoadStamps stamps;
        stamps.addFromMessage(message);
        EXPECT_EQ(expected, stamps.toMessage("p:")) << message;
    }
}

TEST(LoadStamps, RoundTripTruncatesToMicroseconds)
{
    LoadStamps kit;
    kit.add("loadDocumentStart", atNs(1'234'567));
    kit.add("loadDocumentEnd", atNs(9'876'543'210));
    const std::string message = kit.toMessage("loadtiming:");

    LoadStamps broker;
    broker.add("docBrokerCreated", atNs(1'000));
    // The parsed stamps follow the one already there, which is how one line comes to hold the
    // times of both objects.
    broker.addFromMessage(message);
    EXPECT_EQ("serverloadtimings: docBrokerCreated=1 loadDocumentStart=1234 loadDocumentEnd=9876543",
              broker.toMessage("serverloadtimings:"));

    LoadStamps again;
    // A second trip changes nothing, because the values are whole microseconds by now.
    again.addFromMessage(broker.toMessage("serverloadtimings:"));
    EXPECT_EQ(broker.toMessage("x:"), again.toMessage("x:"));
}

TEST(LoadStamps, StampUsesSteadyClock)
{
    LoadStamps stamps;
    const auto before = std::chrono::steady_clock::now();
    stamps.stamp("firstTileSent");
    const auto after = std::chrono::steady_clock::now();

    const std::string message = stamps.toMessage("p:");
    ASSERT_EQ(0u, message.find("p: firstTileSent="));
    const auto value = std::stoll(message.substr(message.find('=') + 1));
    // The bounds are truncated to microseconds just like the stamp, so a stamp taken within the
    // same microsecond still passes.
    EXPECT_GE(value, std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count());
    EXPECT_LE(value, std::chrono::duration_cast<std::chrono::microseconds>(after.time_since_epoch()).count());
}

TEST(LoadStamps, ConcurrentStampsNeverInterleave)
{
    LoadStamps stamps;
    constexpr int PerThread = 500;
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while the threads run.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stamps, t] {
            for (int i = 0; i < PerThread; ++i)
            {
                // Every 50th round also writes a message, so reading happens while the other
                // threads add.
                stamps.add("t" + std::to_string(t), atNs(i * 1000));
                if (i % 50 == 0)
                    stamps.toMessage("p:");
            }
        });
    for (auto& thread : threads)
        thread.join();

    LoadStamps parsed;
    parsed.addFromMessage(stamps.toMessage("p:"));
    // The order among threads varies from run to run, so the message is compared with its own
    // reparsed form; a torn entry would not survive that.
    EXPECT_EQ(stamps.toMessage("p:"), parsed.toMessage("p:"));
    const std::string message = stamps.toMessage("p:");
    // One equals sign for each stamp, 4 * 500 = 2000, shows that none was lost.
    EXPECT_EQ(4 * PerThread, std::count(message.begin(), message.end(), '='));
}
