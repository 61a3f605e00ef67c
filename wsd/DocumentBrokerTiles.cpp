// The broker's side of the tile flow: tile requests answered from the cache
// or sent to the kit for rendering, and the kit's rendered tiles handed to
// the cache, which delivers them to the waiting sessions.
#include <algorithm>

#include "common/Log.hpp"
#include "common/Message.hpp"
#include "common/StringVector.hpp"
#include "common/TileDesc.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/Process.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/TileData.hpp"
#include "wsd/TileFlow.hpp"

namespace
{
/// Tiles of one kind can travel in one "tilecombine".
bool sameKind(const TileDesc& a, const TileDesc& b)
{
    // Position, version and wire ids are left out of the comparison, so tiles in one combine may
    // differ in those.
    return a.getPart() == b.getPart() && a.getMode() == b.getMode() && a.getWidth() == b.getWidth()
           && a.getHeight() == b.getHeight() && a.getTileWidth() == b.getTileWidth()
           && a.getTileHeight() == b.getTileHeight() && a.getCanonicalViewId() == b.getCanonicalViewId();
}

/// Groups of tiles of one kind, in the order of their first tiles.
std::vector<std::vector<TileDesc>> groupByKind(const std::vector<TileDesc>& tiles)
{
    // Comparing with the first tile of a group is enough, because all of a group's tiles agree in
    // the compared fields. Kinds A, B, A give the groups {A, A} and {B}. A group is created with
    // its first tile in it, so front() is valid.
    std::vector<std::vector<TileDesc>> groups;
    for (const TileDesc& tile : tiles)
    {
        const auto group = std::find_if(groups.begin(), groups.end(),
                                        [&tile](const auto& g) { return sameKind(g.front(), tile); });
        if (group != groups.end())
            group->push_back(tile);
        else
            groups.push_back({ tile });
    }
    return groups;
}

/// Merges a request into the session's queue: queued places take the new versions.
void queueRequestedTiles(std::deque<TileDesc>& queue, const std::vector<TileDesc>& tiles, int canonicalViewId)
{
    if (queue.empty())
    {
        queue.assign(tiles.begin(), tiles.end());
        return;
    }
    // Entries queued under an earlier canonical view id move to the session's current one before
    // the search, so that the rest of the queue is not requested for a view the session has left.
    for (TileDesc& queued : queue)
        queued.setCanonicalViewId(canonicalViewId);
    for (const TileDesc& tile : tiles)
    {
        // A tile that is already queued keeps its place and takes only the newer version and wire
        // ids; an unknown one goes to the end. Asking again for the same area therefore neither
        // lengthens the queue nor delays what was waiting.
        const auto it = std::find_if(queue.begin(), queue.end(),
                                     [&tile](const TileDesc& queued) { return TileKeyEqual()(queued, tile); });
        if (it == queue.end())
            queue.push_back(tile);
        else
        {
            it->setVersion(tile.getVersion());
            it->setOldWireId(tile.getOldWireId());
            it->setWireId(tile.getWireId());
        }
    }
}
} // namespace

void DocumentBroker::createTileCache(const std::string& uri, WallTime modifiedTime)
{
    // Until this has run there is no cache, and the tile handlers below check for that before they
    // use it. The calling thread is recorded as the cache's owner, so call this on the broker's
    // thread.
    _tileCache = std::make_unique<TileCache>(uri, modifiedTime);
    _tileCache->setThreadOwner(ProcUtil::getThreadId());
    // A delta whose tile was evicted is rendered again as a key frame.
    _tileCache->setRenderRequester([this](const TileDesc& tile) {
        if (const std::shared_ptr<ChildProcess> child = getChildProcess())
            child->sendTextFrame("tile " + tile.serialize());
        ++_renderedTileCount;
    });
}

