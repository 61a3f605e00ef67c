#pragma once
// TileFlow: the per-view rules of sending tiles, kept apart from the client
// session so they can be reasoned about alone: a tile's rank against the
// visible area, the limit of tiles on the fly, their time-out, the "tile:" or
// "delta:" message a view gets, and the cutting of a "tilecombine:" payload.
// Pure functions, called on the document broker's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/TileDesc.hpp"
#include "common/Util.hpp"

class TileData;

namespace TileFlow
{
/// What of a client's view decides where its tiles rank (document units).
struct View
{
    Util::Rectangle visibleArea;
    std::string_view visibleAreaPart;
    int visibleAreaMode = 0;
    std::string_view selectedPart;
    int selectedMode = 0;
    int splitX = 0;
    int splitY = 0;
    int tileTwipWidth = 0;
    int tileTwipHeight = 0;
    bool isTextDocument = false;
};

using TilesOnFly = std::vector<std::pair<TileWireId, std::chrono::steady_clock::time_point>>;

/// 4 in the view (or a frozen pane), 3 near it, 2 away from it or no view,
/// 1 in another part, 0 for a tile with a request id.
int8_t visibility(const View& view, const TileDesc& tile);
/// How many unacknowledged tiles the view may have before far tiles wait.
int64_t onFlyLimit(const View& view);
/// Whether the tile may go now with onFly tiles unacknowledged.
bool canSendNow(const View& view, std::size_t onFly, const TileDesc& tile);
/// Drops the oldest entries not acknowledged in about ten seconds; returns how many.
std::size_t removeOutdated(TilesOnFly& tilesOnFly, std::chrono::steady_clock::time_point now);

/// The "tile:" or "delta:" message that brings a view holding lastSent up
/// to date; returns whether any tile bytes were appended after the header.
bool buildTileMessage(const TileDesc& tile, const TileData& data, TileWireId lastSent, std::vector<char>& output);

/// The most tiles one request is served: the grid of a screen of 16384
/// pixels a side in tiles of that many pixels, with a partial tile at each
/// edge. What a page claims to show is its own claim; this keeps one request
/// from holding the threads every view of the document shares.
std::size_t screenGridLimit(int pixelWidth, int pixelHeight);
/// Checks that the image sizes of a "tilecombine:" response fit the payload
/// bytes after its first line; sizes are added in 64 bits.
bool imageSizesFit(const TileCombined& combined, std::size_t payloadSize);
} // namespace TileFlow
