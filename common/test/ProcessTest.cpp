#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/Process.hpp"
#include "platform/win32/webview2/chromium/BrowserProcess.hpp"
#include "platform/win32/webview2/chromium/test/ChromiumTestSupport.hpp"

namespace
{
void writeToStderr(const char* text) { [[maybe_unused]] auto n = ::write(STDERR_FILENO, text, std::strlen(text)); }

void clipboardHook() { writeToStderr("clipboard handed over\n"); }
void exitHandler() { writeToStderr("exit handler ran\n"); }

struct StaticWithDestructor
{
    ~StaticWithDestructor() { writeToStderr("static destructor ran\n"); }
};

/// In a death test's child: starts a stand-in browser that never quits of itself, from folder, which
/// then goes (the child ends without destructors); the child ends with 2 when the browser did not run.
std::shared_ptr<Platform::Chromium::BrowserProcess>
startBrowserThatNeverQuits(std::optional<Platform::Chromium::Test::Folder>& folder, const std::string& neverQuits)
{
    auto browser = Platform::Chromium::BrowserProcess::start({neverQuits}, std::chrono::milliseconds(100));
    const bool runs = Platform::Chromium::Test::standInRuns(browser->scratchFolder());
    folder.reset();
    if (!runs)
        std::_Exit(2);
    return browser;
}
} // namespace

TEST(ProcessTest, ProcessId) { EXPECT_EQ(static_cast<int>(::getpid()), Util::getProcessId()); }

TEST(ProcessTest, ApplicationPathIsTheProgramsDirectory)
{
    Util::setApplicationPath("/opt/Tarnwick Office/bin/app");
    EXPECT_EQ("/opt/Tarnwick Office/bin/", Util::getApplicationPath());
    Util::setApplicationPath("/usr/bin/other");
    EXPECT_EQ("/usr/bin/", Util::getApplicationPath());
}

TEST(ProcessDeathTest, ForcedExitWithStatus)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Util::forcedExit(3), testing::ExitedWithCode(3), "^Forced Exit with code: 3\n$");
    EXPECT_EXIT(Util::forcedExit(0), testing::ExitedWithCode(0), "^$");
}

TEST(ProcessDeathTest, ForcedExitHandsOverTheClipboardAndSkipsExitHandlers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static StaticWithDestructor object;
            std::atexit(exitHandler);
            Util::setClipboardRenderHook(clipboardHook);
            Util::forcedExit(1);
        },
        testing::ExitedWithCode(1), "^Forced Exit with code: 1\nclipboard handed over\n$");
    EXPECT_EXIT(
        {
            std::atexit(exitHandler);
            Util::forcedExit(0);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST(ProcessDeathTest, ForcedExitHasTheRunningBrowsersQuitFirst)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test anew and ends without destructors: it removes its own folder first.
    std::optional<Platform::Chromium::Test::Folder> folder(std::in_place);
    const std::string neverQuits =
        Platform::Chromium::Test::standInBrowser(*folder, Platform::Chromium::Test::StandIn::NeverQuits);
    // Only the hand-over reports a browser it had to kill.
    EXPECT_EXIT(
        {
            auto browser = startBrowserThatNeverQuits(folder, neverQuits);
            Util::forcedExit(0);
        },
        testing::ExitedWithCode(0), "^error: Chromium did not quit within 100 ms: killed\n$");
}

TEST(ProcessDeathTest, AnAbortHasTheRunningBrowsersQuitFirst)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::optional<Platform::Chromium::Test::Folder> folder(std::in_place);
    const std::string neverQuits =
        Platform::Chromium::Test::standInBrowser(*folder, Platform::Chromium::Test::StandIn::NeverQuits);
    // The browser is ended (and its scratch folder removed) before the process aborts.
    EXPECT_EXIT(
        {
            auto browser = startBrowserThatNeverQuits(folder, neverQuits);
            rlimit noCore{}; // an abort leaves no core file behind
            noCore.rlim_cur = noCore.rlim_max = 0;
            ::setrlimit(RLIMIT_CORE, &noCore);
            Util::abortProcess();
        },
        testing::KilledBySignal(SIGABRT), "^error: Chromium did not quit within 100 ms: killed\n$");
}
