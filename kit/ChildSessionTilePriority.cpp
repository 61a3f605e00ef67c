// How urgent a tile is for one ChildSession's view, and the cursor rectangle
// that the answer depends on most.

#include <algorithm>
#include <cstdint>

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include "common/Util.hpp"
#include "kit/ChildSession.hpp"

namespace
{
/// Edges widened to 64 bits, so that positions plus sizes cannot overflow.
struct Edges
{
    int64_t left;
    int64_t top;
    int64_t right;
    int64_t bottom;
};

Edges edgesOf(const Util::Rectangle& rectangle)
{
    return { rectangle.left, rectangle.top, rectangle.right, rectangle.bottom };
}

/// True when the rectangles overlap or touch at an edge or a corner.
bool meet(const Edges& a, const Edges& b)
{
    return std::max(a.left, b.left) <= std::min(a.right, b.right)
           && std::max(a.top, b.top) <= std::min(a.bottom, b.bottom);
}
} // namespace

TilePrioritizer::Priority ChildSession::getTilePriority(const TileDesc& tile) const
{
    using Priority = TilePrioritizer::Priority;
    if (tile.getId() >= 0)
        return Priority::Lowest;
    if (tile.getPart() != partId)
        return Priority::OtherPart;

    const int64_t x = tile.getTilePosX();
    const int64_t y = tile.getTilePosY();
    const int64_t width = tile.getTileWidth();
    const int64_t height = tile.getTileHeight();
    const Edges area{ x, y, x + width, y + height };
    if (meet(area, edgesOf(cursor)))
        return Priority::Cursor;

    const Edges visible = edgesOf(clientVisibleArea);
    if (meet(area, visible))
        return Priority::Visible;

    const Edges nearVisible{ visible.left - width, visible.top - height, visible.right + width,
                             visible.bottom + height };
    return meet(area, nearVisible) ? Priority::NearVisible : Priority::SamePart;
}

void ChildSession::updateCursorPosition(const std::string& payload)
{
    const Util::Rectangle rectangle = Util::parseRectangle(payload);
    // "EMPTY" and zero-sized cursors keep the last known place.
    if (rectangle.right != rectangle.left && rectangle.bottom != rectangle.top)
        cursor = rectangle;
}

void ChildSession::updateCursorPositionFromJSON(const std::string& payload)
{
    Poco::JSON::Parser parser;
    const auto object = parser.parse(payload).extract<Poco::JSON::Object::Ptr>();
    updateCursorPosition(object->get("rectangle").convert<std::string>());
}
