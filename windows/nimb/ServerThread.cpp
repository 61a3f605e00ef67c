#include "windows/nimb/ServerThread.hpp"

#include <cstdlib>
#include <vector>

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/Process.hpp"
#include "common/ShutdownFlags.hpp"
#include "common/Util.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Shell.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "wsd/MIRLWSD.hpp"

std::thread gServerThread;
MIRLWSD* gServer = nullptr;

namespace
{
std::function<void()> ServerThreadBody;

void runServer()
{
    // Its shutdown normally ends the process inside this run.
    gServer = new MIRLWSD();
    gServer->run(std::vector<std::string>{ "mobile" });
    delete gServer;
    gServer = nullptr;
    Log::trace("MIRLWSD completed");
}
} // namespace

void serverThreadMain()
{
    ProcUtil::setThreadName("app");
    if (ServerThreadBody)
        ServerThreadBody();
    else
        runServer();
}

void startServerThread()
{
    // std::thread throws when it cannot start; uncaught here, that ends the process.
    gServerThread = std::thread(serverThreadMain);
}

void setServerThreadBody(std::function<void()> body) { ServerThreadBody = std::move(body); }

void stopServerAndWait()
{
    ShutdownFlags::requestShutdown();
    if (gServerThread.joinable() && gServerThread.get_id() != std::this_thread::get_id())
        Platform::joinThread(gServerThread);
    // Only reached when the server returned instead of ending the process.
    Platform::postQuitMessage(0);
}

void fatalError(const std::string& message)
{
    Platform::messageBox(hiddenOwnerWindow(), Util::utf8ToWide(message).c_str(), u"ERROR", Platform::MB_OK);
    Util::abortProcess();
}
