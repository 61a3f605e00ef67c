#pragma once
// The work of one kit Document waiting for the run loop's drain: protocol
// lines in arrival order, the office core's callbacks in order, and tile
// requests in one sorted queue per canonical view. Superseded work is dropped
// here, before the core or the client sees it. Owned by the Document; used on
// "qvkit_runloop" only, without a lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/TileDesc.hpp"
#include "kit/InvalidationIndex.hpp"
#include "kit/TOKit.hpp"
#include "kit/TilePrioritizer.hpp"

class StringVector;

class KitQueue
{
public:
    /// One protocol line; not NUL-terminated, may carry a newline and more.
    using Payload = std::vector<char>;

    /// One core callback; view -1 means every view.
    struct Callback
    {
        int _view = -1;
        TOKitCallbackType _type = TOKitCallbackType(0);
        std::string _payload;

        Callback() = default;
        Callback(int view, TOKitCallbackType type, std::string payload)
            : _view(view)
            , _type(type)
            , _payload(std::move(payload))
        {
        }

        /// The form trace lines show: view, type name and abbreviated payload.
        std::string toString() const;
    };

    explicit KitQueue(TilePrioritizer& prioritizer)
        : _prioritizer(prioritizer)
    {
    }

    KitQueue(const KitQueue&) = delete;
    KitQueue& operator=(const KitQueue&) = delete;

    /// Queues a protocol line; throws std::runtime_error for an empty one and
    /// BadArgumentException for a malformed tile request.
    void put(const Payload& value);
    void put(const std::string& value) { put(Payload(value.begin(), value.end())); }

    /// Oldest protocol line, or an empty payload when there is none.
    Payload pop();

    /// Number of queued protocol lines.
    std::size_t size() const { return _queue.size(); }

    /// Queues a core callback, eliding the queued ones it supersedes.
    void putCallback(int view, TOKitCallbackType type, const std::string& payload);

    /// Moves the oldest callback into callback; false when there is none.
    bool getCallback(Callback& callback);

    std::size_t callbackSize() const { return _callbacks.size(); }

    /// Removes what the new callback supersedes; true when a merged
    /// invalidation was queued in its place.
    bool elideDuplicateCallback(int view, TOKitCallbackType type, const std::string& payload);

    /// The merge of a new text input line with its session's newest queued
    /// line, when that is text input for the same window; else empty.
    std::string combineTextInput(const StringVector& tokens);
    /// The merge of a new text removal line with its session's newest queued
    /// line, when that is a removal in the same window; else empty.
    std::string combineRemoveText(const StringVector& tokens);

    /// The tiles waiting for canonical view id (an entry is made when none).
    const std::vector<TileDesc>& getTileQueue(CanonicalViewId id);
    void pushTileQueue(const Payload& value);
    void pushTileCombineRequest(const Payload& value);
    /// Moves the queued tiles of a given-up canonical view id to its successor.
    void reassignTileQueue(CanonicalViewId oldId, CanonicalViewId newId);
    /// Drops the queued tiles of a canonical view that no session shows any more.
    void dropTileQueue(CanonicalViewId id);

    /// True when some tile queue holds a tile.
    bool hasTiles() const;
    /// Drops every tile queue with its tiles.
    void clearTileQueues() { _tileQueues.clear(); }

    /// The next combined request of the most recently active view that has
    /// tiles, with its priority. Call only when hasTiles().
    TileCombined popTileQueue(TilePrioritizer::Priority& priority);
    void dumpState(std::ostream& os) const;

private:
    /// The tiles of one canonical view in queue order. A pop only marks the
    /// tiles it takes, and they go in bulk once they are as many as the rest;
    /// priorities are kept while the prioritizer's stamp stays the same. So a
    /// pop costs about the tiles it takes, not the whole queue.
    struct TileQueue
    {
        std::vector<TileDesc> tiles;
        std::vector<uint8_t> taken;
        std::vector<TilePrioritizer::Priority> priorities;
        std::array<std::size_t, 8> countByPriority{}; // of tiles not taken, by priority + 1
        std::size_t takenCount = 0;
        std::size_t firstLive = 0; // no tile before it is live
        bool priced = false; // priorities and counts hold for the tiles
        std::optional<uint64_t> stamp; // the prioritizer's when they were asked

        std::size_t live() const { return tiles.size() - takenCount; }
        bool isLive(std::size_t i) const { return !taken[i]; }
        void take(std::size_t i);
        /// Drops the taken tiles, keeping the others' priorities beside them.
        void compact();
    };

    TileQueue& tileQueue(CanonicalViewId id);
    void insertTile(TileQueue& queue, const TileDesc& tile);
    /// Inserts many tiles at once, in n log n; a later one of equal tiles wins.
    void insertTiles(TileQueue& queue, std::vector<TileDesc> tiles);
    /// The next combined request taken from queue.
    TileCombined popTileQueue(TileQueue& queue, TilePrioritizer::Priority& priority);
    void pricePriorities(TileQueue& queue);
    /// Takes the run of the picked tile's row around it into result; returns
    /// the smallest and largest column taken.
    std::pair<int, int> takeRowRun(TileQueue& queue, std::size_t pick, std::vector<TileDesc>& result);

    void combineTextLine(const Payload& value, std::string_view rest);

    bool elideSameTypeCallback(int view, TOKitCallbackType type, const std::string& payload);
    bool elideViewCursorCallback(int view, TOKitCallbackType type, const std::string& payload);
    bool elideStateChanged(int view, const std::string& payload);
    bool mergeInvalidations(int view, const std::string& payload);
    /// Removes the oldest queued callback filed under key, if any.
    void elideOldest(const std::string& key, const char* why, const Callback& replacement);
    void appendCallback(int view, TOKitCallbackType type, const std::string& payload,
                        const std::optional<Invalidation>& rect);
    void eraseCallback(uint64_t id);

    /// The first tile from index from on that isTop() accepts and that lies
    /// below the last picked row, or the size: searched group by group (a
    /// group shares all but the position) from that row on.
    template <typename IsTop> std::size_t firstBelow(const TileQueue& queue, std::size_t from, const IsTop& isTop) const;
    /// Index of the tile to serve next; sets priority to its priority.
    std::size_t pickTile(TileQueue& queue, TilePrioritizer::Priority& priority);
    void addAdjacentRow(TileQueue& queue, std::vector<TileDesc>& result, const TileDesc& picked, int direction,
                        int firstColumn, int lastColumn);

    TilePrioritizer& _prioritizer;
    std::deque<Payload> _queue;
    std::vector<std::pair<CanonicalViewId, TileQueue>> _tileQueues;
    int _lastPriorityRow = -1;
    /// A queued callback with the key under which a newer one finds it to elide it.
    struct QueuedCallback
    {
        Callback callback;
        std::string elisionKey; // empty: no rule elides it by key
    };
    std::map<uint64_t, QueuedCallback> _callbacks; // by id, growing in queue order
    uint64_t _lastCallbackId = 0;
    /// Queued callbacks by elision key (view, type and what the rule compares), oldest first.
    std::unordered_map<std::string, std::set<uint64_t>> _elidable;
    InvalidationIndex _invalidations; // the parsed rectangles of queued invalidations
};

/// Inserts tile at its place in queue order, replacing an equal tile.
void sortedInsert(std::vector<TileDesc>& queue, const TileDesc& tile);

/// True when tile lies in row and may be rendered together with picked.
bool allowCombineIfRow(const TileDesc& picked, int row, const TileDesc& tile, const char* note);
