/*
 * Pins down the in-process socket layer through its public calls: descriptor numbering,
 * connecting, message transfer, shutdown and close, polling and log text. The descriptor numbering
 * runs on across the tests of a process, so expected numbers are worked out from descriptors just
 * obtained. Calls that block run in helper threads, and an unlimited poll on the listener shows
 * that a connect has arrived before the test moves on. Log checks go through FakeSocketLogCapture,
 * whose header also switches logging on before any test creates a pair.
 */
#include "net/FakeSocket.hpp"
#include "net/FakeSocketTesting.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/test/FakeSocketLogCapture.hpp"

namespace
{
/// A connected pair made through listen, connect and accept; closes what is left.
struct Connection
{
    // -1 means no descriptor, and the destructor skips it. A test that closes an end itself must
    // put -1 back here, or that end would be closed twice.
    int listener = -1;
    int client = -1;
    int server = -1;

    Connection()
    {
        listener = fakeSocketSocket();
        client = fakeSocketSocket();
        EXPECT_EQ(0, fakeSocketListen(listener));
        // Connect blocks until the accept below, so it needs its own thread. Capturing this is
        // sound because the thread is joined before the constructor returns.
        std::thread connector([this] { EXPECT_EQ(0, fakeSocketConnect(client, listener)); });
        server = fakeSocketAccept4(listener);
        connector.join();
    }

    ~Connection()
    {
        for (int fd : {listener, client, server})
            if (fd >= 0)
                fakeSocketClose(fd);
    }
};

// n must not be negative: the cast would turn -1 into an enormous length. The data needs no
// terminating zero.
std::string text(const char* data, int64_t n)
{
    return std::string(data, static_cast<std::size_t>(n));
}

// Timeout 0 makes this a snapshot of the descriptor's state; the result is 0 when nothing
// requested is ready.
int16_t pollOnce(int fd, int16_t events)
{
    FakePollFd record{fd, events, 0};
    fakeSocketPoll(&record, 1, 0);
    return record.revents;
}

int64_t put(int fd, const std::string& message)
{
    return fakeSocketWrite(fd, message.data(), static_cast<int64_t>(message.size()));
}
} // namespace

// Each creation takes a whole pair number, even when only one end exists. If first is 8, the pipe
// gets 10 and 11, and the next socket is 12 although 8 has been closed by then.
TEST(FakeSocketTest, DescriptorsAreNumberedByPairAndNeverReused)
{
    const int first = fakeSocketSocket();
    EXPECT_EQ(0, first % 2);
    int pipe[2] = {-1, -1};
    ASSERT_EQ(0, fakeSocketPipe2(pipe));
    EXPECT_EQ(first + 2, pipe[0]);
    EXPECT_EQ(first + 3, pipe[1]);
    ASSERT_EQ(0, fakeSocketClose(first));
    EXPECT_EQ(first + 4, fakeSocketSocket());
    // A fresh socket is the even end only; the odd end comes into being when a listener accepts
    // the connection.
    EXPECT_EQ(-1, fakeSocketPeer(first + 4)); // end 1 does not exist yet
    EXPECT_EQ(first + 3, fakeSocketPeer(first + 2));
    EXPECT_EQ(first + 2, fakeSocketPeer(first + 3));
    for (int fd : {pipe[0], pipe[1], first + 4})
        fakeSocketClose(fd);
}

TEST(FakeSocketTest, ConnectBlocksUntilAcceptAndListenerReportsPendingConnection)
{
    const int listener = fakeSocketSocket();
    const int client = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketListen(listener));
    // Nobody is connecting yet, so the listener is not readable.
    EXPECT_EQ(0, pollOnce(listener, FakePoll::In));

    std::atomic<bool> connected{false};
    std::thread connector([&] {
        EXPECT_EQ(0, fakeSocketConnect(client, listener));
        connected = true;
    });
    // The request names RdNorm, yet the answer comes back as In. The unlimited wait ends when the
    // connector's request reaches the listener.
    FakePollFd record{listener, FakePoll::RdNorm, 0};
    ASSERT_EQ(1, fakeSocketPoll(&record, 1, -1));
    EXPECT_EQ(FakePoll::In, record.revents);
    // This cannot race with the connector: connect returns only after the accept that follows.
    EXPECT_FALSE(connected);

    // The accepted descriptor is the other end of the client's own pair, not a new pair: a client
    // numbered 6 is served by 7.
    EXPECT_EQ(client + 1, fakeSocketAccept4(listener));
    connector.join();
    EXPECT_TRUE(connected);
    EXPECT_EQ(client + 1, fakeSocketPeer(client));
    for (int fd : {listener, client, client + 1})
        fakeSocketClose(fd);
}

