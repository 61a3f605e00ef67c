/*
 * Decides whether a tile may go to a view now and builds the message that carries it. canSendNow
 * compares the number of tiles on the fly with onFlyLimit and, once that is reached, can fall back
 * on the rank visibility gives the tile. The functions keep no state between calls: view, tile
 * data and tracking list come from the caller.
 */
#include "wsd/TileFlow.hpp"

#include <algorithm>

#include "common/Log.hpp"
#include "wsd/TileData.hpp"

namespace TileFlow
{
namespace
{
/// Edges in 64 bits, so that margins near the int limit cannot overflow.
struct Area
{
    int64_t left;
    int64_t top;
    int64_t right;
    int64_t bottom;

    /// Touching edges count.
    bool meets(const TileDesc& tile) const
    {
        const int64_t x = tile.getTilePosX();
        const int64_t y = tile.getTilePosY();
        return std::max(left, x) <= std::min(right, x + tile.getTileWidth())
               && std::max(top, y) <= std::min(bottom, y + tile.getTileHeight());
    }
};

/// The visible area with negative left and top raised to 0.
Area effectiveArea(const View& view)
{
    // Right and bottom are not raised, so an area from -500 to -100 becomes 0 to -100 and counts
    // as empty.
    const Util::Rectangle& r = view.visibleArea;
    return { std::max<int64_t>(r.left, 0), std::max<int64_t>(r.top, 0), r.right, r.bottom };
}

bool isEmpty(const Area& area)
{
    return area.right <= area.left || area.bottom <= area.top;
}

bool inSelectedPart(const View& view, const TileDesc& tile)
{
    return view.isTextDocument || (tile.getPart() == view.selectedPart && tile.getMode() == view.selectedMode);
}

bool inFrozenPane(const View& view, const Area& area, const TileDesc& tile)
{
    const int64_t splitX = view.splitX;
    const int64_t splitY = view.splitY;
    if (splitX != 0 && splitY != 0 && Area{ 0, 0, splitX, splitY }.meets(tile))
        return true;
    if (splitY != 0 && Area{ area.left + splitX, 0, area.right, splitY }.meets(tile))
        return true;
    return splitX != 0 && Area{ 0, area.top + splitY, splitX, area.bottom }.meets(tile);
}
} // namespace

// Ranks a tile: 4 meets the visible area or a frozen pane, 3 lies within the margin around it, 2
// is farther off, 1 is in another part or mode, 0 has an id of 0 or more. An empty area gives 2
// before anything else is tested.
int8_t visibility(const View& view, const TileDesc& tile)
{
    const Area area = effectiveArea(view);
    if (isEmpty(area))
        return 2;
    if (!inSelectedPart(view, tile) || tile.getId() >= 0)
        return tile.getId() >= 0 ? 0 : 1;

    const Area pane{ area.left + view.splitX, area.top + view.splitY, area.right, area.bottom };
    if (pane.meets(tile))
        return 4;
    if (inFrozenPane(view, area, tile))
        return 4;
    const int64_t margin = 2 * std::max(area.right - area.left, area.bottom - area.top);
    const Area near{ pane.left - margin, pane.top - margin, pane.right + margin, pane.bottom + margin };
    return near.meets(tile) ? 3 : 2;
}

int64_t onFlyLimit(const View& view)
{
    if (view.tileTwipWidth == 0 || view.tileTwipHeight == 0)
        return 200;
    const Area area = effectiveArea(view);
    // Adding 1 counts the tiles at both edges. An area 16000 by 12000 from the origin with tiles
    // of 3840 has 5 columns and 4 rows, so the limit is 22; small areas still get 10.
    const int64_t columns = area.right / view.tileTwipWidth - area.left / view.tileTwipWidth + 1;
    const int64_t rows = area.bottom / view.tileTwipHeight - area.top / view.tileTwipHeight + 1;
    const float limit = std::max(static_cast<float>(columns * rows) * 1.1f, 10.0f);
    return static_cast<int64_t>(limit);
}

bool canSendNow(const View& view, std::size_t onFly, const TileDesc& tile)
{
    if (isEmpty(effectiveArea(view)))
        return true;
    if (static_cast<int64_t>(onFly) < onFlyLimit(view))
        return true;
    if (tile.getId() >= 0)
        return true;
    if (view.visibleAreaPart == view.selectedPart && view.visibleAreaMode == view.selectedMode)
        return visibility(view, tile) >= 3;
    // The client switched part or mode since it last set its visible area.
    return tile.getPart() == view.selectedPart && tile.getMode() == view.selectedMode;
}

std::size_t removeOutdated(TilesOnFly& tilesOnFly, std::chrono::steady_clock::time_point now)
{
    std::size_t removed = 0;
    for (const auto& [wid, queued] : tilesOnFly)
    {
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - queued).count();
        // Expects the oldest entry first. Once one entry is over 10000 ms, those over 9000 go with
        // it: ages 10400, 9500 and 8000 lose two, while 9500 alone stays.
        if (age <= 10000 && (removed == 0 || age <= 9000))
            break;
        Log::trace("Tracker tileID ", wid, " was dropped because of time out (", age, "ms",
                   "). Tileprocessed message did not arrive in time.");
        ++removed;
    }
    if (removed > 0)
    {
        tilesOnFly.erase(tilesOnFly.begin(), tilesOnFly.begin() + static_cast<std::ptrdiff_t>(removed));
        Log::warn("client not consuming tiles; stalled for ", 10, " seconds: removed tracking for ", removed,
                  " on the fly tiles");
    }
    return removed;
}

bool buildTileMessage(const TileDesc& tile, const TileData& data, TileWireId lastSent, std::vector<char>& output)
{
    const bool png = data.isPng();
    // A receiver whose last wire id precedes the first stored one lacks the key frame, so deltas
    // would have no base. The data must hold at least one blob. The header stays in output even
    // when false is returned.
    const bool keyframe = png || lastSent < data.getFirstWid();
    const std::string header = tile.serialize(keyframe ? "tile:" : "delta:", "\n");
    output.insert(output.end(), header.begin(), header.end());
    return data.appendChangesSince(output, png ? 0 : lastSent);
}

bool imageSizesFit(const TileCombined& combined, std::size_t payloadSize)
{
    uint64_t total = 0;
    for (const TileDesc& tile : combined.getTiles())
    {
        // Refused before the cast to unsigned, where sizes of -1 and 1 would wrap around to a
        // total of 0.
        if (tile.getImgSize() < 0)
            return false;
        total += static_cast<uint64_t>(tile.getImgSize());
    }
    return total <= payloadSize;
}
std::size_t screenGridLimit(int pixelWidth, int pixelHeight)
{
    constexpr int64_t MaxScreenPixels = 16384;
    // The 2 extra cover the division's remainder and tiles cut at the edges: 256 pixels give 64 +
    // 2 = 66 columns, and 66 by 66 is 4356. Sizes below 1 count as 1, which avoids dividing by
    // zero.
    const int64_t columns = MaxScreenPixels / std::max(pixelWidth, 1) + 2;
    const int64_t rows = MaxScreenPixels / std::max(pixelHeight, 1) + 2;
    return static_cast<std::size_t>(columns * rows);
}
} // namespace TileFlow
