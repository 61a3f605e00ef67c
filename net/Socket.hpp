#pragma once
// Socket: the abstract base of every socket object. It owns one in-process
// descriptor and is used only by its owner thread, which is the thread of the
// poll that holds it (0 while it moves between polls). Polls hold sockets by
// shared pointer and drive them through the virtual operations.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"

class SocketDisposition;

namespace net
{
/// The net layer's fixed limits.
struct DefaultValues
{
    int64_t inactivityTimeout = 3'600'000'000; // microseconds
    uint64_t maxExtConnections = 200'000;
    int64_t pongTimeout = 60'000'000; // microseconds
    uint64_t maxBufferedBytes = 104'857'600;
    int64_t maxBufferedTime = 120'000; // milliseconds
};
inline constexpr DefaultValues Defaults{};
} // namespace net

/// Streams as "#fd: ", the start of every log line about a socket or handler.
struct FdPrefix
{
    int fd;
};
inline std::ostream& operator<<(std::ostream& os, FdPrefix prefix)
{
    return os << '#' << prefix.fd << ": ";
}

class Socket
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    enum class Type : uint8_t
    {
        IPv4 = 0,
        IPv6 = 1,
        All = 2,
        Unix = 3
    };
    static const char* typeName(Type type);

    Socket(int fd, Type type, TimePoint creationTime = std::chrono::steady_clock::now());
    virtual ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    virtual void describe(std::ostream& os) const;
    /// The events to poll for; may lower the timeout (microseconds).
    virtual int getPollEvents(TimePoint now, int64_t& timeoutMaxMicroS) = 0;
    virtual void handlePoll(SocketDisposition& disposition, TimePoint now, int events) = 0;
    virtual bool hasPendingData() const { return false; }
    virtual uint64_t getBufferedBytes() const { return 0; }
    virtual void dumpState(std::ostream&) {}
    virtual void ignoreInput();
    virtual void setThreadOwner(ProcUtil::ThreadId owner,
                                const Log::SourceLocationGetter& caller = std::source_location::current());
    virtual void resetThreadOwner(const Log::SourceLocationGetter& caller = std::source_location::current());

    /// "#fd: ", the start of every line about this socket.
    void logPrefix(std::ostream& os) const;
    FdPrefix prefix() const { return FdPrefix{_fd}; }
    /// The base description, whatever the derived class.
    std::string toString() const;

    /// Closes the descriptor once; it becomes its negation (-1 for 0).
    void closeFD();
    /// Marks the socket closed and shuts its end down, once.
    void syncShutdown();

    int getFD() const { return _fd; }
    Type getType() const { return _type; }
    bool isClosed() const { return _closed; }
    ProcUtil::ThreadId getThreadOwner() const { return _owner.load(std::memory_order_relaxed); }
    TimePoint getCreationTime() const { return _creationTime; }
    TimePoint getLastSeenTime() const { return _lastSeenTime; }
    uint64_t bytesSent() const { return _bytesSent; }
    uint64_t bytesRcvd() const { return _bytesRcvd; }
    bool isIgnoringInput() const { return _ignoreInput; }
    const std::string& peerAddress() const { return _peerAddress; }
    int peerPort() const { return _peerPort; }

protected:
    void setClosed() { _closed = true; }
    void setLastSeenTime(TimePoint time) { _lastSeenTime = time; }
    void addBytesSent(uint64_t count) { _bytesSent += count; }
    void addBytesRcvd(uint64_t count) { _bytesRcvd += count; }
    /// Checks the caller runs on the owner thread unless checks are suspended.
    void assertCorrectThread(const Log::SourceLocationGetter& caller = std::source_location::current()) const;

private:
    void init();

    std::string _peerAddress;
    const TimePoint _creationTime;
    TimePoint _lastSeenTime;
    uint64_t _bytesSent = 0;
    uint64_t _bytesRcvd = 0;
    std::atomic<ProcUtil::ThreadId> _owner{0};
    int _peerPort = 0;
    int _fd;
    Type _type;
    bool _closed;
    bool _ignoreInput = false;
};

inline std::ostream& operator<<(std::ostream& os, const Socket& socket)
{
    socket.describe(os);
    return os;
}