// A listener holds one pending connection at a time. The second connector starts only once the
// first is known to hold that slot, which fixes the order of the two accepts. The second accept
// waits if its connector has not arrived yet.
TEST(FakeSocketTest, SecondConnectWaitsForTheFirstToBeAccepted)
{
    const int listener = fakeSocketSocket();
    const int first = fakeSocketSocket();
    const int second = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketListen(listener));

    std::thread connectFirst([&] { EXPECT_EQ(0, fakeSocketConnect(first, listener)); });
    FakePollFd record{listener, FakePoll::In, 0};
    ASSERT_EQ(1, fakeSocketPoll(&record, 1, -1)); // first sits in the slot now
    std::thread connectSecond([&] { EXPECT_EQ(0, fakeSocketConnect(second, listener)); });

    EXPECT_EQ(first + 1, fakeSocketAccept4(listener));
    EXPECT_EQ(second + 1, fakeSocketAccept4(listener));
    connectFirst.join();
    connectSecond.join();
    for (int fd : {listener, first, first + 1, second, second + 1})
        fakeSocketClose(fd);
}

// An acceptance counts even if the accepted end is gone before the connector wakes. Connect still
// returns 0, and the loss shows up afterwards as end of stream on the client.
TEST(FakeSocketTest, ConnectSucceedsWhenTheAcceptedEndIsClosedAtOnce)
{
    const int listener = fakeSocketSocket();
    const int client = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketListen(listener));
    std::thread connector([&] { EXPECT_EQ(0, fakeSocketConnect(client, listener)); });
    const int accepted = fakeSocketAccept4(listener);
    fakeSocketClose(accepted); // possibly before the connector saw the acceptance
    connector.join();
    char buffer[4];
    EXPECT_EQ(0, fakeSocketRead(client, buffer, sizeof buffer));
    errno = 0;
    EXPECT_EQ(-1, fakeSocketConnect(client, listener)); // connected once, never again
    EXPECT_EQ(EISCONN, errno);
    fakeSocketClose(client);
    fakeSocketClose(listener);
}

TEST(FakeSocketTest, ConnectFailsWhenTheListenerIsClosedWhileWaiting)
{
    const int listener = fakeSocketSocket();
    const int client = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketListen(listener));
    int error = 0;
    std::thread connector([&] {
        EXPECT_EQ(-1, fakeSocketConnect(client, listener));
        // errno is per thread, so the connector has to save its value for the main thread to check
        // after the join.
        error = errno;
    });
    FakePollFd record{listener, FakePoll::In, 0};
    // Waiting here makes sure that the connect is already pending when the listener closes, which
    // is the case under test.
    ASSERT_EQ(1, fakeSocketPoll(&record, 1, -1));
    fakeSocketClose(listener);
    connector.join();
    EXPECT_EQ(ECONNREFUSED, error);
    fakeSocketClose(client);
}

// Closing a socket while its own connect waits ends that call with EBADF, whereas closing the
// listener ends it with ECONNREFUSED. The abandoned request must not be handed out by a later
// accept.
TEST(FakeSocketTest, AcceptSkipsAConnectingSocketClosedBeforeAcceptance)
{
    const int listener = fakeSocketSocket();
    const int gone = fakeSocketSocket();
    const int client = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketListen(listener));
    int goneError = 0;
    std::thread connectGone([&] {
        EXPECT_EQ(-1, fakeSocketConnect(gone, listener));
        goneError = errno;
    });
    FakePollFd record{listener, FakePoll::In, 0};
    ASSERT_EQ(1, fakeSocketPoll(&record, 1, -1));
    fakeSocketClose(gone);
    connectGone.join();
    EXPECT_EQ(EBADF, goneError);

    std::thread connector([&] { EXPECT_EQ(0, fakeSocketConnect(client, listener)); });
    // The result has to belong to client's pair; gone + 1 would mean that the dead request was
    // accepted.
    EXPECT_EQ(client + 1, fakeSocketAccept4(listener));
    connector.join();
    for (int fd : {listener, client, client + 1})
        fakeSocketClose(fd);
}

