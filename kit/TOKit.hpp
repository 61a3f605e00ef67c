#pragma once
// The system's view of the office core: `TOKit`, the office object (one per
// process, made by the core library's hook and kept until the process ends),
// and `TOKitDocument`, one loaded document shared by its views. Both are used
// only on "qvkit_runloop", except where an operation says otherwise.
//
// Conventions of every operation:
// - text arguments are NUL-terminated UTF-8; a null pointer means "none" where
//   the operation allows it; text results come back as std::string;
// - coordinates are in twips (1440 per inch); painted buffers hold 4 bytes a
//   pixel with premultiplied alpha, in the byte order of `tileMode`;
// - view-bound operations act on the current view (`switchToView` first);
// - the core calls back through `TOKitCallback` functions, also on its own
//   threads; the kit moves such calls onto "qvkit_runloop".
//
// The virtual slot order is part of the core's interface: new operations are
// only ever appended.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/TOKitTileMode.hpp"

/// The 80 kinds of core callback; the payload shapes are the core's.
enum TOKitCallbackType : int
{
    KIT_CALLBACK_INVALIDATE_TILES = 0,
    KIT_CALLBACK_INVALIDATE_VISIBLE_CURSOR = 1,
    KIT_CALLBACK_TEXT_SELECTION = 2,
    KIT_CALLBACK_TEXT_SELECTION_START = 3,
    KIT_CALLBACK_TEXT_SELECTION_END = 4,
    KIT_CALLBACK_CURSOR_VISIBLE = 5,
    KIT_CALLBACK_GRAPHIC_SELECTION = 6,
    KIT_CALLBACK_HYPERLINK_CLICKED = 7,
    KIT_CALLBACK_STATE_CHANGED = 8,
    KIT_CALLBACK_STATUS_INDICATOR_START = 9,
    KIT_CALLBACK_STATUS_INDICATOR_SET_VALUE = 10,
    KIT_CALLBACK_STATUS_INDICATOR_FINISH = 11,
    KIT_CALLBACK_SEARCH_NOT_FOUND = 12,
    KIT_CALLBACK_DOCUMENT_SIZE_CHANGED = 13,
    KIT_CALLBACK_SET_PART = 14,
    KIT_CALLBACK_SEARCH_RESULT_SELECTION = 15,
    KIT_CALLBACK_UNO_COMMAND_RESULT = 16,
    KIT_CALLBACK_CELL_CURSOR = 17,
    KIT_CALLBACK_MOUSE_POINTER = 18,
    KIT_CALLBACK_CELL_FORMULA = 19,
    KIT_CALLBACK_DOCUMENT_PASSWORD = 20,
    KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY = 21,
    KIT_CALLBACK_ERROR = 22,
    KIT_CALLBACK_CONTEXT_MENU = 23,
    KIT_CALLBACK_INVALIDATE_VIEW_CURSOR = 24,
    KIT_CALLBACK_TEXT_VIEW_SELECTION = 25,
    KIT_CALLBACK_CELL_VIEW_CURSOR = 26,
    KIT_CALLBACK_GRAPHIC_VIEW_SELECTION = 27,
    KIT_CALLBACK_VIEW_CURSOR_VISIBLE = 28,
    KIT_CALLBACK_VIEW_LOCK = 29,
    KIT_CALLBACK_REDLINE_TABLE_SIZE_CHANGED = 30,
    KIT_CALLBACK_REDLINE_TABLE_ENTRY_MODIFIED = 31,
    KIT_CALLBACK_COMMENT = 32,
    KIT_CALLBACK_INVALIDATE_HEADER = 33,
    KIT_CALLBACK_CELL_ADDRESS = 34,
    KIT_CALLBACK_RULER_UPDATE = 35,
    KIT_CALLBACK_WINDOW = 36,
    KIT_CALLBACK_VALIDITY_LIST_BUTTON = 37,
    KIT_CALLBACK_CLIPBOARD_CHANGED = 38,
    KIT_CALLBACK_CONTEXT_CHANGED = 39,
    KIT_CALLBACK_SIGNATURE_STATUS = 40,
    KIT_CALLBACK_PROFILE_FRAME = 41,
    KIT_CALLBACK_CELL_SELECTION_AREA = 42,
    KIT_CALLBACK_CELL_AUTO_FILL_AREA = 43,
    KIT_CALLBACK_TABLE_SELECTED = 44,
    KIT_CALLBACK_REFERENCE_MARKS = 45,
    KIT_CALLBACK_JSDIALOG = 46,
    KIT_CALLBACK_CALC_FUNCTION_LIST = 47,
    KIT_CALLBACK_TAB_STOP_LIST = 48,
    KIT_CALLBACK_FORM_FIELD_BUTTON = 49,
    KIT_CALLBACK_INVALIDATE_SHEET_GEOMETRY = 50,
    KIT_CALLBACK_VALIDITY_INPUT_HELP = 51,
    KIT_CALLBACK_DOCUMENT_BACKGROUND_COLOR = 52,
    KIT_COMMAND_BLOCKED = 53,
    KIT_CALLBACK_SC_FOLLOW_JUMP = 54,
    KIT_CALLBACK_CONTENT_CONTROL = 55,
    KIT_CALLBACK_PRINT_RANGES = 56,
    KIT_CALLBACK_FONTS_MISSING = 57,
    KIT_CALLBACK_MEDIA_SHAPE = 58,
    KIT_CALLBACK_EXPORT_FILE = 59,
    KIT_CALLBACK_VIEW_RENDER_STATE = 60,
    KIT_CALLBACK_APPLICATION_BACKGROUND_COLOR = 61,
    KIT_CALLBACK_A11Y_FOCUS_CHANGED = 62,
    KIT_CALLBACK_A11Y_CARET_CHANGED = 63,
    KIT_CALLBACK_A11Y_TEXT_SELECTION_CHANGED = 64,
    KIT_CALLBACK_COLOR_PALETTES = 65,
    KIT_CALLBACK_DOCUMENT_PASSWORD_RESET = 66,
    KIT_CALLBACK_A11Y_FOCUSED_CELL_CHANGED = 67,
    KIT_CALLBACK_A11Y_EDITING_IN_SELECTION_STATE = 68,
    KIT_CALLBACK_A11Y_SELECTION_CHANGED = 69,
    KIT_CALLBACK_CORE_LOG = 70,
    KIT_CALLBACK_TOOLTIP = 71,
    KIT_CALLBACK_SHAPE_INNER_TEXT = 72,
    KIT_CALLBACK_VERTICAL_RULER_UPDATE = 73,
    KIT_CALLBACK_SHAPE_DRAG_PREVIEW = 74,
    KIT_CALLBACK_VECTOR_PRIMITIVES_DELTA = 75,
    KIT_CALLBACK_PRESENTATION_INFO = 76,
    KIT_CALLBACK_SLIDE_LINKS_CHANGED = 77,
    KIT_CALLBACK_REDLINE_RECORDING_FOR_ALL_VIEWS = 78,
    KIT_CALLBACK_USER_SETTINGS_PERSISTED = 79,
};

