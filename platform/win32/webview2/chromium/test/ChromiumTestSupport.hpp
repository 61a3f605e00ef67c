#pragma once
// A minimal owner loop for the browser's callbacks, and one browser shared by a test suite.

#include "platform/win32/webview2/chromium/DevTools.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>

#include <unistd.h>

namespace Platform::Chromium::Test
{
class Loop
{
public:
    Post poster()
    {
        return [this](std::function<void()> task) {
            std::lock_guard<std::mutex> lock(mutex);
            tasks.push_back(std::move(task));
            ready.notify_one();
        };
    }

    /// Runs posted work until the condition holds; false when the time ran out.
    /// The default limit is sized for a loaded two-core CI machine, where a browser's start and
    /// its first window take far longer than alone: a wait ends as soon as done holds.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done())
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!ready.wait_until(lock, deadline, [this] { return !tasks.empty(); }))
                return done();
            auto task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
        }
        return true;
    }

private:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
};

struct Folder
{
    /// A new folder in under, the temporary folder unless given.
    explicit Folder(const std::filesystem::path& under = std::filesystem::temp_directory_path())
    {
        static int counter = 0;
        path = under / ("tarnwick-chromium-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(path);
    }
    ~Folder()
    {
        // The browser's helper processes end a little after it and may still touch its folder.
        for (int quiet = 0, round = 0; quiet < 20 && round < 200; ++round)
        {
            std::error_code ignored;
            quiet = std::filesystem::exists(path) ? 0 : quiet + 1;
            std::filesystem::remove_all(path, ignored);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    std::string write(const std::string& name, const std::string& content) const
    {
        std::ofstream(path / name, std::ios::binary) << content;
        return "file://" + (path / name).string();
    }
    std::filesystem::path path;
};

/// Stand-in browsers, scripts that leave a file in their scratch folder, holding their arguments
/// one a line, and then quit when their pipe ends, or never quit.
enum class StandIn
{
    QuitsWhenItsPipeEnds,
    NeverQuits
};

/// Writes the stand-in into the folder; its path.
inline std::string standInBrowser(const Folder& folder, StandIn kind)
{
    const bool quits = kind == StandIn::QuitsWhenItsPipeEnds;
    const std::filesystem::path path = folder.path / (quits ? "quits" : "never-quits");
    std::ofstream(path) << "#!/bin/sh\n"
                        << (quits ? "" : "trap '' HUP INT TERM PIPE\n")
                        << "printf '%s\\n' \"$@\" > \"$TMPDIR/arguments\"\n"
                        << "mv \"$TMPDIR/arguments\" \"$TMPDIR/left-behind\"\n"
                        << (quits ? "exec cat <&3 >/dev/null\n" : "exec sleep 100000\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
}

/// Waits until the stand-in runs, its file in its scratch folder; false after a minute.
inline bool standInRuns(const std::string& scratchFolder)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(std::filesystem::path(scratchFolder) / "left-behind"))
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// Starts a browser and waits for its first answer; null (with the reason) when it cannot run.
inline std::shared_ptr<DevTools> startBrowser(Loop& loop, const std::string& dataFolder, std::string& why,
                                              std::chrono::milliseconds quitWithin = LaunchOptions().quitWithin)
{
    LaunchOptions options;
    options.userDataDir = dataFolder;
    options.headless = true;
    options.quitWithin = quitWithin;
    std::shared_ptr<DevTools> devTools;
    try
    {
        devTools = DevTools::start(options, loop.poster());
    }
    catch (const std::exception& e)
    {
        why = e.what();
        return nullptr;
    }
    auto version = std::make_shared<std::optional<Reply>>();
    devTools->call("Browser.getVersion", nullptr, "", [version](const Reply& reply) { *version = reply; });
    if (!loop.runUntil([&] { return version->has_value(); }) || !(*version)->ok)
    {
        why = "Chromium did not answer: " + (version->has_value() ? (*version)->error : "no reply");
        return nullptr;
    }
    return devTools;
}
} // namespace Platform::Chromium::Test
