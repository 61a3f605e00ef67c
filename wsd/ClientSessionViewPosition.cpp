// A new view gets back where the last view of its document was: the page its
// zoom and visible area, the kit its cursor, selection or cell. Also the
// selection rectangles the kit reports. Broker thread.

#include <algorithm>
#include <limits>

#include <Poco/JSON/Object.h>

#include "common/JsonUtil.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"

namespace
{
using ViewRect = DocumentBroker::ViewPosition::Rect;

// Saturates instead of wrapping: 3000000000 becomes 2147483647. Callers add or subtract in 64 bits
// first, so the value is still exact when it arrives here.
int32_t clampToInt(int64_t value)
{
    // The explicit int64_t lets both int32_t limits convert; deducing the type from mixed
    // arguments would not compile.
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Both sides must be strictly positive, so a rectangle of all zeros counts as no area.
bool isUsableArea(const ViewRect& rect) { return rect.right > rect.left && rect.bottom > rect.top; }

/// A cursor may have no width.
bool isUsableMark(const ViewRect& rect) { return rect.left <= rect.right && rect.bottom > rect.top; }

// Widened before subtracting, because bottom minus top can exceed 32 bits. Top 100 and bottom 301
// give 100 + 201 / 2 = 200, a point inside the line rather than on its edge.
int64_t middle(const ViewRect& rect)
{
    return rect.top + (static_cast<int64_t>(rect.bottom) - rect.top) / 2;
}

std::string selectText(const char* type, int64_t x, int64_t y)
{
    return std::string("selecttext type=") + type + " x=" + std::to_string(x) + " y=" + std::to_string(y);
}

/// "uno .uno:GoToCell " and the cell as a JSON argument, whatever the address holds.
std::string goToCell(const std::string& address)
{
    // For B7 the argument is {"ToPoint":{"type":"string","value":"B7"}}; the serialiser escapes
    // any quote in the address.
    Poco::JSON::Object::Ptr point = new Poco::JSON::Object;
    point->set("type", "string");
    point->set("value", address);
    Poco::JSON::Object::Ptr argument = new Poco::JSON::Object;
    argument->set("ToPoint", point);
    return "uno .uno:GoToCell " + JsonUtil::objectToString(argument);
}
} // namespace

// Turns a size into corners: x 100 and width 50 give a right edge of 150. Near the int32_t limit
// the far edge saturates, so the rectangle comes out smaller than asked.
ClientSession::Rect rectangleFromSize(int64_t x, int64_t y, int64_t width, int64_t height)
{
    return ClientSession::Rect{clampToInt(x), clampToInt(y), clampToInt(x + width), clampToInt(y + height)};
}

// Reads x, y, width and height from the first line only; fields after the fourth are ignored. rect
// is written only on success, so after false it keeps its old value.
bool parseTextSelectionRectangle(const std::string& text, ClientSession::Rect& rect)
{
    const std::vector<std::string> tokens = Util::splitStringToVector(text.substr(0, text.find('\n')), ',');
    if (tokens.size() < 4)
        return false;
    int64_t values[4];
    for (std::size_t i = 0; i < 4; ++i)
    {
        std::size_t pos = 0;
        const auto [number, status] = Util::parseInt32(tokens[i], pos);
        if (status > Util::ParseTrailing)
            return false;
        values[i] = number;
    }
    rect = rectangleFromSize(values[0], values[1], values[2], values[3]);
    return true;
}

// Adds just the parts that are usable and sends nothing when there are none, for example
// "viewposition: editmode=1 zoompercent=120".
void ClientSession::sendLastViewPosition(const std::shared_ptr<DocumentBroker>& docBroker)
{
    const DocumentBroker::ViewPosition& last = docBroker->getLastViewPosition();
    const bool usableArea = isUsableArea(last.area);
    if (last.zoom <= 0 && !usableArea && !last.editMode)
        return;
    std::string message = "viewposition:";
    if (last.editMode)
        message += " editmode=1";
    if (last.zoom > 0)
        message += " zoompercent=" + std::to_string(last.zoom);
    if (usableArea)
        message += " x=" + std::to_string(last.area.left) + " y=" + std::to_string(last.area.top) +
                   " width=" + std::to_string(clampToInt(static_cast<int64_t>(last.area.right) - last.area.left)) +
                   " height=" + std::to_string(clampToInt(static_cast<int64_t>(last.area.bottom) - last.area.top));
    Log::debug(getName(), ": Sending the position the last view of this document left: ", message);
    sendTextFrame(message);
}

// Tries the cell first, then the selection, then the cursor, and restores at most one. If either
// selection mark is unusable, the cursor is used instead.
void ClientSession::restoreLastViewSelection(const std::shared_ptr<DocumentBroker>& docBroker)
{
    const DocumentBroker::ViewPosition& last = docBroker->getLastViewPosition();
    if (!last.cellAddress.empty())
    {
        forwardToChild(goToCell(last.cellAddress), docBroker);
        Log::debug(getName(), ": Put the cursor back on cell [", last.cellAddress,
                   "] the last view of this document was on");
    }
    else if (isUsableMark(last.selectionStart) && isUsableMark(last.selectionEnd))
    {
        // The left edge of the first mark and the right edge of the last one take in the whole
        // selected range.
        forwardToChild(selectText("start", last.selectionStart.left, middle(last.selectionStart)), docBroker);
        forwardToChild(selectText("end", last.selectionEnd.right, middle(last.selectionEnd)), docBroker);
        Log::debug(getName(), ": Put back the selection the last view of this document had");
    }
    else if (isUsableMark(last.cursor))
    {
        // Start and end go to the same point, so nothing is selected and just the cursor moves.
        const int64_t y = middle(last.cursor);
        forwardToChild(selectText("start", last.cursor.left, y), docBroker);
        forwardToChild(selectText("end", last.cursor.left, y), docBroker);
        Log::debug(getName(), ": Put the cursor back where the last view of this document had it");
    }
}

void ClientSession::overrideDocOption()
{
    Log::debug(getName(), ": Browser settings not fetched, skipping DocOption override.");
}