TEST(FakeSocketTest, AcceptFailsWhenTheListenerIsClosedWhileWaiting)
{
    const int listener = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketListen(listener));
    int error = 0;
    std::thread acceptor([&] {
        EXPECT_EQ(-1, fakeSocketAccept4(listener));
        error = errno;
    });
    // The pause gives the acceptor time to enter its wait, so that the close should meet a blocked
    // call.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fakeSocketClose(listener);
    acceptor.join();
    EXPECT_EQ(EBADF, error);
}

// Runs a table of failing calls. Each must return -1, set the given errno and write exactly the
// given log line, or none where line is empty. The descriptors cover an unconnected socket, a
// listener, both ends of a pipe, a closed number and one never handed out.
TEST(FakeSocketTest, ErrorsSetErrnoAndChangeNothing)
{
    FakeSocketLogCapture capture;
    const int plain = fakeSocketSocket();
    const int listener = fakeSocketSocket();
    int pipe[2];
    fakeSocketPipe2(pipe);
    ASSERT_EQ(0, fakeSocketListen(listener));
    const int closed = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketClose(closed));
    // Well past the highest number in use, so it stands for a descriptor that never existed, as
    // opposed to one that was closed.
    const int beyond = closed + 1000;
    char buffer[8];

    // what labels a failure message. The call is deferred, so that errno and the captured lines
    // can be reset just before it runs.
    struct Case
    {
        const char* what;
        std::function<int64_t()> call;
        int error;
        std::string line;
    };
    // The order of the layer's checks shows in the errors. Connecting pipe[0] to its own peer
    // gives EBADF, although pipe[0] is connected already; with a real listener as the target the
    // same socket gives EISCONN. Listening on a connected end gives EISCONN, but listening twice
    // gives EIO. Log lines use the singular for 1 byte and the plural for other counts, including
    // -2.
    const std::vector<Case> cases = {
        {"listen on odd", [&] { return fakeSocketListen(pipe[1]); }, EISCONN,
         "FakeSocket EISCONN: Listening on #" + std::to_string(pipe[1])},
        {"listen on pipe", [&] { return fakeSocketListen(pipe[0]); }, EISCONN,
         "FakeSocket EISCONN: Listening on #" + std::to_string(pipe[0])},
        {"listen twice", [&] { return fakeSocketListen(listener); }, EIO,
         "FakeSocket EIO: Listening on #" + std::to_string(listener)},
        {"listen closed", [&] { return fakeSocketListen(closed); }, EBADF,
         "FakeSocket EBADF: Listening on #" + std::to_string(closed)},
        {"connect to non-listener", [&] { return fakeSocketConnect(plain, pipe[0]); }, ECONNREFUSED,
         "FakeSocket ECONNREFUSED: Connect #" + std::to_string(plain) + " to #" + std::to_string(pipe[0])},
        {"connect within a pair", [&] { return fakeSocketConnect(pipe[0], pipe[1]); }, EBADF,
         "FakeSocket EBADF: Connect #" + std::to_string(pipe[0]) + " to #" + std::to_string(pipe[1])},
        {"connect odd", [&] { return fakeSocketConnect(pipe[1], listener); }, EISCONN,
         "FakeSocket EISCONN: Connect #" + std::to_string(pipe[1]) + " to #" + std::to_string(listener)},
        {"connect connected", [&] { return fakeSocketConnect(pipe[0], listener); }, EISCONN,
         "FakeSocket EISCONN: Connect #" + std::to_string(pipe[0]) + " to #" + std::to_string(listener)},
        {"connect negative", [&] { return fakeSocketConnect(-2, listener); }, EBADF,
         "FakeSocket EBADF: Connect #-2 to #" + std::to_string(listener)},
        {"accept beyond", [&] { return fakeSocketAccept4(beyond); }, EBADF,
         "FakeSocket EBADF: Accept #" + std::to_string(beyond)},
        {"accept odd", [&] { return fakeSocketAccept4(pipe[1]); }, EISCONN,
         "FakeSocket EISCONN: Accept #" + std::to_string(pipe[1])},
        {"accept non-listener", [&] { return fakeSocketAccept4(plain); }, EIO,
         "FakeSocket EIO: Accept #" + std::to_string(plain)},
        {"peer negative", [&] { return fakeSocketPeer(-1); }, EBADF, "FakeSocket EBADF: Peer of #-1"},
        {"available beyond", [&] { return fakeSocketAvailableDataLength(beyond); }, EBADF, ""},
        {"available empty", [&] { return fakeSocketAvailableDataLength(pipe[0]); }, EAGAIN,
         "FakeSocket EAGAIN: Available data on #" + std::to_string(pipe[0])},
        {"read closed", [&] { return fakeSocketRead(closed, buffer, 1); }, EBADF,
         "FakeSocket EBADF: Read from #" + std::to_string(closed) + ", 1 byte"},
        {"read empty", [&] { return fakeSocketRead(pipe[0], buffer, 8); }, EAGAIN,
         "FakeSocket EAGAIN: Read from #" + std::to_string(pipe[0]) + ", 8 bytes"},
        {"write closed", [&] { return fakeSocketWrite(closed, "ab", 2); }, EBADF,
         "FakeSocket EBADF: Write to #" + std::to_string(closed) + ", 2 bytes"},
        {"write negative length", [&] { return fakeSocketWrite(pipe[0], "ab", -2); }, EINVAL,
         "FakeSocket EINVAL: Write to #" + std::to_string(pipe[0]) + ", -2 bytes"},
        {"write null buffer", [&] { return fakeSocketWrite(pipe[0], nullptr, 2); }, EINVAL,
         "FakeSocket EINVAL: Write to #" + std::to_string(pipe[0]) + ", 2 bytes"},
        {"shutdown unconnected", [&] { return fakeSocketShutdown(plain); }, ENOTCONN,
         "FakeSocket ENOTCONN: Shutdown #" + std::to_string(plain)},
        {"shutdown closed", [&] { return fakeSocketShutdown(closed); }, EBADF,
         "FakeSocket EBADF: Shutdown #" + std::to_string(closed)},
        {"close twice", [&] { return fakeSocketClose(closed); }, EBADF,
         "FakeSocket EBADF: Close #" + std::to_string(closed)},
    };
    for (const auto& c : cases)
    {
        capture.clear();
        // Successful calls need not reset errno, so a value left by the previous case could
        // otherwise pass for this one's.
        errno = 0;
        EXPECT_EQ(-1, c.call()) << c.what;
        EXPECT_EQ(c.error, errno) << c.what;
        if (c.line.empty())
            EXPECT_TRUE(capture.lines().empty()) << c.what;
        else
            EXPECT_EQ(std::vector<std::string>{c.line}, capture.lines()) << c.what;
    }
    EXPECT_EQ(FakePoll::Out, pollOnce(pipe[0], FakePoll::In | FakePoll::Out)); // nothing changed
    EXPECT_EQ(FakePoll::Out, pollOnce(pipe[1], FakePoll::In | FakePoll::Out)); // the peer has nothing to read
    for (int fd : {plain, listener, pipe[0], pipe[1]})
        fakeSocketClose(fd);
}

