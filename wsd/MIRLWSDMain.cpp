// The server's run on "app": listening sockets, poll threads, the main loop
// that prunes finished brokers, and the ordered shutdown that ends the process.

#include "wsd/MIRLWSD.hpp"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "common/Anonymizer.hpp"
#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "common/Process.hpp"
#include "common/ShutdownFlags.hpp"
#include "kit/Kit.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/JailRoots.hpp"
#include "wsd/MIRLWSDServer.hpp"
#include "wsd/PrisonPoll.hpp"
#include "wsd/Process.hpp"
#include "wsd/TraceFile.hpp"

namespace
{
/// The main loop's longest sleep between two prunings.
constexpr int64_t MainLoopTimeoutMicroS = 256'000'000;
/// Shutdown waits for the documents at most this many passes of DocumentWaitPass.
constexpr int DocumentWaitPasses = 150;
constexpr std::chrono::milliseconds DocumentWaitPass{200};

// Guards TraceEventFile; held with no other lock. Only the file is written under it.
std::mutex TraceEventMutex;
std::FILE* TraceEventFile = nullptr;

/// Lets the brokers save and stop on their own threads, pruning the finished ones.
void waitForDocuments()
{
    for (int pass = 0; pass < DocumentWaitPasses; ++pass)
    {
        {
            std::vector<std::shared_ptr<DocumentBroker>> removed;
            std::lock_guard<std::mutex> lock(DocBrokersMutex);
            if (DocBrokers.empty())
                return;
            Log::debug("Waiting for ", DocBrokers.size(), " documents to stop.");
            removed = MIRLWSD::cleanupDocBrokers();
        }
        std::this_thread::sleep_for(DocumentWaitPass);
    }
}

void joinDocBrokers()
{
    // Joined with the registry let go: a broker's thread may still look it up.
    std::map<std::string, std::shared_ptr<DocumentBroker>> brokers;
    {
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        brokers = DocBrokers;
    }
    for (const auto& [docKey, docBroker] : brokers)
    {
        if (docBroker && docBroker->isAlive())
        {
            Log::debug("Joining docBroker [", docKey, "].");
            docBroker->joinThread();
        }
    }
    brokers.clear(); // the removal below logs the references that others hold
    std::vector<std::shared_ptr<DocumentBroker>> removed;
    std::map<std::string, std::shared_ptr<DocumentBroker>> rest;
    {
        std::lock_guard<std::mutex> lock(DocBrokersMutex);
        removed = MIRLWSD::cleanupDocBrokers();
        rest.swap(DocBrokers);
    }
}

/// Spare kits have no process to signal: they are only marked dead. Every
/// other server thread has ended, so no lock is needed.
void markSpareKitsDead()
{
    Log::info("Requesting child processes to terminate.");
    for (const auto& child : MIRLWSD::NewChildren)
        if (child && child->getPid() >= 0)
            child->setPid(-1);
    MIRLWSD::NewChildren.clear();
}

void runMainLoop()
{
    SocketPoll mainWait("main");
    mainWait.useCallerThread();
    while (!ShutdownFlags::getShutdownRequestFlag())
    {
        mainWait.poll(MainLoopTimeoutMicroS);
        MIRLWSD::wakeupPrisonerPoll();
    }
    mainWait.endLoop();
}
} // namespace

int MIRLWSD::main(const std::vector<std::string>& /*args*/)
{
    // A shutdown already requested (the host's last window closed while the server was
    // starting) stands: cleared, nothing would ask again and the process would run on.
    if (ShutdownFlags::getTerminationFlag())
        ShutdownFlags::resetShutdownState();
    try
    {
        innerMain();
    }
    catch (const std::exception& exc)
    {
        std::cerr << "Exception: " << exc.what() << std::endl;
        Log::fatal("Exception: ", exc.what());
        cleanup(70);
        throw;
    }
    catch (...)
    {
        cleanup(70);
        throw;
    }
    return 0;
}

void MIRLWSD::innerMain()
{
    initializeSSL();
    std::shared_ptr<ServerSocket> serverSocket = MIRLWSDServer::findServerPort();
    Server->startPrisoners();
    Anonymizer::mapAnonymized("contents", "contents");
    // The accept poll hands each connection to the web-server poll, which must
    // run by then; the host connects its tabs as soon as it sees the descriptor.
    WebServerPoll->startThread();
    Server->getAcceptPoll().startThread();
    Server->getAcceptPoll().insertNewSocket(serverSocket);
    ClientListenFD = serverSocket->getFD();

    runMainLoop();

    // No alert goes to the clients.
    Log::info("Stopping server socket listening. ShutdownRequestFlag: ", ShutdownFlags::getShutdownRequestFlag(),
              ", TerminationFlag: ", ShutdownFlags::getTerminationFlag());
    Server->getAcceptPoll().joinThread();
    if (WebServerPoll)
        WebServerPoll->joinThread();

    Log::info("Exiting. Cleaning up lingering documents.");
    waitForDocuments();
    InhibitThreadChecks = true;
    joinDocBrokers();

    PrisonerPoll->joinThread();
    PrisonerPoll.reset();
    WebServerPoll.reset();
    markSpareKitsDead();
    flushKitConfig();
    // The trace file is complete only once its writer has gone.
    TraceWriter.reset();
    // What the kits wrote there holds document content.
    JailRoots::removeRun(ChildRoot);

    Log::info("Process [mirlwsd] finished with exit status: ", 0);
    Util::forcedExit(0);
}

int MIRLWSD::cleanup(int returnValue)
{
    try
    {
        Log::info("Process [mirlwsd] finished with exit status: ", returnValue);
        Server.reset();
        PrisonerPoll.reset();
        WebServerPoll.reset();
        JailRoots::removeRun(ChildRoot);
    }
    catch (const std::exception& exc)
    {
        Log::error("Failed to uninitialize: ", exc.what());
        throw;
    }
    return returnValue;
}

void MIRLWSD::initializeSSL() { Log::info("SSL is unavailable in this build."); }

void MIRLWSD::wakeupPrisonerPoll()
{
    if (PrisonerPoll)
        PrisonerPoll->wakeup();
}

void MIRLWSD::writeTraceEventRecording(const char* data, std::size_t nbytes)
{
    std::lock_guard<std::mutex> lock(TraceEventMutex);
    if (TraceEventFile)
        std::fwrite(data, 1, nbytes, TraceEventFile);
}
