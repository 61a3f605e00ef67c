#pragma once
// The two sides of a conversation over a stream socket. A protocol handler
// interprets what its socket carries and belongs to the thread of the poll
// that serves that socket; a message handler (a session) owns the
// conversation, receives whole messages and has outgoing ones queued. Each
// holds the other by shared pointer while the conversation lasts; dispose on
// either side breaks the cycle.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "net/Socket.hpp"

class MessageHandlerInterface;
class StreamSocket;

class ProtocolHandlerInterface : public std::enable_shared_from_this<ProtocolHandlerInterface>
{
public:
    ProtocolHandlerInterface();
    virtual ~ProtocolHandlerInterface() = default;

    ProtocolHandlerInterface(const ProtocolHandlerInterface&) = delete;
    ProtocolHandlerInterface& operator=(const ProtocolHandlerInterface&) = delete;

    /// The socket takes this handler on (called by StreamSocket::setHandler).
    virtual void onConnect(const std::shared_ptr<StreamSocket>& socket) = 0;
    virtual void enableProcessInput(bool /*enable*/ = true) {}
    virtual bool processInputEnabled() const { return true; }
    /// Consumes what it can of the socket's input buffer.
    virtual void handleIncomingMessage(SocketDisposition& disposition) = 0;
    virtual int getPollEvents(Socket::TimePoint now, int64_t& timeoutMaxMicroS) = 0;
    virtual bool checkTimeout(Socket::TimePoint /*now*/) { return false; }
    /// Appends queued output (up to capacity bytes) to the socket's output buffer.
    virtual void performWrites(std::size_t capacity) = 0;
    /// The connection is gone; called once per socket.
    virtual void onDisconnect() = 0;
    /// Drops the message handler reference.
    virtual void dispose();
    virtual int sendTextMessage(const char* data, std::size_t length, bool flush = false) const = 0;
    virtual int sendBinaryMessage(const char* data, std::size_t length, bool flush = false) const = 0;
    virtual void shutdown(bool goingAway = false, const std::string& statusMessage = std::string()) = 0;
    virtual void getIOStats(uint64_t& sent, uint64_t& recv) = 0;
    virtual void dumpState(std::ostream& os, const std::string& indent) const { os << indent; }

    void setMessageHandler(const std::shared_ptr<MessageHandlerInterface>& handler);
    const std::shared_ptr<MessageHandlerInterface>& getMessageHandler() const { return _msgHandler; }

    void setThreadOwner(ProcUtil::ThreadId owner,
                        const Log::SourceLocationGetter& caller = std::source_location::current());
    void resetThreadOwner(const Log::SourceLocationGetter& caller = std::source_location::current());
    ProcUtil::ThreadId getThreadOwner() const { return _owner.load(std::memory_order_relaxed); }

    /// "#fd: ", the start of every line about this handler.
    void logPrefix(std::ostream& os) const;
    std::string getLogPrefix() const;

protected:
    /// Checks the caller runs on the owner thread unless checks are suspended.
    void assertCorrectThread(const Log::SourceLocationGetter& caller = std::source_location::current()) const;

    std::shared_ptr<MessageHandlerInterface> _msgHandler;
    int _fdSocket = -1;

private:
    std::atomic<ProcUtil::ThreadId> _owner;
};

/// The owner of a conversation; the base of every session.
class MessageHandlerInterface : public std::enable_shared_from_this<MessageHandlerInterface>
{
public:
    explicit MessageHandlerInterface(std::shared_ptr<ProtocolHandlerInterface> protocol)
        : _protocol(std::move(protocol))
    {
    }
    virtual ~MessageHandlerInterface() = default;

    MessageHandlerInterface(const MessageHandlerInterface&) = delete;
    MessageHandlerInterface& operator=(const MessageHandlerInterface&) = delete;

    /// Breaks the mutual references with the protocol handler.
    virtual void dispose();
    virtual bool hasQueuedMessages() const = 0;
    virtual void writeQueuedMessages(std::size_t capacity) = 0;
    virtual void handleMessage(const std::vector<char>& data) = 0;
    virtual void onDisconnect() = 0;
    virtual void dumpState(std::ostream& os) = 0;

    const std::shared_ptr<ProtocolHandlerInterface>& getProtocol() const { return _protocol; }

protected:
    std::shared_ptr<ProtocolHandlerInterface> _protocol;
};

/// A protocol handler that reads its socket's input itself and sends nothing
/// through the message calls.
class SimpleSocketHandler : public ProtocolHandlerInterface
{
public:
    int sendTextMessage(const char*, std::size_t, bool = false) const override { return 0; }
    int sendBinaryMessage(const char*, std::size_t, bool = false) const override { return 0; }
    void performWrites(std::size_t) override {}
    void shutdown(bool = false, const std::string& = std::string()) override {}
    void getIOStats(uint64_t&, uint64_t&) override {}
};