/// Document types as `TOKitDocument::documentType` reports them.
enum TOKitDocumentType : int
{
    TOKIT_DOCTYPE_TEXT = 0,
    TOKIT_DOCTYPE_SPREADSHEET = 1,
    TOKIT_DOCTYPE_PRESENTATION = 2,
    TOKIT_DOCTYPE_DRAWING = 3,
};

/// A core callback: type, payload (may be null) and the data given at registration.
using TOKitCallback = void (*)(TOKitCallbackType type, const char* payload, void* data);

/// The main loop's poll callback: serve the kit once, waiting at most
/// timeoutUs microseconds (negative: as long as the kit likes). A negative
/// result ends `TOKit::runMainLoop`.
using TOKitPollCallback = int (*)(void* data, int timeoutUs);
/// Wakes the kit's poll callback from any thread.
using TOKitWakeCallback = void (*)(void* data);
/// Whether the kit has input waiting; may be called on any thread.
using TOKitInputPendingCallback = bool (*)(void* data);

/// The host's save dialog: writes the chosen file URI into outUri (an empty
/// string when nothing was chosen); outSize is the buffer's size in bytes.
using TOKitSaveAsDialogCallback = void (*)(const char* suggestedUri, char* outUri, std::size_t outSize);
/// The host's show-in-folder action, given a file URI.
using TOKitShowInFolderCallback = std::function<void(const char* uri)>;