// Each write stays a message of its own. Reads return one message at most, and the available
// length is that of the front message alone: 5 here, not the 12 bytes queued in total.
TEST(FakeSocketTest, MessagesKeepTheirBoundaries)
{
    FakeSocketLogCapture capture;
    int pipe[2];
    fakeSocketPipe2(pipe);
    ASSERT_EQ(5, put(pipe[0], "hello"));
    ASSERT_EQ(7, put(pipe[0], "world!!"));
    EXPECT_TRUE(capture.contains("FakeSocket Write to #" + std::to_string(pipe[0]) + ": 5 bytes"));

    EXPECT_EQ(5, fakeSocketAvailableDataLength(pipe[1]));
    char buffer[100];
    errno = 0;
    // A buffer too small for the front message gets nothing: the read fails with EAGAIN instead of
    // returning 4 bytes, and the message stays whole for the next attempt.
    EXPECT_EQ(-1, fakeSocketRead(pipe[1], buffer, 4));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(5, fakeSocketAvailableDataLength(pipe[1]));
    // With room for 100 bytes the read still stops at the message boundary and leaves "world!!"
    // queued.
    ASSERT_EQ(5, fakeSocketRead(pipe[1], buffer, sizeof buffer));
    EXPECT_EQ("hello", text(buffer, 5));
    EXPECT_EQ(7, fakeSocketAvailableDataLength(pipe[1]));
    ASSERT_EQ(7, fakeSocketRead(pipe[1], buffer, 7));
    EXPECT_EQ("world!!", text(buffer, 7));
    EXPECT_TRUE(capture.contains("FakeSocket Read from #" + std::to_string(pipe[1]) + " got 7 bytes"));

    ASSERT_EQ(1, put(pipe[1], "x")); // the other way round, one byte
    EXPECT_TRUE(capture.contains("FakeSocket Write to #" + std::to_string(pipe[1]) + ": 1 byte"));
    EXPECT_EQ(1, fakeSocketRead(pipe[0], buffer, 1));
    fakeSocketClose(pipe[0]);
    fakeSocketClose(pipe[1]);
}

