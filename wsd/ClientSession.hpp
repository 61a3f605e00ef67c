#pragma once
// ClientSession: the server's end of one client view. Made by its document
// broker, held in the broker's sessions and used on the broker's thread only:
// it keeps the view's state, forwards its commands to the kit through the
// broker and queues everything for its client in its SenderQueue, which the
// client socket's handler drains on the same thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Poco/URI.h>

#include "common/Authorization.hpp"
#include "common/Message.hpp"
#include "common/ServerURL.hpp"
#include "common/TileDesc.hpp"
#include "common/Util.hpp"
#include "net/Session.hpp"
#include "wsd/AIChatSession.hpp"
#include "wsd/RotatingKeys.hpp"
#include "wsd/SenderQueue.hpp"
#include "wsd/Storage.hpp"
#include "wsd/TileKey.hpp"
#include "wsd/TileSubscriber.hpp"

class DocumentBroker;
class RequestDetails;

/// Where a client view is in its life; WAIT_DISCONNECT is final.
enum class SessionState : uint8_t
{
    DETACHED,
    LOADING,
    LIVE,
    WAIT_DISCONNECT
};
const char* name(SessionState state);

class ClientSession final : public Session, public TileSubscriber, public AIChatOwner
{
public:
    using Rect = Util::Rectangle;

    ClientSession(const std::shared_ptr<ProtocolHandlerInterface>& handler, const std::string& id,
                  const std::shared_ptr<DocumentBroker>& docBroker, const Poco::URI& uriPublic, bool readOnly,
                  const RequestDetails& requestDetails, const AdditionalFilePocoUris& additionalFileUris = {});
    ~ClientSession() override;

    /// Second construction step, once a shared pointer owns the session:
    /// binds the protocol handler to it.
    void initialize();

    void setState(SessionState state);
    SessionState getState() const { return _state; }
    bool isViewLoaded() const { return _state == SessionState::LIVE; }
    bool isLive() const { return _state == SessionState::LIVE && !isCloseFrame(); }
    std::shared_ptr<DocumentBroker> getDocumentBroker() const { return _docBroker.lock(); }
    const Poco::URI& getPublicUri() const { return _publicUri; }
    const AdditionalFilePocoUris& getAdditionalFileUris() const { return _additionalFileUris; }
    const Authorization& getAuthorization() const { return _auth; }
    const ServerURL& getServerUrl() const { return _serverUrl; }

    /// Sends message to the kit through the broker.
    bool forwardToChild(const std::string& message, const std::shared_ptr<DocumentBroker>& docBroker);
    /// "paste" and "urp" messages go to the kit as binary.
    static bool isBinaryForKit(const std::string& message);
    /// True when the caller may remove the session at once; false when a
    /// "disconnect" went to the kit and removal waits for its answer.
    bool disconnectFromKit();

    /// Queues message for the client; drops it once the connection closed.
    void enqueueSendMessage(const std::shared_ptr<Message>& message);
    bool sendTextFrame(const char* buffer, int length) override;
    bool sendBinaryFrame(const char* buffer, int length) override;
    using Session::sendBinaryFrame;
    using Session::sendTextFrame;
    bool hasQueuedMessages() const override { return _senderQueue.getItemCount() > 0; }
    void writeQueuedMessages(std::size_t capacity) override;
    std::size_t getQueuedBytes() const { return _senderQueue.getByteSize(); }

    /// One message of the kit for this view, its forward token removed; false when dropped.
    bool handleKitToClientMessage(const std::shared_ptr<Message>& payload);
    /// Offers a kit answer to the AI assistant first; true when it took it (the client never sees it).
    bool offerKitReplyToAssistant(const std::shared_ptr<Message>& message);
    /// Queues a kit message for the client unless the client is closing; always true.
    bool forwardToClient(const std::shared_ptr<Message>& payload);
    /// Stores the flag and tells the client ("perm: readonly" or "perm: edit").
    void setReadOnly(bool readOnly) override;
    void sendFileMode(bool readOnly, bool editComment, bool manageRedlines, bool readOnlyFile);
    /// The SVG with its media references made this document's media URLs.
    std::string processSVGContent(const std::string& svg);

    void rotateClipboardKey(bool notifyClient);
    std::string getClipboardKey() const { return _clipboardKeys.current(); }
    std::string getPreviousClipboardKey() const { return _clipboardKeys.previous(); }
    const std::string& getMediaKey() const { return _mediaKey; }

    void onDisconnect() override;
    void checkDesignFetchTimeout(std::chrono::steady_clock::time_point now);

