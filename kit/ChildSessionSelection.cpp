// ChildSession's selection handlers: text selection by handle (document or
// dialog window), graphic selection by handle, the area of an object edited
// in place, and reset of the selection. Nothing is replied on success: the
// core's callbacks show the result. Run on "qvkit_runloop".

#include <cstdint>
#include <map>
#include <string>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "kit/ChildSession.hpp"
#include "kit/SessionUtil.hpp"
#include "kit/TOKit.hpp"

namespace
{
// Turns selection messages into calls on the document in view. Each handler demands an exact token
// count and finds each "key=value" at a fixed position, so an extra, missing or misplaced token is
// a syntax error and nothing reaches the core. Handlers return true once the core has been called,
// whatever the core makes of it, and false only for a malformed message.
bool syntaxError(ChildSession& session, const std::string& command)
{
    session.sendTextFrameAndLogError("error: cmd=" + command + " kind=syntax");
    return false;
}

/// "x=<int> y=<int>" at tokens first and first + 1.
bool readPoint(const StringVector& tokens, std::size_t first, int& x, int& y)
{
    // When x cannot be read, y is not tried. The callers drop both values on false, so a half-read
    // point is never used.
    return Protocol::getTokenInteger(tokens.view(first), "x", x) &&
           Protocol::getTokenInteger(tokens.view(first + 1), "y", y);
}

bool readPositive(const StringVector& tokens, std::size_t index, const char* name, int& value)
{
    // Zero is refused as well as negative numbers: "width=0" is a syntax error.
    return Protocol::getTokenInteger(tokens.view(index), name, value) && value > 0;
}

/// "swap=true" or "swap=false", exactly.
bool readSwap(const StringVector& tokens, std::size_t index, bool& swap)
{
    std::string value;
    if (!Protocol::getTokenString(tokens.view(index), "swap", value) || (value != "true" && value != "false"))
        return false;
    // Assigned only after the exact match, so the caller's value stays untouched on failure.
    swap = value == "true";
    return true;
}
} // namespace

bool ChildSession::selectText(const StringVector& tokens, QvkEventTargetEnum target)
{
    int x = 0;
    int y = 0;
    // The window form has its own layout of five tokens: the command, then id, swap, x and y.
    if (target == QvkEventTargetEnum::Window)
    {
        uint32_t windowId = 0;
        bool swap = false;
        if (tokens.size() != 5 || !Protocol::getTokenUInt32(tokens.view(1), "id", windowId) ||
            !readSwap(tokens, 2, swap) || !readPoint(tokens, 3, x, y))
        {
            // The dialog's client is not told.
            Log::error(getLogPrefix(), "error: cmd=windowselecttext kind=syntax");
            return false;
        }
        documentInView()->setWindowTextSelection(windowId, swap, x, y);
        return true;
    }

    // Built once, on the first call. The numbers are what the core receives as the selection type.
    static const std::map<std::string, int> types = { { "start", 0 }, { "end", 1 }, { "reset", 2 } };
    int type = 0;
    // For example "selecttext type=end x=10 y=20" has four tokens and ends in selectTextAt(1, 10,
    // 20).
    if (tokens.size() != 4 || !Protocol::getTokenKeyword(tokens.view(1), "type", types, type) ||
        !readPoint(tokens, 2, x, y))
        return syntaxError(*this, "selecttext");

    documentInView()->selectTextAt(type, x, y);
    return true;
}

bool ChildSession::selectGraphic(const StringVector& tokens)
{
    // Unlike text selection there is no "reset" here, so "type=reset" is a syntax error.
    static const std::map<std::string, int> types = { { "start", 0 }, { "end", 1 } };
    int type = 0;
    int x = 0;
    int y = 0;
    if (tokens.size() != 4 || !Protocol::getTokenKeyword(tokens.view(1), "type", types, type) ||
        !readPoint(tokens, 2, x, y))
        return syntaxError(*this, "selectgraphic");

    documentInView()->selectGraphicAt(type, x, y);
    return true;
}

bool ChildSession::setInPlaceObjectArea(const StringVector& tokens)
{
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // Only the size must be positive; readPoint sets no lower limit on x and y.
    if (tokens.size() != 5 || !readPoint(tokens, 1, x, y) || !readPositive(tokens, 3, "width", width) ||
        !readPositive(tokens, 4, "height", height))
        return syntaxError(*this, "inplaceobjectarea");

    documentInView()->setInPlaceObjectArea(x, y, width, height);
    return true;
}

bool ChildSession::resetSelection(const StringVector& tokens)
{
    // The command takes no arguments, and extra tokens are refused rather than ignored.
    if (tokens.size() != 1)
        return syntaxError(*this, "resetselection");

    documentInView()->clearSelection();
    return true;
}
