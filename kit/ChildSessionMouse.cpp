// ChildSession handlers for the page's pointer input: mouse events in the
// document or another window of the core, and window gestures. Run on
// "qvkit_runloop".

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/TOKit.hpp"

namespace
{
// Turns the tokens of pointer messages into calls on the office document. Mouse events for the
// document and for another window share one parser, which is told where the fields begin; a
// gesture is parsed by its own handler and needs all its fields. Both handlers finish parsing
// before they call documentInView(), so a malformed message gets a syntax error without switching
// the core's current view.
struct MouseFields
{
    int kind = 0;
    int x = 0;
    int y = 0;
    int count = 0;
    // Holds when the message stops after count: such an event goes to the core with buttons 1 and
    // modifier 0.
    int buttons = 1;
    int modifier = 0;
};

/// The fields from token first on; the optional ones are strictly positional.
bool readMouseFields(const StringVector& tokens, std::size_t first, MouseFields& mouse)
{
    // The numbers are handed to the core as they are, so they must keep matching its event kinds.
    // A type word outside this table makes the message a syntax error.
    static const std::map<std::string, int> kinds = { { "buttondown", 0 }, { "buttonup", 1 }, { "move", 2 } };
    if (!Protocol::getTokenKeyword(tokens.view(first), "type", kinds, mouse.kind) ||
        !Protocol::getTokenInteger(tokens.view(first + 1), "x", mouse.x) ||
        !Protocol::getTokenInteger(tokens.view(first + 2), "y", mouse.y) ||
        !Protocol::getTokenInteger(tokens.view(first + 3), "count", mouse.count))
        return false;
    // With first = 1, five tokens end at count, a sixth is buttons and a seventh modifier. A
    // modifier therefore cannot be sent without buttons before it.
    if (tokens.size() > first + 4 && !Protocol::getTokenInteger(tokens.view(first + 4), "buttons", mouse.buttons))
        return false;
    if (tokens.size() > first + 5 && !Protocol::getTokenInteger(tokens.view(first + 5), "modifier", mouse.modifier))
        return false;
    return true;
}
} // namespace

bool ChildSession::mouseEvent(const StringVector& tokens, QvkEventTargetEnum target)
{
    const bool toWindow = target == QvkEventTargetEnum::Window;
    uint32_t windowId = 0;
    if (toWindow && (tokens.size() < 2 || !Protocol::getTokenUInt32(tokens.view(1), "id", windowId)))
    {
        Log::error(getLogPrefix(), "Window mouse event expects a valid id= attribute");
        return sendSyntaxError(tokens);
    }

    // A window message carries its id in token 1, which moves the fields to token 2. With the four
    // required fields, that makes at least six tokens for a window and five for the document.
    const std::size_t first = toWindow ? 2 : 1;
    MouseFields mouse;
    if (tokens.size() < first + 4 || !readMouseFields(tokens, first, mouse))
        return sendSyntaxError(tokens);

    const std::shared_ptr<TOKitDocument> document = documentInView();
    if (toWindow)
        document->sendWindowMouseInput(windowId, mouse.kind, mouse.x, mouse.y, mouse.count, mouse.buttons,
                                       mouse.modifier);
    else
        document->sendMouseInput(mouse.kind, mouse.x, mouse.y, mouse.count, mouse.buttons, mouse.modifier);
    return true;
}

bool ChildSession::gestureEvent(const StringVector& tokens)
{
    uint32_t windowId = 0;
    std::string type;
    int x = 0;
    int y = 0;
    int offset = 0;
    // The keyword and five fields make six tokens. The type is passed on as text without being
    // compared with a list.
    if (tokens.size() < 6 || !Protocol::getTokenUInt32(tokens.view(1), "id", windowId) ||
        !Protocol::getTokenString(tokens.view(2), "type", type) ||
        !Protocol::getTokenInteger(tokens.view(3), "x", x) || !Protocol::getTokenInteger(tokens.view(4), "y", y) ||
        !Protocol::getTokenInteger(tokens.view(5), "offset", offset))
        return sendSyntaxError(tokens);

    documentInView()->sendWindowGesture(windowId, type.c_str(), x, y, offset);
    return true;
}
