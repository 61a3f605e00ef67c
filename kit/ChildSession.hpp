#pragma once
// ChildSession: one client view inside the kit. Receives the server's
// "child-<id>" lines through handleMessage, sends to its client with a
// "client-<id> " prefix through its Document, and carries the view's state
// that handlers, the callback relay and the renderer share. Owned by the
// Document's session map; used on "qvkit_runloop" (pending proxied calls
// also on core threads). Handlers live in further ChildSession*.cpp files.

#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/Session.hpp"
#include "common/Util.hpp"
#include "kit/DocumentManagerInterface.hpp"
#include "kit/TilePrioritizer.hpp"

class SlideCompressor;
class StringVector;
class Watermark;

class ChildSession final : public Session
{
public:
    /// One core callback kept for replay: (type, payload).
    using RecordedEvent = std::pair<int, std::string>;

    /// Callbacks recorded while the session was inactive, replayed on "useractive".
    struct MissedEvents
    {
        bool tilesInvalidated = false;
        std::unordered_map<std::string, std::string> stateChanges;
        std::unordered_map<int, std::unordered_map<int, RecordedEvent>> viewEvents;
        std::unordered_map<int, RecordedEvent> eventsByType;
        std::vector<RecordedEvent> events;
    };

    ChildSession(const std::shared_ptr<ProtocolHandlerInterface>& protocol, const std::string& id,
                 const std::string& jailId, const std::string& jailRoot, DocumentManagerInterface* docManager);
    ~ChildSession() override;

    /// Unloads the session's view once it exists; sends "unloaded: viewid=... views=...".
    void disconnect() override;
    /// Sends "error: cmd=<keyword> kind=syntax" for the line's keyword; returns false.
    bool sendSyntaxError(const StringVector& tokens,
                         const Log::SourceLocationGetter& caller = std::source_location::current());
    /// Tells the office to forget this session's proxied calls.
    void dropPendingProxyCalls();

    using Session::sendBinaryFrame;
    using Session::sendTextFrame;
    bool sendTextFrame(const char* buffer, const int length) override;
    bool sendBinaryFrame(const char* buffer, int length) override;

    void dumpState(std::ostream& os) override;

    /// Whole milliseconds since the session's last activity.
    double getInactivityMS() const;

    DocumentManagerInterface* getDocManager() const { return docManager; }
    /// Called by the Document as it goes: the session then drops its output.
    void resetDocManager() { docManager = nullptr; }

    /// A proxied call that the client has yet to answer (any thread).
    void addPendingProxyCall(const std::string& callId);
    /// False when callId was not pending (any thread).
    bool removePendingProxyCall(const std::string& callId);
    std::size_t pendingProxyCallCount();

    std::string jailId;
    std::string jailRoot;
    std::shared_ptr<Watermark> watermark;
    std::deque<std::chrono::steady_clock::time_point> cursorActivityTimes;
    int viewId = -1;
    std::string partId;
    Util::Rectangle cursor{ INT_MAX, INT_MAX, INT_MIN, INT_MIN };
    bool isDocLoaded = false;
    bool isDocPasswordToModifyEntered = false;
    /// The client switched the view to viewing ("setviewreadonly value=true").
    bool isInViewMode = false;
    bool isRestrictedUser = false;
    bool isVectorRendering = false;
    std::set<std::string> vectorParts;
    int inputSequence = 0;
    std::string docType;
    std::vector<std::pair<int, int>> thumbnailSizes;
    MissedEvents missedEvents;
    bool copyingToClipboard = false;
    std::vector<uint64_t> pixmapCache;
    /// The targets of the exports asked and not yet ended, oldest first: the
    /// core ends them in the order they were posted.
    std::deque<std::string> pendingExports;
    std::string viewRenderedState;
    int canonicalViewId = -1;
    bool isDumpingTiles = false;
    Util::Rectangle clientVisibleArea;
    void* urpContext = nullptr;
    bool hasURP = false;

    /// Whether the view may change the document: not read-only, not in view
    /// mode, and past any password to modify.
    bool mayEdit() const;
    /// Refuses a command the view may not send: "kind=notallowed", logged.
    bool refuseReadOnly(const std::string& command);

