#pragma once
// Test helper: a client connection that keeps every frame sent to it, for
// sessions whose client is the test; a shutdown shows as "<shutdown>". Bound
// to a socket in a poll (the stepped broker's pages), it is that socket's
// handler as the product's is: the poll writes what its session queued, a
// shutdown closes the socket, and what is sent after the close frame, or once
// the poll let go of the socket, reaches no page: it is kept apart as unheard.
// Any thread while unbound; bound, the poll's.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/FakeSocket.hpp"
#include "net/ProtocolHandler.hpp"
#include "net/StreamSocket.hpp"

class ClientRecorder final : public SimpleSocketHandler
{
public:
    void onConnect(const std::shared_ptr<StreamSocket>& socket) override
    {
        _socket = socket;
        _bound = true;
    }
    void handleIncomingMessage(SocketDisposition&) override {}
    int getPollEvents(Socket::TimePoint, int64_t&) override
    {
        if (!_bound)
            return 0;
        return FakePoll::In | (_msgHandler && _msgHandler->hasQueuedMessages() ? FakePoll::Out : 0);
    }
    void performWrites(std::size_t capacity) override
    {
        if (_msgHandler)
            _msgHandler->writeQueuedMessages(capacity);
    }
    void onDisconnect() override {}
    int sendTextMessage(const char* data, std::size_t length, bool = false) const override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_bound && _socket.expired())
        {
            _unheard.emplace_back(data, length);
            return -1;
        }
        if (_closed)
        {
            _unheard.emplace_back(data, length);
            return static_cast<int>(length);
        }
        _sent.emplace_back(data, length);
        return static_cast<int>(length);
    }
    int sendBinaryMessage(const char* data, std::size_t length, bool flush = false) const override
    {
        return sendTextMessage(data, length, flush);
    }
    void shutdown(bool, const std::string& reason) override
    {
        sendTextMessage("<shutdown>", 10);
        std::shared_ptr<StreamSocket> socket;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!_bound || _closed)
                return;
            _shutdownReason = reason;
            _closed = true;
            socket = _socket.lock();
        }
        // As the product's handler: the socket closes once what it holds is written.
        if (socket)
        {
            socket->asyncShutdown();
            socket->ignoreInput();
        }
    }

    /// What the page heard.
    std::vector<std::string> sent() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sent;
    }

    /// What was written to a page that could no longer hear it.
    std::vector<std::string> unheard() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _unheard;
    }

    /// The status text of the first shutdown of a bound connection, if there was one.
    std::optional<std::string> shutdownReason() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _shutdownReason;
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
    /// Held alone, and never while calling out.
    mutable std::mutex _mutex;
    mutable std::vector<std::string> _sent;
    mutable std::vector<std::string> _unheard;
    std::weak_ptr<StreamSocket> _socket;
    bool _bound = false;
    bool _closed = false;
    std::optional<std::string> _shutdownReason;
    std::size_t _taken = 0;
};
