/*
 * Keeps rendered tiles of one document and the list of sessions waiting for tiles still being
 * rendered. A session subscribes with subscribeToTileRendering(); when the pixels arrive,
 * saveTileAndNotify() stores them, sends them to the subscribers and ends the rendering unless a
 * newer version is awaited. A cached tile is a key frame plus the deltas appended to it, so a
 * delta without its base cannot be stored and a key frame is requested instead. The tile map, the
 * age index and the byte total describe the same entries and must change together.
 */
#include "wsd/TileCache.hpp"

#include <ostream>

#include "common/Anonymizer.hpp"
#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "wsd/TileData.hpp"

namespace
{

// Uses the steady clock, so a change of the system time cannot distort the durations; fractions of
// a millisecond are cut off.
long long millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

// Subscribers are held weakly, so a closed session leaves an expired entry in the list. A list
// that is empty or holds only such entries counts as nobody waiting.
bool TileCache::TileBeingRendered::hasLiveSubscriber() const
{
    for (const auto& weak : _subscribers)
        if (!weak.expired())
            return true;
    return false;
}

TileCache::TileCache(std::string docUrl, std::chrono::system_clock::time_point modifiedTime)
    : _docUrl(std::move(docUrl))
{
    // Reads the member because the parameter has been moved from. The modification time is only
    // logged here, not kept.
    Log::info("TileCache ctor for uri [", FileUtil::anonymizeUrl(_docUrl), "], modifiedTime=",
              std::chrono::duration_cast<std::chrono::seconds>(modifiedTime.time_since_epoch()).count(), '.');
}

TileCache::~TileCache()
{
    Log::info("~TileCache dtor for uri [", FileUtil::anonymizeUrl(_docUrl), "].");
}

// Renderings in progress are left alone, so their subscribers still get an answer. If that answer
// is a delta, its base is now gone and saveTileAndNotify() asks for a key frame.
void TileCache::clear()
{
    // The age entries point into the tile map, so they go first; the other order would leave them
    // dangling.
    _byAge.clear();
    _cache.clear();
    for (auto& streams : _streamCache)
        streams.clear();
    _cacheSize = 0;
    Log::info("Completely cleared tile cache for: ", _docUrl);
}

void TileCache::assertCorrectThread(const Log::SourceLocationGetter& caller) const
{
    ProcUtil::assertCorrectThread(_owner, caller);
}

// An empty Tile means that nothing is cached for this key; callers must test the result before
// using it.
Tile TileCache::findTile(const TileDesc& tile) const
{
    const CachedTile* const cached = _cache.find(tile);
    if (!cached)
        return {};
    const Tile& data = cached->tile;
    // The first wire id belongs to the key frame, so a tile with 3 wire ids is logged with 2
    // deltas.
    Log::trace("Found cache tile: ", TileText{ tile }, " of size ", data->dataSize(), " keyframe id ",
               data->getFirstWid(), " size: ", data->dataSize(), " deltas: ", data->wids().size() - 1);
    return data;
}

std::shared_ptr<TileCache::TileBeingRendered> TileCache::findTileBeingRendered(const TileDesc& tile) const
{
    assertCorrectThread();
    const auto it = _tilesBeingRendered.find(tile);
    return it != _tilesBeingRendered.end() ? it->second : nullptr;
}

// Without a time any rendering counts. With one, a rendering that is no longer fresh counts as
// absent, which lets the caller issue it again.
bool TileCache::hasTileBeingRendered(const TileDesc& tile, const TimePoint* now) const
{
    const auto it = _tilesBeingRendered.find(tile);
    if (it == _tilesBeingRendered.end())
        return false;
    return now == nullptr || it->second->isFresh(*now);
}

// Gives 0 when nothing is being rendered, so 0 alone does not prove that a rendering exists.
int TileCache::getTileBeingRenderedVersion(const TileDesc& tile) const
{
    const auto it = _tilesBeingRendered.find(tile);
    return it != _tilesBeingRendered.end() ? it->second->getVersion() : 0;
}

// Returns true if the subscriber was added and false if it was already waiting. The first
// subscriber creates the rendering, whose age is counted from now.
bool TileCache::subscribeToTileRendering(const TileDesc& tile, const std::shared_ptr<TileSubscriber>& subscriber,
                                         TimePoint now)
{
    assertCorrectThread();
    const std::shared_ptr<TileBeingRendered> rendering = findTileBeingRendered(tile);
    if (!rendering)
    {
        Log::debug("Subscribing ", subscriber->getSubscriberName(), " to tile ", TileDebugName{ tile }, " ver=",
                   tile.getVersion(), " which has no subscribers ", TileText{ tile });
        auto created = std::make_shared<TileBeingRendered>(tile, now);
        created->getSubscribers().push_back(subscriber);
        _tilesBeingRendered[tile] = std::move(created);
        return true;
    }

    // A stalled rendering is only logged; it keeps its subscribers and its start time, and the
    // request is still handled below.
    if (!rendering->isFresh(now))
        Log::debug("Painting stalled; need to re-issue on tile ", TileDebugName{ tile });

    auto& subscribers = rendering->getSubscribers();
    for (const auto& weak : subscribers)
    {
        // An expired entry locks to null and so never matches a live subscriber.
        if (weak.lock() == subscriber)
        {
            Log::trace("Redundant request to subscribe on tile ", TileDebugName{ tile });
            // Makes forgetTileBeingRendered() wait for the newer result. If a session subscribed
            // at version 3 asks again at version 5, the result for 3 is still sent, but the
            // rendering stays until 5 arrives.
            rendering->setVersion(tile.getVersion());
            return false;
        }
    }

    Log::debug("Subscribing ", subscriber->getSubscriberName(), " to tile ", TileDebugName{ tile }, " which has ",
               subscribers.size(), " subscribers already.");
    subscribers.push_back(subscriber);
    return true;
}

// Ends a rendering only if the arrived tile is at least as new as the awaited version: with 5
// awaited, 4 leaves it in place and 5 or 6 removes it.
void TileCache::forgetTileBeingRendered(const TileDesc& tile, const std::shared_ptr<TileBeingRendered>& rendering)
{
    assertCorrectThread();
    if (tile.getVersion() >= rendering->getVersion())
    {
        Log::trace("Removing all subscribers for ", TileText{ rendering->getTile() });
        _tilesBeingRendered.erase(rendering->getTile());
    }
    else
    {
        Log::trace("Racing renderings for tile ", TileText{ rendering->getTile() }, " waiting for ver ",
                   rendering->getVersion(), " but have ", tile.getVersion());
    }
}

// A subscriber is listed once per rendering, so this counts tiles and not requests. Stalled
// renderings are left out, so they do not weigh on the session's count.
int TileCache::countTilesBeingRenderedForSession(const std::shared_ptr<TileSubscriber>& subscriber,
                                                 TimePoint now) const
{
    int count = 0;
    for (const auto& entry : _tilesBeingRendered)
    {
        if (!entry.second->isFresh(now))
            continue;
        for (const auto& weak : entry.second->getSubscribers())
            if (weak.lock() == subscriber)
                ++count;
    }
    return count;
}

// Returns the stored tile, or an empty one if the data was a delta that has nothing to build on.
// The caller takes the empty result as the sign that a key frame is needed.
Tile TileCache::saveDataToCache(const TileDesc& tile, const char* data, std::size_t size)
{
    // Comes before the lookup, so the pointer found below cannot be one that this step has just
    // removed.
    ensureCacheSize();

    if (const CachedTile* const cached = _cache.find(tile))
    {
        if (cached->tile->isPng() && !TileData::isKeyframe(data, size))
        {
            // A PNG is sent whole from its start: anything appended to it
            // would reach pages as bytes after the image that none can apply.
            Log::debug("Delta for a PNG tile, dropping both: ", TileText{ tile });
            forgetCachedTile(*cached);
            return {};
        }
        Log::trace("append blob to ", TileText{ tile }, " of size ", size);
        // The change is signed, so the same steps serve a tile that grew and one that shrank.
        // Total and age index must get the same amount, or they drift apart.
        const ssize_t change = cached->tile->appendBlob(tile.getWireId(), data, size);
        _cacheSize += change;
        recostByAge(*cached, change);
        return cached->tile;
    }

    if (TileData::isKeyframe(data, size))
    {
        Log::trace("new tile for ", TileText{ tile }, " of size ", size);
        const CachedTile& cached = _cache.insert(tile, std::make_shared<TileData>(tile.getWireId(), data, size));
        indexByAge(cached);
        // A new entry also pays the fixed entry cost: 1000 bytes of data add 1000 plus
        // TileEntryCost, while a later growth by 200 adds just 200.
        _cacheSize += cached.tile->dataSize() + TileEntryCost;
        return cached.tile;
    }

    Log::trace("rare race between canceltiles and delta rendering - discarding delta for ", TileText{ tile });
    return {};
}

// Data that nobody waits for is still cached. Otherwise the rendering ends here, except when its
// version is newer than this tile or a key frame has to be requested for a live subscriber.
void TileCache::saveTileAndNotify(const TileDesc& tile, const char* data, std::size_t size)
{
    assertCorrectThread();
    // The shared pointer keeps the rendering alive to the end of this method, even if a
    // subscriber's reaction removes it from the map.
    const std::shared_ptr<TileBeingRendered> rendering = findTileBeingRendered(tile);

    const Tile cached = saveDataToCache(tile, data, size);
    Log::trace("Saved cache tile: ", TileLogName{ tile }, " of size ", size, " bytes");

    if (!rendering)
    {
        Log::debug("No subscribers for: ", TileLogName{ tile });
        return;
    }

    auto& subscribers = rendering->getSubscribers();
    if (subscribers.empty())
        Log::debug("No subscribers for: ", TileLogName{ tile });
    else if (cached)
    {
        // A subscriber may subscribe again while it is sent to: walk a copy.
        const std::vector<std::weak_ptr<TileSubscriber>> present = subscribers;
        for (const auto& weak : present)
            if (const std::shared_ptr<TileSubscriber> subscriber = weak.lock())
                subscriber->sendTileNow(tile, cached);
    }
    else if (rendering->hasLiveSubscriber() && _requestRendering)
    {
        // The delta's base is gone (evicted, trimmed, or a PNG): keep the views
        // subscribed and have a key frame rendered for them.
        requestKeyframe(*rendering);
        return;
    }

    Log::debug("STATISTICS: tile ", tile.getVersion(), " internal roundtrip ",
               millisecondsSince(rendering->getStartTime()), "ms");
    // Follows the sending on purpose: a subscriber that asks for a newer version while being sent
    // to raises the awaited version, and the rendering then survives this call.
    forgetTileBeingRendered(tile, rendering);
}

// The caller must have checked that _requestRendering is set.
void TileCache::requestKeyframe(const TileBeingRendered& rendering)
{
    // Works on a copy, so the description kept with the rendering retains its wire ids. Both ids
    // are zeroed so that the request refers to no earlier tile as a base.
    TileDesc request = rendering.getTile();
    request.setOldWireId(0);
    request.setWireId(0);
    Log::debug("Delta without its base tile; requesting a keyframe for ", TileDebugName{ request });
    _requestRendering(request);
}

// Ends the wait for a tile that will not come. As with a saved tile, a rendering that awaits a
// newer version stays.
void TileCache::forgetGoneTile(const TileDesc& tile)
{
    assertCorrectThread();
    const std::shared_ptr<TileBeingRendered> rendering = findTileBeingRendered(tile);
    if (!rendering)
    {
        Log::debug("No subscribers for gone tile: ", TileLogName{ tile });
        return;
    }

    // With a negative id no message is sent, but the rendering is still dropped below.
    if (tile.getId() >= 0)
    {
        const std::string message = tile.serialize("tilegone:");
        // A copy, so that a subscriber reacting to the message cannot disturb the loop by changing
        // the list.
        const std::vector<std::weak_ptr<TileSubscriber>> present = rendering->getSubscribers();
        for (const auto& weak : present)
            if (const std::shared_ptr<TileSubscriber> subscriber = weak.lock())
                subscriber->sendTileText(message);
    }
    forgetTileBeingRendered(tile, rendering);
}

void TileCache::dumpState(std::ostream& os) const
{
    os << "\n  TileCache:"
       << "\n    num: " << _cache.size() << " size: " << _cacheSize << " bytes (max: " << _maxCacheSize << ')';
    // Walks the age index, so tiles are listed in its order and not in that of the map.
    for (const AgeEntry& entry : _byAge)
    {
        const CachedTile& cached = *entry.cached;
        os << "\n    wid: " << cached.key.getWireId() << " size: " << cached.tile->dataSize()
           << " bytes: " << cached.key.serialize() << ' ';
        cached.tile->dumpState(os);
    }

    std::size_t streamSize = 0;
    std::size_t streamCapacity = 0;
    for (std::size_t type = 0; type < _streamCache.size(); ++type)
    {
        os << "\n    stream cache: " << type << " num: " << _streamCache[type].size();
        for (const auto& [name, blob] : _streamCache[type])
        {
            os << "\n      " << name << " size: " << blob->size();
            streamSize += blob->size();
            // Capacity is summed beside size to show how much memory the blobs reserve beyond
            // their content.
            streamCapacity += blob->capacity();
        }
    }
    os << "\n    stream cache total size: " << streamSize << " bytes, capacity: " << streamCapacity << " bytes";

    os << "\n    TileBeingRendered: " << _tilesBeingRendered.size();
    for (const auto& [key, rendering] : _tilesBeingRendered)
    {
        os << "\n      " << rendering->getTile().serialize() << " age: "
           << millisecondsSince(rendering->getStartTime()) << "ms, subscribers:";
        for (const auto& weak : rendering->getSubscribers())
        {
            // Locking once keeps the session alive while its name is read; one that has ended is
            // shown as "<gone>".
            const std::shared_ptr<TileSubscriber> subscriber = weak.lock();
            os << ' ' << (subscriber ? subscriber->getSubscriberName() : std::string("<gone>"));
        }
    }
    os << '\n';
}
