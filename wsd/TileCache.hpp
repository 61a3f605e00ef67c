#pragma once
// TileCache: the rendered tiles of one document (a key frame and its deltas
// per tile), the renderings that views wait for, invalidation, the size
// budget with eviction, and a small cache of command-value texts. Owned by
// the document broker and used on its thread only.

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ProcUtil.hpp"
#include "common/TileDesc.hpp"
#include "common/Util.hpp"
#include "wsd/TileKey.hpp"
#include "wsd/TileSubscriber.hpp"
#include "wsd/TileTable.hpp"

using Blob = std::shared_ptr<std::vector<char>>;

class TileCache
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    /// A rendering that views wait for, one per tile key.
    class TileBeingRendered
    {
    public:
        TileBeingRendered(const TileDesc& tile, TimePoint startTime)
            : _startTime(startTime)
            , _tile(tile)
        {
        }

        /// Fresh until 5,001 ms after it started.
        bool isFresh(TimePoint now) const { return now - _startTime < std::chrono::milliseconds(5001); }
        int getVersion() const { return _tile.getVersion(); }
        void setVersion(int version) { _tile.setVersion(version); }
        const TileDesc& getTile() const { return _tile; }
        TimePoint getStartTime() const { return _startTime; }
        /// Gone views stay in the list and are skipped.
        std::vector<std::weak_ptr<TileSubscriber>>& getSubscribers() { return _subscribers; }
        /// True when one of the subscribers is still there.
        bool hasLiveSubscriber() const;

    private:
        std::vector<std::weak_ptr<TileSubscriber>> _subscribers;
        const TimePoint _startTime;
        TileDesc _tile;
    };

    enum class StreamType : uint8_t
    {
        Other = 0,
        CommandValues = 1
    };

    /// Accounted per cached tile on top of its data.
    static constexpr std::size_t TileEntryCost = 104;

    /// Asks the kit to render a tile (the broker's render request).
    using RenderRequester = std::function<void(const TileDesc&)>;

    TileCache(std::string docUrl, std::chrono::system_clock::time_point modifiedTime);
    ~TileCache();
    TileCache(const TileCache&) = delete;
    TileCache& operator=(const TileCache&) = delete;

    void setThreadOwner(ProcUtil::ThreadId id) { _owner = id; }
    /// Used when a delta arrives for a tile the cache no longer holds.
    void setRenderRequester(RenderRequester requester) { _requestRendering = std::move(requester); }

    /// Drops every tile and stream; renderings being waited for stay.
    void clear();

    Tile lookupTile(const TileDesc& tile) const { return findTile(tile); }

    std::shared_ptr<TileBeingRendered> findTileBeingRendered(const TileDesc& tile) const;
    /// With now: only a rendering still fresh at now counts.
    bool hasTileBeingRendered(const TileDesc& tile, const TimePoint* now = nullptr) const;
    int getTileBeingRenderedVersion(const TileDesc& tile) const;
    /// False when subscriber already waits for the tile.
    bool subscribeToTileRendering(const TileDesc& tile, const std::shared_ptr<TileSubscriber>& subscriber,
                                  TimePoint now);
    void forgetTileBeingRendered(const TileDesc& tile, const std::shared_ptr<TileBeingRendered>& rendering);
    int countTilesBeingRenderedForSession(const std::shared_ptr<TileSubscriber>& subscriber, TimePoint now) const;

    /// Stores one rendered blob; empty when it was a delta without a tile to apply to.
    Tile saveDataToCache(const TileDesc& tile, const char* data, std::size_t size);
    /// Stores one rendered blob and sends the tile to the views waiting for it.
    void saveTileAndNotify(const TileDesc& tile, const char* data, std::size_t size);
    /// The kit will not render the tile: tells the waiting views.
    void forgetGoneTile(const TileDesc& tile);

    /// Reads an "invalidatetiles:" message; part "-1" and an empty rectangle when it is not one.
    static Util::Rectangle parseInvalidateMsg(const std::string& message, std::string& part, int& mode,
                                              TileWireId& wid);
    void invalidateTiles(const std::string& message, CanonicalViewId viewId);
    /// Marks the tiles of part ("-1": all) and mode meeting the rectangle as not valid.
    void invalidateTiles(const std::string& part, int mode, int x, int y, int width, int height,
                         CanonicalViewId viewId);

    void setMaxCacheSize(std::size_t cacheSize);
    /// Evicts the oldest quarter of the budget once the budget is reached.
    void ensureCacheSize();
    std::size_t getCacheSize() const { return _cacheSize; }
    std::size_t getMaxCacheSize() const { return _maxCacheSize; }
    std::size_t getTileCount() const { return _cache.size(); }

    Blob lookupCachedStream(StreamType type, const std::string& name) const;
    /// The stored text without one trailing newline; false, text unchanged, when absent.
    bool getTextStream(StreamType type, const std::string& name, std::string& text) const;
    void saveTextStream(StreamType type, const std::string& name, const std::vector<char>& data);
    void saveDataToStreamCache(StreamType type, const std::string& name, const char* data, std::size_t size);

    void dumpState(std::ostream& os) const;

private:
    using CachedTile = TileTable::Entry;
    /// A cached tile's place in the eviction order, with its cost (data size
    /// plus the entry cost) kept here so that finding the cut reads no tile.
    struct AgeEntry
    {
        TileWireId wid;
        std::size_t cost;
        const CachedTile* cached;
    };

    Tile findTile(const TileDesc& tile) const;
    void assertCorrectThread(const Log::SourceLocationGetter& caller = std::source_location::current()) const;
    /// A delta lost its tile: the waiting views get a fresh key frame instead.
    void requestKeyframe(const TileBeingRendered& rendering);
    /// Enters a new cached tile into the eviction order.
    void indexByAge(const CachedTile& cached);
    /// Keeps a cached tile's cost in the eviction order after a blob was appended.
    void recostByAge(const CachedTile& cached, ssize_t change);
    /// Removes one cached tile, its cost and its place in the eviction order.
    void forgetCachedTile(const CachedTile& cached);

    std::array<std::map<std::string, Blob>, 2> _streamCache;
    TileTable _cache;
    /// Every cached tile by its key's wire id (oldest first): eviction
    /// reaches the oldest quarter without a sort of the whole cache, and
    /// being contiguous it lets an eviction read its victims without chasing
    /// one node after another. Walks over all tiles go through it too.
    std::deque<AgeEntry> _byAge;
    std::unordered_map<TileDesc, std::shared_ptr<TileBeingRendered>, TileKeyHash, TileKeyEqual> _tilesBeingRendered;
    const std::string _docUrl;
    ProcUtil::ThreadId _owner = 0;
    std::size_t _cacheSize = 0;
    std::size_t _maxCacheSize = 1024 * 1024;
    RenderRequester _requestRendering;
};
