// Editing of the stand-in document: cursor moves, typed and removed text,
// undo, key and mouse input, and text selection.

#include "platform/officecore/StandInDocument.hpp"

#include <algorithm>

#include "platform/officecore/CoreArguments.hpp"
#include "platform/officecore/DocumentFiles.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"
#include "platform/officecore/StandInOffice.hpp"

using CoreArguments::str;

// Editing

void StandInDocument::replaceSelection(View& view, std::string_view text, Run run, std::size_t runAt)
{
    // A view that may not edit changes nothing here: no text, no undo step, no notice.
    if (!editable(view))
        return;
    // Offsets count bytes of UTF-8, as text.size() does below. Both ends are read before anything
    // changes; with no selection they are equal and the call is a plain insertion.
    const std::size_t from = selectionFrom(view);
    const std::size_t to = selectionTo(view);
    // The place where this edit began decides whether it continues the last run. eraseRange()
    // passes the cursor it found, because it has moved view.cursor to the end of the range by
    // then. Deleting forward from 4 to 5, the run before ended at 4, and comparing 5 with it would
    // break the run.
    const std::size_t at = runAt != std::string::npos ? runAt : view.cursor;
    // A run joins several edits into one undo step: same kind, same view, same part, and starting
    // where the last one ended. Typing over a selection starts a new step, so that undo brings the
    // selected text back on its own. A removal has a range by nature and is exempt from that test.
    const bool joins = run != Run::None && _undoRun.kind == run && _undoRun.view == view.id &&
                       _undoRun.part == view.part && _undoRun.end == at && (run == Run::Removing || from == to);
    // The snapshot must be taken before the model changes. A joined edit takes none, so one undo
    // goes back to the text before the whole run.
    if (!joins)
        rememberForUndo();
    // A new edit makes the undone states unreachable: they continue from a text that no longer
    // exists.
    _redo.clear();
    // The top of the first touched line and the old height are measured before the edit;
    // afterwards the model can no longer tell them, and edited() needs both for the area to
    // repaint.
    const std::int64_t top = _model.cursorRect(view.part, from).y;
    const std::int64_t oldHeight = _model.documentHeight(view.part);
    _model.erase(view.part, from, to);
    _model.insert(view.part, from, text);
    // Other views of this part hold offsets into the text that has just changed, so their cursors
    // and anchors must move with it.
    for (auto& entry : _views)
    {
        View& other = entry.second;
        if (&other == &view || other.part != view.part)
            continue;
        // Positions behind the replaced range move by the change in length, those inside it fall
        // back to its start, those before it stay. With bytes 2 to 5 replaced by 4 bytes, 7
        // becomes 8, 3 becomes 2 and 1 stays 1. For a pure insertion at 2, a cursor at 2 ends up
        // behind the new text.
        auto shift = [&](std::size_t pos)
        { return pos >= to ? pos - (to - from) + text.size() : std::min(pos, from); };
        other.cursor = shift(other.cursor);
        if (other.anchor)
            other.anchor = shift(*other.anchor);
    }
    view.cursor = from + text.size();
    view.anchor.reset();
    // Written after rememberForUndo(), which resets the run. The stored end is the new cursor,
    // where the next edit must begin in order to join.
    if (run != Run::None)
        _undoRun = UndoRun{ run, view.id, view.part, view.cursor };
    edited(view, top, oldHeight);
}

// Removes a range by making it the selection and replacing that with nothing, so removal shares
// the undo, shifting and repaint steps of replaceSelection(). An empty or reversed range is
// dropped before it can cost an undo step.
void StandInDocument::eraseRange(View& view, std::size_t from, std::size_t to, Run run)
{
    if (from >= to)
        return;
    const std::size_t cursor = view.cursor;
    view.anchor = from;
    view.cursor = to;
    replaceSelection(view, "", run, cursor);
}

