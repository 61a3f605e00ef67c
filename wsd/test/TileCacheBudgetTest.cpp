/*
 * Checks which tiles the cache drops once their total cost reaches the budget, and how it keeps
 * text streams. The budget tests save tiles of known cost, one place per wire id, evict through
 * ensureCacheSize or setMaxCacheSize, and read back the places still cached. Eviction adds up
 * costs by ascending wire id until a quarter of the budget is passed; tiles up to that id go,
 * unless a view waits on them.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "wsd/TileCache.hpp"
#include "wsd/test/TileTestUtil.hpp"

using TileTest::blob;
using TileTest::RecordingView;
using TileTest::tile;

namespace
{
class TileCacheBudgetTest : public ::testing::Test
{
protected:
    /// A tile at a place of its own whose cost (data + 104) is cost.
    void add(TileWireId wid, std::size_t cost)
    {
        // The marker byte in front is not stored, hence the + 1: a cost of 500 takes a 397-byte
        // blob, 396 stored bytes and 104 for the entry. Keep cost at 104 or more, as the size is
        // unsigned.
        const std::vector<char> key = blob('Z', cost - TileCache::TileEntryCost + 1);
        cache.saveDataToCache(tile(3840 * static_cast<int>(wid), 0, wid), key.data(), key.size());
    }

    std::vector<TileWireId> wids() const
    {
        std::vector<TileWireId> left;
        // Finds tiles by place, not by the id they hold now, and only in the row at y 0. A tile
        // stored at y 3840 shows up in getTileCount alone.
        for (TileWireId wid = 0; wid <= 40; ++wid)
            if (cache.lookupTile(tile(3840 * static_cast<int>(wid), 0)))
                left.push_back(wid);
        return left;
    }

    TileCache cache{ "file:///doc.ods", std::chrono::system_clock::now() };
};

TEST_F(TileCacheBudgetTest, evictsTheOldestQuarterOfTheBudget)
{
    auto view = std::make_shared<RecordingView>();
    cache.subscribeToTileRendering(tile(3840 * 10, 0), view, std::chrono::steady_clock::now());
    // Quarter 262,144: the running total passes it at wid 20.
    for (const TileWireId wid : { 10u, 20u, 30u })
        add(wid, 200000);
    add(40, 448576);
    EXPECT_EQ(1048576u, cache.getCacheSize());
    cache.ensureCacheSize();
    EXPECT_EQ((std::vector<TileWireId>{ 10, 30, 40 }), wids()); // 10 waits on its rendering

    cache.clear();
    for (const TileWireId wid : { 10u, 20u, 30u })
        add(wid, 200000);
    add(40, 448576);
    // clear kept the subscription, so wid 10 was still pending. Once this ends it, 10 and 20 both
    // go, and 1,048,576 - 400,000 = 648,576 remain.
    cache.forgetGoneTile(tile(3840 * 10, 0, 0, 1));
    cache.ensureCacheSize();
    EXPECT_EQ((std::vector<TileWireId>{ 30, 40 }), wids());
    EXPECT_EQ(648576u, cache.getCacheSize());
}

TEST_F(TileCacheBudgetTest, evictsOnlyOnceTheBudgetIsReached)
{
    add(1, 500000);
    add(2, 499999);
    cache.ensureCacheSize(); // 999,999
    EXPECT_EQ((std::vector<TileWireId>{ 1, 2 }), wids());
    add(3, 48577);
    cache.ensureCacheSize(); // 1,048,576
    EXPECT_EQ((std::vector<TileWireId>{ 2, 3 }), wids());

    cache.clear();
    add(1, 5000000);
    cache.setMaxCacheSize(1048576);
    EXPECT_EQ(std::vector<TileWireId>{ 1 }, wids()); // a single tile stays, however large
}

// The ids 5 and 16,777,222 lie more than 2^24 apart. Each tile costs 1,103, so by the usual rule
// the cut would be id 5 and only that tile would go. Here 16,777,222 goes too, and just the tile
// with a subscriber stays.
TEST_F(TileCacheBudgetTest, wrappedWireIdsEvictEverythingNotPending)
{
    auto view = std::make_shared<RecordingView>();
    const std::vector<char> key = blob('Z', 1000);
    cache.saveDataToCache(tile(0, 0, 5), key.data(), key.size());
    cache.saveDataToCache(tile(3840, 0, 16777222), key.data(), key.size());
    cache.saveDataToCache(tile(7680, 0, 16777000), key.data(), key.size());
    cache.subscribeToTileRendering(tile(7680, 0), view, std::chrono::steady_clock::now());
    cache.setMaxCacheSize(1);
    EXPECT_EQ(1u, cache.getTileCount());
    EXPECT_NE(nullptr, cache.lookupTile(tile(7680, 0)));
}

TEST_F(TileCacheBudgetTest, budgetZeroTakesTheLowestWireIdPerRun)
{
    for (const TileWireId wid : { 7u, 3u, 9u })
        add(wid, 500);
    const std::vector<char> key = blob('Z', 10);
    // The cut is an id, not a tile, so both tiles with id 3 go in one run and the count drops from
    // 4 to 2.
    cache.saveDataToCache(tile(0, 3840, 3), key.data(), key.size()); // shares wid 3
    cache.setMaxCacheSize(0);
    EXPECT_EQ((std::vector<TileWireId>{ 7, 9 }), wids());
    EXPECT_EQ(2u, cache.getTileCount());
    cache.ensureCacheSize();
    EXPECT_EQ(std::vector<TileWireId>{ 9 }, wids());
    cache.ensureCacheSize();
    EXPECT_EQ(std::vector<TileWireId>{ 9 }, wids());
}

TEST_F(TileCacheBudgetTest, theCutCountsWhatEachTileHoldsNow)
{
    // A delta grows the oldest tile past the quarter (150,050): the cut is its wid.
    const std::vector<char> small = blob('Z', 97); // costs 200
    cache.saveDataToCache(tile(0, 3840, 10), small.data(), small.size()); // shares wid 10
    for (const TileWireId wid : { 10u, 20u, 30u, 40u })
        add(wid, 100000);
    const std::vector<char> delta = blob('D', 200001);
    // A later save does not move a tile in the eviction order: this one still counts at wid 10
    // although its newest bytes carry 41. Its 300,000 pass the quarter, and the small tile sharing
    // id 10 goes with it.
    cache.saveDataToCache(tile(3840 * 10, 0, 41), delta.data(), delta.size());
    cache.setMaxCacheSize(cache.getCacheSize());
    EXPECT_EQ((std::vector<TileWireId>{ 20, 30, 40 }), wids());
    EXPECT_EQ(3u, cache.getTileCount());

    // A new key frame shrinks it to 1,104 bytes: the running total passes
    // the quarter (75,276) only at wid 20.
    cache.clear();
    add(10, 300000);
    for (const TileWireId wid : { 20u, 30u, 40u })
        add(wid, 100000);
    const std::vector<char> keyframe = blob('Z', 1001);
    // Even a key frame numbered 41 leaves the place at wid 10 in the order: 1,104 there, then
    // 101,104 at wid 20, so both go.
    cache.saveDataToCache(tile(3840 * 10, 0, 41), keyframe.data(), keyframe.size());
    cache.setMaxCacheSize(cache.getCacheSize());
    EXPECT_EQ((std::vector<TileWireId>{ 30, 40 }), wids());
    EXPECT_EQ(200000u, cache.getCacheSize());
}

TEST_F(TileCacheBudgetTest, newKeyframeLowersTheSize)
{
    const std::vector<char> first = blob('Z', 50001);
    const std::vector<char> second = blob('Z', 10001);
    cache.saveDataToCache(tile(0, 0, 1), first.data(), first.size());
    const std::size_t before = cache.getCacheSize();
    cache.saveDataToCache(tile(0, 0, 2), second.data(), second.size());
    EXPECT_EQ(before - 40000, cache.getCacheSize());
}

TEST(TileCacheStreamTest, textStreamDropsOneTrailingNewline)
{
    TileCache cache("file:///doc.odt", std::chrono::system_clock::now());
    const auto type = TileCache::StreamType::CommandValues;
    struct Case
    {
        std::string saved;
        std::string read;
    };
    for (const Case& c : std::vector<Case>{ { "fonts\n", "fonts" }, { "fonts\n\n", "fonts\n" },
                                           { "fonts", "fonts" }, { "", "" } })
    {
        cache.saveTextStream(type, "name", std::vector<char>(c.saved.begin(), c.saved.end()));
        // Not empty at the start, so that the empty stream has to prove it overwrites the output.
        std::string text = "old";
        EXPECT_TRUE(cache.getTextStream(type, "name", text));
        EXPECT_EQ(c.read, text);
    }
    std::string text = "unchanged";
    EXPECT_FALSE(cache.getTextStream(type, "never", text));
    EXPECT_EQ("unchanged", text);
    EXPECT_FALSE(cache.getTextStream(TileCache::StreamType::Other, "name", text));
}

TEST(TileCacheStreamTest, aSecondSaveReplacesButEarlierBlobsKeepTheirBytes)
{
    TileCache cache("file:///doc.odt", std::chrono::system_clock::now());
    const auto type = TileCache::StreamType::CommandValues;
    cache.saveTextStream(type, "styles", { 'a', 'b' });
    // Held across the second save: the cache must put a new buffer in place instead of rewriting
    // the one this blob shares.
    const Blob earlier = cache.lookupCachedStream(type, "styles");
    cache.saveTextStream(type, "styles", { 'c' });
    EXPECT_EQ((std::vector<char>{ 'a', 'b' }), *earlier);
    EXPECT_EQ(std::vector<char>{ 'c' }, *cache.lookupCachedStream(type, "styles"));
}
} // namespace
