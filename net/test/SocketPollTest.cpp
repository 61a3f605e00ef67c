#include "net/SocketPoll.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "common/ShutdownFlags.hpp"
#include "common/test/LogCapture.hpp"
#include "net/test/FakeSocketLogCapture.hpp"
#include "net/test/PollTestUtil.hpp"

namespace
{
/// The wake-up pipe ends of a poll, from its creation line.
std::pair<int, int> wakeupFds(const LogCapture& capture, const std::string& name)
{
    const std::regex pattern("Created wakeup FDs for SocketPoll \\[" + name + "\\], rfd: (\\d+), wfd: (\\d+)");
    for (const auto& line : capture.lines())
    {
        std::smatch match;
        if (std::regex_search(line, match, pattern))
            return {std::stoi(match[1]), std::stoi(match[2])};
    }
    return {-1, -1};
}

int countLines(const FakeSocketLogCapture& capture, const std::string& line)
{
    int count = 0;
    for (const auto& each : capture.lines())
        count += each == line ? 1 : 0;
    return count;
}

/// A poll that counts its wake-up handlings.
class CountingPoll : public SocketPoll
{
public:
    using SocketPoll::SocketPoll;
    ~CountingPoll() override { joinThread(); }
    std::atomic<int> wakeups{0};

protected:
    void wakeupHook() override { ++wakeups; }
};

/// Holds a poll's thread inside a callback until released.
class Blocker
{
public:
    explicit Blocker(SocketPoll& poll)
    {
        auto entered = std::make_shared<std::promise<void>>();
        auto entry = entered->get_future();
        poll.addCallback([entered, release = _release] {
            entered->set_value();
            release->wait();
        });
        entry.wait();
    }
    ~Blocker() { release(); }
    void release()
    {
        if (!_released)
            _releaser.set_value();
        _released = true;
    }

private:
    std::promise<void> _releaser;
    std::shared_ptr<std::shared_future<void>> _release =
        std::make_shared<std::shared_future<void>>(_releaser.get_future().share());
    bool _released = false;
};

/// Pages of their own for one poll that become unreadable once the poll is
/// destroyed: a thread that touches the poll after its end faults at once.
class GuardedPollPages
{
public:
    GuardedPollPages()
    {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        _size = (sizeof(SocketPoll) + page - 1) / page * page;
        _memory = ::mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (_memory == MAP_FAILED)
            throw std::runtime_error("no pages for a guarded poll");
    }
    // Mapped until here, so that no later allocation takes the dead poll's place.
    ~GuardedPollPages() { ::munmap(_memory, _size); }
    GuardedPollPages(const GuardedPollPages&) = delete;
    GuardedPollPages& operator=(const GuardedPollPages&) = delete;

    std::shared_ptr<SocketPoll> make(std::string name)
    {
        auto* poll = new (_memory) SocketPoll(std::move(name));
        return std::shared_ptr<SocketPoll>(poll,
                                           [this](SocketPoll* dead)
                                           {
                                               dead->~SocketPoll();
                                               ::mprotect(_memory, _size, PROT_NONE);
                                           });
    }

private:
    void* _memory = nullptr;
    std::size_t _size = 0;
};

/// Holds a queueing caller at one of the poll's hooks, once armed, until resumed.
class CallerLatch
{
public:
    CallerLatch() = default;
    CallerLatch(const CallerLatch&) = delete;
    CallerLatch& operator=(const CallerLatch&) = delete;
    ~CallerLatch() { resume(); }

    /// For setQueueingHook or setQueuedHook.
    std::function<void()> hook() const
    {
        return [armed = _armed, entered = _entered, resumed = _resumed]
        {
            if (armed->exchange(false))
            {
                entered->set_value();
                resumed.wait();
            }
        };
    }
    /// The next caller that reaches the hook is held there.
    void arm() { *_armed = true; }
    void waitForHeld() { _entered->get_future().wait(); }
    void resume()
    {
        if (!_resumedOnce)
            _resume.set_value();
        _resumedOnce = true;
    }

private:
    std::shared_ptr<std::atomic<bool>> _armed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::promise<void>> _entered = std::make_shared<std::promise<void>>();
    std::promise<void> _resume;
    std::shared_future<void> _resumed = _resume.get_future().share();
    bool _resumedOnce = false;
};

/// A socket that queues a callback on its poll as it is released.
class QueueingOnRelease : public TestSocket
{
public:
    QueueingOnRelease(SocketPoll& poll, std::atomic<bool>& accepted, std::atomic<bool>& ran)
        : _poll(poll)
        , _accepted(accepted)
        , _ran(ran)
    {
    }
    ~QueueingOnRelease() override { _accepted = _poll.addCallback([&ran = _ran] { ran = true; }); }

private:
    SocketPoll& _poll;
    std::atomic<bool>& _accepted;
    std::atomic<bool>& _ran;
};
} // namespace

