/*
 * Drives a single StreamSocket by hand, with no poll thread, to check its reading, writing,
 * closing and bookkeeping. A test writes messages at the peer end of a fake pipe, runs one
 * handlePoll at a time and looks at the disposition, the buffers, the handler's counters and what
 * arrives at the peer. Since a pass happens just when the test asks for it, the tests can state
 * what one pass does and what is left for the next. Errors and the passing of time are simulated
 * through an overridden write and a supplied clock value.
 */
#include "net/StreamSocket.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

#include "common/test/LogCapture.hpp"
#include "net/SocketDisposition.hpp"
#include "net/test/StreamTestUtil.hpp"

namespace
{
using namespace std::chrono_literals;

/// One handlePoll with the events a poll reports now.
SocketDisposition::Type handleOnce(const std::shared_ptr<StreamSocket>& socket,
                                   Socket::TimePoint now = std::chrono::steady_clock::now())
{
    SocketDisposition disposition(socket);
    // The time is a parameter so that a test can jump minutes ahead without sleeping. The events
    // are worked out afresh for each call.
    socket->handlePoll(disposition, now, pollEvents(*socket));
    return disposition.getType();
}

/// A socket whose writes fail with a chosen errno.
class FailingSocket : public StreamSocket
{
public:
    // Constructed directly instead of through create(), so the test has to bind a handler itself.
    FailingSocket(int fd, int error)
        : StreamSocket(std::string(), fd, Type::Unix, false, HostType::Local, ReadType::Normal)
        , _error(error)
    {
    }
    int writeData(const char*, int) override
    {
        // Set just before returning, because the caller tells a broken connection from a full one
        // by errno.
        errno = _error;
        return -1;
    }
    int _error;
};
} // namespace

TEST(StreamSocketTest, CreateWithoutHandlerThrowsAndTouchesNothing)
{
    PipeEnds pipe;
    try
    {
        makeStreamSocket(pipe.local, nullptr);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& exc)
    {
        EXPECT_EQ("StreamSocket " + std::to_string(pipe.local) + " expects a valid SocketHandler instance.",
                  std::string(exc.what()));
    }
    EXPECT_EQ(pipe.local, fakeSocketPeer(pipe.peer)); // still open
    // A failed creation doesn't take over the descriptor, so the test closes it; PipeEnds closes
    // just the peer end.
    fakeSocketClose(pipe.local);
}

TEST(StreamSocketTest, DescribesItselfAndBindsItsHandler)
{
    PipeEnds pipe;
    auto first = std::make_shared<RecordingHandler>();
    auto socket = makeStreamSocket(pipe.local, first);
    EXPECT_EQ(1, first->connects);
    EXPECT_EQ("StreamSocket[#" + std::to_string(pipe.local) + ", HTTP, Unix @ :0]", [&] {
        std::ostringstream os;
        socket->describe(os);
        return os.str();
    }());

    auto second = std::make_shared<RecordingHandler>();
    // Replacing a handler connects the new one but doesn't notify the old one, whose disconnect
    // count stays at 0.
    socket->setHandler(second);
    EXPECT_EQ(1, second->connects);
    EXPECT_EQ(0, first->disconnects);
    // The handlers keep weak references, so this releases the last owner and the destructor runs
    // here.
    socket.reset();
    EXPECT_EQ(1, second->disconnects);
    EXPECT_EQ(0, first->disconnects);
}

TEST(StreamSocketTest, EachMessageBecomesOneLengthPrefixedRecord)
{
    PipeEnds pipe;
    auto handler = std::make_shared<RecordingHandler>(); // consumes nothing
    auto socket = makeStreamSocket(pipe.local, handler);
    pipe.write("hello");
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, handleOnce(socket));
    const Buffer& in = socket->getInBuffer();
    // Eight bytes of length, lowest byte first, then the payload: 8 + 5 = 13 for "hello". The
    // expected string is given its size because the prefix contains zero bytes.
    ASSERT_EQ(13u, in.size());
    EXPECT_EQ(std::string("\x05\0\0\0\0\0\0\0hello", 13), std::string(in.begin(), in.end()));
    // Counts the payload alone, without the 8 bytes of the prefix.
    EXPECT_EQ(5u, socket->bytesRcvd());
    EXPECT_EQ(1, handler->inputCalls); // consumed nothing: called once, not in a loop
}

