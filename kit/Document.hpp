#pragma once
// Document: the kit's object for the one document the server handed to this
// kit. Owns the views' ChildSessions, the office document once loaded, the
// work queue and the tile delta cache; every message of the kit for this
// document leaves through sendFrame or postMessage. Created by the kit's
// connection handler on the first "session" line, always as a shared object;
// used on "qvkit_runloop" only. Handlers of other concerns (callbacks, views,
// loading, queue draining) live in further Document*.cpp files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/CanonicalViewIds.hpp"
#include "kit/Delta.hpp"
#include "kit/DocumentManagerInterface.hpp"
#include "kit/KitQueue.hpp"
#include "kit/RenderBuffers.hpp"
#include "kit/TilePrioritizer.hpp"

class AppDocEntry;
class ChildSession;
class Document;

/// The document's modified flag as the office core last reported it.
enum class ModifiedState : uint8_t
{
    Modified = 0,
    UnModifiedButSaving = 1,
    UnModified = 2
};

/// The user of one view.
struct UserInfo
{
    std::string userId;
    std::string userName;
    std::string userExtraInfo;
    std::string userPrivateInfo;
    bool readOnly = false;
    bool connected = true;
    bool parked = false;
};

/// The data the office core hands back with each view's callbacks; a
/// callback target (kit/CallbackTargets.hpp) while it lives.
struct CallbackDescriptor
{
    CallbackDescriptor(Document* doc, int viewId);
    ~CallbackDescriptor();
    CallbackDescriptor(const CallbackDescriptor&) = delete;
    CallbackDescriptor& operator=(const CallbackDescriptor&) = delete;

    Document* const doc;
    const int viewId;
};

/// A file pick waiting for a client's answer; a null path means nothing was picked.
struct PendingFilePick
{
    std::function<void(void* userData, const char* path)> completion;
    void* userData = nullptr;
    int viewId = -1;
};

