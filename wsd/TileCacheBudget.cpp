// The tile cache's size budget with eviction, and its stream cache.
#include <algorithm>
#include <utility>

#include "common/Log.hpp"
#include "common/Protocol.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/TileData.hpp"

namespace
{
/// A wider span of wire ids means the kit's counter wrapped around.
constexpr TileWireId WrapSpan = 1u << 24;
} // namespace

void TileCache::setMaxCacheSize(std::size_t cacheSize)
{
    _maxCacheSize = cacheSize;
    ensureCacheSize();
}

namespace
{
/// Asks for the first and last cache lines of an object that may span two.
void prefetchSpan(const void* start, std::size_t size)
{
    __builtin_prefetch(start);
    __builtin_prefetch(static_cast<const char*>(start) + size - 1);
}

/// Orders an age entry against a wire id.
struct ByWid
{
    template <typename Entry> bool operator()(const Entry& entry, TileWireId wid) const { return entry.wid < wid; }
    template <typename Entry> bool operator()(TileWireId wid, const Entry& entry) const { return wid < entry.wid; }
};
} // namespace

void TileCache::indexByAge(const CachedTile& cached)
{
    const AgeEntry entry{ cached.key.getWireId(), cached.tile->dataSize() + TileEntryCost, &cached };
    // Wire ids come from a counter, so a new tile almost always goes last.
    if (_byAge.empty() || _byAge.back().wid <= entry.wid)
        _byAge.push_back(entry);
    else
        _byAge.insert(std::upper_bound(_byAge.begin(), _byAge.end(), entry.wid, ByWid()), entry);
}

void TileCache::recostByAge(const CachedTile& cached, ssize_t change)
{
    auto it = std::lower_bound(_byAge.begin(), _byAge.end(), cached.key.getWireId(), ByWid());
    while (it->cached != &cached)
        ++it;
    it->cost += change;
}

void TileCache::forgetCachedTile(const CachedTile& cached)
{
    auto it = std::lower_bound(_byAge.begin(), _byAge.end(), cached.key.getWireId(), ByWid());
    while (it->cached != &cached)
        ++it;
    _cacheSize -= it->cost;
    _byAge.erase(it);
    _cache.erase(cached);
}

void TileCache::ensureCacheSize()
{
    if (_cacheSize < _maxCacheSize || _cache.size() < 2)
        return;

    Log::trace("Cleaning tile cache of size ", _cacheSize, " vs. ", _maxCacheSize, " with ", _cache.size(),
               " entries");

    const TileWireId low = _byAge.front().wid;
    const TileWireId high = _byAge.back().wid;
    TileWireId cut = high;
    if (high - low > WrapSpan)
        Log::trace("Rare wid wrap-around detected, clear tile cache");
    else
    {
        const std::size_t quarter = _maxCacheSize / 4;
        std::size_t total = 0;
        for (const AgeEntry& entry : _byAge)
        {
            total += entry.cost;
            if (total > quarter)
            {
                cut = entry.wid;
                break;
            }
        }
    }
    Log::trace("cleaning up to wid ", cut, " between ", low, " and ", high);

    // The candidates are the index's head; those that stay move up to its
    // front in their order, and the rest of the head goes at once.
    const auto candidates = std::upper_bound(_byAge.begin(), _byAge.end(), cut, ByWid());
    auto kept = _byAge.begin();
    auto it = _byAge.begin();
    for (; it != candidates; ++it)
    {
        // The victims lie anywhere in memory: ask for each some steps ahead,
        // so that a large cache does not wait on every one in turn. Each
        // step reads what the one before it brought in.
        if (candidates - it > 16)
            prefetchSpan(it[16].cached, sizeof(CachedTile));
        if (candidates - it > 8)
        {
            _cache.prefetchSlot(*it[8].cached);
            // The record's reference counts lie just before it.
            prefetchSpan(reinterpret_cast<const char*>(it[8].cached->tile.get()) - 16, sizeof(TileData) + 16);
        }
        if (candidates - it > 4)
        {
            const TileData& data = *it[4].cached->tile;
            __builtin_prefetch(data.wids().data());
            __builtin_prefetch(data.offsets().data());
        }
        const TileDesc& key = it->cached->key;
        const auto rendering
            = _tilesBeingRendered.empty() ? _tilesBeingRendered.end() : _tilesBeingRendered.find(key);
        if (rendering != _tilesBeingRendered.end())
        {
            Log::trace("skip cleaning tile we are waiting on: ", TileText{ key }, " which has ",
                       rendering->second->getSubscribers().size(), " waiting");
            *kept++ = *it;
        }
        else
        {
            Log::trace("cleaned out tile: ", TileText{ key });
            _cacheSize -= it->cost;
            _cache.erase(*it->cached);
        }
    }
    _byAge.erase(kept, it);
    Log::trace("Cache is now of size ", _cacheSize, " and ", _cache.size(), " entries after cleaning");
}

Blob TileCache::lookupCachedStream(StreamType type, const std::string& name) const
{
    const auto& streams = _streamCache[static_cast<std::size_t>(type)];
    const auto it = streams.find(name);
    if (it == streams.end())
        return {};
    Log::trace("Found stream cache tile: ", name, " of size ", it->second->size(), " bytes");
    return it->second;
}

bool TileCache::getTextStream(StreamType type, const std::string& name, std::string& text) const
{
    const Blob blob = lookupCachedStream(type, name);
    if (!blob)
    {
        Log::info("Cache miss, could not find text stream: ", name);
        return false;
    }
    std::size_t size = blob->size();
    if (size > 0 && (*blob)[size - 1] == '\n')
        --size;
    text.assign(blob->data(), size);
    Log::info("Read '", Protocol::abbreviateMessage(text), "' from ", name);
    return true;
}

void TileCache::saveTextStream(StreamType type, const std::string& name, const std::vector<char>& data)
{
    Log::info("Saving '", Protocol::abbreviateMessage(data.data(), data.size()), "' to ", name, " of size ",
              data.size(), " bytes");
    saveDataToStreamCache(type, name, data.data(), data.size());
}

void TileCache::saveDataToStreamCache(StreamType type, const std::string& name, const char* data, std::size_t size)
{
    // A new blob each time: one handed out earlier keeps its bytes.
    _streamCache[static_cast<std::size_t>(type)][name] = std::make_shared<std::vector<char>>(data, data + size);
}
