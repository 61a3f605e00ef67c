// The tile queues of KitQueue: one sorted queue per canonical view, and the
// choice of the next tiles to render together.

#include "kit/KitQueue.hpp"

#include <algorithm>
#include <cstdint>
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
    moved.setOldWireId(tile.getOldWireId());
    moved.setWireId(tile.getWireId());
    return moved;
}

/// A request of the one tile, keeping its request id and image size.
TileCombined alone(const TileDesc& tile)
{
    TileCombined combined = TileCombined::create({ tile });
    combined.getTiles().front() = tile;
    combined.setCombined(false);
    combined.setHasImgSizes(tile.getImgSize() != 0);
    return combined;
}

int column(const TileDesc& tile) { return tile.getTilePosX() / tile.getTileWidth(); }
int row(const TileDesc& tile) { return tile.getTilePosY() / tile.getTileHeight(); }

/// Queue order of a tile, with row and column given apart so that a search
/// can ask for a position that no queued tile has.
struct QueueKey
{
    const TileDesc& tile;
    int posY;
    int posX;

    explicit QueueKey(const TileDesc& t)
        : tile(t)
        , posY(t.getTilePosY())
        , posX(t.getTilePosX())
    {
    }
    QueueKey(const TileDesc& t, int y, int x)
        : tile(t)
        , posY(y)
        , posX(x)
    {
    }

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

std::vector<TileDesc>::iterator lowerBound(std::vector<TileDesc>& queue, const QueueKey& key)
{
    return std::lower_bound(queue.begin(), queue.end(), key,
                            [](const TileDesc& queued, const QueueKey& k) { return QueueKey(queued) < k; });
}

std::string gridText(const TileDesc& tile)
{
    return " x-grid=" + std::to_string(column(tile)) + " y-grid=" + std::to_string(row(tile));
}
/// Moves the run of the picked tile's row around queue[pick] into result,
/// the nearer neighbour first (the right one on a tie), up to 16 columns;
/// returns the smallest and largest column taken.
std::pair<int, int> takeRowRun(std::vector<TileDesc>& queue, std::size_t pick, std::vector<TileDesc>& result)
{
    const TileDesc& picked = queue[pick];
    const int pickColumn = column(picked);
    const int pickRow = picked.getTilePosY();
    int minColumn = pickColumn;
    int maxColumn = pickColumn;
    std::size_t first = pick; // the run is [first, last)
    std::size_t last = pick + 1;
    for (;;)
    {
        const bool left = first > 0 && allowCombineIfRow(picked, pickRow, queue[first - 1], "same row, left");
        const bool right = last < queue.size() && allowCombineIfRow(picked, pickRow, queue[last], "same row, right");
        if (!left && !right)
            break;

        const int64_t leftDistance
            = left ? int64_t(pickColumn) - column(queue[first - 1]) : std::numeric_limits<int64_t>::max();
        const int64_t rightDistance = right ? int64_t(column(queue[last])) - pickColumn : 0;
        const bool takeLeft = left && (!right || leftDistance < rightDistance);
        const TileDesc& next = takeLeft ? queue[first - 1] : queue[last];
        const int nextColumn = column(next);
        if (std::max(maxColumn, nextColumn) - std::min(minColumn, nextColumn) > 15)
            break;

        sortedInsert(result, next);
        minColumn = std::min(minColumn, nextColumn);
        maxColumn = std::max(maxColumn, nextColumn);
        if (takeLeft)
            --first;
        else
            ++last;
    }
    queue.erase(queue.begin() + first, queue.begin() + last);
    return { minColumn, maxColumn };
}
} // namespace

std::vector<TileDesc>& KitQueue::getTileQueue(CanonicalViewId id)
{
    for (auto& entry : _tileQueues)
        if (entry.first == id)
            return entry.second;

    _tileQueues.emplace_back(id, std::vector<TileDesc>());
    return _tileQueues.back().second;
}

void KitQueue::pushTileQueue(const Payload& value)
{
    const TileDesc tile = TileDesc::parse(std::string_view(value.data(), value.size()));
    const CanonicalViewId id = _prioritizer.resolveCanonicalViewId(tile.getCanonicalViewId());
    sortedInsert(getTileQueue(id), withCanonicalViewId(tile, id));
}

void KitQueue::pushTileCombineRequest(const Payload& value)
{
    const TileCombined combined = TileCombined::parse(std::string_view(value.data(), value.size()));
    const CanonicalViewId id = _prioritizer.resolveCanonicalViewId(combined.getCanonicalViewId());
    std::vector<TileDesc>& queue = getTileQueue(id);
    for (const TileDesc& tile : combined.getTiles())
        sortedInsert(queue, withCanonicalViewId(tile, id));
}

void KitQueue::reassignTileQueue(CanonicalViewId oldId, CanonicalViewId newId)
{
    const auto entry = std::find_if(_tileQueues.begin(), _tileQueues.end(),
                                    [oldId](const auto& queue) { return queue.first == oldId; });
    if (entry == _tileQueues.end())
        return;

    std::vector<TileDesc> tiles = std::move(entry->second);
    _tileQueues.erase(entry);
    if (tiles.empty())
        return;

    Log::trace("Reassigning ", tiles.size(), " queued tiles from canonical view id ", oldId, " to ", newId);
    std::vector<TileDesc>& queue = getTileQueue(newId);
    for (const TileDesc& tile : tiles)
        sortedInsert(queue, withCanonicalViewId(tile, newId));
}

