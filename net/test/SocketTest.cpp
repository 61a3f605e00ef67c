/*
 * Exercises the base Socket through a do-nothing subclass: its text form, initial state, closing,
 * shutdown, thread ownership and input flag. Tests that need a live descriptor take a connected
 * pair from the fake socket layer, give one end to a socket and watch the other end to see whether
 * it was closed. Log captures serve as the second witness, so the wording of several messages is
 * part of what is checked.
 */
#include "net/Socket.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "common/test/LogCapture.hpp"
#include "net/FakeSocket.hpp"
#include "net/test/FakeSocketLogCapture.hpp"

namespace
{
// Both poll hooks are stubs, so whatever a test observes comes from the base class.
class PlainSocket : public Socket
{
public:
    using Socket::Socket;
    int getPollEvents(TimePoint, int64_t&) override { return 0; }
    void handlePoll(SocketDisposition&, TimePoint, int) override {}
};

std::string described(const Socket& socket)
{
    std::ostringstream os;
    os << socket;
    return os.str();
}
} // namespace

TEST(SocketTest, DescribesItselfAndStartsOwnedByItsMaker)
{
    // The value 7 is cast in to reach the fallback name; the first row expects "Socket[#-1, IPv4 @
    // :0]".
    struct Case
    {
        Socket::Type type;
        const char* name;
    } cases[] = {{Socket::Type::IPv4, "IPv4"},
                 {Socket::Type::IPv6, "IPv6"},
                 {Socket::Type::All, "All"},
                 {Socket::Type::Unix, "Unix"},
                 {static_cast<Socket::Type>(7), "Unknown"}};
    for (const auto& c : cases)
    {
        PlainSocket socket(-1, c.type);
        EXPECT_EQ(std::string("Socket[#-1, ") + c.name + " @ :0]", described(socket));
        EXPECT_EQ(described(socket), socket.toString());
    }
    PlainSocket socket(-1, Socket::Type::Unix);
    EXPECT_EQ(ProcUtil::getThreadId(), socket.getThreadOwner());
    EXPECT_EQ(socket.getCreationTime(), socket.getLastSeenTime());
    EXPECT_TRUE(socket.isClosed());
    EXPECT_EQ(0u, socket.bytesSent());
}

TEST(SocketTest, CloseFDClosesOnceAndNegates)
{
    LogCapture capture("debug");
    int pipe[2];
    fakeSocketPipe2(pipe);
    {
        PlainSocket socket(pipe[1], Socket::Type::Unix);
        EXPECT_FALSE(socket.isClosed());
        socket.closeFD();
        // A closed descriptor is kept negated, so 5 would become -5: it reads as closed, yet the
        // number is still recoverable. The log text below expects the positive number.
        EXPECT_EQ(-pipe[1], socket.getFD());
        const std::string fd = std::to_string(pipe[1]);
        std::ostringstream expected;
        expected << '#' << fd << ": Closed socket Socket[#" << fd << ", Unix @ :0]";
        EXPECT_TRUE(capture.contains(expected.str()));
        EXPECT_EQ(-1, fakeSocketPeer(pipe[0]));
        // Without this, the message from the first close would still be captured and the check
        // after the second call would fail.
        capture.clear();
        socket.closeFD();
        EXPECT_FALSE(capture.contains("Closed socket"));
    }
    // The socket owned just the other end, so the test must release this one itself.
    fakeSocketClose(pipe[0]);
}

TEST(SocketTest, DestructorClosesTheDescriptor)
{
    int pipe[2];
    fakeSocketPipe2(pipe);
    {
        PlainSocket socket(pipe[0], Socket::Type::Unix);
    }
    EXPECT_EQ(-1, fakeSocketPeer(pipe[1]));
    fakeSocketClose(pipe[1]);
}

TEST(SocketTest, SyncShutdownShutsDownOnce)
{
    FakeSocketLogCapture fakeLog;
    LogCapture capture("trace");
    int pipe[2];
    fakeSocketPipe2(pipe);
    {
        PlainSocket socket(pipe[0], Socket::Type::Unix);
        socket.syncShutdown();
        socket.syncShutdown();
        // Shutdown alone makes the socket report closed, before any closeFD().
        EXPECT_TRUE(socket.isClosed());
        int shutdowns = 0;
        for (const auto& line : fakeLog.lines())
            shutdowns += line == "FakeSocket Shutdown #" + std::to_string(pipe[0]) ? 1 : 0;
        EXPECT_EQ(1, shutdowns);
        EXPECT_TRUE(capture.contains("Socket shutdown RDWR. Socket[#" + std::to_string(pipe[0])));
    }
    fakeSocketClose(pipe[1]);

    // With a negative descriptor the call must not reach the fake layer at all.
    PlainSocket none(-1, Socket::Type::Unix);
    fakeLog.clear();
    none.syncShutdown();
    EXPECT_TRUE(fakeLog.lines().empty());
}

TEST(SocketTest, OwnerChangesAreLoggedOnlyWhenTheyChange)
{
    LogCapture capture("trace");
    PlainSocket socket(-1, Socket::Type::Unix);
    const auto self = ProcUtil::getThreadId();
    // Drops anything logged during construction, so the emptiness check covers the setter alone.
    // The constructor already made this thread the owner, hence setting it again is no change.
    capture.clear();
    socket.setThreadOwner(self);
    EXPECT_TRUE(capture.lines().empty());
    socket.resetThreadOwner();
    // Zero means no owner, which is why the next assignment logs "was 0".
    EXPECT_EQ(0u, socket.getThreadOwner());
    EXPECT_TRUE(capture.contains("Resetting thread affinity of Socket #-1 while in transit (was " +
                                 std::to_string(self) + ")"));
    capture.clear();
    socket.resetThreadOwner();
    EXPECT_TRUE(capture.lines().empty());
    socket.setThreadOwner(42);
    EXPECT_TRUE(capture.contains("Thread affinity of Socket #-1 set to 42 (was 0)"));
    EXPECT_EQ(42u, socket.getThreadOwner());
}

TEST(SocketTest, IgnoreInputStaysSet)
{
    PlainSocket socket(-1, Socket::Type::Unix);
    EXPECT_FALSE(socket.isIgnoringInput());
    socket.ignoreInput();
    socket.ignoreInput();
    EXPECT_TRUE(socket.isIgnoringInput());
}

TEST(SocketDeathTest, ClosingDescriptorZeroLeavesMinusOne)
{
    // This style re-executes the test binary for the child, so descriptors used by earlier tests
    // don't shift the numbering and the pair can start at 0.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Negating 0 gives 0, which would still look open, so closing descriptor 0 has to yield -1
    // instead. The exit status carries both conditions back to the parent.
    EXPECT_EXIT(
        {
            int pipe[2];
            fakeSocketPipe2(pipe); // the first pair of a fresh process: 0 and 1
            PlainSocket socket(pipe[0], Socket::Type::Unix);
            socket.closeFD();
            std::exit(pipe[0] == 0 && socket.getFD() == -1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