TEST(StreamSocketTest, ReadStepTakesOneMessageBeforeUpgradeAndAllAfter)
{
    PipeEnds pipe;
    std::vector<std::string> records;
    auto socket = makeStreamSocket(pipe.local, std::make_shared<RecordingHandler>(takeRecords(records)));
    for (const char* message : {"one", "two", "three"})
        pipe.write(message);
    // Three messages are waiting, but before the upgrade a pass reads one, which leaves the others
    // in the pipe.
    handleOnce(socket);
    EXPECT_EQ(std::vector<std::string>{"one"}, records);
    socket->setWebSocket();
    // Reads both remaining messages. The handler takes one record per call, so the socket has to
    // call it again while input is being consumed.
    handleOnce(socket);
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), records);
}

TEST(StreamSocketTest, EndOfStreamClosesAndDisconnectsOnce)
{
    struct Case
    {
        const char* what;
        std::function<void(PipeEnds&)> end;
    };
    // Both endings look the same to the reader: a message of length zero also reads as 0 bytes,
    // which means end of stream.
    const Case cases[] = {
        {"zero-length message", [](PipeEnds& pipe) { fakeSocketWrite(pipe.peer, "", 0); }},
        {"peer closed", [](PipeEnds& pipe) { fakeSocketClose(pipe.peer); }},
    };
    for (const auto& c : cases)
    {
        PipeEnds pipe;
        auto handler = std::make_shared<RecordingHandler>();
        auto socket = makeStreamSocket(pipe.local, handler);
        c.end(pipe);
        EXPECT_EQ(SocketDisposition::Type::CLOSED, handleOnce(socket)) << c.what;
        EXPECT_TRUE(socket->isClosed()) << c.what;
        EXPECT_EQ(1, handler->disconnects) << c.what;
        // A further pass on the closed socket still reports CLOSED but must not notify the handler
        // again; nor must the destructor below.
        EXPECT_EQ(SocketDisposition::Type::CLOSED, handleOnce(socket)) << c.what;
        socket.reset();
        EXPECT_EQ(1, handler->disconnects) << c.what;
    }
}

TEST(StreamSocketTest, HangUpWithDataDrainsFirst)
{
    PipeEnds pipe;
    std::vector<std::string> records;
    auto handler = std::make_shared<RecordingHandler>(takeRecords(records));
    auto socket = makeStreamSocket(pipe.local, handler);
    pipe.write("last words");
    fakeSocketShutdown(pipe.peer);
    // Data and hang-up are reported together. Closing on the hang-up at once would lose "last
    // words", so the first pass reads and the second one closes.
    EXPECT_EQ(FakePoll::In | FakePoll::Hup, pollEvents(*socket) & ~FakePoll::Out);
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, handleOnce(socket));
    EXPECT_EQ(std::vector<std::string>{"last words"}, records);
    EXPECT_EQ(0, handler->disconnects);
    EXPECT_EQ(SocketDisposition::Type::CLOSED, handleOnce(socket));
    EXPECT_EQ(1, handler->disconnects);
}

TEST(StreamSocketTest, AsyncShutdownFlushesThenCloses)
{
    PipeEnds pipe;
    auto handler = std::make_shared<RecordingHandler>();
    auto socket = makeStreamSocket(pipe.local, handler);
    const std::string kilobyte(1024, 'k');
    // Sent without a flush, so the kilobyte is still in the output buffer when the shutdown is
    // requested.
    socket->send(kilobyte.data(), 1024, false);
    socket->asyncShutdown();
    int64_t timeout = 0;
    // The handler asks for input alone; the output bit comes from the socket, which still has
    // bytes to write.
    EXPECT_TRUE(socket->getPollEvents({}, timeout) & FakePoll::Out);
    // One pass writes the pending bytes and then closes, so the peer sees the full kilobyte before
    // the end of stream.
    EXPECT_EQ(SocketDisposition::Type::CLOSED, handleOnce(socket));
    EXPECT_EQ(1, handler->disconnects);
    EXPECT_EQ(kilobyte, pipe.read());
    EXPECT_EQ("<eof>", pipe.read());
    EXPECT_EQ(FakePoll::In | FakePoll::Hup, pipe.peerEvents());
}

