// The program until the desktop host exists: a stand-in host that gives the
// kit its services, runs the document server on "app" and opens one tab per
// file argument. A line "close N" on standard input closes tab N, as closing
// its window would. SIGINT and SIGTERM ask the server to shut down; the server
// then ends the process with status 0 once every tab has printed its end.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>

#include "common/DataFolder.hpp"
#include "common/DesktopUserName.hpp"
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

/// How long the process end waits for the tabs to print what the server sent last.
constexpr std::chrono::seconds TabEndWait{5};

/// At the forced exit: the tabs print their last lines; the stand-in has no
/// clipboard to hand over, so the run's jail goes instead.
void beforeExit()
{
    Tab::waitUntilAllEnded(TabEndWait);
    std::error_code ec;
    std::filesystem::remove_all(MIRLWSD::ChildRoot, ec);
}

/// Reads "close N" lines until standard input ends; other lines are ignored.
void readTabCommands(const std::vector<std::unique_ptr<Tab>>& tabs)
{
    ProcUtil::setThreadName("commands");
    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream words(line);
        std::string command;
        std::size_t number = 0;
        if (words >> command >> number && command == "close" && number >= 1 && number <= tabs.size())
            tabs[number - 1]->close();
    }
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
    setDataFolderPath(Poco::Path::forDirectory(services.dataFolderPath));
    initializeDesktopUserName();
    Util::setClipboardRenderHook(beforeExit);

    std::thread(waitForShutdownSignal).detach();
    int status = 0;
    std::thread app([&status] { status = runServer(); });

    std::vector<std::unique_ptr<Tab>> tabs;
    for (int i = 1; i < argc; ++i)
    {
        tabs.push_back(std::make_unique<Tab>(argv[i], static_cast<uint32_t>(i)));
        tabs.back()->start();
    }
    // The tabs live until the process ends.
    std::thread(readTabCommands, std::cref(tabs)).detach();

    // A normal shutdown ends the process inside the server's run.
    app.join();
    std::fprintf(stderr, "The server stopped with status %d\n", status);
    Util::forcedExit(status != 0 ? status : 1);
}
