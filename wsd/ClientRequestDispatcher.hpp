#pragma once
// ClientRequestDispatcher: the first handler of a client connection. It takes
// the handshake record, upgrades the connection to messages and hands the
// request to a RequestVettingStation, which moves the socket to the document's
// broker. Made on the accept poll's thread; used on the web-server poll's.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "net/ProtocolHandler.hpp"
#include "net/ServerSocket.hpp"

class RequestDetails;
class RequestVettingStation;
class StreamSocket;

/// Makes the socket of an accepted client connection, with a new dispatcher.
class PlainSocketFactory final : public SocketFactory
{
public:
    std::shared_ptr<Socket> create(int fd, Socket::Type type) override;
};

class ClientRequestDispatcher final : public SimpleSocketHandler
{
public:
    ClientRequestDispatcher() = default;
    ~ClientRequestDispatcher() override;

    /// The connection id of a counter value: lower-case hex, at least 3 digits.
    static std::string makeConnectionId(uint64_t value);

    void onConnect(const std::shared_ptr<StreamSocket>& socket) override;
    void handleIncomingMessage(SocketDisposition& disposition) override;
    int getPollEvents(Socket::TimePoint now, int64_t& timeoutMaxMicroS) override;
    void onDisconnect() override;

    /// Returns false after a hand-off, true after the client was refused. An
    /// in-process upgrade has no HTTP request to read.
    bool handleClientWsUpgrade(const RequestDetails& requestDetails,
                               SocketDisposition& disposition, const std::shared_ptr<StreamSocket>& socket,
                               uint32_t appDocId, const std::string& originalUrl);

private:
    void handleHandshake(const std::string& record, SocketDisposition& disposition,
                         const std::shared_ptr<StreamSocket>& socket);

    std::weak_ptr<StreamSocket> _socket;
    std::string _id;
    std::shared_ptr<RequestVettingStation> _rvs;
    /// Set once the handshake was taken: later records wait for the session.
    bool _handshakeDone = false;
};
