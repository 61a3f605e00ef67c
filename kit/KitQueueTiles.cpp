// The tile queues of KitQueue: one sorted queue per canonical view, and the
// choice of the next tiles to render together.

#include "kit/KitQueue.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <tuple>

#include "common/Log.hpp"

namespace
{
/// A copy of tile queued under another canonical view id.
TileDesc withCanonicalViewId(const TileDesc& tile, CanonicalViewId id)
{
    TileDesc moved(id, tile.getPart(), tile.getMode(), tile.getWidth(), tile.getHeight(), tile.getTilePosX(),
                   tile.getTilePosY(), tile.getTileWidth(), tile.getTileHeight(), tile.getVersion(),
                   tile.getImgSize(), tile.getId());
    // The constructor call above takes no wire ids, so they are carried over by hand; without this
    // the copy would lose them.
    moved.setOldWireId(tile.getOldWireId());
    moved.setWireId(tile.getWireId());
    return moved;
}

/// A request of the one tile, keeping its request id and image size.
TileCombined alone(const TileDesc& tile)
{
    TileCombined combined = TileCombined::create({ tile });
    // Puts the full tile back over whatever create() made of it, so that the reply still carries
    // the request's own id and image size.
    combined.getTiles().front() = tile;
    combined.setCombined(false);
    combined.setHasImgSizes(tile.getImgSize() != 0);
    return combined;
}

// Integer division gives the grid index: a tile at x 7680 with width 3840 is in column 2. The tile
// size must not be zero.
int column(const TileDesc& tile) { return tile.getTilePosX() / tile.getTileWidth(); }
int row(const TileDesc& tile) { return tile.getTilePosY() / tile.getTileHeight(); }

/// Queue order of a tile, with row and column given apart so that a search
/// can ask for a position that no queued tile has.
struct QueueKey
{
    // Held by reference, so a key must not outlive its tile. Keys here are temporaries made for
    // one comparison or search.
    const TileDesc& tile;
    int posY;
    int posX;

    explicit QueueKey(const TileDesc& t)
        : tile(t)
        , posY(t.getTilePosY())
        , posX(t.getTilePosX())
    {
    }
    // Pairs the other properties of t with a position of the caller's choice. With 0, 0 for two
    // tiles it tells whether they differ in anything but position.
    QueueKey(const TileDesc& t, int y, int x)
        : tile(t)
        , posY(y)
        , posX(x)
    {
    }

    // Position comes last, so tiles that agree in everything else form one contiguous group,
    // ordered row by row and left to right within a row. The group search, the row run and the
    // adjacent row lookup depend on this order.
    bool operator<(const QueueKey& other) const
    {
        const auto head = [](const TileDesc& t) {
            return std::make_tuple(t.getCanonicalViewId(), t.getId(), t.getMode());
        };
        const auto tail = [](const QueueKey& k) {
            return std::make_tuple(k.tile.getHeight(), k.tile.getWidth(), k.tile.getTileHeight(),
                                   k.tile.getTileWidth(), k.posY, k.posX);
        };
        if (head(tile) != head(other.tile))
            return head(tile) < head(other.tile);
        if (const int order = tile.getPart().compare(other.tile.getPart()))
            return order < 0;
        return tail(*this) < tail(other);
    }
};

// First tile at or after key in queue order, searched from index from on. The queue must already
// be sorted by QueueKey, and from must not exceed its size.
template <typename Tiles> auto lowerBound(Tiles& queue, const QueueKey& key, std::size_t from = 0)
{
    return std::lower_bound(queue.begin() + from, queue.end(), key,
                            [](const TileDesc& queued, const QueueKey& k) { return QueueKey(queued) < k; });
}

std::string gridText(const TileDesc& tile)
{
    return " x-grid=" + std::to_string(column(tile)) + " y-grid=" + std::to_string(row(tile));
}
} // namespace