/// Console output of a running script: (data, first text, second text).
using TOKitConsoleCallback = void (*)(void* data, const char* first, const char* second);
/// A call that a running script proxies to the client: (data, JSON text). May
/// come on a core thread.
using TOKitProxiedCallCallback = void (*)(void* data, const char* json);

/// The host's clipboard bridge; the core calls these on its own threads.
struct ClipboardCallbacks
{
    /// Offers the core's content for the MIME types of a null-terminated array.
    void (*offerClipboardMimeTypes)(const char** mimeTypes);
    bool (*ownsClipboard)();
    std::vector<std::string> (*listClipboardMimeTypes)();
    bool (*readClipboardContent)(const char* mimeType, std::vector<char>& out);
};

/// One filter of a file dialog: display name and pattern (such as "*.odt").
struct FileDialogFilter
{
    const char* name;
    const char* pattern;
};

/// Completion of a file-open request: (user data, chosen file URI or null).
using FileDialogCompletion = void (*)(void* userData, const char* uri);

/// The host's file dialogs.
struct FileDialogCallbacks
{
    /// Posts an open dialog; nonzero when posted. The completion runs later,
    /// on the host's UI thread.
    int (*requestFileOpenDialog)(const char* title, const FileDialogFilter* filters, std::size_t filterCount,
                                 FileDialogCompletion completion, void* userData);
};

/// What a script run leaves: an optional "ok" JSON text, an optional "err"
/// text, and whether the script used the legacy API.
struct TOKitScriptResult
{
    std::optional<std::string> ok;
    std::optional<std::string> err;
    bool legacyApi = false;
};

/// Pixels painted by the core: width x height x 4 bytes, premultiplied
/// alpha; empty pixels mean nothing was rendered.
struct TOKitBitmap
{
    int width = 0;
    int height = 0;
    std::vector<unsigned char> pixels;
};

class TOKitDocument;

class TOKit
{
public:
    virtual ~TOKit() = default;

    virtual std::string lastErrorText() = 0;
    /// Opens a document; null on failure (see `lastErrorText`). The caller owns
    /// the result. Password requests (KIT_CALLBACK_DOCUMENT_PASSWORD and
    /// KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY, payload the URL) reach the
    /// global callback during the call; answer them with `setDocumentPassword`.
    virtual TOKitDocument* documentLoad(const char* url, const char* options) = 0;
    virtual void setGlobalCallback(TOKitCallback callback, void* data) = 0;
    virtual void enableFeatures(std::uint64_t features) = 0;
    /// Answers a password request; a null password refuses it.
    virtual void setDocumentPassword(const char* url, const char* password) = 0;
    virtual std::string versionInfoJson() = 0;
    /// Runs the core's main loop on the calling thread until the poll callback
    /// returns a negative value.
    virtual void runMainLoop(TOKitPollCallback pollCallback, TOKitWakeCallback wakeCallback, void* data) = 0;
    virtual void postOfficeDialogEvent(std::uint64_t windowId, const char* arguments) = 0;
    /// Value may be null.
    virtual void setOfficeOption(const char* name, const char* value) = 0;
    virtual std::string extractRequest(const char* url) = 0;
    virtual void releaseMemory(int target) = 0;
    virtual void stopRemoteBridge(void* context) = 0;
    virtual std::string extractDocumentStructureRequest(const char* url, const char* filter) = 0;
    virtual void setInputPendingQuery(TOKitInputPendingCallback callback, void* data) = 0;
    virtual void setSaveAsDialogCallback(TOKitSaveAsDialogCallback callback) = 0;
    virtual void abandonProxyCall(std::string_view callId) = 0;
    virtual void forgetProxyOwner(const void* owner) = 0;
    /// Whether a script used the legacy API since the last call.
    virtual bool legacyApiUsed() = 0;
    virtual void setShowInFolderCallback(TOKitShowInFolderCallback callback) = 0;
    /// The table is kept, not copied.
    virtual void setClipboardCallbacks(const ClipboardCallbacks* callbacks) = 0;
    /// The table is kept, not copied.
    virtual void setFileDialogCallback(const FileDialogCallbacks* callbacks) = 0;
    /// 0 translated or nothing to do, 2 read-only (left as it is), -1 failure.
    virtual int translateDocument(const char* source, const char* destination, const char* language) = 0;

