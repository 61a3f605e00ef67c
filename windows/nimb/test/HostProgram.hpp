#pragma once
// Test helper: runs the host's wWinMain on a thread "main" with the given command
// line, in private data, configuration and registry folders, with a stand-in server
// body on "app" (by default it waits for the shutdown request). onMain runs code on
// "main" between its messages. The helper closes what is left and ends the thread.

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/ShutdownFlags.hpp"
#include "common/test/TempDirectory.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/WebView2Testing.hpp"
#include "platform/win32/WinMain.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/ServerThread.hpp"
#include "windows/nimb/WebViews.hpp"

/// The default server body: returns once the shutdown has been requested.
inline void waitForShutdownRequest()
{
    while (!ShutdownFlags::getShutdownRequestFlag())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

class HostProgram
{
public:
    explicit HostProgram(std::vector<std::string> arguments = {},
                         std::function<void()> serverBody = waitForShutdownRequest)
    {
        setServerThreadBody(std::move(serverBody));
        _exit = _result.get_future().share();
        std::promise<Platform::DWORD> started;
        std::future<Platform::DWORD> threadId = started.get_future();
        arguments.insert(arguments.begin(), "tarnwick");
        _thread = std::thread([this, arguments, &started]() mutable { run(arguments, started); });
        _mainThread = threadId.get();
    }

    ~HostProgram()
    {
        if (!exited())
            closeAllWindows();
        if (_exit.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
            _thread.join();
        else
            _thread.detach(); // a hung host fails its test; the process goes on
        setServerThreadBody({});
        ShutdownFlags::resetShutdownState();
        Platform::resetMonitors();
    }

    HostProgram(const HostProgram&) = delete;
    HostProgram& operator=(const HostProgram&) = delete;

    /// Runs work on "main" once its message loop takes it, and returns the result.
    template <typename Work> auto onMain(Work work) -> decltype(work())
    {
        std::packaged_task<decltype(work())()> task(std::move(work));
        auto result = task.get_future();
        Platform::postThreadTask(_mainThread, [&task] { task(); });
        return result.get();
    }

    /// Polls the condition on "main" until it holds; false after five seconds.
    bool waitOnMain(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (onMain(condition))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    bool exited() const { return _exit.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    /// wWinMain's result; -1000 when it has not returned within ten seconds.
    int exitCode()
    {
        if (_exit.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return -1000;
        return _exit.get();
    }

    const TempDirectory& folder() const { return _folder; }

private:
    void run(std::vector<std::string>& arguments, std::promise<Platform::DWORD>& started)
    {
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        started.set_value(Platform::getCurrentThreadId());
        const int result = Platform::runWinMain(static_cast<int>(arguments.size()), argv.data(), wWinMain);
        forgetHost();
        _result.set_value(result);
    }

    void closeAllWindows()
    {
        onMain([] {
            std::vector<Platform::HWND> windows;
            for (const auto& entry : gWindows)
                windows.push_back(entry.first);
            for (const Platform::HWND hwnd : windows)
                Platform::destroyWindow(hwnd);
            if (windows.empty())
                Platform::postQuitMessage(0);
        });
    }

    /// What the host leaves on its thread, so that the next run in this process starts afresh.
    static void forgetHost()
    {
        if (gServerThread.joinable())
            gServerThread.join();
        if (Platform::isWindow(hiddenOwnerWindow()))
            Platform::destroyWindow(hiddenOwnerWindow());
        setHiddenOwnerWindow(nullptr);
        for (const char16_t* name : { u"NIMB", u"NIMBHiddenOwnerWindow", u"NIMBDropOverlayWindow", u"NIMBTabHoverCard" })
            Platform::unregisterClass(name, gInstance);
        gFilesToOpen.clear();
        gUiLanguage = "en-US";
        gRemoteDebuggingPort.clear();
        gDocumentsFolderOverride.clear();
        gTabs.clear();
        gWindows.clear();
        gLastDocumentWindow = nullptr;
        gWebViewEnvironment.Reset();
        gPendingEnvironmentCallbacks.clear();
        gEnvironmentRequested = false;
        Platform::resetWebView2();
        Platform::oleUninitialize();
        Platform::coUninitialize();
    }

    TempDirectory _folder;
    ScopedEnv _data{ "XDG_DATA_HOME", (_folder.path() + "/data").c_str() };
    ScopedEnv _config{ "XDG_CONFIG_HOME", (_folder.path() + "/config").c_str() };
    ScopedEnv _registry{ "TARNWICK_REGISTRY_FILE", (_folder.path() + "/registry").c_str() };
    std::promise<int> _result;
    std::shared_future<int> _exit;
    std::thread _thread;
    Platform::DWORD _mainThread = 0;
};