// Marks a tile without moving it, so indexes and references into tiles stay good during a pop.
// Call it once per live tile: a second call would count the tile twice and spoil live() and the
// priority counts.
void KitQueue::TileQueue::take(std::size_t i)
{
    taken[i] = 1;
    ++takenCount;
    // Counts are filed at priority + 1, so the eight slots hold the values -1 to 6.
    if (priced)
        --countByPriority[static_cast<int>(priorities[i]) + 1];
}

// Shifts the live tiles forward in their order and cuts off the rest. Indexes obtained before the
// call are void afterwards. The priority counts need no update, since they already leave out taken
// tiles.
void KitQueue::TileQueue::compact()
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tiles.size(); ++i)
    {
        if (taken[i])
            continue;
        if (kept != i)
        {
            tiles[kept] = std::move(tiles[i]);
            if (priced)
                priorities[kept] = priorities[i];
        }
        ++kept;
    }
    tiles.erase(tiles.begin() + std::ptrdiff_t(kept), tiles.end());
    taken.assign(kept, 0);
    if (priced)
        priorities.resize(kept);
    takenCount = 0;
    firstLive = 0;
}

// Finds the queue of id by a linear search or makes an empty one. The reference points into a
// vector, so it holds only until a queue is added or erased.
KitQueue::TileQueue& KitQueue::tileQueue(CanonicalViewId id)
{
    for (auto& entry : _tileQueues)
        if (entry.first == id)
            return entry.second;

    _tileQueues.emplace_back(id, TileQueue());
    return _tileQueues.back().second;
}

const std::vector<TileDesc>& KitQueue::getTileQueue(CanonicalViewId id)
{
    TileQueue& queue = tileQueue(id);
    // Taken tiles still lie in the vector after a pop, so they must go before a caller sees it as
    // the waiting tiles.
    queue.compact();
    return queue.tiles;
}

void KitQueue::insertTile(TileQueue& queue, const TileDesc& tile)
{
    // The taken flags go by index and do not shift with an insertion, so they must all be zero
    // first. A taken tile left in place could also be replaced by an equal new one, which would
    // then stay marked and never be served.
    if (queue.takenCount)
        queue.compact();
    sortedInsert(queue.tiles, tile);
    queue.taken.resize(queue.tiles.size(), 0);
    // The cached priorities no longer match the tiles by index, so the next pop must ask for them
    // again.
    queue.priced = false;
}

void KitQueue::insertTiles(TileQueue& queue, std::vector<TileDesc> tiles)
{
    if (queue.takenCount)
        queue.compact();
    const auto before = [](const TileDesc& a, const TileDesc& b) { return QueueKey(a) < QueueKey(b); };
    // Equal tiles keep their arrival order, so that the last one wins as when inserted one by one.
    std::stable_sort(tiles.begin(), tiles.end(), before);

    std::vector<TileDesc> merged;
    merged.reserve(queue.tiles.size() + tiles.size());
    // Appends a tile, or overwrites the last merged one when equal. Looking at the last one is
    // enough because equal tiles arrive next to each other in sorted order.
    const auto add = [&merged](TileDesc&& tile) {
        if (!merged.empty() && merged.back() == tile)
        {
            if (Log::isLevelEnabled(Log::Level::Trace))
                Log::trace("Remove duplicate tile request: ", merged.back().serialize("tile", ""), " -> ",
                           tile.serialize("tile", ""));
            merged.back() = std::move(tile);
        }
        else
            merged.push_back(std::move(tile));
    };
    // Merges two sorted lists. With A and C queued and B1, A2, B2 arriving, the sorted arrivals
    // are A2, B1, B2: A is copied over and replaced by A2, B1 by B2, and C follows, giving A2, B2,
    // C.
    auto queued = queue.tiles.begin();
    for (TileDesc& tile : tiles)
    {
        while (queued != queue.tiles.end() && before(*queued, tile))
            merged.push_back(std::move(*queued++));
        // The queued equal goes in first so that add() finds it at the back, traces the
        // replacement and overwrites it.
        if (queued != queue.tiles.end() && *queued == tile)
            merged.push_back(std::move(*queued++));
        add(std::move(tile));
    }
    std::move(queued, queue.tiles.end(), std::back_inserter(merged));

    queue.tiles = std::move(merged);
    queue.taken.assign(queue.tiles.size(), 0);
    queue.priced = false;
}

