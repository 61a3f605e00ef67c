#include "platform/officecore/StandInDocument.hpp"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/officecore/DocumentFiles.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"
#include "platform/officecore/StandInOffice.hpp"

namespace
{
std::string str(const char* text) { return text ? std::string(text) : std::string(); }

std::string toJson(const Poco::JSON::Object& object)
{
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

std::string quoted(const std::string& text)
{
    std::ostringstream out;
    Poco::JSON::Object holder;
    holder.set("v", text);
    holder.stringify(out);
    const std::string json = out.str(); // {"v":"..."}
    return json.substr(5, json.size() - 6);
}

// The value of a boolean typed argument, false when absent or unreadable.
bool boolArgument(const char* arguments, const std::string& name)
{
    if (arguments == nullptr || *arguments == '\0')
        return false;
    try
    {
        Poco::JSON::Parser parser;
        const auto object = parser.parse(arguments).extract<Poco::JSON::Object::Ptr>();
        const auto argument = object ? object->getObject(name) : nullptr;
        return argument && argument->has("value") && argument->get("value").toString() == "true";
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool parseIndex(const char* text, int limit, int& index)
{
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value >= limit)
        return false;
    index = static_cast<int>(value);
    return true;
}
} // namespace

StandInDocument::StandInDocument(StandInOffice& office, Source source)
    : _office(office)
    , _url(std::move(source.url))
    , _path(std::move(source.path))
    , _header(std::move(source.header))
    , _model(source.type, source.content)
    , _locked(source.lockedForEditing)
    , _passwordToModify(std::move(source.passwordToModify))
{
    _views[0].id = 0;
}

StandInDocument::~StandInDocument()
{
    // nothing raised on the core's thread may reach the kit after this
    _office.worker().cancel(this);
    _office.callLog().add("~TOKitDocument");
}

StandInDocument::View* StandInDocument::current() { return find(_currentView); }

StandInDocument::View* StandInDocument::find(int viewId)
{
    const auto it = _views.find(viewId);
    return it == _views.end() ? nullptr : &it->second;
}

bool StandInDocument::editable(const View& view) const { return !view.readOnly && !_locked; }

std::size_t StandInDocument::selectionFrom(const View& view) const
{
    return view.anchor ? std::min(*view.anchor, view.cursor) : view.cursor;
}

std::size_t StandInDocument::selectionTo(const View& view) const
{
    return view.anchor ? std::max(*view.anchor, view.cursor) : view.cursor;
}

std::string StandInDocument::selectedText(const View& view) const
{
    const std::size_t from = selectionFrom(view);
    return _model.part(view.part).substr(from, selectionTo(view) - from);
}

PaintView StandInDocument::paintView(const View& view) const
{
    return PaintView{ view.id, view.part, view.cursor, selectionFrom(view), selectionTo(view), true };
}

std::string StandInDocument::partName(int part) const { return _model.type() == 0 ? "0" : std::to_string(part); }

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
    if (_modified == modified)
        return;
    _modified = modified;
    emitAll(KIT_CALLBACK_STATE_CHANGED, modified ? ".uno:ModifiedStatus=true" : ".uno:ModifiedStatus=false");
}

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

// Editing

void StandInDocument::replaceSelection(View& view, std::string_view text)
{
    if (!editable(view))
        return;
    _undo.push_back(_model.serialize());
    _redo.clear();
    const std::size_t from = selectionFrom(view);
    const std::size_t to = selectionTo(view);
    const std::int64_t top = _model.cursorRect(view.part, from).y;
    const std::int64_t oldHeight = _model.documentHeight(view.part);
    _model.erase(view.part, from, to);
    _model.insert(view.part, from, text);
    for (auto& entry : _views)
    {
        View& other = entry.second;
        if (&other == &view || other.part != view.part)
            continue;
        auto shift = [&](std::size_t pos)
        { return pos >= to ? pos - (to - from) + text.size() : std::min(pos, from); };
        other.cursor = shift(other.cursor);
        if (other.anchor)
            other.anchor = shift(*other.anchor);
    }
    view.cursor = from + text.size();
    view.anchor.reset();
    edited(view, top, oldHeight);
}

void StandInDocument::eraseRange(View& view, std::size_t from, std::size_t to)
{
    if (from >= to)
        return;
    view.anchor = from;
    view.cursor = to;
    replaceSelection(view, "");
}

void StandInDocument::edited(View& view, std::int64_t fromY, std::int64_t oldHeight)
{
    const std::int64_t height = _model.documentHeight(view.part);
    emitAll(KIT_CALLBACK_INVALIDATE_TILES, "0, " + std::to_string(fromY) + ", " +
                                               std::to_string(_model.pageWidth()) + ", " +
                                               std::to_string(std::max(height, oldHeight) - fromY) + ", " +
                                               partName(view.part) + ", " + std::to_string(view.mode));
    notifyModified(true);
    if (height != oldHeight)
        emitAll(KIT_CALLBACK_DOCUMENT_SIZE_CHANGED, std::to_string(_model.pageWidth()) + ", " + std::to_string(height));
    notifyCursor(view);
    notifySelection(view);
    for (const auto& entry : _views)
        if (entry.first != view.id && entry.second.part == view.part)
            notifyCursor(entry.second);
}

void StandInDocument::moveCursor(View& view, int key, bool extend)
{
    const std::size_t before = view.cursor;
    const TextModel::LineColumn at = _model.lineColumn(view.part, view.cursor);
    const int lineCount = static_cast<int>(_model.lines(view.part).size());
    const bool text = _model.type() == 0;
    switch (key)
    {
        case StandInKeys::Left:
            if (view.cursor == 0 && text && view.part > 0 && !extend)
            {
                view.part -= 1;
                view.cursor = _model.part(view.part).size();
            }
            else
                view.cursor = _model.previous(view.part, view.cursor);
            break;
        case StandInKeys::Right:
            if (view.cursor == _model.part(view.part).size() && text && view.part + 1 < _model.partCount() &&
                !extend)
            {
                view.part += 1;
                view.cursor = 0;
            }
            else
                view.cursor = _model.next(view.part, view.cursor);
            break;
        case StandInKeys::Up:
            view.cursor = _model.offsetOf(view.part, std::max(at.line - 1, 0), at.column);
            break;
        case StandInKeys::Down:
            view.cursor = _model.offsetOf(view.part, std::min(at.line + 1, lineCount - 1), at.column);
            break;
        case StandInKeys::Home:
            view.cursor = _model.offsetOf(view.part, at.line, 0);
            break;
        case StandInKeys::End:
            view.cursor = _model.offsetOf(view.part, at.line, 1 << 30);
            break;
        default:
            return;
    }
    if (extend && !view.anchor)
        view.anchor = before;
    else if (!extend)
        view.anchor.reset();
    notifyCursor(view);
    notifySelection(view);
}

void StandInDocument::setCursorAt(View& view, std::int64_t x, std::int64_t y, bool extend)
{
    int part = view.part;
    const std::size_t offset = _model.offsetAt(part, x, y);
    if (extend && part == view.part)
    {
        if (!view.anchor)
            view.anchor = view.cursor;
    }
    else
        view.anchor.reset();
    view.part = part;
    view.cursor = offset;
    notifyCursor(view);
    notifySelection(view);
}

void StandInDocument::undo(bool redo)
{
    std::vector<std::string>& from = redo ? _redo : _undo;
    std::vector<std::string>& to = redo ? _undo : _redo;
    if (from.empty())
        return;
    to.push_back(_model.serialize());
    const std::int64_t oldHeight = _model.documentHeight(0);
    _model = TextModel(_model.type(), from.back());
    from.pop_back();
    for (auto& entry : _views)
    {
        View& view = entry.second;
        view.part = std::min(view.part, _model.partCount() - 1);
        view.cursor = std::min(view.cursor, _model.part(view.part).size());
        view.anchor.reset();
    }
    if (View* view = current())
        edited(*view, 0, oldHeight);
}

// Commands

void StandInDocument::save(const char* arguments, bool notify)
{
    const bool wasModified = _modified;
    std::string error;
    _office.emitGlobal(KIT_CALLBACK_STATUS_INDICATOR_START, "Saving");
    _office.emitGlobal(KIT_CALLBACK_STATUS_INDICATOR_SET_VALUE, "50");
    bool success = false;
    std::string value;
    if (_office.takeFailure(".uno:Save", error))
        value = error;
    else if (!_modified && boolArgument(arguments, "DontSaveIfUnmodified"))
        value = "unmodified";
    else if (!DocumentFiles::writeFile(_path, _header + _model.serialize(), error))
    {
        _office.setLastError(error);
        value = error;
    }
    else
        success = true;
    _office.emitGlobal(KIT_CALLBACK_STATUS_INDICATOR_FINISH, "");
    if (success)
        notifyModified(false);
    if (!notify)
        return;
    Poco::JSON::Object result;
    result.set("commandName", ".uno:Save");
    result.set("success", success);
    Poco::JSON::Object::Ptr typed = new Poco::JSON::Object();
    typed->set("type", "string");
    typed->set("value", value);
    result.set("result", typed);
    result.set("wasModified", wasModified);
    if (const View* view = current())
        emit(*view, KIT_CALLBACK_UNO_COMMAND_RESULT, toJson(result));
}

void StandInDocument::exportFile(const std::string& command, bool notify)
{
    const View* view = current();
    if (view == nullptr)
        return;
    emit(*view, KIT_CALLBACK_EXPORT_FILE, "PENDING");
    const std::string extension = command == ".uno:ExportToPDF" ? "pdf" : command == ".uno:ExportToEPUB" ? "epub" : "txt";
    std::string error;
    const bool fail = _office.takeFailure(command, error);
    const std::string text = _model.serialize();
    std::string name = _path.substr(_path.rfind('/') + 1);
    name = name.substr(0, name.rfind('.')) + "." + extension;
    const TOKitCallback callback = view->callback;
    void* data = view->data;
    // written on the core's own thread, which reports the result
    _office.worker().post(this,
                          [=]()
                          {
                              std::string pattern = "/tmp/officecore-export-XXXXXX";
                              std::string written;
                              std::string writeError;
                              if (!fail && mkdtemp(pattern.data()) != nullptr)
                              {
                                  const std::string path = pattern + "/" + name;
                                  const std::string content = extension == "pdf" ? DocumentFiles::makePdf(text) : text;
                                  if (DocumentFiles::writeFile(path, content, writeError))
                                      written = DocumentFiles::urlFromPath(path);
                              }
                              if (callback)
                                  callback(KIT_CALLBACK_EXPORT_FILE, written.empty() ? "ERROR" : written.c_str(), data);
                          });
    commandResult(command, notify, !fail);
}

void StandInDocument::copy(View& view, bool cut)
{
    const std::string selected = selectedText(view);
    if (selected.empty())
        return;
    view.clipboard = Clipboard::fromText(selected);
    _office.copied(view.clipboard);
    if (cut)
        replaceSelection(view, "");
    emit(view, KIT_CALLBACK_CLIPBOARD_CHANGED, "");
}

void StandInDocument::unlockForEditing()
{
    if (!_locked)
        return;
    const std::optional<std::string> answer = _office.askPassword(KIT_CALLBACK_DOCUMENT_PASSWORD_TO_MODIFY, _url);
    if (answer && *answer == _passwordToModify)
        _locked = false;
}

void StandInDocument::postUnoCommand(const char* command, const char* arguments, bool notify)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("postUnoCommand", command, arguments, notify);
    const std::string full = str(command);
    const std::string name = full.substr(0, full.find('?'));
    View* view = current();
    std::string error;
    if (name == ".uno:Save")
        return save(arguments, notify);
    if (name == ".uno:ExportToPDF" || name == ".uno:ExportToEPUB" || name == ".uno:SaveGraphic")
        return exportFile(name, notify);
    if (_office.takeFailure(name, error))
        return commandResult(name, notify, false, error);
    if (view == nullptr)
        return commandResult(name, notify, false, "no view");
    if (name == ".uno:SelectAll")
    {
        view->anchor = 0;
        view->cursor = _model.part(view->part).size();
        notifyCursor(*view);
        notifySelection(*view);
    }
    else if (name == ".uno:Copy" || name == ".uno:Cut")
        copy(*view, name == ".uno:Cut");
    else if (name == ".uno:Paste")
        replaceSelection(*view, view->clipboard.empty() ? _office.pasteText() : Clipboard::text(view->clipboard));
    else if (name == ".uno:Undo" || name == ".uno:Redo")
        undo(name == ".uno:Redo");
    else if (name == ".uno:EditDoc")
        unlockForEditing();
    else if (name == ".uno:SaveAs" && (arguments == nullptr || *arguments == '\0'))
    {
        const std::string chosen = _office.requestSaveAsDialog(_url);
        return commandResult(name, notify, !chosen.empty() && saveAs(chosen.c_str(), nullptr, nullptr));
    }
    commandResult(name, notify, true);
}

