/*
 * Checks the rules for sending tiles to one view: how many may be unacknowledged, how tiles rank,
 * which may still go at the limit, and what a message holds. The visible area gives both the limit
 * and a tile's rank, and canSendNow weighs them against the count on the fly. removeOutdated
 * lowers that count when acknowledgements stay away. buildTileMessage chooses between a full tile
 * and a delta by the last wire id sent.
 */
#include <climits>

#include <gtest/gtest.h>

#include "wsd/TileFlow.hpp"
#include "wsd/test/TileTestUtil.hpp"

using namespace std::chrono_literals;
using TileTest::blob;
using TileTest::tile;

namespace
{
TileFlow::View viewOf(Util::Rectangle area, int tileTwips = 3840)
{
    TileFlow::View view;
    view.visibleArea = area;
    view.visibleAreaPart = "0";
    view.selectedPart = "0";
    view.tileTwipWidth = tileTwips;
    view.tileTwipHeight = tileTwips;
    return view;
}

TEST(TileFlowTest, limitFollowsTheVisibleArea)
{
    struct Case
    {
        Util::Rectangle area;
        int tileTwips;
        int64_t limit;
    };
    // The first area holds 4 x 2 tiles, and twice that is 16. A single tile would give 2, so the
    // floor of 10 applies. The strip before zero adds nothing, and a tile size of 0, which cannot
    // be divided by, gives 200.
    for (const Case& c : std::vector<Case>{ { { 0, 0, 15360, 7680 }, 3840, 16 },
                                           { { 0, 0, 3840, 3840 }, 3840, 10 },
                                           { { -500, -500, 15360, 7680 }, 3840, 16 },
                                           { { 0, 0, 15360, 7680 }, 0, 200 }})
        EXPECT_EQ(c.limit, TileFlow::onFlyLimit(viewOf(c.area, c.tileTwips))) << c.area.right;
    // About 2^62 tiles: no overflow on the way.
    EXPECT_GT(TileFlow::onFlyLimit(viewOf({ 0, 0, INT_MAX, INT_MAX }, 1)), int64_t(4) << 60);
}

TEST(TileFlowTest, ranksTilesAgainstTheVisibleArea)
{
    const TileFlow::View view = viewOf({ 0, 0, 15360, 7680 });
    struct Case
    {
        TileDesc tile;
        int8_t rank;
    };
    // An id overrides the place: the last tile lies in the visible area and would rank 4 without
    // it.
    const std::vector<Case> cases = {
        { tile(3840, 3840), 4 },
        { tile(15360, 0), 4 },                   // touches the right edge
        { tile(15360 + 30720, 0), 3 },           // the margin is twice the larger side
        { tile(15360 + 30721, 0), 2 },
        { tile(0, 0, 0, 1, "1"), 1 },            // another part
        { tile(0, 0, 0, 1, "0", 1), 1 },         // another mode
        { tile(0, 0, 0, 1, "0", 0, 0, 7), 0 },   // a request id
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rank, TileFlow::visibility(view, c.tile)) << c.tile.serialize();

    for (const TileDesc& any : { tile(0, 0), tile(999999, 0, 0, 1, "1") })
    {
        EXPECT_EQ(2, TileFlow::visibility(viewOf({}), any));
        EXPECT_TRUE(TileFlow::canSendNow(viewOf({}), 1000, any));
    }
}

TEST(TileFlowTest, frozenPanesRankAsVisible)
{
    TileFlow::View view = viewOf({ 100000, 200000, 115360, 207680 });
    view.splitX = 1000;
    view.splitY = 500;
    EXPECT_EQ(4, TileFlow::visibility(view, tile(103840, 0)));   // frozen top rows
    EXPECT_EQ(4, TileFlow::visibility(view, tile(0, 203840)));   // frozen left columns
    EXPECT_EQ(4, TileFlow::visibility(view, tile(0, 0)));        // the corner
    // Its y is in the frozen rows, but x 50,000..53,840 is neither frozen nor within
    // 100,000..115,360.
    EXPECT_EQ(2, TileFlow::visibility(view, tile(50000, 0)));
}

TEST(TileFlowTest, atTheLimitOnlyNearTilesGo)
{
    const TileFlow::View view = viewOf({ 0, 0, 15360, 7680 });
    EXPECT_TRUE(TileFlow::canSendNow(view, 15, tile(100000, 0)));
    EXPECT_FALSE(TileFlow::canSendNow(view, 16, tile(100000, 0)));
    EXPECT_TRUE(TileFlow::canSendNow(view, 16, tile(100000, 0, 0, 1, "0", 0, 0, 3)));
    EXPECT_TRUE(TileFlow::canSendNow(view, 16, tile(15360 + 30720, 0)));

    // Another part selected without a new visible area: only its tiles pass.
    TileFlow::View switched = view;
    // The visible area still belongs to part "0", so it says nothing about places in part "2":
    // even a far tile there goes, while the one at the origin of the old part waits.
    switched.selectedPart = "2";
    EXPECT_TRUE(TileFlow::canSendNow(switched, 16, tile(100000, 0, 0, 1, "2")));
    EXPECT_FALSE(TileFlow::canSendNow(switched, 16, tile(0, 0)));
}

TEST(TileFlowTest, areasNearTheIntLimitDoNotOverflow)
{
    const TileFlow::View view = viewOf({ 0, 0, INT_MAX, INT_MAX });
    EXPECT_EQ(4, TileFlow::visibility(view, tile(INT_MAX - 3840, INT_MAX - 3840)));
    // A side of 10 makes a margin of 20, which passes INT_MAX on the right. The tile ends at
    // INT_MAX - 20, 10 short of the area and so within the margin.
    const TileFlow::View small = viewOf({ INT_MAX - 10, INT_MAX - 10, INT_MAX, INT_MAX });
    EXPECT_EQ(3, TileFlow::visibility(small, tile(INT_MAX - 3840 - 20, INT_MAX - 3840 - 20)));
}

TEST(TileFlowTest, unacknowledgedTilesTimeOut)
{
    const auto now = std::chrono::steady_clock::now();
    // Oldest first. The tile of 12 s sets off the clean-up and takes the one of 9.5 s with it; in
    // the second round that same 9.5 s tile is the oldest, and it stays.
    TileFlow::TilesOnFly onFly = { { 1, now - 12s }, { 2, now - 9500ms }, { 3, now - 8s } };
    EXPECT_EQ(2u, TileFlow::removeOutdated(onFly, now));
    ASSERT_EQ(1u, onFly.size());
    EXPECT_EQ(3u, onFly[0].first);

    onFly = { { 2, now - 9500ms }, { 3, now - 8s } };
    EXPECT_EQ(0u, TileFlow::removeOutdated(onFly, now));
    EXPECT_EQ(2u, onFly.size());
}

TEST(TileFlowTest, messageCarriesOnlyWhatTheViewLacks)
{
    const std::vector<char> key = { 'Z', 'k', 'e', 'y' };
    TileData data(10, key.data(), key.size());
    data.appendBlob(12, "D12", 3);
    data.appendBlob(15, "D15", 3);
    const TileDesc desc = tile(0, 0, 15);
    const std::string header = "nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
                               "tileheight=3840 wid=15 ver=1\n";
    struct Case
    {
        TileWireId lastSent;
        std::string message;
    };
    // 0 and 9 are below the key frame's wid 10, so everything goes as a tile. After 12 only the
    // delta of wid 15 is due, and after 15 the message is just its header.
    for (const Case& c : std::vector<Case>{ { 0, "tile: " + header + "key1215" },
                                           { 9, "tile: " + header + "key1215" },
                                           { 12, "delta: " + header + "15" },
                                           { 15, "delta: " + header } })
    {
        std::vector<char> out;
        TileFlow::buildTileMessage(desc, data, c.lastSent, out);
        EXPECT_EQ(c.message, std::string(out.begin(), out.end())) << c.lastSent;
    }

    const std::vector<char> png = { '\x89', 'P', 'N', 'G' };
    TileData image(20, png.data(), png.size());
    std::vector<char> out;
    // The view was already sent wid 20, yet an image has no deltas, so it goes out whole as a
    // tile.
    TileFlow::buildTileMessage(tile(0, 0, 20), image, 20, out);
    EXPECT_EQ(std::string("\x89PNG"), std::string(out.end() - 4, out.end()));
    EXPECT_EQ("tile:", std::string(out.begin(), out.begin() + 5));
}

TEST(TileFlowTest, imageSizesMustFitThePayload)
{
    const TileCombined combined = TileCombined::parse(
        "tilecombine: nviewid=0 part=0 width=256 height=256 tileposx=0,3840,7680 tileposy=0,0,0 "
        "imgsize=10,0,5 tilewidth=3840 tileheight=3840 ver=1,1,1 wid=1,2,3");
    // The sizes add up to 10 + 0 + 5 = 15, and a size of 0 is accepted. With 14 bytes the last
    // tile would reach past the end.
    EXPECT_TRUE(TileFlow::imageSizesFit(combined, 15));
    EXPECT_FALSE(TileFlow::imageSizesFit(combined, 14));
}
} // namespace