void KitQueue::pushTileQueue(const Payload& value)
{
    const TileDesc tile = TileDesc::parse(std::string_view(value.data(), value.size()));
    // The tile is filed and relabelled under the same resolved id. Both must agree, because the
    // sort order and the combining check read the id from the tile itself. A parse failure above
    // leaves the queues untouched.
    const CanonicalViewId id = _prioritizer.resolveCanonicalViewId(tile.getCanonicalViewId());
    insertTile(tileQueue(id), withCanonicalViewId(tile, id));
}

void KitQueue::pushTileCombineRequest(const Payload& value)
{
    const TileCombined combined = TileCombined::parse(std::string_view(value.data(), value.size()));
    // The request's one view id applies to all its tiles, so they go into a single queue in one
    // merge.
    const CanonicalViewId id = _prioritizer.resolveCanonicalViewId(combined.getCanonicalViewId());
    std::vector<TileDesc> tiles;
    tiles.reserve(combined.getTiles().size());
    for (const TileDesc& tile : combined.getTiles())
        tiles.push_back(withCanonicalViewId(tile, id));
    insertTiles(tileQueue(id), std::move(tiles));
}

void KitQueue::reassignTileQueue(CanonicalViewId oldId, CanonicalViewId newId)
{
    const auto entry = std::find_if(_tileQueues.begin(), _tileQueues.end(),
                                    [oldId](const auto& queue) { return queue.first == oldId; });
    if (entry == _tileQueues.end())
        return;

    // The queue is moved out and its entry erased before tileQueue(newId) runs, since that call
    // may grow the vector and invalidate entry.
    TileQueue old = std::move(entry->second);
    _tileQueues.erase(entry);
    old.compact();
    if (old.tiles.empty())
        return;

    Log::trace("Reassigning ", old.tiles.size(), " queued tiles from canonical view id ", oldId, " to ", newId);
    std::vector<TileDesc> tiles;
    tiles.reserve(old.tiles.size());
    for (const TileDesc& tile : old.tiles)
        tiles.push_back(withCanonicalViewId(tile, newId));
    // The successor may have tiles already; where a moved tile equals one of them, the moved one
    // replaces it.
    insertTiles(tileQueue(newId), std::move(tiles));
}

void KitQueue::dropTileQueue(CanonicalViewId id)
{
    const auto entry = std::find_if(_tileQueues.begin(), _tileQueues.end(),
                                    [id](const auto& queue) { return queue.first == id; });
    if (entry == _tileQueues.end())
        return;
    Log::debug("Dropping ", entry->second.live(), " queued tiles of canonical view id ", id,
               ", which no session shows");
    _tileQueues.erase(entry);
}

bool KitQueue::hasTiles() const
{
    // Counts live tiles rather than entries, because a queue stays listed after its last tile is
    // popped.
    return std::any_of(_tileQueues.begin(), _tileQueues.end(),
                       [](const auto& queue) { return queue.second.live() > 0; });
}

TileCombined KitQueue::popTileQueue(TilePrioritizer::Priority& priority)
{
    // The prioritizer's order of views decides: the first one with a live tile is served, and
    // views without a queue or with an empty one are passed over.
    for (const auto& [viewId, inactivity] : _prioritizer.getViewInactivity())
    {
        for (auto& [queueId, queue] : _tileQueues)
            if (queueId == viewId && queue.live() > 0)
                return popTileQueue(queue, priority);
    }

    // Tiles remain, but under ids the prioritizer does not list. They are still served, in the
    // order the queues were made, so that a caller looping on hasTiles() makes progress.
    Log::error("No existing session for any tiles in queue.");
    for (auto& entry : _tileQueues)
        if (entry.second.live() > 0)
            return popTileQueue(entry.second, priority);

    throw std::logic_error("popTileQueue without queued tiles");
}