    // Operations beyond the core's first interface.

    /// Runs a script on the current view of the current document; returns when
    /// it has finished. The callbacks may be called while it runs.
    virtual void runScript(TOKitScriptResult& result, const char* script, const char* header, int number,
                           TOKitConsoleCallback console, void* consoleData, TOKitProxiedCallCallback proxiedCall,
                           void* proxiedCallData) = 0;
    /// Hands the client's answer to a proxied call back to the core.
    virtual void returnProxyCall(std::string_view callId, std::string_view answer) = 0;
    /// The office-wide clipboard (the content of the last copy or cut). mimeTypes
    /// is null-terminated, or null for every type held; fills one content per
    /// delivered type. May be called on any thread.
    virtual bool getClipboard(const char** mimeTypes, std::vector<std::string>& outMimeTypes,
                              std::vector<std::vector<char>>& outContents) = 0;
};

class TOKitDocument
{
public:
    virtual ~TOKitDocument() = default;

    /// Writes the document to url; format and filterOptions may be null.
    /// May be called on any thread.
    virtual bool saveAs(const char* url, const char* format, const char* filterOptions) = 0;
    /// A `TOKitDocumentType` value, or another value for other types. Any thread.
    virtual int documentType() = 0;
    virtual int partCount() = 0;
    /// The current part's id text: decimal digits or a braced GUID.
    virtual std::string currentPart() = 0;
    virtual void changePart(const char* partId) = 0;
    virtual void documentSize(std::int64_t& width, std::int64_t& height) = 0;
    virtual void markPartSelected(const char* partId, int how) = 0;
    virtual void moveSelectedPartsTo(int position, bool duplicate, int section) = 0;
    virtual int editMode() = 0;
    virtual std::string partIdAtIndex(int index, int mode) = 0;
    /// Negative when the part no longer exists.
    virtual int getPartIndex(const char* partId, int mode) = 0;

    /// Paints the current part of the current view; the buffer holds
    /// canvasWidth x canvasHeight x 4 bytes.
    virtual void paintTileArea(unsigned char* buffer, int canvasWidth, int canvasHeight, int x, int y, int width,
                               int height) = 0;
    virtual TOKitTileMode tileMode() = 0;
    /// Paints an area of a part; bufferSize is the buffer's size in bytes.
    virtual void paintPartTile(unsigned char* buffer, std::size_t bufferSize, const char* partId, int mode,
                               int canvasWidth, int canvasHeight, int x, int y, int width, int height,
                               bool singleTileWithId) = 0;
    /// Paints a window of the core (a dialog); the buffer holds width x height x 4 bytes.
    virtual void paintWindow(unsigned windowId, unsigned char* buffer, int x, int y, int width, int height,
                             double dpiScale, int viewId) = 0;
    /// The selected shapes as an SVG image; empty when there are none.
    virtual std::vector<char> renderSelectedShapes() = 0;
    virtual TOKitBitmap renderTextBitmap(const char* font, const char* text, int width, int height, int flags) = 0;
    virtual TOKitBitmap renderSearchResultBitmap(const char* searchResult) = 0;
    /// Prepares the layered rendering of a slide at width x height pixels; fills
    /// the size of the layer bitmaps.
    virtual bool beginSlideRendering(const char* hash, int partIndex, int width, int height, bool renderBackground,
                                     bool renderMasterPage, unsigned& bitmapWidth, unsigned& bitmapHeight) = 0;
    virtual void endSlideRendering() = 0;
    /// Paints the next layer into buffer (bufferSize bytes); returns whether it
    /// was the last one. An empty layerJson means the layer has no content.
    virtual bool renderSlideLayer(unsigned char* buffer, std::size_t bufferSize, double devicePixelRatio,
                                  bool& isBitmap, std::string& layerJson) = 0;

