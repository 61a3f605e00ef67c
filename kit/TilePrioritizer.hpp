#pragma once
// What a KitQueue asks of its owner (the kit's Document) to order tile work:
// how urgent a tile is, which views were active last, and which canonical
// view id a request must be queued under. Called on "qvkit_runloop" only.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/TileDesc.hpp"

class TilePrioritizer
{
public:
    /// Larger is more urgent.
    enum class Priority : int8_t
    {
        None = -1,       ///< no session has the tile's canonical view
        Lowest = 0,      ///< the tile carries a request id
        OtherPart = 1,   ///< another part than the session shows
        SamePart = 2,    ///< the session's part, away from what it sees
        NearVisible = 3, ///< meets the visible area widened by one tile
        Visible = 4,     ///< meets the visible area
        Cursor = 5       ///< meets the cursor rectangle
    };

    /// (canonical view id, milliseconds since its last activity)
    using ViewInactivity = std::vector<std::pair<CanonicalViewId, float>>;

    virtual ~TilePrioritizer() = default;

    virtual Priority getTilePriority(const TileDesc& tile) const = 0;

    /// A value that changes whenever getTilePriority() may answer otherwise;
    /// empty when that is not known, and every answer must be asked again.
    virtual std::optional<uint64_t> getPriorityStamp() const { return std::nullopt; }

    /// One entry per canonical view, most recently active first.
    virtual ViewInactivity getViewInactivity() const = 0;

    /// The id under which requests naming id are to be queued now.
    virtual CanonicalViewId resolveCanonicalViewId(CanonicalViewId id) const = 0;
};