// Sends the notices that follow a change of text; the model, cursor and anchor must already be in
// their new state. fromY is the top of the changed area and oldHeight the document height before
// the change.
void StandInDocument::edited(View& view, std::int64_t fromY, std::int64_t oldHeight)
{
    const std::int64_t height = _model.documentHeight(view.part);
    // The larger height is used so that shrinking text also clears the strip it leaves. From y
    // 300, with the height going from 1000 to 700, the area is 700 high and reaches down to the
    // old bottom.
    emitAll(KIT_CALLBACK_INVALIDATE_TILES, "0, " + std::to_string(fromY) + ", " +
                                               std::to_string(_model.pageWidth()) + ", " +
                                               std::to_string(std::max(height, oldHeight) - fromY) + ", " +
                                               partName(view.part) + ", " + std::to_string(view.mode));
    notifyModified(true);
    if (height != oldHeight)
        emitAll(KIT_CALLBACK_DOCUMENT_SIZE_CHANGED, std::to_string(_model.pageWidth()) + ", " + std::to_string(height));
    notifyCursor(view);
    notifySelection(view);
    // Views in the same part may have had their cursors shifted by the edit. The editing view is
    // skipped, having been told just above.
    for (const auto& entry : _views)
        if (entry.first != view.id && entry.second.part == view.part)
            notifyCursor(entry.second);
}

// Compares two states of the document part by part and asks for a repaint of those that differ.
// The part given as except is left to the caller, which repaints it through edited(); -1 excepts
// none.
void StandInDocument::invalidateChangedParts(const TextModel& before, int except)
{
    if (_model.type() == 0)
        return;
    // The larger count covers added and removed parts: going from 3 parts to 2, part 2 exists on
    // one side alone and counts as changed.
    const int parts = std::max(before.partCount(), _model.partCount());
    for (int part = 0; part < parts; ++part)
    {
        // The range tests come first so that part() is not asked for an index one of the models
        // lacks.
        const bool same = part < before.partCount() && part < _model.partCount() && before.part(part) == _model.part(part);
        if (part != except && !same)
            emitAll(KIT_CALLBACK_INVALIDATE_TILES, "EMPTY, " + std::to_string(part) + ", 0");
    }
}

void StandInDocument::moveCursor(View& view, int key, bool extend)
{
    const std::size_t before = view.cursor;
    // Line and column are taken once, before the move; Up, Down, Home and End all start from them.
    const TextModel::LineColumn at = _model.lineColumn(view.part, view.cursor);
    const int lineCount = static_cast<int>(_model.lines(view.part).size());
    const bool text = _model.type() == 0;
    switch (key)
    {
        case StandInKeys::Left:
            // In a text document, type 0, Left at the start of a part goes on to the end of the
            // one before, and Right mirrors this. An extending move stays inside its part, because
            // anchor and cursor share the single view.part.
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
            // The line is clamped, so Up on the first line and Down on the last stay on that line.
            view.cursor = _model.offsetOf(view.part, std::max(at.line - 1, 0), at.column);
            break;
        case StandInKeys::Down:
            view.cursor = _model.offsetOf(view.part, std::min(at.line + 1, lineCount - 1), at.column);
            break;
        case StandInKeys::Home:
            view.cursor = _model.offsetOf(view.part, at.line, 0);
            break;
        case StandInKeys::End:
            // The column is far beyond any real line; offsetOf() is relied on to cut it back to
            // the end of the line.
            view.cursor = _model.offsetOf(view.part, at.line, 1 << 30);
            break;
        default:
            // An unknown key leaves before the anchor, the undo run and the notices are touched.
            return;
    }
    // The first extending move fixes the anchor where the cursor stood, and later ones keep it:
    // from 5, two extending steps right over single-byte characters give anchor 5 and cursor 7. A
    // plain move drops the selection.
    if (extend && !view.anchor)
        view.anchor = before;
    else if (!extend)
        view.anchor.reset();
    // Text typed after a cursor move is a separate undo step, even if the cursor returns to where
    // the run ended.
    endUndoRun(view);
    notifyCursor(view);
    notifySelection(view);
}

