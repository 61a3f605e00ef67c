// Hand-overs of a socket from the poll that holds it to another poll: queued
// on the source poll, run on its thread, and waited for by takeSocket.

#include "net/SocketTransfer.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/Log.hpp"
#include "common/ProcUtil.hpp"
#include "net/SocketPoll.hpp"

namespace
{
/// Shared between a takeSocket caller and its queued hand-over.
struct TakeState
{
    // Guards done and moved; held with no other lock. The waiter asks the polls
    // whether they still run under it, which takes no lock and calls nothing outside net.
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    bool moved = false;
};

/// Tells the waiter the outcome; a hand-over dropped unrun tells it "not moved".
class TakeSignal
{
public:
    explicit TakeSignal(std::shared_ptr<TakeState> state)
        : _state(std::move(state))
    {
    }
    ~TakeSignal() { signal(false); }

    void signal(bool moved)
    {
        std::lock_guard<std::mutex> lock(_state->mutex);
        if (_state->done)
            return;
        _state->done = true;
        _state->moved = moved;
        _state->cond.notify_all();
    }

private:
    std::shared_ptr<TakeState> _state;
};
} // namespace

bool SocketPoll::queueTransfer(const std::weak_ptr<Socket>& socket, const std::weak_ptr<SocketPoll>& toPoll,
                               SocketDisposition::MoveFunction socketMove, std::function<void()> afterMove)
{
    return queueTransfer(SocketTransfer{socket, toPoll, std::move(socketMove), std::move(afterMove), {}});
}

void SocketPoll::transfer(const SocketTransfer& pendingTransfer)
{
    const auto report = [&pendingTransfer](bool moved)
    {
        if (pendingTransfer._onResult)
            pendingTransfer._onResult(moved);
    };
    std::shared_ptr<Socket> socket = pendingTransfer._socket.lock();
    if (!socket)
    {
        Log::warn("Socket for transfer no longer exists");
        return report(false);
    }
    std::shared_ptr<SocketPoll> toPoll = pendingTransfer._toPoll.lock();
    if (!toPoll)
    {
        Log::warn("Destination Poll for socket transfer no longer exists");
        return report(false);
    }
    auto it = std::find(_pollSockets.begin(), _pollSockets.end(), socket);
    if (it == _pollSockets.end())
    {
        Log::warn("Trying to move socket out of the wrong poll");
        return report(false);
    }

    const int fd = socket->getFD();
    SocketDisposition disposition(socket, toPoll.get(), pendingTransfer._socketMove);
    it->reset();
    _hasEmptiedEntries = true;
    const bool moved = disposition.execute();
    if (!moved)
        Log::warn("Failed to transfer socket #", fd, " to poll [", toPoll->name(), "]; it has been removed from [",
                  _name, "] and dropped");
    if (pendingTransfer._afterMove)
        pendingTransfer._afterMove();
    report(moved);
}

bool SocketPoll::takeSocket(const std::shared_ptr<SocketPoll>& fromPoll, const std::shared_ptr<SocketPoll>& toPoll,
                            const std::shared_ptr<Socket>& socket)
{
    if (toPoll->isAlive())
        ProcUtil::assertCorrectThread(toPoll->getThreadOwner());

    auto state = std::make_shared<TakeState>();
    const int fd = socket->getFD();
    auto signal = std::make_shared<TakeSignal>(state);
    SocketTransfer pending{socket, toPoll, [](const std::shared_ptr<Socket>&) {},
                           [fd] { Log::trace("Socket #", fd, " moved across polls"); },
                           [signal = std::move(signal)](bool moved) { signal->signal(moved); }};
    if (!fromPoll->queueTransfer(std::move(pending)))
    {
        Log::warn("Failed to transfer Socket #", fd, " from poll [", fromPoll->name(), "] to poll [", toPoll->name(),
                  "] as the source poll isn't alive; socket not moved");
        return false;
    }

    Log::trace("Waiting to transfer Socket #", fd, " from: ", fromPoll->name(), " to new poll: ", toPoll->name());
    bool moved;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        // A source that has stopped will not run the hand-over any more.
        while (!state->done && toPoll->continuePolling() && fromPoll->isAlive())
            state->cond.wait_for(lock, std::chrono::milliseconds(50));
        moved = state->done && state->moved;
    }
    Log::trace("Transfer of Socket #", fd, " from: ", fromPoll->name(), " to new poll: ", toPoll->name(), " complete");
    return moved;
}
