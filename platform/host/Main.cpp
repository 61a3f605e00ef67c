// The program on Linux: runs the desktop host's wWinMain on the first thread, with
// the WebView2 stand-in's scripted editor page in its document views. SIGINT and
// SIGTERM close the shown windows as a user would; the last one to go stops the
// server, which ends the process with status 0.

#include <csignal>
#include <exception>
#include <thread>

#include <pthread.h>

#include "common/ProcUtil.hpp"
#include "common/Process.hpp"
#include "common/ShutdownFlags.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/WinMain.hpp"
#include "platform/win32/Window.hpp"
#include "platform/processenv/ProcessEnvironment.hpp"
#include "platform/win32/webview2/ScriptedEditorPage.hpp"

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

/// Waits for the signals that every other thread blocks, outside any signal handler.
void waitForShutdownSignal()
{
    ProcUtil::setThreadName("signals");
    const sigset_t signals = shutdownSignals();
    for (;;)
    {
        int signal = 0;
        if (sigwait(&signals, &signal) == 0)
            closeShownWindows();
    }
}
} // namespace

int main(int argc, char** argv)
{
    // Every variable the program writes is in the table before a thread can read it; from here
    // on a write only changes a value.
    setProgramEnvironment();
    Platform::ProcessEnvironment::endStartUp();
    // An exception nothing caught ends the program as an abort does, its browsers gone first.
    std::set_terminate([] { Util::abortProcess(); });
    // Blocked before any thread starts, so that every thread inherits it.
    const sigset_t signals = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(waitForShutdownSignal).detach();
    Platform::setPageBackEnd(Platform::scriptedPageBackEnd(Platform::scriptedPageSettingsFromEnvironment()));
    return Platform::runWinMain(argc, argv, wWinMain);
}
