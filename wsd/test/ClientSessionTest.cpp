/*
 * Exercises a ClientSession against a real DocumentBroker, with a recording protocol handler
 * standing where the socket would be. A test builds a session with makeSession(), drives it
 * through its public calls, and then calls flush(), which writes the session's queue to the
 * handler and returns the record. That record is never cleared, so a later flush() in the same
 * test returns the earlier messages too, and expected lists grow from check to check. Log lines
 * are the second thing observed: a LogCapture must exist before the call whose lines it should
 * hold. Handlers and sessions refer to each other, so TearDown() has to dispose the sessions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/Message.hpp"
#include "common/test/LogCapture.hpp"
#include "net/ProtocolHandler.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/MIRLWSD.hpp"
#include "wsd/RequestDetails.hpp"

namespace
{
const std::string Doc = "file:///E:/docs/a.odt";

/// A protocol handler that keeps what the session sends to its client.
class SentRecorder final : public SimpleSocketHandler
{
public:
    void onConnect(const std::shared_ptr<StreamSocket>&) override {}
    void handleIncomingMessage(SocketDisposition&) override {}
    int getPollEvents(Socket::TimePoint, int64_t&) override { return 0; }
    void onDisconnect() override {}
    // Text and binary frames land in one list in the order sent. The overrides are const, which is
    // why the members behind record() are mutable.
    int sendTextMessage(const char* data, std::size_t length, bool = false) const override
    {
        return record(data, length);
    }
    int sendBinaryMessage(const char* data, std::size_t length, bool = false) const override
    {
        return record(data, length);
    }
    // Folds the flag into the text so that one string compare checks both: shutdown(true, "") is
    // kept as "going:".
    void shutdown(bool goingAway, const std::string& reason) override
    {
        shutdowns.push_back((goingAway ? "going:" : "normal:") + reason);
    }

    // Returns a copy made under the lock, so a test can compare it while the handler goes on
    // recording.
    std::vector<std::string> sent() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sent;
    }
    std::vector<std::string> shutdowns;

private:
    // Reports the full length as written, even when a placeholder is stored. A message of 1024
    // bytes is still kept as it is; from 1025 bytes on, "<large>" takes its place, which keeps the
    // 100 MiB messages of the slow reader test from being copied here.
    int record(const char* data, std::size_t length) const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Huge messages only count.
        _sent.emplace_back(length > 1024 ? std::string("<large>") : std::string(data, length));
        return static_cast<int>(length);
    }

    mutable std::mutex _mutex;
    mutable std::vector<std::string> _sent;
};

class ClientSessionTest : public ::testing::Test
{
protected:
    // The counter is static and outlives a fixture, so without this reset the exact numbers in the
    // constructor and destructor lines would depend on which tests ran before.
    void SetUp() override { MIRLWSD::NumConnections = 0; }

    // A session that a test has already disposed may no longer be reachable from its handler,
    // hence the null check.
    void TearDown() override
    {
        // Each handler holds its session until the session is disposed.
        for (const auto& handler : _handlers)
            if (const std::shared_ptr<MessageHandlerInterface> session = handler->getMessageHandler())
                session->dispose();
    }

    // Handlers are stored in the order of the calls, so _handlers[0] belongs to a test's first
    // session. The session is handed the broker but is not added to it here.
    std::shared_ptr<ClientSession> makeSession(const std::string& id)
    {
        auto handler = std::make_shared<SentRecorder>();
        auto session = std::make_shared<ClientSession>(handler, id, _broker, Poco::URI(Doc), false, _request);
        session->initialize();
        _handlers.push_back(handler);
        return session;
    }

    /// Everything queued so far, written out to the handler.
    std::vector<std::string> flush(const std::shared_ptr<ClientSession>& session, std::size_t capacity = 1u << 31)
    {
        // The default capacity of 2 GiB is more than any test queues, so a plain flush() empties
        // the queue.
        session->writeQueuedMessages(capacity);
        return std::static_pointer_cast<SentRecorder>(session->getProtocol())->sent();
    }

    // Googletest builds a new fixture for each test, so no broker state carries over. Broker,
    // request and sessions share the same Doc.
    std::shared_ptr<DocumentBroker> _broker =
        DocumentBroker::create(DocumentBroker::ChildType::Interactive, Doc, Poco::URI(Doc), "/a.odt", "", 0);
    RequestDetails _request{Doc};
    std::vector<std::shared_ptr<SentRecorder>> _handlers;
};

// regex_match has to cover the whole text, so the length is exact: for 16 the pattern is
// "[0-9A-F]{16}", and 15 or 17 digits or a lower-case one fail.
bool isUpperHex(const std::string& text, std::size_t length)
{
    return std::regex_match(text, std::regex("[0-9A-F]{" + std::to_string(length) + "}"));
}
} // namespace

TEST_F(ClientSessionTest, NewSessionState)
{
    auto session = makeSession("1");
    auto other = makeSession("2");
    EXPECT_EQ(SessionState::DETACHED, session->getState());
    EXPECT_EQ(-1, session->getKitViewId());
    EXPECT_EQ(1u, session->getKeyEvents());
    EXPECT_FALSE(session->getClientEditMode().has_value());
    // The untouched rectangles are inside out: left and top hold the largest int, right and bottom
    // the smallest. The smallest is written as a subtraction because the literal 2147483648 does
    // not fit an int.
    for (const auto& rect :
         {session->getClientCursor(), session->getClientSelectionStart(), session->getClientSelectionEnd()})
    {
        EXPECT_EQ(2147483647, rect.left);
        EXPECT_EQ(2147483647, rect.top);
        EXPECT_EQ(-2147483647 - 1, rect.right);
        EXPECT_EQ(-2147483647 - 1, rect.bottom);
    }
    EXPECT_TRUE(isUpperHex(session->getClipboardKey(), 16));
    EXPECT_TRUE(isUpperHex(session->getPreviousClipboardKey(), 16));
    // The previous key is filled from the start and already differs from the current one, before
    // any rotation.
    EXPECT_NE(session->getClipboardKey(), session->getPreviousClipboardKey());
    EXPECT_TRUE(isUpperHex(session->getMediaKey(), 32));
    EXPECT_NE(session->getClipboardKey(), other->getClipboardKey());
    EXPECT_NE(session->getMediaKey(), other->getMediaKey());
}

TEST_F(ClientSessionTest, ConnectionCountInCtorAndDtorLines)
{
    auto first = makeSession("1");
    auto second = makeSession("2");
    // Starts after two sessions exist, so just the third constructor line is captured. It must
    // read 3, counted from the zero set in SetUp().
    LogCapture capture("information");
    auto third = makeSession("3");
    EXPECT_TRUE(capture.contains("ClientSession ctor [ToClient-3] for URI: [" + Doc +
                                 "], current number of connections: 3"));
    second->dispose(); // the handler holds its session until then
    // With the handler's reference gone this drops the last one and runs the destructor. Of three
    // sessions two remain, which is the number its line must show.
    second.reset();
    EXPECT_TRUE(capture.contains("~ClientSession dtor [ToClient-2], current number of connections: 2"));
}

TEST_F(ClientSessionTest, RotatingClipboardKeySendsOneLine)
{
    auto session = makeSession("1");
    const std::string old = session->getClipboardKey();
    session->rotateClipboardKey(true);
    EXPECT_EQ(old, session->getPreviousClipboardKey());
    EXPECT_EQ(std::vector<std::string>{"clipboardkey: " + session->getClipboardKey()}, flush(session));

    session->rotateClipboardKey(false);
    // Still one line in the growing record: rotating with false tells the client nothing.
    EXPECT_EQ(1u, flush(session).size());

    session->setState(SessionState::LOADING);
    // False means the session now waits for the kit to let go. From here on a rotation must
    // neither change the key nor send a line, even when called with true.
    EXPECT_FALSE(session->disconnectFromKit());
    const std::string current = session->getClipboardKey();
    session->rotateClipboardKey(true);
    EXPECT_EQ(current, session->getClipboardKey());
    EXPECT_EQ(1u, flush(session).size());
}

TEST_F(ClientSessionTest, WaitDisconnectIsFinal)
{
    auto session = makeSession("1");
    // A session that is still detached has nothing to wait for, so the answer is true and the
    // state stays.
    EXPECT_TRUE(session->disconnectFromKit());
    EXPECT_EQ(SessionState::DETACHED, session->getState());

    session->setState(SessionState::LIVE);
    EXPECT_TRUE(session->isLive());
    LogCapture capture("trace");
    // The first call on a live session moves it to WAIT_DISCONNECT and returns false; the repeated
    // call below finds it there and returns true.
    EXPECT_FALSE(session->disconnectFromKit());
    EXPECT_EQ(SessionState::WAIT_DISCONNECT, session->getState());
    EXPECT_TRUE(session->disconnectFromKit());

    // Setting the same state again is no transition and must not log the race. Going back to LIVE
    // is refused and logged.
    session->setState(SessionState::WAIT_DISCONNECT);
    EXPECT_FALSE(capture.contains("Unusual race"));
    session->setState(SessionState::LIVE);
    EXPECT_EQ(SessionState::WAIT_DISCONNECT, session->getState());
    EXPECT_TRUE(capture.contains(
        "Unusual race - attempts to transition from SessionState::WAIT_DISCONNECT to SessionState::LIVE"));
}

TEST_F(ClientSessionTest, BinaryMessagesForTheKit)
{
    // The near misses "past" and "ur" must not match, while "urp" counts both alone and with
    // arguments behind it.
    for (const auto& [message, binary] : std::vector<std::pair<std::string, bool>>{
             {"paste mimetype=text/plain", true}, {"paste", true}, {"urp", true}, {"urp x", true},
             {"past", false}, {"ur", false}, {"key type=input", false}})
        EXPECT_EQ(binary, ClientSession::isBinaryForKit(message)) << message;
}

TEST_F(ClientSessionTest, DisconnectClosesTheQueue)
{
    auto session = makeSession("1");
    // As admitted: the broker keeps a loading view until the kit answers, so its connection stays.
    session->setState(SessionState::LOADING);
    ASSERT_TRUE(session->sendTextFrame("before"));
    // Closes the session for sending: text and binary frames are refused afterwards, but what is
    // already queued stays and can still be written.
    session->onDisconnect();
    EXPECT_TRUE(session->isCloseFrame());
    EXPECT_FALSE(session->sendTextFrame("after"));
    EXPECT_FALSE(session->sendBinaryFrame(std::string("bin")));
    // The close line goes straight to the connection; only what was queued before follows.
    EXPECT_EQ((std::vector<std::string>{"close: ", "before"}), flush(session));
    // Exactly one shutdown is recorded, with the going-away flag set and no reason text.
    EXPECT_EQ(std::vector<std::string>{"going:"}, _handlers[0]->shutdowns);
}

TEST_F(ClientSessionTest, DisconnectWithoutBrokerChangesNothing)
{
    auto session = makeSession("1");
    // Drops the fixture's reference, after which the session finds no broker. onDisconnect() then
    // stops at its check, before it marks the close or shuts the connection down.
    _broker.reset();
    LogCapture capture("error");
    session->onDisconnect();
    EXPECT_FALSE(session->isCloseFrame());
    EXPECT_TRUE(_handlers[0]->shutdowns.empty());
    EXPECT_TRUE(capture.contains("Check failed. Expected (docBroker && \"Null DocumentBroker instance\")."));
    EXPECT_TRUE(session->disconnectFromKit());
}

TEST_F(ClientSessionTest, WritesWholeMessagesUpToCapacity)
{
    auto session = makeSession("1");
    for (const char* text : {"one", "two", "three"})
        session->sendTextFrame(text);
    // Capacity decides whether another message is started, not where it is cut. Zero starts none;
    // one byte is enough for all of "one"; with four, "two" takes three bytes and the byte left
    // still lets the five of "three" go.
    EXPECT_TRUE(flush(session, 0).empty());
    EXPECT_EQ(std::vector<std::string>{"one"}, flush(session, 1));
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), flush(session, 4));
    EXPECT_FALSE(session->hasQueuedMessages());
}

TEST_F(ClientSessionTest, ReplacedTilesLeaveTheTilesOnFly)
{
    auto session = makeSession("1");
    // Builds messages for one and the same tile place; they differ in the prefix and the wire id
    // alone.
    auto tile = [](const std::string& prefix, int wid)
    {
        return prefix + " nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
                        "tileheight=3840 wid=" +
               std::to_string(wid) + "\nDATA";
    };
    session->sendBinaryFrame(tile("tile:", 5));
    session->sendBinaryFrame(tile("delta:", 6));
    EXPECT_EQ(2u, session->getTilesOnFly().size());
    // A new key frame makes the queued tile and its delta pointless. Both leave the queue, and
    // their ids 5 and 6 must leave the list as well, since the client will never acknowledge tiles
    // it was not sent.
    session->sendBinaryFrame(tile("tile:", 7));
    ASSERT_EQ(1u, session->getTilesOnFly().size());
    EXPECT_EQ(7u, session->getTilesOnFly()[0].first);
    EXPECT_EQ(std::vector<std::string>{tile("tile:", 7)}, flush(session));
}

TEST_F(ClientSessionTest, SlowReaderWarningOncePerCrossing)
{
    auto session = makeSession("1");
    const std::string text(100 * 1024 * 1024, 'x');
    // One message queued many times: the queue counts its bytes each time.
    const auto chunk = std::make_shared<Message>(text.data(), text.size(), Message::Dir::Out);
    LogCapture capture("warning");
    auto warnings = [&]
    {
        // Counts the matching lines rather than testing for one, since the point is that the
        // warning is not repeated.
        std::size_t count = 0;
        for (const auto& line : capture.lines())
            count += line.find("the client appears to be reading slowly") != std::string::npos;
        return count;
    };
    session->enqueueSendMessage(chunk);
    session->enqueueSendMessage(chunk);
    EXPECT_EQ(0u, warnings()); // exactly 200 MiB is not above the limit
    // One byte above 200 MiB crosses the limit. The next chunk raises the queue further without a
    // new warning.
    session->sendTextFrame("y");
    EXPECT_EQ(1u, warnings());
    session->enqueueSendMessage(chunk);
    EXPECT_EQ(1u, warnings());
    // Draining the queue arms the warning again, so the three chunks that follow, 300 MiB
    // together, add the second one.
    session->writeQueuedMessages(1u << 31);
    for (int i = 0; i < 3; ++i)
        session->enqueueSendMessage(chunk);
    EXPECT_EQ(2u, warnings());
}

TEST_F(ClientSessionTest, AIChatRequestsReachTheAssistant)
{
    auto session = makeSession("1");
    session->setDocURL(Doc);
    // handleMessage() takes the raw bytes as a vector, as they would come from the client.
    const auto handle = [&](const std::string& text) { session->handleMessage(std::vector<char>(text.begin(), text.end())); };
    handle("aichat: not json");
    handle("aichatcancel: {}");
    handle("aichat:");
    session->setAiProviderModel("m");
    // The model is set first, so the answer is about the URL: its scheme is refused before a
    // request is made. Of the four messages two are answered, the unreadable one with an empty
    // requestId.
    session->setAiProviderURL("ftp://example.com");
    handle(R"(aichat: {"requestId":"r","messages":[{"role":"user","content":"x"}]})");
    EXPECT_EQ(flush(session),
              (std::vector<std::string>{
                  R"(aichatresult: {"error":"Invalid request format","errorCode":"invalidRequestFormat","requestId":"","success":false})",
                  R"(aichatresult: {"error":"The AI provider URL is invalid, check the AI settings","errorCode":"providerUrlInvalid","requestId":"r","success":false})"}));
}

TEST_F(ClientSessionTest, ImageSettingsReachTheAssistantButNoJailBeforeLoading)
{
    auto session = makeSession("1");
    session->setAiImageProviderAPIKey("ik");
    session->setAiImageProviderURL("https://img.example");
    session->setAiImageModel("im");
    session->setAiImageSize("512x512");
    // The four separate setters must come back together in one settings object, each in its own
    // field.
    const AIImageSettings settings = session->getAIImageSettings();
    EXPECT_EQ(std::vector<std::string>({settings.apiKey, settings.baseUrl, settings.model, settings.size}),
              std::vector<std::string>({"ik", "https://img.example", "im", "512x512"}));
    // Pictures go only into a jail: a document not loaded yet has none.
    EXPECT_EQ(session->getDocumentJailRoot(), "");
}

TEST_F(ClientSessionTest, DesignDeadlineLaunchesTheWaitingRequest)
{
    auto session = makeSession("1");
    session->setDocURL(Doc);
    session->setAiProviderModel("m");
    session->setAiProviderURL("http://127.0.0.1:9");
    const std::string text =
        R"(aichat: {"requestId":"r","docType":"presentation","designTemplate":"D","messages":[{"role":"user","content":"x"}]})";
    session->handleMessage(std::vector<char>(text.begin(), text.end()));
    // The time is passed in, so the test needs no sleep. Now is before the deadline and the
    // request keeps waiting for the design named "D"; 16 seconds later it is launched without it.
    session->checkDesignFetchTimeout(std::chrono::steady_clock::now());
    EXPECT_TRUE(flush(session).empty());
    // No transport is registered: the launched request fails at once.
    session->checkDesignFetchTimeout(std::chrono::steady_clock::now() + std::chrono::seconds(16));
    EXPECT_EQ(flush(session),
              std::vector<std::string>{
                  R"(aichatresult: {"error":"Network error - please check your connection","errorCode":"networkError","requestId":"r","success":false})"});
}

TEST_F(ClientSessionTest, KitRepliesReachTheAssistantBeforeTheClient)
{
    auto session = makeSession("1");
    session->setDocURL(Doc);
    session->setAiProviderModel("m");
    session->setAiProviderURL("http://127.0.0.1:9");
    const auto handle = [&](const std::string& text) { session->handleMessage(std::vector<char>(text.begin(), text.end())); };
    // Feeds a message in as if the kit had sent it and returns whether the session handled it.
    const auto fromKit = [&](const std::string& text)
    { return session->handleKitToClientMessage(std::make_shared<Message>(text.data(), text.size(), Message::Dir::Out)); };
    handle(R"(aichat: {"requestId":"r","docType":"presentation","designTemplate":"D","messages":[{"role":"user","content":"x"}]})");
    const std::string other = R"(commandvalues: {"commandName":".uno:Other"})";
    EXPECT_TRUE(fromKit(other));
    // The design answer is the assistant's: the waiting request starts (and fails: no transport is registered).
    EXPECT_TRUE(fromKit(R"(commandvalues: {"commandName":".uno:GetDesignTemplateDesigns?name=D","commandValues":{}})"));
    // The unrelated answer is passed on to the client. The design answer is missing from the list
    // although its call returned true, because it was consumed.
    EXPECT_EQ(flush(session),
              (std::vector<std::string>{
                  other, R"(aichatresult: {"error":"Network error - please check your connection","errorCode":"networkError","requestId":"r","success":false})"}));

    // A cancelled request that waits for its design never starts.
    handle(R"(aichat: {"requestId":"s","docType":"presentation","designTemplate":"D","messages":[{"role":"user","content":"x"}]})");
    handle("aichatcancel: s");
    // With nothing awaiting approval this must not bring the cancelled request back.
    handle(R"(aichatapprove: {"action":"approve"})");
    session->checkDesignFetchTimeout(std::chrono::steady_clock::now() + std::chrono::seconds(16));
    // The two lines are those from before the cancel. The deadline has passed, but neither the
    // cancel nor the approval added an answer.
    EXPECT_EQ(flush(session).size(), 2u);
}