bool KitQueue::hasTiles() const
{
    return std::any_of(_tileQueues.begin(), _tileQueues.end(),
                       [](const auto& queue) { return !queue.second.empty(); });
}

TileCombined KitQueue::popTileQueue(TilePrioritizer::Priority& priority)
{
    for (const auto& [viewId, inactivity] : _prioritizer.getViewInactivity())
    {
        for (auto& [queueId, queue] : _tileQueues)
            if (queueId == viewId && !queue.empty())
                return popTileQueue(queue, priority);
    }

    Log::error("No existing session for any tiles in queue.");
    for (auto& entry : _tileQueues)
        if (!entry.second.empty())
            return popTileQueue(entry.second, priority);

    throw std::logic_error("popTileQueue without queued tiles");
}

std::size_t KitQueue::pickTile(const std::vector<TileDesc>& queue, TilePrioritizer::Priority& priority)
{
    std::vector<TilePrioritizer::Priority> priorities;
    priorities.reserve(queue.size());
    for (const TileDesc& tile : queue)
        priorities.push_back(_prioritizer.getTilePriority(tile));

    const TilePrioritizer::Priority top = *std::max_element(priorities.begin(), priorities.end());
    priority = top;

    // Among equally urgent tiles, move down the document a row per pick and
    // start again at the top when nothing lies below.
    std::size_t pick = std::find(priorities.begin(), priorities.end(), top) - priorities.begin();
    for (std::size_t i = pick; i < queue.size(); ++i)
    {
        if (priorities[i] == top && queue[i].getTilePosY() > _lastPriorityRow)
        {
            pick = i;
            break;
        }
    }
    _lastPriorityRow = queue[pick].getTilePosY();
    return pick;
}

TileCombined KitQueue::popTileQueue(std::vector<TileDesc>& queue, TilePrioritizer::Priority& priority)
{
    Log::trace("KitQueue depth: ", queue.size());
    if (queue.empty())
        throw std::logic_error("popTileQueue on an empty tile queue");

    const std::size_t pick = pickTile(queue, priority);
    const TileDesc picked = queue[pick];
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("Priority tile: ", picked.serialize("tile", ""), gridText(picked));

    std::vector<TileDesc> result{ picked };
    if (picked.getId() >= 0)
        queue.erase(queue.begin() + pick); // requests with an id are answered alone
    else
    {
        const auto [minColumn, maxColumn] = takeRowRun(queue, pick, result);

        // The rows above and below, in a window of 17 columns around the run.
        const int span = maxColumn - minColumn;
        const int firstColumn = minColumn - std::min((16 - span) / 2, minColumn);
        const int lastColumn = firstColumn + 16;
        addAdjacentRow(queue, result, picked, -1, firstColumn, lastColumn);
        addAdjacentRow(queue, result, picked, 1, firstColumn, lastColumn);
    }

    Log::trace("Combined ", result.size(), " tiles, leaving ", queue.size(), " in queue.");
    TileCombined combined = result.size() == 1 ? alone(result.front()) : TileCombined::create(result);
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("KitQueue res: ", combined.serialize("tilecombine", ""));
    return combined;
}

void KitQueue::addAdjacentRow(std::vector<TileDesc>& queue, std::vector<TileDesc>& result, const TileDesc& picked,
                              int direction, int firstColumn, int lastColumn)
{
    const int64_t rowY = int64_t(picked.getTilePosY()) + int64_t(direction) * picked.getTileHeight();
    const int64_t startX = int64_t(firstColumn) * picked.getTileWidth();
    // Tiles lie at non-negative int positions: nothing to find outside them.
    if (rowY < 0 || rowY > std::numeric_limits<int>::max() || startX > std::numeric_limits<int>::max())
        return;

    const char* note = direction < 0 ? "row above" : "row below";
    auto it = lowerBound(queue, QueueKey(picked, int(rowY), int(startX)));
    while (it != queue.end() && allowCombineIfRow(picked, int(rowY), *it, note))
    {
        const int tileColumn = column(*it);
        if (tileColumn < firstColumn || tileColumn > lastColumn)
        {
            ++it;
            continue;
        }
        sortedInsert(result, *it);
        it = queue.erase(it);
    }
}

void sortedInsert(std::vector<TileDesc>& queue, const TileDesc& tile)
{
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
    const bool accepted = tile.getTilePosY() == row && picked.getId() < 0 && tile.getId() < 0
                          && picked.getPart() == tile.getPart() && picked.getMode() == tile.getMode()
                          && picked.getWidth() == tile.getWidth() && picked.getHeight() == tile.getHeight()
                          && picked.getTileWidth() == tile.getTileWidth()
                          && picked.getTileHeight() == tile.getTileHeight()
                          && picked.getCanonicalViewId() == tile.getCanonicalViewId();
    if (Log::isLevelEnabled(Log::Level::Trace))
        Log::trace("Combining candidate: ", tile.serialize("tile", ""), gridText(tile),
                   accepted ? " accepted" : " rejected", " (", note, ')');
    return accepted;
}
