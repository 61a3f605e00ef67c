/*
 * Checks how the kit's invalidation messages are read and which cached tiles they mark. The first
 * test runs parseInvalidateMsg alone over a table of messages; the others save key frames, call
 * invalidateTiles and ask the tiles whether they are still valid. Marked tiles remain in the
 * cache, and a new key frame makes them valid again. An unreadable message is not ignored: it
 * falls back to part "-1", which matches every part, and an empty rectangle, which still marks
 * tiles at the origin.
 */
#include <climits>

#include <gtest/gtest.h>

#include "wsd/TileCache.hpp"
#include "wsd/test/TileTestUtil.hpp"

using TileTest::blob;
using TileTest::tile;

namespace
{
TEST(TileCacheInvalidationTest, parsesTheKitsFormsAndRejectsTheRest)
{
    // An EMPTY message names no area, so it covers everything from the origin to INT_MAX.
    constexpr int32_t M = INT_MAX;
    // The rectangle holds edges, not sizes: x=10 y=20 width=30 height=40 becomes { 10, 20, 40, 60
    // }.
    struct Case
    {
        std::string message;
        std::string part;
        int mode;
        TileWireId wid;
        Util::Rectangle rect;
    };
    const std::vector<Case> cases = {
        { "invalidatetiles: EMPTY", "-1", 0, 0, { 0, 0, M, M } },
        { "invalidatetiles: EMPTY, 2, 1 wid=7", "2", 1, 7, { 0, 0, M, M } },
        { "invalidatetiles: EMPTY, wid=9", "-1", 0, 9, { 0, 0, M, M } },
        { "invalidatetiles: EMPTY, 3, wid=x", "3", 0, 0, { 0, 0, M, M } },
        { "invalidatetiles: EMPTY, ,, wid=4", "", 0, 4, { 0, 0, M, M } },
        { "invalidatetiles: EMPTY, 2, -3, wid=4", "2", -3, 4, { 0, 0, M, M } },
        { "invalidatetiles: part=1 mode=2 x=10 y=20 width=30 height=40 wid=0", "1", 2, 0, { 10, 20, 40, 60 } },
        { "invalidatetiles: part=0 x=0 y=5 width=7 height=9 wid=3", "0", 0, 3, { 0, 5, 7, 14 } },
        { "invalidatetiles: part= x=1 y=2 width=3 height=4 wid=5", "", 0, 5, { 1, 2, 4, 6 } },
        // Errors: part "-1" and the empty rectangle; mode and wid keep what was read.
        { "invalidatetiles: part=1 mode=2 x=-10 y=20 width=30 height=40 wid=0", "-1", 2, 0, {} },
        { "invalidatetiles: part=1 mode=2 x=10 y=20 width=30 height=40", "-1", 0, 0, {} },
        { "invalidatetiles: part=1 mode=2 x=10 y=20 width=30 height=40 size=1", "-1", 2, 0, {} },
        { "invalidatetiles: part=1 x=10 y=20 width= height=40 wid=1", "-1", 0, 0, {} },
        { "invalidatetiles: part=1 x=10 y=20 width=99999999999 height=40 wid=1", "-1", 0, 0, {} },
        { "invalidatetiles: EMPTY, 2, x, wid=4", "-1", 0, 0, {} },
        { "invalidatetiles: EMPTYX", "-1", 0, 0, {} },
        { "invalidatetiles: a b c d e", "-1", 0, 0, {} },
        { "invalidatetiles:", "-1", 0, 0, {} },
    };
    for (const Case& c : cases)
    {
        // Start values that no case expects, so that an output the parser leaves unset shows up,
        // on its error paths too.
        std::string part = "unset";
        int mode = 99;
        TileWireId wid = 99;
        const Util::Rectangle rect = TileCache::parseInvalidateMsg(c.message, part, mode, wid);
        EXPECT_EQ(c.part, part) << c.message;
        EXPECT_EQ(c.mode, mode) << c.message;
        EXPECT_EQ(c.wid, wid) << c.message;
        EXPECT_EQ(c.rect, rect) << c.message;
    }
}

class TileCacheInvalidateTilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::vector<char> key = blob('Z', 10);
        for (const TileDesc& desc : places)
            cache.saveDataToCache(desc, key.data(), key.size());
    }

    /// The places whose tiles are still valid, as indices into places.
    std::vector<int> valid() const
    {
        // The lookup is not tested for null: each place must be cached, so invalidation may mark
        // tiles but not remove them.
        std::vector<int> indices;
        for (std::size_t i = 0; i < places.size(); ++i)
            if (cache.lookupTile(places[i])->isValid())
                indices.push_back(static_cast<int>(i));
        return indices;
    }

    const std::vector<TileDesc> places = {
        tile(0, 0),                        // 0
        tile(3840, 0),                     // 1: touches x 0..3840
        tile(7680, 0),                     // 2
        tile(0, 0, 0, 1, "1"),             // 3: another part
        tile(0, 0, 0, 1, "0", 1),          // 4: another mode
        tile(0, 0, 0, 1, "0", 0, 5),       // 5: another view
    };
    TileCache cache{ "file:///doc.odp", std::chrono::system_clock::now() };
};

TEST_F(TileCacheInvalidateTilesTest, marksTilesMeetingTheAreaInTheirPartAndMode)
{
    struct Case
    {
        std::string message;
        std::vector<int> valid;
    };
    // Part and mode decide, the view does not: place 5 belongs to view 5, yet calls made for view
    // 0 mark it. Touching edges count as meeting: the area 0..3840 also marks place 1, which
    // begins at 3840. The area starting at 7681, 3840 touches the lower edge of place 2 and misses
    // place 1, which ends at 7680.
    const std::vector<Case> cases = {
        { "invalidatetiles: EMPTY", { 4 } },
        { "invalidatetiles: EMPTY, 1, 0 wid=3", { 0, 1, 2, 4, 5 } },
        { "invalidatetiles: part=0 x=0 y=0 width=3840 height=3840 wid=1", { 2, 3, 4 } },
        { "invalidatetiles: part=0 mode=1 x=100 y=100 width=10 height=10 wid=1", { 0, 1, 2, 3, 5 } },
        { "invalidatetiles: part=0 x=7681 y=3840 width=10 height=10 wid=1", { 0, 1, 3, 4, 5 } },
        // Unreadable: every part, mode 0, the point at the origin.
        { "invalidatetiles: part=0 x=-1 y=0 width=1 height=1 wid=1", { 1, 2, 4 } },
    };
    for (const Case& c : cases)
    {
        SetUp(); // a new key frame makes every tile valid again
        EXPECT_EQ(places.size(), valid().size());
        cache.invalidateTiles(c.message, 0);
        EXPECT_EQ(c.valid, valid()) << c.message;
    }
}

TEST_F(TileCacheInvalidateTilesTest, tilesNearTheIntLimitDoNotOverflow)
{
    // Its right edge would be INT_MAX + 3740. Wrapped to a negative int, it would lie before the
    // area 0..INT_MAX of the second call, and the tile would stay valid.
    const TileDesc far = tile(INT_MAX - 100, INT_MAX - 100);
    const std::vector<char> key = blob('Z', 10);
    cache.saveDataToCache(far, key.data(), key.size());
    cache.invalidateTiles("0", 0, 0, 0, 10, 10, 0);
    EXPECT_TRUE(cache.lookupTile(far)->isValid());
    cache.invalidateTiles("invalidatetiles: EMPTY", 0);
    EXPECT_FALSE(cache.lookupTile(far)->isValid());
}
} // namespace
