#pragma once
// DocumentBroker: the server's object for one open document. The registry
// (DocBrokers) owns it; its poll runs on its own thread ("docbroker_" + its
// hex id), which obtains the document's kit and where the client sessions,
// the storage, the tile cache and every member live. Other threads only read
// its atomic flags, ask it to stop, post callbacks and move sockets to it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include "common/FileStamp.hpp"
#include "common/LoadStamps.hpp"
#include "common/Log.hpp"
#include "net/SocketDisposition.hpp"
#include "wsd/Storage.hpp"

class Authorization;
class ChildProcess;
class StringVector;
class ClientSession;
class LockContext;
class Message;
class ProtocolHandlerInterface;
class RequestDetails;
class SocketPoll;
class StreamSocket;
class StringVector;
class TerminatingPoll;
class TileCache;
class TileCombined;
class TileDesc;
class UploadRequest;

/// Whether and how a broker lost its kit connection.
enum class KitDisconnected : uint8_t
{
    No,
    Normal,
    Unexpected
};
const char* name(KitDisconnected value);

class DocumentBroker : public std::enable_shared_from_this<DocumentBroker>
{
public:
    /// The steady clock that the broker's timings read. A test that runs a
    /// broker's loop on its own thread may stop that thread's clock and move
    /// it ahead, so that time passes for every timing alike without waiting.
    struct Clock
    {
        using duration = std::chrono::steady_clock::duration;
        using rep = duration::rep;
        using period = duration::period;
        using time_point = std::chrono::steady_clock::time_point;
        static constexpr bool is_steady = true;

        static time_point now() { return (_still ? _stoodAt : std::chrono::steady_clock::now()) + _ahead; }
        /// Test seam: the calling thread's clock runs ahead by ahead from now on.
        static void setAhead(duration ahead) { _ahead = ahead; }
        /// Test seam: the calling thread's clock stands still, and only setAhead moves it, so that
        /// no timing depends on how fast the test runs; false lets it run again.
        static void standStill(bool still)
        {
            _still = still;
            _stoodAt = std::chrono::steady_clock::now();
        }

    private:
        static inline thread_local duration _ahead{};
        static inline thread_local bool _still = false;
        static inline thread_local time_point _stoodAt{};
    };
    using TimePoint = Clock::time_point;
    using WallTime = std::chrono::system_clock::time_point;

    enum class ChildType : uint8_t
    {
        Interactive = 0
    };

    /// The document's lifecycle record; the flags other threads read are atomics.
    class DocumentState
    {
    public:
        enum class Status : uint8_t
        {
            None,
            Downloading,
            Loading,
            Live,
            Destroying,
            Destroyed
        };

        enum class Activity : uint8_t
        {
            None,
            Rename,
            SaveAs,
            Conflict,
            Save,
            Upload,
            SyncFileTimestamp
        };

        Status status() const { return _status; }
        void setStatus(Status status);
        /// Marking to destroy writes the status without a log line.
        void markToDestroy() { _status = Status::Destroying; }
        bool isMarkedToDestroy() const { return _status >= Status::Destroying; }

        Activity activity() const { return _activity; }
        void setActivity(Activity activity);

        bool isLoaded() const { return _loaded; }
        void setLoaded() { _loaded = true; }
        bool isCloseRequested() const { return _closeRequested; }
        void setCloseRequested() { _closeRequested = true; }
        bool isUnloadRequested() const { return _unloadRequested; }
        void setUnloadRequested(bool value) { _unloadRequested = value; }
        bool clearUnloadRequested() { return _unloadRequested.exchange(false); }
        KitDisconnected disconnected() const { return _disconnected; }
        void setDisconnected(KitDisconnected value) { _disconnected = value; }
        bool isInteractive() const { return _interactive; }
        void setInteractive(bool value) { _interactive = value; }

        void dumpState(std::ostream& os, const std::string& indent) const;

    private:
        // Read by "websrv_poll" to refuse newcomers while the broker unloads.
        std::atomic<Status> _status{Status::None};
        Activity _activity = Activity::None;
        std::atomic<bool> _loaded{false};
        std::atomic<bool> _closeRequested{false};
        std::atomic<bool> _unloadRequested{false};
        std::atomic<KitDisconnected> _disconnected{KitDisconnected::No};
        bool _interactive = false;
    };

    enum class CanSave : uint8_t
    {
        Yes,
        NoKit,
        NotLoaded,
        NoWriteSession
    };
    enum class NeedToSave : uint8_t
    {
        No,
        Maybe,
        Yes_Modified,
        Yes_LastSaveFailed
    };
    enum class CanUpload : uint8_t
    {
        Yes,
        NoStorage
    };
    enum class NeedToUpload : uint8_t
    {
        No,
        Yes
    };

    /// One kind of request to a slow party: when it was sent, answered, how it went.
    class RequestTracker
    {
    public:
        explicit RequestTracker(std::chrono::milliseconds minTimeBetweenRequests);

        void markRequested(TimePoint now)
        {
            _lastRequestTime = now;
            _inFlight = true;
        }
        /// Records the response and whether the request succeeded.
        void markResponded(TimePoint now, bool success);
        /// From a request until its response: a flag, as a request may carry its answer's time on a
        /// clock that has not moved in between.
        bool isInFlight() const { return _inFlight; }
        std::chrono::milliseconds minTimeBetweenRequests() const { return _minTimeBetweenRequests; }
        TimePoint lastRequestTime() const { return _lastRequestTime; }
        TimePoint lastResponseTime() const { return _lastResponseTime; }
        std::chrono::milliseconds lastRequestDuration() const { return _lastRequestDuration; }
        uint64_t failures() const { return _requestFailures; }