void DocumentBroker::handleTileRequest(const StringVector& tokens, bool forceKeyframe,
                                       const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    TileDesc tile = TileDesc::parse(tokens);
    tile.setCanonicalViewId(session->getCanonicalViewId());
    // The counter is raised before use, so this request carries a higher version than those
    // numbered before it.
    tile.setVersion(static_cast<int>(++_tileVersion));

    const std::string tileMsg = tile.serialize();
    Log::trace("Tile request for ", tileMsg);
    if (!_tileCache)
    {
        Log::warn("Tile request without a loaded document?");
        return;
    }

    if (forceKeyframe)
    {
        Log::trace("forcing a keyframe for tilecombined tile");
        // This has to come before the lookup: a valid cached tile is sent and the method returns
        // at once.
        session->resetLastSentWireId(tile);
    }

    const Tile cached = _tileCache->lookupTile(tile);
    if (cached && cached->isValid())
    {
        // A client's own wid= names nothing that it was sent.
        tile.setWireId(cached->getLastWid());
        session->sendTileNow(tile, cached);
        return;
    }

    if (!cached || cached->tooLarge())
        tile.setOldWireId(0);
    // The subscription records who is waiting. When the kit's answer reaches handleTileResponse,
    // saving the tile in the cache is what notifies this session.
    _tileCache->subscribeToTileRendering(tile, session, Clock::now());

    Log::debug("Sending render request for tile (", tile.getPart(), ',', tile.getMode(), ',', tile.getTilePosX(),
               ',', tile.getTilePosY(), ").");
    if (const std::shared_ptr<ChildProcess> child = getChildProcess())
        child->sendTextFrame("tile " + tileMsg);
    ++_renderedTileCount;
}

// Works in two steps. The loop requests rendering for tiles that the cache cannot serve; then all
// the tiles, valid ones included, join the session's queue, and sendRequestedTiles sends what is
// ready. A tile requested in the loop at version 8 is queued at version 8 too, so the second step
// finds that rendering under way and only subscribes.
void DocumentBroker::handleTileCombinedRequest(TileCombined& tileCombined, bool forceKeyframe,
                                               const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    Log::trace("TileCombined request for ", tileCombined.serialize(), " from ", forceKeyframe ? "client" : "wsd");
    if (!_tileCache)
    {
        Log::warn("Combined tile request without a loaded document?");
        return;
    }

    const TimePoint now = Clock::now();
    const int version = static_cast<int>(++_tileVersion);
    std::vector<TileDesc> tilesNeedsRendering;
    bool hasOldWireId = false;
    for (TileDesc& tile : tileCombined.getTiles())
    {
        tile.setVersion(version);
        // A tile that names an old wire id keeps it even when keyframes are forced. The 1 set here
        // lasts only if the cache holds a usable entry; for a missing or too large one it goes
        // back to 0 below.
        if (forceKeyframe && tile.getOldWireId() == 0)
        {
            Log::trace("forcing a keyframe for tilecombined tile (", tile.getPart(), ',', tile.getMode(), ',',
                       tile.getTilePosX(), ',', tile.getTilePosY(), ").");
            session->resetLastSentWireId(tile);
            tile.setOldWireId(1);
            hasOldWireId = true;
        }

        const Tile cached = _tileCache->lookupTile(tile);
        // A missing or too large entry needs a full keyframe, hence old wire id 0. An entry that
        // is merely invalid keeps its old id, so the kit may answer with a delta. A valid entry
        // asks for nothing here and is sent from the queue.
        if (!cached || cached->tooLarge())
        {
            tile.setOldWireId(0);
            requestTileRendering(tile, true, version, now, tilesNeedsRendering, session);
        }
        else if (!cached->isValid())
            requestTileRendering(tile, false, version, now, tilesNeedsRendering, session);
    }

    if (hasOldWireId)
        tileCombined.setHasOldWireIds(true);
    if (!tilesNeedsRendering.empty())
        sendTileCombine(TileCombined::create(tilesNeedsRendering));

    queueRequestedTiles(session->getRequestedTiles(), tileCombined.getTiles(), session->getCanonicalViewId());
    sendRequestedTiles(session);
}