class Document final : public TilePrioritizer,
                       public DocumentManagerInterface,
                       public std::enable_shared_from_this<Document>
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    Document(const std::shared_ptr<TOKit>& qvKit, const std::string& jailId, const std::string& docKey,
             const std::string& docId, const std::string& url,
             const std::shared_ptr<WebSocketHandler>& websocketHandler, unsigned mobileAppDocId);
    ~Document() override;

    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    /// Adds a session for a "session" line; false when making it failed.
    bool createSession(const std::string& sessionId);

    // DocumentManagerInterface
    std::shared_ptr<TOKit> getQVKit() const override { return _qvKit; }
    std::shared_ptr<TOKitDocument> getQVKitDocument() const override;
    bool sendFrame(const char* buffer, std::size_t length, WSOpCode opCode = WSOpCode::Text) override;
    bool sendToAllClients(const std::string& message) override;
    void trimIfInactive() override;
    const std::string& getDocId() const override { return docId; }
    int getEditorId() const override { return editorId; }
    const std::string& getDocPassword() const override { return docPassword; }
    bool haveDocPassword() const override { return haveDocPassword_; }
    bool isDocPasswordProtected() const override { return isDocPasswordProtected_; }
    uint8_t getDocPasswordType() const override { return docPasswordType; }
    bool hasPasswordToModify() const override { return hasPasswordToModify_; }
    void onUnload(const ChildSession& session) override;
    int countViews() const override;

    bool sendFrame(const std::string& message, WSOpCode opCode = WSOpCode::Text)
    {
        return sendFrame(message.data(), message.size(), opCode);
    }

    /// The sending step of sendFrame: false when the connection is missing or closed; may throw.
    bool postMessage(const char* buffer, std::size_t length, WSOpCode opCode);
    bool postMessage(const std::string& message, WSOpCode opCode) { return postMessage(message.data(), message.size(), opCode); }

    /// Releases office memory when every view has been idle for a while (kit poll loop).
    void trimAfterInactivity();
    /// Whether the kit's connection currently reads input.
    bool processInputEnabled() const;
    /// Whether the kit poll should not wait: queued callbacks, lines or tiles to serve.
    bool needsQuickPoll() const;

    /// Queues one server line for this document (tile requests to the tile queues).
    void queueMessage(const std::vector<char>& data);
    /// Serves the queue: callbacks, lines and tiles in order.
    void drainQueue();
    /// Destroys the view kept alive when the last session left; false when there was none.
    bool destroyKeptView();

    // TilePrioritizer
    Priority getTilePriority(const TileDesc& tile) const override;
    std::optional<uint64_t> getPriorityStamp() const override;
    ViewInactivity getViewInactivity() const override;
    CanonicalViewId resolveCanonicalViewId(CanonicalViewId id) const override;

    const std::string& getUrl() const { return url; }
    const std::string& getDocKey() const { return docKey; }
    unsigned getMobileAppDocId() const { return mobileAppDocId; }
    const std::map<std::string, std::shared_ptr<ChildSession>>& getSessions() const { return sessions; }
    KitQueue& getQueue() { return *queue; }
    DeltaGenerator& getDeltaGenerator() { return *deltaGenerator; }

    /// Hands every queued core callback to the sessions of its view.
    void drainCallbacks();
    /// Hands one core callback to the first session of its view, or to every session.
    void deliverCallback(const KitQueue::Callback& callback);
    /// Hands a "child-<id>" line to its session; true when it reached it or was a disconnect.
    bool forwardToChild(std::string_view prefix, const KitQueue::Payload& payload);
    /// Sends a vector primitives delta ("<part>\n<data>") to the sessions rendering that part.
    void deliverVectorDelta(const std::string& payload);
    /// Follows a ".uno:ModifiedStatus=" report; true when the notification is to be dropped.
    bool trackDocModifiedState(const std::string& payload) override;
    ModifiedState getModifiedState() const { return modified; }
    /// Paints, encodes and sends one tile request for the session of its canonical view.
    void renderTiles(TileCombined& tileCombined);

    // Operations of the views area that the dispatcher calls.
    /// Sends the view list to every session.
    void notifyViewInfo();
    void setViewParked(int viewId, bool parked);

    /// The office-wide core callback; data is the Document. Any thread.
    static void GlobalCallback(TOKitCallbackType type, const char* payload, void* data);
    /// A view's core callback; data is the view's CallbackDescriptor. Any thread.
    static void ViewCallback(TOKitCallbackType type, const char* payload, void* data);
    /// Makes this document the office-wide callback's target.
    void takeGlobalCallback();
    /// Clears the office-wide callback while this document is its target.
    void releaseGlobalCallback();
    /// Answers the core's request for a password (to open or to modify).
    void setDocumentPassword(TOKitCallbackType type);
    /// A password to modify that a session was given; used once.
    void setDocPasswordToModify(const std::string& password);

    /// Tracked-change author colours by user name.
    std::map<std::string, int> getViewColors();
    /// Tells every other view that viewId now shows part.
    void notifyViewPart(int viewId, const std::string& part) override;
    /// Ends the file picks that viewId left open, with no file.
    void cancelFilePicks(int viewId);
    /// A client's answer to file pick id; an empty path means no file.
    void completeFilePick(uint32_t id, int viewId, const std::string& path);

    /// Recomputes a session's canonical view id and applies a change.
    void invalidateCanonicalId(const std::string& sessionId);
    /// The id of a rendering key, allocated when the key is new.
    CanonicalViewId lookupCanonicalId(const std::string& key) { return canonicalViewIds.lookupCanonicalId(key); }

    // Operations of other areas that the callback relay calls.
    /// Counts a view's cursor activity and chooses the active editor.
    void updateActiveEditor(int viewId, int count) override;

    /// Loads the document, or a further view, for the session sessionId; true
    /// when the office document is available afterwards.
    bool onLoad(const std::string& sessionId, const std::string& uriAnonym);
    /// Whether the office document is open (a load made it).
    bool hasQVKitDocument() const { return qvKitDocument != nullptr; }
    /// The compact JSON render parameters of a view. Throws when
    /// userPrivateInfo is neither empty nor JSON.
    static std::string makeRenderParams(const std::string& userName, const std::string& spellOnline,
                                        const std::string& formattingMarks, const std::string& theme,
                                        const std::string& background, const std::string& focusRingColor,
                                        const std::string& userPrivateInfo);

    /// The user name of each view that has a user, by view id.
    std::map<int, std::string> getViewUserNames() const override;