std::string StandInDocument::commandValues(const char* command)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("commandValues", command);
    const std::string text = str(command);
    if (std::optional<std::string> scripted = _office.scriptedCommandValues(text))
        return *scripted;
    const View* view = current();
    if (text == ".uno:HasPasswordToModify")
        return _locked ? "true" : "false";
    if (text.rfind(".uno:VerifyPasswordToModify?password=", 0) == 0)
        return !_passwordToModify.empty() && text.substr(text.find('=') + 1) == _passwordToModify ? "true" : "false";
    if (text == ".uno:ViewRenderState")
    {
        const bool spell = view && view->settings.count("renderParams") &&
                           view->settings.at("renderParams").find("\".uno:SpellOnline\":{\"type\":\"boolean\",\"value\":false}") == std::string::npos;
        return std::string(spell ? "S" : "P") + ";Default";
    }
    if (text == ".uno:ReadOnly")
        return std::string("{\"commandName\":\".uno:ReadOnly\",\"state\":") +
               (view && !editable(*view) ? "true" : "false") + "}";
    if (text == ".uno:TrackedChangeAuthors")
        return "{\"authors\":[]}";
    if (text == ".uno:AllPageSize")
    {
        std::string parts;
        for (int i = 0; i < _model.partCount(); ++i)
            parts += std::string(i ? "," : "") + "{\"width\":" + std::to_string(_model.pageWidth()) +
                     ",\"height\":" + std::to_string(_model.partHeight(i)) + "}";
        return "{\"parts\":[" + parts + "]}";
    }
    if (text == ".uno:Undo" || text == ".uno:Redo")
    {
        const std::size_t count = text == ".uno:Undo" ? _undo.size() : _redo.size();
        std::string actions;
        for (std::size_t i = 0; i < count; ++i)
            actions += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i + 1) + ",\"comment\":\"Edit\"}";
        return "{\"commandName\":\"" + text + "\",\"actions\":[" + actions + "]}";
    }
    return std::string();
}

