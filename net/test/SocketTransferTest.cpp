/*
 * Checks how a socket moves from one running SocketPoll to another, and what is left when the move
 * can't take place. Two routes are tested: queueTransfer, which returns at once and reports
 * through callbacks, and takeSocket, which is called on the destination's thread and returns when
 * the outcome is known. Each poll has its own thread, so the tests read poll state through runOn
 * or waitFor, or drive the poll from the test thread after useCallerThread. Refused or dropped
 * moves are recognised by their log text.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "common/test/LogCapture.hpp"
#include "net/SocketPoll.hpp"
#include "net/test/PollTestUtil.hpp"
#include "net/test/StreamTestUtil.hpp"

namespace
{
/// Two running polls and a socket inside the first.
struct TwoPolls
{
    std::shared_ptr<SocketPoll> from = std::make_shared<SocketPoll>("from");
    std::shared_ptr<SocketPoll> to = std::make_shared<SocketPoll>("to");
    std::shared_ptr<TestSocket> socket = std::make_shared<TestSocket>();

    // Passing false leaves the destination without a thread, so that a transfer has to start it.
    explicit TwoPolls(bool startDestination = true)
    {
        from->startThread();
        if (startDestination)
            to->startThread();
        from->insertNewSocket(socket);
        // Insertion takes effect in a pass of the source's loop. Waiting for a count of 1 ensures
        // that the tests start with the socket really inside the source.
        EXPECT_TRUE(waitFor([&] { return runOn(*from, [&] { return from->getSocketCount() == 1; }); }));
    }

    ~TwoPolls()
    {
        from->joinThread();
        to->joinThread();
    }

    bool arrivedAtDestination()
    {
        // Checks that the loop runs as well as who owns the socket, because ownership alone
        // doesn't show that the destination is polling.
        return waitFor([&] { return to->isAlive() && socket->getThreadOwner() == to->getThreadOwner(); }, to.get());
    }

    bool takeOnDestination()
    {
        // Reads the member when it runs, so a test can replace `socket` first and have the
        // replacement requested.
        return runOn(*to, [this] { return SocketPoll::takeSocket(from, to, socket); });
    }
};
} // namespace

TEST(SocketTransferTest, TransferStartsTheDestinationThread)
{
    // Declared before the polls, so it is destroyed after their threads have been joined and can
    // record to the end.
    LogCapture capture("debug");
    TwoPolls polls(false);
    EXPECT_FALSE(polls.to->isAlive());
    // The promises carry results from the poll threads to the test. They are destroyed before
    // `polls` joins its threads, so the test waits for both callbacks.
    std::promise<ProcUtil::ThreadId> movedOn;
    std::promise<void> after;
    ASSERT_TRUE(polls.from->queueTransfer(
        polls.socket, polls.to,
        [&](const std::shared_ptr<Socket>& socket) {
            EXPECT_EQ(polls.socket, socket);
            movedOn.set_value(ProcUtil::getThreadId());
        },
        [&] { after.set_value(); }));
    after.get_future().get();
    // The move callback must have run on the destination's thread, not on the source's.
    EXPECT_EQ(polls.to->getThreadOwner(), movedOn.get_future().get());
    EXPECT_TRUE(capture.contains("Starting target poll thread [to] while moving socket #" +
                                 std::to_string(polls.socket->getFD())));
    ASSERT_TRUE(polls.arrivedAtDestination());
    EXPECT_TRUE(runOn(*polls.from, [&] { return polls.from->getSocketCount() == 0; }));
    // Ownership is set by the move itself; handledBy shows that the destination's loop went on to
    // serve the socket.
    EXPECT_TRUE(waitFor([&] { return polls.socket->handledBy == polls.to->getThreadOwner(); }, polls.to.get()));
}

TEST(SocketTransferTest, TransferWithoutMoveFunctionStillInserts)
{
    TwoPolls polls;
    // Both callbacks are optional: without them the socket is still inserted into the destination.
    ASSERT_TRUE(polls.from->queueTransfer(polls.socket, polls.to, nullptr, nullptr));
    EXPECT_TRUE(polls.arrivedAtDestination());
}

TEST(SocketTransferTest, TakeSocketReturnsOnceMoved)
{
    TwoPolls polls;
    EXPECT_TRUE(polls.takeOnDestination());
    EXPECT_TRUE(polls.arrivedAtDestination());
}

TEST(SocketTransferTest, TakeSocketOfASocketNotInTheSourceFails)
{
    LogCapture capture("warning");
    TwoPolls polls;
    polls.socket = std::make_shared<TestSocket>(); // never inserted anywhere
    EXPECT_FALSE(polls.takeOnDestination());
    EXPECT_TRUE(capture.contains("Trying to move socket out of the wrong poll"));
}

TEST(SocketTransferTest, TransferOfAReleasedSocketDoesNothing)
{
    LogCapture capture("warning");
    TwoPolls polls;
    // The temporary shared_ptr dies at the end of this statement, so the weak pointer has already
    // expired when it is queued.
    std::weak_ptr<Socket> gone = std::make_shared<TestSocket>();
    bool afterMoveRan = false;
    // Queueing still succeeds, as the expiry is noticed when the source carries out the transfer.
    ASSERT_TRUE(polls.from->queueTransfer(gone, polls.to, [](const std::shared_ptr<Socket>&) {},
                                          [&] { afterMoveRan = true; }));
    // A pass runs its callbacks before its transfers: the second callback comes after the transfer.
    runOn(*polls.from, [] { return 0; });
    runOn(*polls.from, [] { return 0; });
    EXPECT_TRUE(capture.contains("Socket for transfer no longer exists"));
    EXPECT_FALSE(afterMoveRan);
}

TEST(SocketTransferTest, TakeSocketFromAPollNotAliveFailsAtOnce)
{
    LogCapture capture("warning");
    TwoPolls polls;
    // The destructor of TwoPolls joins this poll a second time, which joinThread has to accept.
    polls.from->joinThread();
    EXPECT_FALSE(polls.takeOnDestination());
    EXPECT_TRUE(capture.contains("as the source poll isn't alive; socket not moved"));
}

// The source's loop handles the hand-over it accepted before it ends.
TEST(SocketTransferTest, TakeSocketCompletesWhenTheSourceStopsBeforeTheHandOver)
{
    LogCapture capture("trace");
    TwoPolls polls;
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Holds the source inside a callback, so that the request can be queued but not yet handled.
    polls.from->addCallback([&] {
        entered.set_value();
        released.wait();
    });
    entered.get_future().wait();
    // Needs its own thread, since the call blocks until the source is released. A deferred launch
    // would not start before taken.get(), and the wait for the log line would fail.
    auto taken = std::async(std::launch::async, [&] { return polls.takeOnDestination(); });
    ASSERT_TRUE(waitFor([&] { return capture.contains("Waiting to transfer Socket #"); }));
    polls.from->stop(); // its loop ends after this pass, with the hand-over queued
    release.set_value();
    EXPECT_TRUE(taken.get());
    EXPECT_TRUE(polls.arrivedAtDestination());
}

TEST(SocketTransferTest, TransferToAFinishedPollDropsTheSocket)
{
    LogCapture capture("warning");
    TwoPolls polls;
    polls.to->stop();
    // A poll that has finished is not started again, unlike the one in the first test that had not
    // yet run.
    ASSERT_TRUE(waitFor([&] { return !polls.to->isAlive(); }));
    std::promise<void> after;
    const std::weak_ptr<Socket> ref = polls.socket;
    // Kept because the test gives up its socket before it builds the expected messages.
    const int fd = polls.socket->getFD();
    ASSERT_TRUE(polls.from->queueTransfer(polls.socket, polls.to, [](const std::shared_ptr<Socket>&) {},
                                          [&] { after.set_value(); }));
    // The source still holds the socket, so it survives until the transfer drops it. After that no
    // reference may remain.
    polls.socket.reset();
    after.get_future().get();
    EXPECT_TRUE(capture.contains("Failed to transfer socket #" + std::to_string(fd) +
                                 " to poll [to] as the poll isn't alive"));
    EXPECT_TRUE(capture.contains("Failed to transfer socket #" + std::to_string(fd) +
                                 " to poll [to]; it has been removed from [from] and dropped"));
    EXPECT_TRUE(waitFor([&] { return ref.expired(); }));
}

TEST(SocketTransferTest, SocketInsertedAndHandedOverInOnePassLeavesNoHole)
{
    auto from = std::make_shared<SocketPoll>("from");
    auto to = std::make_shared<SocketPoll>("to");
    // Makes the test thread the poll's own, so each poll(0) is one pass at a known moment and the
    // socket count can be read directly.
    ASSERT_TRUE(from->useCallerThread());
    auto socket = std::make_shared<TestSocket>();
    ASSERT_TRUE(from->insertNewSocket(socket));
    // Queued before any pass has run, so that a single pass finds both the insertion and the
    // transfer.
    ASSERT_TRUE(from->queueTransfer(socket, to, nullptr, nullptr));
    from->poll(0); // appends the socket, then hands it over: its entry was never visited
    EXPECT_EQ(0u, from->getSocketCount());
    from->poll(0); // would reach an empty entry if it had been kept
    EXPECT_TRUE(waitFor([&] { return to->isAlive() && socket->getThreadOwner() == to->getThreadOwner(); },
                        to.get()));
    from->joinThread();
    to->joinThread();
}

TEST(SocketTransferTest, FakeSocketConnectionToNoListenerFails)
{
    LogCapture capture("error");
    SocketPoll poll("kit");
    ASSERT_TRUE(poll.useCallerThread());
    const int notListening = fakeSocketSocket();
    EXPECT_FALSE(poll.insertNewFakeSocket(notListening, std::make_shared<RecordingHandler>()));
    EXPECT_TRUE(capture.contains("Failed to connect to the 'wsd' socket"));
    // The failed connection leaves the target descriptor with the test, which closes it.
    fakeSocketClose(notListening);
    poll.joinThread();
}