// Sends nothing itself: it subscribes the session and, if a new rendering is needed, appends the
// tile to tilesNeedsRendering for the caller to send. The result tells whether the tile is of the
// same kind as the one appended before it; kinds A, A, B return true, true, false. If no call
// returns false, the whole list fits in one combine.
bool DocumentBroker::requestTileRendering(TileDesc& tile, bool forceKeyframe, int version, TimePoint now,
                                          std::vector<TileDesc>& tilesNeedsRendering,
                                          const std::shared_ptr<ClientSession>& session)
{
    // A rendering under way serves this request only if it is at least as new. One at version 5
    // does not satisfy a tile at version 7, which is requested again. Joining an existing
    // rendering adds nothing to the list, so it cannot break compatibility.
    if (_tileCache->hasTileBeingRendered(tile, &now)
        && _tileCache->getTileBeingRenderedVersion(tile) >= tile.getVersion())
    {
        _tileCache->subscribeToTileRendering(tile, session, now);
        return true;
    }

    tile.setVersion(version);
    if (forceKeyframe)
    {
        Log::trace("Forcing keyframe for tile was oldwid ", tile.getOldWireId());
        tile.setOldWireId(0);
    }
    // Must be worked out before the push, after which back() would be the tile itself.
    const bool compatible = tilesNeedsRendering.empty() || sameKind(tilesNeedsRendering.back(), tile);
    tilesNeedsRendering.push_back(tile);
    ++_renderedTileCount;
    // Subscribing comes after the version and old wire id are final, so the cache registers the
    // tile as it will be requested.
    _tileCache->subscribeToTileRendering(tile, session, now);
    return compatible;
}

// Empties the session's queue: valid cached tiles are sent at once, the others are gathered and
// requested from the kit together. Without a cache the queue is left as it is for a later call.
void DocumentBroker::sendRequestedTiles(const std::shared_ptr<ClientSession>& session)
{
    assertCorrectThread();
    const TimePoint now = Clock::now();
    session->removeOutdatedTilesOnFly(now);

    std::deque<TileDesc>& requested = session->getRequestedTiles();
    if (requested.empty() || !_tileCache)
        return;

    std::vector<TileDesc> tilesNeedsRendering;
    bool allCompatible = true;
    bool versionRaised = false;
    const auto handle = [&](TileDesc& tile) {
        const Tile cached = _tileCache->lookupTile(tile);
        if (cached && cached->isValid())
        {
            tile.setWireId(cached->getLastWid());
            session->sendTileNow(tile, cached);
            return;
        }
        // The version goes up at most once per call, and only when some tile is not valid in the
        // cache. All tiles newly requested by this call share it.
        if (!versionRaised)
        {
            ++_tileVersion;
            versionRaised = true;
        }
        const bool compatible = requestTileRendering(tile, !cached, static_cast<int>(_tileVersion), now,
                                                     tilesNeedsRendering, session);
        allCompatible = allCompatible && compatible;
    };

    // Tiles with visibility 4 or more are handled as they are taken off, the rest afterwards in
    // their queued order. Visibilities 2, 5, 4 are handled as 5, 4, 2.
    std::vector<TileDesc> later;
    while (!requested.empty())
    {
        // The tile is moved out before the pop, which destroys the queue's element.
        TileDesc tile = std::move(requested.front());
        requested.pop_front();
        if (session->getTileVisibility(tile) >= 4)
            handle(tile);
        else
            later.push_back(std::move(tile));
    }
    for (TileDesc& tile : later)
        handle(tile);

    if (tilesNeedsRendering.empty())
        return;
    // One mismatch between neighbours is enough to need grouping. Kinds A, B, A go out as two
    // combines, one with both A tiles and one with B.
    if (allCompatible)
        sendTileCombine(TileCombined::create(tilesNeedsRendering));
    else
        for (const std::vector<TileDesc>& group : groupByKind(tilesNeedsRendering))
            sendTileCombine(TileCombined::create(group));
}

void DocumentBroker::sendTileCombine(const TileCombined& tileCombined)
{
    const std::string request = tileCombined.serialize("tilecombine");
    Log::trace("Some of the tiles were not prerendered. Sending residual tilecombine: ", request);
    if (const std::shared_ptr<ChildProcess> child = getChildProcess())
        child->sendTextFrame(request);
}

