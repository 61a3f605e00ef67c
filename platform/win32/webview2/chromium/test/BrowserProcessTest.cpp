// The end of a browser child, with stand-in browsers that quit when their pipe ends or never do.

#include "platform/processenv/ProcessEnvironment.hpp"
#include "platform/win32/webview2/chromium/BrowserProcess.hpp"
#include "platform/win32/webview2/chromium/test/ChromiumTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>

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

/// The arguments the stand-in was started with, after its path.
std::vector<std::string> argumentsOf(const BrowserProcess& browser)
{
    std::ifstream file(std::filesystem::path(browser.scratchFolder()) / "left-behind");
    std::vector<std::string> arguments;
    for (std::string line; std::getline(file, line);)
        arguments.push_back(line);
    return arguments;
}

TEST(BrowserProcess, AStartRemovesTheScratchFoldersOfEndedRunsAndNothingElse)
{
    // In /tmp, short enough to hold the scratch folders whatever the test's TMPDIR is.
    Folder folder("/tmp");
    const std::string script = standInBrowser(folder, StandIn::QuitsWhenItsPipeEnds);
    TmpDir set(folder.path.string());
    // A run that still runs holds its folder.
    auto running = BrowserProcess::start({script}, 600s);
    ASSERT_TRUE(standInRuns(running->scratchFolder()));
    // A run that ended without removing its own (killed): no one holds it.
    const std::filesystem::path ended = folder.path / "tarnwick-browser-Ended1";
    std::filesystem::create_directories(ended / "Default");
    std::ofstream(ended / "Default" / "Preferences") << "{}";
    // Kept: other names, a file of the name, a link to a folder of an ended run and that folder.
    const std::filesystem::path other = folder.path / "tarnwick-other-Ended2";
    std::filesystem::create_directories(other);
    std::ofstream(folder.path / "tarnwick-browser-File01") << "a file";
    const std::filesystem::path target = folder.path / "elsewhere";
    std::filesystem::create_directories(target);
    std::filesystem::create_directory_symlink(target, folder.path / "tarnwick-browser-Link01");

    auto next = BrowserProcess::start({script}, 600s);
    ASSERT_TRUE(standInRuns(next->scratchFolder()));

    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(std::filesystem::exists(running->scratchFolder()));
    for (const auto& kept : {other, folder.path / "tarnwick-browser-File01", folder.path / "tarnwick-browser-Link01", target})
        EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
    for (const auto& browser : {running, next})
    {
        EXPECT_EQ(browser->quit(), Ending::Quit);
        expectNothingLeft(browser->pid(), browser->scratchFolder());
    }
}

TEST(BrowserProcess, ADataFolderAnotherBrowserHoldsGivesAProfileOfItsOwnThatGoesWithIt)
{
    Folder folder("/tmp");
    const std::string script = standInBrowser(folder, StandIn::QuitsWhenItsPipeEnds);
    TmpDir set(folder.path.string());
    const std::string dataFolder = "--user-data-dir=" + (folder.path / "data" / "UDF").string();
    auto first = BrowserProcess::start({script, dataFolder}, 600s);
    auto second = BrowserProcess::start({script, dataFolder}, 600s);
    ASSERT_TRUE(standInRuns(first->scratchFolder()));
    ASSERT_TRUE(standInRuns(second->scratchFolder()));
    EXPECT_FALSE(first->hasPrivateProfile());
    EXPECT_EQ(argumentsOf(*first), std::vector<std::string>{dataFolder});
    EXPECT_TRUE(second->hasPrivateProfile());
    EXPECT_EQ(argumentsOf(*second), std::vector<std::string>{"--user-data-dir=" + second->scratchFolder() + "/profile"});

    // Once the first has quit, the data folder is free again.
    EXPECT_EQ(first->quit(), Ending::Quit);
    expectNothingLeft(first->pid(), first->scratchFolder());
    auto third = BrowserProcess::start({script, dataFolder}, 600s);
    ASSERT_TRUE(standInRuns(third->scratchFolder()));
    EXPECT_FALSE(third->hasPrivateProfile());
    EXPECT_EQ(argumentsOf(*third), std::vector<std::string>{dataFolder});
    for (const auto& browser : {second, third})
    {
        EXPECT_EQ(browser->quit(), Ending::Quit);
        expectNothingLeft(browser->pid(), browser->scratchFolder());
    }
    EXPECT_TRUE(std::filesystem::exists(folder.path / "data" / "UDF"));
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
