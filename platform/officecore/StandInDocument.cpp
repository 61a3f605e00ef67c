/*
 * Keeps one document in memory as a text model shared by several views, each with its own part,
 * cursor, selection anchor, callback and settings. Operations that use this state take the
 * recursive mutex, record the call in the office's log and then act on the current view or on the
 * one named by id. Changes are reported through the views' callbacks while the lock is held, so a
 * callback may call the document again on the same thread. The office supplies the scripted
 * failures and answers that some operations look at before doing their own work.
 */
#include "platform/officecore/StandInDocument.hpp"

#include <Poco/JSON/Object.h>

#include <algorithm>
#include <thread>

#include "platform/files/SameFile.hpp"
#include "platform/officecore/CoreArguments.hpp"
#include "platform/officecore/DocumentFiles.hpp"
#include "platform/officecore/StandInOffice.hpp"

using CoreArguments::str;
using CoreArguments::toJson;
using CoreArguments::parseIndex;

// Takes the source apart by moving its texts. The header stays outside the model, so editing and
// painting never see it; saving puts it back in front of the text.
StandInDocument::StandInDocument(StandInOffice& office, Source source)
    : _office(office)
    , _url(std::move(source.url))
    , _path(std::move(source.path))
    , _header(std::move(source.header))
    , _model(source.type, source.content)
    , _locked(source.lockedForEditing)
    , _passwordToModify(std::move(source.passwordToModify))
{
    // Indexing creates the first view, so a new document has one before addViewWithOptions is
    // called. The view needs its id set, because callbacks report it without looking at the map.
    _views[0].id = 0;
}

StandInDocument::~StandInDocument()
{
    // nothing raised on the core's thread may reach the kit after this
    _office.worker().cancel(this);
    // Recorded after the cancel, so no task of this document is running any more when the entry
    // appears.
    _office.callLog().add("~TOKitDocument");
}

// Null when no view has the current id, as after the last view is dropped; callers have to check.
StandInDocument::View* StandInDocument::current() { return find(_currentView); }

StandInDocument::View* StandInDocument::find(int viewId)
{
    const auto it = _views.find(viewId);
    return it == _views.end() ? nullptr : &it->second;
}

// Editing can be barred for one view by its flag or for the whole document by _locked.
bool StandInDocument::editable(const View& view) const { return !view.readOnly && !_locked; }

bool StandInDocument::currentEditable()
{
    const View* view = current();
    return view != nullptr && editable(*view);
}


// The anchor may lie on either side of the cursor: anchor 9 and cursor 4 select from 4 to 9.
// Without an anchor both ends are the cursor, which makes the selection empty.
std::size_t StandInDocument::selectionFrom(const View& view) const
{
    return view.anchor ? std::min(*view.anchor, view.cursor) : view.cursor;
}

std::size_t StandInDocument::selectionTo(const View& view) const
{
    return view.anchor ? std::max(*view.anchor, view.cursor) : view.cursor;
}

// The offsets count within the view's part. The start must not lie beyond its end, or substr
// throws.
std::string StandInDocument::selectedText(const View& view) const
{
    const std::size_t from = selectionFrom(view);
    return _model.part(view.part).substr(from, selectionTo(view) - from);
}

PaintView StandInDocument::paintView(const View& view) const
{
    // Without marks the offsets are zeroed, so views on the same part paint alike; the id only
    // picks the colour of a cursor that isn't shown.
    if (!_office.viewMarksInTiles())
        return PaintView{ view.id, view.part, 0, 0, 0, false };
    return PaintView{ view.id, view.part, view.cursor, selectionFrom(view), selectionTo(view), true };
}

// Pages of a text document are all reported as part 0; in other types the name is the part's
// index.
std::string StandInDocument::partName(int part) const { return _model.type() == 0 ? "0" : std::to_string(part); }

// The payload belongs to the caller's string, so the receiver may use the pointer only during the
// call. A view without a callback is skipped.
void StandInDocument::emit(const View& view, TOKitCallbackType type, const std::string& payload)
{
    if (view.callback)
        view.callback(type, payload.c_str(), view.data);
}

void StandInDocument::emitAll(TOKitCallbackType type, const std::string& payload)
{
    // collected first: a callback may change the views
    std::vector<std::pair<TOKitCallback, void*>> targets;
    for (const auto& entry : _views)
        if (entry.second.callback)
            targets.emplace_back(entry.second.callback, entry.second.data);
    for (const auto& target : targets)
        target.first(type, payload.c_str(), target.second);
}

