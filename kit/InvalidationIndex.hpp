#pragma once
// The queued tile invalidations of a KitQueue, parsed once and indexed by
// place, so that a new invalidation finds the queued ones it covers or meets
// without reading every queued callback. Owned by the KitQueue; used on
// "qvkit_runloop" only.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

/// An invalidated rectangle with its part and mode; edges in 64 bits so
/// that a whole-document rectangle never overflows.
struct Invalidation
{
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = std::numeric_limits<int32_t>::max();
    int64_t height = std::numeric_limits<int32_t>::max();
    std::string part = "0";
    int mode = 0;

    /// Reads "x, y, width, height, part[, mode]" or "EMPTY, part[, mode]".
    static std::optional<Invalidation> parse(const std::string& payload);

    int64_t right() const { return x + width; }
    int64_t bottom() const { return y + height; }

    bool covers(const Invalidation& other) const
    {
        return x <= other.x && other.right() <= right() && y <= other.y && other.bottom() <= bottom();
    }

    bool meets(const Invalidation& other) const
    {
        return std::max(x, other.x) <= std::min(right(), other.right())
               && std::max(y, other.y) <= std::min(bottom(), other.bottom());
    }

    Invalidation unite(const Invalidation& other) const;
    std::string toString() const;
};

class InvalidationIndex
{
public:
    /// Queued callbacks are known by ids that grow in queue order.
    void add(uint64_t id, int view, const Invalidation& rect);
    /// Forgets id; ids that were never added are ignored.
    void remove(uint64_t id);
    void clear();

    /// The first queued invalidation after id after, of view and of rect's
    /// part and mode, that rect covers or meets.
    std::optional<std::pair<uint64_t, Invalidation>> firstTouching(int view, const Invalidation& rect,
                                                                    uint64_t after) const;

private:
    using Entry = std::pair<uint64_t, const Invalidation*>;
    /// Invalidations of one view, part and mode; small ones filed under the
    /// grid cells they touch, large ones kept apart.
    struct Group
    {
        std::map<uint64_t, Invalidation> entries;
        std::unordered_map<uint64_t, std::vector<Entry>> cells;
        std::set<uint64_t> large;
    };
    using GroupKey = std::tuple<int, std::string, int>;

    std::map<GroupKey, Group> _groups;
    std::unordered_map<uint64_t, Group*> _groupOf;
};