private:
    std::string logUrl() const;

    std::shared_ptr<TOKit> _qvKit;
    const std::string jailId;
    const std::string docKey;
    const std::string docId;
    const std::string url;
    const std::string obfuscatedFileId;
    std::string jailedUrl;
    std::shared_ptr<TOKitDocument> qvKitDocument;
    std::unique_ptr<KitQueue> queue;
    std::shared_ptr<WebSocketHandler> websocketHandler;
    ModifiedState modified = ModifiedState::UnModified;
    bool bgSaveProc = false;
    std::string docPassword;
    bool haveDocPassword_ = false;
    bool isDocPasswordProtected_ = false;
    uint8_t docPasswordType = 0;
    bool hasPasswordToModify_ = false;
    std::string docPasswordToModify;
    bool haveDocPasswordToModify = false;
    int keptViewId = -1;
    std::map<uint32_t, PendingFilePick> pendingFilePicks;
    std::atomic<bool> stop{ false };
    std::unique_ptr<DeltaGenerator> deltaGenerator;
    RenderBuffers renderBuffers; // reused by every tile request, released on trimming
    int editorId = -1;
    bool editorChangeWarning = false;
    std::map<int, std::unique_ptr<CallbackDescriptor>> viewIdToCallbackDescr;
    std::map<std::string, std::shared_ptr<ChildSession>> sessions;
    CanonicalViewIds canonicalViewIds;
    bool legacyScriptingUsed = false;
    TimePoint lastMemTrimTime;
    std::map<int, TimePoint> lastUpdatedAt;
    std::map<int, int> speedCount;
    std::map<int, UserInfo> sessionUserInfo;
    const unsigned mobileAppDocId;
    // The registry entry of mobileAppDocId that loading filled; only that one is removed at the end.
    std::shared_ptr<AppDocEntry> publishedEntry;
    int duringLoad = 0;

    void globalCallback(TOKitCallbackType type, const std::string& payload);
    void viewCallback(int viewId, TOKitCallbackType type, const std::string& payload);
    void relayAtOnce(TOKitCallbackType type, const std::string& payload);
    void resetDocumentPassword(const std::string& payload);
    std::string viewInfoMembers(int viewId, const std::map<int, UserInfo>& users,
                                const std::map<std::string, int>& colors) const;
    void sendCanonicalIdChange(ChildSession& session);
    friend struct DocumentTestAccess;

    std::shared_ptr<TOKitDocument> load(const std::shared_ptr<ChildSession>& session);
    std::shared_ptr<TOKitDocument> loadFirstView(ChildSession& session, const std::string& options);
    /// The load's spell-checking value, possibly taken from the view state; false when refused.
    bool addFurtherView(ChildSession& session, const std::string& options, std::string& spellOnline);
    std::shared_ptr<TOKitDocument> setUpView(ChildSession& session, const std::string& spellOnline);
    void replyFailedFirstLoad(ChildSession& session, const std::string& errorText);
    void replyPasswordRequired(ChildSession& session);

    bool stopOrTerminating() const;
    void drainLines();
    void drainTiles();
    void noticeLegacyScripting();
    void disconnectChild(std::map<std::string, std::shared_ptr<ChildSession>>::iterator it);

    friend struct HandlersTestAccess;
};
