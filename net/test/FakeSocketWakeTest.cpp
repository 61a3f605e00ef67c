// The socket table wakes only the calls that a change concerns, and keeps
// nothing of a pair whose both ends are closed but what its descriptors
// still answer.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/FakeSocket.hpp"
#include "net/FakeSocketTesting.hpp"
#include "net/test/FakeSocketLogCapture.hpp"
#include "net/test/PollTestUtil.hpp"

namespace
{
/// Until a blocked call has registered on fd's pair (it then waits for a change).
void waitUntilBlockedOn(int fd, std::size_t waiters = 1)
{
    while (FakeSocketTesting::waitersOn(fd) < waiters)
        std::this_thread::yield();
}

int64_t put(int fd, const std::string& message)
{
    return fakeSocketWrite(fd, message.data(), static_cast<int64_t>(message.size()));
}

/// Runs fakeSocketWaitAny(-1) on a thread once it is blocked, makes the change
/// and says whether the wait had ended before the change.
bool waitAnyReturnsBefore(const std::function<void()>& change)
{
    std::atomic<bool> changed{false};
    std::atomic<bool> early{false};
    std::thread waiter([&] {
        fakeSocketWaitAny(-1);
        early = !changed;
    });
    while (FakeSocketTesting::waitAnyCallers() == 0 && !early)
        std::this_thread::yield();
    changed = true;
    change();
    waiter.join();
    return early;
}
} // namespace

// Data queued for another reader must not keep the run loop's wait returning
// at once: it would spin beside the reader it is waiting for.
TEST(FakeSocketWakeTest, WaitAnyReportsEachMessageAndConnectionOnce)
{
    int pipe[2];
    ASSERT_EQ(0, fakeSocketPipe2(pipe));
    put(pipe[1], "first");
    fakeSocketWaitAny(-1); // the message qualifies
    EXPECT_FALSE(waitAnyReturnsBefore([&] { put(pipe[1], "second"); }))
        << "a message already reported, still queued, woke the wait again";

    // A message read and a new one written: the new one counts again.
    char buffer[16];
    ASSERT_EQ(5, fakeSocketRead(pipe[0], buffer, sizeof buffer));
    ASSERT_EQ(6, fakeSocketRead(pipe[0], buffer, sizeof buffer));
    put(pipe[1], "third");
    EXPECT_TRUE(waitAnyReturnsBefore([] {})) << "a new message did not end the wait";

    // A pending connection counts once too, and the next one again.
    const int listener = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketListen(listener));
    const int client = fakeSocketSocket();
    std::thread connector([&] { EXPECT_EQ(0, fakeSocketConnect(client, listener)); });
    fakeSocketWaitAny(-1); // the third message was reported: this is the connection
    EXPECT_FALSE(waitAnyReturnsBefore([&] { put(pipe[1], "fourth"); }))
        << "a pending connection already reported woke the wait again";
    const int server = fakeSocketAccept4(listener);
    connector.join();
    EXPECT_GE(server, 0);
    for (int fd : { pipe[0], pipe[1], listener, client, server })
        fakeSocketClose(fd);
}

TEST(FakeSocketWakeTest, AWriteWakesOnlyThePollsOfItsPair)
{
    constexpr int Pollers = 3;
    int pipes[Pollers + 1][2];
    for (auto& pipe : pipes)
        ASSERT_EQ(0, fakeSocketPipe2(pipe));
    std::vector<int16_t> seen(Pollers, 0);
    std::vector<std::thread> pollers;
    for (int i = 0; i < Pollers; ++i)
        pollers.emplace_back(
            [&, i]
            {
                FakePollFd record{ pipes[i][1], FakePoll::In, 0 };
                EXPECT_EQ(1, fakeSocketPoll(&record, 1, -1));
                seen[i] = record.revents;
            });
    for (int i = 0; i < Pollers; ++i)
        waitUntilBlockedOn(pipes[i][1]);

    // A write to a pair that nobody waits on wakes nobody.
    const std::size_t before = FakeSocketTesting::wakeups();
    ASSERT_EQ(4, put(pipes[Pollers][0], "idle"));
    EXPECT_EQ(before, FakeSocketTesting::wakeups());

    for (int i = 0; i < Pollers; ++i)
    {
        const std::size_t woken = FakeSocketTesting::wakeups();
        ASSERT_EQ(4, put(pipes[i][0], "data"));
        EXPECT_EQ(woken + 1, FakeSocketTesting::wakeups()) << "poller " << i;
        pollers[i].join();
        EXPECT_EQ(FakePoll::In, seen[i]);
        EXPECT_EQ(0u, FakeSocketTesting::waitersOn(pipes[i][1])) << "a returned poll leaves no registration";
    }
    for (auto& pipe : pipes)
        for (int fd : pipe)
            fakeSocketClose(fd);
}