    // ---- handlers ----
    // Handler operations of the command dispatcher (_handleInput). Each returns
    // true when the command was handled, false after an error already reported.

    /// Where key, mouse and text-selection events go.
    enum class QvkEventTargetEnum : uint8_t
    {
        Document = 0,
        Window = 1
    };

    bool loadDocument(const StringVector& tokens);
    bool dialogEvent(const StringVector& tokens);
    bool getCommandValues(const StringVector& tokens);
    bool setClientPart(const StringVector& tokens);
    bool selectClientPart(const StringVector& tokens);
    bool moveSelectedClientParts(const StringVector& tokens);
    bool setPage(const StringVector& tokens);
    bool getStatus();
    bool editWithPassword(const StringVector& tokens);
    bool renderSlide(const StringVector& tokens);
    bool renderWindow(const StringVector& tokens);
    bool resizeWindow(const StringVector& tokens);
    bool clientZoom(const StringVector& tokens);
    /// "clientvisiblearea" (the name clientVisibleArea is the member that it sets).
    bool setClientVisibleArea(const StringVector& tokens);
    bool outlineState(const StringVector& tokens);
    bool reportMousePointer(const StringVector& tokens);
    bool selectObjects(const StringVector& tokens);
    bool setObjectPoints(const StringVector& tokens);
    bool setObjectGluePoint(const StringVector& tokens);
    bool insertObjectGluePoint(const StringVector& tokens);
    bool deleteObjectGluePoint(const StringVector& tokens);
    bool setObjectGluePointWayOut(const StringVector& tokens);
    bool setObjectGluePointDistance(const StringVector& tokens);
    bool setObjectGluePointFrom(const StringVector& tokens);
    bool setObjectTransform(const StringVector& tokens);
    bool setObjectControlPoint(const StringVector& tokens);
    bool setObjectHandle(const StringVector& tokens);
    bool cropObject(const StringVector& tokens);
    bool getChildId();
    bool getTextSelection(const StringVector& tokens);
    bool getClipboard(const StringVector& tokens);
    bool setClipboard(const StringVector& tokens);
    bool paste(const char* buffer, int length, const StringVector& tokens);
    bool insertFile(const StringVector& tokens);
    bool insertFileList(const char* buffer, int length, const StringVector& tokens);
    bool slideImportInsert(const StringVector& tokens);
    bool slideLink(const StringVector& tokens);
    bool keyEvent(const StringVector& tokens, QvkEventTargetEnum target);
    bool extTextInputEvent(const StringVector& tokens);
    bool mouseEvent(const StringVector& tokens, QvkEventTargetEnum target);
    bool gestureEvent(const StringVector& tokens);
    bool unoCommand(const StringVector& tokens);
    bool unoSignatureCommand(const std::string& command);
    bool selectText(const StringVector& tokens, QvkEventTargetEnum target);
    bool selectGraphic(const StringVector& tokens);
    bool setInPlaceObjectArea(const StringVector& tokens);
    bool resetSelection(const StringVector& tokens);
    bool saveAs(const StringVector& tokens);
    bool exportAs(const StringVector& tokens);
    bool sendWindowCommand(const StringVector& tokens);
    bool askSignatureStatus(const char* buffer, int length);
    bool renderShapeSelection(const StringVector& tokens);
    bool removeTextContext(const StringVector& tokens);
    bool setTextCursor(const StringVector& tokens);
    bool completeFunction(const StringVector& tokens);
    bool formFieldEvent(const char* buffer, int length, const StringVector& tokens);
    bool contentControlEvent(const StringVector& tokens);
    bool filePickerResult(const StringVector& tokens);
    bool renderSearchResult(const char* buffer, int length, const StringVector& tokens);
    /// Hides Session's plain setter: also tells the office core.
    bool setAccessibilityState(bool enabled);
    bool notifyFirstTileSent();
    bool getA11yFocusedParagraph();
    bool getA11yCaretPosition();
    bool setA11yCaretInCell(const StringVector& tokens);
    bool exportSlides(const StringVector& tokens);
    bool getPresentationInfo();
    bool executeScript(const char* buffer, int length, const StringVector& tokens);
    bool proxyReturn(const char* buffer, int length);
    bool getSlideSections();