// Document and parts

bool StandInDocument::saveAs(const char* url, const char* format, const char* filterOptions)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("saveAs", url, format, filterOptions);
    std::string error;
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
    const std::string kind = format && *format ? str(format) : DocumentFiles::extension(path);
    const std::string text = _model.serialize();
    if (!DocumentFiles::writeFile(path, kind == "pdf" ? DocumentFiles::makePdf(text) : _header + text, error))
    {
        _office.setLastError(error);
        return false;
    }
    if (str(filterOptions).find("TakeOwnership") != std::string::npos)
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
    if (view == nullptr || !parseIndex(partId, _model.partCount(), index) || index == view->part)
        return;
    view->part = index;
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
        const std::size_t comma = answer->find(',');
        width = std::stoll(answer->substr(0, comma));
        height = comma == std::string::npos ? 0 : std::stoll(answer->substr(comma + 1));
        return;
    }
    const View* view = current();
    width = _model.pageWidth();
    height = _model.documentHeight(view ? view->part : 0);
}

void StandInDocument::markPartSelected(const char* partId, int how)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("markPartSelected", partId, how);
    int index = 0;
    if (!parseIndex(partId, _model.partCount(), index))
        return;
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
    if (view == nullptr || _model.type() == 0)
        return;
    _undo.push_back(_model.serialize());
    const int from = _selectedParts.empty() ? view->part : *_selectedParts.begin();
    _model.movePart(from, position, duplicate);
    _selectedParts.clear();
    emitAll(KIT_CALLBACK_INVALIDATE_TILES, "EMPTY, 0, 0");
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
    return index >= 0 && index < _model.partCount() ? std::to_string(index) : std::string();
}

