#pragma once
// Test helpers for polls: a scriptable socket and ways to run code on a
// poll's thread and to wait for something another thread does.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "net/FakeSocket.hpp"
#include "net/SocketPoll.hpp"

/// A socket over one end of a fresh pipe that records how it is handled.
class TestSocket : public Socket
{
public:
    using OnPoll = std::function<void(TestSocket&, SocketDisposition&)>;

    explicit TestSocket(OnPoll onPoll = {})
        : TestSocket(makePipe(), std::move(onPoll))
    {
    }
    ~TestSocket() override { fakeSocketClose(_peer); }

    int getPollEvents(TimePoint, int64_t&) override { return 0; }
    void handlePoll(SocketDisposition& disposition, TimePoint, int) override
    {
        ++handled;
        handledBy = ProcUtil::getThreadId();
        if (_onPoll)
            _onPoll(*this, disposition);
    }

    std::atomic<int> handled{0};
    std::atomic<ProcUtil::ThreadId> handledBy{0};

private:
    TestSocket(std::pair<int, int> fds, OnPoll onPoll)
        : Socket(fds.first, Type::Unix)
        , _peer(fds.second)
        , _onPoll(std::move(onPoll))
    {
    }

    static std::pair<int, int> makePipe()
    {
        int fds[2];
        fakeSocketPipe2(fds);
        return {fds[0], fds[1]};
    }

    int _peer;
    OnPoll _onPoll;
};

/// Waits (waking poll now and then, if given) until pred holds; false after 20 s.
template <typename Pred> bool waitFor(Pred pred, const SocketPoll* poll = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (poll)
            poll->wakeup();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

/// Fulfils its promise when the thread that set it ends.
struct ThreadExitSignal
{
    std::shared_ptr<std::promise<void>> promise;
    ~ThreadExitSignal()
    {
        if (promise)
            promise->set_value();
    }
};
inline thread_local ThreadExitSignal threadExitSignal;

/// Runs fn on the poll's thread and returns its result.
template <typename Fn> auto runOn(SocketPoll& poll, Fn fn) -> decltype(fn())
{
    using Result = decltype(fn());
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(fn));
    auto future = task->get_future();
    if (!poll.addCallback([task] { (*task)(); }))
        throw std::runtime_error("poll not alive");
    return future.get();
}
