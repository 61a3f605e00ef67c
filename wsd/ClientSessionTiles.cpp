// The client session's side of the tile flow: what it may be sent now and
// the "tile:"/"delta:" messages that bring it up to date.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "common/StringVector.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/TileData.hpp"
#include "wsd/TileFlow.hpp"

namespace
{
TileFlow::View viewOf(const ClientSession::Rect& area, const std::string& areaPart, int areaMode,
                      const std::string& selectedPart, int selectedMode, int splitX, int splitY, int tileTwipWidth,
                      int tileTwipHeight, bool isTextDocument)
{
    TileFlow::View view;
    view.visibleArea = area;
    view.visibleAreaPart = areaPart;
    view.visibleAreaMode = areaMode;
    view.selectedPart = selectedPart;
    view.selectedMode = selectedMode;
    view.splitX = splitX;
    view.splitY = splitY;
    view.tileTwipWidth = tileTwipWidth;
    view.tileTwipHeight = tileTwipHeight;
    view.isTextDocument = isTextDocument;
    return view;
}
/// The most tiles one "tilecombine" is served: a screen's grid, counted in
/// tiles of at least 256 pixels a side however small the page asks them.
std::size_t maxTilesPerRequest(const TileCombined& combined)
{
    constexpr int SmallestCountedTile = 256;
    return TileFlow::screenGridLimit(std::max(combined.getWidth(), SmallestCountedTile),
                                     std::max(combined.getHeight(), SmallestCountedTile));
}

/// True when two of the tiles lie at one position.
bool hasTwoAtOnePlace(const std::vector<TileDesc>& tiles)
{
    std::unordered_set<uint64_t> seen;
    seen.reserve(tiles.size());
    for (const TileDesc& tile : tiles)
    {
        const uint64_t place = (uint64_t(uint32_t(tile.getTilePosX())) << 32) | uint32_t(tile.getTilePosY());
        if (!seen.insert(place).second)
            return true;
    }
    return false;
}
} // namespace

bool ClientSession::canSendTileNow(const TileDesc& tile) const
{
    const TileFlow::View view = viewOf(_visibleArea, _visibleAreaPart, _visibleAreaMode, _clientSelectedPart,
                                       _clientSelectedMode, _splitX, _splitY, _tileTwipWidth, _tileTwipHeight,
                                       _isTextDocument);
    return TileFlow::canSendNow(view, _tilesOnFly.size(), tile);
}

int8_t ClientSession::getTileVisibility(const TileDesc& tile) const
{
    const TileFlow::View view = viewOf(_visibleArea, _visibleAreaPart, _visibleAreaMode, _clientSelectedPart,
                                       _clientSelectedMode, _splitX, _splitY, _tileTwipWidth, _tileTwipHeight,
                                       _isTextDocument);
    return TileFlow::visibility(view, tile);
}

void ClientSession::removeOutdatedTilesOnFly(std::chrono::steady_clock::time_point now)
{
    TileFlow::removeOutdated(_tilesOnFly, now);
}

void ClientSession::resetLastSentWireId(const TileDesc& tile)
{
    const auto it = _lastSentWireIds.find(tile);
    if (it != _lastSentWireIds.end())
        it->second = 0;
}

bool ClientSession::sendTileNow(const TileDesc& tile, const Tile& data)
{
    if (!canSendTileNow(tile))
    {
        Log::trace(getName(), ": Keeping tile in the cache for now: ", TileText{ tile });
        return false;
    }

    // The page is brought up to the newest blob whatever wire id its request named:
    // that is what it holds afterwards, and what the next delta builds on.
    TileDesc sent = tile;
    sent.setWireId(data->getLastWid());
    const auto [entry, added] = _lastSentWireIds.try_emplace(sent, sent.getWireId());
    const TileWireId lastSent = added ? 0 : std::exchange(entry->second, sent.getWireId());

    std::vector<char> output;
    const bool appended = TileFlow::buildTileMessage(sent, *data, lastSent, output);
    if (Log::isLevelEnabled(Log::Level::Trace))
    {
        const std::string_view header(output.data(), std::find(output.begin(), output.end(), '\n') - output.begin());
        Log::trace(getName(), ": Sending tile message: ", header, " lastSendId ", lastSent, " content ", appended);
    }

    if (!sendBinaryFrame(output.data(), static_cast<int>(output.size())))
        return false;

    if (const std::shared_ptr<DocumentBroker> docBroker = _docBroker.lock())
    {
        docBroker->recordFirstTileSent();
        if (!_firstTileSent)
        {
            _firstTileSent = true;
            forwardToChild("firsttilesent", docBroker);
        }
    }
    return true;
}