void KitQueue::pricePriorities(TileQueue& queue)
{
    const std::optional<uint64_t> stamp = _prioritizer.getPriorityStamp();
    // Without a stamp there is no way to tell that the priorities still hold, so they are asked
    // for again on every pop.
    if (queue.priced && stamp && queue.stamp == stamp)
        return;

    // Taken tiles keep this filler and are not counted; searches must test isLive() before
    // trusting a priority.
    queue.priorities.assign(queue.tiles.size(), TilePrioritizer::Priority::None);
    queue.countByPriority.fill(0);
    for (std::size_t i = 0; i < queue.tiles.size(); ++i)
        if (queue.isLive(i))
        {
            queue.priorities[i] = _prioritizer.getTilePriority(queue.tiles[i]);
            ++queue.countByPriority[static_cast<int>(queue.priorities[i]) + 1];
        }
    queue.priced = true;
    queue.stamp = stamp; // without one, the next pop asks again
}

template <typename IsTop>
std::size_t KitQueue::firstBelow(const TileQueue& queue, std::size_t from, const IsTop& isTop) const
{
    const std::vector<TileDesc>& tiles = queue.tiles;
    // Ignores the position, so upper_bound with it finds the end of the group that first belongs
    // to.
    const auto samePrefix = [](const TileDesc& a, const TileDesc& b) { return QueueKey(a, 0, 0) < QueueKey(b, 0, 0); };
    for (std::size_t group = from; group < tiles.size();)
    {
        const TileDesc& first = tiles[group];
        const std::size_t end = std::upper_bound(tiles.begin() + group, tiles.end(), first, samePrefix) - tiles.begin();
        std::size_t at = group;
        // Jumps to the start of the last picked row instead of walking the rows above it. With
        // rows at y 0, 3840 and 7680 and a last row of 3840, the search lands on the tiles at
        // 3840, the loop below skips them, and the result lies at 7680.
        if (_lastPriorityRow >= first.getTilePosY())
            at = lowerBound(tiles, QueueKey(first, _lastPriorityRow, 0), group) - tiles.begin();
        for (; at < end; ++at)
            if (isTop(at) && tiles[at].getTilePosY() > _lastPriorityRow)
                return at;
        group = end;
    }
    return tiles.size();
}

std::size_t KitQueue::pickTile(TileQueue& queue, TilePrioritizer::Priority& priority)
{
    // Needs at least one live tile, which popTileQueue() checks; otherwise the searches below
    // would run past the end.
    pricePriorities(queue);
    // Walks down from the highest slot to the first that is not empty. If that is slot 4, the
    // priority is 3, undoing the + 1 of the counts.
    int level = static_cast<int>(queue.countByPriority.size()) - 1;
    while (level > 0 && queue.countByPriority[level] == 0)
        --level;
    const auto top = static_cast<TilePrioritizer::Priority>(level - 1);
    priority = top;

    // Resumes where the last pick stopped, so a long stretch of taken tiles is not walked again on
    // each pop.
    while (!queue.isLive(queue.firstLive))
        ++queue.firstLive;
    const auto isTop = [&](std::size_t i) { return queue.isLive(i) && queue.priorities[i] == top; };
    std::size_t firstTop = queue.firstLive;
    while (!isTop(firstTop))
        ++firstTop;

    // Among equally urgent tiles, move down the document a row per pick and
    // start again at the top when nothing lies below.
    const std::vector<TileDesc>& tiles = queue.tiles;
    // With equally urgent tiles at y 0, 3840 and 7680 and a last row of 3840, the pick is at 7680.
    // The next pop finds nothing below and returns to the one at 0.
    const std::size_t below = firstBelow(queue, firstTop, isTop);
    const std::size_t pick = below < tiles.size() ? below : firstTop;
    // One value serves the queues of all views, so a pick for one view also sets the row from
    // which the next view's search continues.
    _lastPriorityRow = tiles[pick].getTilePosY();
    return pick;
}