    private:
        std::chrono::milliseconds _minTimeBetweenRequests;
        TimePoint _lastRequestTime;
        TimePoint _lastResponseTime;
        std::chrono::milliseconds _lastRequestDuration{0};
        uint64_t _requestFailures = 0;
        bool _inFlight = false;
    };

    /// Save timing and the timed-save intervals.
    class SaveManager : public RequestTracker
    {
    public:
        SaveManager(std::chrono::milliseconds idleSaveInterval, std::chrono::milliseconds autoSaveInterval,
                    std::chrono::milliseconds minTimeBetweenSaves);

        TimePoint lastSaveRequestTime() const { return lastRequestTime(); }
        TimePoint lastSaveResponseTime() const { return lastResponseTime(); }
        bool isSaving() const { return isInFlight(); }
        void markLastSaveRequestTime(TimePoint now = Clock::now()) { markRequested(now); }
        /// Records a save's outcome; an unmodified document counts as success.
        void setLastSaveResult(bool success, bool newVersion, TimePoint now = Clock::now());
        bool lastSaveSuccessful() const { return failures() == 0; }
        std::size_t saveFailureCount() const { return failures(); }
        int32_t version() const { return _version; }
        /// Moves the next autosave check later, so that it falls due no sooner than delay from now.
        void postponeAutosave(std::chrono::seconds delay, TimePoint now = Clock::now());
        void markAutosaveCheck(TimePoint now = Clock::now()) { _lastAutosaveCheckTime = now; }
        /// The check interval has passed since the last autosave check.
        bool needAutosaveCheck(TimePoint now) const;
        bool isSaveTimedOut(TimePoint now) const;
        std::chrono::milliseconds timeSinceLastSaveRequest(TimePoint now = Clock::now()) const;
        std::chrono::milliseconds timeSinceLastSaveResponse(TimePoint now = Clock::now()) const;
        /// How long another save must still wait; a tenth of the usual while unloading.
        std::chrono::milliseconds waitTimeForNextSave(bool unloading, TimePoint now = Clock::now()) const;
        /// Whether the idle or the auto rule asks for a save of a modified document.
        bool isTimedSaveDue(std::chrono::milliseconds sinceModify, std::chrono::milliseconds sinceSave) const;

        std::chrono::milliseconds idleSaveInterval() const { return _idleSaveInterval; }
        std::chrono::milliseconds autoSaveInterval() const { return _autoSaveInterval; }
        std::chrono::milliseconds checkInterval() const { return _checkInterval; }
        std::chrono::seconds savingTimeout() const { return _savingTimeout; }
        void setSavingTimeout(std::chrono::seconds timeout) { _savingTimeout = timeout; }
        WallTime lastModifiedTime() const { return _lastModifiedTime; }
        void setLastModifiedTime(WallTime time) { _lastModifiedTime = time; }

        /// The dump's items, each after separator.
        void dumpState(std::ostream& os, const std::string& separator) const;

    private:
        WallTime _lastModifiedTime{};
        std::chrono::milliseconds _idleSaveInterval;
        std::chrono::milliseconds _autoSaveInterval;
        std::chrono::milliseconds _checkInterval;
        std::chrono::seconds _savingTimeout{0};
        TimePoint _lastAutosaveCheckTime;
        std::atomic<int32_t> _version{0};
    };

    /// Upload timing and what storage reported of the file.
    class StorageManager : public RequestTracker
    {
    public:
        explicit StorageManager(std::chrono::milliseconds minTimeBetweenUploads);

        bool isUploading() const { return isInFlight(); }
        void markLastUploadRequestTime(TimePoint now = Clock::now()) { markRequested(now); }
        void setLastUploadResult(bool success, TimePoint now = Clock::now());
        bool lastUploadSuccessful() const { return failures() == 0; }
        std::size_t uploadFailureCount() const { return failures(); }
        std::chrono::milliseconds timeSinceLastUploadRequest(TimePoint now = Clock::now()) const;
        std::chrono::milliseconds timeSinceLastUploadResponse(TimePoint now = Clock::now()) const;
        /// After a failed upload: whether enough time passed for another; a tenth of it while closing.
        bool canRetryUpload(bool closing, TimePoint now = Clock::now()) const;
        WallTime lastModifiedTime() const { return _lastModifiedTime; }
        void setLastModifiedTime(WallTime time) { _lastModifiedTime = time; }
        const std::string& lastModifiedServerTimeString() const { return _lastModifiedServerTimeString; }
        void setLastModifiedServerTimeString(const std::string& value) { _lastModifiedServerTimeString = value; }
        uint64_t lastUploadSize() const { return _lastUploadSize; }
        void setLastUploadSize(uint64_t size) { _lastUploadSize = size; }

        void dumpState(std::ostream& os, const std::string& separator) const;

    private:
        WallTime _lastModifiedTime{};
        std::string _lastModifiedServerTimeString;
        uint64_t _lastUploadSize = 0;
    };

    /// Where the last view that left was.
    struct ViewPosition
    {
        struct Rect
        {
            int32_t left = 2147483647;
            int32_t top = 2147483647;
            int32_t right = -2147483647 - 1;
            int32_t bottom = -2147483647 - 1;
        };
        std::string part;
        int32_t zoom = 0;
        bool editMode = false;
        Rect area;
        Rect cursor;
        Rect selectionStart;
        Rect selectionEnd;
        std::string cellAddress;
    };

    /// The presentation that the document's views follow; kept by the client sessions.
    struct FollowMe
    {
        bool presentation = false;
        int currentSlide = -1;
        int currentEffect = 0;
    };

    class DocumentBrokerPoll;

    DocumentBroker(ChildType type, const std::string& uri, const Poco::URI& uriPublic, const std::string& docKey,
                   const std::string& configId, uint32_t appDocId);
    virtual ~DocumentBroker();
    DocumentBroker(const DocumentBroker&) = delete;
    DocumentBroker& operator=(const DocumentBroker&) = delete;