int StandInDocument::getPartIndex(const char* partId, int mode)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("getPartIndex", partId, mode);
    int index = 0;
    return parseIndex(partId, _model.partCount(), index) ? index : -1;
}

// Painting

void StandInDocument::paintTileArea(unsigned char* buffer, int canvasWidth, int canvasHeight, int x, int y,
                                    int width, int height)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("paintTileArea", static_cast<const void*>(buffer), canvasWidth, canvasHeight, x, y, width,
                          height);
    const View* view = current();
    const PaintView paint = view ? paintView(*view) : PaintView{};
    Painter::paintArea(_model, paint, paint.part, view ? view->mode : 0, _office.tileMode(), buffer, canvasWidth,
                       canvasHeight, x, y, width, height);
}

TOKitTileMode StandInDocument::tileMode()
{
    _office.callLog().add("tileMode");
    return _office.tileMode();
}

void StandInDocument::paintPartTile(unsigned char* buffer, std::size_t bufferSize, const char* partId, int mode,
                                    int canvasWidth, int canvasHeight, int x, int y, int width, int height,
                                    bool singleTileWithId)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("paintPartTile", static_cast<const void*>(buffer), bufferSize, partId, mode, canvasWidth,
                          canvasHeight, x, y, width, height, singleTileWithId);
    // never write past the buffer the caller gave
    if (canvasWidth <= 0 || canvasHeight <= 0 ||
        std::size_t(canvasWidth) * std::size_t(canvasHeight) * 4 > bufferSize)
        return;
    int part = 0;
    if (_model.type() != 0 && !parseIndex(partId, _model.partCount(), part))
        return;
    const View* view = current();
    const PaintView paint = view ? paintView(*view) : PaintView{};
    Painter::paintArea(_model, paint, part, mode, _office.tileMode(), buffer, canvasWidth, canvasHeight, x, y, width,
                       height);
}

void StandInDocument::paintWindow(unsigned windowId, unsigned char* buffer, int x, int y, int width, int height,
                                  double dpiScale, int viewId)
{
    _office.callLog().add("paintWindow", windowId, static_cast<const void*>(buffer), x, y, width, height, dpiScale,
                          viewId);
    Painter::paintWindow(windowId, buffer, x, y, width, height);
}

std::vector<char> StandInDocument::renderSelectedShapes()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("renderSelectedShapes");
    const View* view = current();
    const std::string selected = view ? selectedText(*view) : std::string();
    if (selected.empty())
        return {};
    std::string svg;
    for (char c : selected)
        svg += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
    svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><text x=\"0\" y=\"12\">" + svg + "</text></svg>";
    return std::vector<char>(svg.begin(), svg.end());
}

TOKitBitmap StandInDocument::renderTextBitmap(const char* font, const char* text, int width, int height, int flags)
{
    _office.callLog().add("renderTextBitmap", font, text, width, height, flags);
    return Painter::paintText(str(text), width, height);
}

TOKitBitmap StandInDocument::renderSearchResultBitmap(const char* searchResult)
{
    _office.callLog().add("renderSearchResultBitmap", searchResult);
    std::string error;
    if (_office.takeFailure("renderSearchResultBitmap", error))
        return TOKitBitmap();
    const std::string text = str(searchResult);
    return Painter::paintText(text, static_cast<int>(std::min<std::size_t>(text.size(), 64) * 8), 12);
}

bool StandInDocument::beginSlideRendering(const char* hash, int partIndex, int width, int height,
                                          bool renderBackground, bool renderMasterPage, unsigned& bitmapWidth,
                                          unsigned& bitmapHeight)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("beginSlideRendering", hash, partIndex, width, height, renderBackground, renderMasterPage);
    std::string error;
    if (_office.takeFailure("beginSlideRendering", error) || partIndex < 0 || partIndex >= _model.partCount() ||
        width <= 0 || height <= 0)
        return false;
    _slide = SlideRendering{ true, partIndex, str(hash), unsigned(width), unsigned(height), 0, renderMasterPage ? 2 : 1 };
    bitmapWidth = _slide.width;
    bitmapHeight = _slide.height;
    return true;
}

void StandInDocument::endSlideRendering()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("endSlideRendering");
    _slide.active = false;
}