// The moving view gets its own cursor message. The others get a different type that adds part and
// mode, since they may be looking at another place.
void StandInDocument::notifyCursor(const View& view)
{
    const std::string rectangle = _model.cursorRect(view.part, view.cursor).toString();
    const std::string id = std::to_string(view.id);
    emit(view, KIT_CALLBACK_INVALIDATE_VISIBLE_CURSOR, "{\"viewId\":\"" + id + "\",\"rectangle\":\"" + rectangle + "\"}");
    const std::string other = "{\"viewId\":\"" + id + "\",\"rectangle\":\"" + rectangle + "\",\"part\":\"" +
                              partName(view.part) + "\",\"mode\":\"" + std::to_string(view.mode) + "\"}";
    for (const auto& entry : _views)
        if (entry.first != view.id)
            emit(entry.second, KIT_CALLBACK_INVALIDATE_VIEW_CURSOR, other);
}

// Sends the rectangles joined by "; ", first to the selecting view as a bare list and then to the
// others wrapped in JSON with the view's id, part and mode.
void StandInDocument::notifySelection(const View& view)
{
    std::string rectangles;
    for (const TwipRect& rect : _model.selectionRects(view.part, selectionFrom(view), selectionTo(view)))
        rectangles += (rectangles.empty() ? "" : "; ") + rect.toString();
    emit(view, KIT_CALLBACK_TEXT_SELECTION, rectangles);
    const std::string other = "{\"viewId\":\"" + std::to_string(view.id) + "\",\"part\":\"" + partName(view.part) +
                              "\",\"mode\":\"" + std::to_string(view.mode) + "\",\"selection\":\"" + rectangles +
                              "\"}";
    for (const auto& entry : _views)
        if (entry.first != view.id)
            emit(entry.second, KIT_CALLBACK_TEXT_VIEW_SELECTION, other);
}

void StandInDocument::notifyModified(bool modified)
{
    // Only a real change is reported, so repeated edits send one message until a save resets the
    // state.
    if (_modified == modified)
        return;
    // Set before the callbacks run, so that one which calls back into the document finds the new
    // state.
    _modified = modified;
    emitAll(KIT_CALLBACK_STATE_CHANGED, modified ? ".uno:ModifiedStatus=true" : ".uno:ModifiedStatus=false");
}

// Reports to the view that is current when the command ends, and to nobody if there is none or no
// notification was asked for. A non-empty value travels as a typed string object under "result".
void StandInDocument::commandResult(const std::string& command, bool notify, bool success, const std::string& value)
{
    if (!notify)
        return;
    Poco::JSON::Object result;
    result.set("commandName", command);
    result.set("success", success);
    if (!value.empty())
    {
        Poco::JSON::Object::Ptr typed = new Poco::JSON::Object();
        typed->set("type", "string");
        typed->set("value", value);
        result.set("result", typed);
    }
    if (const View* view = current())
        emit(*view, KIT_CALLBACK_UNO_COMMAND_RESULT, toJson(result));
}

// Document and parts

bool StandInDocument::saveAs(const char* url, const char* format, const char* filterOptions)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("saveAs", url, format, filterOptions);
    std::string error;
    // Looked at after logging, so a call that is made to fail still shows up in the log.
    if (_office.takeFailure("saveAs", error))
    {
        _office.setLastError(error);
        return false;
    }
    const std::string path = DocumentFiles::pathFromUrl(str(url));
    if (path.empty())
    {
        _office.setLastError("Cannot save to '" + str(url) + "': not a file URL");
        return false;
    }
    // A view that may not edit writes copies only: not over the document's file, nor one it then becomes.
    const bool takeOwnership = str(filterOptions).find("TakeOwnership") != std::string::npos;
    // Refused before anything is written, so the target stays as it was. A read-only view may
    // still export to another path as long as it doesn't take ownership.
    if (!currentEditable() && (takeOwnership || Platform::isSameFile(path, _path)))
    {
        _office.setLastError("Cannot save to '" + path + "': the view is read-only");
        return false;
    }
    // A given format wins over the extension: "pdf" with the path "/tmp/a.txt" writes a PDF. With
    // a null or empty format the extension decides.
    const std::string kind = format && *format ? str(format) : DocumentFiles::extension(path);
    const std::string text = _model.serialize();
    // Only "pdf" is converted; any other kind stores the header and the text. The PDF is made from
    // the text alone, so the header doesn't appear in it.
    if (!DocumentFiles::writeFile(path, kind == "pdf" ? DocumentFiles::makePdf(text) : _header + text, error,
                                  _office.renameRefusal(path)))
    {
        _office.setLastError(error);
        return false;
    }
    // Without ownership the save is a copy: the document keeps its URL, path and modified state.
    if (takeOwnership)
    {
        _url = str(url);
        _path = path;
        notifyModified(false);
    }
    return true;
}

