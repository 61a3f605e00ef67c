// Tile descriptors from clients ("tile", "tilecombine"): a descriptor that
// parses is written and read back to the same value.

#include <algorithm>
#include <string>

#include "common/Exceptions.hpp"
#include "common/TileDesc.hpp"
#include "fuzz/FuzzCheck.hpp"

namespace
{
// Every field; all negative ids mean "no id" and are written as none.
bool sameTile(const TileDesc& a, const TileDesc& b)
{
    // Negative ids are folded before comparing: -7 and -1 both become -1 and match, while 0 and -1
    // still differ. The remaining fields must be equal exactly.
    return a.getCanonicalViewId() == b.getCanonicalViewId() && a.getPart() == b.getPart()
           && a.getMode() == b.getMode() && a.getWidth() == b.getWidth() && a.getHeight() == b.getHeight()
           && a.getTilePosX() == b.getTilePosX() && a.getTilePosY() == b.getTilePosY()
           && a.getTileWidth() == b.getTileWidth() && a.getTileHeight() == b.getTileHeight()
           && a.getVersion() == b.getVersion() && a.getImgSize() == b.getImgSize()
           && std::max(a.getId(), -1) == std::max(b.getId(), -1) && a.getOldWireId() == b.getOldWireId()
           && a.getWireId() == b.getWireId();
}

void checkTile(std::string_view line)
{
    // Refused input is an ordinary outcome here, so BadArgumentException just ends the check; an
    // exception of an unrelated type passes through to the caller.
    try
    {
        const TileDesc tile = TileDesc::parse(line);
        Fuzz::check(sameTile(TileDesc::parse(tile.serialize("tile")), tile), "tile does not read back");
    }
    catch (const BadArgumentException&)
    {
    }
}

void checkCombined(std::string_view line)
{
    try
    {
        const TileCombined combined = TileCombined::parse(line);
        const TileCombined again = TileCombined::parse(combined.serialize("tilecombine"));
        const auto& tiles = combined.getTiles();
        // Counts are compared before the tiles because the loop below indexes both lists with an i
        // bounded by tiles.size() alone.
        Fuzz::check(again.getTiles().size() == tiles.size(), "tilecombine loses tiles");
        for (std::size_t i = 0; i < tiles.size(); ++i)
            Fuzz::check(sameTile(again.getTiles()[i], tiles[i]), "tilecombine tile does not read back");
        // create is exercised only with a non-empty list, and only the number of tiles is
        // compared, not their fields.
        if (!tiles.empty())
            Fuzz::check(TileCombined::create(tiles).getTiles().size() == tiles.size(), "create loses tiles");
    }
    catch (const BadArgumentException&)
    {
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    // The first line goes to both parsers, the rest only to the combined one, so one input can
    // test two different texts.
    const auto [first, rest] = Fuzz::splitFirstLine(Fuzz::text(data, size));
    checkTile(first);
    checkCombined(first);
    checkCombined(rest);
    return 0;
}