bool StandInDocument::renderSlideLayer(unsigned char* buffer, std::size_t bufferSize, double devicePixelRatio,
                                       bool& isBitmap, std::string& layerJson)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("renderSlideLayer", static_cast<const void*>(buffer), bufferSize, devicePixelRatio);
    isBitmap = false;
    layerJson.clear();
    if (!_slide.active)
        return true;
    const int layer = _slide.layer++;
    const std::string head = "{\"group\":\"" + std::string(layer == 0 ? "DrawPage" : "MasterPage") +
                             "\",\"index\":0,\"slideHash\":" + quoted(_slide.hash);
    if (layer == 0 && buffer && std::size_t(_slide.width) * _slide.height * 4 <= bufferSize)
    {
        PaintView noCursor;
        noCursor.part = -1;
        Painter::paintArea(_model, noCursor, _slide.part, 0, _office.tileMode(), buffer, int(_slide.width),
                           int(_slide.height), 0, 0, _model.pageWidth(), _model.partHeight(_slide.part));
        isBitmap = true;
        layerJson = head + ",\"type\":\"bitmap\",\"content\":{\"type\":\"%IMAGETYPE%\",\"checksum\":\"%IMAGECHECKSUM%\"}}";
    }
    else if (layer > 0)
        layerJson = head + ",\"type\":\"placeholder\",\"content\":{}}";
    return _slide.layer >= _slide.layers;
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
    if (viewId == _currentView)
        _currentView = _views.empty() ? -1 : _views.begin()->first;
}

void StandInDocument::switchToView(int viewId)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("switchToView", viewId);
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
    const int id = _nextViewId++;
    _views[id].id = id;
    _views[id].settings["options"] = str(options);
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

void StandInDocument::notifyFirstTile(int viewId) { _office.callLog().add("notifyFirstTile", viewId); }

void StandInDocument::setViewReadOnlyFlag(int viewId, bool readOnly)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("setViewReadOnlyFlag", viewId, readOnly);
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

// Input

void StandInDocument::sendKeyInput(int kind, int charCode, int keyCode)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("sendKeyInput", kind, charCode, keyCode);
    View* view = current();
    if (view == nullptr || kind != 0)
        return;
    const bool extend = (keyCode & StandInKeys::ShiftModifier) != 0;
    const int key = keyCode & ~StandInKeys::ShiftModifier;
    switch (key)
    {
        case StandInKeys::Backspace:
            if (view->anchor && *view->anchor != view->cursor)
                replaceSelection(*view, "");
            else
                eraseRange(*view, _model.previous(view->part, view->cursor), view->cursor);
            return;
        case StandInKeys::Delete:
            if (view->anchor && *view->anchor != view->cursor)
                replaceSelection(*view, "");
            else
                eraseRange(*view, view->cursor, _model.next(view->part, view->cursor));
            return;
        case StandInKeys::Enter:
            return replaceSelection(*view, "\n");
        case StandInKeys::Tab:
            return replaceSelection(*view, "\t");
        case StandInKeys::Left:
        case StandInKeys::Right:
        case StandInKeys::Up:
        case StandInKeys::Down:
        case StandInKeys::Home:
        case StandInKeys::End:
            return moveCursor(*view, key, extend);
        default:
            break;
    }
    if (charCode >= 0x20 && charCode != 0x7F && charCode <= 0x10FFFF && (charCode < 0xD800 || charCode > 0xDFFF))
        replaceSelection(*view, TextModel::utf8(static_cast<char32_t>(charCode)));
}

void StandInDocument::sendMouseInput(int kind, int x, int y, int count, int buttons, int modifier)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("sendMouseInput", kind, x, y, count, buttons, modifier);
    View* view = current();
    if (view == nullptr)
        return;
    if (kind == 0)
    {
        setCursorAt(*view, x, y, false);
        view->dragging = true;
    }
    else if (kind == 2 && view->dragging && (buttons & 1))
        setCursorAt(*view, x, y, true);
    else if (kind == 1)
        view->dragging = false;
}

void StandInDocument::postWindowAction(unsigned windowId, int action, const char* text)
{
    _office.callLog().add("postWindowAction", windowId, action, text);
}

void StandInDocument::sendWindowKeyInput(unsigned windowId, int kind, int charCode, int keyCode)
{
    _office.callLog().add("sendWindowKeyInput", windowId, kind, charCode, keyCode);
}

void StandInDocument::sendWindowMouseInput(unsigned windowId, int kind, int x, int y, int count, int buttons,
                                           int modifier)
{
    _office.callLog().add("sendWindowMouseInput", windowId, kind, x, y, count, buttons, modifier);
}

void StandInDocument::sendWindowTextInput(unsigned windowId, int kind, const char* text)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("sendWindowTextInput", windowId, kind, text);
    View* view = current();
    if (windowId != 0 || view == nullptr)
        return;
    if (kind == 0)
        _preedit = str(text); // composing: shown by the client, not yet in the text
    else if (kind == 2)
    {
        _preedit.clear();
        if (text && *text && DocumentFiles::isUtf8(text))
            replaceSelection(*view, text);
    }
}

void StandInDocument::resizeCoreWindow(unsigned windowId, int width, int height)
{
    _office.callLog().add("resizeCoreWindow", windowId, width, height);
}