// An empty message looks like end of stream to a reader, since poll reports In and the read
// returns 0. The difference shows on the next read: the message has been used up, so that read
// fails with EAGAIN, whereas a closed peer goes on giving 0.
TEST(FakeSocketTest, ZeroLengthMessageReadsAsEndOfStreamOnce)
{
    int pipe[2];
    fakeSocketPipe2(pipe);
    ASSERT_EQ(0, fakeSocketWrite(pipe[0], "", 0));
    EXPECT_EQ(FakePoll::In, pollOnce(pipe[1], FakePoll::In));
    EXPECT_EQ(0, fakeSocketAvailableDataLength(pipe[1]));
    char buffer[4];
    EXPECT_EQ(0, fakeSocketRead(pipe[1], buffer, sizeof buffer));
    errno = 0;
    EXPECT_EQ(-1, fakeSocketRead(pipe[1], buffer, sizeof buffer));
    EXPECT_EQ(EAGAIN, errno);
    fakeSocketClose(pipe[0]);
    fakeSocketClose(pipe[1]);
}

// In both cases the two queued messages are still delivered in order before the end of stream,
// which then repeats on every further read tried here. Only the poll bits tell the cases apart: a
// shutdown adds Hup. Out disappears in both, although it was requested and was reported before the
// peer ended.
TEST(FakeSocketTest, PeerCloseAndPeerShutdownDifferInPollBits)
{
    struct Case
    {
        const char* what;
        // A function pointer lets one script run with either way of ending the peer.
        int (*end)(int);
        int16_t expected;
    };
    const Case cases[] = {{"close", fakeSocketClose, FakePoll::In},
                          {"shutdown", fakeSocketShutdown, FakePoll::In | FakePoll::Hup}};
    for (const auto& c : cases)
    {
        int pipe[2];
        fakeSocketPipe2(pipe);
        EXPECT_EQ(FakePoll::Out, pollOnce(pipe[1], FakePoll::In | FakePoll::Out)) << c.what;
        put(pipe[0], "one");
        put(pipe[0], "two");
        ASSERT_EQ(0, c.end(pipe[0])) << c.what;
        EXPECT_EQ(c.expected, pollOnce(pipe[1], FakePoll::In | FakePoll::Out)) << c.what;

        char buffer[8];
        ASSERT_EQ(3, fakeSocketRead(pipe[1], buffer, sizeof buffer)) << c.what;
        EXPECT_EQ("one", text(buffer, 3));
        ASSERT_EQ(3, fakeSocketRead(pipe[1], buffer, sizeof buffer)) << c.what;
        EXPECT_EQ("two", text(buffer, 3));
        EXPECT_EQ(0, fakeSocketRead(pipe[1], buffer, sizeof buffer)) << c.what;
        EXPECT_EQ(0, fakeSocketAvailableDataLength(pipe[1])) << c.what;
        EXPECT_EQ(0, fakeSocketRead(pipe[1], buffer, sizeof buffer)) << c.what;
        fakeSocketClose(pipe[1]);
        // In the close case this end is closed already; the call then merely fails with EBADF, and
        // its result is ignored.
        fakeSocketClose(pipe[0]);
    }
}

// After its own shutdown an end can neither send nor receive. Writing fails with EPIPE, and
// reading returns 0 although "queued" arrived before the shutdown and was never read.
TEST(FakeSocketTest, OwnShutdownStopsWritesAndReads)
{
    FakeSocketLogCapture capture;
    int pipe[2];
    fakeSocketPipe2(pipe);
    put(pipe[1], "queued");
    ASSERT_EQ(0, fakeSocketShutdown(pipe[0]));
    errno = 0;
    EXPECT_EQ(-1, put(pipe[0], "late"));
    EXPECT_EQ(EPIPE, errno);
    EXPECT_TRUE(capture.contains("FakeSocket EPIPE: Write to #" + std::to_string(pipe[0]) + " (shut down), 4 bytes"));
    char buffer[8];
    EXPECT_EQ(0, fakeSocketRead(pipe[0], buffer, sizeof buffer));
    EXPECT_TRUE(capture.contains("FakeSocket Read from #" + std::to_string(pipe[0]) + " (shut down) got 0 bytes"));
    fakeSocketClose(pipe[0]);
    fakeSocketClose(pipe[1]);
}

