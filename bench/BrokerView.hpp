#pragma once
// Benchmark helper: a document broker with a tile cache and no kit, and one
// client session of it whose page drops what it is sent. Used on the
// benchmark's thread only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/StringVector.hpp"
#include "net/Socket.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"

namespace Bench
{
/// A page that drops what it is sent.
class NullPage final : public SimpleSocketHandler
{
public:
    void onConnect(const std::shared_ptr<StreamSocket>&) override {}
    void handleIncomingMessage(SocketDisposition&) override {}
    int getPollEvents(Socket::TimePoint, int64_t&) override { return 0; }
    void onDisconnect() override {}
    int sendTextMessage(const char*, std::size_t length, bool = false) const override
    {
        return static_cast<int>(length);
    }
    int sendBinaryMessage(const char*, std::size_t length, bool = false) const override
    {
        return static_cast<int>(length);
    }
    void shutdown(bool, const std::string&) override {}
};

/// A broker with a tile cache and no kit, and one view of it.
struct View
{
    explicit View(const std::string& doc = "file:///bench/tiles.odt")
        : broker(DocumentBroker::create(DocumentBroker::ChildType::Interactive, doc, Poco::URI(doc), "/bench", "", 0))
        , session(std::make_shared<ClientSession>(std::make_shared<NullPage>(), "1", broker, Poco::URI(doc), false,
                                                  RequestDetails(doc)))
    {
        broker->createTileCache(doc, std::chrono::system_clock::now());
        session->initialize();
    }

    void page(const std::string& message)
    {
        const StringVector tokens = StringVector::tokenize(message, ' ');
        if (tokens.equals(0, "clientzoom"))
            session->handleClientZoom(message, message, tokens, broker);
        else if (tokens.equals(0, "clientvisiblearea"))
            session->handleClientVisibleArea(message, message, tokens, broker);
        else if (tokens.equals(0, "setclientpart"))
            session->handleSetClientPart(message, message, tokens, broker);
    }

    std::shared_ptr<DocumentBroker> broker;
    std::shared_ptr<ClientSession> session;
};
} // namespace Bench
