#pragma once
// One document of the stand-in office core: its text model, views with their
// own cursor, selection and clipboard, editing, painting, saving and the
// callbacks that report all of it. Owned by the kit (made by documentLoad).
// Used on "qvkit_runloop"; the host may save from its UI thread, so every
// operation takes the document's (recursive) lock.

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/TOKit.hpp"
#include "platform/officecore/Clipboard.hpp"
#include "platform/officecore/Painter.hpp"
#include "platform/officecore/TextModel.hpp"

class StandInOffice;

class StandInDocument final : public TOKitDocument
{
public:
    struct Source
    {
        std::string url;
        std::string path;
        std::string header; ///< a password line, written back when saving
        std::string content;
        int type = 0;
        bool lockedForEditing = false;
        std::string passwordToModify;
    };

    StandInDocument(StandInOffice& office, Source source);
    ~StandInDocument() override;

    bool saveAs(const char* url, const char* format, const char* filterOptions) override;
    int documentType() override;
    int partCount() override;
    std::string currentPart() override;
    void changePart(const char* partId) override;
    void documentSize(std::int64_t& width, std::int64_t& height) override;
    void markPartSelected(const char* partId, int how) override;
    void moveSelectedPartsTo(int position, bool duplicate, int section) override;
    int editMode() override;
    std::string partIdAtIndex(int index, int mode) override;
    int getPartIndex(const char* partId, int mode) override;
    void paintTileArea(unsigned char* buffer, int canvasWidth, int canvasHeight, int x, int y, int width,
                       int height) override;
    TOKitTileMode tileMode() override;
    void paintPartTile(unsigned char* buffer, std::size_t bufferSize, const char* partId, int mode, int canvasWidth,
                       int canvasHeight, int x, int y, int width, int height, bool singleTileWithId) override;
    void paintWindow(unsigned windowId, unsigned char* buffer, int x, int y, int width, int height,
                     double dpiScale, int viewId) override;
    std::vector<char> renderSelectedShapes() override;
    TOKitBitmap renderTextBitmap(const char* font, const char* text, int width, int height, int flags) override;
    TOKitBitmap renderSearchResultBitmap(const char* searchResult) override;
    bool beginSlideRendering(const char* hash, int partIndex, int width, int height, bool renderBackground,
                             bool renderMasterPage, unsigned& bitmapWidth, unsigned& bitmapHeight) override;
    void endSlideRendering() override;
    bool renderSlideLayer(unsigned char* buffer, std::size_t bufferSize, double devicePixelRatio, bool& isBitmap,
                          std::string& layerJson) override;
    void prepareViewRendering(const char* renderParams) override;
    void setViewCallback(TOKitCallback callback, void* data) override;
    void dropView(int viewId) override;
    void switchToView(int viewId) override;
    int currentView() override;
    int viewCount() override;
    std::vector<int> viewIds() override;
    void changeViewLanguage(int viewId, const char* language) override;
    int addViewWithOptions(const char* options) override;
    void changeViewTimezone(int viewId, const char* timezone) override;
    void setA11yEnabled(int viewId, bool enabled) override;
    void notifyFirstTile(int viewId) override;
    void setViewReadOnlyFlag(int viewId, bool readOnly) override;
    void setAllowChangeCommentsFlag(int viewId, bool allow) override;
    void setViewOptionValue(const char* name, const char* value) override;
    void setAllowManageRedlinesFlag(int viewId, bool allow) override;
    void applyClientZoom(int tilePixelWidth, int tilePixelHeight, int tileTwipWidth, int tileTwipHeight) override;
    void applyClientVisibleArea(int x, int y, int width, int height) override;
    void applyOutlineState(bool column, int level, int index, bool hidden) override;
    void sendKeyInput(int kind, int charCode, int keyCode) override;
    void sendMouseInput(int kind, int x, int y, int count, int buttons, int modifier) override;
    void postUnoCommand(const char* command, const char* arguments, bool notify) override;
    std::string commandValues(const char* command) override;
    void postWindowAction(unsigned windowId, int action, const char* text) override;
    void sendWindowKeyInput(unsigned windowId, int kind, int charCode, int keyCode) override;
    void sendWindowMouseInput(unsigned windowId, int kind, int x, int y, int count, int buttons,
                              int modifier) override;
    void sendWindowTextInput(unsigned windowId, int kind, const char* text) override;
    void resizeCoreWindow(unsigned windowId, int width, int height) override;
    void deleteTextAround(unsigned windowId, int before, int after) override;
    void postDialogEvent(std::uint64_t windowId, const char* arguments) override;
    void completeFormulaFunction(const char* name) override;
    void postFormFieldEvent(const char* json) override;
    void postContentControlEvent(const char* json) override;
    void selectTextAt(int type, int x, int y) override;
    std::string textSelection(const char* mimeType) override;
    bool pasteData(const char* mimeType, const char* data, int size) override;
    void selectGraphicAt(int type, int x, int y) override;
    void clearSelection() override;
    int selectionTypeAndText(const char* mimeType, std::string& text) override;
    void selectObjectsById(const char* ids) override;
    void setObjectPointsTo(std::uint64_t id, const char* changes) override;
    void setGluePointTo(std::uint64_t id, int at, double x, double y) override;
    void insertGluePoint(std::uint64_t id, double x, double y) override;
    void removeGluePoint(std::uint64_t id, int at) override;
    void setGluePointWayOut(std::uint64_t id, int at, const char* way) override;
    void setGluePointDistance(std::uint64_t id, int at, bool keeps) override;
    void setGluePointFrom(std::uint64_t id, int at, bool down, const char* value) override;
    void transformObject(const char* to, const char* as) override;
    void setControlPointTo(std::uint64_t id, int at, int x, int y, bool withTheShape) override;
    void setHandleTo(std::uint64_t id, int kind, int polygon, int point, int at, int x, int y, bool ortho) override;
    void cropObjectTo(std::uint64_t id, int x1, int y1, int x2, int y2) override;
    std::string partInfo(int part) override;
    std::string pageRectangles() override;
    void dataArea(int part, int& lastColumn, int& lastRow) override;
    std::string presentationInfo() override;
    void setWindowTextSelection(unsigned windowId, bool swap, int x, int y) override;
    void setInPlaceObjectArea(int x, int y, int width, int height) override;
    void sendWindowGesture(unsigned windowId, const char* type, int x, int y, int offset) override;
    bool getClipboard(const char** mimeTypes, std::vector<std::string>& outMimeTypes,
                      std::vector<std::vector<char>>& outContents, bool viewClipboard) override;
    bool setClipboard(std::size_t count, const char** mimeTypes, const std::size_t* sizes,
                      const char** contents) override;
    std::size_t insertFiles(const char* const* urls, std::size_t count) override;
    bool importSlides(const char* sourceUrl, const char* descriptionJson) override;
    bool exportSlides(const char* pageList, const char* targetUrl) override;
    std::string slideLinks() override;
    int refreshSlideSource(const char* source, const char* fileUrl, const char* time, std::string& notUpdatedJson,
                           const char* partId) override;
    int refreshSlideSection(const char* source, const char* section, const char* fileUrl, const char* time,
                            const char* sectionName) override;
    bool breakSlideLink(const char* partId) override;
    bool breakSectionLinks(const char* section, bool slides) override;
    bool addCertificate(const unsigned char* der, std::size_t size) override;
    int signatureState() override;
    std::string a11yFocusedParagraph() override;
    int a11yCaretPosition() override;
    bool setA11yCaretInCell(int row, int column, bool end) override;