// The write reports its full length although nobody can read the data, so a successful write is no
// proof of delivery. EPIPE belongs to the writer's own shutdown.
TEST(FakeSocketTest, WriteToClosedPeerSucceeds)
{
    int pipe[2];
    fakeSocketPipe2(pipe);
    fakeSocketClose(pipe[1]);
    EXPECT_EQ(4, put(pipe[0], "lost"));
    fakeSocketClose(pipe[0]);
}

// The records hold a negative number, one never handed out, a closed one and a usable one. The
// return value counts records with any result bit, so the three Nval answers count too and the
// total is 4. The negative number is reported as well, unlike in POSIX poll, which skips negative
// descriptors.
TEST(FakeSocketTest, PollReportsBadDescriptorsAndLogsBits)
{
    FakeSocketLogCapture capture;
    int pipe[2];
    fakeSocketPipe2(pipe);
    const int closed = fakeSocketSocket();
    fakeSocketClose(closed);
    put(pipe[0], "x");
    FakePollFd records[] = {
        {-3, 0, 0}, {closed + 1000, FakePoll::In, 0}, {closed, FakePoll::In, 0}, {pipe[1], FakePoll::In | FakePoll::Out, 0}};
    // Drops the lines of the setup, because the whole capture is compared below.
    capture.clear();
    EXPECT_EQ(4, fakeSocketPoll(records, 4, 0));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(FakePoll::Nval, records[i].revents) << i;
    EXPECT_EQ(FakePoll::In | FakePoll::Out, records[3].revents);
    const std::string c = std::to_string(closed), b = std::to_string(closed + 1000), p = std::to_string(pipe[1]);
    // Each poll logs its request and then its result. A record without requested bits is shown as
    // "-", and the number after the last colon is the return value.
    EXPECT_EQ((std::vector<std::string>{
                  "FakeSocket Poll #-3:-,#" + b + ":IN,#" + c + ":IN,#" + p + ":IN+OUT, timeout:0",
                  "FakeSocket Poll result: #-3:NVAL,#" + b + ":NVAL,#" + c + ":NVAL,#" + p + ":IN+OUT: 4"}),
              capture.lines());
    fakeSocketClose(pipe[0]);
    fakeSocketClose(pipe[1]);
}

TEST(FakeSocketTest, PollTimesOutAndWakesOnWrite)
{
    FakeSocketLogCapture capture;
    int pipe[2];
    fakeSocketPipe2(pipe);
    FakePollFd record{pipe[1], FakePoll::In, 0};
    EXPECT_EQ(0, fakeSocketPoll(&record, 1, 0));
    // A nonzero timeout that runs out gives 0 as well, and is logged like the immediate return.
    EXPECT_EQ(0, fakeSocketPoll(&record, 1, 5));
    EXPECT_TRUE(capture.contains("FakeSocket Poll timeout: 0"));

    std::thread writer([&] { put(pipe[0], "wake"); });
    // The long timeout only bounds a failing run. Normally the write ends the wait, or has already
    // happened when the poll begins.
    EXPECT_EQ(1, fakeSocketPoll(&record, 1, 60000));
    EXPECT_EQ(FakePoll::In, record.revents);
    writer.join();
    fakeSocketClose(pipe[0]);
    fakeSocketClose(pipe[1]);
}

// A wait over all sockets must not wake again and again for a peer that has gone. The end of
// stream of pipe[0] satisfies one wait; after that only something new, here data for other[1], may
// end the next one.
TEST(FakeSocketTest, WaitAnyReportsEndOfStreamOnlyOnce)
{
    // Uses up any end of stream left over from earlier tests, which could otherwise satisfy the
    // waits below.
    fakeSocketWaitAny(0);
    int pipe[2];
    fakeSocketPipe2(pipe);
    int other[2];
    fakeSocketPipe2(other);
    fakeSocketClose(pipe[1]);
    fakeSocketWaitAny(-1); // the end of stream of pipe[0] qualifies once

    std::atomic<bool> written{false};
    std::thread waiter([&] {
        fakeSocketWaitAny(-1);
        EXPECT_TRUE(written) << "woke for an end of stream already reported";
    });
    // Holds back the write until the second wait has begun. Without this the data could be there
    // first, and the test would not show that a waiting caller ignores the old end of stream.
    while (FakeSocketTesting::waitAnyCallers() == 0)
        std::this_thread::yield();
    // Must be set before the write: in the opposite order the waiter could wake on the data while
    // the flag is still false, and fail.
    written = true;
    put(other[0], "data");
    waiter.join();
    for (int fd : {pipe[0], other[0], other[1]})
        fakeSocketClose(fd);
}