    /// A new broker without sessions and without a running thread.
    static std::shared_ptr<DocumentBroker> create(ChildType type, const std::string& uri, const Poco::URI& uriPublic,
                                                  const std::string& docKey, const std::string& configId,
                                                  uint32_t appDocId);

    // ---- Virtual operations ----
    virtual void onConstructed() {}
    virtual void setLoaded();
    virtual void setInteractive(bool value);
    virtual void dumpState(std::ostream& os);
    virtual bool isConvertTo() const { return false; }
    /// One message from the kit, on the broker's thread; false when it was not handled.
    virtual bool handleInput(const std::shared_ptr<Message>& message);
    virtual bool isAsyncSaveAs() const { return false; }

    // ---- Thread, kit and stopping ----
    /// Queues the socket's move from fromPoll into this broker's poll (starting
    /// its thread); callback then runs on this broker's thread.
    void moveSocketFrom(const std::shared_ptr<SocketPoll>& fromPoll, const std::weak_ptr<StreamSocket>& socket,
                        SocketDisposition::MoveFunction callback);
    std::weak_ptr<TerminatingPoll> getPoll() const;
    bool addCallback(std::function<void()> fn);
    void assertCorrectThread(const Log::SourceLocationGetter& caller = std::source_location::current()) const;
    /// Any thread; the first reason given wins.
    void stop(const std::string& reason);
    /// Records a close request and its reason; the loop acts on it.
    void closeDocument(const std::string& reason);
    /// Broker thread: clients told and removed, kit closed, broker stopped.
    void terminateChild(const std::string& reason);
    /// Not stopped, or stopped while its thread or its kit still runs.
    bool isAlive() const;
    /// Stops a broker whose thread never started within per_document.limit_load_secs.
    void stopIfNeverLoaded(TimePoint now);
    void joinThread();
    /// The kit's pid, 0 without one; any thread.
    int getPid() const;
    /// The kit connection went away; unexpected when the kit did not say goodbye.
    void disconnectedFromKit(bool unexpected);
    /// How long the loop's next wait may last, by the broker's state; broker thread.
    int64_t pollTimeoutMicroS(TimePoint now) const;

    // The loop in steps, for a caller that runs the broker's poll on its own
    // thread (useCallerThread) instead of starting it: attach the kit, run
    // passes, then leave.
    void attachChild(const std::shared_ptr<ChildProcess>& child);
    /// One pass: the poll waits up to timeout, then the current activity's step
    /// runs. False when the loop is to end.
    bool runPass(int64_t timeoutMicroS);
    /// Kit told, clients told and removed, sockets flushed and dropped.
    void exitSequence();


    // ---- State ----
    using Status = DocumentState::Status;
    Status getStatus() const { return _docState.status(); }
    bool isUnloading() const;
    /// Stopped, closing or marked to destroy: no new session may join.
    bool isUnloadingUnrecoverably() const;
    bool isMarkedToDestroy() const { return _docState.isMarkedToDestroy() || _stop; }
    bool isCloseRequested() const { return _docState.isCloseRequested(); }
    bool isUnloadRequested() const { return _docState.isUnloadRequested(); }
    /// Asks to unload once the last session has gone; a new session cancels it.
    void requestUnload() { _docState.setUnloadRequested(true); }
    bool isLoaded() const { return _docState.isLoaded(); }
    bool isModified() const { return _isModified; }
    /// True for the first call only: the one view's deck that may write onto the only slide of an
    /// empty presentation. Broker thread.
    bool claimOnlySlide() { return !std::exchange(_onlySlideClaimed, true); }
    void setModified(bool value);
    void setMigrationMsgReceived() { _migrateMsgReceived.exchange(true); }
    const DocumentState& getDocState() const { return _docState; }
    DocumentState::Activity getCurrentActivity() const { return _docState.activity(); }
    void setStatus(DocumentState::Status status) { _docState.setStatus(status); }
    bool startActivity(DocumentState::Activity activity);
    void endActivity();
    std::string getCloseReason() const;

    // ---- Accessors ----
    const std::string& getDocKey() const { return _docKey; }
    const std::string& getDocId() const { return _docId; }
    const std::string& getJailId() const { return _jailId; }
    const std::string& getFilename() const { return _filename; }
    const Poco::URI& getPublicUri() const { return _uriPublic; }
    const std::string& getConfigId() const { return _configId; }
    /// Empty: the in-process kit has no jail of its own.
    std::string getJailRoot() const { return {}; }
    LoadStamps& getLoadStamps() { return _loadStamps; }
    const SaveManager& getSaveManager() const { return _saveManager; }
    const StorageManager& getStorageManager() const { return _storageManager; }
    TileCache* getTileCache() const { return _tileCache.get(); }
    const LockContext& getLockContext() const { return *_lockCtx; }
    std::size_t getSessionsCount() const { return _sessions.size(); }
    std::string getLastViewPart() const { return _lastViewPosition.part; }
    const std::string& getLastEditingSessionId() const { return _lastEditingSessionId; }
    void updateLastEditingSessionId(const std::string& id);
    bool isInitialStateSet(const std::string& name) const { return _initialStateSet.count(name) > 0; }
    void markInitialStateSet(const std::string& name) { _initialStateSet.insert(name); }
    bool isDocumentChangedInStorage() const { return _documentChangedInStorage; }
    int getRenderedTileCount() const { return _renderedTileCount; }
    TimePoint getLastActivityTime() const { return _lastActivityTime; }
    TimePoint getLastModifyActivityTime() const { return _lastModifyActivityTime; }
    void updateLastActivityTime() { _lastActivityTime = Clock::now(); }
    void updateLastModifyingActivityTime()
    {
        _lastModifyActivityTime = Clock::now();
        _modifyActivityAfterSaveRequest = true;
        ++_modifyActivities;
    }
    void updateLastModifyActivityTime() { updateLastModifyingActivityTime(); }
    /// Sums the sessions' connection counters; broker thread.
    void getIOStats(uint64_t& sent, uint64_t& recv);

