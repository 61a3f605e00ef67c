// How the client looks at the document: tile zoom, visible area, outline
// state of a sheet and whether it wants the mouse pointer's shape.

#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "common/Util.hpp"
#include "kit/ChildSession.hpp"

namespace
{
// Token 0 is the command itself, so names[0] is matched against token 1 and lands in values[0].
// The names must come in this order, and values needs room for one int per name. On false the
// earlier entries may already be overwritten, so callers use the array only after true.
bool getIntegers(const StringVector& tokens, std::initializer_list<const char*> names, int* values)
{
    std::size_t index = 1;
    for (const char* name : names)
    {
        if (index >= tokens.size() || !Protocol::getTokenInteger(tokens.view(index), name, values[index - 1]))
            return false;
        ++index;
    }
    return true;
}

/// a + b with 32-bit wrap-around, as the edges of the visible area are kept.
int32_t addWrapping(int32_t a, int32_t b)
{
    // Unsigned addition is defined on overflow where signed is not: 2147483647 + 1 gives
    // -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
} // namespace

bool ChildSession::clientZoom(const StringVector& tokens)
{
    int tile[4] = {};
    // Five tokens are the minimum, and extra ones do not make the command fail.
    if (tokens.size() < 5
        || !getIntegers(tokens, { "tilepixelwidth", "tilepixelheight", "tiletwipwidth", "tiletwipheight" }, tile))
    {
        sendTextFrameAndLogError("error: cmd=clientzoom kind=syntax");
        return false;
    }

    const std::shared_ptr<TOKitDocument> document = documentInView();
    document->applyClientZoom(tile[0], tile[1], tile[2], tile[3]);

    std::string dpiScale;
    std::string zoom;
    // The scale and zoom options count only as a pair in a message of exactly seven tokens. In
    // other cases both are left as they were, and the command still succeeds with the tile zoom
    // applied above.
    if (tokens.size() == 7 && Protocol::getTokenString(tokens.view(5), "dpiscale", dpiScale)
        && Protocol::getTokenString(tokens.view(6), "zoompercent", zoom))
    {
        document->setViewOptionValue("dpiscale", dpiScale.c_str());
        document->setViewOptionValue("zoom", zoom.c_str());
    }
    return true;
}

bool ChildSession::setClientVisibleArea(const StringVector& tokens)
{
    int area[4] = {};
    // Seven tokens are accepted too, but the last two are not read here.
    if ((tokens.size() != 5 && tokens.size() != 7) || !getIntegers(tokens, { "x", "y", "width", "height" }, area))
    {
        sendTextFrameAndLogError("error: cmd=clientvisiblearea kind=syntax");
        return false;
    }

    const std::shared_ptr<TOKitDocument> document = documentInView();
    const auto [x, y, width, height] = area;
    // Kept as edges, not sizes: x 100 with width 50 stores right 150. getTilePriority compares
    // tiles against these edges, while the core gets the plain sizes.
    clientVisibleArea = Util::Rectangle{ x, y, addWrapping(x, width), addWrapping(y, height) };
    document->applyClientVisibleArea(x, y, width, height);
    return true;
}

bool ChildSession::outlineState(const StringVector& tokens)
{
    std::string type;
    std::string state;
    int level = 0;
    int index = 0;
    // The count is tested first, so the token accesses behind it stay in range. Both words are
    // held to their two spellings, which lets the call below reduce each to a bool: false then
    // surely means a row, or visible.
    if (tokens.size() != 5 || !Protocol::getTokenString(tokens.view(1), "type", type)
        || (type != "row" && type != "column") || !Protocol::getTokenInteger(tokens.view(2), "level", level)
        || !Protocol::getTokenInteger(tokens.view(3), "index", index)
        || !Protocol::getTokenString(tokens.view(4), "state", state) || (state != "visible" && state != "hidden"))
    {
        sendTextFrameAndLogError("error: cmd=outlinestate kind=syntax");
        return false;
    }

    documentInView()->applyOutlineState(type == "column", level, index, state == "hidden");
    return true;
}

bool ChildSession::reportMousePointer(const StringVector& tokens)
{
    std::string wanted;
    if (tokens.size() != 2 || !Protocol::getTokenString(tokens.view(1), "wanted", wanted)
        || (wanted != "true" && wanted != "false"))
    {
        sendTextFrameAndLogError("error: cmd=reportmousepointer kind=syntax");
        return false;
    }

    // The core takes the option as the text "on" or "off", not as the client's "true" or "false".
    documentInView()->setViewOptionValue("mousepointer", wanted == "true" ? "on" : "off");
    return true;
}
