// Bookkeeping of ChildSession for the callback relay: the record of callbacks
// missed while inactive, the window of recent cursor moves, and the
// "progress:" messages.

#include <chrono>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"

namespace
{
constexpr auto CursorActivityWindow = std::chrono::seconds(15);

/// Kinds of which the last payload is all the client needs.
bool isKeptByKind(int type)
{
    switch (type)
    {
        case KIT_CALLBACK_INVALIDATE_VISIBLE_CURSOR:
        case KIT_CALLBACK_TEXT_SELECTION:
        case KIT_CALLBACK_TEXT_SELECTION_START:
        case KIT_CALLBACK_TEXT_SELECTION_END:
        case KIT_CALLBACK_CURSOR_VISIBLE:
        case KIT_CALLBACK_GRAPHIC_SELECTION:
        case KIT_CALLBACK_DOCUMENT_SIZE_CHANGED:
        case KIT_CALLBACK_CELL_CURSOR:
        case KIT_CALLBACK_CELL_FORMULA:
        case KIT_CALLBACK_INVALIDATE_HEADER:
        case KIT_CALLBACK_CELL_ADDRESS:
        case KIT_CALLBACK_REFERENCE_MARKS:
        case KIT_CALLBACK_INVALIDATE_SHEET_GEOMETRY:
        case KIT_CALLBACK_A11Y_FOCUS_CHANGED:
        case KIT_CALLBACK_A11Y_CARET_CHANGED:
        case KIT_CALLBACK_A11Y_TEXT_SELECTION_CHANGED:
            return true;
        default:
            return false;
    }
}

/// Kinds that show another view's cursor, selection or lock.
bool isKeptByView(int type)
{
    // This is a contiguous range of the enum, so a kind added between the two ends is also
    // recorded by view, and recordEventForReplay() then expects a JSON payload with a "viewId".
    return type >= KIT_CALLBACK_INVALIDATE_VIEW_CURSOR && type <= KIT_CALLBACK_VIEW_LOCK;
}

/// Kinds whose every occurrence matters, in order.
bool isKeptInOrder(int type)
{
    return type == KIT_CALLBACK_REDLINE_TABLE_SIZE_CHANGED || type == KIT_CALLBACK_REDLINE_TABLE_ENTRY_MODIFIED
           || type == KIT_CALLBACK_COMMENT;
}

/// A text-edit lock change in JSON form names the command in quotes.
bool isTextEditLockChange(const std::string& payload)
{
    // The quoted name is 21 characters long, so the cheap length test rules out payloads that
    // cannot hold it before any search is made.
    return payload.size() > 20 && payload.find("\".uno:TextEditLocked\"") != std::string::npos;
}
} // namespace

// The first matching test decides the store, and a kind that matches none is dropped. Tile
// invalidations leave only a flag, since their rectangles are not kept.
void ChildSession::recordEventForReplay(int type, const std::string& payload)
{
    if (type == KIT_CALLBACK_INVALIDATE_TILES)
        missedEvents.tilesInvalidated = true;
    else if (isKeptByKind(type))
        missedEvents.eventsByType[type] = RecordedEvent(type, payload);
    else if (isKeptByView(type))
    {
        Poco::JSON::Parser parser;
        // Poco throws on a payload that is not a JSON object or lacks a "viewId"; the exception
        // leaves this method and nothing is recorded.
        const auto object = parser.parse(payload).extract<Poco::JSON::Object::Ptr>();
        const int view = object->getValue<int>("viewId");
        missedEvents.viewEvents[view][type] = RecordedEvent(type, payload);
    }
    else if (type == KIT_CALLBACK_STATE_CHANGED && isTextEditLockChange(payload))
    {
        // Only a lock that went back or was taken over concerns the client later.
        JsonUtil::ObjectPtr object;
        // The search above finds the name anywhere in the payload, so the parsed command name has
        // to confirm it.
        if (!JsonUtil::parseJSON(payload, object) || !object->has("commandName")
            || object->get("commandName").toString() != ".uno:TextEditLocked")
            return;
        const Poco::JSON::Object::Ptr state = object->getObject("state");
        if (!state || !state->has("reason"))
            return;
        const std::string reason = state->get("reason").toString();
        // The key is the view named in the state, which need not be the view of this session.
        if (reason == "returned" || reason == "takenover")
            missedEvents.viewEvents[state->getValue<int>("viewId")][type] = RecordedEvent(type, payload);
    }
    else if (type == KIT_CALLBACK_STATE_CHANGED)
    {
        std::string name;
        std::string value;
        // ".uno:Bold=true" followed by ".uno:Bold=false" leaves one entry, the second payload in
        // full, because the part before '=' is the key.
        if (Util::splitNameValue(payload, name, value, '='))
            missedEvents.stateChanges[name] = payload;
    }
    else if (isKeptInOrder(type))
        missedEvents.events.emplace_back(type, payload);
}

std::size_t ChildSession::getRecentActivityCount()
{
    const auto now = std::chrono::steady_clock::now();
    // Times are appended in order, so the oldest is at the front and the loop can stop at the
    // first one inside the window. A move exactly 15 seconds old still counts.
    while (!cursorActivityTimes.empty() && now - cursorActivityTimes.front() > CursorActivityWindow)
        cursorActivityTimes.pop_front();
    return cursorActivityTimes.size();
}

void ChildSession::noteCursorActivity()
{
    // Called for its pruning only: the size passed on below then covers the recent moves plus this
    // one.
    getRecentActivityCount();
    cursorActivityTimes.push_back(std::chrono::steady_clock::now());
    if (docManager)
        docManager->updateActiveEditor(viewId, static_cast<int>(cursorActivityTimes.size()));
}

bool ChildSession::sendProgressFrame(const char* id, const std::string& extra, const std::string& forceId)
{
    // The extra text is inserted as raw JSON members, so callers must escape it themselves. With
    // id "start" and a forceId of "exporting" the frame is: progress: { "id":"start", "forceid":
    // "exporting" }.
    std::string frame = "progress: { \"id\":\"";
    frame += id;
    frame += '"';
    if (!extra.empty())
        frame += ", " + extra;
    if (!forceId.empty())
        frame += ", \"forceid\": \"" + forceId + '"';
    frame += " }";
    return sendTextFrame(frame);
}