TEST(FakeSocketWakeTest, ClosedPairsAreDroppedAndTheirDescriptorsAnswerAsBefore)
{
    const std::size_t live = FakeSocketTesting::livePairs();
    int pipe[2];
    ASSERT_EQ(0, fakeSocketPipe2(pipe));
    const int lone = fakeSocketSocket();
    const int listener = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketListen(listener));
    EXPECT_EQ(live + 3, FakeSocketTesting::livePairs());

    ASSERT_EQ(0, fakeSocketClose(pipe[0]));
    EXPECT_EQ(live + 3, FakeSocketTesting::livePairs()) << "one end is still open";
    for (int fd : { pipe[1], lone, listener })
        ASSERT_EQ(0, fakeSocketClose(fd));
    EXPECT_EQ(live, FakeSocketTesting::livePairs());

    FakeSocketLogCapture capture;
    struct Case
    {
        const char* what;
        std::function<int64_t()> call;
        int64_t expected;
        int error; // errno after the call; 0: left as it was
    };
    const std::vector<Case> cases = {
        { "peer of a closed end", [&] { return fakeSocketPeer(pipe[0]); }, -1, 0 },
        { "available on a closed pipe end", [&] { return fakeSocketAvailableDataLength(pipe[1]); }, 0, 0 },
        { "available on a closed lone socket", [&] { return fakeSocketAvailableDataLength(lone); }, -1, EAGAIN },
        { "accept on a closed listener", [&] { return fakeSocketAccept4(listener); }, -1, EBADF },
        { "listen again", [&] { return fakeSocketListen(listener); }, -1, EBADF },
        { "read", [&] { return fakeSocketRead(pipe[1], nullptr, 0); }, -1, EBADF },
        { "write", [&] { return put(pipe[0], "x"); }, -1, EBADF },
        { "close again", [&] { return fakeSocketClose(lone); }, -1, EBADF },
    };
    for (const Case& c : cases)
    {
        errno = 0;
        EXPECT_EQ(c.expected, c.call()) << c.what;
        EXPECT_EQ(c.error, errno) << c.what;
    }
    EXPECT_TRUE(capture.contains("FakeSocket Peer of #" + std::to_string(pipe[0]) + ": #-1"));
    EXPECT_TRUE(capture.contains("FakeSocket Available data on #" + std::to_string(pipe[1]) + ": 0"));

    FakePollFd record{ pipe[1], FakePoll::In, 0 };
    EXPECT_EQ(1, fakeSocketPoll(&record, 1, 0));
    EXPECT_EQ(FakePoll::Nval, record.revents);
    EXPECT_GT(fakeSocketSocket(), listener) << "descriptors are never reused";
}

TEST(FakeSocketWakeTest, APollOnAPairClosedUnderItReportsTheBadDescriptor)
{
    int pipe[2];
    ASSERT_EQ(0, fakeSocketPipe2(pipe));
    int16_t revents = 0;
    std::thread poller(
        [&]
        {
            FakePollFd record{ pipe[1], FakePoll::In, 0 };
            EXPECT_EQ(1, fakeSocketPoll(&record, 1, -1));
            revents = record.revents;
        });
    waitUntilBlockedOn(pipe[1]);
    // Its own end goes first: the pair is dropped while the poll still waits on it.
    ASSERT_EQ(0, fakeSocketClose(pipe[1]));
    poller.join();
    EXPECT_EQ(FakePoll::Nval, revents);
    ASSERT_EQ(0, fakeSocketClose(pipe[0]));
}

TEST(FakeSocketWakeTest, ConnectAndAcceptWaitOnTheirPairs)
{
    const int listener = fakeSocketSocket();
    const int client = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketListen(listener));
    int accepted = -1;
    std::thread acceptor([&] { accepted = fakeSocketAccept4(listener); });
    waitUntilBlockedOn(listener);
    int unrelated[2];
    ASSERT_EQ(0, fakeSocketPipe2(unrelated));
    const std::size_t before = FakeSocketTesting::wakeups();
    ASSERT_EQ(1, put(unrelated[0], "x"));
    EXPECT_EQ(before, FakeSocketTesting::wakeups());

    EXPECT_EQ(0, fakeSocketConnect(client, listener));
    acceptor.join();
    EXPECT_EQ(client + 1, accepted);
    for (int fd : { listener, client, client + 1, unrelated[0], unrelated[1] })
        fakeSocketClose(fd);
}

// A message written to a socket while its connect waits becomes readable only
// when the accept creates the other end: the accept must wake a waitAny.
TEST(FakeSocketWakeTest, AnAcceptWakesWaitAnyForWhatWasWrittenBeforeIt)
{
    const int listener = fakeSocketSocket();
    const int client = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketListen(listener));
    int connected = -1;
    std::thread connector([&] { connected = fakeSocketConnect(client, listener); });
    waitUntilBlockedOn(client);
    ASSERT_EQ(5, put(client, "early"));

    // What is reportable before the accept (the pending connection, and whatever
    // earlier tests left) is taken first; then the wait blocks.
    std::atomic<bool> accepting{false};
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        do
            fakeSocketWaitAny(-1);
        while (!accepting);
        woke = true;
    });
    while (FakeSocketTesting::waitAnyCallers() == 0)
        std::this_thread::yield();
    accepting = true;
    ASSERT_EQ(client + 1, fakeSocketAccept4(listener));
    const bool wokenByAccept = waitFor([&] { return woke.load(); });
    if (!wokenByAccept)
        put(client, "end"); // lets the waiter end
    waiter.join();
    connector.join();
    EXPECT_TRUE(wokenByAccept) << "the accepted end holds a message and the wait was not told";
    EXPECT_EQ(0, connected);
    for (int fd : { listener, client, client + 1 })
        fakeSocketClose(fd);
}