    // ---- Sessions ----
    /// On the broker's thread: the session for a client, or empty after
    /// telling the client why not.
    std::shared_ptr<ClientSession> createNewClientSession(const std::shared_ptr<ProtocolHandlerInterface>& handler,
                                                          const std::string& id, const Poco::URI& uriPublic,
                                                          bool isReadOnly, const RequestDetails& requestDetails);
    /// On the broker's thread: the number of sessions after adding this one.
    /// Failures are logged and rethrown.
    std::size_t addSession(const std::shared_ptr<ClientSession>& session,
                           std::unique_ptr<WopiStorage::WOPIFileInfo> wopiFileInfo);
    /// Test seam: runs at the start of addSession, so that a test can make it throw.
    void setAddSessionHook(std::function<void()> hook) { _addSessionHook = std::move(hook); }
    /// Tests: runs at each pass of the broker's loop, before its step; what it throws, the pass throws.
    /// Broker thread only.
    void setPassHook(std::function<void()> hook) { _passHook = std::move(hook); }
    /// Input that no longer reaches the kit: typing, keys and mouse once the document unloads. It is
    /// no edit of the document's either.
    bool dropsInput(std::string_view message) const;
    /// Sends message to the kit for session, prefixed "child-<id> "; false when it is not ours.
    bool forwardToChild(const std::shared_ptr<ClientSession>& session, const std::string& message,
                        bool binary = false);
    /// A session leaves: saved for when it was the last editor, detached from
    /// the kit, the document unloaded after the last one. The sessions left.
    std::size_t removeSession(const std::shared_ptr<ClientSession>& session);
    /// Detaches the session's view from the kit; forgets it now or on the kit's "disconnected:".
    void disconnectSessionInternal(const std::shared_ptr<ClientSession>& session);
    /// Forgets the session and tells the others the document settings are live.
    void finalRemoveSession(const std::shared_ptr<ClientSession>& session);
    /// Sends every loading session "error: cmd=load kind=docunloading"; remove also forgets them.
    void failLoadingSessions(bool remove);
    /// The broker ends: each session still held lets go of its connection, which holds it in turn;
    /// on the broker's own thread what was queued for it (a refused load) goes out first.
    void letGoOfSessions(bool onOwnThread);
    /// A view whose load the document will not take: told "error: cmd=load kind=docunloading", its
    /// connection shut down, and let go as a view that closed while loading.
    void refuseLoad(const std::shared_ptr<ClientSession>& session);
    /// The sessions that are live and have not closed.
    std::size_t countActiveSessions() const;
    /// A session other than id is live and has not closed.
    bool haveAnotherLiveSession(const std::string& id) const;
    /// Another session than id has its view loaded and may edit.
    bool haveAnotherEditableSession(const std::string& id) const;
    /// The session saves go through: the first usable owner, else the last usable one, else the first.
    std::shared_ptr<ClientSession> getWriteableSession() const;
    std::size_t broadcastMessage(const std::string& message) const;
    /// The session of the kit's view viewId; empty when none.
    std::shared_ptr<ClientSession> findSessionByKitViewId(int viewId) const;
    void invalidateTiles(const std::string& payload, int canonicalViewId);
    void clearCaches();

    // ---- Opening the document and routing messages ----
    /// Delivers a kit message to the session that its forward token names.
    bool forwardToClient(const std::shared_ptr<Message>& payload);
    void broadcastMessageToOthers(const std::string& message, const std::shared_ptr<ClientSession>& except) const;
    /// Queues message for every session that is not disconnecting.
    void alertAllUsers(const std::string& message);
    void alertAllUsersWithError(const std::string& command, const std::string& kind, std::string_view detail);
    void sendLastModifiedTime(const std::shared_ptr<ClientSession>& session) const;
    void onSecurityLabelChanged(const std::shared_ptr<ClientSession>& session, bool removed);
    void handleGetSlideRequest(const StringVector& tokens, const std::shared_ptr<ClientSession>& session);
    void setKitLogLevel(const std::string& level);
    void sendDocumentSettingsLive();
    std::string applySignViewSettings(const std::string& line, const std::shared_ptr<ClientSession>& session) const;
    std::string applyBrowserAccessibility(const std::string& line, const std::string& sessionId) const;
    /// Resets the kit's user presets through the first session; true when that reached the kit.
    bool installUserPresets();
    /// Gets the document ready for session: false when it cannot be.
    bool download(const std::shared_ptr<ClientSession>& session, const std::string& jailId,
                  const Poco::URI& uriPublic, const AdditionalFilePocoUris& additionalFileUris,
                  std::unique_ptr<WopiStorage::WOPIFileInfo> wopiFileInfo);
    bool doDownloadDocument(const Authorization& auth, const std::string& templateSource,
                            const std::string& filename);
    void handleDocumentConflict(const std::string& message);
    /// The conflict's message when edits meet another program's change of the file.
    static constexpr const char* ChangedElsewhereMessage =
        "Document changed in storage.\nThe copy in storage is not the one you are editing; choose which to keep.";
    /// The result text of every failed save the broker tells the pages of.
    static constexpr const char* SaveFailedResult = "Could not save the document";
    /// Four times the load time in whole seconds, at least 5 s.
    static std::chrono::seconds savingTimeoutFor(std::chrono::milliseconds loadDuration);
    const std::string& getJailedUri() const { return _uriJailed; }
    StorageBase* getStorage() const { return _storage.get(); }
    std::chrono::milliseconds getLoadDuration() const { return _loadDuration; }
    bool isViewFileExtension() const { return _isViewFileExtension; }
    // Later operations, least forms for now.
    /// Whether the save in flight was sent as an autosave.
    bool isAutosave() const;
    /// A save's result; session is empty when the session that saved has gone.
    void handleSaveResponse(const std::shared_ptr<ClientSession>& session, const Poco::SharedPtr<Poco::JSON::Object>& json);
    /// The object of a kit's ".uno:Save" result JSON; empty for another command's. Throws on broken JSON.
    static Poco::SharedPtr<Poco::JSON::Object> saveResultObject(const std::string& json);
    void handleViewLoaded(const std::shared_ptr<ClientSession>& session);
    FollowMe& followMe() { return _followMe; }
    /// Asks the storage to lock the document for session; false with error filled when it cannot.
    bool attemptLock(const std::shared_ptr<ClientSession>& session, std::string& error);
    /// Locks the document for an editing view when its storage supports locks.
    void lockIfEditing(const std::shared_ptr<ClientSession>& session);
    /// Asks the storage for lock; refused (false, error filled) without asking it when the
    /// token expired, a read-only view would lock, or there is no storage.
    bool updateStorageLockState(const std::shared_ptr<ClientSession>& session, StorageBase::LockState lock,
                                std::string& error, std::chrono::seconds timeout, SocketPoll* poll,
                                StorageBase::LockUpdateResult::Status* status);
    /// Records a confirmed lock or unlock in the lock context.
    bool handleLockResult(const std::shared_ptr<ClientSession>& session, const StorageBase::LockUpdateResult& result);

