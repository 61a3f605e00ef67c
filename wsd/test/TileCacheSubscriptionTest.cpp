/*
 * Checks the record the cache keeps of tiles being rendered: who waits, for which version, since
 * when, and what ends the wait. A view subscribes to a tile; the kit's answer enters through
 * saveTileAndNotify, which stores it, sends it to the live subscribers and drops the record once
 * the awaited version has come. saveDataToCache is used where only the storing matters. A delta
 * with nothing it can extend is refused, and if a view waits, the render requester is asked for a
 * key frame.
 */
#include <gtest/gtest.h>

#include "wsd/TileCache.hpp"
#include "wsd/test/TileTestUtil.hpp"

using namespace std::chrono_literals;
using TileTest::blob;
using TileTest::RecordingView;
using TileTest::tile;

namespace
{
class TileCacheSubscriptionTest : public ::testing::Test
{
protected:
    // Plays the kit's answer. The size includes the marker byte, which views do not receive, so a
    // key frame of 6 bytes gives a payload of 5.
    void save(const TileDesc& desc, char marker, std::size_t size)
    {
        const std::vector<char> bytes = blob(marker, size);
        cache.saveTileAndNotify(desc, bytes.data(), bytes.size());
    }

    TileCache cache{ "file:///doc.odt", std::chrono::system_clock::now() };
    std::shared_ptr<RecordingView> first = std::make_shared<RecordingView>("first");
    std::shared_ptr<RecordingView> second = std::make_shared<RecordingView>("second");
    TileCache::TimePoint start = std::chrono::steady_clock::now();
};

TEST_F(TileCacheSubscriptionTest, subscribersAreCountedOnceAndTheVersionFollowsTheSameView)
{
    EXPECT_TRUE(cache.subscribeToTileRendering(tile(0, 0, 0, 5), first, start));
    // The same view again is no new subscriber, but the awaited version moves with its request,
    // here down from 5 to 3.
    EXPECT_FALSE(cache.subscribeToTileRendering(tile(0, 0, 0, 3), first, start));
    EXPECT_EQ(3, cache.getTileBeingRenderedVersion(tile(0, 0)));
    // A second view joins the list, yet its version 8 leaves the awaited 3 as it is.
    EXPECT_TRUE(cache.subscribeToTileRendering(tile(0, 0, 0, 8), second, start));
    EXPECT_EQ(3, cache.getTileBeingRenderedVersion(tile(0, 0)));
    EXPECT_EQ(1, cache.countTilesBeingRenderedForSession(first, start));

    // A view that went away never matches again.
    std::weak_ptr<RecordingView> gone = second;
    // The expired entry stays in the list and must not be taken for the new view: first, the gone
    // one and third make three.
    second.reset();
    auto third = std::make_shared<RecordingView>("third");
    EXPECT_TRUE(cache.subscribeToTileRendering(tile(0, 0), third, start));
    EXPECT_EQ(3u, cache.findTileBeingRendered(tile(0, 0))->getSubscribers().size());
}

TEST_F(TileCacheSubscriptionTest, renderingIsFreshFor5000Milliseconds)
{
    cache.subscribeToTileRendering(tile(0, 0), first, start);
    // The limit is inclusive: 5000 ms is fresh, 5001 ms is not, and the count per session follows
    // the same rule. Without a time, the question is only whether a record exists, however old.
    const TileCache::TimePoint at5000 = start + 5000ms;
    const TileCache::TimePoint at5001 = start + 5001ms;
    EXPECT_TRUE(cache.hasTileBeingRendered(tile(0, 0), &at5000));
    EXPECT_FALSE(cache.hasTileBeingRendered(tile(0, 0), &at5001));
    EXPECT_TRUE(cache.hasTileBeingRendered(tile(0, 0)));
    EXPECT_EQ(0, cache.countTilesBeingRenderedForSession(first, at5001));
    EXPECT_FALSE(cache.hasTileBeingRendered(tile(3840, 0)));
}

TEST_F(TileCacheSubscriptionTest, olderVersionIsSentButTheNewerOneStaysAwaited)
{
    cache.subscribeToTileRendering(tile(0, 0, 0, 9), first, start);
    // Version 7 is below the awaited 9. The view gets it, but the record has to stay, or version 9
    // would find nobody waiting.
    save(tile(0, 0, 100, 7), 'Z', 20);
    ASSERT_EQ(1u, first->tiles.size());
    EXPECT_TRUE(cache.hasTileBeingRendered(tile(0, 0)));

    save(tile(0, 0, 101, 9), 'D', 5);
    ASSERT_EQ(2u, first->tiles.size());
    EXPECT_EQ(101u, first->tiles[1].getWireId());
    // The view gets the whole tile again, 19 bytes of key frame and 4 of delta.
    EXPECT_EQ(23u, first->payloads[1].size());
    EXPECT_FALSE(cache.hasTileBeingRendered(tile(0, 0)));
}

TEST_F(TileCacheSubscriptionTest, everyLiveSubscriberGetsTheTile)
{
    cache.subscribeToTileRendering(tile(0, 0), first, start);
    cache.subscribeToTileRendering(tile(0, 0), second, start);
    auto gone = std::make_shared<RecordingView>("gone");
    cache.subscribeToTileRendering(tile(0, 0), gone, start);
    gone.reset();

    save(tile(0, 0, 12), 'Z', 10);
    EXPECT_EQ(1u, first->tiles.size());
    EXPECT_EQ(1u, second->tiles.size());
    EXPECT_EQ(nullptr, cache.findTileBeingRendered(tile(0, 0)));
}

TEST_F(TileCacheSubscriptionTest, goneTileIsReportedOnlyWhenItCarriesAnId)
{
    for (const int id : { 3, -1 })
    {
        auto view = std::make_shared<RecordingView>();
        const TileDesc desc = tile(0, 0, 0, 1, "0", 0, 0, id);
        cache.subscribeToTileRendering(desc, view, start);
        cache.forgetGoneTile(desc);
        EXPECT_EQ(nullptr, cache.findTileBeingRendered(desc)) << id;
        if (id >= 0)
            EXPECT_EQ(std::vector<std::string>{ desc.serialize("tilegone:") }, view->texts);
        else
            EXPECT_TRUE(view->texts.empty());
    }
    // The check above builds its expected text with serialize itself, so this one pins the literal
    // wire form. A wire id of 0 is left out.
    EXPECT_EQ("tilegone: nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
              "tileheight=3840 ver=1 id=3",
              tile(0, 0, 0, 1, "0", 0, 0, 3).serialize("tilegone:"));
}

TEST_F(TileCacheSubscriptionTest, newTileCostsItsBytesPlus104)
{
    const std::vector<char> key = blob('Z', 1001);
    ASSERT_TRUE(cache.saveDataToCache(tile(0, 0, 1), key.data(), key.size()));
    EXPECT_EQ(1000u + TileCache::TileEntryCost, cache.getCacheSize());
    const std::vector<char> delta = blob('D', 11);
    cache.saveDataToCache(tile(0, 0, 2), delta.data(), delta.size());
    EXPECT_EQ(1010u + TileCache::TileEntryCost, cache.getCacheSize());
}

TEST_F(TileCacheSubscriptionTest, deltaWithoutItsTileLeavesNoEntry)
{
    // A refused delta must not leave an empty entry behind, which would cost 104 bytes and turn up
    // in the next lookup. Size 0 is refused the same way.
    for (const std::size_t size : { std::size_t(5), std::size_t(0) })
    {
        const std::vector<char> delta = blob('D', size);
        EXPECT_EQ(nullptr, cache.saveDataToCache(tile(0, 0, 3), delta.data(), delta.size()));
        EXPECT_EQ(0u, cache.getTileCount());
        EXPECT_EQ(nullptr, cache.lookupTile(tile(0, 0)));
        EXPECT_EQ(0u, cache.getCacheSize());
    }
}

TEST_F(TileCacheSubscriptionTest, deltaWithoutItsTileAsksForAKeyframeAndKeepsTheViewsWaiting)
{
    std::vector<std::string> requests;
    cache.setRenderRequester([&](const TileDesc& desc) { requests.push_back(desc.serialize()); });
    TileDesc request = tile(0, 0, 0, 4);
    // This request says the view already holds wire id 42. The repeated request has to drop that,
    // because it is what lets the kit answer with a delta.
    request.setOldWireId(42);
    cache.subscribeToTileRendering(request, first, start);

    save(tile(0, 0, 50, 4), 'D', 6);
    EXPECT_TRUE(first->tiles.empty());
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(tile(0, 0, 0, 4).serialize(), requests[0]); // oldwid 0: a key frame
    // The answer carried the awaited version 4, but nothing was delivered, so the wait goes on
    // until the key frame comes.
    EXPECT_TRUE(cache.hasTileBeingRendered(tile(0, 0)));

    save(tile(0, 0, 51, 4), 'Z', 6);
    EXPECT_EQ(1u, first->tiles.size());
    EXPECT_FALSE(cache.hasTileBeingRendered(tile(0, 0)));
}

TEST_F(TileCacheSubscriptionTest, deltaForACachedPngDropsItAndAsksForAKeyframe)
{
    std::vector<std::string> requests;
    cache.setRenderRequester([&](const TileDesc& desc) { requests.push_back(desc.serialize()); });
    const char png[] = "\x89PNG\r\n\x1a\n....IEND....";
    ASSERT_TRUE(cache.saveDataToCache(tile(0, 0, 7, 3, "0", 0, 0, 1), png, sizeof png - 1));
    ASSERT_TRUE(cache.lookupTile(tile(0, 0))->isPng());

    // Nobody waits: the PNG goes, and nothing is appended behind it.
    const std::vector<char> delta = blob('D', 6);
    EXPECT_EQ(nullptr, cache.saveDataToCache(tile(0, 0, 8), delta.data(), delta.size()));
    EXPECT_EQ(nullptr, cache.lookupTile(tile(0, 0)));
    EXPECT_EQ(0u, cache.getCacheSize());

    // A view waits: it gets the key frame rendered in place of the delta.
    ASSERT_TRUE(cache.saveDataToCache(tile(0, 0, 9, 3, "0", 0, 0, 1), png, sizeof png - 1));
    TileDesc request = tile(0, 0, 0, 4);
    request.setOldWireId(9);
    cache.subscribeToTileRendering(request, first, start);
    save(tile(0, 0, 10, 4), 'D', 6);
    EXPECT_TRUE(first->tiles.empty());
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(tile(0, 0, 0, 4).serialize(), requests[0]);
    save(tile(0, 0, 11, 4), 'Z', 6);
    ASSERT_EQ(1u, first->payloads.size());
    // Just the key frame's 5 bytes, with neither the PNG nor the refused delta in front.
    EXPECT_EQ(std::vector<char>(5, 'x'), first->payloads[0]);
}

TEST_F(TileCacheSubscriptionTest, clearKeepsRenderingsButDropsTilesAndStreams)
{
    cache.subscribeToTileRendering(tile(0, 0), first, start);
    const std::vector<char> key = blob('Z', 10);
    cache.saveDataToCache(tile(3840, 0, 1), key.data(), key.size());
    cache.saveTextStream(TileCache::StreamType::CommandValues, "fonts", { 'a' });
    cache.clear();
    EXPECT_EQ(0u, cache.getTileCount());
    EXPECT_EQ(0u, cache.getCacheSize());
    EXPECT_EQ(nullptr, cache.lookupCachedStream(TileCache::StreamType::CommandValues, "fonts"));
    // The kit may still answer these; without the record the answer would reach none of the
    // waiting views.
    EXPECT_TRUE(cache.hasTileBeingRendered(tile(0, 0)));
}
} // namespace
