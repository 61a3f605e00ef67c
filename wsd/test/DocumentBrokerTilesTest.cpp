/*
 * Drives a document broker's tile path from both ends: views ask for tiles, and scripted kit
 * answers come back with encoded image data. A request either goes to the kit or is met from the
 * tile cache; an answer is cut into blobs, stored, and passed on to the views that wait for it.
 * The tests read what went to the kit and what reached the views, so the order of request, answer
 * and read matters throughout. Malformed answers, repeated requests and a broker without a cache
 * are covered as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/Message.hpp"
#include "common/StringVector.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/Delta.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/DocumentBroker.hpp"
#include "wsd/RequestDetails.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/TileData.hpp"
#include "wsd/test/TileBrokerFixture.hpp"

using namespace std::chrono_literals;

namespace
{
const std::string Doc = TileBroker::Doc;
const std::string Grid = "nviewid=0 part=0 width=256 height=256 tilewidth=3840 tileheight=3840";

/// 256 x 256 pixels of one colour with a stripe at row, as the kit paints them.
std::vector<unsigned char> pixels(uint32_t colour, int row = -1)
{
    std::vector<uint32_t> px(256 * 256, colour);
    // A negative row means no stripe. Otherwise row must lie in 0 to 255, because the fill writes
    // 256 pixels from row * 256 without a bounds check.
    if (row >= 0)
        std::fill_n(px.begin() + row * 256, 256, 0xff0000ffu);
    std::vector<unsigned char> bytes(px.size() * 4);
    std::memcpy(bytes.data(), px.data(), bytes.size());
    return bytes;
}

// Adds requests and encoded images to the broker fixture. The encoder lives as long as one test,
// so a later image can be encoded as a delta against an earlier one at the same position.
class DocumentBrokerTilesTest : public TileBrokerFixture
{
protected:
    void tilecombine(const std::shared_ptr<ClientSession>& s, const std::string& xs, const std::string& ys,
                     const std::string& oldwids = std::string())
    {
        // The position lists are comma separated and pair up by index: "0,3840" with "0,0" asks
        // for two tiles side by side. An empty oldwids leaves the oldwid field out, which is how a
        // view that holds nothing asks.
        TileCombined combined = TileCombined::parse("tilecombine " + Grid + " tileposx=" + xs + " tileposy=" + ys
                                                    + (oldwids.empty() ? "" : " oldwid=" + oldwids));
        _broker->handleTileCombinedRequest(combined, true, s);
    }

    std::vector<char> encode(const std::vector<unsigned char>& image, TileWireId wid, bool keyframe, int x = 0)
    {
        std::vector<char> out;
        // With keyframe false the result depends on what _encoder was given before for this
        // location, so the calls must come in the order the kit would paint. The first byte of the
        // result tells the kind of blob and is not part of what a client receives.
        _encoder.compressOrDelta(image.data(), 0, 0, 256, 256, 256, 256, TileLocation(x, 0, 3840, 3840, "0", 0, 0, 256, 256), out,
                                 wid, keyframe, 0);
        return out;
    }

    DeltaGenerator _encoder;
};

TEST_F(DocumentBrokerTilesTest, renderedOnceThenServedFromTheCacheAndUpdatedByDeltas)
{
    auto first = session("s1");
    tilecombine(first, "0,3840", "0,0");
    const std::vector<std::string> requests = toKit();
    ASSERT_EQ(1u, requests.size());
    // The first ten characters of Grid are "nviewid=0 ", so this pins just the command and the
    // view id.
    EXPECT_TRUE(startsWith(requests[0], "tilecombine " + Grid.substr(0, 10))) << requests[0];
    EXPECT_NE(std::string::npos, requests[0].find("tileposx=0,3840")) << requests[0];
    EXPECT_TRUE(received(first).empty());

    const std::vector<char> a = encode(pixels(0xffffffff), 1, true);
    const std::vector<char> b = encode(pixels(0xff00ff00), 2, true, 3840);
    // The sizes must match the blobs in order, since they are what separates the two images in the
    // joined payload.
    answer("tilecombine:", Grid + " tileposx=0,3840 tileposy=0,0 imgsize=" + std::to_string(a.size()) + ','
                               + std::to_string(b.size()) + " ver=1,1 wid=1,2",
           { a, b });
    std::vector<std::string> got = received(first);
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(startsWith(got[0], "tile: nviewid=0 part=0")) << got[0];
    // The message is a header line, a newline and the image data. The data equals the blob without
    // its leading kind byte, hence begin() + 1.
    EXPECT_EQ(std::string(a.begin() + 1, a.end()), got[0].substr(got[0].find('\n') + 1));

    EXPECT_EQ(1, _loadTimings);
    // "firsttilesent" went to the kit once for this session.
    std::vector<std::string> sent = toKit();
    EXPECT_EQ(1, std::count(sent.begin(), sent.end(), "child-s1 firsttilesent"));

    // A second view is served from the cache: nothing to render.
    auto second = session("s2");
    tilecombine(second, "0", "0");
    // The exact comparison proves that no render request went out along with the notice.
    EXPECT_EQ((std::vector<std::string>{ "child-s2 firsttilesent" }), toKit());
    got = received(second);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(startsWith(got[0], "tile:"));

    // After an invalidation the first view asks again and gets only the delta.
    _broker->invalidateTiles("invalidatetiles: part=0 x=0 y=0 width=100 height=100 wid=3", 0);
    // The view names wid 1 as the image it still holds, which is what allows a delta in reply.
    tilecombine(first, "0", "0", "1");
    sent = toKit();
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find("oldwid=1")) << sent[0];
    // Same white image with a stripe at row 7, at the position encoded earlier as wid 1, so the
    // encoder can answer with a delta.
    const std::vector<char> delta = encode(pixels(0xffffffff, 7), 3, false);
    ASSERT_EQ('D', delta[0]);
    answer("tile:", Grid.substr(0, Grid.find(" tilewidth")) + " tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840 "
                    "ver=3 wid=3 imgsize=" + std::to_string(delta.size()),
           { delta });
    got = received(first);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(startsWith(got[0], "delta:")) << got[0];
    EXPECT_EQ(std::string(delta.begin() + 1, delta.end()), got[0].substr(got[0].find('\n') + 1));

    // A view that holds nothing gets the key frame with the delta.
    auto third = session("s3");
    tilecombine(third, "0", "0");
    got = received(third);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(startsWith(got[0], "tile:"));
    // Key frame and delta arrive joined behind one header, and each has lost its kind byte, hence
    // the two subtractions.
    EXPECT_EQ(a.size() - 1 + delta.size() - 1, got[0].size() - got[0].find('\n') - 1);
    EXPECT_TRUE(toKit() == std::vector<std::string>{ "child-s3 firsttilesent" });
}

TEST_F(DocumentBrokerTilesTest, combinedPayloadIsCutByImageSizes)
{
    auto view = session("s1");
    tilecombine(view, "0,3840,7680", "0,0,0");
    // Ten bytes and five bytes, matching imgsize=10,0,5: the first tile takes bytes 0 to 9, the
    // second none, the third bytes 10 to 14. Without the leading Z, nine A and four B remain.
    const std::string payload = "ZAAAAAAAAA" "ZBBBB";
    answer("tilecombine:", Grid + " tileposx=0,3840,7680 tileposy=0,0,0 imgsize=10,0,5 ver=1,1,1 wid=1,2,3",
           { std::vector<char>(payload.begin(), payload.end()) });
    TileCache& cache = *_broker->getTileCache();
    const auto stored = [&cache](int x) {
        const Tile tile = cache.lookupTile(TileDesc(0, "0", 0, 256, 256, x, 0, 3840, 3840, 1, 0, -1));
        std::vector<char> bytes;
        // The wids in this answer start at 1, so asking for changes since 0 yields all the stored
        // data.
        if (tile)
            tile->appendChangesSince(bytes, 0);
        return tile ? std::string(bytes.begin(), bytes.end()) : std::string("<none>");
    };
    EXPECT_EQ("AAAAAAAAA", stored(0));
    EXPECT_EQ("<none>", stored(3840)); // an empty blob makes no tile
    EXPECT_EQ("BBBB", stored(7680));
}

TEST_F(DocumentBrokerTilesTest, badResponsesStoreNothing)
{
    auto view = session("s1");
    tilecombine(view, "0,3840", "0,0");
    // Ten bytes in all. Sizes 5 and 6 add up to 11, one too many; 5 and 4294967295 would wrap to 4
    // in 32-bit arithmetic and seem to fit. The other two cases have a part that is not a number.
    const std::string payload = "ZAAAAZBBBB";
    const std::vector<char> bytes(payload.begin(), payload.end());
    struct Case
    {
        std::string prefix;
        std::string descriptor;
    };
    for (const Case& c : std::vector<Case>{
             { "tilecombine:", Grid + " tileposx=0,3840 tileposy=0,0 imgsize=5,6 ver=1,1 wid=1,2" },
             { "tilecombine:", Grid + " tileposx=0,3840 tileposy=0,0 imgsize=5,4294967295 ver=1,1 wid=1,2" },
             { "tilecombine:", "nviewid=0 part=x width=256 height=256 tilewidth=3840 tileheight=3840 "
                               "tileposx=0,3840 tileposy=0,0 imgsize=5,5 ver=1,1 wid=1,2" },
             { "tile:", "nviewid=0 part=abc width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
                        "tileheight=3840 ver=1 wid=1" } })
    {
        // Cleared for each case, so that a failure logged for an earlier one cannot satisfy the
        // check.
        _log.clear();
        answer(c.prefix, c.descriptor, { bytes });
        EXPECT_TRUE(_log.contains("Failed to process tile response [")) << c.descriptor;
        // In the first case the first blob fits the payload, yet it is not stored either: an
        // answer is taken whole or not at all.
        EXPECT_EQ(0u, _broker->getTileCache()->getTileCount()) << c.descriptor;
    }
    EXPECT_TRUE(received(view).empty());
}

TEST_F(DocumentBrokerTilesTest, staleRenderingIsRequestedAgain)
{
    auto view = session("s1");
    const auto now = std::chrono::steady_clock::now();
    // The rows build on each other through the broker's record of the rendering begun at 0 ms. At
    // exactly 5000 ms it still counts as under way; one millisecond later the tile is requested
    // anew. Passing the time in avoids any sleeping.
    for (const auto& [when, rendered] : std::vector<std::pair<std::chrono::milliseconds, std::size_t>>{
             { 0ms, 1 }, { 5000ms, 0 }, { 5001ms, 1 } })
    {
        TileDesc tile(0, "0", 0, 256, 256, 0, 0, 3840, 3840, 1, 0, -1);
        std::vector<TileDesc> render;
        _broker->requestTileRendering(tile, true, 1, now + when, render, view);
        EXPECT_EQ(rendered, render.size()) << when.count();
    }
}

TEST_F(DocumentBrokerTilesTest, pngTileReachesTwoViewsWhole)
{
    auto first = session("s1");
    auto second = session("s2");
    const StringVector request = StringVector::tokenize("tile " + Grid + " tileposx=0 tileposy=0");
    _broker->handleTileRequest(request, true, first);
    _broker->handleTileRequest(request, true, second);
    const std::vector<std::string> sent = toKit();
    // Both requests reach the kit, but the single answer below serves both views.
    EXPECT_EQ(2, std::count_if(sent.begin(), sent.end(), [](const std::string& m) { return startsWith(m, "tile "); }));

    const std::vector<char> png = { '\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n', 'd', 'a', 't', 'a' };
    answer("tile:", Grid.substr(0, Grid.find(" tilewidth")) + " tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840 "
                    "ver=2 wid=9",
           { png });
    for (const auto& view : { first, second })
    {
        const std::vector<std::string> got = received(view);
        ASSERT_EQ(1u, got.size());
        EXPECT_TRUE(startsWith(got[0], "tile:"));
        // Unlike the other blobs, a PNG has no kind byte to strip, so the data must arrive with
        // its first byte intact.
        EXPECT_EQ(std::string(png.begin(), png.end()), got[0].substr(got[0].find('\n') + 1));
    }
}

TEST_F(DocumentBrokerTilesTest, responsesWithoutACacheAreDropped)
{
    // A new broker in place of the fixture's, as this one has no tile cache yet.
    auto broker = std::make_shared<TileBroker>();
    const std::string text = "tile: " + Grid + " tileposx=0 tileposy=0 ver=1 wid=1\nZabc";
    broker->handleTileResponse(std::make_shared<Message>(text.data(), text.size(), Message::Dir::In));
    EXPECT_TRUE(_log.contains("Dropping tile response without a tile cache"));
}
TEST_F(DocumentBrokerTilesTest, queuedTilesOfTwoKindsGoAsTwoTilecombines)
{
    auto view = session("s1");
    // A reference to the session's own queue, so the tiles added here are the ones sent, and the
    // emptying is visible afterwards.
    std::deque<TileDesc>& queue = view->getRequestedTiles();
    for (const char* part : { "0", "1", "0" })
        queue.emplace_back(0, part, 0, 256, 256, 3840 * static_cast<int>(queue.size()), 0, 3840, 3840, 1, 0, -1);
    // The queue holds part 0 at x 0, part 1 at x 3840 and part 0 at x 7680. Tiles of one part are
    // gathered even when not adjacent, giving "0,7680" for part 0 and a second message for part 1.
    _broker->sendRequestedTiles(view);
    EXPECT_TRUE(queue.empty());
    const std::vector<std::string> sent = toKit();
    ASSERT_EQ(2u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find("part=0 ")) << sent[0];
    EXPECT_NE(std::string::npos, sent[0].find("tileposx=0,7680")) << sent[0];
    EXPECT_NE(std::string::npos, sent[1].find("part=1 ")) << sent[1];

    // A fresh rendering is not asked for twice.
    queue.emplace_back(0, "0", 0, 256, 256, 0, 0, 3840, 3840, 1, 0, -1);
    // The tile at x 0 was requested just above and not yet answered, so it leaves no message for
    // the kit.
    _broker->sendRequestedTiles(view);
    EXPECT_TRUE(toKit().empty());
}
} // namespace
