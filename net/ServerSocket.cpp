/*
 * Turns read readiness on a listening descriptor into served client sockets. handlePoll accepts a
 * connection, the factory wraps the descriptor in a socket object, and the client poll receives
 * it; a failed accept or factory call ends that round without an insertion.
 */
#include "net/ServerSocket.hpp"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/ErrnoText.hpp"
#include "common/Log.hpp"
#include "net/FakeSocket.hpp"
#include "net/SocketPoll.hpp"

ServerSocket::ServerSocket(Socket::Type type, TimePoint creationTime, SocketPoll& clientPoll,
                           std::shared_ptr<SocketFactory> socketFactory)
    : Socket(fakeSocketSocket(), type, creationTime)
    , _sockFactory(std::move(socketFactory))
    , _clientPoll(clientPoll)
{
}

ServerSocket::~ServerSocket()
{
    _sockFactory.reset();
}

bool ServerSocket::bind(int, int)
{
    return true;
}

bool ServerSocket::listen(int)
{
    if (fakeSocketListen(getFD()) == 0)
    {
        Log::trace(prefix(), "Listening");
        return true;
    }
    // Saved at once, since the logging calls below may overwrite errno.
    const int error = errno;
    Log::error(prefix(), "Failed to listen", " (", Util::errnoText(error), ")");
    return false;
}

std::shared_ptr<Socket> ServerSocket::accept()
{
    const int fd = fakeSocketAccept4(getFD());
    if (fd < 0)
        return nullptr;
    Log::trace(prefix(), "Accepted socket #", fd, ", creating socket object.");
    try
    {
        // Client sockets are created as Unix type whatever type the listening socket was given.
        return _sockFactory->create(fd, Socket::Type::Unix);
    }
    catch (const std::exception& exc)
    {
        Log::error(prefix(), "Failed to create client socket #", fd, ". Error: ", exc.what());
        // The peer would otherwise wait on a descriptor nobody serves.
        fakeSocketClose(fd);
        return nullptr;
    }
}

int ServerSocket::getPollEvents(TimePoint, int64_t&)
{
    // Interest is the same in every round, and the timeout is left as the caller set it.
    return FakePoll::In;
}

void ServerSocket::handlePoll(SocketDisposition&, TimePoint, int events)
{
    if (!(events & FakePoll::In))
        return;
    // One connection is taken per call; others stay pending for later rounds.
    std::shared_ptr<Socket> socket = accept();
    if (!socket)
        return;
    std::ostringstream description;
    socket->describe(description);
    Log::trace(prefix(), "Accepted client #", socket->getFD(), ", ", description.str());
    // Comes last because the move gives the pointer away, and the trace above still needs it.
    _clientPoll.insertNewSocket(std::move(socket));
}

void ServerSocket::dumpState(std::ostream& os)
{
    os << '\t' << getFD() << "\t<accept>\n";
}
