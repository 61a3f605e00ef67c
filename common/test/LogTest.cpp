/*
 * Checks the log's levels, the layout of its lines, the prefix with time and thread name, and the
 * thread checks that report through it. Level and on/off state belong to the whole process:
 * LogCapture switches logging on while it lives and back to fatal at its end, and tests that set
 * the state by hand must restore it. Thread names and prefixes belong to a thread, so those tests
 * run in a fresh one through onThread.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/test/LogCapture.hpp"

namespace
{
// One tick is 100 ns, so a second is 10,000,000 ticks and a microsecond 10.
Util::SystemTime at(int64_t seconds, int64_t micros = 0)
{
    return Util::SystemTime(Util::SystemTicks(seconds * 10'000'000 + micros * 10));
}

// Runs f on a fresh thread so that its prefix record starts clean.
template <typename F> void onThread(F f)
{
    // Joining before returning lets f capture the caller's locals by reference and makes what it
    // wrote readable afterwards.
    std::thread t(f);
    t.join();
}
} // namespace

TEST(LogLevel, NamesAndNumbers)
{
    // Names match exactly and in lower case; others, such as "Warning" or "info", fall back to
    // fatal, and the name stored is then "fatal" too. The last row leaves the process at fatal.
    struct Case
    {
        const char* name;
        unsigned level;
        const char* stored;
    } cases[] = {{"fatal", 1, "fatal"},      {"critical", 2, "critical"}, {"error", 3, "error"},
                 {"warning", 4, "warning"},  {"notice", 5, "notice"},     {"information", 6, "information"},
                 {"debug", 7, "debug"},      {"trace", 8, "trace"},       {"Warning", 1, "fatal"},
                 {"info", 1, "fatal"},       {"", 1, "fatal"}};
    for (const auto& c : cases)
    {
        Log::setLevel(c.name);
        EXPECT_EQ(Log::getLevel(), c.level) << c.name;
        EXPECT_EQ(Log::getLevelName(), c.stored) << c.name;
    }
}

TEST(LogLevel, EnabledOnlyWithDebuggerAtInitialize)
{
    Platform::setDebuggerPresentOverride(false);
    // The debugger is looked for during initialize only, so the answer given here holds until the
    // next call.
    Log::initialize("test", "trace");
    EXPECT_FALSE(Log::isLevelEnabled(1u));
    Platform::setDebuggerPresentOverride(true);
    EXPECT_FALSE(Log::isLevelEnabled(1u)); // attaching later changes nothing
    Log::initialize("test", "information");
    // Larger numbers mean more detail: information is 6, so 6 is written and debug, 7, is not.
    EXPECT_TRUE(Log::isLevelEnabled(6u));
    EXPECT_FALSE(Log::isLevelEnabled(7u));
    // Both settings outlive the test unless they are put back.
    Platform::setDebuggerPresentOverride(std::nullopt);
    Log::initialize("test", "fatal");
}

TEST(LogLine, LayoutOfAStatement)
{
    LogCapture capture;
    std::string expectedLine;
    onThread([&] {
        ProcUtil::setThreadName("worker");
        // Naming the thread logs a line of its own at trace; clearing it leaves only the warning
        // to count.
        capture.clear();
        // The statement after this one takes its own line number minus one as the expected
        // location, so the two must stay on adjacent lines.
        Log::warn("value ", 42, " ok ", true);
        expectedLine = std::to_string(__LINE__ - 1);
    });
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The arguments are joined with nothing between them; the spaces come from the literals.
    const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[ worker \] WRN  value 42 ok true\|LogTest\.cpp:)" +
                            expectedLine + "$");
    EXPECT_TRUE(std::regex_match(lines[0], layout)) << lines[0];
}

TEST(LogLine, InitializingLineOnlyFromInformation)
{
    for (const char* level : {"warning", "information", "debug", "trace"})
    {
        LogCapture capture(level);
        // LogCapture has already initialized the log but cleared its lines, so a second call is
        // needed to see this one.
        Log::initialize("NIMB", level);
        const bool expected = std::string(level) != "warning";
        EXPECT_EQ(capture.contains("Initializing NIMB. UTC time: "), expected) << level;
        if (expected)
        {
            EXPECT_TRUE(capture.contains(std::string(". Log level is [") + level + "]|")) << level;
        }
    }
}

TEST(LogPrefix, RewritesOnlyChangedDigits)
{
    onThread([] {
        // 2026-03-09 23:59:59.000321 UTC
        const int64_t base = 1773100799;
        // The calls below must stay in this order on one thread: each moves the time so that other
        // fields differ from the call before.
        std::string p(Log::linePrefix("INF", at(base, 321)));
        EXPECT_EQ(p.substr(0, 26), "2026-03-09 23:59:59.000321");
        // The date and time take 26 characters. A thread without a name leaves two spaces between
        // the brackets.
        EXPECT_EQ(p.substr(26), " [  ] INF  ");

        p = Log::linePrefix("ERR", at(base, 500));
        EXPECT_EQ(p, "2026-03-09 23:59:59.000500 [  ] ERR  ");

        p = Log::linePrefix("DBG", at(base + 1, 7)); // crosses midnight
        EXPECT_EQ(p.substr(0, 26), "2026-03-10 00:00:00.000007");

        p = Log::linePrefix("DBG", at(base + 61, 8)); // a minute later
        EXPECT_EQ(p.substr(0, 26), "2026-03-10 00:01:00.000008");

        p = Log::linePrefix("TRC", at(base + 62)); // one second within the minute
        EXPECT_EQ(p.substr(0, 26), "2026-03-10 00:01:01.000000");

        // Going back 40 days from 9 March 2026 passes the 28 days of February and lands on 28
        // January.
        p = Log::linePrefix("TRC", at(base - 86400 * 40)); // clock set back far
        EXPECT_EQ(p.substr(0, 26), "2026-01-28 23:59:59.000000");

        // Minutes and seconds are 59:59 as in the call before, yet hour and date differ, so
        // comparing only those two fields would leave a stale prefix.
        p = Log::linePrefix("TRC", at(base + 3600)); // an hour on, across the day again
        EXPECT_EQ(p.substr(0, 26), "2026-03-10 00:59:59.000000");
    });
}

TEST(LogPrefix, LongThreadNameIsCutTo31Bytes)
{
    onThread([] {
        const std::string name(40, 'n');
        ProcUtil::setThreadName(name);
        // The name is cut when it is set, so getThreadName and the prefix agree.
        EXPECT_EQ(std::string(ProcUtil::getThreadName()), name.substr(0, 31));
        const std::string p(Log::linePrefix("INF", at(0)));
        EXPECT_EQ(p, "1970-01-01 00:00:00.000000 [ " + name.substr(0, 31) + " ] INF  ");
    });
}

TEST(LogCaller, FromSuffixOnlyWhenLocationsDiffer)
{
    const Log::SourceLocationGetter own;
    std::ostringstream same;
    Log::printCallerLocation(same, own, own);
    EXPECT_EQ(same.str(), "");

    Log::SourceLocationGetter other = own;
    // A different line in the same file is enough to count as another location.
    other.line += 3;
    std::ostringstream differs;
    Log::printCallerLocation(differs, other, own);
    EXPECT_EQ(differs.str(), "(from " + std::string(own.file) + ":" + std::to_string(other.line) + ")|");
}

TEST(ThreadIdentity, RenameLogsFormerName)
{
    LogCapture capture;
    // The fresh thread has no name yet, which the first message depends on.
    onThread([] {
        ProcUtil::setThreadName("first");
        ProcUtil::setThreadName("second");
    });
    EXPECT_TRUE(capture.contains(" formerly unnamed is now called [first]"));
    EXPECT_TRUE(capture.contains(" formerly known as [first] is now called [second]"));
}

TEST(ThreadIdentity, AffinityCheck)
{
    LogCapture capture;
    // An expected id of 0 stands for no particular thread and passes, as does the caller's own id.
    ProcUtil::assertCorrectThread(0);
    ProcUtil::assertCorrectThread(ProcUtil::getThreadId());
    EXPECT_TRUE(capture.lines().empty());

    // Adding one is enough to get an id that differs from the caller's.
    const ProcUtil::ThreadId other = ProcUtil::getThreadId() + 1;
    ProcUtil::assertCorrectThread(other);
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The line carries the location of the check and, after "(from ", that of its caller, which is
    // the one that helps to find the mistake.
    EXPECT_NE(lines[0].find(" ERR  Incorrect thread affinity. Expected: " + std::to_string(other) +
                            " but called from " + std::to_string(ProcUtil::getThreadId()) + "|(from "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("LogTest.cpp:"), std::string::npos);
}

TEST(ThreadIdentity, AffinityCheckInhibited)
{
    LogCapture capture;
    // The flag is global and must be cleared again, or the checks would stay silent in later
    // tests. The call is the same one that logs an error in the test above.
    InhibitThreadChecks = true;
    ProcUtil::assertCorrectThread(ProcUtil::getThreadId() + 1);
    InhibitThreadChecks = false;
    EXPECT_TRUE(capture.lines().empty());
}