    // ---- Where the views are (DocumentBrokerViewPosition.cpp) ----
    /// Keeps where a leaving view was, for the next view to open.
    void rememberViewPosition(const ClientSession& session);
    void rememberViewPosition(const ViewPosition& position) { _lastViewPosition = position; }
    const ViewPosition& getLastViewPosition() const { return _lastViewPosition; }
    /// The text cursor that the kit last reported: x, y, width, height.
    void setCursorPosition(int x, int y, int width, int height) { _cursorPosition = {x, y, width, height}; }
    const std::array<int, 4>& getCursorPosition() const { return _cursorPosition; }

    // ---- Embedded media (DocumentBrokerMedia.cpp) ----
    /// Broker thread: stores the media's JSON description under id, replacing an older one.
    void addEmbeddedMedia(const std::string& id, const std::string& json);
    /// Any thread: the local file of the media's URL member ("url", "str"); empty when refused.
    std::string getEmbeddedMediaPath(const std::string& tag, const std::string& member) const;

    // ---- Tiles (DocumentBrokerTiles.cpp) ----
    /// Replaces the tile cache with an empty one owned by the calling thread.
    void createTileCache(const std::string& uri, WallTime modifiedTime);
    /// A client's "tile": served from the cache, else rendered for it. Throws on a bad descriptor.
    void handleTileRequest(const StringVector& tokens, bool forceKeyframe, const std::shared_ptr<ClientSession>& session);
    void handleTileCombinedRequest(TileCombined& tileCombined, bool forceKeyframe,
                                   const std::shared_ptr<ClientSession>& session);
    /// Subscribes session; adds tile to tilesNeedsRendering unless a fresh rendering is pending.
    bool requestTileRendering(TileDesc& tile, bool forceKeyframe, int version, TimePoint now,
                              std::vector<TileDesc>& tilesNeedsRendering, const std::shared_ptr<ClientSession>& session);
    /// Drains the session's requested tiles, visible ones first.
    void sendRequestedTiles(const std::shared_ptr<ClientSession>& session);
    void sendTileCombine(const TileCombined& tileCombined);
    void handleTileResponse(const std::shared_ptr<Message>& message);
    void handleTileCombinedResponse(const std::shared_ptr<Message>& message);
    void handleTileGoneResponse(const std::shared_ptr<Message>& message);
    /// Once per broker: stamps the first tile and broadcasts the load timings.
    void recordFirstTileSent();

    // ---- Saving (DocumentBrokerSave.cpp) ----
    /// True when a save was sent or one is running.
    bool autoSave(bool force, bool dontSaveIfUnmodified, bool finalWrite);
    /// Saves and uploads what is needed and stops, or returns to be called again.
    void autoSaveAndStop(std::string_view reason);
    bool manualSave(const std::shared_ptr<ClientSession>& session, bool dontTerminateEdit, bool dontSaveIfUnmodified,
                    const std::string& extendedData);
    /// Has the kit save through session; false when the command did not reach the kit.
    bool sendUnoSave(const std::shared_ptr<ClientSession>& session, bool dontTerminateEdit, bool dontSaveIfUnmodified,
                     bool isAutosave, bool finalWrite, const std::string& extendedData);
    void broadcastSaveResult(bool success, std::string_view result, const std::string& errorMsg);
    /// The save result line that broadcastSaveResult sends.
    static std::string saveResultLine(bool success, std::string_view result, const std::string& errorMsg);
    NeedToSave getNeedToSave() const;
    CanSave getCanSave() const;
    /// The working copy's time differs from the last uploaded one.
    bool isLocalFileChanged() const;