void StandInDocument::deleteTextAround(unsigned windowId, int before, int after)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("deleteTextAround", windowId, before, after);
    View* view = current();
    if (windowId != 0 || view == nullptr)
        return;
    std::size_t from = view->cursor;
    std::size_t to = view->cursor;
    for (int i = 0; i < before; ++i)
        from = _model.previous(view->part, from);
    for (int i = 0; i < after; ++i)
        to = _model.next(view->part, to);
    eraseRange(*view, from, to);
}

void StandInDocument::postDialogEvent(std::uint64_t windowId, const char* arguments)
{
    _office.callLog().add("postDialogEvent", static_cast<unsigned long long>(windowId), arguments);
}

void StandInDocument::completeFormulaFunction(const char* name)
{
    _office.callLog().add("completeFormulaFunction", name);
}

void StandInDocument::postFormFieldEvent(const char* json) { _office.callLog().add("postFormFieldEvent", json); }

void StandInDocument::postContentControlEvent(const char* json)
{
    _office.callLog().add("postContentControlEvent", json);
}

// Selection

void StandInDocument::selectTextAt(int type, int x, int y)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("selectTextAt", type, x, y);
    View* view = current();
    if (view == nullptr)
        return;
    int part = view->part;
    const std::size_t offset = _model.offsetAt(part, x, y);
    if (type == 2 || part != view->part)
    {
        view->part = part;
        view->cursor = offset;
        view->anchor.reset();
    }
    else if (type == 0)
    {
        const std::size_t end = selectionTo(*view);
        view->anchor = end;
        view->cursor = offset;
    }
    else
    {
        view->anchor = selectionFrom(*view);
        view->cursor = offset;
    }
    notifyCursor(*view);
    notifySelection(*view);
}

std::string StandInDocument::textSelection(const char* mimeType)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("textSelection", mimeType);
    std::string text;
    selectionTypeAndText(mimeType, text);
    return text;
}

bool StandInDocument::pasteData(const char* mimeType, const char* data, int size)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("pasteData", mimeType, std::string_view(data ? data : "", data && size > 0 ? size : 0),
                          size);
    std::string error;
    const std::string type = str(mimeType);
    View* view = current();
    if (_office.takeFailure("pasteData", error) || view == nullptr || data == nullptr || size < 0 ||
        type.rfind("text/plain", 0) != 0 || !DocumentFiles::isUtf8(std::string_view(data, size)))
    {
        _office.setLastError(error.empty() ? "Cannot paste " + type : error);
        return false;
    }
    replaceSelection(*view, std::string_view(data, size));
    return true;
}

void StandInDocument::selectGraphicAt(int type, int x, int y)
{
    _office.callLog().add("selectGraphicAt", type, x, y);
}

void StandInDocument::clearSelection()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("clearSelection");
    if (View* view = current(); view && view->anchor)
    {
        view->anchor.reset();
        notifySelection(*view);
    }
}

int StandInDocument::selectionTypeAndText(const char* mimeType, std::string& text)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("selectionTypeAndText", mimeType);
    text.clear();
    const View* view = current();
    const std::string selected = view ? selectedText(*view) : std::string();
    if (selected.empty())
        return 0;
    const std::string type = str(mimeType);
    for (const ClipboardEntry& entry : Clipboard::fromText(selected))
        if (type.empty() || entry.mimeType == type || (type == "text/plain" && entry.mimeType == Clipboard::PlainText))
            text = entry.content;
    return 1;
}

// Drawing objects: the stand-in has none; the calls are recorded.

void StandInDocument::selectObjectsById(const char* ids) { _office.callLog().add("selectObjectsById", ids); }

void StandInDocument::setObjectPointsTo(std::uint64_t id, const char* changes)
{
    _office.callLog().add("setObjectPointsTo", static_cast<unsigned long long>(id), changes);
}

void StandInDocument::setGluePointTo(std::uint64_t id, int at, double x, double y)
{
    _office.callLog().add("setGluePointTo", static_cast<unsigned long long>(id), at, x, y);
}

void StandInDocument::insertGluePoint(std::uint64_t id, double x, double y)
{
    _office.callLog().add("insertGluePoint", static_cast<unsigned long long>(id), x, y);
}

void StandInDocument::removeGluePoint(std::uint64_t id, int at)
{
    _office.callLog().add("removeGluePoint", static_cast<unsigned long long>(id), at);
}

void StandInDocument::setGluePointWayOut(std::uint64_t id, int at, const char* way)
{
    _office.callLog().add("setGluePointWayOut", static_cast<unsigned long long>(id), at, way);
}

void StandInDocument::setGluePointDistance(std::uint64_t id, int at, bool keeps)
{
    _office.callLog().add("setGluePointDistance", static_cast<unsigned long long>(id), at, keeps);
}

void StandInDocument::setGluePointFrom(std::uint64_t id, int at, bool down, const char* value)
{
    _office.callLog().add("setGluePointFrom", static_cast<unsigned long long>(id), at, down, value);
}

void StandInDocument::transformObject(const char* to, const char* as)
{
    _office.callLog().add("transformObject", to, as);
}