    /// For the test interface.
    std::string text();
    bool raiseViewCallback(int viewId, TOKitCallbackType type, const char* payload, bool foreignThread);

private:
    struct View
    {
        int id = 0;
        int part = 0;
        std::size_t cursor = 0;
        std::optional<std::size_t> anchor;
        bool dragging = false;
        TOKitCallback callback = nullptr;
        void* data = nullptr;
        bool readOnly = false;
        int mode = 0;
        std::map<std::string, std::string> settings;
        std::vector<ClipboardEntry> clipboard;
    };

    View* current();
    View* find(int viewId);
    bool editable(const View& view) const;
    /// Whether the current view may edit; false without a current view.
    bool currentEditable();
    std::size_t selectionFrom(const View& view) const;
    std::size_t selectionTo(const View& view) const;
    std::string selectedText(const View& view) const;
    PaintView paintView(const View& view) const;
    std::string partName(int part) const;

    void emit(const View& view, TOKitCallbackType type, const std::string& payload);
    void emitAll(TOKitCallbackType type, const std::string& payload);
    void notifyCursor(const View& view);
    void notifySelection(const View& view);
    void notifyModified(bool modified);
    void commandResult(const std::string& command, bool notify, bool success, const std::string& value = "");

    /// How an edit joins the undo step before it: text input and removal around the cursor go on a run.
    enum class Run
    {
        None,
        Typing,
        Removing,
    };
    /// runAt: where the cursor stood before the edit, when not where it stands (an erase's range).
    void replaceSelection(View& view, std::string_view text, Run run = Run::None,
                          std::size_t runAt = std::string::npos);
    void eraseRange(View& view, std::size_t from, std::size_t to, Run run = Run::None);
    void edited(View& view, std::int64_t fromY, std::int64_t oldHeight);
    /// Invalidates the whole of each part whose text differs from before's (a spreadsheet's sheets, a
    /// presentation's slides) but the part except; a text document's one stacked part is its caller's to invalidate.
    void invalidateChangedParts(const TextModel& before, int except = -1);
    void moveCursor(View& view, int key, bool extend);
    /// Ends the view's run of typing or removing: its next one is an undo step of its own.
    void endUndoRun(const View& view);
    void setCursorAt(View& view, std::int64_t x, std::int64_t y, bool extend);
    /// Undo or redo for the current view, which must be editable; reports the result.
    void undo(bool redo, bool notify);
    /// Keeps the text before an edit for undo (the newest StandInUndoLimit).
    void rememberForUndo();

