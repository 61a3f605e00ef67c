/*
 * Carries out a handler's decision about its socket after the poll's pass has handled it. Only a
 * transfer needs work here, since the pass itself drops a socket that closes or leaves.
 */
#include "net/SocketDisposition.hpp"

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "net/Socket.hpp"
#include "net/SocketPoll.hpp"

const char* SocketDisposition::typeName(Type type)
{
    switch (type)
    {
        case Type::CONTINUE:
            return "Type::CONTINUE";
        case Type::CLOSED:
            return "Type::CLOSED";
        case Type::TRANSFER:
            return "Type::TRANSFER";
    }
    return "Type::?";
}

bool SocketDisposition::execute()
{
    if (!_socket)
        return true;
    // Read now because the socket is moved into the callback before the last log line.
    const int fd = _socket->getFD();
    if (_disposition != Type::CONTINUE)
        Log::trace("Executing SocketDisposition of #", fd, ": ", typeName(_disposition));
    ProcUtil::assertCorrectThread(_socket->getThreadOwner());
    // A hand-over without a move function still inserts the socket.
    if (_disposition != Type::TRANSFER || !_toPoll)
        return true;

    // Cleared before queueing, as the target may take ownership at once.
    _socket->resetThreadOwner();
    SocketPoll* toPoll = _toPoll;
    // A dead poll with a nonzero counter has a finished, unjoined thread and is not restarted.
    if (!toPoll->isAlive() && toPoll->_threadStarted == 0)
    {
        Log::debug("Starting target poll thread [", toPoll->name(), "] while moving socket #", fd);
        toPoll->startThread();
    }
    const bool added = toPoll->addCallback(
        [toPoll, socket = std::move(_socket), move = std::move(_socketMove)]
        {
            // This only queues the socket, so move runs before its first poll there.
            toPoll->insertNewSocket(socket);
            if (move)
                move(socket);
        });
    if (!added)
        Log::warn("Failed to transfer socket #", fd, " to poll [", toPoll->name(), "] as the poll isn't alive");
    _toPoll = nullptr;
    return added;
}