int StandInDocument::documentType()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("documentType");
    return _model.type();
}

int StandInDocument::partCount()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("partCount");
    return _model.partCount();
}

std::string StandInDocument::currentPart()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("currentPart");
    const View* view = current();
    return std::to_string(view ? view->part : 0);
}

void StandInDocument::changePart(const char* partId)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("changePart", partId);
    View* view = current();
    int index = 0;
    // An unknown part or the one already shown changes nothing and raises no callback.
    if (view == nullptr || !parseIndex(partId, _model.partCount(), index) || index == view->part)
        return;
    view->part = index;
    // Cursor and anchor are offsets into the old part and mean nothing in the new one.
    view->cursor = 0;
    view->anchor.reset();
    emit(*view, KIT_CALLBACK_SET_PART, std::to_string(index));
    notifyCursor(*view);
}

void StandInDocument::documentSize(std::int64_t& width, std::int64_t& height)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("documentSize");
    if (const std::optional<std::string> answer = _office.scriptedDocumentAnswer("documentSize"))
    {
        // "12240, 15840" gives width 12240 and height 15840, as stoll skips the blank. Without a
        // comma the height is 0; text that is no number makes stoll throw.
        const std::size_t comma = answer->find(',');
        width = std::stoll(answer->substr(0, comma));
        height = comma == std::string::npos ? 0 : std::stoll(answer->substr(comma + 1));
        return;
    }
    const View* view = current();
    width = _model.pageWidth();
    // The height depends on the part, so the current view's is used, or part 0 when there is no
    // view.
    height = _model.documentHeight(view ? view->part : 0);
}

void StandInDocument::markPartSelected(const char* partId, int how)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("markPartSelected", partId, how);
    int index = 0;
    if (!parseIndex(partId, _model.partCount(), index))
        return;
    // Zero removes the mark and any other value sets it. The marks belong to the document, not to
    // a view, and moveSelectedPartsTo uses them up.
    if (how == 0)
        _selectedParts.erase(index);
    else
        _selectedParts.insert(index);
}

void StandInDocument::moveSelectedPartsTo(int position, bool duplicate, int section)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("moveSelectedPartsTo", position, duplicate, section);
    View* view = current();
    // Text documents have no parts to move, and a view that may not edit must not change the
    // order.
    if (view == nullptr || _model.type() == 0 || !editable(*view))
        return;
    // Has to come before the move, so that the remembered state is the one undo returns to.
    rememberForUndo();
    // With nothing marked, the view's own part is moved.
    const int from = _selectedParts.empty() ? view->part : *_selectedParts.begin();
    // A full copy, because the comparison below needs the old contents of each part after the
    // model has changed.
    const TextModel before = _model;
    _model.movePart(from, position, duplicate);
    // The marks are indexes into the old order and would point at other parts now.
    _selectedParts.clear();
    // Every slide between the old place and the new one now shows another.
    invalidateChangedParts(before);
    notifyModified(true);
    if (_model.type() == 2)
        emitAll(KIT_CALLBACK_PRESENTATION_INFO, "");
}

int StandInDocument::editMode()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("editMode");
    if (const std::optional<std::string> answer = _office.scriptedDocumentAnswer("editMode"))
        return std::stoi(*answer);
    const View* view = current();
    return view ? view->mode : 0;
}

std::string StandInDocument::partIdAtIndex(int index, int mode)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("partIdAtIndex", index, mode);
    // A part's id is its index as text, so this and getPartIndex undo each other: index 2 gives
    // "2". Out of range gives an empty id here and -1 there.
    return index >= 0 && index < _model.partCount() ? std::to_string(index) : std::string();
}

int StandInDocument::getPartIndex(const char* partId, int mode)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("getPartIndex", partId, mode);
    int index = 0;
    return parseIndex(partId, _model.partCount(), index) ? index : -1;
}

// Views

void StandInDocument::prepareViewRendering(const char* renderParams)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("prepareViewRendering", renderParams);
    if (View* view = current())
        view->settings["renderParams"] = str(renderParams);
}

void StandInDocument::setViewCallback(TOKitCallback callback, void* data)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("setViewCallback", reinterpret_cast<const void*>(callback), static_cast<const void*>(data));
    // The callback goes to the current view, so a caller switches to the intended view first. A
    // null callback silences it, as emit tests for that.
    if (View* view = current())
    {
        view->callback = callback;
        view->data = data;
    }
}