    /// ".uno:TransformDocumentStructure" on a presentation.
    void transformSlides(const char* arguments, bool notify);
    void save(const char* arguments, bool notify);
    void exportFile(const std::string& command, bool notify);
    void copy(View& view, bool cut);
    void unlockForEditing();

    /// Guards the whole document. Recursive: the views' callbacks are called
    /// under it, as a real core does, and the kit may call back into the
    /// document from them. The office's own lock may be taken under it, never
    /// the other way.
    mutable std::recursive_mutex _mutex;
    StandInOffice& _office;
    std::string _url;
    std::string _path;
    std::string _header;
    TextModel _model;
    bool _locked;
    std::string _passwordToModify;
    bool _modified = false;
    std::map<int, View> _views;
    int _currentView = 0;
    int _nextViewId = 1;
    std::set<int> _selectedParts;
    std::deque<std::string> _undo;
    std::deque<std::string> _redo;
    /// The run of committed text input, or of text removed around the cursor, that the newest undo
    /// step holds: a view's next one at the run's end joins the step, so that what the kit sent in
    /// one line or in several (it joins a view's queued ones) is undone alike. Any other edit, an
    /// undo, or a move of that view's cursor ends it. Keys stay a step each: the kit joins none.
    struct UndoRun
    {
        Run kind = Run::None;
        int view = 0;
        int part = 0;
        std::size_t end = 0;
    };
    UndoRun _undoRun;
    std::string _preedit;
    int _certificates = 0;

    struct SlideRendering
    {
        bool active = false;
        int part = 0;
        std::string hash;
        unsigned width = 0;
        unsigned height = 0;
        int layer = 0;
        int layers = 1;
    } _slide;
};
