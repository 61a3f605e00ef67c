#pragma once
// Test helpers for stream sockets: a scriptable protocol handler, a session
// that records what reaches it, and a socket over a fresh pipe.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/FakeSocket.hpp"
#include "net/ProtocolHandler.hpp"
#include "net/StreamSocket.hpp"

/// A protocol handler whose input step is scripted; counts its notifications.
class RecordingHandler : public SimpleSocketHandler
{
public:
    using OnInput = std::function<void(StreamSocket&, SocketDisposition&)>;

    explicit RecordingHandler(OnInput onInput = {})
        : _onInput(std::move(onInput))
    {
    }

    void onConnect(const std::shared_ptr<StreamSocket>& socket) override
    {
        ++connects;
        _socket = socket;
    }
    void handleIncomingMessage(SocketDisposition& disposition) override
    {
        ++inputCalls;
        if (auto socket = _socket.lock(); socket && _onInput)
            _onInput(*socket, disposition);
    }
    int getPollEvents(Socket::TimePoint, int64_t&) override { return FakePoll::In; }
    void onDisconnect() override { ++disconnects; }

    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
    std::atomic<int> inputCalls{0};

private:
    OnInput _onInput;
    std::weak_ptr<StreamSocket> _socket;
};

/// Consumes one whole input record per call and keeps its payload.
inline RecordingHandler::OnInput takeRecords(std::vector<std::string>& records)
{
    return [&records](StreamSocket& socket, SocketDisposition&)
    {
        Buffer& in = socket.getInBuffer();
        uint64_t length = 0;
        for (int i = 0; i < 8; ++i)
            length |= static_cast<uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
        records.emplace_back(in.getBlock() + 8, length);
        socket.eraseFirstInputBytes(length + 8);
    };
}

/// A session that records messages and disconnects and sends what is queued.
class TestSession : public MessageHandlerInterface
{
public:
    explicit TestSession(std::shared_ptr<ProtocolHandlerInterface> protocol)
        : MessageHandlerInterface(std::move(protocol))
    {
    }

    bool hasQueuedMessages() const override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return !_queue.empty();
    }
    void writeQueuedMessages(std::size_t) override
    {
        std::vector<std::string> queue;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            queue.swap(_queue);
        }
        for (const auto& message : queue)
            _protocol->sendTextMessage(message.data(), message.size());
    }
    void handleMessage(const std::vector<char>& data) override
    {
        const std::string message(data.begin(), data.end());
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _received.push_back(message);
        }
        if (onMessage)
            onMessage(message);
    }
    void onDisconnect() override { ++disconnects; }
    void dumpState(std::ostream& os) override { os << "TestSession"; }

    void enqueue(std::string message)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _queue.push_back(std::move(message));
    }
    std::vector<std::string> received() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _received;
    }

    std::function<void(const std::string&)> onMessage;
    std::atomic<int> disconnects{0};

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _queue;
    std::vector<std::string> _received;
};

/// The two ends of a fresh pipe; the test drives end `peer` by hand.
struct PipeEnds
{
    int local = -1;
    int peer = -1;
    PipeEnds()
    {
        int fds[2];
        fakeSocketPipe2(fds);
        local = fds[0];
        peer = fds[1];
    }
    ~PipeEnds() { fakeSocketClose(peer); }

    int64_t write(const std::string& message) const
    {
        return fakeSocketWrite(peer, message.data(), static_cast<int64_t>(message.size()));
    }
    /// The next message at the peer, or "<none>" / "<eof>".
    std::string read() const
    {
        const int64_t length = fakeSocketAvailableDataLength(peer);
        if (length < 0)
            return "<none>";
        std::string message(static_cast<std::size_t>(length), '\0');
        const int64_t n = fakeSocketRead(peer, message.data(), length);
        return n == 0 ? "<eof>" : message;
    }
    /// The peer's poll bits for input and output, without waiting.
    int16_t peerEvents() const
    {
        FakePollFd record{peer, FakePoll::In | FakePoll::Out, 0};
        fakeSocketPoll(&record, 1, 0);
        return record.revents;
    }
};

inline std::shared_ptr<StreamSocket> makeStreamSocket(int fd, std::shared_ptr<ProtocolHandlerInterface> handler)
{
    return StreamSocket::create(std::string(), fd, Socket::Type::Unix, false, StreamSocket::HostType::Local,
                                std::move(handler));
}

/// The events a poll would report for the socket now.
inline int pollEvents(StreamSocket& socket)
{
    int64_t timeout = 0;
    FakePollFd record{socket.getFD(), static_cast<int16_t>(socket.getPollEvents({}, timeout)), 0};
    fakeSocketPoll(&record, 1, 0);
    return static_cast<uint16_t>(record.revents);
}
