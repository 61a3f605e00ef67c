#pragma once
// TileSubscriber: what the tile cache needs of a view that waits for tiles
// (the client session). The cache holds subscribers only weakly and calls
// them on the document broker's thread.

#include <memory>
#include <string>

class TileData;
class TileDesc;
using Tile = std::shared_ptr<TileData>;

class TileSubscriber
{
public:
    virtual ~TileSubscriber() = default;

    /// The view's name in log lines.
    virtual const std::string& getSubscriberName() const = 0;
    /// Sends the cached tile, as a key frame or as the deltas the view lacks;
    /// false when it was held back or could not be sent.
    virtual bool sendTileNow(const TileDesc& tile, const Tile& data) = 0;
    /// Sends one text message ("tilegone:") to the view.
    virtual bool sendTileText(const std::string& text) = 0;
};
