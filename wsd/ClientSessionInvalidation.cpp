// A view's answer to a repainted area: the cache drops the stale tiles and
// the tiles that this view shows under the area are asked for again at once,
// as one combined request. Broker thread.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include "common/Log.hpp"
#include "common/TileDesc.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/TileData.hpp"
#include "wsd/TileFlow.hpp"

namespace
{
/// Edges in 64 bits: page values near the int limit cannot overflow.
struct Region
{
    int64_t left;
    int64_t top;
    int64_t right;
    int64_t bottom;

    /// Touching edges count.
    bool meets(const Region& other) const
    {
        return std::max(left, other.left) <= std::min(right, other.right)
               && std::max(top, other.top) <= std::min(bottom, other.bottom);
    }
};

/// The frozen corner, rows and columns, then the scrolled area: those the invalidation meets.
std::vector<Region> invalidatedRegions(const Util::Rectangle& area, int64_t splitX, int64_t splitY,
                                       const Region& invalid)
{
    const int64_t left = std::max<int64_t>(area.left, 0);
    const int64_t top = std::max<int64_t>(area.top, 0);
    std::vector<Region> candidates;
    if (splitX != 0 && splitY != 0)
        candidates.push_back({ 0, 0, splitX, splitY });
    if (splitY != 0)
        candidates.push_back({ splitX + left, 0, area.right, splitY });
    if (splitX != 0)
        candidates.push_back({ 0, splitY + top, splitX, area.bottom });
    candidates.push_back({ splitX + left, splitY + top, area.right, area.bottom });

    std::vector<Region> regions;
    for (const Region& region : candidates)
        if (region.meets(invalid))
            regions.push_back(region);
    return regions;
}

int64_t ceilDiv(int64_t value, int64_t divisor)
{
    const int64_t quotient = value / divisor;
    return quotient * divisor < value ? quotient + 1 : quotient;
}

/// The grid lines of the region, narrowed to those that can meet the invalidation;
/// none before 0, where no tile can be.
void gridRange(int64_t from, int64_t to, int64_t invalidFrom, int64_t invalidTo, int64_t size, int64_t& first,
               int64_t& last)
{
    first = std::max({ from / size, invalidFrom / size - 1, int64_t(0) });
    last = std::min(ceilDiv(to, size), invalidTo / size + 1);
}

/// What an invalidated tile looks like to this view.
struct TileShape
{
    CanonicalViewId viewId;
    const std::string& part;
    int mode;
    int pixelWidth;
    int pixelHeight;
    int64_t twipWidth;
    int64_t twipHeight;
};

/// The tiles of the regions under the invalidation, each once, row by row, at
/// most the visible grid's number.
std::vector<TileDesc> invalidatedTiles(const std::vector<Region>& regions, const Region& invalid,
                                       const TileShape& shape, const TileCache* cache)
{
    // A page's claim of a huge visible area must not flood the broker thread.
    const std::size_t limit = TileFlow::screenGridLimit(shape.pixelWidth, shape.pixelHeight);
    std::vector<TileDesc> tiles;
    std::set<std::pair<int64_t, int64_t>> taken; // (row, column)
    for (const Region& region : regions)
    {
        int64_t firstRow = 0, lastRow = 0, firstColumn = 0, lastColumn = 0;
        gridRange(region.top, region.bottom, invalid.top, invalid.bottom, shape.twipHeight, firstRow, lastRow);
        gridRange(region.left, region.right, invalid.left, invalid.right, shape.twipWidth, firstColumn, lastColumn);
        for (int64_t row = firstRow; row <= lastRow; ++row)
        {
            for (int64_t column = firstColumn; column <= lastColumn; ++column)
            {
                const Region place{ column * shape.twipWidth, row * shape.twipHeight,
                                    column * shape.twipWidth + shape.twipWidth,
                                    row * shape.twipHeight + shape.twipHeight };
                if (!place.meets(invalid))
                    continue;
                TileDesc tile(shape.viewId, shape.part, shape.mode, shape.pixelWidth, shape.pixelHeight,
                              static_cast<int>(place.left), static_cast<int>(place.top),
                              static_cast<int>(shape.twipWidth), static_cast<int>(shape.twipHeight), -1, 0, -1);
                // Regions that meet share their edge tiles.
                if (!taken.emplace(row, column).second)
                {
                    Log::trace("Duplicate tile skipped from invalidation ", tile.debugName());
                    continue;
                }
                if (tiles.size() == limit)
                {
                    Log::warn("Invalidation asks for more tiles than a screen shows: the first ", limit,
                              " are requested");
                    return tiles;
                }
                tile.setOldWireId(!cache || cache->lookupTile(tile) ? 1 : 0);
                tile.setWireId(0);
                tiles.push_back(std::move(tile));
            }
        }
    }
    return tiles;
}
} // namespace

void ClientSession::handleTileInvalidation(const std::string& message,
                                           const std::shared_ptr<DocumentBroker>& docBroker)
{
    // The cache drops its stale tiles even when this view asks for nothing.
    docBroker->invalidateTiles(message, _canonicalViewId);

    if (_isVectorRendering)
    {
        Log::trace(getName(), ": Session [", getId(), "] draws from vector primitives - skip invalidation");
        return;
    }
    const bool haveArea = _visibleArea.left < _visibleArea.right && _visibleArea.top < _visibleArea.bottom;
    const bool haveTiles = _tilePixelWidth != 0 && _tilePixelHeight != 0 && _tileTwipWidth != 0 && _tileTwipHeight != 0;
    if (!haveArea || !haveTiles || (_clientSelectedPart.empty() && !_isTextDocument))
    {
        Log::trace(getName(), ": No visible area received yet - skip invalidation");
        return;
    }
    if (isCloseFrame())
    {
        Log::trace(getName(), ": Session [", getId(), "] ignoring invalidation during close: '", message);
        return;
    }

    std::string part;
    int mode = 0;
    TileWireId wid = 0;
    const Util::Rectangle rect = TileCache::parseInvalidateMsg(message, part, mode, wid);
    const Region invalid{ rect.left, rect.top, rect.right, rect.bottom };
    const std::vector<Region> regions = invalidatedRegions(_visibleArea, _splitX, _splitY, invalid);
    if (regions.empty())
        return;
    if (part == "-1")
        part = _clientSelectedPart;
    if (!_isTextDocument && (part != _clientSelectedPart || mode != _clientSelectedMode))
        return;

    std::vector<TileDesc> tiles;
    try
    {
        const TileShape shape{ _canonicalViewId, part,           mode,          _tilePixelWidth,
                               _tilePixelHeight, _tileTwipWidth, _tileTwipHeight };
        tiles = invalidatedTiles(regions, invalid, shape, docBroker->getTileCache());
    }
    catch (const std::exception& exc)
    {
        // A page's tile size or split that makes no valid tile; the other views still get theirs.
        Log::error(getName(), ": Cannot request invalidated tiles for [", message, "]: ", exc.what());
        return;
    }
    if (tiles.empty())
        return;
    TileCombined combined = TileCombined::create(tiles);
    combined.setCanonicalViewId(_canonicalViewId);
    docBroker->handleTileCombinedRequest(combined, false, client_from_this());
}