TileCombined KitQueue::popTileQueue(TileQueue& queue, TilePrioritizer::Priority& priority)
{
    Log::trace("KitQueue depth: ", queue.live());
    if (queue.live() == 0)
        throw std::logic_error("popTileQueue on an empty tile queue");

    const std::size_t pick = pickTile(queue, priority);
    const TileDesc picked = queue.tiles[pick];
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("Priority tile: ", picked.serialize("tile", ""), gridText(picked));

    std::vector<TileDesc> result{ picked };
    queue.take(pick);
    if (picked.getId() < 0) // requests with an id are answered alone
    {
        const auto [minColumn, maxColumn] = takeRowRun(queue, pick, result);

        // The rows above and below, in a window of 17 columns around the run.
        const int span = maxColumn - minColumn;
        // The run spans at most 15, so the window covers it. A run in columns 10 to 13 gives (16 -
        // 3) / 2 = 6, thus columns 4 to 20; a run in 2 to 5 can move back only 2, thus 0 to 16.
        const int firstColumn = minColumn - std::min((16 - span) / 2, minColumn);
        const int lastColumn = firstColumn + 16;
        addAdjacentRow(queue, result, picked, -1, firstColumn, lastColumn);
        addAdjacentRow(queue, result, picked, 1, firstColumn, lastColumn);
    }
    // Waits until the taken tiles are at least half, so a compaction keeps no more tiles than it
    // drops. It must come after the rows are gathered, since it shifts the indexes. A queue just
    // emptied is cleared here too.
    if (queue.takenCount >= queue.live())
        queue.compact();

    Log::trace("Combined ", result.size(), " tiles, leaving ", queue.live(), " in queue.");
    TileCombined combined = result.size() == 1 ? alone(result.front()) : TileCombined::create(result);
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("KitQueue res: ", combined.serialize("tilecombine", ""));
    return combined;
}

std::pair<int, int> KitQueue::takeRowRun(TileQueue& queue, std::size_t pick, std::vector<TileDesc>& result)
{
    const TileDesc& picked = queue.tiles[pick];
    const int pickColumn = column(picked);
    const int pickRow = picked.getTilePosY();
    int minColumn = pickColumn;
    int maxColumn = pickColumn;
    // Index of the nearest live tile before i, or -1 when there is none.
    const auto previousLive = [&](std::size_t i) -> std::ptrdiff_t {
        while (i > 0 && !queue.isLive(i - 1))
            --i;
        return std::ptrdiff_t(i) - 1;
    };
    // Index of the first live tile at or after i, or the size when there is none.
    const auto nextLive = [&](std::size_t i) {
        while (i < queue.tiles.size() && !queue.isLive(i))
            ++i;
        return i;
    };
    // The run around the pick, the nearer neighbour first (the right one on a tie), up to 16 columns.
    std::ptrdiff_t leftAt = previousLive(pick);
    std::size_t rightAt = nextLive(pick + 1);
    for (;;)
    {
        // Neighbours in queue order are neighbours in the row, so once a side's nearest live tile
        // is rejected, that side stays closed. Columns may be missing in between; the run need not
        // be contiguous.
        const bool left = leftAt >= 0 && allowCombineIfRow(picked, pickRow, queue.tiles[leftAt], "same row, left");
        const bool right = rightAt < queue.tiles.size()
                           && allowCombineIfRow(picked, pickRow, queue.tiles[rightAt], "same row, right");
        if (!left && !right)
            break;

        const int64_t leftDistance
            = left ? int64_t(pickColumn) - column(queue.tiles[leftAt]) : std::numeric_limits<int64_t>::max();
        const int64_t rightDistance = right ? int64_t(column(queue.tiles[rightAt])) - pickColumn : 0;
        const bool takeLeft = left && (!right || leftDistance < rightDistance);
        const std::size_t at = takeLeft ? std::size_t(leftAt) : rightAt;
        const int nextColumn = column(queue.tiles[at]);
        // A difference of 15 means 16 columns. With the pick in column 20 and others in 13 and 29,
        // 13 is nearer and is taken; then 29 - 13 = 16 ends the run for both sides.
        if (std::max(maxColumn, nextColumn) - std::min(minColumn, nextColumn) > 15)
            break;

        sortedInsert(result, queue.tiles[at]);
        queue.take(at);
        minColumn = std::min(minColumn, nextColumn);
        maxColumn = std::max(maxColumn, nextColumn);
        if (takeLeft)
            leftAt = previousLive(at);
        else
            rightAt = nextLive(at + 1);
    }
    return { minColumn, maxColumn };
}

