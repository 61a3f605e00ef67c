/*
 * Opens the two listening sockets, one for clients on a fixed port and one of Unix type for the
 * kits, and ties each to the poll that serves its connections. Both polls must exist before their
 * socket is made, because the socket keeps to the poll it is given. A socket that cannot listen
 * ends the run with an exception.
 */
#include "wsd/MIRLWSDServer.hpp"

#include <chrono>
#include <stdexcept>

#include "common/Log.hpp"
#include "wsd/ClientRequestDispatcher.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/PrisonPoll.hpp"
#include "wsd/Process.hpp"

namespace
{
constexpr int ListenBacklog = 64;
constexpr int ClientPort = 9980;

// Turns the null of getServerSocket into an exception, so callers can use the result unchecked.
std::shared_ptr<ServerSocket> requireListening(std::shared_ptr<ServerSocket> socket, const char* kind)
{
    if (!socket)
        throw std::runtime_error(std::string("Failed to listen to ") + kind + " connections");
    return socket;
}
} // namespace

// The accept poll is joined first: it hands connections to the web-server poll, which must not end
// before it.
MIRLWSDServer::~MIRLWSDServer()
{
    _acceptPoll.joinThread();
    if (MIRLWSD::WebServerPoll)
        MIRLWSD::WebServerPoll->joinThread();
}

std::shared_ptr<ServerSocket> MIRLWSDServer::getServerSocket(Socket::Type type, int port, int kind,
                                                             Socket::TimePoint creationTime, SocketPoll& clientPoll,
                                                             std::shared_ptr<SocketFactory> factory)
{
    auto socket = std::make_shared<ServerSocket>(type, creationTime, clientPoll, std::move(factory));
    if (!socket->bind(kind, port) || !socket->listen(ListenBacklog))
        return nullptr;
    return socket;
}

std::shared_ptr<ServerSocket> MIRLWSDServer::findServerPort()
{
    auto socket = requireListening(getServerSocket(Socket::Type::All, ClientPort, 0, std::chrono::steady_clock::now(),
                                                   *MIRLWSD::WebServerPoll, std::make_shared<PlainSocketFactory>()),
                                   "client");
    Log::info("Listening to client connections on #", socket->getFD());
    return socket;
}

std::shared_ptr<ServerSocket> MIRLWSDServer::findPrisonerServerPort()
{
    auto socket = requireListening(getServerSocket(Socket::Type::Unix, 0, 0, std::chrono::steady_clock::now(),
                                                   *MIRLWSD::PrisonerPoll, std::make_shared<PrisonerSocketFactory>()),
                                   "prisoner");
    // Stored before startPrisoners passes the socket to the poll, so the descriptor is known
    // before any kit is accepted.
    MIRLWSD::PrisonerListenFD = socket->getFD();
    Log::info("Listening to prisoner connections on #", MIRLWSD::PrisonerListenFD.load());
    return socket;
}

void MIRLWSDServer::startPrisoners()
{
    MIRLWSD::PrisonerPoll->startThread();
    MIRLWSD::PrisonerPoll->insertNewSocket(findPrisonerServerPort());
}