    // Further operations of other areas that the dispatcher calls.

    /// Raises inputSequence from a trailing "sequence=<n>" token.
    void updateInputSequence(const StringVector& tokens);
    /// Paints an area (twips) into a canvas (pixels) and appends it as PNG to output.
    bool renderTileToPng(int canvasWidth, int canvasHeight, int tilePosX, int tilePosY, int tileWidth,
                         int tileHeight, const std::string& partId, bool partFlag, std::vector<char>& output);

    // ---- relay ----
    /// Turns one core callback of this view into its client message; while
    /// the session is inactive the callback is recorded instead.
    void qvKitCallback(TOKitCallbackType type, const std::string& payload);
    /// Empties the record of callbacks missed while inactive.
    void clearMissedEvents();
    /// Keeps what the client needs of a callback that arrives while inactive.
    void recordEventForReplay(int type, const std::string& payload);

    /// One cursor move of this view: reports the recent moves as editor activity.
    void noteCursorActivity();
    /// Cursor moves of the last 15 seconds.
    std::size_t getRecentActivityCount();
    /// Sends 'progress: { "id":"<id>"[, extra][, "forceid": "<forceId>"] }'.
    bool sendProgressFrame(const char* id, const std::string& extra = std::string(),
                           const std::string& forceId = std::string());

    /// How urgent the tile is for this view.
    TilePrioritizer::Priority getTilePriority(const TileDesc& tile) const;
    /// Takes a non-empty "x, y, width, height" as the cursor rectangle.
    void updateCursorPosition(const std::string& payload);
    /// As updateCursorPosition with the "rectangle" member of a JSON payload.
    void updateCursorPositionFromJSON(const std::string& payload);

    /// header followed by one zstd frame (level 3) of the data; empty on failure.
    static std::vector<char> zstdFrame(std::string_view header, const char* data, std::size_t length);
    /// Sends one vector primitives delta (compressed once for all views) to this view.
    void sendVectorDelta(const std::vector<char>& compressed, std::string_view text);
    /// " inputSequence=<n>" once the client numbered its input, else empty.
    std::string getInputSequenceSuffix() const;
    /// payload with the member "inputSequence" added to its object.
    std::string addInputSequenceToJSON(const std::string& payload) const;

    // Further operations of other areas that the relay calls.

    /// Sends "partstatus:" and the status of a resized page.
    bool getPartStatus();
    /// Makes the view current and returns the core's text selection in that MIME type.
    std::string getTextSelectionAs(const std::string& mimeType);
    /// Sends "slidelinks: " and the presentation's slide links.
    bool sendSlideLinks();

    // ---- load ----
    /// Stores the "load" line's options in the session; part receives a valid "part" option.
    void parseLoadCommand(const StringVector& tokens, std::string& part);
    /// Makes the view's watermark when the session asks for one; true when it has one.
    bool createWatermark();

    // ---- handlers2 ----
    /// Sends "sliderenderingcomplete: {"status": "fail"}".
    bool sendSlideRenderFailure(const StringVector& tokens);

    // ---- clipboard files ----
    /// For ".uno:Paste": inserts the readable files that the core's clipboard
    /// lists; true when at least one was inserted (the paste is then done).
    bool insertFilesFromClipboard();

    // ---- pE ----
    /// "executescriptresult: " and the JSON object of a script's result for request id.
    static std::string scriptResultReply(std::string_view id, const TOKitScriptResult& result);
    /// Writes the PNG thumbnails of the saved file at path, one per thumbnailSizes box.
    void renderThumbnails(const std::string& path);
    /// The canvas (width, height) that fits an area of width x height twips into a box, keeping proportions.
    static std::pair<int, int> thumbnailCanvas(int64_t areaWidth, int64_t areaHeight, int boxWidth, int boxHeight);

