#pragma once
// What a poll does with a socket after handling it (stay, close, move). Lives
// on the thread of the poll that owns the socket at that moment.

#include <cstdint>
#include <functional>
#include <memory>

class Socket;
class SocketPoll;

class SocketDisposition
{
public:
    enum class Type : uint8_t
    {
        CONTINUE = 0,
        CLOSED = 1,
        TRANSFER = 2
    };
    using MoveFunction = std::function<void(const std::shared_ptr<Socket>&)>;

    explicit SocketDisposition(std::shared_ptr<Socket> socket)
        : _socket(std::move(socket))
    {
    }

    /// A hand-over of socket to toPoll; move runs there once it is inserted.
    SocketDisposition(std::shared_ptr<Socket> socket, SocketPoll* toPoll, MoveFunction move)
        : _socketMove(std::move(move))
        , _socket(std::move(socket))
        , _toPoll(toPoll)
        , _disposition(Type::TRANSFER)
    {
    }

    void setClosed() { _disposition = Type::CLOSED; }
    Type getType() const { return _disposition; }
    bool isContinue() const { return _disposition == Type::CONTINUE; }
    static const char* typeName(Type type);

    /// Acts on the disposition on the owning poll's thread; false when a
    /// hand-over could not be queued on its destination.
    bool execute();

private:
    MoveFunction _socketMove;
    std::shared_ptr<Socket> _socket;
    SocketPoll* _toPoll = nullptr;
    Type _disposition = Type::CONTINUE;
};