void DocumentBroker::handleTileResponse(const std::shared_ptr<Message>& message)
{
    assertCorrectThread();
    const std::string& firstLine = message->firstLine();
    Log::debug("Handling tile: ", firstLine);
    if (!_tileCache)
    {
        Log::warn("Dropping tile response without a tile cache: ", firstLine);
        return;
    }
    const std::size_t n = firstLine.size();
    const std::size_t size = message->size();
    // The message is the first line, one separator byte and the image. With a first line of 40
    // bytes, a size of 41 has no image and is dropped, while 42 leaves one byte at offset 41. The
    // check also keeps the unsigned size - n - 1 from wrapping.
    if (n + 1 >= size)
    {
        Log::warn("Dropping empty tile response: ", firstLine);
        return;
    }
    // A line that fails to parse costs only this response: the exception is logged and does not
    // reach the caller.
    try
    {
        const TileDesc tile = TileDesc::parse(std::string_view(firstLine));
        _tileCache->saveTileAndNotify(tile, message->data().data() + n + 1, size - n - 1);
    }
    catch (const std::exception& exc)
    {
        Log::error("Failed to process tile response [", firstLine, "]: ", exc.what(), '.');
    }
}

void DocumentBroker::handleTileCombinedResponse(const std::shared_ptr<Message>& message)
{
    assertCorrectThread();
    const std::string& firstLine = message->firstLine();
    Log::debug("Handling tile combined: ", firstLine);
    if (!_tileCache)
    {
        Log::warn("Dropping tilecombine response without a tile cache: ", firstLine);
        return;
    }
    const std::size_t n = firstLine.size();
    const std::size_t size = message->size();
    // Looser than for a single tile: a message that ends right after the separator goes on with a
    // payload of 0 bytes. Only a size that would make size - n - 1 wrap is stopped here.
    if (n + 1 > size)
    {
        Log::info("Dropping empty tilecombine response: ", firstLine);
        return;
    }
    try
    {
        const TileCombined combined = TileCombined::parse(std::string_view(firstLine));
        // Sizes past the payload would read beyond the message: nothing of it is stored.
        if (!TileFlow::imageSizesFit(combined, size - n - 1))
        {
            Log::error("Failed to process tile response [", firstLine, "]: image sizes exceed the payload of ",
                       size - n - 1, " bytes.");
            return;
        }
        // The images lie back to back in the order of the tiles in the first line. With a first
        // line of 50 bytes and sizes 100, 0 and 30, they start at 51, 151 and 151. Nothing in the
        // loop bounds the offset, so the size check must come first.
        std::size_t offset = n + 1;
        for (const TileDesc& tile : combined.getTiles())
        {
            const auto length = static_cast<std::size_t>(tile.getImgSize());
            _tileCache->saveTileAndNotify(tile, message->data().data() + offset, length);
            offset += length;
        }
    }
    catch (const std::exception& exc)
    {
        Log::error("Failed to process tile response [", firstLine, "]: ", exc.what(), '.');
    }
}

void DocumentBroker::handleTileGoneResponse(const std::shared_ptr<Message>& message)
{
    assertCorrectThread();
    const std::string& firstLine = message->firstLine();
    Log::debug("Handling gone tile: ", firstLine);
    if (!_tileCache)
    {
        Log::warn("Dropping gone tile without a tile cache: ", firstLine);
        return;
    }
    try
    {
        // The first line alone names the tile, so no payload is looked for.
        _tileCache->forgetGoneTile(TileDesc::parse(std::string_view(firstLine)));
    }
    catch (const std::exception& exc)
    {
        Log::error("Failed to process gone tile [", firstLine, "]: ", exc.what(), '.');
    }
}

void DocumentBroker::recordFirstTileSent()
{
    if (_firstTileSent)
        return;
    // Set before anything else, so the stamp is taken for the first tile only, whether or not a
    // message follows.
    _firstTileSent = true;
    _loadStamps.stamp("firstTileSent");
    if (_loadStampsSent)
        return;
    // Built after the stamp above, so that the message can include it. The sent flag is set only
    // once there is something to broadcast.
    const std::string message = _loadStamps.toMessage("serverloadtimings:");
    if (message.empty())
        return;
    _loadStampsSent = true;
    Log::debug("Broadcasting [", message, "]");
    broadcastMessage(message);
}
