// The program on Linux: runs the desktop host's wWinMain on the first thread, with
// the WebView2 stand-in's scripted editor page in its document views. SIGINT, SIGTERM
// and SIGHUP (the terminal closed, the user logged out) close the shown windows as a
// user would; the last one to go stops the server, which ends the process with status 0.
// Windows that have not closed a few seconds later, or at a second signal, no longer
// hold the end: the server stops anyway. A terminal that has gone fails its writes
// (EIO, EPIPE); SIGPIPE is ignored so that such a write never ends the process.

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

#include <pthread.h>

#include "common/ProcUtil.hpp"
#include "common/Process.hpp"
#include "common/ShutdownFlags.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Thread.hpp"
#include "platform/win32/WindowSystem.hpp"
#include "platform/win32/Utf16.hpp"
#include "platform/win32/WinMain.hpp"
#include "platform/win32/Window.hpp"
#include "platform/host/XDesktop.hpp"
#include "platform/host/XScreen.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"
#include "platform/win32/webview2/ScriptedEditorPage.hpp"
#include "platform/win32/webview2/chromium/BrowserProcess.hpp"

// The host's entries, linked in from above: declared here as a loader knows them, by their signatures.
int wWinMain(Platform::HINSTANCE instance, Platform::HINSTANCE previous, char16_t* commandLine, int showCommand);
void setProgramEnvironment();

namespace
{
sigset_t shutdownSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

/// Asks every shown top-level window to close; without any, the server stops directly.
void closeShownWindows()
{
    bool posted = false;
    for (const Platform::HWND hwnd : Platform::liveWindows())
        if (Platform::isWindowVisible(hwnd) && !Platform::getParent(hwnd))
            posted = Platform::postMessage(hwnd, Platform::WM_CLOSE, 0, 0) || posted;
    if (!posted)
        ShutdownFlags::requestShutdown();
}

/// The loop of the thread "signals": waits for the signals that every other thread blocks,
/// outside any signal handler. The first closes the shown windows; the next one, or the end of
/// the windows' time to close, stops the server, whose end saves what the kits hold and ends
/// the process (a page that hangs, or a browser that no longer answers, would hold it forever),
/// and has the browsers quit.
class SignalWatch
{
public:
    explicit SignalWatch(std::chrono::milliseconds windowsTime) : windowsTime(windowsTime) {}

    [[noreturn]] void run()
    {
        ProcUtil::setThreadName("signals");
        const sigset_t signals = shutdownSignals();
        while (sigwaitinfo(&signals, nullptr) < 0)
            ;
        closeShownWindows();
        const auto deadline = std::chrono::steady_clock::now() + windowsTime;
        for (;;)
        {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()));
            const timespec wait{static_cast<std::time_t>(left.count() / 1'000'000'000),
                                static_cast<long>(left.count() % 1'000'000'000)};
            if (sigtimedwait(&signals, nullptr, &wait) >= 0 || errno != EINTR)
                break;
        }
        ShutdownFlags::requestShutdown();
        // The browser, likely the one that holds the windows, has its bounded quit meanwhile: the
        // server's end waits for it (Util::forcedExit) rather than only then starting it.
        Platform::Chromium::endBrowsers();
        for (;;)
            sigwaitinfo(&signals, nullptr);
    }

private:
    const std::chrono::milliseconds windowsTime;
};

/// A message box has no screen here: its text goes to standard error, one line.
void printMessageBox(const Platform::MessageBoxRecord& box)
{
    const std::string line = Platform::utf16ToUtf8(box.caption) + ": " + Platform::utf16ToUtf8(box.text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

/// How long the windows have to close at a signal before the server stops without them.
constexpr std::chrono::milliseconds WindowsCloseTime{3000};
} // namespace

int main(int argc, char** argv)
{
    // Every variable the program writes is in the table before a thread can read it; from here
    // on a write only changes a value.
    setProgramEnvironment();
    Platform::ProcessEnvironment::endStartUp();
    // An exception nothing caught ends the program as an abort does, its browsers gone first.
    std::set_terminate([] { Util::abortProcess(); });
    Platform::setMessageBoxHook(printMessageBox);
    // The windows are placed and sized within the screen they show on.
    if (const auto monitor = Host::xScreenMonitor(Platform::ProcessEnvironment::value("DISPLAY")))
        Platform::setMonitors({*monitor});
    // A write to a closed pipe fails with EPIPE instead of killing the process (the browser
    // gets the default back when it starts).
    std::signal(SIGPIPE, SIG_IGN);
    // Blocked before any thread starts, so that every thread inherits it.
    const sigset_t signals = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([] { SignalWatch(WindowsCloseTime).run(); }).detach();
    // Under a window manager the views' windows show as one window for each host window.
    const Platform::DWORD viewsThread = Platform::getCurrentThreadId();
    if (auto desktop = Host::XDesktop::open(Platform::ProcessEnvironment::value("DISPLAY"),
                                            [viewsThread](std::function<void()> task) {
                                                Platform::Detail::postTask(viewsThread, std::move(task));
                                            }))
        Platform::setViewDesktop(std::move(desktop));
    Platform::setPageBackEnd(Platform::scriptedPageBackEnd(Platform::scriptedPageSettingsFromEnvironment()));
    return Platform::runWinMain(argc, argv, wWinMain);
}
