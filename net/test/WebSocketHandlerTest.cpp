/*
 * Checks how WebSocketHandler passes messages between a StreamSocket and a session. Input travels
 * from the pipe through a pass of the socket to the handler, which delivers each record to the
 * session; output goes from the session's queue through the handler back to the pipe. The tests
 * also cover input that is switched off, failing messages, shutdown, and a handler without a
 * socket. Handler and session hold each other, so a session has to be disposed of for either to be
 * freed.
 */
#include "net/WebSocketHandler.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/test/LogCapture.hpp"
#include "net/HttpRequest.hpp"
#include "net/SocketDisposition.hpp"
#include "net/test/StreamTestUtil.hpp"

namespace
{
/// A handler with a session attached over one end of a pipe.
struct Conversation
{
    // The order of the fields matters: they are initialised in this order, and the socket needs
    // the pipe and the handler, the session the handler.
    PipeEnds pipe;
    std::shared_ptr<WebSocketHandler> handler;
    std::shared_ptr<StreamSocket> socket;
    std::shared_ptr<TestSession> session;

    explicit Conversation(std::shared_ptr<WebSocketHandler> withHandler = nullptr)
        : handler(withHandler ? std::move(withHandler) : std::make_shared<WebSocketHandler>(false, false))
        , socket(makeStreamSocket(pipe.local, handler))
        , session(std::make_shared<TestSession>(handler))
    {
        // Closes the loop: the session already holds the handler, and now the handler holds the
        // session.
        handler->setMessageHandler(session);
    }

    // Breaks the loop between handler and session, which would otherwise keep both alive after the
    // test.
    ~Conversation() { session->dispose(); }

    SocketDisposition::Type poll()
    {
        SocketDisposition disposition(socket);
        socket->handlePoll(disposition, std::chrono::steady_clock::now(), pollEvents(*socket));
        return disposition.getType();
    }
};

/// Fails on its first message only.
class FirstMessageFails : public WebSocketHandler
{
public:
    FirstMessageFails()
        : WebSocketHandler(false, false)
    {
    }
    void handleMessage(const std::vector<char>& data) override
    {
        if (!_failed)
        {
            // Set before throwing, so the next message goes through to the base class.
            _failed = true;
            throw std::runtime_error("cannot parse");
        }
        WebSocketHandler::handleMessage(data);
    }

private:
    bool _failed = false;
};
} // namespace

TEST(WebSocketHandlerTest, EachMessageIsDeliveredWholeAndInOrder)
{
    Conversation c;
    // The length is explicit because the text contains a zero byte: 4 + 1 + 4 + 1 + 4 = 14.
    const std::string binary("line\nwith\0zero", 14);
    c.pipe.write("first");
    c.pipe.write(binary);
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, c.poll()); // still one message per read step
    EXPECT_EQ(std::vector<std::string>{"first"}, c.session->received());
    // Handling the first input upgraded the socket, although no test code called setWebSocket().
    EXPECT_EQ(StreamSocket::WSState::WS, c.socket->getWebSocketState());
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, c.poll());
    EXPECT_EQ((std::vector<std::string>{"first", binary}), c.session->received());
    EXPECT_TRUE(c.socket->getInBuffer().empty());
}

TEST(WebSocketHandlerTest, DisabledInputWaitsInTheBuffer)
{
    Conversation c;
    c.pipe.write("a");
    c.pipe.write("b");
    c.handler->enableProcessInput(false);
    EXPECT_FALSE(c.handler->processInputEnabled());
    c.poll();
    EXPECT_TRUE(c.session->received().empty());
    // The pass did read from the pipe; switching input off holds back delivery, not reading.
    EXPECT_FALSE(c.socket->getInBuffer().empty());
    c.handler->enableProcessInput(true);
    c.poll();
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), c.session->received());
}

TEST(WebSocketHandlerTest, InputSwitchedOffByAMessageStopsAfterIt)
{
    Conversation c;
    // Runs inside the delivery of a message, so the handler has to look at the switch again before
    // each further record.
    c.session->onMessage = [&](const std::string&) { c.handler->enableProcessInput(false); };
    for (const char* message : {"1", "2", "3"})
        c.pipe.write(message);
    // Upgraded beforehand so that one pass reads all three messages and "2" and "3" are already
    // buffered when "1" switches input off.
    c.socket->setWebSocket();
    c.poll();
    EXPECT_EQ(std::vector<std::string>{"1"}, c.session->received());
    // Removed first, or "2" would switch input off again and "3" would not arrive.
    c.session->onMessage = nullptr;
    c.handler->enableProcessInput(true);
    c.poll();
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), c.session->received());
}

TEST(WebSocketHandlerTest, AFailingMessageCostsOnlyItself)
{
    LogCapture capture("error");
    Conversation c(std::make_shared<FirstMessageFails>());
    c.pipe.write("bad");
    c.pipe.write("good");
    // Lets both messages be read in one pass, so "good" arrives only if the loop goes on after the
    // exception.
    c.socket->setWebSocket();
    // An exception from a single message is caught and logged around that message and doesn't
    // close the connection.
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, c.poll());
    EXPECT_EQ(std::vector<std::string>{"good"}, c.session->received());
    EXPECT_TRUE(capture.contains("Error during handleMessage: cannot parse"));
}