void StandInDocument::setControlPointTo(std::uint64_t id, int at, int x, int y, bool withTheShape)
{
    _office.callLog().add("setControlPointTo", static_cast<unsigned long long>(id), at, x, y, withTheShape);
}

void StandInDocument::setHandleTo(std::uint64_t id, int kind, int polygon, int point, int at, int x, int y,
                                  bool ortho)
{
    _office.callLog().add("setHandleTo", static_cast<unsigned long long>(id), kind, polygon, point, at, x, y, ortho);
}

void StandInDocument::cropObjectTo(std::uint64_t id, int x1, int y1, int x2, int y2)
{
    _office.callLog().add("cropObjectTo", static_cast<unsigned long long>(id), x1, y1, x2, y2);
}

// Further queries

std::string StandInDocument::partInfo(int part)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("partInfo", part);
    if (part < 0 || part >= _model.partCount())
        return std::string();
    const View* view = current();
    const bool selected = view && view->part == part;
    return "{\"visible\":\"1\",\"selected\":\"" + std::string(selected ? "1" : "0") + "\",\"name\":\"Part " +
           std::to_string(part + 1) + "\",\"mode\":" + std::to_string(view ? view->mode : 0) +
           ",\"partHasComments\":false}";
}

std::string StandInDocument::pageRectangles()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("pageRectangles");
    if (const std::optional<std::string> answer = _office.scriptedDocumentAnswer("pageRectangles"))
        return *answer;
    if (_model.type() != 0)
        return std::string();
    std::string rectangles;
    for (int i = 0; i < _model.partCount(); ++i)
        rectangles += (i ? "; " : "") +
                      TwipRect{ 0, _model.partTop(i), _model.pageWidth(), _model.partHeight(i) }.toString();
    return rectangles;
}

void StandInDocument::dataArea(int part, int& lastColumn, int& lastRow)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("dataArea", part);
    lastColumn = 0;
    lastRow = 0;
    if (part < 0 || part >= _model.partCount())
        return;
    const std::vector<std::u32string>& lines = _model.lines(part);
    lastRow = static_cast<int>(lines.size()) - 1;
    for (const std::u32string& line : lines)
        lastColumn = std::max(lastColumn, static_cast<int>(std::count(line.begin(), line.end(), U'\t')));
}

std::string StandInDocument::presentationInfo()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("presentationInfo");
    if (std::optional<std::string> scripted = _office.scriptedDocumentAnswer("presentationInfo"))
        return *scripted;
    if (_model.type() != 2)
        return std::string();
    std::string slides;
    for (int i = 0; i < _model.partCount(); ++i)
        slides += std::string(i ? "," : "") + "{\"index\":" + std::to_string(i) + ",\"name\":\"Slide " +
                  std::to_string(i + 1) + "\",\"hash\":\"" +
                  std::to_string(std::hash<std::string>()(_model.part(i))) + "\"}";
    return "{\"slides\":[" + slides + "]}";
}

void StandInDocument::setWindowTextSelection(unsigned windowId, bool swap, int x, int y)
{
    _office.callLog().add("setWindowTextSelection", windowId, swap, x, y);
}

void StandInDocument::setInPlaceObjectArea(int x, int y, int width, int height)
{
    _office.callLog().add("setInPlaceObjectArea", x, y, width, height);
}

void StandInDocument::sendWindowGesture(unsigned windowId, const char* type, int x, int y, int offset)
{
    _office.callLog().add("sendWindowGesture", windowId, type, x, y, offset);
}

bool StandInDocument::getClipboard(const char** mimeTypes, std::vector<std::string>& outMimeTypes,
                                   std::vector<std::vector<char>>& outContents, bool viewClipboard)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("getClipboard", mimeTypes ? "(list)" : "(all)", viewClipboard);
    const View* view = current();
    if (!viewClipboard || view == nullptr)
        return _office.getClipboard(mimeTypes, outMimeTypes, outContents);
    return Clipboard::fill(view->clipboard, mimeTypes, outMimeTypes, outContents);
}

bool StandInDocument::setClipboard(std::size_t count, const char** mimeTypes, const std::size_t* sizes,
                                   const char** contents)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("setClipboard", count);
    std::string error;
    View* view = current();
    if (_office.takeFailure("setClipboard", error) || view == nullptr ||
        (count > 0 && (mimeTypes == nullptr || sizes == nullptr || contents == nullptr)))
    {
        _office.setLastError(error.empty() ? "Cannot set the clipboard" : error);
        return false;
    }
    view->clipboard.clear();
    for (std::size_t i = 0; i < count; ++i)
        view->clipboard.push_back(ClipboardEntry{ str(mimeTypes[i]), std::string(contents[i], sizes[i]) });
    return true;
}

std::size_t StandInDocument::insertFiles(const char* const* urls, std::size_t count)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("insertFiles", count);
    std::string error;
    View* view = current();
    if (_office.takeFailure("insertFiles", error) || view == nullptr || urls == nullptr)
        return 0;
    std::size_t inserted = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        const std::string path = DocumentFiles::pathFromUrl(str(urls[i]));
        std::string content;
        if (path.empty() || !DocumentFiles::readFile(path, content, error))
            continue;
        // the stand-in shows an inserted file as its name in brackets
        replaceSelection(*view, "[" + path.substr(path.rfind('/') + 1) + "]");
        ++inserted;
    }
    return inserted;
}

