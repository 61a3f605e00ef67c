/*
 * Checks that a thread description is kept in full while the name given to the operating system is
 * cut to fit, and that debugger output reaches an installed sink. The thread tests do their work
 * on a short-lived thread, so the test runner's own thread keeps its name. The sink and the
 * debugger override are shared by the whole process, so the debugger tests clear what they set
 * before they end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <pthread.h>
#include <thread>

#include "platform/win32/Debugger.hpp"
#include "platform/win32/Thread.hpp"

TEST(PlatformThread, DescriptionKeptWholeOsNameCut)
{
    std::thread([] {
        const std::u16string description = u"qvkit_main_00a-with-a-long-tail-\u00e9\u00e9";
        ASSERT_TRUE(Platform::setThreadDescription(description));
        std::u16string back;
        ASSERT_TRUE(Platform::getThreadDescription(back));
        EXPECT_EQ(back, description);
        char osName[32] = {};
        ASSERT_EQ(pthread_getname_np(pthread_self(), osName, sizeof(osName)), 0);
        // Linux keeps 15 bytes of a thread name plus the terminator, and "qvkit_main_00a-" is
        // exactly 15.
        EXPECT_EQ(std::string(osName), "qvkit_main_00a-");
    }).join();
}

TEST(PlatformThread, OsNameNeverSplitsACharacter)
{
    std::thread([] {
        // 14 ASCII bytes, then a two-byte character that would straddle the limit.
        ASSERT_TRUE(Platform::setThreadDescription(u"abcdefghijklmn\u00e9z"));
        char osName[32] = {};
        ASSERT_EQ(pthread_getname_np(pthread_self(), osName, sizeof(osName)), 0);
        // The z behind the dropped character must not move up into the free fifteenth byte.
        EXPECT_EQ(std::string(osName), "abcdefghijklmn");
    }).join();
}

TEST(PlatformDebugger, SinkReceivesWholeLines)
{
    std::u16string got;
    Platform::setDebugOutputSink([&](std::u16string_view text) { got = text; });
    Platform::outputDebugString(u"line \u00e9\n");
    // The sink refers to a local string, so it has to go before the test returns.
    Platform::setDebugOutputSink({});
    EXPECT_EQ(got, u"line \u00e9\n");
}

TEST(PlatformDebugger, SinkMayUseTheDebuggerCalls)
{
    std::u16string got;
    std::optional<bool> present;
    Platform::setDebuggerPresentOverride(true);
    Platform::setDebugOutputSink([&](std::u16string_view text) {
        got = text;
        present = Platform::isDebuggerPresent();
        Platform::setDebugOutputSink({}); // a sink may also take itself away
    });
    Platform::outputDebugString(u"once\n");
    Platform::setDebuggerPresentOverride(std::nullopt);
    EXPECT_EQ(got, u"once\n");
    EXPECT_EQ(present, true);
}
