#pragma once
// Test helper: an in-process socket pair whose near end is a stream socket
// driven by a WebSocketHandler, polled on the test thread; the far end is
// read and written directly, as the other side of the conversation.

#include <memory>
#include <string>

#include "net/FakeSocket.hpp"
#include "net/SocketPoll.hpp"
#include "net/StreamSocket.hpp"
#include "net/WebSocketHandler.hpp"

class SocketPair
{
public:
    SocketPair()
        : _poll("socketpair")
    {
        int fds[2];
        fakeSocketPipe2(fds);
        _nearFd = fds[0];
        _farFd = fds[1];
        _poll.useCallerThread();
    }

    ~SocketPair()
    {
        _poll.endLoop();
        if (_socket)
            _socket->resetHandler();
        _socket.reset();
        fakeSocketClose(_farFd);
    }

    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    /// The near end's handler (made on first use), bound to its stream socket.
    std::shared_ptr<WebSocketHandler> kitEnd()
    {
        if (!_handler)
            bind(std::make_shared<WebSocketHandler>(true, false));
        return _handler;
    }

    /// Binds handler to the near end's stream socket.
    void bind(const std::shared_ptr<WebSocketHandler>& handler)
    {
        _handler = handler;
        _socket = StreamSocket::create(std::string(), _nearFd, Socket::Type::Unix, true,
                                       StreamSocket::HostType::Local, handler);
        _poll.insertNewSocket(_socket);
        _poll.poll(0); // takes the socket in
    }

    /// The near end's stream socket; null before kitEnd or bind.
    const std::shared_ptr<StreamSocket>& nearSocket() const { return _socket; }

    /// The next whole message at the far end; "<timeout>" or "<closed>" otherwise.
    std::string read(int timeoutMs = 10000)
    {
        FakePollFd pollFd{ _farFd, FakePoll::In, 0 };
        if (fakeSocketPoll(&pollFd, 1, timeoutMs) <= 0)
            return "<timeout>";
        const int64_t size = fakeSocketAvailableDataLength(_farFd);
        if (size <= 0)
            return "<closed>";
        std::string message(static_cast<std::size_t>(size), '\0');
        fakeSocketRead(_farFd, message.data(), size);
        return message;
    }

    /// Sends message from the far end, then lets the near end's poll take it.
    void write(const std::string& message)
    {
        fakeSocketWrite(_farFd, message.data(), static_cast<int64_t>(message.size()));
        pollNear();
    }

    /// Runs the near end's poll until nothing more is ready.
    void pollNear()
    {
        for (int i = 0; i < 16 && _poll.poll(0) > 0; ++i)
        {
        }
    }

    /// Closes the near end as a broken connection does.
    void closeKitSocket()
    {
        if (_socket)
            _socket->shutdown();
    }

    SocketPoll& poll() { return _poll; }

private:
    SocketPoll _poll;
    int _nearFd = -1;
    int _farFd = -1;
    std::shared_ptr<WebSocketHandler> _handler;
    std::shared_ptr<StreamSocket> _socket;
};