bool StandInDocument::importSlides(const char* sourceUrl, const char* descriptionJson)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("importSlides", sourceUrl, descriptionJson);
    std::string error;
    std::string content;
    const std::string path = DocumentFiles::pathFromUrl(str(sourceUrl));
    if (_office.takeFailure("importSlides", error) || _model.type() != 2 || path.empty() ||
        !DocumentFiles::readFile(path, content, error) || !DocumentFiles::isUtf8(content))
    {
        _office.setLastError(error.empty() ? "Cannot import slides" : error);
        return false;
    }
    const TextModel source(2, content);
    std::vector<std::string> parts;
    int at = _model.partCount();
    try
    {
        Poco::JSON::Parser parser;
        const auto description = parser.parse(str(descriptionJson)).extract<Poco::JSON::Object::Ptr>();
        if (description->has("at"))
            at = description->getValue<int>("at");
        if (const auto slides = description->getArray("slides"))
            for (std::size_t i = 0; i < slides->size(); ++i)
            {
                const int slide = slides->getElement<int>(static_cast<unsigned>(i)); // numbered from 1
                if (slide >= 1 && slide <= source.partCount())
                    parts.push_back(source.part(slide - 1));
            }
    }
    catch (const std::exception&)
    {
        _office.setLastError("Cannot read the slide import description");
        return false;
    }
    if (parts.empty())
        for (int i = 0; i < source.partCount(); ++i)
            parts.push_back(source.part(i));
    _undo.push_back(_model.serialize());
    _model.insertParts(at, parts);
    emitAll(KIT_CALLBACK_INVALIDATE_TILES, "EMPTY, 0, 0");
    notifyModified(true);
    emitAll(KIT_CALLBACK_PRESENTATION_INFO, "");
    return true;
}

bool StandInDocument::exportSlides(const char* pageList, const char* targetUrl)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("exportSlides", pageList, targetUrl);
    std::string error;
    const std::string path = DocumentFiles::pathFromUrl(str(targetUrl));
    if (_office.takeFailure("exportSlides", error) || path.empty())
        return false;
    std::vector<std::string> parts;
    std::istringstream list(str(pageList));
    std::string entry;
    while (std::getline(list, entry, ','))
    {
        int index = 0;
        if (entry.empty())
            continue;
        if (!parseIndex(entry.c_str(), _model.partCount(), index))
            return false; // slide identifiers are unknown to the stand-in
        parts.push_back(_model.part(index));
    }
    if (parts.empty())
        for (int i = 0; i < _model.partCount(); ++i)
            parts.push_back(_model.part(i));
    std::string content;
    for (std::size_t i = 0; i < parts.size(); ++i)
        content += (i ? "\n\f\n" : "") + parts[i];
    return DocumentFiles::writeFile(path, content, error);
}

std::string StandInDocument::slideLinks()
{
    _office.callLog().add("slideLinks");
    return "{\"sections\":[],\"links\":[]}";
}

int StandInDocument::refreshSlideSource(const char* source, const char* fileUrl, const char* time,
                                        std::string& notUpdatedJson, const char* partId)
{
    _office.callLog().add("refreshSlideSource", source, fileUrl, time, partId);
    notUpdatedJson.clear();
    return -1; // the stand-in keeps no slide links
}

int StandInDocument::refreshSlideSection(const char* source, const char* section, const char* fileUrl,
                                         const char* time, const char* sectionName)
{
    _office.callLog().add("refreshSlideSection", source, section, fileUrl, time, sectionName);
    return -1;
}

bool StandInDocument::breakSlideLink(const char* partId)
{
    _office.callLog().add("breakSlideLink", partId);
    return false;
}

bool StandInDocument::breakSectionLinks(const char* section, bool slides)
{
    _office.callLog().add("breakSectionLinks", section, slides);
    return false;
}

bool StandInDocument::addCertificate(const unsigned char* der, std::size_t size)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("addCertificate", size);
    std::string error;
    if (_office.takeFailure("addCertificate", error) || der == nullptr || size == 0)
        return false;
    ++_certificates;
    return true;
}

int StandInDocument::signatureState()
{
    _office.callLog().add("signatureState");
    return _office.signatureState();
}

std::string StandInDocument::a11yFocusedParagraph()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("a11yFocusedParagraph");
    const View* view = current();
    if (view == nullptr)
        return std::string();
    const int line = _model.lineColumn(view->part, view->cursor).line;
    const std::size_t from = _model.offsetOf(view->part, line, 0);
    const std::size_t to = _model.offsetOf(view->part, line, 1 << 30);
    return _model.part(view->part).substr(from, to - from);
}

int StandInDocument::a11yCaretPosition()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("a11yCaretPosition");
    const View* view = current();
    return view ? _model.lineColumn(view->part, view->cursor).column : -1;
}

bool StandInDocument::setA11yCaretInCell(int row, int column, bool end)
{
    _office.callLog().add("setA11yCaretInCell", row, column, end);
    return _model.type() == 1;
}

// Test interface

std::string StandInDocument::text()
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    return _header + _model.serialize();
}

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
    if (foreignThread)
        std::thread([=] { callback(type, payload, data); }).join();
    else
        callback(type, payload, data);
    return true;
}