    // ---- Uploading (DocumentBrokerUpload.cpp) ----
    NeedToUpload needToUploadToStorage() const;
    void checkAndUploadToStorage(const std::shared_ptr<ClientSession>& session, bool justSaved);
    void uploadToStorage(const std::shared_ptr<ClientSession>& session, bool force);
    void uploadToStorageInternal(const std::shared_ptr<ClientSession>& session, const std::string& saveAsPath,
                                 const std::string& saveAsFilename, bool isRename, bool isExport, bool force);
    void handleUploadToStorageResponse(const StorageBase::UploadResult& uploadResult);
    void handleUploadToStorageSuccessful(const StorageBase::UploadResult& uploadResult);
    void handleUploadToStorageFailed(const StorageBase::UploadResult& uploadResult);
    void reportUploadToStorageFailed(const std::string& reason);
    bool isStorageOutdated() const;
    /// Whether the file on disk is the document's own version: its stamp is the one recorded when the
    /// document was loaded, when a save of the kit was taken as its own, or when the user chose to keep
    /// their version over it or it was kept beside the file. A file that cannot be examined holds nothing
    /// of another program's. Every decision on whether someone else changed the file asks this.
    bool isFileOwnVersion() const;
    bool isAsyncUploading() const;

    void startRenameFileCommand();
    void endRenameFileCommand();
    /// Records a page's rename; an error line for it, empty when taken.
    std::string handleRenameFileCommand(const std::string& sessionId, const std::string& newName);
    /// Every session gets "blockui: " + reason.
    void blockUI(const std::string& reason);
    /// A page's "savetostorage". With a conflict unanswered it is the user's "keep mine": their version is
    /// saved at once over the one on disk; otherwise the saved document is uploaded.
    void saveToStorage(const std::shared_ptr<ClientSession>& session, bool force);
    /// The kit's answer to a save-as: "saveas: ..." when saved (answered: its "url="), else its
    /// "error: cmd=saveas ..." (answered: its "filename="). True when it answered the save-as that keeps
    /// the user's version apart at an end, which no page asked for: it names the name reserved (or, saved,
    /// that name with the extension of the kit's retry), and the file at its URL is what is kept and told.
    /// Any other answer is the page's.
    bool takeUsersCopyResult(const std::string& sessionId, bool saved, const std::string& answered);
    /// The files where the end kept the user's version and told so, in order.
    const std::vector<std::string>& usersCopiesKept() const { return _endKeeping.usersCopiesKept; }
    /// What holds back a save that would write the file in place now.
    enum class SaveHold
    {
        None,
        /// The file changed while the kit owes a save result: until it is in, the change may be the
        /// kit's own write as well as another program's.
        OwedResult,
        /// The conflict with another program's version on disk, raised or to be raised.
        Conflict
    };
    /// The one rule every save decision asks; it examines the file once.
    SaveHold saveHold() const;
    /// A session got a new access token: an upload that failed is tried again.
    void onTokenRefreshed(const std::shared_ptr<ClientSession>& session);
    /// Broker thread: every client told "close: " + reason and removed.
    void shutdownClients(const std::string& closeReason);
    bool isPossiblyModified() const;

protected:
    std::map<std::string, std::shared_ptr<ClientSession>>& sessions() { return _sessions; }
    void setChildProcess(std::shared_ptr<ChildProcess> child);
    std::shared_ptr<ChildProcess> getChildProcess() const;

private:
    void pollThread();
    /// Asks for a kit until one comes, 25 s pass or the broker stops.
    std::shared_ptr<ChildProcess> acquireChild(TimePoint start);
    void runActivityStep(TimePoint now);
    void runHousekeeping(TimePoint now);
    void stopOnUnload();
    void retryFailedUpload();
    /// At the end: warns of unsaved or unstored work and tells the pages; another program's
    /// change of the file is none, and met by unsaved edits it is told as a conflict.
    void reportPossibleDataLoss();
    void flushSockets();
    void dumpFlags(std::ostream& os, TimePoint now);
    void dumpNested(std::ostream& os);
    bool haveModifyActivityAfterSaveRequest() const;
    // Opening the document and routing messages.
    bool checkErrorToAll(const StringVector& tokens) const;
    bool handleRegisterDownload(const StringVector& tokens);
    std::string rebuildLoadLine(const std::shared_ptr<ClientSession>& session, const StringVector& tokens) const;
    std::size_t admitSession(const std::shared_ptr<ClientSession>& session,
                             std::unique_ptr<WopiStorage::WOPIFileInfo> wopiFileInfo);
    bool createStorage(const std::shared_ptr<ClientSession>& session, const Poco::URI& uriPublic,
                       const std::string& jailRoot, const std::string& jailPath,
                       const AdditionalFilePocoUris& additionalFileUris);
    void setSessionRights(const std::shared_ptr<ClientSession>& session,
                          const LocalStorage::LocalFileInfo& localFileInfo);
    void checkModifiedTime(const StorageBase::FileInfo& fileInfo, bool firstInstance);
    // Leaving (DocumentBrokerSessions.cpp).
    /// Whether a departing session may be detached from the kit now. The last
    /// editor starts its final save here; false while that save or one in
    /// flight is to be uploaded first (the upload's end disconnects it).
    bool mayDisconnectNow(bool lastEditableSession);
    /// The last editor's closed view stays while the document may hold edits not yet saved.
    bool mustKeepLastEditor() const;
    /// Marks the document to destroy; every view still loading but the departing one is refused at once.
    void markToDestroy(const std::string& departingId = std::string());
    // Saving and uploading.
    std::shared_ptr<ClientSession> sessionToSave() const;
    void onUploadDone(const StorageBase::AsyncUpload& asyncUp);
    void disconnectClosedSessions();
    bool keepClosedSession(const std::shared_ptr<ClientSession>& session) const;
    void renameAfterUpload(const char* logLine);
    /// Ends the rename; the renaming session, when still there, gets the failure. False without it.
    bool failRenameFileCommand();
    /// Sends the manual save refused while another ran; true when it was sent.
    bool runQueuedManualSave();
    /// After a save result: a modification time that changed while the save ran is checked again.
    void recheckModifiedTime();
    /// A save in flight that timed out or lost its kit is recorded as failed and its editors told; true then.
    bool endStuckSave(TimePoint now, const char* activity);
    /// An unload was asked for and no session but the departing one is live.
    bool isUnloadStillWanted(const std::string& departingId = std::string()) const;
    /// With no live session left and no kept closed editor saving, a kit that sends nothing at all for
    /// a saving time-out while views wait for its "disconnected:" counts as lost.
    void giveUpOnSilentKit(TimePoint now);
    /// The file the kit saved is the document's own version: the stamp the kit reported with its result,
    /// taken right after its write, else the file's stamp now; its time is no change by others.
    void recordSavedFileTime(const std::optional<FileStamp>& reported);
    /// The one rule of every save that writes the file in place: true when it may go. Held while the
    /// file is not the document's own version or a conflict is unanswered (the conflict raised once);
    /// while the kit still owes a save result, held until it is in. With nobody left to answer, the
    /// other program's version is first copied beside the file; then copiedAside is set, and the save
    /// goes with "don't save if unmodified", so that its result says whether the copy is needed.
    bool mayWriteInPlace(bool& copiedAside);
    /// A save that waited a saving time-out for a result the kit owes counts as failed, its editors
    /// told, so that a kit that never answers cannot keep the document from ending.
    void endOwedResultWait(TimePoint now);
    /// A page is open that can still answer a conflict: an editor's, while the document is not ending.
    bool canAnswerConflict() const;
    // An end with nobody to answer a conflict (DocumentBrokerEndKeeping.cpp).
    /// Copies the version on disk beside the file under a new name, for the save about to be sent; true
    /// then, with copied set (true without a copy when the file is the document's own again). False while
    /// the copy waits for a file still being written, and once it cannot be made: the user's version is
    /// then kept under a name of its own instead.
    bool keepForeignVersionBeside(TimePoint now, bool& copied);
    /// Removes the copy made for a save that wrote nothing or was never sent; the file is no longer
    /// taken for the document's own.
    void dropForeignCopy(const char* why);
    /// A save result, in the order the kit answers: the copy made for its save is kept and told when the
    /// save wrote the file (or failed), and removed when the kit wrote nothing, as the document held no
    /// edit: the file keeps the other program's version, as if no copy had been made. Saves sent while
    /// it waited went out on the strength of the copy: then the last of them decides.
    void settleForeignCopy(uint8_t resultKind);
    /// Keeps the user's version under a new name through the kit's save-as: beside the file, else in the
    /// program's data folder; when it can be written nowhere, says plainly that the edits are lost.
    void keepUsersVersionApart(TimePoint now);
    /// At the broker's end, whatever ended it: an end's keeping still under way is finished. The name
    /// reserved for a save-as still unanswered goes, unless the kit wrote it, and the edits are told lost.
    void finishEndKeeping();
    /// Says plainly that the user's edits are lost: they could be written nowhere.
    void loseEdits(const std::string& reason);
    /// How long the kit's answer to the save-as that keeps the user's version is waited for.
    std::chrono::seconds usersCopyWaitLimit() const;
    /// Whether the end still waits for the keeping of either version (a file still being written, the
    /// kit's save-as), and whether it is settled so that the end goes on without a save in place.
    bool isEndKeepingPending() const;
    bool isEndKeepingSettled() const;
    /// Forgets an end's keeping that a page able to answer called off; what is in flight stays.
    void resetEndKeeping();
    /// How long the broker's poll may sleep while the end waits for a file to be still.
    int64_t endKeepingTimeoutMicroS(TimePoint now, int64_t timeout) const;
    /// The file the document is stored in; empty without storage.
    std::string storedFilePath() const;
    /// A save result whose save its time-out ended: only what the kit wrote is taken in.
    void handleLateSaveResult(bool failed, bool newVersion, const std::optional<FileStamp>& reported);
    /// Every remaining session is told once that the document may lose changes.
    void alertPossibleDataLoss();