// Follows one connection through the log, including the table of open sockets, in which a
// listener, a connected pair and an end left alone each have their own form of row.
TEST(FakeSocketTest, LogsConnectionLifeAndTable)
{
    FakeSocketLogCapture capture;
    {
        Connection connection;
        const std::string l = std::to_string(connection.listener), c = std::to_string(connection.client),
                          s = std::to_string(connection.server);
        EXPECT_TRUE(capture.contains("FakeSocket Create #" + l));
        EXPECT_TRUE(capture.contains("FakeSocket Listen #" + l));
        EXPECT_TRUE(capture.contains("FakeSocket Accept #" + l + ": #" + s));
        EXPECT_TRUE(capture.contains("FakeSocket Connect #" + c + " to #" + l + ": #" + s));
        EXPECT_TRUE(capture.contains("  #" + l + " listening"));
        EXPECT_TRUE(capture.contains("  #" + c + " <=> #" + s));
        // Needed so that lines[0] is the close below and not a line from setting up the
        // connection.
        capture.clear();
        fakeSocketClose(connection.client);
        // Keeps the destructor from closing the client a second time.
        connection.client = -1;
        const auto lines = capture.lines();
        // Has to be an ASSERT, because the first two elements are accessed next.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ("FakeSocket Close #" + c, lines[0]);
        EXPECT_EQ("FakeSocket open sockets:", lines[1]);
        // With its partner closed, the server end is listed alone, without the "<=>" part.
        EXPECT_TRUE(capture.contains("  #" + s));
    }
    int pipe[2];
    capture.clear();
    fakeSocketPipe2(pipe);
    EXPECT_TRUE(capture.contains("FakeSocket Pipe created (#" + std::to_string(pipe[0]) + ",#" +
                                 std::to_string(pipe[1]) + ")"));
    fakeSocketClose(pipe[0]);
    fakeSocketClose(pipe[1]);
}

namespace
{
// noteCall receives only the log line, so it records the call in a global. In each child process
// it starts out false.
std::atomic<bool> callbackCalled{false};
void noteCall(const std::string&) { callbackCalled = true; }
} // namespace

// Each child reports through its exit code: 1 if the callback ran, 0 if not. All three cases
// expect 0.
TEST(FakeSocketDeathTest, LogSettingsComeFromTheEnvironment)
{
    // The threadsafe style runs the test program again for each child instead of only forking, so
    // no logging decision is inherited. Static initialisation also runs again and sets
    // FAKESOCKET_LOG when it is absent, which is why the first case has to unset it inside the
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The setting is decided at the first pair of a process, so each case runs in a fresh one.
    EXPECT_EXIT(
        {
            ::unsetenv("FAKESOCKET_LOG");
            fakeSocketSetLoggingCallback(noteCall);
            fakeSocketClose(fakeSocketSocket());
            std::exit(callbackCalled ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    // The last argument of setenv is 1, so the value set at program start is replaced.
    EXPECT_EXIT(
        {
            ::setenv("FAKESOCKET_LOG", "", 1);
            fakeSocketSetLoggingCallback(noteCall);
            fakeSocketClose(fakeSocketSocket());
            std::exit(callbackCalled ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
    // Logging is on here, but FAKESOCKET_LOG_ALWAYS_STDERR sends the line to standard error even
    // though a callback is installed. The pattern can name #0 because this is the first descriptor
    // of a fresh process.
    EXPECT_EXIT(
        {
            ::setenv("FAKESOCKET_LOG", "1", 1);
            ::setenv("FAKESOCKET_LOG_ALWAYS_STDERR", "", 1);
            fakeSocketSetLoggingCallback(noteCall);
            fakeSocketSocket();
            std::exit(callbackCalled ? 1 : 0);
        },
        testing::ExitedWithCode(0), "^[0-9]+:FakeSocket Create #0\n");
}
