#pragma once
// Test helpers: a client connection that keeps what reaches it, and a broker
// for a real file whose calls run on the test's thread (its own thread is
// never started), with sessions admitted as a client's load admits them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Message.hpp"
#include "common/test/TempDirectory.hpp"
#include "net/ProtocolHandler.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"

/// A client connection that keeps every frame sent to it.
class ClientRecorder final : public SimpleSocketHandler
{
public:
    void onConnect(const std::shared_ptr<StreamSocket>&) override {}
    void handleIncomingMessage(SocketDisposition&) override {}
    int getPollEvents(Socket::TimePoint, int64_t&) override { return 0; }
    void onDisconnect() override {}
    int sendTextMessage(const char* data, std::size_t length, bool = false) const override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _sent.emplace_back(data, length);
        return static_cast<int>(length);
    }
    int sendBinaryMessage(const char* data, std::size_t length, bool flush = false) const override
    {
        return sendTextMessage(data, length, flush);
    }
    void shutdown(bool, const std::string&) override {}

    std::vector<std::string> sent() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sent;
    }

private:
    mutable std::mutex _mutex;
    mutable std::vector<std::string> _sent;
};

inline std::shared_ptr<Message> kitMessage(const std::string& text)
{
    return std::make_shared<Message>(text.data(), text.size(), Message::Dir::In);
}

class BrokerSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        StorageBase::initialize();
        _uri = "file://" + _dir.write("a.odt", "text");
        _broker = DocumentBroker::create(DocumentBroker::ChildType::Interactive, _uri, Poco::URI(_uri), "/doc", "", 1);
    }

    void TearDown() override
    {
        for (const auto& [id, handler] : _handlers)
            if (const std::shared_ptr<MessageHandlerInterface> session = handler->getMessageHandler())
                session->dispose();
    }

    /// A session admitted to the broker (LOADING), what it was sent so far consumed.
    std::shared_ptr<ClientSession> join(const std::string& id)
    {
        auto handler = std::make_shared<ClientRecorder>();
        _handlers[id] = handler;
        auto session = _broker->createNewClientSession(handler, id, Poco::URI(_uri), false, RequestDetails(_uri));
        _broker->addSession(session, nullptr);
        // A newcomer's admission also tells the others.
        _sessions.push_back(session);
        for (const auto& joined : _sessions)
            fresh(joined);
        return session;
    }

    /// What the session's client received since the last call.
    std::vector<std::string> fresh(const std::shared_ptr<ClientSession>& session)
    {
        session->writeQueuedMessages(1u << 30);
        const std::vector<std::string> all = _handlers[session->getId()]->sent();
        std::size_t& seen = _seen[session->getId()];
        const std::vector<std::string> result(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return result;
    }

    /// The kit's message to session id, as the broker receives it; its result.
    bool kit(const std::string& id, const std::string& text)
    {
        return _broker->forwardToClient(kitMessage("client-" + id + ' ' + text));
    }

    TempDirectory _dir;
    std::string _uri;
    std::shared_ptr<DocumentBroker> _broker;
    std::map<std::string, std::shared_ptr<ClientRecorder>> _handlers;
    std::vector<std::shared_ptr<ClientSession>> _sessions;
    std::map<std::string, std::size_t> _seen;
};