    // ---- What the AI assistant needs of its view ----
    bool sendChatFrame(const std::string& text) override { return sendTextFrame(text); }
    AIChatSettings getAIChatSettings() const override;
    bool hasDocumentBroker() const override { return !_docBroker.expired(); }
    std::weak_ptr<SocketPoll> getBrokerPoll() const override;
    bool forwardToKit(const std::string& message) override;
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
    void dumpState(std::ostream& os) override;

    /// When the session was parked; the epoch when it is not.
    std::chrono::steady_clock::time_point getParkedTime() const { return _parkedTime; }
    bool isParked() const { return _parkedTime != std::chrono::steady_clock::time_point(); }
    void setParkedTime(std::chrono::steady_clock::time_point time) { _parkedTime = time; }

    int getKitViewId() const { return _kitViewId; }
    int getCanonicalViewId() const { return _canonicalViewId; }
    uint64_t getKeyEvents() const { return _keyEvents; }
    const std::optional<bool>& getClientEditMode() const { return _clientEditMode; }
    const Rect& getClientCursor() const { return _clientCursor; }
    const Rect& getClientSelectionStart() const { return _clientSelectionStart; }
    const Rect& getClientSelectionEnd() const { return _clientSelectionEnd; }
    const std::vector<std::pair<TileWireId, std::chrono::steady_clock::time_point>>& getTilesOnFly() const
    {
        return _tilesOnFly;
    }

    // ---- Tiles (ClientSessionTiles.cpp) ----
    /// Sends the cached tile as a key frame or as the deltas the client lacks,
    /// unless too many tiles are unacknowledged and it is far from the view.
    bool sendTileNow(const TileDesc& tile, const Tile& data) override;
    bool canSendTileNow(const TileDesc& tile) const;
    /// 4 in view, 3 near, 2 far or no view, 1 other part, 0 with a request id.
    int8_t getTileVisibility(const TileDesc& tile) const;
    void removeOutdatedTilesOnFly(std::chrono::steady_clock::time_point now);
    /// The next send of the tile's place to this client is a key frame.
    void resetLastSentWireId(const TileDesc& tile);
    std::deque<TileDesc>& getRequestedTiles() { return _requestedTiles; }
    const std::string& getSubscriberName() const override { return getName(); }
    bool sendTileText(const std::string& text) override { return sendTextFrame(text); }

protected:
    /// The client protocol's dispatcher: logs and drops the message so far.
    bool _handleInput(const char* buffer, int length) override;

private:
    void queueOutgoing(const char* buffer, int length);
    std::shared_ptr<ClientSession> client_from_this()
    {
        return std::static_pointer_cast<ClientSession>(shared_from_this());
    }
    /// A ".uno:Save" result: true when handled here.
    bool handleSaveResult(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker);
    void handleStateChanged(const std::string& state, const std::shared_ptr<DocumentBroker>& docBroker);
    void handleLoaded(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker);
    void removeTileOnFly(TileWireId wid);

    const std::weak_ptr<DocumentBroker> _docBroker;
    const Poco::URI _publicUri;
    const AdditionalFilePocoUris _additionalFileUris;
    SenderQueue<std::shared_ptr<Message>> _senderQueue;
    std::deque<TileDesc> _requestedTiles;
    ServerURL _serverUrl;
    Authorization _auth;
    int _tokenRefreshAttempts = 0;
    RotatingKeys _clipboardKeys{16};
    const std::string _mediaKey;
    std::string _lastFormFieldButtonMessage;
    std::vector<std::pair<TileWireId, std::chrono::steady_clock::time_point>> _tilesOnFly;
    std::unordered_map<TileDesc, TileWireId, TileKeyHash, TileKeyEqual> _lastSentWireIds;
    Rect _visibleArea{0, 0, 0, 0};
    std::string _visibleAreaPart;
    int _visibleAreaMode = 0;
    int _splitX = 0;
    int _splitY = 0;
    std::string _clientSelectedPart;
    int _clientSelectedMode = 0;
    int _tilePixelWidth = 0;
    int _tilePixelHeight = 0;
    int _tileTwipWidth = 0;
    int _tileTwipHeight = 0;
    int _clientZoomPercent = 0;
    std::optional<bool> _clientEditMode;
    bool _restoredLastViewPosition = false;
    Rect _clientCursor{2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1};
    Rect _clientSelectionStart = _clientCursor;
    Rect _clientSelectionEnd = _clientCursor;
    std::string _cellAddress;
    int _kitViewId = -1;
    int _canonicalViewId = 0;
    SessionState _state = SessionState::DETACHED;
    bool _isTextDocument = false;
    bool _isVectorRendering = false;
    bool _isLockFailed = false;
    bool _firstTileSent = false;
    uint64_t _keyEvents = 1;
    uint64_t _performanceCounterEpoch = 0;
    std::chrono::steady_clock::time_point _parkedTime{};
    std::unique_ptr<AIChatSession> _aiChatSession;
};
