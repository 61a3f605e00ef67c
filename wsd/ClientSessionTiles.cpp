// The client session's side of the tile flow: what it may be sent now and
// the "tile:"/"delta:" messages that bring it up to date.
#include <utility>

#include "common/Log.hpp"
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

    const auto [entry, added] = _lastSentWireIds.try_emplace(tile, tile.getWireId());
    const TileWireId lastSent = added ? 0 : std::exchange(entry->second, tile.getWireId());

    std::vector<char> output;
    const bool appended = TileFlow::buildTileMessage(tile, *data, lastSent, output);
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
