// The program until the desktop host exists: a stand-in host that gives the
// kit its services, runs the document server on "app" and opens one tab per
// file argument. SIGINT and SIGTERM ask the server to shut down; the server
// then ends the process with status 0.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

#include "common/ProcUtil.hpp"
#include "common/Process.hpp"
#include "common/ShutdownFlags.hpp"
#include "kit/Kit.hpp"
#include "platform/host/Tab.hpp"
#include "wsd/MIRLWSD.hpp"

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

/// Waits for the signals that every other thread blocks, outside any signal handler.
void waitForShutdownSignal()
{
    ProcUtil::setThreadName("signals");
    const sigset_t signals = shutdownSignals();
    for (;;)
    {
        int signal = 0;
        if (sigwait(&signals, &signal) == 0)
            ShutdownFlags::requestShutdown();
    }
}

/// The user's private data folder of the program (mode 0700).
std::string dataFolder()
{
    namespace fs = std::filesystem;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    const fs::path base = xdg && *xdg ? fs::path(xdg)
                          : home && *home ? fs::path(home) / ".local" / "share"
                                          : fs::temp_directory_path();
    const fs::path folder = base / "tarnwick";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder.string();
}

/// The stand-in has no clipboard to hand over at the forced exit; the run's jail goes instead.
void removeJailRoot()
{
    std::error_code ec;
    std::filesystem::remove_all(MIRLWSD::ChildRoot, ec);
}

int runServer()
{
    ProcUtil::setThreadName("app");
    MIRLWSD server;
    return server.run(std::vector<std::string>{"mobile"});
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "Usage: %s <file>...\n", argv[0]);
        return 2;
    }
    // Blocked before any thread starts, so that every thread inherits it.
    const sigset_t signals = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    KitHostServices services;
    services.installationFolder = OFFICECORE_FOLDER;
    services.dataFolderPath = dataFolder();
    setKitHostServices(services);
    Util::setClipboardRenderHook(removeJailRoot);

    std::thread(waitForShutdownSignal).detach();
    int status = 0;
    std::thread app([&status] { status = runServer(); });

    std::vector<std::unique_ptr<Tab>> tabs;
    for (int i = 1; i < argc; ++i)
    {
        tabs.push_back(std::make_unique<Tab>(argv[i], static_cast<uint32_t>(i)));
        tabs.back()->start();
    }

    // A normal shutdown ends the process inside the server's run.
    app.join();
    std::fprintf(stderr, "The server stopped with status %d\n", status);
    Util::forcedExit(status != 0 ? status : 1);
}