void KitQueue::addAdjacentRow(TileQueue& queue, std::vector<TileDesc>& result, const TileDesc& picked,
                              int direction, int firstColumn, int lastColumn)
{
    // Computed in 64 bits because the row below or the window's left edge may lie beyond int. A
    // pick in the top row gives a negative rowY for the row above, which ends the call.
    const int64_t rowY = int64_t(picked.getTilePosY()) + int64_t(direction) * picked.getTileHeight();
    const int64_t startX = int64_t(firstColumn) * picked.getTileWidth();
    // Tiles lie at non-negative int positions: nothing to find outside them.
    if (rowY < 0 || rowY > std::numeric_limits<int>::max() || startX > std::numeric_limits<int>::max())
        return;

    const char* note = direction < 0 ? "row above" : "row below";
    std::vector<TileDesc>& tiles = queue.tiles;
    // Starts at the window's left edge, whether or not a tile lies there: the key joins the picked
    // tile's properties with the wanted position.
    for (auto i = std::size_t(lowerBound(tiles, QueueKey(picked, int(rowY), int(startX))) - tiles.begin());
         i < tiles.size(); ++i)
    {
        if (!queue.isLive(i))
            continue;
        // Tiles of one row lie together, so the first live one that is rejected marks the end of
        // the row.
        if (!allowCombineIfRow(picked, int(rowY), tiles[i], note))
            break;
        const int tileColumn = column(tiles[i]);
        if (tileColumn < firstColumn || tileColumn > lastColumn)
            continue;
        sortedInsert(result, tiles[i]);
        queue.take(i);
    }
}

void sortedInsert(std::vector<TileDesc>& queue, const TileDesc& tile)
{
    // The vector must already be in queue order. An insertion may move its tiles, so iterators and
    // references into it do not survive the call. It also keeps the gathered result sorted,
    // whatever order its tiles were taken in.
    const auto it = lowerBound(queue, QueueKey(tile));
    if (it != queue.end() && *it == tile)
    {
        if (Log::isLevelEnabled(Log::Level::Trace))
            Log::trace("Remove duplicate tile request: ", it->serialize("tile", ""), " -> ",
                       tile.serialize("tile", ""));
        *it = tile;
    }
    else
        queue.insert(it, tile);
}

bool allowCombineIfRow(const TileDesc& picked, int row, const TileDesc& tile, const char* note)
{
    // The row here is a vertical position as getTilePosY() gives it, not a grid index. Tiles with
    // a request id of 0 or more never combine; the rest must agree on part, mode, sizes and view.
    // Versions and wire ids play no part.
    const bool accepted = tile.getTilePosY() == row && picked.getId() < 0 && tile.getId() < 0
                          && picked.getPart() == tile.getPart() && picked.getMode() == tile.getMode()
                          && picked.getWidth() == tile.getWidth() && picked.getHeight() == tile.getHeight()
                          && picked.getTileWidth() == tile.getTileWidth()
                          && picked.getTileHeight() == tile.getTileHeight()
                          && picked.getCanonicalViewId() == tile.getCanonicalViewId();
    // The level is tested first because the arguments, with their serialized text, would be built
    // even when nothing is logged.
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("Combining candidate: ", tile.serialize("tile", ""), gridText(tile),
                   accepted ? " accepted" : " rejected", " (", note, ')');
    return accepted;
}
