#pragma once
// WebSocketHandler: the protocol handler of the system's message connections.
// Over an in-process pair one message is one socket message: it sends each
// payload with one flush and delivers each input record as one message. No
// framing goes over a pair; closing is a socket shutdown. Used on the thread
// of the poll that serves its socket.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/ProtocolHandler.hpp"

class StreamSocket;

/// Close codes of a conversation.
enum class StatusCodes : uint16_t
{
    NORMAL_CLOSE = 1000,
    ENDPOINT_GOING_AWAY = 1001,
    POLICY_VIOLATION = 1008,
    UNEXPECTED_CONDITION = 1011
};

class WebSocketHandler : public ProtocolHandlerInterface
{
public:
    WebSocketHandler(bool isClient, bool isMasking);

    /// Turns a server-side socket into a message connection; request is
    /// either request type of the system and is not read.
    template <typename Request>
    WebSocketHandler(const std::shared_ptr<StreamSocket>& socket, const Request& request)
        : WebSocketHandler(false, false)
    {
        if (!socket)
            throw std::runtime_error("Invalid socket while upgrading to WebSocket.");
        bindSocket(socket);
        upgradeToWebSocket(socket, request, false);
    }

    template <typename Request>
    void upgradeToWebSocket(const std::shared_ptr<StreamSocket>& socket, const Request&, bool)
    {
        upgradeToWebSocket(socket);
    }

    void onConnect(const std::shared_ptr<StreamSocket>& socket) override;
    void enableProcessInput(bool enable = true) override;
    bool processInputEnabled() const override;
    void handleIncomingMessage(SocketDisposition& disposition) override;
    int getPollEvents(Socket::TimePoint now, int64_t& timeoutMaxMicroS) override;
    bool checkTimeout(Socket::TimePoint now) override;
    void performWrites(std::size_t capacity) override;
    void onDisconnect() override;
    int sendTextMessage(const char* data, std::size_t length, bool flush = false) const override;
    int sendBinaryMessage(const char* data, std::size_t length, bool flush = false) const override;
    void shutdown(bool goingAway = false, const std::string& statusMessage = std::string()) override;
    void getIOStats(uint64_t& sent, uint64_t& recv) override;
    void dumpState(std::ostream& os, const std::string& indent) const override;

    /// One received message; by default handed to the message handler.
    virtual void handleMessage(const std::vector<char>& data);

    /// Writes data as one message at once; the output size after the append,
    /// 0 on a closed socket, -1 without socket or data.
    int sendFrame(const std::shared_ptr<StreamSocket>& socket, const char* data, uint64_t length,
                  unsigned char frameKind, bool flush = true) const;
    void shutdown(StatusCodes statusCode, const std::string& statusMessage, bool hardShutdown);
    void shutdownImpl(const std::shared_ptr<StreamSocket>& socket, StatusCodes statusCode,
                      const std::string& statusMessage, bool hardShutdown);
    void sendCloseFrame(StatusCodes statusCode, const std::string& statusMessage) const;
    /// Writes out what the socket still holds unsent; nothing without an open socket.
    void flushOutgoing() const;
    /// Delivers the record at the front of the input; false when there is none.
    bool handleTCPStream(const std::shared_ptr<StreamSocket>& socket);

    bool isClient() const { return _isClient; }

protected:
    std::weak_ptr<StreamSocket> _socket;

private:
    void bindSocket(const std::shared_ptr<StreamSocket>& socket);
    void upgradeToWebSocket(const std::shared_ptr<StreamSocket>& socket);

    std::vector<char> _payload;
    const bool _isClient;
    const bool _isMasking;
    std::string _key;
};
