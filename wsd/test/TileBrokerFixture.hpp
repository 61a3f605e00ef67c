#pragma once
// Test fixture: a document broker without its thread whose kit is a scripted
// line, with a tile cache, and client sessions whose pages keep every message.
// Everything runs on the test's thread; what went to the kit is read from the
// trace log.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/Message.hpp"
#include "common/StringVector.hpp"
#include "common/test/LogCapture.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/test/BrokerSessionFixture.hpp"
#include "wsd/test/KitFixture.hpp"

/// Reaches the view state that the kit's messages set, so that tests can set it alone.
class ClientSessionTestPeer
{
public:
    static void setSelected(ClientSession& session, const std::string& part, int mode)
    {
        session._clientSelectedPart = part;
        session._clientSelectedMode = mode;
    }
    static void setTextDocument(ClientSession& session, bool value) { session._isTextDocument = value; }
    static void setKitViewId(ClientSession& session, int id) { session._kitViewId = id; }
    static void setCanonicalViewId(ClientSession& session, int id) { session._canonicalViewId = id; }
    /// Tiles with the wire ids 1 to count on the fly, as if just sent.
    static void putTilesOnFly(ClientSession& session, std::size_t count)
    {
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t wid = 1; wid <= count; ++wid)
            session._tilesOnFly.emplace_back(static_cast<TileWireId>(wid), now);
    }
    /// Every tile on the fly was queued age ago.
    static void ageTilesOnFly(ClientSession& session, std::vector<std::chrono::milliseconds> ages)
    {
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < ages.size() && i < session._tilesOnFly.size(); ++i)
            session._tilesOnFly[i].second = now - ages[i];
    }
};

/// A broker whose kit is the test's scripted line.
class TileBroker : public DocumentBroker
{
public:
    static constexpr const char* Doc = "file:///E:/docs/tiles.odt";

    TileBroker()
        : DocumentBroker(ChildType::Interactive, Doc, Poco::URI(Doc), "/tiles.odt", "", 0)
    {
    }
    using DocumentBroker::sessions;
    using DocumentBroker::setChildProcess;
};

class TileBrokerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        _line.receive({ "hello" });
        _broker->setChildProcess(_line.child());
        _broker->createTileCache(TileBroker::Doc, std::chrono::system_clock::now());
    }

    void TearDown() override
    {
        _broker->setChildProcess(nullptr);
        std::lock_guard<std::mutex> lock(NewChildrenMutex);
        MIRLWSD::NewChildren.clear();
    }

    std::shared_ptr<ClientSession> session(const std::string& id)
    {
        auto handler = std::make_shared<ClientRecorder>();
        auto s = std::make_shared<ClientSession>(handler, id, _broker, Poco::URI(TileBroker::Doc), false, _request);
        s->initialize();
        // A session of the same id that this replaces ends here, as the broker ends its own.
        std::shared_ptr<ClientSession>& held = _broker->sessions()[id];
        if (held)
        {
            // Its address may be the next session's.
            _seen.erase(held.get());
            held->dispose();
        }
        held = s;
        return s;
    }

    /// What the session's client got so far, each message once.
    std::vector<std::string> received(const std::shared_ptr<ClientSession>& s)
    {
        s->writeQueuedMessages(1u << 31);
        const std::vector<std::string> all = std::static_pointer_cast<ClientRecorder>(s->getProtocol())->sent();
        std::vector<std::string> fresh;
        for (std::size_t i = _seen[s.get()]; i < all.size(); ++i)
        {
            // The load timings go out with the document's first tile.
            if (all[i].rfind("serverloadtimings:", 0) == 0)
                ++_loadTimings;
            else
                fresh.push_back(all[i]);
        }
        _seen[s.get()] = all.size();
        return fresh;
    }

    /// The messages sent to the kit since the last call.
    std::vector<std::string> toKit()
    {
        std::vector<std::string> sent;
        const std::string marker = "Send to ChildProcess message: [";
        for (const std::string& line : _log.lines())
        {
            const std::size_t at = line.find(marker);
            if (at != std::string::npos)
                sent.push_back(line.substr(at + marker.size(), line.find(']', at) - at - marker.size()));
        }
        _log.clear();
        return sent;
    }

    /// A kit answer ("tile:" or "tilecombine:") with its blobs after the first line.
    void answer(const std::string& prefix, const std::string& descriptor, const std::vector<std::vector<char>>& blobs)
    {
        std::string text = prefix + ' ' + descriptor + '\n';
        for (const auto& blob : blobs)
            text.append(blob.begin(), blob.end());
        const auto message = std::make_shared<Message>(text.data(), text.size(), Message::Dir::In);
        if (prefix == "tile:")
            _broker->handleTileResponse(message);
        else
            _broker->handleTileCombinedResponse(message);
    }

    LogCapture _log{ "trace" };
    PrisonerLine _line;
    std::shared_ptr<TileBroker> _broker = std::make_shared<TileBroker>();
    RequestDetails _request{ TileBroker::Doc };
    std::map<ClientSession*, std::size_t> _seen;
    int _loadTimings = 0;
};

inline bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
