#pragma once
// Test helper: a client connection that keeps every message that reaches it;
// "<shutdown>" marks the connection's shutdown.

#include <mutex>
#include <string>
#include <vector>

#include "net/ProtocolHandler.hpp"
#include "net/StreamSocket.hpp"

/// A client connection that keeps what reaches it.
class Recorder final : public SimpleSocketHandler
{
public:
    void onConnect(const std::shared_ptr<StreamSocket>&) override {}
    void handleIncomingMessage(SocketDisposition&) override {}
    int getPollEvents(Socket::TimePoint, int64_t&) override { return 0; }
    void onDisconnect() override {}
    int sendTextMessage(const char* data, std::size_t length, bool = false) const override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _sent.emplace_back(data, length);
        return static_cast<int>(length);
    }
    int sendBinaryMessage(const char* data, std::size_t length, bool flush = false) const override
    {
        return sendTextMessage(data, length, flush);
    }
    void shutdown(bool, const std::string& reason) override { sendTextMessage("<shutdown>", 10); (void)reason; }

    std::vector<std::string> sent() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sent;
    }

private:
    mutable std::mutex _mutex;
    mutable std::vector<std::string> _sent;
};
