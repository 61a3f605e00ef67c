// A shown browser on a virtual display: the window it starts with closes once a view's window is
// open, later windows open from the newest view's window, and every window starts off the screen.
// Skipped without Xvfb or Chromium.

#include "platform/processenv/ProcessEnvironment.hpp"
#include "platform/win32/webview2/chromium/Page.hpp"
#include "platform/win32/webview2/chromium/test/ChromiumTestSupport.hpp"

#include <gtest/gtest.h>

#include <Poco/JSON/Array.h>

#include <csignal>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Platform::Chromium::Test
{
namespace
{
/// Xvfb on the first free display, set as DISPLAY while it runs.
class VirtualDisplay
{
public:
    VirtualDisplay()
    {
        if (::access("/usr/bin/Xvfb", X_OK) != 0)
            return;
        int ends[2];
        if (::pipe(ends) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
        const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                              "-nolisten", "unix", nullptr};
        const bool started = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ends[1]);
        std::string number;
        for (char c; started;)
        {
            pollfd ready{ends[0], POLLIN, 0};
            if (::poll(&ready, 1, 60000) != 1 || ::read(ends[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        ::close(ends[0]);
        if (!started)
            pid = -1;
        if (number.empty())
            return;
        saved = ProcessEnvironment::get("DISPLAY");
        ProcessEnvironment::set("DISPLAY", ":" + number);
        display = ":" + number;
    }
    ~VirtualDisplay()
    {
        if (!display.empty())
        {
            if (saved)
                ProcessEnvironment::set("DISPLAY", *saved);
            else
                ProcessEnvironment::unset("DISPLAY");
        }
        if (pid > 0)
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    std::string display; // empty when Xvfb did not start

private:
    pid_t pid = -1;
    std::optional<std::string> saved;
};

Json object(const std::string& name, const std::string& value)
{
    Json json = new Poco::JSON::Object;
    json->set(name, value);
    return json;
}

Reply ask(Loop& loop, DevTools& devTools, const std::string& method, Json params)
{
    std::optional<Reply> answer;
    devTools.call(method, params, "", [&](const Reply& reply) { answer = reply; });
    EXPECT_TRUE(loop.runUntil([&] { return answer.has_value(); }));
    return answer.value_or(Reply{});
}

/// The browser's page targets: id to opener id.
std::map<std::string, std::string> pages(Loop& loop, DevTools& devTools)
{
    std::map<std::string, std::string> found;
    const Reply reply = ask(loop, devTools, "Target.getTargets", nullptr);
    if (!reply.ok)
        return found;
    auto infos = reply.result->getArray("targetInfos");
    for (std::size_t i = 0; infos && i < infos->size(); ++i)
    {
        Json info = infos->getObject(i);
        if (info->optValue<std::string>("type", "") == "page")
            found[info->getValue<std::string>("targetId")] = info->optValue<std::string>("openerId", "");
    }
    return found;
}

TEST(ChromiumShown, TheLauncherClosesOnceAViewsWindowOpensTheNextAndAllStartOffTheScreen)
{
    VirtualDisplay screen;
    if (screen.display.empty())
        GTEST_SKIP() << "Xvfb cannot run here";
    Loop loop;
    Folder folder;
    LaunchOptions options;
    options.userDataDir = (folder.path / "UDF").string();
    options.headless = false;
    options.quitWithin = std::chrono::minutes(10);
    std::shared_ptr<DevTools> devTools;
    try
    {
        devTools = DevTools::start(options, loop.poster());
    }
    catch (const std::exception& e)
    {
        GTEST_SKIP() << "Chromium cannot run here: " << e.what();
    }
    auto open = [&](std::string& error) {
        std::shared_ptr<Page> made;
        bool done = false;
        Page::create(devTools, [&](std::shared_ptr<Page> page, const std::string& failure) {
            made = page;
            error = failure;
            done = true;
        });
        EXPECT_TRUE(loop.runUntil([&] { return done; }));
        return made;
    };
    std::string error;
    auto first = open(error);
    ASSERT_TRUE(first) << error;
    auto second = open(error);
    ASSERT_TRUE(second) << error;

    // Only the views' windows are left, the second opened by the first. The launcher's close was
    // asked for before the second window opened; the browser carries it out in its own time.
    std::map<std::string, std::string> left = pages(loop, *devTools);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (left.size() != 2 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = pages(loop, *devTools);
    }
    EXPECT_EQ(left.size(), 2u);
    EXPECT_TRUE(left.contains(first->targetId()));
    EXPECT_EQ(left[second->targetId()], first->targetId());
    for (const auto& page : {first, second})
    {
        const Reply window = ask(loop, *devTools, "Browser.getWindowForTarget", object("targetId", page->targetId()));
        ASSERT_TRUE(window.ok) << window.error;
        EXPECT_EQ(window.result->getObject("bounds")->getValue<int>("left"), std::stoi(offScreen));
        EXPECT_EQ(window.result->getObject("bounds")->getValue<int>("top"), std::stoi(offScreen));
    }

    // With no view's window left to open one from, a new one fails at once.
    first->close();
    second->close();
    EXPECT_FALSE(open(error));
    EXPECT_EQ(error, "no window is left to open one from");
    devTools->quit();
}
} // namespace
} // namespace Platform::Chromium::Test