    /// Initialises the current view for rendering with the JSON render parameters.
    virtual void prepareViewRendering(const char* renderParams) = 0;
    /// Registers the current view's callback; a null callback drops it.
    virtual void setViewCallback(TOKitCallback callback, void* data) = 0;
    virtual void dropView(int viewId) = 0;
    virtual void switchToView(int viewId) = 0;
    virtual int currentView() = 0;
    virtual int viewCount() = 0;
    virtual std::vector<int> viewIds() = 0;
    virtual void changeViewLanguage(int viewId, const char* language) = 0;
    /// Creates a view, which becomes the current view; returns its id.
    virtual int addViewWithOptions(const char* options) = 0;
    virtual void changeViewTimezone(int viewId, const char* timezone) = 0;
    virtual void setA11yEnabled(int viewId, bool enabled) = 0;
    virtual void notifyFirstTile(int viewId) = 0;
    virtual void setViewReadOnlyFlag(int viewId, bool readOnly) = 0;
    virtual void setAllowChangeCommentsFlag(int viewId, bool allow) = 0;
    virtual void setViewOptionValue(const char* name, const char* value) = 0;
    virtual void setAllowManageRedlinesFlag(int viewId, bool allow) = 0;
    virtual void applyClientZoom(int tilePixelWidth, int tilePixelHeight, int tileTwipWidth, int tileTwipHeight) = 0;
    virtual void applyClientVisibleArea(int x, int y, int width, int height) = 0;
    virtual void applyOutlineState(bool column, int level, int index, bool hidden) = 0;

    /// kind: 0 key input, 1 key up.
    virtual void sendKeyInput(int kind, int charCode, int keyCode) = 0;
    /// kind: 0 button down, 1 button up, 2 move.
    virtual void sendMouseInput(int kind, int x, int y, int count, int buttons, int modifier) = 0;
    /// arguments: the core's JSON of typed arguments, or null/empty. With notify
    /// the result comes back as KIT_CALLBACK_UNO_COMMAND_RESULT.
    virtual void postUnoCommand(const char* command, const char* arguments, bool notify) = 0;
    virtual std::string commandValues(const char* command) = 0;
    /// action: 0 close, 1 paste text (text may be null otherwise).
    virtual void postWindowAction(unsigned windowId, int action, const char* text) = 0;
    virtual void sendWindowKeyInput(unsigned windowId, int kind, int charCode, int keyCode) = 0;
    virtual void sendWindowMouseInput(unsigned windowId, int kind, int x, int y, int count, int buttons,
                                      int modifier) = 0;
    /// kind: 0 text being composed, 2 composition ended (the text is committed).
    /// Window 0 is the document.
    virtual void sendWindowTextInput(unsigned windowId, int kind, const char* text) = 0;
    virtual void resizeCoreWindow(unsigned windowId, int width, int height) = 0;
    virtual void deleteTextAround(unsigned windowId, int before, int after) = 0;
    virtual void postDialogEvent(std::uint64_t windowId, const char* arguments) = 0;
    virtual void completeFormulaFunction(const char* name) = 0;
    virtual void postFormFieldEvent(const char* json) = 0;
    virtual void postContentControlEvent(const char* json) = 0;

    /// type: 0 start, 1 end, 2 reset.
    virtual void selectTextAt(int type, int x, int y) = 0;
    /// The selection as text of mimeType (empty: plain UTF-8 text).
    virtual std::string textSelection(const char* mimeType) = 0;
    virtual bool pasteData(const char* mimeType, const char* data, int size) = 0;
    /// type: 0 start, 1 end.
    virtual void selectGraphicAt(int type, int x, int y) = 0;
    virtual void clearSelection() = 0;
    /// Returns the selection type (0 none, 1 text, 2 complex) and fills text.
    virtual int selectionTypeAndText(const char* mimeType, std::string& text) = 0;

