/*
 * Keeps a socket's descriptor, closed state and owner thread consistent for the classes built on
 * it. Construction ties the socket to the creating thread, and the owner setters move that tie as
 * it passes between polls. Shutdown and close are separate steps: syncShutdown leaves the
 * descriptor open, and closeFD, run at the latest by the destructor, gives it back.
 */
#include "net/Socket.hpp"

#include <sstream>

#include "net/FakeSocket.hpp"

const char* Socket::typeName(Type type)
{
    switch (type)
    {
        case Type::IPv4:
            return "IPv4";
        case Type::IPv6:
            return "IPv6";
        case Type::All:
            return "All";
        case Type::Unix:
            return "Unix";
    }
    return "Unknown";
}

Socket::Socket(int fd, Type type, TimePoint creationTime)
    : _creationTime(creationTime)
    , _lastSeenTime(creationTime)
    , _fd(fd)
    , _type(type)
    , _closed(fd < 0)
{
    init();
}

Socket::~Socket()
{
    Log::trace(prefix(), "Socket dtor");
    closeFD();
}

void Socket::init()
{
    _ignoreInput = false;
    // The creating thread stays owner until insertNewSocket clears this and the poll's
    // handleQueued sets its own thread.
    _owner = ProcUtil::getThreadId();
    Log::debug(prefix(), "Created socket #", _fd, ". Thread affinity set to ", getThreadOwner());
}

void Socket::logPrefix(std::ostream& os) const
{
    os << prefix();
}

void Socket::describe(std::ostream& os) const
{
    os << "Socket[#" << _fd << ", " << typeName(_type) << " @ " << _peerAddress << ':' << _peerPort << ']';
}

std::string Socket::toString() const
{
    std::ostringstream os;
    // The qualified call skips virtual dispatch, so closeFD logs the same text from the
    // destructor, when the derived part is gone.
    Socket::describe(os);
    return os.str();
}

void Socket::closeFD()
{
    if (_fd < 0)
        return;
    fakeSocketClose(_fd);
    Log::debug(prefix(), "Closed socket ", toString());
    // Negative stops a second close and makes the poll's pass drop the socket, while logs keep the
    // number: 7 becomes -7.
    _fd = _fd == 0 ? -1 : -_fd;
}

void Socket::syncShutdown()
{
    std::ostringstream description;
    describe(description);
    Log::trace(prefix(), "Socket shutdown RDWR. ", description.str());
    // Already true from construction for a negative descriptor.
    if (_closed)
        return;
    _closed = true;
    fakeSocketShutdown(_fd);
}

void Socket::ignoreInput()
{
    Log::trace(prefix(), "Ignore further input on socket");
    _ignoreInput = true;
}

void Socket::setThreadOwner(ProcUtil::ThreadId owner, const Log::SourceLocationGetter& caller)
{
    const ProcUtil::ThreadId old = getThreadOwner();
    if (owner == old)
        return;
    Log::logFrom(Log::Level::Trace, caller, prefix(), "Thread affinity of Socket #", _fd, " set to ", owner,
                 " (was ", old, ")");
    _owner = owner;
}

void Socket::resetThreadOwner(const Log::SourceLocationGetter& caller)
{
    const ProcUtil::ThreadId old = getThreadOwner();
    // A hand-over resets in execute() and again in insertNewSocket; the second call ends here.
    if (old == 0)
        return;
    Log::logFrom(Log::Level::Trace, caller, prefix(), "Resetting thread affinity of Socket #", _fd,
                 " while in transit (was ", old, ")");
    _owner = 0;
}

void Socket::assertCorrectThread(const Log::SourceLocationGetter& caller) const
{
    ProcUtil::assertCorrectThread(getThreadOwner(), caller);
}
