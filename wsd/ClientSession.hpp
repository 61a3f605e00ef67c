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
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <Poco/URI.h>

#include "common/Authorization.hpp"
#include "common/JsonUtil.hpp"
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
class StringVector;
class RequestDetails;
class StreamSocket;
struct ClientInput;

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
    /// Whether the view may change the document for everybody: loaded (a view still waiting for the
    /// password to open has seen nothing of it), not read-only, not in view mode, and past any password
    /// to modify.
    bool mayChangeDocument() const
    {
        return isViewLoaded() && !isReadOnly() && !isLockedByPassword() && _clientEditMode.value_or(true);
    }
    /// Refuses a command the view may not send: "kind=notallowed", logged; false.
    bool refuseToReader(std::string_view command);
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
    /// Queues a kit message for the client unless the client is closing; always true.
    bool forwardToClient(const std::shared_ptr<Message>& payload);
    // ---- Permissions (ClientSessionPermissions.cpp) ----
    /// Stores the flag and tells the client ("perm: readonly" or "perm: edit").
    void setReadOnly(bool readOnly) override;
    void sendFileMode(bool readOnly, bool editComment, bool manageRedlines, bool readOnlyFile);
    /// The storage refused the lock: read-only, and the client learns why.
    void setLockFailed(const std::string& reason);
    bool handleAttemptLock(const std::shared_ptr<DocumentBroker>& docBroker);
    bool isLockFailed() const { return _isLockFailed; }
    /// The page was told its load is refused, or its loading view removed: from then on nothing
    /// more is queued for it, whoever sends, so it never takes its view for open.
    void turnAway() { _isTurnedAway = true; }
    bool isTurnedAway() const { return _isTurnedAway; }
    /// Writes what was queued up to the refusal, then shuts the connection down as a refused
    /// admission does, with reason as its status.
    void shutdownTurnedAway(const std::string& reason);

    // ---- Filtering (ClientSessionFilters.cpp) ----
    /// False when the command must not reach the kit.
    bool filterMessage(const std::string& message) const;
    /// Whether a download of this purpose is allowed.
    bool filterDownloadAs(const std::string& id) const;

    // ---- View settings (ClientSessionSettings.cpp) ----
    /// Stores the view's settings and answers "viewsetting:"; always true.
    bool handleUpdateViewSettings(const std::string& firstLine);
    /// The view's value when allowed and not empty, else the configured one.
    std::string resolveAISetting(const JsonUtil::ObjectPtr& settings, const std::string& key,
                                 const std::string& configKey) const;
    /// Stores the chat settings; true when all three are set.
    bool resolveAIProviderSettings(const JsonUtil::ObjectPtr& settings, std::string& modelName,
                                   std::string& rating);
    void resolveAIImageSettings(const JsonUtil::ObjectPtr& settings);
    /// Puts the remembered secrets back where the page sent "<key>Stored": true.
    void restoreStoredSecrets(JsonUtil::ObjectPtr& settings) const;

    // ---- Loading (ClientSessionLoad.cpp) ----
    /// Applies the page's load options and sends the kit this view's "load" line.
    bool loadDocument(const char* buffer, int length, const StringVector& tokens,
                      const std::shared_ptr<DocumentBroker>& docBroker);
    uint64_t getPerformanceCounterEpoch() const { return _performanceCounterEpoch; }
    /// The SVG with its media references made this document's media URLs.
    std::string processSVGContent(const std::string& svg);

    // ---- Kit messages of an open document (ClientSessionOpenDoc.cpp) ----
    /// No value: the caller forwards the message; true: handled here.
    std::optional<bool> handleOpenDocKitToClientMessage(const std::shared_ptr<Message>& payload,
                                                        const std::shared_ptr<DocumentBroker>& docBroker,
                                                        const std::shared_ptr<StreamSocket>& socket);
    /// The broker drops the invalidated tiles; those this view shows are asked for again
    /// (ClientSessionInvalidation.cpp).
    void handleTileInvalidation(const std::string& message, const std::shared_ptr<DocumentBroker>& docBroker);
    /// The name under which command values are cached: command, " lang=", language.
    std::string getCommandValuesCacheKey(const std::string& command) const;

    // ---- The last view's position (ClientSessionViewPosition.cpp) ----
    void sendLastViewPosition(const std::shared_ptr<DocumentBroker>& docBroker);
    void restoreLastViewSelection(const std::shared_ptr<DocumentBroker>& docBroker);
    void overrideDocOption();

    // ---- URLs of this view's resources (ClientSessionUrls.cpp) ----
    std::string buildServiceUrl(const std::string& subPath, const std::string& tag, bool encode,
                                const std::string& extra) const;
    std::string buildClipboardUrl(bool encode) const;
    std::string buildMediaUrl(const std::string& subPath, const std::string& tag) const;

    // ---- Copied content (ClientSessionClipboard.cpp) ----
    /// The message with its HTML marked with this view's clipboard origin, or the same message.
    std::shared_ptr<Message> postProcessTextSelection(const std::shared_ptr<Message>& payload) const;
    /// False when the payload stays as it was.
    bool postProcessCopyPayload(std::istream& input, std::ostream& output) const;

    // ---- Presentation media (ClientSessionPresentation.cpp) ----
    bool handlePresentationInfo(const std::shared_ptr<Message>& payload,
                                const std::shared_ptr<DocumentBroker>& docBroker);
    /// Registers a medium with the broker; its media URL.
    std::string registerEmbeddedMedia(const std::shared_ptr<DocumentBroker>& docBroker, const std::string& id,
                                      const std::string& location, const std::string& mimeType) const;

    void rotateClipboardKey(bool notifyClient);
    std::string getClipboardKey() const { return _clipboardKeys.current(); }
    std::string getPreviousClipboardKey() const { return _clipboardKeys.previous(); }
    const std::string& getMediaKey() const { return _mediaKey; }

    void onDisconnect() override;
    void checkDesignFetchTimeout(std::chrono::steady_clock::time_point now);

    // ---- What the AI assistant needs of its view ----
    bool sendChatFrame(const std::string& text) override { return sendTextFrame(text); }
    AIChatSettings getAIChatSettings() const override;
    AIImageSettings getAIImageSettings() const override;
    bool hasDocumentBroker() const override { return !_docBroker.expired(); }
    bool isDocumentModified() const override;
    bool claimOnlySlide() override;
    std::weak_ptr<SocketPoll> getBrokerPoll() const override;
    bool forwardToKit(const std::string& message) override;
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
    std::string getDocumentJailRoot() const override;
    std::string getFileServerRoot() const override;
    void dumpState(std::ostream& os) override;

    /// When the session was parked; the epoch when it is not.
    std::chrono::steady_clock::time_point getParkedTime() const { return _parkedTime; }
    bool isParked() const { return _parkedTime != std::chrono::steady_clock::time_point(); }
    void setParkedTime(std::chrono::steady_clock::time_point time) { _parkedTime = time; }
    /// The storage names this view's user as the document's owner; saves prefer its session.
    bool isDocumentOwner() const { return _isDocumentOwner; }
    void setDocumentOwner(bool owner) { _isDocumentOwner = owner; }

    int getKitViewId() const { return _kitViewId; }
    int getClientSelectedMode() const { return _clientSelectedMode; }
    bool isTextDocument() const { return _isTextDocument; }
    const std::string& getCellAddress() const { return _cellAddress; }
    /// Replaces the view's assistant (tests record what it is offered).
    void setAIChatSession(std::unique_ptr<AIChatSession> session) { _aiChatSession = std::move(session); }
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
    /// A page's "tile": served as a key frame; a bad request gets an error line.
    bool sendTile(const char* buffer, int length, const StringVector& tokens,
                  const std::shared_ptr<DocumentBroker>& docBroker);
    /// A page's "tilecombine", under this view's canonical id.
    bool sendCombinedTiles(const char* buffer, int length, const StringVector& tokens,
                           const std::shared_ptr<DocumentBroker>& docBroker);
    /// The page processed the tile: its oldest entry on the fly goes.
    void onTileProcessed(TileWireId wid);
    /// Acknowledges each wire id of a "wids" value (comma-separated).
    void acknowledgeTiles(std::string_view wids);
    void logSyntaxErrorDetails(const StringVector& tokens, std::string_view message) const;

    // ---- View and document commands (ClientSessionCommands.cpp) ----
    // Each takes the whole message, its first line and tokens; its result is the dispatcher's.
    bool handleCloseDocument(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                             const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleVersionRestore(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                              const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleSave(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                    const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleSaveToStorage(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                             const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleClientVisibleArea(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                                 const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleSetClientPart(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                             const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleSelectClientPart(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                                const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleMoveSelectedClientParts(std::string_view message, const std::string& firstLine,
                                       const StringVector& tokens, const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleClientZoom(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                          const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleTileProcessed(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                             const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleRemoveSession(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                             const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleRenameFile(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                          const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleSetViewReadOnly(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                               const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleResetAccessToken(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                                const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleSlideLink(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                         const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleExecuteScript(std::string_view message, const std::string& firstLine, const StringVector& tokens,
                             const std::shared_ptr<DocumentBroker>& docBroker);

    // ---- Command values and slides (ClientSessionCommandValues.cpp) ----
    /// Served from the document's cache of lists when it has them, else asked of the kit.
    bool getCommandValues(const char* buffer, int length, const StringVector& tokens,
                          const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleGetSlide(const StringVector& tokens, const std::shared_ptr<DocumentBroker>& docBroker);

    // View geometry as the page last set it.
    const Rect& getVisibleArea() const { return _visibleArea; }
    const std::string& getVisibleAreaPart() const { return _visibleAreaPart; }
    const std::string& getClientSelectedPart() const { return _clientSelectedPart; }
    int getClientZoomPercent() const { return _clientZoomPercent; }
    bool isVectorRendering() const { return _isVectorRendering; }

protected:
    /// The client protocol's dispatcher (ClientSessionInput.cpp).
    bool _handleInput(const char* buffer, int length) override;

private:
    friend class ClientSessionTestPeer;
    // ---- Dispatching (ClientSessionInput.cpp) ----
    bool dispatchCommand(const ClientInput& input);
    /// The path of the commands that go to the kit as the page sent them.
    bool forwardCommand(const ClientInput& input);
    bool relayFollowMe(const ClientInput& input);
    bool answerUnknownCommand(const ClientInput& input);
    bool handleLoad(const ClientInput& input);
    bool handleLoadWithPassword(const ClientInput& input);
    // ---- Handshake and diagnostics (ClientSessionDiagnostics.cpp) ----
    bool handleClientHandshake(const StringVector& tokens);
    void handleTraceEvent(const StringVector& tokens) const;
    bool handleTraceEventRecording(const StringVector& tokens, const std::string& firstLine,
                                   const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleLoggingLevelOverride(const StringVector& tokens) const;
    void queueOutgoing(const char* buffer, int length);
    std::shared_ptr<ClientSession> client_from_this()
    {
        return std::static_pointer_cast<ClientSession>(shared_from_this());
    }
    // Kit messages (ClientSessionKit.cpp, ClientSessionOpenDoc.cpp).
    bool routeKitMessage(const std::shared_ptr<Message>& payload, const std::shared_ptr<DocumentBroker>& docBroker);
    /// The general path: open-document handling, else forwarded.
    bool handleGeneralKitMessage(const std::shared_ptr<Message>& payload,
                                 const std::shared_ptr<DocumentBroker>& docBroker);
    /// A ".uno:Save" result: true when handled here.
    bool handleSaveResult(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker);
    std::optional<bool> handleKitError(const std::shared_ptr<Message>& payload);
    std::optional<bool> handleSetPart(const StringVector& tokens);
    void handleSecurityLabel(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker);
    void handleStateChanged(const std::string& state, const std::shared_ptr<DocumentBroker>& docBroker);
    void handleMediaSelection(const std::shared_ptr<Message>& payload,
                              const std::shared_ptr<DocumentBroker>& docBroker);
    void handleLoaded(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker);
    void handleStatus(const std::shared_ptr<Message>& payload, const std::shared_ptr<DocumentBroker>& docBroker);
    void handleStatusUpdate(const Message& payload);
    std::optional<bool> handleCommandValues(const std::shared_ptr<Message>& payload,
                                            const std::shared_ptr<DocumentBroker>& docBroker);
    void handleCursor(const Message& payload, const std::shared_ptr<DocumentBroker>& docBroker);
    bool handleAssistantResult(const std::shared_ptr<Message>& payload);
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
    bool _isTurnedAway = false;
    bool _firstTileSent = false;
    uint64_t _keyEvents = 1;
    uint64_t _performanceCounterEpoch = 0;
    std::chrono::steady_clock::time_point _parkedTime{};
    bool _isDocumentOwner = false;
    std::unique_ptr<AIChatSession> _aiChatSession;
    // The API keys the view itself gave: only these are put back for "...Stored".
    std::string _viewAIProviderAPIKey;
    std::string _viewAIImageProviderAPIKey;
};

/// "x, y, width, height" as edges; false, rect unchanged, unless four integers.
bool parseTextSelectionRectangle(const std::string& text, ClientSession::Rect& rect);
/// Edges of a rectangle given by size, summed in 64 bits and clamped to int.
ClientSession::Rect rectangleFromSize(int64_t x, int64_t y, int64_t width, int64_t height);
/// False for tile, status and state traffic and "userinactive".
bool isUserActivityToken(std::string_view token);
/// Whether the command changes the document.
bool isModifyingCommand(const StringVector& tokens);
/// The trace-event record of a page's "TRACEEVENT" at epoch (microseconds), or
/// empty when the event is malformed.
std::string clientTraceEventRecord(const StringVector& tokens, uint64_t epoch, int pid);
