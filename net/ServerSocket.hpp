#pragma once
// ServerSocket: the listening end of an in-process server. Lives in a poll;
// each pending connection becomes a socket object made by its factory and is
// inserted into the client poll. Used by the thread of the poll holding it.

#include <memory>
#include <ostream>

#include "net/Socket.hpp"

class SocketPoll;

/// Makes the socket object, handler attached, for an accepted descriptor.
class SocketFactory
{
public:
    virtual std::shared_ptr<Socket> create(int fd, Socket::Type type) = 0;

protected:
    ~SocketFactory() = default;
};

class ServerSocket : public Socket
{
public:
    ServerSocket(Socket::Type type, TimePoint creationTime, SocketPoll& clientPoll,
                 std::shared_ptr<SocketFactory> socketFactory);
    ~ServerSocket() override;

    /// Nothing to bind for an in-process descriptor.
    bool bind(int addressType, int port);
    bool listen(int backlog);
    /// Takes one pending connection; empty when none or the factory failed.
    std::shared_ptr<Socket> accept();

    int getPollEvents(TimePoint now, int64_t& timeoutMaxMicroS) override;
    void handlePoll(SocketDisposition& disposition, TimePoint now, int events) override;
    void dumpState(std::ostream& os) override;

private:
    std::shared_ptr<SocketFactory> _sockFactory;
    SocketPoll& _clientPoll;
};