TEST(StreamSocketTest, BrokenPipeClosesAndWouldBlockKeepsTheBytes)
{
    // The same failed write has two outcomes: EPIPE ends the connection, while EAGAIN keeps all 4
    // bytes for a later attempt.
    for (int error : {EPIPE, EAGAIN})
    {
        PipeEnds pipe;
        auto handler = std::make_shared<RecordingHandler>();
        auto socket = std::make_shared<FailingSocket>(pipe.local, error);
        socket->setHandler(handler);
        socket->send("data", 4, false);
        const auto type = handleOnce(socket);
        if (error == EPIPE)
        {
            EXPECT_EQ(SocketDisposition::Type::CLOSED, type);
            EXPECT_EQ(1, handler->disconnects);
        }
        else
        {
            EXPECT_EQ(SocketDisposition::Type::CONTINUE, type);
            EXPECT_EQ(4u, socket->getOutBuffer().size());
        }
    }
}

TEST(StreamSocketTest, WriteOfNothingWritesNothing)
{
    PipeEnds pipe;
    auto socket = makeStreamSocket(pipe.local, std::make_shared<RecordingHandler>());
    // A stale error is planted to show that the call resets errno even when there is nothing to
    // write.
    errno = EINVAL;
    EXPECT_EQ(0, socket->writeOutgoingData());
    EXPECT_EQ(0, errno);
    // An empty write would have reached the peer as a zero-length message, which it would read as
    // end of stream.
    EXPECT_EQ("<none>", pipe.read());
}

TEST(StreamSocketTest, SendsAccumulateIntoOneMessagePerFlush)
{
    PipeEnds pipe;
    auto socket = makeStreamSocket(pipe.local, std::make_shared<RecordingHandler>());
    socket->send("ab", 2, false);
    // A null pointer or a zero length adds nothing, and the flush asked for with it doesn't send
    // "ab" either. The peer therefore gets "abef" as one message, not "ab" and then "ef".
    socket->send(nullptr, 3, true);
    socket->send("cd", 0, true);
    socket->send("ef", 2, true);
    EXPECT_EQ("abef", pipe.read());
    EXPECT_EQ("<none>", pipe.read());
    EXPECT_EQ(4u, socket->bytesSent());
}

TEST(StreamSocketTest, HandlerFailureClosesButWritesStillRun)
{
    LogCapture capture("error");
    PipeEnds pipe;
    auto handler = std::make_shared<RecordingHandler>([](StreamSocket& socket, SocketDisposition&) {
        // Queued in the same pass that then fails, to show that the write step still runs after
        // the exception.
        socket.send("bye", 3, false);
        throw std::runtime_error("bad input");
    });
    auto socket = makeStreamSocket(pipe.local, handler);
    pipe.write("x");
    SocketDisposition disposition(socket);
    // The events are given by hand: "bye" isn't queued until the handler runs, so events computed
    // beforehand would lack the output bit.
    socket->handlePoll(disposition, std::chrono::steady_clock::now(), FakePoll::In | FakePoll::Out);
    EXPECT_EQ(SocketDisposition::Type::CLOSED, disposition.getType());
    EXPECT_TRUE(capture.contains("Error during handleIncomingMessage: bad input"));
    EXPECT_EQ("bye", pipe.read());
}

TEST(StreamSocketTest, TooMuchHeldForTooLongCloses)
{
    LogCapture capture("warning");
    PipeEnds pipe;
    auto handler = std::make_shared<RecordingHandler>();
    auto socket = makeStreamSocket(pipe.local, handler);
    socket->enableInputProcessing(false);
    const std::string big(net::Defaults.maxBufferedBytes + 1, 'b');
    // Placed straight into the input buffer, one byte over the limit, instead of being sent
    // through the pipe.
    socket->getInBuffer().append(big);
    const auto start = std::chrono::steady_clock::now();
    // The first pass that finds the buffer over the limit starts the clock; it doesn't close.
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, handleOnce(socket, start));
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, handleOnce(socket, start + 119s));
    socket->getInBuffer().eraseFirst(1); // at the limit: the clock restarts
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, handleOnce(socket, start + 120s));
    socket->getInBuffer().append("b");
    // Over the limit again, so the clock starts anew at 121 s. At 240 s just 119 s have passed and
    // the socket stays open; at 241 s the 120 s are reached and it closes. Without the restart it
    // would have closed by 240 s.
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, handleOnce(socket, start + 121s));
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, handleOnce(socket, start + 240s));
    EXPECT_EQ(SocketDisposition::Type::CLOSED, handleOnce(socket, start + 241s));
    EXPECT_EQ(1, handler->disconnects);
    EXPECT_TRUE(capture.contains("Socket #" + std::to_string(pipe.local) +
                                 " has kept over 104857600 bytes buffered (in: 104857601, out: 0) for more than "
                                 "120 seconds; closing the connection to reclaim the memory."));
}