    // ---- pD ----
    /// What reading an exported slide file gave.
    enum class SlideExportRead : uint8_t
    {
        Read, ///< answer holds the header and the file's bytes
        TooLarge, ///< the file is over the size an export may carry
        Failed ///< missing, empty or unreadable; answer is empty
    };
    /// Builds the "exportslides: " answer of the file at path into answer.
    static SlideExportRead readSlideExport(const std::string& path, std::vector<char>& answer);

    // ---- pB ----
    /// The core's slide links of the presentation, with this view current.
    std::string getSlideLinksJSON();
    bool slideLinkUpdate(const StringVector& tokens);
    bool slideLinkUpdateSection(const std::string& source, const std::string& section, const std::string& fileUrl,
                                const std::string& time, const std::string& sectionName, const std::string& suffix);
    bool slideLinkBreak(const StringVector& tokens);
    bool slideLinkBreakSection(const StringVector& tokens, const std::string& section);

    // ---- pA ----
    /// The private host folder behind the kit path "/tmp/user/docs/", ending in '/':
    /// files handed to the core are placed below it.
    static std::string getJailDocRoot();
    /// The office object's last error text; empty without an office.
    std::string getQVKitLastError() const;
    /// Writes the bytes to path (created or truncated); its "file" URI, or empty on failure.
    std::string writeFileToJail(const std::string& path, const char* data, std::size_t size);
    /// Posts the ".uno:" command that inserts url as type ("graphic", "multimedia", ...).
    void postInsertCommand(const std::string& type, const std::string& url, int width, int height);
    /// Stores pasted GIF bytes below the jail and inserts them as a graphic; replies "pasteresult: ...".
    bool insertPastedGif(const char* data, int size);
    /// Inserts the readable local files of a URL list ('#' lines skipped); how many the core inserted.
    std::size_t insertReadableFiles(std::string_view list);
    /// The office document with this session's view made current: the core has one current view for
    /// all sessions, acts on a command in it and answers that view's session.
    std::shared_ptr<TOKitDocument> documentInView() const;

    // ---- pC ----
    /// Adds the user's signing certificate and key ("SignatureCert",
    /// "SignatureKey") as typed arguments; false when it added nothing.
    bool addSignatureArguments(Poco::JSON::Object::Ptr arguments) const;

protected:
    /// The command dispatcher.
    bool _handleInput(const char* buffer, int length) override;

private:
    bool sendFrame(const char* buffer, int length, WSOpCode opCode);

    DocumentManagerInterface* docManager;
    /// Guards pendingProxyCallIds; held with no other lock. The ids are taken
    /// out before the core is told to abandon them.
    std::mutex pendingCallMutex;
    std::set<std::string> pendingProxyCallIds;

    // ---- relay ----
    std::shared_ptr<TOKitDocument> relayDocument() const;
    bool forwardCallback(const char* prefix, const std::string& payload);
    void relayInvalidateTiles(const std::string& payload);
    void relayStateChanged(const std::string& payload);
    void relaySetPart(const std::string& payload);
    void relayCommandResult(const std::string& payload);
    void relayError(const std::string& payload);
    void relayClipboardChanged(const std::string& payload);
    void relayExportFile(const std::string& payload);

    // ---- handlers ----
    bool handleLoad(const StringVector& tokens);
    bool handleSave(const StringVector& tokens);
    /// Sends what the client missed while inactive, then empties the record.
    void replayMissedEvents();

    // ---- handlers1 ----
    /// Answers a vector command ("zstdvectorprimitives:" or "zstdvectorrenderingfont:").
    bool sendVectorCommandValues(TOKitDocument& document, const std::string& command, bool primitives);
    /// Answers ".uno:DocumentRepair" from the undo and redo stacks, with user names.
    bool sendDocumentRepair(TOKitDocument& document);

    // ---- handlers2 ----
    /// Renders the next slide layer and queues its encoding on compressor; false, rendering
    /// nothing, when the layer buffer would pass the size cap.
    bool renderNextSlideLayer(SlideCompressor& compressor, uint32_t width, uint32_t height, double devicePixelRatio,
                              bool& isLast, const std::string& cacheKey, bool compressedLayers);
};
