#pragma once
// Test support for the AI chat assistant: a fake owning view whose broker
// poll is a real SocketPoll thread, helpers that run code on that thread,
// wait for the view's frames, and build provider replies.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/AIHttpTransport.hpp"
#include "common/JsonUtil.hpp"
#include "common/Message.hpp"
#include "net/SocketPoll.hpp"
#include "wsd/AIChatSession.hpp"

/// Reaches the assistant's private state from tests.
struct AIChatSessionTestAccess
{
    static ToolLoopState* loop(AIChatSession& chat) { return chat._toolLoop.get(); }
    static void applyDeckBudgets(AIChatSession& chat, const DesignInfo& design) { chat.applyDeckBudgets(design); }
    static void requestTransformApproval(AIChatSession& chat, const std::string& id, const std::string& tool,
                                         const Poco::JSON::Object::Ptr& transform, const std::string& summary)
    {
        chat.requestTransformApproval(id, tool, transform, summary);
    }
    static void spliceSlideCommands(AIChatSession& chat, const Poco::JSON::Object::Ptr& transform)
    {
        chat.spliceSlideCommands(transform);
    }
    static std::vector<PendingToolCall> queueToolCalls(const Poco::JSON::Array::Ptr& calls)
    {
        return AIChatSession::queueToolCalls(calls, new Poco::JSON::Array());
    }
    static bool execute(AIChatSession& chat, const std::string& id, const std::string& name,
                        const std::string& arguments)
    {
        return chat.executeToolCall(id, name, arguments);
    }
    static void postViaTransport(AIChatSession& chat, const std::weak_ptr<SocketPoll>& poll,
                                 AIChatSession::TransportDone done)
    {
        chat.postViaTransport(poll, "http://127.0.0.1:9/v1/chat/completions", "Bearer k", "{}", std::move(done));
    }
    static DeckExpansionState* deck(AIChatSession& chat) { return chat._deckExpansion.get(); }
    static PendingDeckExpansion* pendingDeck(AIChatSession& chat) { return chat._pendingDeckExpansion.get(); }
    static PendingChatRequest* pendingRequest(AIChatSession& chat) { return chat._pendingChatRequest.get(); }
    static void startDeckExpansion(AIChatSession& chat, const Poco::JSON::Object::Ptr& outline)
    {
        chat.startDeckExpansion(outline);
    }
    static Poco::JSON::Object::Ptr buildSlideRequest(AIChatSession& chat, const Poco::JSON::Object::Ptr& entry,
                                                     int32_t number, int32_t count, const std::string& reason)
    {
        return chat.buildSlideRequest(entry, number, count, reason);
    }
    static void processTransformImageGenerations(AIChatSession& chat, int32_t slideCount)
    {
        chat.processTransformImageGenerations(slideCount);
    }
    static std::chrono::steady_clock::time_point& designFetchDeadline(AIChatSession& chat)
    {
        return chat._designFetchDeadline;
    }
    static std::chrono::steady_clock::time_point& presentationQuestionDeadline(AIChatSession& chat)
    {
        return chat._presentationQuestionDeadline;
    }
    static void setPending(AIChatSession& chat, std::unique_ptr<PendingChatRequest> request,
                           std::unique_ptr<PendingDeckExpansion> deck)
    {
        chat._pendingChatRequest = std::move(request);
        chat._pendingDeckExpansion = std::move(deck);
    }
};

/// The view that owns the assistant: records frames and kit commands.
class FakeChatOwner : public AIChatOwner, public std::enable_shared_from_this<FakeChatOwner>
{
public:
    explicit FakeChatOwner(std::shared_ptr<SocketPoll> poll)
        : _poll(std::move(poll))
        , _chat(std::make_unique<AIChatSession>(*this))
    {
    }

    AIChatSession& chat() { return *_chat; }

