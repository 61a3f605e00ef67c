// The tile cache's size budget with eviction, and its stream cache.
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

void TileCache::ensureCacheSize()
{
    if (_cacheSize < _maxCacheSize || _cache.size() < 2)
        return;

    Log::trace("Cleaning tile cache of size ", _cacheSize, " vs. ", _maxCacheSize, " with ", _cache.size(),
               " entries");

    const TileWireId low = _byAge.begin()->first.first;
    const TileWireId high = _byAge.rbegin()->first.first;
    TileWireId cut = high;
    if (high - low > WrapSpan)
        Log::trace("Rare wid wrap-around detected, clear tile cache");
    else
    {
        const std::size_t quarter = _maxCacheSize / 4;
        std::size_t total = 0;
        for (const auto& [age, tile] : _byAge)
        {
            total += tile->dataSize() + TileEntryCost;
            if (total > quarter)
            {
                cut = age.first;
                break;
            }
        }
    }
    Log::trace("cleaning up to wid ", cut, " between ", low, " and ", high);

    for (auto it = _byAge.begin(); it != _byAge.end() && it->first.first <= cut;)
    {
        const TileDesc& key = *it->first.second;
        const auto rendering = _tilesBeingRendered.find(key);
        if (rendering != _tilesBeingRendered.end())
        {
            Log::trace("skip cleaning tile we are waiting on: ", TileText{ key }, " which has ",
                       rendering->second->getSubscribers().size(), " waiting");
            ++it;
        }
        else
        {
            Log::trace("cleaned out tile: ", TileText{ key });
            _cacheSize -= it->second->dataSize() + TileEntryCost;
            const auto cached = _cache.find(key);
            it = _byAge.erase(it);
            _cache.erase(cached);
        }
    }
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
