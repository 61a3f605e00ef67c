// The program on Linux: runs the desktop host's wWinMain on the first thread, with a
// page player in place of each document page until the host shows its own. SIGINT
// and SIGTERM close the host's windows as a user would; the last one to go stops
// the server, which ends the process with status 0.

#include <csignal>
#include <map>
#include <memory>
#include <thread>

#include <pthread.h>

#include "common/ProcUtil.hpp"
#include "common/ShutdownFlags.hpp"
#include "platform/host/PagePlayer.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/WinMain.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/DocumentViews.hpp"
#include "windows/nimb/NIMB.hpp"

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

/// Asks every host window to close; without any, the server stops directly.
void closeHostWindows()
{
    bool posted = false;
    for (const Platform::HWND hwnd : Platform::liveWindows())
        if (Platform::getClassName(hwnd) == u"NIMB")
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
            closeHostWindows();
    }
}

/// The players of the open tabs, by view id; "main" only.
std::map<int, std::unique_ptr<PagePlayer>> Players;

void installPagePlayers()
{
    DocumentViewPlaceholder placeholder;
    placeholder.open = [](int viewId, int fd, const std::string& url, unsigned appDocId) {
        auto player = std::make_unique<PagePlayer>(fd, url, appDocId);
        player->start();
        Players[viewId] = std::move(player);
    };
    placeholder.close = [](int viewId) { Players.erase(viewId); };
    setDocumentViewPlaceholder(std::move(placeholder));
}
} // namespace

int main(int argc, char** argv)
{
    // Blocked before any thread starts, so that every thread inherits it.
    const sigset_t signals = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread(waitForShutdownSignal).detach();
    installPagePlayers();
    return Platform::runWinMain(argc, argv, wWinMain);
}
