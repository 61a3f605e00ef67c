// Marking cached tiles under a repainted area as not valid.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/TileData.hpp"

namespace
{
constexpr Util::Rectangle WholeDocument{ 0, 0, INT_MAX, INT_MAX };

bool readNonNegative(std::string_view token, std::string_view name, int& value)
{
    // Parsed into a local first, so value keeps what it held when the token does not parse or is
    // negative.
    int number = 0;
    if (!Protocol::getTokenInteger(token, name, number) || number < 0)
        return false;
    value = number;
    return true;
}

/// "wid=" and a non-negative number; the wire id stays as it is otherwise.
void readOptionalWid(std::string_view token, TileWireId& wid)
{
    int number = 0;
    if (readNonNegative(token, "wid", number))
        wid = static_cast<TileWireId>(number);
}

std::string withoutTrailingCommas(std::string_view token)
{
    // A token made only of commas, or an empty one, gives an empty string; "3," gives "3".
    const std::size_t end = token.find_last_not_of(',');
    return std::string(end == std::string_view::npos ? std::string_view() : token.substr(0, end + 1));
}

/// Edges beyond the largest int stop at it.
int32_t clampedSum(int32_t start, int32_t length)
{
    // Added in 64 bits because an int sum could overflow: 2147483000 + 1000 stops at 2147483647.
    // Only the upper end is limited, as the caller passes numbers already checked to be
    // non-negative.
    return static_cast<int32_t>(std::min<int64_t>(int64_t(start) + length, INT_MAX));
}

/// The "part= [mode=] x= y= width= height= wid=" form, from token 1 on.
bool parseRectangleForm(const StringVector& tokens, std::string& part, int& mode, TileWireId& wid,
                        Util::Rectangle& rect)
{
    // Eight tokens are the command word, part, mode and five numbers; with seven, mode keeps the
    // caller's value. The || chain runs left to right, so index++ reads x to wid in order in both
    // cases.
    std::size_t index = 1;
    std::string value;
    if (!Protocol::getTokenString(tokens.view(index++), "part", value))
        return false;
    part = value;
    if (tokens.size() == 8 && !Protocol::getTokenInteger(tokens.view(index++), "mode", mode))
        return false;

    int x = 0, y = 0, width = 0, height = 0, number = 0;
    if (!readNonNegative(tokens.view(index++), "x", x) || !readNonNegative(tokens.view(index++), "y", y)
        || !readNonNegative(tokens.view(index++), "width", width)
        || !readNonNegative(tokens.view(index++), "height", height)
        || !readNonNegative(tokens.view(index++), "wid", number))
        return false;
    wid = static_cast<TileWireId>(number);
    rect = { x, y, clampedSum(x, width), clampedSum(y, height) };
    return true;
}

/// The "EMPTY" forms; false when the message is none of them.
bool parseEmptyForm(const StringVector& tokens, std::string& part, int& mode, TileWireId& wid)
{
    // After the command word the accepted shapes are "EMPTY", "EMPTY, wid=7", "EMPTY, 2, wid=7"
    // and "EMPTY, 2, 1, wid=7", where 2 is the part and 1 the mode. The first two leave part as
    // the caller set it.
    const std::size_t count = tokens.size();
    if (count == 2)
        return tokens.equals(1, "EMPTY");
    if (!tokens.equals(1, "EMPTY,"))
        return false;
    if (count == 3)
    {
        readOptionalWid(tokens.view(2), wid);
        return true;
    }
    part = withoutTrailingCommas(tokens.view(2));
    if (count == 5)
    {
        std::size_t pos = 0;
        const auto [number, status] = Util::parseInt32(tokens.view(3), pos);
        mode = number;
        if (status > Util::ParseTrailing)
            return false;
    }
    readOptionalWid(tokens.view(count - 1), wid);
    return true;
}
} // namespace

Util::Rectangle TileCache::parseInvalidateMsg(const std::string& message, std::string& part, int& mode,
                                              TileWireId& wid)
{
    mode = 0;
    part = "0";
    wid = 0;
    const StringVector tokens = StringVector::tokenize(message, ' ');
    const std::size_t count = tokens.size();

    bool good = false;
    Util::Rectangle rect;
    if (count >= 2 && count <= 5)
    {
        // The EMPTY forms speak for all parts unless they name one, so this is set before parsing.
        // Six tokens fit neither form and end in the error below.
        part = "-1";
        good = parseEmptyForm(tokens, part, mode, wid);
        rect = WholeDocument;
    }
    else if (count == 7 || count == 8)
        good = parseRectangleForm(tokens, part, mode, wid, rect);

    if (good)
        return rect;

    Log::error("Unexpected invalidatetiles request [", message, "].");
    part = "-1";
    return {};
}

void TileCache::invalidateTiles(const std::string& message, CanonicalViewId viewId)
{
    std::string part;
    int mode = 0;
    TileWireId wid = 0;
    const Util::Rectangle rect = parseInvalidateMsg(message, part, mode, wid);
    invalidateTiles(part, mode, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, viewId);
}

void TileCache::invalidateTiles(const std::string& part, int mode, int x, int y, int width, int height,
                                CanonicalViewId viewId)
{
    Log::trace("Removing invalidated tiles: part: ", part, ", mode: ", mode, ", x: ", x, ", y: ", y,
               ", width: ", width, ", height: ", height, ", viewid: ", viewId);
    assertCorrectThread();
    if (_cache.empty())
    {
        Log::trace("Removing invalidated tiles: cache was empty");
        return;
    }

    // "-1" lifts the part test only. The mode must still match, so an EMPTY message that names no
    // mode marks tiles of mode 0 alone.
    const bool allParts = part == "-1";
    const int64_t right = int64_t(x) + width;
    const int64_t bottom = int64_t(y) + height;
    // Marking changes neither a tile's cost nor its place in the eviction order, so the index can
    // be walked meanwhile. The stored blobs stay, and the next appended blob makes the tile valid
    // again.
    for (const AgeEntry& entry : _byAge)
    {
        const TileDesc& key = entry.cached->key;
        if ((!allParts && key.getPart() != part) || key.getMode() != mode)
            continue;
        // Areas that only touch still meet.
        const int64_t tileRight = int64_t(key.getTilePosX()) + key.getTileWidth();
        const int64_t tileBottom = int64_t(key.getTilePosY()) + key.getTileHeight();
        // The larger left edge must not pass the smaller right edge, and likewise vertically. A
        // tile from 0 to 3840 meets a rectangle starting at x 3840, but not one starting at 3841.
        if (std::min(tileRight, right) >= std::max<int64_t>(key.getTilePosX(), x)
            && std::min(tileBottom, bottom) >= std::max<int64_t>(key.getTilePosY(), y))
            entry.cached->tile->invalidate();
    }
}