void StandInDocument::dropView(int viewId)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("dropView", viewId);
    _views.erase(viewId);
    // The current place passes to the first remaining view. With none left it becomes -1, so
    // current() returns null.
    if (viewId == _currentView)
        _currentView = _views.empty() ? -1 : _views.begin()->first;
}

void StandInDocument::switchToView(int viewId)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("switchToView", viewId);
    // An unknown id leaves the current view as it is.
    if (find(viewId))
        _currentView = viewId;
}

int StandInDocument::currentView()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("currentView");
    return _currentView;
}

int StandInDocument::viewCount()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("viewCount");
    return static_cast<int>(_views.size());
}

std::vector<int> StandInDocument::viewIds()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("viewIds");
    std::vector<int> ids;
    for (const auto& entry : _views)
        ids.push_back(entry.first);
    return ids;
}

void StandInDocument::changeViewLanguage(int viewId, const char* language)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("changeViewLanguage", viewId, language);
    if (View* view = find(viewId))
        view->settings["language"] = str(language);
}

int StandInDocument::addViewWithOptions(const char* options)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("addViewWithOptions", options);
    // Ids count up rather than filling gaps, so the id of a dropped view doesn't come to mean a
    // newer one.
    const int id = _nextViewId++;
    _views[id].id = id;
    _views[id].settings["options"] = str(options);
    // The new view becomes current at once, so a following setViewCallback applies to it.
    _currentView = id;
    return id;
}

void StandInDocument::changeViewTimezone(int viewId, const char* timezone)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("changeViewTimezone", viewId, timezone);
    if (View* view = find(viewId))
        view->settings["timezone"] = str(timezone);
}

void StandInDocument::setA11yEnabled(int viewId, bool enabled)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("setA11yEnabled", viewId, enabled);
    if (View* view = find(viewId))
        view->settings["a11y"] = enabled ? "true" : "false";
}

// Uses no state of the document, so it takes no lock; the call is only recorded.
void StandInDocument::notifyFirstTile(int viewId) { _office.callLog().add("notifyFirstTile", viewId); }

void StandInDocument::setViewReadOnlyFlag(int viewId, bool readOnly)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("setViewReadOnlyFlag", viewId, readOnly);
    // Takes effect through editable(), which saving and moving parts consult.
    if (View* view = find(viewId))
        view->readOnly = readOnly;
}

void StandInDocument::setAllowChangeCommentsFlag(int viewId, bool allow)
{
    _office.callLog().add("setAllowChangeCommentsFlag", viewId, allow);
}

void StandInDocument::setViewOptionValue(const char* name, const char* value)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("setViewOptionValue", name, value);
    // The name is used as the key directly, so "language" would replace what changeViewLanguage
    // stored for this view.
    if (View* view = current())
        view->settings[str(name)] = str(value);
}

void StandInDocument::setAllowManageRedlinesFlag(int viewId, bool allow)
{
    _office.callLog().add("setAllowManageRedlinesFlag", viewId, allow);
}

void StandInDocument::applyClientZoom(int tilePixelWidth, int tilePixelHeight, int tileTwipWidth, int tileTwipHeight)
{
    _office.callLog().add("applyClientZoom", tilePixelWidth, tilePixelHeight, tileTwipWidth, tileTwipHeight);
}

void StandInDocument::applyClientVisibleArea(int x, int y, int width, int height)
{
    _office.callLog().add("applyClientVisibleArea", x, y, width, height);
}

void StandInDocument::applyOutlineState(bool column, int level, int index, bool hidden)
{
    _office.callLog().add("applyOutlineState", column, level, index, hidden);
}

// Test interface

std::string StandInDocument::text()
{
    // The same bytes that saveAs writes for a kind other than PDF. The call isn't logged, so
    // looking at the text doesn't disturb a test's call log.
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _header + _model.serialize();
}

// Copies the callback under the lock and calls it after letting go. If the lock were held, a
// callback on the foreign thread that entered the document would wait for it while this thread
// waits in join. Returns false when the view doesn't exist or has no callback.
bool StandInDocument::raiseViewCallback(int viewId, TOKitCallbackType type, const char* payload, bool foreignThread)
{
    TOKitCallback callback = nullptr;
    void* data = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(_mutex);
        const View* view = find(viewId);
        if (view == nullptr || view->callback == nullptr)
            return false;
        callback = view->callback;
        data = view->data;
    }
    // Joined at once, so the caller's payload only has to live until this returns.
    if (foreignThread)
        std::thread([=] { callback(type, payload, data); }).join();
    else
        callback(type, payload, data);
    return true;
}
