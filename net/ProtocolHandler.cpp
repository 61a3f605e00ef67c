/*
 * Keeps a protocol handler tied to one thread and undoes the mutual references between it and its
 * message handler.
 */
#include "net/ProtocolHandler.hpp"

#include <sstream>

ProtocolHandlerInterface::ProtocolHandlerInterface()
    : _owner(ProcUtil::getThreadId())
{
}

void ProtocolHandlerInterface::dispose()
{
    assertCorrectThread();
    _msgHandler.reset();
}

void ProtocolHandlerInterface::setMessageHandler(const std::shared_ptr<MessageHandlerInterface>& handler)
{
    assertCorrectThread();
    _msgHandler = handler;
}

void ProtocolHandlerInterface::setThreadOwner(ProcUtil::ThreadId owner, const Log::SourceLocationGetter& caller)
{
    const ProcUtil::ThreadId old = getThreadOwner();
    if (owner == old)
        return;
    Log::logFrom(Log::Level::Trace, caller, FdPrefix{_fdSocket},
                 "Thread affinity of ProtocolHandlerInterface set to ", owner, " (was ", old, ")");
    // Only the stored id changes; from here on assertCorrectThread measures callers against the
    // new owner.
    _owner = owner;
}

void ProtocolHandlerInterface::resetThreadOwner(const Log::SourceLocationGetter& caller)
{
    // Owner 0 means the handler is between threads, so a second reset returns without logging.
    const ProcUtil::ThreadId old = getThreadOwner();
    if (old == 0)
        return;
    Log::logFrom(Log::Level::Trace, caller, FdPrefix{_fdSocket},
                 "Resetting thread affinity of ProtocolHandlerInterface while in transit (was ", old, ")");
    _owner = 0;
}

void ProtocolHandlerInterface::logPrefix(std::ostream& os) const
{
    os << FdPrefix{_fdSocket};
}

std::string ProtocolHandlerInterface::getLogPrefix() const
{
    std::ostringstream os;
    logPrefix(os);
    return os.str();
}

void ProtocolHandlerInterface::assertCorrectThread(const Log::SourceLocationGetter& caller) const
{
    ProcUtil::assertCorrectThread(getThreadOwner(), caller);
}

void MessageHandlerInterface::dispose()
{
    // The protocol handler lets go of this object first, then this side drops its own reference.
    // The base dispose checks the thread, so call this on the protocol handler's owner thread.
    if (_protocol)
        _protocol->dispose();
    _protocol.reset();
}