bool ClientSession::sendTile(const char* /*buffer*/, int /*length*/, const StringVector& tokens,
                             const std::shared_ptr<DocumentBroker>& docBroker)
{
    try
    {
        docBroker->handleTileRequest(tokens, true, client_from_this());
        return true;
    }
    catch (const std::exception& exc)
    {
        Log::error(getName(), ": Failed to process tile command: ", exc.what());
        return sendTextFrameAndLogError(Protocol::makeErrorMessage("tile", "invalid", exc.what()));
    }
}

bool ClientSession::sendCombinedTiles(const char* /*buffer*/, int /*length*/, const StringVector& tokens,
                                      const std::shared_ptr<DocumentBroker>& docBroker)
{
    try
    {
        TileCombined combined = TileCombined::parse(tokens);
        // The page's own view ids are never trusted.
        combined.setCanonicalViewId(_canonicalViewId);
        const std::vector<TileDesc>& tiles = combined.getTiles();
        // One request's work on the broker's and the kit's threads, which
        // every view of the document shares, grows with its tile count.
        const std::size_t limit = maxTilesPerRequest(combined);
        if (tiles.size() > limit)
        {
            Log::error(getName(), ": Refusing a tilecombine of ", tiles.size(), " tiles; at most ", limit,
                       " are served in one request");
            return sendTextFrameAndLogError(Protocol::makeErrorMessage(
                "tile", "invalid", "too many tiles: " + std::to_string(tiles.size()) + ", at most " + std::to_string(limit)));
        }
        if (hasTwoAtOnePlace(tiles))
        {
            Log::error(getName(), ": Dangerous, tilecombine with duplicates is not acceptable");
            return sendTextFrameAndLogError("error: cmd=tile kind=invalid");
        }
        docBroker->handleTileCombinedRequest(combined, true, client_from_this());
    }
    catch (const std::exception& exc)
    {
        Log::error(getName(), ": Failed to process tilecombine command: ", exc.what());
    }
    return true;
}

void ClientSession::onTileProcessed(TileWireId wid)
{
    const auto it = std::find_if(_tilesOnFly.begin(), _tilesOnFly.end(),
                                 [wid](const auto& entry) { return entry.first == wid; });
    if (it == _tilesOnFly.end())
    {
        Log::info(getName(), ": Tileprocessed message with an unknown wire-id '", wid, "' from session ", getId());
        return;
    }
    _tilesOnFly.erase(it);
}

void ClientSession::acknowledgeTiles(std::string_view wids)
{
    std::vector<TileWireId> acknowledged;
    wids = wids.substr(0, wids.find('\n'));
    while (!wids.empty())
    {
        const std::size_t comma = wids.find(',');
        const std::string_view field = wids.substr(0, comma);
        wids = comma == std::string_view::npos ? std::string_view() : wids.substr(comma + 1);
        if (field.empty())
            continue;
        std::size_t pos = 0;
        const auto [value, status] = Util::parseInt32(field, pos);
        // A bad field is still acknowledged, so that a confused page cannot block its tiles.
        if (status > Util::ParseTrailing)
            Log::warn(getName(), ": Invalid syntax for tileprocessed wireid '", field, "'");
        acknowledged.push_back(static_cast<TileWireId>(value));
    }
    if (acknowledged.size() == 1)
    {
        onTileProcessed(acknowledged.front());
        return;
    }

    // As one removal per id, oldest entry first, but in one pass over the
    // tiles on the fly however long the page's list is.
    std::unordered_map<TileWireId, std::size_t> pending;
    for (const TileWireId wid : acknowledged)
        ++pending[wid];
    std::erase_if(_tilesOnFly, [&pending](const auto& entry) {
        const auto it = pending.find(entry.first);
        if (it == pending.end() || it->second == 0)
            return false;
        --it->second;
        return true;
    });
    for (const TileWireId wid : acknowledged)
    {
        std::size_t& left = pending[wid];
        if (left == 0)
            continue;
        --left;
        Log::info(getName(), ": Tileprocessed message with an unknown wire-id '", wid, "' from session ", getId());
    }
}

void ClientSession::logSyntaxErrorDetails(const StringVector& tokens, std::string_view message) const
{
    Log::warn(getName(), ": Invalid syntax for '", tokens.view(0), "' message: [", message, "]");
}