TEST(StreamSocketTest, DestroyingAnUndisconnectedSocketTellsItsHandlerAndShutsDown)
{
    PipeEnds pipe;
    auto handler = std::make_shared<RecordingHandler>();
    {
        auto socket = makeStreamSocket(pipe.local, handler);
    }
    EXPECT_EQ(1, handler->disconnects);
    EXPECT_EQ(FakePoll::In | FakePoll::Hup, pipe.peerEvents()); // shut down, then closed
    // The descriptor itself is closed too, so the peer has no partner left.
    EXPECT_EQ(-1, fakeSocketPeer(pipe.peer));
}

TEST(StreamSocketTest, ErasingMoreThanTheInputClamps)
{
    LogCapture capture("error");
    PipeEnds pipe;
    auto socket = makeStreamSocket(pipe.local, std::make_shared<RecordingHandler>());
    socket->getInBuffer().append(std::string(40, 'x'));
    // Asks for 100 bytes of 40: the request is cut to 40 and logged as an error, and the buffer
    // ends up empty.
    socket->eraseFirstInputBytes(100);
    EXPECT_TRUE(socket->getInBuffer().empty());
    EXPECT_TRUE(capture.contains("Attempted to remove: 100 which is > size: 40 clamped to 40"));
}

TEST(StreamSocketTest, IgnoredInputIsDroppedAndNotRead)
{
    LogCapture capture("warning");
    PipeEnds pipe;
    auto socket = makeStreamSocket(pipe.local, std::make_shared<RecordingHandler>());
    pipe.write("unread");
    socket->getInBuffer().append("records");
    // Discards what was already buffered and blocks further reads. The 6 bytes of "unread" stay in
    // the pipe, as the last check shows.
    socket->ignoreInput();
    EXPECT_TRUE(socket->getInBuffer().empty());
    EXPECT_EQ(0, socket->readIncomingData());
    EXPECT_TRUE(capture.contains("Ignoring attempted read from " + std::to_string(pipe.local)));
    char buffer[8];
    // The low-level read refuses with -1, whereas readIncomingData above returns 0.
    EXPECT_EQ(-1, socket->readData(buffer, sizeof buffer));
    EXPECT_EQ(6, fakeSocketAvailableDataLength(pipe.local)); // left in place
}

TEST(StreamSocketTest, StatsShowDurationsAndRates)
{
    PipeEnds pipe;
    // Handed to create() so that the durations are measured from a known moment and the text can
    // be compared exactly.
    const auto created = std::chrono::steady_clock::now();
    auto socket = StreamSocket::create(std::string(), pipe.local, Socket::Type::Unix, false,
                                       StreamSocket::HostType::Local, std::make_shared<RecordingHandler>(),
                                       StreamSocket::ReadType::Normal, created);
    socket->send("0123456789", 10, true);
    // 10 bytes over 2000 ms are 5 bytes per second, shown as 0.005.
    EXPECT_EQ("Stats[dur[total 2000ms, last 2000 ms], kBps[in 0, out 0.005]]", socket->getStats(created + 2s));
    // With no time elapsed the rate must not divide by zero; the expected 0.01 is 10 bytes over
    // one second.
    EXPECT_EQ("Stats[dur[total 0ms, last 0 ms], kBps[in 0, out 0.01]]", socket->getStats(created));
}

TEST(StreamSocketTest, ConnectionKeysAreBase64OfSixteenBytes)
{
    const std::string key = generateWebSocketKey();
    EXPECT_EQ(24u, key.size());
    // 16 bytes are five groups of three plus one byte: 20 characters, then 2 more and "==", 24 in
    // all.
    EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9+/]{22}==")));
    EXPECT_NE(key, generateWebSocketKey());
}