TEST(WebSocketHandlerTest, PollEventsFollowTheSessionsQueue)
{
    Conversation c;
    int64_t timeout = 1234;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(0x0300, c.handler->getPollEvents(now, timeout));
    c.session->enqueue("queued");
    // A queued message adds the bit 0x0010 to the events; once the queue is written, the value
    // returns to 0x0300.
    EXPECT_EQ(0x0310, c.handler->getPollEvents(now, timeout));
    // The handler sets no deadline of its own, so the caller's timeout is unchanged, and even a
    // day later checkTimeout reports nothing.
    EXPECT_EQ(1234, timeout);
    EXPECT_FALSE(c.handler->checkTimeout(now + std::chrono::hours(24)));

    c.poll(); // POLLOUT: the session writes its queue
    EXPECT_EQ("queued", c.pipe.read());
    EXPECT_EQ(0x0300, c.handler->getPollEvents(now, timeout));
}

TEST(WebSocketHandlerTest, SendResultsTellEmptyClosedAndWritten)
{
    Conversation c;
    // The results differ by cause: -1 for an empty message or a missing socket, 0 after shutdown,
    // otherwise the number of payload bytes.
    EXPECT_EQ(-1, c.handler->sendTextMessage("", 0));
    EXPECT_EQ(5, c.handler->sendTextMessage("hello", 5));
    EXPECT_EQ(3, c.handler->sendBinaryMessage("\x01\x02\x03", 3));
    EXPECT_EQ("hello", c.pipe.read());
    EXPECT_EQ("\x01\x02\x03", c.pipe.read());
    uint64_t sent = 0, received = 0;
    c.handler->getIOStats(sent, received);
    // 5 bytes of text and 3 of binary data.
    EXPECT_EQ(8u, sent);
    c.socket->shutdown();
    EXPECT_EQ(0, c.handler->sendTextMessage("late", 4));

    c.socket.reset(); // the handler outlives its socket
    EXPECT_EQ(-1, c.handler->sendTextMessage("gone", 4));
    c.handler->getIOStats(sent, received);
    // Without a socket the counters are set to 0 and don't keep their earlier values.
    EXPECT_EQ(0u, sent);
    EXPECT_TRUE(c.handler->processInputEnabled());
}

TEST(WebSocketHandlerTest, ShutdownClosesThroughThePollWithTheRightCode)
{
    for (bool goingAway : {true, false})
    {
        // A new capture for each round, so the message of the first can't satisfy the check of the
        // second.
        LogCapture capture("trace");
        Conversation c;
        c.handler->shutdown(goingAway, "done");
        EXPECT_TRUE(capture.contains(std::string("Shutdown websocket, code: ") + (goingAway ? "1001" : "1000") +
                                     ", message: done"));
        // shutdown() just marks the socket; the next pass closes it and tells the session.
        EXPECT_TRUE(c.socket->isShutdownSignalled());
        EXPECT_FALSE(c.socket->isClosed());
        EXPECT_EQ(SocketDisposition::Type::CLOSED, c.poll());
        // The first thing the peer reads is the end of the stream: the code appears in the log and
        // isn't sent as a message.
        EXPECT_EQ("<eof>", c.pipe.read());
        EXPECT_EQ(1, c.session->disconnects);
    }
}

TEST(WebSocketHandlerTest, UpgradingConstructorBindsOrRefuses)
{
    http::RequestParser request;
    try
    {
        WebSocketHandler handler(std::shared_ptr<StreamSocket>(), request);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& exc)
    {
        EXPECT_STREQ("Invalid socket while upgrading to WebSocket.", exc.what());
    }

    PipeEnds pipe;
    // Begins with an ordinary handler, as a connection does before its upgrade.
    auto socket = makeStreamSocket(pipe.local, std::make_shared<RecordingHandler>());
    auto handler = std::make_shared<WebSocketHandler>(socket, request);
    // This constructor marks the socket as upgraded itself, and sending works without a session.
    EXPECT_EQ(StreamSocket::WSState::WS, socket->getWebSocketState());
    EXPECT_EQ("#" + std::to_string(pipe.local) + ": ", handler->getLogPrefix());
    EXPECT_EQ(5, handler->sendTextMessage("hello", 5));
    EXPECT_EQ("hello", pipe.read());
}

TEST(WebSocketHandlerTest, DisposeBreaksTheCycle)
{
    auto handler = std::make_shared<WebSocketHandler>(true, true);
    // Without a socket the prefix shows -1 as the descriptor.
    EXPECT_EQ("#-1: ", handler->getLogPrefix());
    std::weak_ptr<TestSession> sessionRef;
    {
        auto session = std::make_shared<TestSession>(handler);
        handler->setMessageHandler(session);
        sessionRef = session;
    }
    EXPECT_FALSE(sessionRef.expired()); // held by the handler
    // The temporary from lock() keeps the session alive while dispose() runs. It is gone at the
    // end of the statement, so the next check can expect the session to be freed.
    sessionRef.lock()->dispose();
    EXPECT_TRUE(sessionRef.expired());
    EXPECT_EQ(nullptr, handler->getMessageHandler());
}