    bool sendChatFrame(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _frames.push_back(text);
        _changed.notify_all();
        return true;
    }
    AIChatSettings getAIChatSettings() const override { return settings; }
    AIImageSettings getAIImageSettings() const override { return imageSettings; }
    bool hasDocumentBroker() const override { return brokerAlive; }
    bool isDocumentModified() const override { return documentModified || !brokerAlive; }
    bool claimOnlySlide() override { return brokerAlive && !std::exchange(onlySlideClaimed, true); }
    std::weak_ptr<SocketPoll> getBrokerPoll() const override
    {
        return brokerAlive ? _poll : std::weak_ptr<SocketPoll>();
    }
    bool forwardToKit(const std::string& message) override
    {
        kitCommands.push_back(message);
        return brokerAlive;
    }
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
    std::string getDocumentJailRoot() const override { return brokerAlive ? jailRoot : std::string(); }
    std::string getFileServerRoot() const override { return fileServerRoot; }

    /// The frames so far, once at least count arrived (or after the wait).
    std::vector<std::string> waitForFrames(std::size_t count, std::chrono::seconds wait = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, wait, [&] { return _frames.size() >= count; });
        return _frames;
    }
    std::vector<std::string> frames()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _frames;
    }

    AIChatSettings settings{"sk-secret-123", "test-model", "http://127.0.0.1:9/v1", ""};
    /// Key and URL empty: the chat's serve.
    AIImageSettings imageSettings{"", "", "image-model", ""};
    bool brokerAlive = true;
    /// False: the document is as the kit's file holds it (a new presentation, say).
    bool documentModified = false;
    /// True once a deck (of this view or, as a test sets it, another) took the only slide.
    bool onlySlideClaimed = false;
    /// Empty: no jail, so pictures cannot be written.
    std::string jailRoot;
    std::string fileServerRoot;
    /// Used on the poll thread only.
    std::vector<std::string> kitCommands;

private:
    std::shared_ptr<SocketPoll> _poll;
    std::unique_ptr<AIChatSession> _chat;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _frames;
};

/// A started broker poll with one fake view on it.
class AIChatHarness
{
public:
    AIChatHarness()
        : poll(std::make_shared<SocketPoll>("aichat_poll"))
        , owner(std::make_shared<FakeChatOwner>(poll))
    {
        poll->startThread();
    }
    ~AIChatHarness() { poll->joinThread(); }

    /// Runs fn on the poll thread and waits for it; queued callbacks before it run first.
    template <typename Fn> void run(Fn fn)
    {
        std::promise<void> done;
        poll->addCallback(
            [&]
            {
                fn();
                done.set_value();
            });
        done.get_future().wait();
    }

    void send(const std::string& message)
    {
        run([&] { owner->chat().handleAction(message); });
    }

    /// The kit lines sent so far.
    std::vector<std::string> kitCommands()
    {
        std::vector<std::string> commands;
        run([&] { commands = owner->kitCommands; });
        return commands;
    }

    /// The kit lines sent so far, once at least count were sent (or after the wait).
    std::vector<std::string> waitForKitCommands(std::size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<std::string> commands = kitCommands();
        while (commands.size() < count && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            commands = kitCommands();
        }
        return commands;
    }

    /// The content of the conversation's last message when it is a tool result, else empty.
    std::string lastToolResult()
    {
        std::string content;
        run(
            [&]
            {
                const Poco::JSON::Array::Ptr conversation =
                    AIChatSessionTestAccess::loop(owner->chat())->conversation;
                const Poco::JSON::Object::Ptr last = conversation->getObject(conversation->size() - 1);
                if (last->getValue<std::string>("role") == "tool")
                    content = last->getValue<std::string>("content");
            });
        return content;
    }

    std::shared_ptr<SocketPoll> poll;
    std::shared_ptr<FakeChatOwner> owner;
};

/// A provider in memory, registered as the host's transport while it lives:
/// records each request and answers from a script; a request without a
/// scripted reply is held until released.
class ScriptedTransport
{
public:
    ScriptedTransport()
    {
        setAIHttpTransport([this](AIHttpRequest request, AIHttpCompletion done)
                           { onRequest(std::move(request), std::move(done)); });
    }
    ~ScriptedTransport() { setAIHttpTransport(nullptr); }

