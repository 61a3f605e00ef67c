#pragma once
// Test helper: a client connection that keeps every frame sent to it, for
// sessions whose client is the test; a shutdown shows as "<shutdown>". Any thread.

#include <mutex>
#include <string>
#include <vector>

#include "net/ProtocolHandler.hpp"

class ClientRecorder final : public SimpleSocketHandler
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
    void shutdown(bool, const std::string&) override { sendTextMessage("<shutdown>", 10); }

    std::vector<std::string> sent() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sent;
    }

    bool received(const std::string& message) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const std::string& line : _sent)
            if (line == message)
                return true;
        return false;
    }

    /// The frames sent since the last call.
    std::vector<std::string> takeNew()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<std::string> fresh(_sent.begin() + static_cast<std::ptrdiff_t>(_taken), _sent.end());
        _taken = _sent.size();
        return fresh;
    }

private:
    mutable std::mutex _mutex;
    mutable std::vector<std::string> _sent;
    std::size_t _taken = 0;
};