    const std::string _uriOrig;
    const Poco::URI _uriPublic;
    SaveManager _saveManager;
    StorageManager _storageManager;
    std::map<std::string, std::shared_ptr<ClientSession>> _sessions;
    mutable std::mutex _embeddedMediaMutex;
    // Written on the broker thread under the mutex, which other threads take to read.
    // Held with no other lock.
    std::map<std::string, std::string> _embeddedMedia;
    std::set<std::string> _initialStateSet;
    StorageBase::Attributes _nextStorageAttrs;
    StorageBase::Attributes _currentStorageAttrs;
    StorageBase::Attributes _lastStorageAttrs;
    const std::string _docKey;
    const std::string _docId;
    std::string _uriJailed;
    std::string _uriJailedAnonym;
    std::string _jailId;
    std::string _filename;
    // Guards _closeReason, which other threads read; held with no other lock.
    mutable std::mutex _closeReasonMutex;
    std::string _closeReason;
    std::string _renameFilename;
    std::string _renameSessionId;
    std::string _lastEditingSessionId;
    const std::string _configId;
    std::string _userConfigId;
    // Guards the _childProcess pointer; held with no other lock. A replaced
    // process is released after it.
    mutable std::mutex _childMutex;
    std::shared_ptr<ChildProcess> _childProcess;
    std::shared_ptr<DocumentBrokerPoll> _poll;
    std::unique_ptr<UploadRequest> _uploadRequest;
    struct LockUpdateRequest;
    std::unique_ptr<LockUpdateRequest> _lockStateUpdateRequest; // never set: no storage here locks
    std::unique_ptr<StorageBase> _storage;
    std::unique_ptr<TileCache> _tileCache;
    std::unique_ptr<LockContext> _lockCtx;
    TimePoint _lastActivityTime{};
    TimePoint _lastModifyActivityTime{};
    /// Kept apart from the times: an edit right after a save request may read the same clock value.
    bool _modifyActivityAfterSaveRequest = false;
    /// How much modifying input came so far: what a version kept apart holds is known by it.
    uint64_t _modifyActivities = 0;
    const TimePoint _createTime;
    std::chrono::milliseconds _loadDuration{0};
    LoadStamps _loadStamps;
    bool _firstTileSent = false;
    bool _loadStampsSent = false;
    uint64_t _tileVersion = 0;
    int32_t _renderedTileCount = 0;
    const uint32_t _appDocId;
    ViewPosition _lastViewPosition;
    std::array<int, 4> _cursorPosition{};
    const ChildType _childType;
    DocumentState _docState;
    std::atomic<bool> _migrateMsgReceived{false};
    std::atomic<bool> _isModified{false};
    bool _onlySlideClaimed = false;
    std::atomic<bool> _stop{false};
    /// Set when the broker's thread has done its last work on the broker, just
    /// before it wakes the polls that prune finished brokers.
    std::atomic<bool> _threadDone{false};
    bool _documentChangedInStorage = false;
    bool _lastUploadDefinitelyFailed = false;
    int64_t _refusedUploadFileTime = 0;
    bool _lastResortUpload = false;
    bool _lastResortUploadFailed = false;
    std::string _lastUploadedFileHash;
    TimePoint _checkFileInfoGraceDeadline{};
    bool _dataLossAlerted = false;
    bool _isViewFileExtension = false;
    bool _alwaysSaveOnExit : 1;
    bool _backgroundAutoSave : 1;
    bool _backgroundManualSave : 1;
    bool _anySaveEverFailed : 1;