    void script(int status, std::string body)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _replies.emplace_back(status, std::move(body));
    }

    std::vector<AIHttpRequest> waitForRequests(std::size_t count,
                                               std::chrono::seconds wait = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, wait, [&] { return _requests.size() >= count; });
        return _requests;
    }
    std::vector<AIHttpRequest> requests()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _requests;
    }

    /// Answers the oldest held request, or with newest the latest one.
    void release(int status, const std::string& body, bool newest = false)
    {
        AIHttpCompletion done;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            ASSERT_FALSE(_held.empty());
            const auto held = newest ? _held.end() - 1 : _held.begin();
            done = std::move(*held);
            _held.erase(held);
        }
        done(status, body);
    }

private:
    void onRequest(AIHttpRequest request, AIHttpCompletion done)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _requests.push_back(std::move(request));
        _changed.notify_all();
        if (_replies.empty())
        {
            _held.push_back(std::move(done));
            return;
        }
        const std::pair<int, std::string> reply = std::move(_replies.front());
        _replies.erase(_replies.begin());
        lock.unlock();
        done(reply.first, reply.second);
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<AIHttpRequest> _requests;
    std::vector<std::pair<int, std::string>> _replies;
    std::vector<AIHttpCompletion> _held;
};

namespace AIChatJson
{
inline JsonUtil::ObjectPtr parse(const std::string& text)
{
    JsonUtil::ObjectPtr object;
    EXPECT_TRUE(JsonUtil::parseJSON(text, object)) << text;
    return object;
}

/// "aichat: " and a request with one user message.
inline std::string request(const std::string& id, const std::string& extra = std::string(),
                           const std::string& content = "Hello")
{
    return "aichat: {\"requestId\":\"" + id + "\"" + extra + ",\"messages\":[{\"role\":\"user\",\"content\":\"" +
           content + "\"}]}";
}

/// A 200 reply body whose message has the given members.
inline std::string reply(const std::string& messageMembers, const std::string& finishReason = "\"stop\"")
{
    return "{\"choices\":[{\"finish_reason\":" + finishReason + ",\"message\":{\"role\":\"assistant\"" +
           (messageMembers.empty() ? "" : "," + messageMembers) + "}}]}";
}

/// An outline with one slide that passes the outline check.
inline const std::string ValidOutline =
    R"({"title":"Deck","slides":[{"part":"opening","intent":"bullets","title":"Hi","gist":"g"}]})";

/// A tool result reporting a problem.
inline std::string toolError(const std::string& text)
{
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object();
    error->set("error", text);
    return JsonUtil::objectToString(error);
}

inline std::string textReply(const std::string& content) { return reply("\"content\":\"" + content + "\""); }

/// One tool call element.
inline std::string toolCall(const std::string& id, const std::string& name, const std::string& arguments = "\"{}\"")
{
    return "{\"id\":\"" + id + "\",\"type\":\"function\",\"function\":{\"name\":\"" + name +
           "\",\"arguments\":" + arguments + "}}";
}

inline std::string toolReply(const std::string& calls, const std::string& content = "null")
{
    return reply("\"content\":" + content + ",\"tool_calls\":[" + calls + "]", "\"tool_calls\"");
}
} // namespace AIChatJson

namespace AIChatJson
{
/// A message from the kit, as the client session offers it.
inline std::shared_ptr<Message> kitReply(const std::string& text)
{
    return std::make_shared<Message>(text.data(), text.size(), Message::Dir::Out);
}
} // namespace AIChatJson

/// A running request "r1" whose provider requests stay held, for tests that drive its tool calls.
class AIChatToolFixture : public testing::Test
{
protected:
    void start(const std::string& docType)
    {
        harness.send(AIChatJson::request("r1", R"(,"docType":")" + docType + "\""));
        transport.waitForRequests(1);
    }
    AIChatSession& chat() { return harness.owner->chat(); }
    /// Used on the broker thread.
    ToolLoopState* loop() { return AIChatSessionTestAccess::loop(chat()); }
    /// The frames that fn (run on the broker thread) sent.
    template <typename Fn> std::vector<std::string> framesOf(Fn fn)
    {
        const std::size_t before = harness.owner->frames().size();
        harness.run(fn);
        const std::vector<std::string> frames = harness.owner->frames();
        return std::vector<std::string>(frames.begin() + static_cast<long>(before), frames.end());
    }

    ScriptedTransport transport;
    AIChatHarness harness;
};