TEST(SocketPollTest, QueuedCallbacksRunInOrderAfterOneWakeup)
{
    LogCapture capture("trace");
    FakeSocketLogCapture fakeLog;
    SocketPoll poll("batch");
    const auto [rfd, wfd] = wakeupFds(capture, "batch");
    ASSERT_NE(-1, wfd);
    ASSERT_TRUE(poll.startThread());

    std::mutex mutex;
    std::vector<int> order;
    {
        Blocker busy(poll);
        fakeLog.clear();
        capture.clear();
        for (int i = 1; i <= 3; ++i)
            EXPECT_TRUE(poll.addCallback([&, i] {
                std::lock_guard<std::mutex> lock(mutex);
                order.push_back(i);
            }));
        EXPECT_EQ(1, countLines(fakeLog, "FakeSocket Write to #" + std::to_string(wfd) + ": 1 byte"));
    }
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return order.size() == 3;
    }));
    poll.joinThread();
    EXPECT_EQ((std::vector<int>{1, 2, 3}), order);
    EXPECT_TRUE(capture.contains("Invoking 3 callbacks"));
}

TEST(SocketPollTest, PollReleasedOnItsOwnThreadLetsThatThreadEnd)
{
    LogCapture capture("information");
    auto ended = std::make_shared<std::promise<void>>();
    auto threadEnded = ended->get_future();
    auto socket = std::make_shared<TestSocket>();
    const std::weak_ptr<Socket> socketRef = socket;

    auto poll = std::make_shared<SocketPoll>("ownrelease");
    ASSERT_TRUE(poll->startThread());
    ASSERT_TRUE(poll->insertNewSocket(std::move(socket)));
    std::promise<void> release;
    // The callback holds the last reference: the poll dies on its own thread.
    ASSERT_TRUE(poll->addCallback([poll, ended, released = release.get_future().share()] {
        threadExitSignal.promise = ended;
        released.wait();
    }));
    poll.reset();
    release.set_value();

    ASSERT_EQ(std::future_status::ready, threadEnded.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(socketRef.expired());
    EXPECT_TRUE(capture.contains("DEADLOCK PREVENTED: joining own thread!"));
    // The thread left the loop at once instead of going on with a dead poll.
    EXPECT_FALSE(capture.contains("Finished polling thread [ownrelease]."));
}

TEST(SocketPollTest, StartJoinAndRestart)
{
    LogCapture capture("trace");
    SocketPoll poll("restart");
    EXPECT_FALSE(poll.isAlive());
    EXPECT_FALSE(poll.addCallback([] { FAIL() << "ran on a poll never started"; }));

    ASSERT_TRUE(poll.startThread());
    EXPECT_TRUE(poll.isAlive());
    EXPECT_FALSE(poll.startThread());
    EXPECT_TRUE(capture.contains("SocketPoll [restart] thread is already running."));
    const auto firstOwner = runOn(poll, [] { return ProcUtil::getThreadId(); });
    EXPECT_EQ(firstOwner, poll.getThreadOwner());
    poll.joinThread();
    EXPECT_FALSE(poll.isAlive());

    ASSERT_TRUE(poll.startThread());
    EXPECT_TRUE(runOn(poll, [] { return true; }));
    poll.stop();
    ASSERT_TRUE(waitFor([&] { return !poll.isAlive(); }));
    capture.clear();
    EXPECT_FALSE(poll.startThread()); // finished but not joined
    EXPECT_TRUE(capture.contains("ERROR: Assertion failure: Precondition failed. Condition: !\"Expired thread\""));
    poll.joinThread();
    EXPECT_TRUE(poll.startThread());
    poll.joinThread();
}

TEST(SocketPollTest, StoppingAPollNeverStartedWarnsAndWakes)
{
    LogCapture capture("debug");
    ShutdownFlags::resetShutdownState();
    SocketPoll poll("idle");
    poll.stop();
    EXPECT_TRUE(capture.contains("WARNING: Waking up dead poll thread [idle], started: false, finished: false"));
}

TEST(SocketPollTest, CallbacksQueuedAfterStopAreRefused)
{
    LogCapture capture("warning");
    SocketPoll poll("stopping");
    ASSERT_TRUE(poll.startThread());
    {
        Blocker busy(poll);
        poll.stop();
        EXPECT_FALSE(poll.addCallback([] {}));
        EXPECT_TRUE(capture.contains("Dropping a callback queued on the stopping poll [stopping]"));
    }
    poll.joinThread();
}

/// The id of the thread of a started poll, from a callback run there.
std::thread::id threadOf(SocketPoll& poll)
{
    std::promise<std::thread::id> pollThread;
    if (!poll.addCallback([&] { pollThread.set_value(std::this_thread::get_id()); }))
    {
        ADD_FAILURE() << "the poll refused a callback";
        return {};
    }
    return pollThread.get_future().get();
}

/// Records the thread that destroys it.
struct ReleasedOn
{
    std::shared_ptr<std::promise<std::thread::id>> thread = std::make_shared<std::promise<std::thread::id>>();
    ReleasedOn() = default;
    ReleasedOn(const ReleasedOn&) = default;
    ReleasedOn(ReleasedOn&&) = default;
    ~ReleasedOn()
    {
        if (thread && thread.use_count() == 1)
            thread->set_value(std::this_thread::get_id());
    }
};

// A callback queued before the stop but after the last pass took the queue
// was accepted and never run; holding its poll, it kept the poll alive until
// the process ended. It runs before the loop ends, and goes on the poll's thread.
TEST(SocketPollTest, CallbacksLeftAtTheLoopsEndRunAndAreReleasedOnItsThread)
{
    auto poll = std::make_shared<SocketPoll>("leftover");
    const std::weak_ptr<SocketPoll> weak = poll;
    ASSERT_TRUE(poll->startThread());
    const std::thread::id owner = threadOf(*poll);

    ReleasedOn marker;
    std::future<std::thread::id> releasedOn = marker.thread->get_future();
    bool ran = false;
    {
        Blocker busy(*poll);
        ASSERT_TRUE(poll->addCallback([poll, marker = std::move(marker), &ran] { ran = true; }));
        poll->stop();
    }
    ASSERT_EQ(std::future_status::ready, releasedOn.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(owner, releasedOn.get());
    poll->joinThread();
    EXPECT_TRUE(ran) << "accepted but never run";
    poll.reset();
    EXPECT_TRUE(weak.expired()) << "the callback kept its poll";
}

// Work that a queue accepts while the loop makes its last pass is handled
// before the loop ends, however late in that pass it came.
TEST(SocketPollTest, WorkAcceptedDuringTheLastPassIsHandled)
{
    using Queue = std::function<bool(SocketPoll& poll, CallerLatch& queueing, const std::shared_ptr<SocketPoll>& target,
                                     const std::weak_ptr<Socket>& socket, std::function<void()> done)>;
    const struct
    {
        const char* name;
        Queue queue;
    } cases[] = {
        {"a callback whose caller passed the checks before the stop",
         [](SocketPoll& poll, CallerLatch& queueing, const std::shared_ptr<SocketPoll>&, const std::weak_ptr<Socket>&,
            std::function<void()> done)
         {
             std::atomic<bool> accepted{false};
             queueing.arm();
             std::thread adder([&] { accepted = poll.addCallback(std::move(done)); });
             queueing.waitForHeld();
             poll.stop();
             queueing.resume();
             adder.join();
             return accepted.load();
         }},
        {"a hand-over queued after the stop",
         [](SocketPoll& poll, CallerLatch&, const std::shared_ptr<SocketPoll>& target,
            const std::weak_ptr<Socket>& socket, std::function<void()> done)
         {
             poll.stop();
             return poll.queueTransfer(socket, target, {}, std::move(done));
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto target = std::make_shared<SocketPoll>("target");
        ASSERT_TRUE(target->startThread());
        CallerLatch queueing;
        SocketPoll poll("lastpass");
        poll.setQueueingHook(queueing.hook());
        ASSERT_TRUE(poll.startThread());
        auto socket = std::make_shared<TestSocket>();
        const std::weak_ptr<Socket> socketRef = socket;
        ASSERT_TRUE(poll.insertNewSocket(std::move(socket)));
        ASSERT_TRUE(runOn(poll, [&] { return poll.getSocketCount() == 1; }));

        std::atomic<bool> ran{false};
        bool accepted = false;
        {
            Blocker busy(poll);
            accepted = c.queue(poll, queueing, target, socketRef, [&ran] { ran = true; });
        }
        poll.joinThread();
        EXPECT_TRUE(accepted);
        EXPECT_TRUE(ran) << "accepted but never run";
        target->joinThread();
    }
}

// A poll whose loop ends as the process terminates, without a stop: what a
// socket queues in the last pass runs; what a socket queues as the ending loop
// releases it runs as well or is refused, and is then left to that socket.
TEST(SocketPollTest, WhatTheLastPassQueuesAsTheProcessTerminatesRunsOrIsRefused)
{
    ShutdownFlags::resetShutdownState();
    TerminatingPoll poll("terminated");
    ASSERT_TRUE(poll.startThread());
    std::atomic<bool> inPassAccepted{false}, inPassRan{false};
    std::atomic<bool> onReleaseAccepted{false}, onReleaseRan{false};
    std::atomic<bool> armed{false};
    auto terminating = std::make_shared<TestSocket>(
        [&](TestSocket&, SocketDisposition&)
        {
            if (!armed.exchange(false))
                return;
            ShutdownFlags::setTerminationFlag();
            inPassAccepted = poll.addCallback([&inPassRan] { inPassRan = true; });
        });
    ASSERT_TRUE(poll.insertNewSocket(std::move(terminating)));
    ASSERT_TRUE(poll.insertNewSocket(std::make_shared<QueueingOnRelease>(poll, onReleaseAccepted, onReleaseRan)));
    ASSERT_TRUE(runOn(poll, [&] { return poll.getSocketCount() == 2; }));
    armed = true;
    poll.wakeup(); // a pass that visits both
    ASSERT_TRUE(waitFor([&] { return !poll.isAlive(); }));
    poll.joinThread();
    ShutdownFlags::resetShutdownState();

    EXPECT_TRUE(inPassAccepted);
    EXPECT_TRUE(inPassRan) << "accepted but never run";
    EXPECT_EQ(onReleaseAccepted.load(), onReleaseRan.load()) << "accepted but never run";
}

// A callback that passed the first checks as the loop ended was queued after
// the loop's last take: accepted, never run, and released by whichever thread
// destroyed the poll. Held between those checks and the queueing while the
// loop ends, it must be refused and left to its caller.
TEST(SocketPollTest, ACallbackQueuedAsTheLoopEndsIsRefusedAndLeftToItsCaller)
{
    SocketPoll poll("ending");
    std::promise<void> entered;
    std::promise<void> resume;
    std::shared_future<void> resumed = resume.get_future().share();
    poll.setQueueingHook([&entered, resumed] {
        entered.set_value();
        resumed.wait();
    });
    ASSERT_TRUE(poll.startThread());

    ReleasedOn marker;
    std::future<std::thread::id> releasedOn = marker.thread->get_future();
    std::atomic<bool> ran{false};
    std::atomic<bool> accepted{false};
    std::promise<std::thread::id> adderThread;
    std::thread adder([&] {
        adderThread.set_value(std::this_thread::get_id());
        accepted = poll.addCallback([marker = std::move(marker), &ran] { ran = true; });
    });
    entered.get_future().wait();
    poll.stop();
    ASSERT_TRUE(waitFor([&] { return !poll.isAlive(); }));
    resume.set_value();
    adder.join();

    EXPECT_FALSE(accepted) << "accepted by a loop that had ended";
    ASSERT_EQ(std::future_status::ready, releasedOn.wait_for(std::chrono::seconds(0)))
        << "kept by the poll instead of released by its caller";
    EXPECT_EQ(adderThread.get_future().get(), releasedOn.get());
    poll.joinThread();
    EXPECT_FALSE(ran);
}

// A caller that queued work may find the poll gone as soon as it lets go of
// the queue's lock: the poll's thread ran the work, and the work held the
// poll's last reference.
TEST(SocketPollTest, AQueueingCallerLeavesThePollAloneAfterItsPush)
{
    LogCapture capture("debug");
    GuardedPollPages pages;
    std::shared_ptr<SocketPoll> poll = pages.make("pushed");
    const int wfd = wakeupFds(capture, "pushed").second;
    ASSERT_NE(-1, wfd);
    SocketPoll& target = *poll;
    CallerLatch queued;
    target.setQueuedHook(queued.hook());
    ASSERT_TRUE(target.startThread());

    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> threadEnded = ended->get_future();
    std::atomic<bool> accepted{false};
    queued.arm();
    std::thread adder(
        [&target, &accepted, ended, held = std::move(poll)]() mutable
        { accepted = target.addCallback([held = std::move(held), ended] { threadExitSignal.promise = ended; }); });
    queued.waitForHeld();
    // Another wake-up: the poll's thread runs the callback before its caller wakes the poll.
    SocketPoll::wakeup(wfd);
    const bool released = threadEnded.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    queued.resume();
    adder.join();
    EXPECT_TRUE(released);
    EXPECT_TRUE(accepted);
}

// The joiner releases a kept callback, and the poll with it, as soon as the
// keeping caller has let go of the queue's lock.
TEST(SocketPollTest, AKeepingCallerLeavesThePollAloneAfterItsPush)
{
    LogCapture capture("warning");
    GuardedPollPages pages;
    std::shared_ptr<SocketPoll> poll = pages.make("keeper");
    CallerLatch queued;
    poll->setQueuedHook(queued.hook());
    ASSERT_TRUE(poll->startThread());

    std::atomic<bool> accepted{true};
    std::thread adder;
    {
        Blocker busy(*poll);
        poll->stop();
        queued.arm();
        adder = std::thread(
            [&accepted, held = poll]() mutable
            {
                SocketPoll& target = *held;
                accepted = target.addCallbackOrKeep([held = std::move(held)] {});
            });
        queued.waitForHeld();
    }
    // As an owner does: it joins holding a reference, then lets the poll go.
    poll->joinThread();
    poll.reset();
    queued.resume();
    adder.join();
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(capture.contains("Keeping a callback queued on the stopping poll [keeper] until its thread is joined"));
}

// A callback refused while the poll still has a thread to join waits, unrun,
// for the joiner; once nothing is left to join, its caller releases it.
TEST(SocketPollTest, ARefusedCallbackIsKeptForTheJoinerWhileAThreadIsLeft)
{
    SocketPoll poll("keeping");
    ASSERT_TRUE(poll.startThread());
    ReleasedOn kept;
    std::future<std::thread::id> keptReleasedOn = kept.thread->get_future();
    std::atomic<bool> ran{false};
    {
        Blocker busy(poll);
        poll.stop();
        EXPECT_FALSE(poll.addCallbackOrKeep([kept = std::move(kept), &ran] { ran = true; }));
        EXPECT_EQ(std::future_status::timeout, keptReleasedOn.wait_for(std::chrono::seconds(0)));
    }
    ASSERT_TRUE(waitFor([&] { return !poll.isAlive(); }));
    EXPECT_EQ(std::future_status::timeout, keptReleasedOn.wait_for(std::chrono::seconds(0)))
        << "released before the join";
    poll.joinThread();
    ASSERT_EQ(std::future_status::ready, keptReleasedOn.wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(std::this_thread::get_id(), keptReleasedOn.get());

    ReleasedOn late;
    std::future<std::thread::id> lateReleasedOn = late.thread->get_future();
    EXPECT_FALSE(poll.addCallbackOrKeep([late = std::move(late), &ran] { ran = true; }));
    ASSERT_EQ(std::future_status::ready, lateReleasedOn.wait_for(std::chrono::seconds(0)))
        << "kept by a poll with no thread left to join";
    EXPECT_FALSE(ran);
}

TEST(SocketPollTest, JoiningFromItsOwnThreadIsRefused)
{
    LogCapture capture("error");
    SocketPoll poll("selfjoin");
    ASSERT_TRUE(poll.startThread());
    poll.addCallback([&poll] { poll.joinThread(); });
    ASSERT_TRUE(waitFor([&] { return !poll.isAlive(); }));
    EXPECT_TRUE(capture.contains("DEADLOCK PREVENTED: joining own thread!"));
    poll.joinThread();
}

TEST(SocketPollTest, WaitTimeoutIsRoundedUpToMilliseconds)
{
    FakeSocketLogCapture fakeLog;
    SocketPoll poll("rounding");
    ASSERT_TRUE(poll.useCallerThread());
    const struct
    {
        int64_t micros;
        int millis;
    } cases[] = {{1, 1}, {1000, 1}, {1001, 2}, {0, 0}, {-5, 0}};
    for (const auto& c : cases)
    {
        fakeLog.clear();
        poll.poll(c.micros);
        const auto lines = fakeLog.lines();
        ASSERT_FALSE(lines.empty());
        const std::string suffix = ", timeout:" + std::to_string(c.millis);
        EXPECT_TRUE(lines[0].starts_with("FakeSocket Poll #") && lines[0].ends_with(suffix))
            << c.micros << ": " << lines[0];
    }
    poll.joinThread();
}

TEST(SocketPollTest, SocketsAreVisitedDownwardsFromARotatingStart)
{
    SocketPoll poll("order");
    ASSERT_TRUE(poll.useCallerThread());
    std::vector<int> visits;
    std::vector<std::shared_ptr<TestSocket>> sockets;
    for (int id = 0; id < 3; ++id)
    {
        sockets.push_back(std::make_shared<TestSocket>([&visits, id](TestSocket&, SocketDisposition&) {
            visits.push_back(id);
        }));
        ASSERT_TRUE(poll.insertNewSocket(sockets.back()));
    }
    poll.poll(0); // appends them; not handled in this pass
    EXPECT_TRUE(visits.empty());
    EXPECT_EQ(3u, poll.getSocketCount());
    for (const auto& socket : sockets)
        EXPECT_EQ(ProcUtil::getThreadId(), socket->getThreadOwner());

    const std::vector<std::vector<int>> expected = {{1, 0, 2}, {2, 1, 0}, {0, 2, 1}};
    for (const auto& pass : expected)
    {
        visits.clear();
        poll.poll(0);
        EXPECT_EQ(pass, visits);
    }
    poll.joinThread();
    EXPECT_EQ(0u, poll.getSocketCount());
}

TEST(SocketPollTest, FailingOrClosedSocketsLeaveThePoll)
{
    LogCapture capture("error");
    SocketPoll poll("leaving");
    ASSERT_TRUE(poll.useCallerThread());
    auto throwing = std::make_shared<TestSocket>([](TestSocket&, SocketDisposition&) {
        throw std::runtime_error("handler broke");
    });
    auto closing = std::make_shared<TestSocket>([](TestSocket&, SocketDisposition& disposition) {
        disposition.setClosed();
    });
    auto staying = std::make_shared<TestSocket>();
    const std::weak_ptr<Socket> throwingRef = throwing, closingRef = closing;
    poll.insertNewSocket(std::move(throwing));
    poll.insertNewSocket(std::move(closing));
    poll.insertNewSocket(staying);
    poll.poll(0);
    EXPECT_EQ(-1, poll.poll(0));
    EXPECT_TRUE(throwingRef.expired());
    EXPECT_TRUE(closingRef.expired());
    EXPECT_EQ(1u, poll.getSocketCount());
    EXPECT_TRUE(capture.contains("Error while handling poll at "));
    EXPECT_TRUE(capture.contains("handler broke"));
    EXPECT_EQ(0, poll.poll(0));
    poll.joinThread();
}

TEST(SocketPollTest, CallerDrivenPollFollowsItsCaller)
{
    LogCapture capture("debug");
    SocketPoll poll("rethread");
    ASSERT_TRUE(poll.useCallerThread());
    auto socket = std::make_shared<TestSocket>();
    poll.insertNewSocket(socket);
    poll.poll(0);
    ProcUtil::ThreadId other = 0;
    std::thread([&] {
        poll.poll(0);
        other = ProcUtil::getThreadId();
    }).join();
    EXPECT_EQ(other, poll.getThreadOwner());
    EXPECT_EQ(other, socket->getThreadOwner());
    EXPECT_TRUE(capture.contains("Unusual - SocketPoll used from a new thread"));
    poll.checkAndReThread();
    poll.joinThread();
}

TEST(SocketPollTest, SocketsAreReleasedWhenTheThreadEnds)
{
    SocketPoll poll("release");
    ASSERT_TRUE(poll.startThread());
    auto socket = std::make_shared<TestSocket>();
    const std::weak_ptr<Socket> ref = socket;
    ASSERT_TRUE(poll.insertNewSocket(std::move(socket)));
    ASSERT_TRUE(waitFor([&] { return runOn(poll, [&] { return poll.getSocketCount() == 1; }); }));
    poll.joinThread();
    EXPECT_TRUE(ref.expired());
    EXPECT_FALSE(poll.insertNewSocket(std::make_shared<TestSocket>()));
    EXPECT_FALSE(poll.insertNewSocket(nullptr));
}

TEST(SocketPollTest, ShutdownRequestWakesEveryPollOnce)
{
    ShutdownFlags::resetShutdownState();
    CountingPoll first("first"), second("second");
    ASSERT_TRUE(first.useCallerThread());
    ASSERT_TRUE(second.useCallerThread());
    for (auto* poll : {&first, &second})
        while (poll->poll(0) > 0) // drain what earlier work left
            ;
    first.wakeups = 0;
    second.wakeups = 0;

    std::vector<std::thread> requests;
    for (int i = 0; i < 4; ++i)
        requests.emplace_back([] { ShutdownFlags::requestShutdown(); });
    for (auto& request : requests)
        request.join();
    for (auto* poll : {&first, &second})
    {
        poll->poll(0);
        poll->poll(0);
        EXPECT_EQ(1, poll->wakeups) << poll->name();
    }

    ShutdownFlags::setTerminationFlag();
    ShutdownFlags::setTerminationFlag();
    for (auto* poll : {&first, &second})
    {
        for (int i = 0; i < 3; ++i)
            poll->poll(0);
        EXPECT_EQ(3, poll->wakeups) << poll->name();
    }
    ShutdownFlags::resetShutdownState();
}

TEST(SocketPollTest, TerminatingPollEndsWhenTheProcessTerminates)
{
    ShutdownFlags::resetShutdownState();
    TerminatingPoll terminating("terminating");
    SocketPoll plain("plain");
    ASSERT_TRUE(terminating.startThread());
    ASSERT_TRUE(plain.startThread());
    ShutdownFlags::setTerminationFlag();
    EXPECT_TRUE(waitFor([&] { return !terminating.isAlive(); }));
    EXPECT_TRUE(runOn(plain, [] { return true; })); // a plain poll goes on
    ShutdownFlags::resetShutdownState();
    plain.joinThread();
    terminating.joinThread();
}

TEST(SocketPollDeathTest, WatchdogReportsABusyPoll)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::setenv("MIRL_WATCHDOG", "", 1);
            LogCapture capture("warning");
            bool reported = false;
            {
                SocketPoll poll("late");
                poll.startThread();
                // The poll stays busy until the watchdog has reported it, however late its scan runs.
                reported = runOn(poll, [&capture] {
                    const std::string line =
                        "Watchdog: poll thread " + std::to_string(ProcUtil::getThreadId()) + " has been busy";
                    return waitFor([&] { return capture.contains(line); });
                });
                poll.joinThread();
            }
            std::exit(reported ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SocketPollTest, DestroyedPollsAreNoLongerWoken)
{
    LogCapture capture("debug");
    FakeSocketLogCapture fakeLog;
    int wfd;
    {
        SocketPoll poll("shortlived");
        wfd = wakeupFds(capture, "shortlived").second;
        ASSERT_NE(-1, wfd);
        fakeLog.clear();
        SocketPoll::wakeupAllPolls();
        EXPECT_EQ(1, countLines(fakeLog, "FakeSocket Write to #" + std::to_string(wfd) + ": 1 byte"));
    }
    fakeLog.clear();
    SocketPoll::wakeupAllPolls();
    for (const auto& line : fakeLog.lines())
        EXPECT_EQ(std::string::npos, line.find("#" + std::to_string(wfd) + ":")) << line;
}

// A loop that its caller drives ends as a poll's own thread ends its loop: a
// callback whose caller is held on either side of the queue's lock as the
// loop ends is run there, on the driving thread, or refused and left to its
// caller; after the end every queue refuses.
TEST(SocketPollTest, ACallerDrivenLoopRunsOrRefusesWhatIsQueuedAsItEnds)
{
    const struct
    {
        const char* name;
        bool heldAfterPush;
    } cases[] = {
        {"caller held before it takes the queue's lock", false},
        {"caller held after its push", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SocketPoll poll("callerend");
        ASSERT_TRUE(poll.useCallerThread());
        CallerLatch latch;
        if (c.heldAfterPush)
            poll.setQueuedHook(latch.hook());
        else
            poll.setQueueingHook(latch.hook());
        auto socket = std::make_shared<TestSocket>();
        const std::weak_ptr<Socket> socketRef = socket;
        ASSERT_TRUE(poll.insertNewSocket(std::move(socket)));
        poll.poll(0);
        ASSERT_EQ(1u, poll.getSocketCount());

        ReleasedOn marker;
        std::future<std::thread::id> releasedOn = marker.thread->get_future();
        std::atomic<bool> ran{false};
        std::atomic<bool> accepted{false};
        std::promise<std::thread::id> adderThread;
        latch.arm();
        std::thread adder([&] {
            adderThread.set_value(std::this_thread::get_id());
            accepted = poll.addCallback([marker = std::move(marker), &ran] { ran = true; });
        });
        latch.waitForHeld();
        EXPECT_TRUE(poll.endLoop());
        latch.resume();
        adder.join();

        EXPECT_EQ(c.heldAfterPush, accepted.load());
        EXPECT_EQ(accepted.load(), ran.load()) << "accepted but never run";
        ASSERT_EQ(std::future_status::ready, releasedOn.wait_for(std::chrono::seconds(0)));
        EXPECT_EQ(accepted ? std::this_thread::get_id() : adderThread.get_future().get(), releasedOn.get());
        EXPECT_TRUE(socketRef.expired());
        EXPECT_FALSE(poll.addCallback([] { FAIL() << "ran after its loop ended"; }));
        EXPECT_FALSE(poll.insertNewSocket(std::make_shared<TestSocket>()));
    }
}

// Destroyed while its loop never ended, a poll does not run what it accepted
// on whichever thread destroys it: it says that it drops it.
TEST(SocketPollTest, APollDestroyedBeforeItsLoopEndedReportsWhatItDrops)
{
    LogCapture capture("error");
    std::atomic<bool> ran{false};
    {
        SocketPoll poll("unended");
        ASSERT_TRUE(poll.useCallerThread());
        ASSERT_TRUE(poll.addCallback([&ran] { ran = true; }));
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(capture.contains("SocketPoll [unended] destroyed before its loop ended: 1 accepted callback(s) and 0 "
                                 "hand-over(s) are released unrun"));
}

// A callback that releases its poll's last reference on the poll's thread
// ends its batch: the owner gave the poll up, so the callbacks after it in the
// same batch are released there, unrun.
TEST(SocketPollTest, ACallbackThatReleasesItsPollLeavesTheRestOfItsBatchUnrun)
{
    LogCapture capture("warning");
    auto poll = std::make_shared<SocketPoll>("selfrelease");
    ASSERT_TRUE(poll->startThread());
    const std::thread::id owner = threadOf(*poll);

    ReleasedOn marker;
    std::future<std::thread::id> releasedOn = marker.thread->get_future();
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> threadEnded = ended->get_future();
    std::atomic<bool> ran{false};
    {
        Blocker busy(*poll);
        // Both are taken by the next wake-up, as one batch.
        auto holder = std::make_shared<std::shared_ptr<SocketPoll>>(poll);
        ASSERT_TRUE(poll->addCallback([holder, ended] {
            threadExitSignal.promise = ended;
            holder->reset();
        }));
        ASSERT_TRUE(poll->addCallback([marker = std::move(marker), &ran] { ran = true; }));
        poll.reset();
    }
    ASSERT_EQ(std::future_status::ready, releasedOn.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(owner, releasedOn.get());
    ASSERT_EQ(std::future_status::ready, threadEnded.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(capture.contains("A callback released its poll: 1 callback(s) and 0 hand-over(s) of its batch are "
                                 "released unrun"));
}
