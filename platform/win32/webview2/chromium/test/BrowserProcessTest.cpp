// The end of a browser child, with stand-in browsers that quit when their pipe ends or never do.

#include "platform/processenv/ProcessEnvironment.hpp"
#include "platform/win32/webview2/chromium/BrowserProcess.hpp"
#include "platform/win32/webview2/chromium/test/ChromiumTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>

#include <sys/stat.h>
#include <sys/wait.h>

namespace Platform::Chromium::Test
{
namespace
{
using namespace std::chrono_literals;

/// Reaped, its whole group gone, and its scratch folder removed.
void expectNothingLeft(int pid, const std::string& scratch)
{
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(::kill(-pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(std::filesystem::exists(scratch)) << scratch;
}

struct TmpDir
{
    explicit TmpDir(const std::optional<std::string>& value) : saved(ProcessEnvironment::get("TMPDIR"))
    {
        if (value)
            ProcessEnvironment::set("TMPDIR", *value);
        else
            ProcessEnvironment::unset("TMPDIR");
    }
    ~TmpDir()
    {
        if (saved)
            ProcessEnvironment::set("TMPDIR", *saved);
        else
            ProcessEnvironment::unset("TMPDIR");
    }
    std::optional<std::string> saved;
};

TEST(BrowserProcess, EndBrowsersLetsAQuittingOneQuitAndKillsOnlyOneThatDoesNotInTime)
{
    Folder folder;
    // The one that quits has all the time it needs: it is never killed by a slow machine.
    auto quits = BrowserProcess::start({standInBrowser(folder, StandIn::QuitsWhenItsPipeEnds)}, 600s);
    auto stays = BrowserProcess::start({standInBrowser(folder, StandIn::NeverQuits)}, 200ms);
    ASSERT_TRUE(standInRuns(quits->scratchFolder()));
    ASSERT_TRUE(standInRuns(stays->scratchFolder()));

    endBrowsers(); // as Util::forcedExit does

    EXPECT_EQ(quits->quit(), Ending::Quit);
    EXPECT_EQ(stays->quit(), Ending::Killed);
    expectNothingLeft(quits->pid(), quits->scratchFolder());
    expectNothingLeft(stays->pid(), stays->scratchFolder());
}

TEST(BrowserProcess, TheScratchFolderIsShortAndUnderTmpdirWhenThatLeavesItShort)
{
    // In /tmp, where the browser's own fallback goes: short enough whatever the test's TMPDIR is.
    Folder folder("/tmp");
    const std::string script = standInBrowser(folder, StandIn::QuitsWhenItsPipeEnds);
    const std::string shortTmp = folder.path.string();
    const std::string longTmp = shortTmp + "/a-temporary-folder-whose-path-is-too-long-for-a-socket";
    std::filesystem::create_directories(longTmp);
    ASSERT_LE(shortTmp.size() + std::strlen("/tarnwick-browser-XXXXXX"), 60u);
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases{
        {shortTmp, shortTmp + "/"},
        {shortTmp + "/", shortTmp + "/"},
        {longTmp, "/tmp/"},
        {std::nullopt, "/tmp/"},
        {"relative", "/tmp/"},
    };
    for (const auto& [tmpdir, parent] : cases)
    {
        SCOPED_TRACE(tmpdir.value_or("(unset)"));
        TmpDir set(tmpdir);
        auto browser = BrowserProcess::start({script}, 600s);
        const std::string scratch = browser->scratchFolder();
        EXPECT_TRUE(scratch.starts_with(parent + "tarnwick-browser-")) << scratch;
        EXPECT_LE(scratch.size(), 60u);
        struct stat info{};
        ASSERT_EQ(::stat(scratch.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u); // the browser's alone
        ASSERT_TRUE(standInRuns(browser->scratchFolder()));
        EXPECT_EQ(browser->quit(), Ending::Quit);
        expectNothingLeft(browser->pid(), scratch);
    }
}

TEST(BrowserProcess, AFolderThatCannotBeMadeFailsTheStartAndLeavesNoChild)
{
    Folder folder;
    const std::string script = standInBrowser(folder, StandIn::QuitsWhenItsPipeEnds);
    TmpDir set("/nonexistent-tarnwick"); // short enough to be used, and not there
    EXPECT_THROW(BrowserProcess::start({script}, 600s), std::runtime_error);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
} // namespace
} // namespace Platform::Chromium::Test