    // Settings read when the kit is attached.
    int _limitStoreFailures = 5;
    std::chrono::seconds _sessionParkTimeout{5};
    int64_t _defaultTimeoutMicroS = 64'000'000;
    /// Passes of the loop in a row whose step threw.
    int _failedPassesInARow = 0;
    std::function<void()> _addSessionHook;
    std::function<void()> _passHook;
    /// A manual save asked for while another ran.
    struct QueuedManualSave
    {
        std::string sessionId;
        bool dontTerminateEdit = false;
        bool dontSaveIfUnmodified = false;
        std::string extendedData;
    };
    std::optional<QueuedManualSave> _queuedManualSave;
    /// Saves sent whose results were not handled yet, also those that timed
    /// out: until they are in, the kit may still write the file. The kit's
    /// loss ends them all.
    std::size_t _saveResultsPending = 0;
    /// Of those, the oldest ones that their time-out already ended: their
    /// results come late and end no save.
    std::size_t _lateSaveResults = 0;
    /// Since when no session is live while some wait for the kit's
    /// "disconnected:"; none while that is not so.
    TimePoint _disconnectWaitStart{};
    /// When the kit last sent anything.
    TimePoint _lastKitMessageTime{};
    /// The file's time changed while a save was in flight; checked when its result is handled.
    bool _recheckModifiedTime = false;
    /// The stamp of the document's own version of its file; none before the load or when the file could
    /// not be examined.
    std::optional<FileStamp> _ownFileStamp;
    /// The keeping of both versions at an end with nobody to answer.
    struct EndKeeping
    {
        /// Since when the copy waits for another program to finish writing the file; none while not.
        TimePoint waitStart{};
        /// The file's stamp last seen during that wait, and since when it was seen unchanged.
        std::optional<FileStamp> lastSeen;
        TimePoint stillSince{};
        /// The other program's version cannot be kept beside the file: the user's is kept apart instead.
        bool copyGivenUp = false;
        /// The copy made for a save in flight, the document's own stamp before it, and how many earlier
        /// save results come before that save's.
        std::string copyPath;
        std::optional<FileStamp> ownBeforeCopy;
        std::size_t resultsAhead = 0;
        /// The name reserved for the user's version and sent to the kit's save-as, and when it was sent;
        /// the places still to try after it.
        std::string usersCopyPath;
        std::string usersCopySession;
        TimePoint usersCopySent{};
        /// The files the kit wrote the user's version to, as told, in order.
        std::vector<std::string> usersCopiesKept;
        /// The input counted when the save-as was sent, or when nothing was found to keep: input since
        /// is not in what was kept, and the end keeps anew.
        uint64_t activitiesKept = 0;
        std::vector<std::string> placesLeft;
        bool placesChosen = false;
        bool usersVersionKept = false;
        /// The document held no edit when the other program's version could not be copied: nothing was kept.
        bool nothingToKeep = false;
        bool editsLost = false;
    };
    EndKeeping _endKeeping;
    /// Since when a save waits for a result the kit owes; none while none waits.
    TimePoint _owedResultWaitStart{};
    /// The session whose removal is being handled, while its final save is decided.
    std::string _departingSessionId;
    FollowMe _followMe;
};

const char* name(DocumentBroker::DocumentState::Status value);
const char* name(DocumentBroker::DocumentState::Activity value);
const char* name(DocumentBroker::CanSave value);
const char* name(DocumentBroker::NeedToSave value);
const char* name(DocumentBroker::CanUpload value);
const char* name(DocumentBroker::NeedToUpload value);

/// Host UI thread: stores an uploaded settings file; a configuration file
/// ("xcu" folder) makes every open document reload the user's presets.
void uploadAndApplySettings(const std::string& json);

/// The registered broker of docKey when it can take a new session, else a new
/// registered one; on refusal an empty broker and the error line for the client.
std::pair<std::shared_ptr<DocumentBroker>, std::string>
findOrCreateDocBroker(DocumentBroker::ChildType type, const std::string& uri, const std::string& docKey,
                      const std::string& configId, const std::string& id, const Poco::URI& uriPublic,
                      uint32_t appDocId);
