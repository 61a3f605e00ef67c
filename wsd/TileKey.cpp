/*
 * Decides when two descriptors mean the same tile, and prints a tile in three log forms. Hash and
 * equality read the same nine fields and must change together: a field in the hash alone would
 * give equal tiles different hashes, and lookups would miss them.
 */
#include "wsd/TileKey.hpp"

#include <cstdint>
#include <ostream>

std::size_t TileKeyHash::operator()(const TileDesc& tile) const
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : tile.getPart())
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    // The cast through int64_t sign-extends, so -1 adds 2^64 - 1; unsigned arithmetic wraps, which
    // keeps the result defined.
    for (const int32_t value : { tile.getMode(), tile.getWidth(), tile.getHeight(), tile.getTilePosX(),
                                 tile.getTilePosY(), tile.getTileWidth(), tile.getTileHeight(),
                                 tile.getCanonicalViewId() })
        hash = hash * 33 + static_cast<uint64_t>(static_cast<int64_t>(value));
    return static_cast<std::size_t>(hash);
}

bool TileKeyEqual::operator()(const TileDesc& a, const TileDesc& b) const
{
    // The integers are compared first, so the part's text is read last, when all else matches.
    return a.getTilePosX() == b.getTilePosX() && a.getTilePosY() == b.getTilePosY()
           && a.getWidth() == b.getWidth() && a.getHeight() == b.getHeight()
           && a.getTileWidth() == b.getTileWidth() && a.getTileHeight() == b.getTileHeight()
           && a.getCanonicalViewId() == b.getCanonicalViewId() && a.getMode() == b.getMode()
           && a.getPart() == b.getPart();
}

std::ostream& operator<<(std::ostream& os, const TileDebugName& name)
{
    return os << name.tile.debugName();
}

std::ostream& operator<<(std::ostream& os, const TileLogName& name)
{
    const TileDesc& t = name.tile;
    return os << t.getCanonicalViewId() << '_' << t.getPart() << '_' << t.getMode() << '_' << t.getWidth() << 'x'
              << t.getHeight() << '.' << t.getTilePosX() << ',' << t.getTilePosY() << '.' << t.getTileWidth()
              << 'x' << t.getTileHeight() << ".png";
}

std::ostream& operator<<(std::ostream& os, const TileText& text)
{
    return os << text.tile.serialize();
}