    virtual void selectObjectsById(const char* ids) = 0;
    virtual void setObjectPointsTo(std::uint64_t id, const char* changes) = 0;
    virtual void setGluePointTo(std::uint64_t id, int at, double x, double y) = 0;
    virtual void insertGluePoint(std::uint64_t id, double x, double y) = 0;
    virtual void removeGluePoint(std::uint64_t id, int at) = 0;
    virtual void setGluePointWayOut(std::uint64_t id, int at, const char* way) = 0;
    virtual void setGluePointDistance(std::uint64_t id, int at, bool keeps) = 0;
    virtual void setGluePointFrom(std::uint64_t id, int at, bool down, const char* value) = 0;
    virtual void transformObject(const char* to, const char* as) = 0;
    virtual void setControlPointTo(std::uint64_t id, int at, int x, int y, bool withTheShape) = 0;
    virtual void setHandleTo(std::uint64_t id, int kind, int polygon, int point, int at, int x, int y,
                             bool ortho) = 0;
    virtual void cropObjectTo(std::uint64_t id, int x1, int y1, int x2, int y2) = 0;

    // Operations beyond the core's first interface.

    /// JSON of one part, with "mode" and "partHasComments".
    virtual std::string partInfo(int part) = 0;
    /// 'x, y, width, height' per page, pages separated by ';'.
    virtual std::string pageRectangles() = 0;
    /// Last used column and row of a sheet.
    virtual void dataArea(int part, int& lastColumn, int& lastRow) = 0;
    virtual std::string presentationInfo() = 0;
    virtual void setWindowTextSelection(unsigned windowId, bool swap, int x, int y) = 0;
    virtual void setInPlaceObjectArea(int x, int y, int width, int height) = 0;
    virtual void sendWindowGesture(unsigned windowId, const char* type, int x, int y, int offset) = 0;
    /// The clipboard of the current view (viewClipboard) or the office-wide one.
    /// mimeTypes is null-terminated, or null for every type held; a requested
    /// type that is not held gives an empty content. False when the clipboard is empty.
    virtual bool getClipboard(const char** mimeTypes, std::vector<std::string>& outMimeTypes,
                              std::vector<std::vector<char>>& outContents, bool viewClipboard) = 0;
    /// Replaces the current view's clipboard with count entries.
    virtual bool setClipboard(std::size_t count, const char** mimeTypes, const std::size_t* sizes,
                              const char** contents) = 0;
    /// Inserts files given by "file" URLs; returns how many were inserted.
    virtual std::size_t insertFiles(const char* const* urls, std::size_t count) = 0;
    virtual bool importSlides(const char* sourceUrl, const char* descriptionJson) = 0;
    /// Writes the listed parts (',' separated indexes or GUIDs) as a presentation to targetUrl.
    virtual bool exportSlides(const char* pageList, const char* targetUrl) = 0;
    virtual std::string slideLinks() = 0;
    /// Returns the number of refreshed slides, negative on failure; partId may be null.
    virtual int refreshSlideSource(const char* source, const char* fileUrl, const char* time,
                                   std::string& notUpdatedJson, const char* partId) = 0;
    virtual int refreshSlideSection(const char* source, const char* section, const char* fileUrl, const char* time,
                                    const char* sectionName) = 0;
    virtual bool breakSlideLink(const char* partId) = 0;
    virtual bool breakSectionLinks(const char* section, bool slides) = 0;
    /// A DER-encoded certificate to trust when checking signatures.
    virtual bool addCertificate(const unsigned char* der, std::size_t size) = 0;
    virtual int signatureState() = 0;
    virtual std::string a11yFocusedParagraph() = 0;
    virtual int a11yCaretPosition() = 0;
    virtual bool setA11yCaretInCell(int row, int column, bool end) = 0;
};

/// The core library's hooks, looked up by name after loading it.
using TOKitHook2 = TOKit* (*)(const char* installPath, const char* userProfileUrl);
using TOKitHook = TOKit* (*)(const char* installPath);
