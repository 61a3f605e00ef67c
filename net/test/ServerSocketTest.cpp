#include "net/ServerSocket.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "common/test/LogCapture.hpp"
#include "net/SocketPoll.hpp"
#include "net/WebSocketHandler.hpp"
#include "net/test/PollTestUtil.hpp"
#include "net/test/StreamTestUtil.hpp"

namespace
{
/// Makes server-side conversations; keeps their sessions for the test.
class ConversationFactory final : public SocketFactory
{
public:
    std::shared_ptr<Socket> create(int fd, Socket::Type type) override
    {
        EXPECT_EQ(Socket::Type::Unix, type);
        if (fail)
            throw std::runtime_error("out of handlers");
        auto handler = std::make_shared<WebSocketHandler>(false, false);
        auto socket = StreamSocket::create(std::string(), fd, type, false, StreamSocket::HostType::Local, handler);
        auto session = std::make_shared<TestSession>(handler);
        handler->setMessageHandler(session);
        std::lock_guard<std::mutex> lock(mutex);
        sessions.push_back(session);
        return socket;
    }

    std::shared_ptr<TestSession> session(std::size_t index)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return index < sessions.size() ? sessions[index] : nullptr;
    }

    std::atomic<bool> fail{false};
    std::mutex mutex;
    std::vector<std::shared_ptr<TestSession>> sessions;
};

/// A listening server socket in its own poll; accepted sockets go to clientPoll.
struct Server
{
    std::shared_ptr<ConversationFactory> factory = std::make_shared<ConversationFactory>();
    SocketPoll acceptPoll{"accept_poll"};
    SocketPoll clientPoll{"client_poll"};
    std::shared_ptr<ServerSocket> listener;

    Server()
    {
        listener = std::make_shared<ServerSocket>(Socket::Type::All, std::chrono::steady_clock::now(), clientPoll,
                                                  factory);
        EXPECT_TRUE(listener->bind(0, 0));
        EXPECT_TRUE(listener->listen(64));
        acceptPoll.startThread();
        clientPoll.startThread();
        acceptPoll.insertNewSocket(listener);
    }

    ~Server()
    {
        acceptPoll.joinThread();
        clientPoll.joinThread();
        for (const auto& session : factory->sessions)
            session->dispose();
    }
};
} // namespace

TEST(ServerSocketTest, ListeningTwiceFails)
{
    LogCapture capture("error");
    SocketPoll poll("unused");
    ServerSocket server(Socket::Type::All, std::chrono::steady_clock::now(), poll,
                        std::make_shared<ConversationFactory>());
    EXPECT_TRUE(server.listen(64));
    EXPECT_FALSE(server.listen(64));
    char text[256];
    EXPECT_TRUE(capture.contains(std::string("Failed to listen (EIO: ") + ::strerror_r(EIO, text, sizeof text) + ")"));

    std::ostringstream os;
    server.dumpState(os);
    EXPECT_EQ("\t" + std::to_string(server.getFD()) + "\t<accept>\n", os.str());
    int64_t timeout = 0;
    EXPECT_EQ(FakePoll::In, server.getPollEvents({}, timeout));
}

TEST(ServerSocketTest, EventsWithoutInputAcceptNothing)
{
    SocketPoll poll("unused");
    auto factory = std::make_shared<ConversationFactory>();
    auto server = std::make_shared<ServerSocket>(Socket::Type::All, std::chrono::steady_clock::now(), poll, factory);
    ASSERT_TRUE(server->listen(64));
    SocketDisposition disposition(server);
    server->handlePoll(disposition, {}, FakePoll::Out | FakePoll::Hup);
    EXPECT_TRUE(factory->sessions.empty());
    EXPECT_EQ(SocketDisposition::Type::CONTINUE, disposition.getType());
}

TEST(ServerSocketTest, AFailingFactoryDropsOnlyThatConnection)
{
    LogCapture capture("error");
    Server server;
    server.factory->fail = true;
    const int client = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketConnect(client, server.listener->getFD()));
    // The accepted end was closed: the client reads the end of the stream.
    FakePollFd record{client, FakePoll::In, 0};
    ASSERT_EQ(1, fakeSocketPoll(&record, 1, 20000));
    EXPECT_EQ(0, fakeSocketAvailableDataLength(client));
    EXPECT_TRUE(capture.contains("Failed to create client socket #" + std::to_string(client + 1) +
                                 ". Error: out of handlers"));

    server.factory->fail = false;
    const int second = fakeSocketSocket();
    ASSERT_EQ(0, fakeSocketConnect(second, server.listener->getFD()));
    EXPECT_TRUE(waitFor([&] { return server.factory->session(0) != nullptr; }));
    fakeSocketClose(client);
    fakeSocketClose(second);
}

TEST(ServerSocketTest, ConversationEndToEnd)
{
    Server server;
    SocketPoll kitPoll("kit_poll");
    kitPoll.startThread();
    auto clientHandler = std::make_shared<WebSocketHandler>(true, false);
    auto clientSession = std::make_shared<TestSession>(clientHandler);
    clientHandler->setMessageHandler(clientSession);

    // Blocks until the accept poll has accepted; the client greets with "hello".
    ASSERT_TRUE(kitPoll.insertNewFakeSocket(server.listener->getFD(), clientHandler));
    ASSERT_TRUE(waitFor([&] { return server.factory->session(0) && !server.factory->session(0)->received().empty(); }));
    auto serverSession = server.factory->session(0);
    EXPECT_EQ(std::vector<std::string>{"hello"}, serverSession->received());

    // Messages flow whole and in order both ways, queued on the owning threads.
    for (const char* message : {"one", "two", "three"})
    {
        clientSession->enqueue(message);
        kitPoll.wakeup();
    }
    ASSERT_TRUE(waitFor([&] { return serverSession->received().size() == 4; }));
    EXPECT_EQ((std::vector<std::string>{"hello", "one", "two", "three"}), serverSession->received());
    serverSession->enqueue("reply");
    server.clientPoll.wakeup();
    ASSERT_TRUE(waitFor([&] { return clientSession->received().size() == 1; }));
    EXPECT_EQ(std::vector<std::string>{"reply"}, clientSession->received());

    // The server ends the conversation: both sides are told once.
    serverSession->enqueue("bye");
    server.clientPoll.addCallback([&] {
        serverSession->writeQueuedMessages(INT_MAX);
        serverSession->getProtocol()->shutdown(false, "done");
    });
    ASSERT_TRUE(waitFor([&] { return serverSession->disconnects == 1 && clientSession->disconnects == 1; }));
    EXPECT_EQ((std::vector<std::string>{"reply", "bye"}), clientSession->received());
    kitPoll.joinThread();
    server.clientPoll.joinThread();
    EXPECT_EQ(1, serverSession->disconnects);
    EXPECT_EQ(1, clientSession->disconnects);
    clientSession->dispose();
}