void StandInDocument::setCursorAt(View& view, std::int64_t x, std::int64_t y, bool extend)
{
    int part = view.part;
    // offsetAt() takes the part as a variable and may change it to the one under the point, hence
    // the comparison with view.part that follows.
    const std::size_t offset = _model.offsetAt(part, x, y);
    // A selection cannot span parts, so extending into another part turns into a plain cursor move
    // there.
    if (extend && part == view.part)
    {
        // The anchor takes the old cursor and must be set before view.cursor is overwritten.
        if (!view.anchor)
            view.anchor = view.cursor;
    }
    else
        view.anchor.reset();
    view.part = part;
    view.cursor = offset;
    endUndoRun(view);
    notifyCursor(view);
    notifySelection(view);
}

// Stores the whole document as text, to be called before a change. It also closes the running undo
// run, and at the limit it lets the oldest step go.
void StandInDocument::rememberForUndo()
{
    _undoRun = UndoRun();
    _undo.push_back(_model.serialize());
    if (_undo.size() > StandInUndoLimit)
        _undo.pop_front();
}

void StandInDocument::endUndoRun(const View& view)
{
    // Only the view that owns the run can end it: another view moving its cursor does not split
    // this one's typing.
    if (_undoRun.view == view.id)
        _undoRun = UndoRun();
}

// Moves one step back or forward. Both directions share the code by swapping stacks: with "a" and
// "ab" on the undo stack and "abc" in the model, undo puts "abc" on the redo stack, loads "ab" and
// leaves "a" for the next undo.
void StandInDocument::undo(bool redo, bool notify)
{
    const std::string name = redo ? ".uno:Redo" : ".uno:Undo";
    // Undo takes back what any view did: a view that may not edit takes back nothing.
    if (View* asking = current(); asking == nullptr || !editable(*asking))
        return commandResult(name, notify, false, "readonly");
    std::deque<std::string>& from = redo ? _redo : _undo;
    std::deque<std::string>& to = redo ? _undo : _redo;
    // Typing after an undo must take its own snapshot and not join a run from before it.
    _undoRun = UndoRun();
    // Nothing to take back still counts as success; the document is left alone and no repaint is
    // sent.
    if (from.empty())
        return commandResult(name, notify, true);
    to.push_back(_model.serialize());
    const std::int64_t oldHeight = _model.documentHeight(0);
    // The old model is kept for invalidateChangedParts(), which needs both states.
    const TextModel before = _model;
    _model = TextModel(_model.type(), from.back());
    from.pop_back();
    for (auto& entry : _views)
    {
        View& view = entry.second;
        // The restored document may have fewer parts than the view's index assumes.
        view.part = std::min(view.part, _model.partCount() - 1);
        // Another text stands there now: the cursor must not fall inside one of its characters.
        view.cursor = _model.boundary(view.part, view.cursor);
        view.anchor.reset();
    }
    // What is taken back may lie in any part: another view's edit of another sheet or slide.
    View* view = current();
    invalidateChangedParts(before, view ? view->part : -1);
    // The change may lie anywhere in the view's part, so it is repainted from y 0.
    if (view)
        edited(*view, 0, oldHeight);
    commandResult(name, notify, true);
}

// Input

