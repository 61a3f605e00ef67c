#pragma once
// A hand-over of a socket, queued on the poll that holds it and run on that
// poll's thread (SocketPoll::transfer).

#include <functional>
#include <memory>

#include "net/SocketDisposition.hpp"

/// A queued hand-over of a socket from the poll holding it to another poll.
struct SocketTransfer
{
    std::weak_ptr<Socket> _socket;
    std::weak_ptr<SocketPoll> _toPoll;
    SocketDisposition::MoveFunction _socketMove;
    std::function<void()> _afterMove;
    /// Told the outcome once the hand-over was attempted; may be empty.
    std::function<void(bool)> _onResult;
};
