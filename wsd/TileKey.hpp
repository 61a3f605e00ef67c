#pragma once
// Hash and equality of a tile's place (part, mode, sizes, position, view):
// the key of the tile cache and of a session's record of sent tiles. Pure
// functions, callable from any thread; also the tile's forms in log lines.

#include <cstddef>
#include <iosfwd>

#include "common/TileDesc.hpp"

struct TileKeyHash
{
    /// FNV-1a over the part, then x33 over mode, sizes, position and view id.
    std::size_t operator()(const TileDesc& tile) const;
};

struct TileKeyEqual
{
    /// Version, image size, id and wire ids do not count.
    bool operator()(const TileDesc& a, const TileDesc& b) const;
};

// Log forms of a tile, formatted only when a line is really written.

/// "(view,part,mode,x,y)".
struct TileDebugName
{
    const TileDesc& tile;
};
/// view_part_mode_WxH.x,y.WxH.png
struct TileLogName
{
    const TileDesc& tile;
};
/// The descriptor's protocol text.
struct TileText
{
    const TileDesc& tile;
};

std::ostream& operator<<(std::ostream& os, const TileDebugName& name);
std::ostream& operator<<(std::ostream& os, const TileLogName& name);
std::ostream& operator<<(std::ostream& os, const TileText& text);