void StandInDocument::sendKeyInput(int kind, int charCode, int keyCode)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("sendKeyInput", kind, charCode, keyCode);
    View* view = current();
    // Only kind 0 acts; other kinds are recorded and then ignored.
    if (view == nullptr || kind != 0)
        return;
    // The Shift bit is split off so that the switch compares bare key codes; it matters for the
    // cursor keys alone.
    const bool extend = (keyCode & StandInKeys::ShiftModifier) != 0;
    const int key = keyCode & ~StandInKeys::ShiftModifier;
    switch (key)
    {
        case StandInKeys::Backspace:
            // An anchor equal to the cursor is an empty selection and is treated as none, so a
            // single character is removed instead.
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
    // Control characters, DEL, the surrogate range and values above the last Unicode code point
    // are not inserted, since they are no text or have no valid UTF-8 form. 0x41 inserts "A"; 0x1B
    // is dropped.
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
    // A press sets the cursor and starts a drag, moves with the first button bit set extend from
    // there, and a release ends it. Pressing at offset 3 and dragging to 8 gives anchor 3 and
    // cursor 8.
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
    // Window 0 is the document itself; input for other windows is recorded and goes no further.
    if (windowId != 0 || view == nullptr)
        return;
    if (kind == 0)
        _preedit = str(text); // composing: shown by the client, not yet in the text
    else if (kind == 2)
    {
        // Committed text ends the composition. An empty or invalid commit clears it too, but
        // leaves the document and the selection as they were.
        _preedit.clear();
        if (text && *text && DocumentFiles::isUtf8(text))
            replaceSelection(*view, text, Run::Typing);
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
    // Both ends start at the cursor and step by whole characters, so the counts are characters and
    // not bytes. Negative counts skip the loops. A selection plays no part: eraseRange()
    // overwrites the anchor.
    std::size_t from = view->cursor;
    std::size_t to = view->cursor;
    for (int i = 0; i < before; ++i)
        from = _model.previous(view->part, from);
    for (int i = 0; i < after; ++i)
        to = _model.next(view->part, to);
    eraseRange(*view, from, to, Run::Removing);
}

void StandInDocument::postDialogEvent(std::uint64_t windowId, const char* arguments)
{
    // The width of a 64-bit integer's underlying type name differs between platforms; the cast
    // hands the log one type everywhere.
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
    // Type 2 places the cursor and drops the selection. A point in another part does the same
    // whatever the type, as a selection stays within one part.
    if (type == 2 || part != view->part)
    {
        view->part = part;
        view->cursor = offset;
        view->anchor.reset();
    }
    else if (type == 0)
    {
        // Type 0 drags the start of the selection, so its end becomes the fixed anchor. With 4 to
        // 9 selected and the point at 2, the anchor is 9 and the cursor 2, selecting 2 to 9. The
        // end must be read before either is overwritten.
        const std::size_t end = selectionTo(*view);
        view->anchor = end;
        view->cursor = offset;
    }
    else
    {
        // Any other type drags the end: the start of the selection becomes the anchor.
        view->anchor = selectionFrom(*view);
        view->cursor = offset;
    }
    notifyCursor(*view);
    notifySelection(*view);
}

std::string StandInDocument::textSelection(const char* mimeType)
{
    // The mutex has to be recursive: selectionTypeAndText() locks it again within this call.
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    _office.callLog().add("textSelection", mimeType);
    std::string text;
    selectionTypeAndText(mimeType, text);
    return text;
}

bool StandInDocument::pasteData(const char* mimeType, const char* data, int size)
{
    std::lock_guard<std::recursive_mutex> lock(_mutex);
    // The call is recorded before its arguments are checked, so a null pointer or negative size is
    // logged as empty data.
    _office.callLog().add("pasteData", mimeType, std::string_view(data ? data : "", data && size > 0 ? size : 0),
                          size);
    std::string error;
    const std::string type = str(mimeType);
    View* view = current();
    // The order matters: null and negative size are ruled out before a view is built over the
    // data. The type is matched by its beginning, so "text/plain;charset=utf-8" is accepted as
    // well.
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
    // Views without an anchor get no notice. The cursor stays where it is.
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
    // Cleared first, so a return of 0 comes with empty text.
    text.clear();
    const View* view = current();
    const std::string selected = view ? selectedText(*view) : std::string();
    if (selected.empty())
        return 0;
    const std::string type = str(mimeType);
    // The loop does not stop at a match, so the last one wins; an empty type matches each entry. A
    // type that matches none leaves the text empty, while the result still tells that something is
    // selected.
    for (const ClipboardEntry& entry : Clipboard::fromText(selected))
        if (type.empty() || entry.mimeType == type || (type == "text/plain" && entry.mimeType == Clipboard::PlainText))
            text = entry.content;
    // An object replacement character stands for an embedded object: such a selection is complex.
    return selected.find("\xEF\xBF\xBC") != std::string::npos ? 2 : 1;
}
