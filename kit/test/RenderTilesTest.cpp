#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "kit/RenderTiles.hpp"
#include "common/ThreadPool.hpp"
#include "common/TileDesc.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/Delta.hpp"
#include "kit/WireId.hpp"
#include "kit/test/DeltaDecoder.hpp"
#include "platform/officecore/OfficeCoreTesting.hpp"

namespace
{
constexpr int TilePixels = 256;
// 3840 twips over 256 pixels is 15 twips a pixel, so neighbouring tiles lie 3840 apart and a
// position of 7680 is pixel 512.
constexpr int TileTwips = 3840;

using Image = DeltaDecoder::Image;
using Position = std::pair<int, int>;

/// What doRender handed to its callbacks.
struct Sent
{
    std::vector<std::string> messages;
    std::vector<std::string> errors;

    RenderTiles::OutputFunc output()
    {
        // The callbacks hold a pointer to this object, so a Sent has to stay in place until the
        // render that uses them has returned.
        return [this](const char* data, std::size_t size) { messages.emplace_back(data, size); };
    }
    RenderTiles::ErrorFunc error()
    {
        return [this](const std::string& text) { errors.push_back(text); };
    }
};

/// One tile of a reply: its descriptor and image bytes.
struct ReplyTile
{
    TileDesc desc;
    std::vector<char> image;
};

/// Splits a "tilecombine:" message by its image sizes, which must cover the payload exactly.
std::vector<ReplyTile> splitCombined(const std::string& message)
{
    const std::size_t newline = message.find('\n');
    EXPECT_NE(newline, std::string::npos);
    EXPECT_EQ(message.rfind("tilecombine: nviewid=", 0), 0u) << message.substr(0, newline);
    const TileCombined reply = TileCombined::parse(message.substr(0, newline));
    std::vector<ReplyTile> tiles;
    // The images follow the header without separators, in the order of the tiles. With the line
    // break at 100 and sizes 5 and 3, they start at 101 and 106, and the message has to end at
    // 109.
    std::size_t pos = newline + 1;
    for (const TileDesc& tile : reply.getTiles())
    {
        const std::size_t size = tile.getImgSize();
        EXPECT_LE(pos + size, message.size());
        tiles.push_back({ tile, std::vector<char>(message.begin() + pos, message.begin() + pos + size) });
        pos += size;
    }
    EXPECT_EQ(pos, message.size()) << "image sizes do not add up to the payload";
    return tiles;
}

/// A request of the given tile positions (twips) of part 0, 256 x 256 pixels a tile.
TileCombined request(const std::vector<Position>& positions, const std::string& oldwids = std::string(),
                     int width = TilePixels, int height = TilePixels, CanonicalViewId viewId = 0,
                     int tileTwips = TileTwips)
{
    // The constructor takes the x and y values as two lists matched by index: { 0, 0 } and { 3840,
    // 0 } become "0,3840" and "0,0".
    std::string xs, ys;
    for (const auto& [x, y] : positions)
    {
        xs += (xs.empty() ? "" : ",") + std::to_string(x);
        ys += (ys.empty() ? "" : ",") + std::to_string(y);
    }
    return TileCombined(viewId, "0", 0, width, height, xs, ys, tileTwips, tileTwips, "", "", oldwids, "");
}

std::string joinWireIds(const std::map<Position, TileWireId>& wids, const std::vector<Position>& order)
{
    // Ids go in the order of the request, not of the map. The map sorts by x first, so { 0, 3840 }
    // comes before { 3840, 0 }, and its order would hand tiles the old ids of others. A position
    // without an id makes at() throw.
    std::string list;
    for (const Position& p : order)
        list += (list.empty() ? "" : ",") + std::to_string(wids.at(p));
    return list;
}

class RenderTilesTest : public testing::Test
{
protected:
    // A fatal failure here skips the test body but not TearDown, which is why that copes with a
    // null office and a null library.
    void SetUp() override
    {
        _library = dlopen(OFFICECORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(_library, nullptr) << dlerror();
        auto hook = reinterpret_cast<TOKitHook2>(dlsym(_library, "tokit_hook_2"));
        auto testing = reinterpret_cast<OfficeCoreTestingHook>(dlsym(_library, "tokit_standin_testing"));
        ASSERT_TRUE(hook && testing);
        _office = hook("/opt/tarnwick/", "file:///home/user/profile");
        _testing = testing(_office);
    }

    void TearDown() override
    {
        // Documents go before the office that made them, and both before dlclose, since their
        // destruction runs code of the library.
        _documents.clear();
        delete _office;
        if (_library)
            dlclose(_library);
    }

    std::shared_ptr<TOKitDocument> load(const std::string& name, const std::string& content)
    {
        const std::string url = "file://" + _dir.write(name, content);
        std::shared_ptr<TOKitDocument> document(_office->documentLoad(url.c_str(), ",Language=en-US"));
        EXPECT_TRUE(document);
        _documents.push_back(document);
        return document;
    }

    std::shared_ptr<TOKitDocument> loadText()
    {
        std::string text;
        for (int line = 0; line < 40; ++line)
            text += "Line " + std::to_string(line) + " of a text that runs right across the page and beyond it\n";
        return load("text.odt", text);
    }

    /// The tile at (x, y) twips as the core paints it alone, in R, G, B, A order.
    Image painted(TOKitDocument& document, int x, int y, int width = TilePixels, int height = TilePixels)
    {
        // Zeroed, 4 bytes a pixel: 262144 bytes for a tile of 256 x 256. This paint lands in the
        // core's call log too, so tests that count paintPartTile calls do not use this helper.
        std::vector<unsigned char> canvas(std::size_t(width) * height * 4, 0);
        document.paintPartTile(canvas.data(), canvas.size(), "0", 0, width, height, x, y, TileTwips, TileTwips,
                               false);
        return DeltaDecoder::expected(canvas.data(), 0, 0, width, height, width, document.tileMode());
    }

    std::vector<CoreCall> callsNamed(const std::string& name)
    {
        // Covers the log since the last clearCalls, so a count is exact for one render when the
        // log was cleared just before it.
        std::vector<CoreCall> found;
        for (CoreCall& call : _testing->calls())
            if (call.name == name)
                found.push_back(std::move(call));
        return found;
    }

    bool render(TOKitDocument* document, DeltaGenerator& deltaGen, TileCombined& tiles, ThreadPool& pool,
                Sent& sent, const RenderTiles::BlendFunc& blend = {})
    {
        // The empty deleter leaves ownership with _documents; a normal shared_ptr here would
        // delete the document a second time.
        std::shared_ptr<TOKitDocument> shared(document, [](TOKitDocument*) {});
        return RenderTiles::doRender(shared, deltaGen, tiles, pool, blend, sent.output(), sent.error(), 0);
    }

    TempDirectory _dir;
    void* _library = nullptr;
    TOKit* _office = nullptr;
    OfficeCoreTesting* _testing = nullptr;
    std::vector<std::shared_ptr<TOKitDocument>> _documents;
};

TEST_F(RenderTilesTest, KeyframesAndDeltasDecodeToThePaintedPixels)
{
    const std::vector<Position> positions{ { 0, 0 },        { 3840, 0 },    { 7680, 0 },    { 11520, 0 },
                                           { 0, 3840 },     { 3840, 3840 }, { 7680, 3840 }, { 11520, 3840 } };
    const struct
    {
        TOKitTileMode mode;
        unsigned hardwareThreads; // 1: the caller runs every job; 4: three workers join in
    } cases[] = { { TOKIT_TILEMODE_RGBA, 1 }, { TOKIT_TILEMODE_BGRA, 1 }, { TOKIT_TILEMODE_RGBA, 4 },
                  { TOKIT_TILEMODE_BGRA, 4 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", threads " << c.hardwareThreads);
        _testing->setTileMode(c.mode);
        std::shared_ptr<TOKitDocument> document = loadText();
        ThreadPool pool(c.hardwareThreads);
        DeltaGenerator deltaGen;
        deltaGen.setSessionCount(1);

        // Kept across the rounds, so a delta is applied to the picture the previous round left,
        // and an error in one round shows in the next.
        std::map<Position, Image> client; // what a client shows after each reply
        std::map<Position, TileWireId> wids;
        // kind: the first byte of every image; changed: whether some delta carries commands
        const auto renderAndCheck = [&](const std::string& oldwids, char kind, bool changed = false) {
            // A failed ASSERT returns from this lambda, not from the test, so the later rounds
            // still run.
            TileCombined tiles = request(positions, oldwids);
            Sent sent;
            const TileWireId before = getCurrentWireId(false);
            ASSERT_TRUE(render(document.get(), deltaGen, tiles, pool, sent));
            ASSERT_EQ(sent.messages.size(), 1u);
            EXPECT_TRUE(sent.errors.empty());
            const std::vector<ReplyTile> reply = splitCombined(sent.messages[0]);
            ASSERT_EQ(reply.size(), positions.size());

            std::vector<TileWireId> newWids;
            bool someCommands = false;
            for (const ReplyTile& tile : reply)
            {
                // A lone 'D' is a delta without commands, for a tile that did not change; more
                // bytes mean commands. One tile with commands is enough, since typing need not
                // touch all eight.
                someCommands = someCommands || (kind == 'D' && tile.image.size() > 1);
                const Position at{ tile.desc.getTilePosX(), tile.desc.getTilePosY() };
                ASSERT_FALSE(tile.image.empty());
                EXPECT_EQ(tile.image[0], kind);
                Image& image = client[at];
                ASSERT_TRUE(DeltaDecoder::decode(tile.image, TilePixels, TilePixels, image));
                // The decoded picture is held against a fresh painting of this tile alone, which
                // catches a tile cut from the wrong place of the shared canvas as well as a wrong
                // encoding.
                EXPECT_TRUE(image == painted(*document, at.first, at.second)) << "tile " << at.first << "," << at.second;
                newWids.push_back(tile.desc.getWireId());
                wids[at] = tile.desc.getWireId();
            }
            EXPECT_EQ(someCommands, changed);
            // every tile took the next wire id, whatever order the jobs finished in
            std::sort(newWids.begin(), newWids.end());
            // With the counter at 10 and eight tiles, the ids have to be 11 to 18 without gap or
            // repeat, and the counter has to stand at 18 afterwards.
            std::vector<TileWireId> expected(positions.size());
            std::iota(expected.begin(), expected.end(), before + 1);
            EXPECT_EQ(newWids, expected);
            EXPECT_EQ(getCurrentWireId(false), before + positions.size());
        };

        renderAndCheck("", 'Z');
        renderAndCheck(joinWireIds(wids, positions), 'D'); // unchanged: single 'D' bytes
        document->sendKeyInput(0, 'X', 0);
        document->sendKeyInput(0, 'Y', 0);
        renderAndCheck(joinWireIds(wids, positions), 'D', true);
        renderAndCheck("", 'Z'); // no old wire id: keyframes although the cache holds the places
    }
}

TEST_F(RenderTilesTest, ReplyFormatFollowsTheCombinedFlag)
{
    std::shared_ptr<TOKitDocument> document = loadText();
    ThreadPool pool(1);
    // Outside a combined reply, a tile with an id, 3 here, gets a PNG, whose first byte is 0x89,
    // and the core is told so by the last paint argument. With id -1 the tile is a keyframe and
    // the header has no id. An old wire id of 0 stands for none and is left out.
    const struct
    {
        bool combined;
        int id;
        TileWireId oldwid;
        std::string header; // %W: wire id, %S: image size
        unsigned char firstByte;
        bool singleTileWithId;
    } cases[] = {
        { false, 3, 0,
          "tile: nviewid=0 part=0 width=256 height=256 tileposx=3840 tileposy=7680 tilewidth=3840 tileheight=3840 "
          "wid=%W ver=7 id=3 imgsize=%S",
          0x89, true },
        { false, -1, 12,
          "tile: nviewid=0 part=0 width=256 height=256 tileposx=3840 tileposy=7680 tilewidth=3840 tileheight=3840 "
          "oldwid=12 wid=%W ver=7 imgsize=%S",
          'Z', false },
        { true, -1, 0,
          "tilecombine: nviewid=0 part=0 width=256 height=256 tileposx=3840 tileposy=7680 imgsize=%S "
          "tilewidth=3840 tileheight=3840 ver=7 wid=%W",
          'Z', false },
        { true, -1, 12,
          "tilecombine: nviewid=0 part=0 width=256 height=256 tileposx=3840 tileposy=7680 imgsize=%S "
          "tilewidth=3840 tileheight=3840 ver=7 oldwid=12 wid=%W",
          'Z', false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.header);
        // A new generator for each case has no earlier picture, so even the old wire id 12 leads
        // to a keyframe and not to a delta.
        DeltaGenerator deltaGen;
        TileCombined tiles = request({ { 3840, 7680 } });
        TileDesc tile(0, "0", 0, TilePixels, TilePixels, 3840, 7680, TileTwips, TileTwips, 7, 0, c.id);
        tile.setOldWireId(c.oldwid);
        tiles.getTiles()[0] = tile;
        tiles.setCombined(c.combined);
        _testing->clearCalls();

        Sent sent;
        ASSERT_TRUE(render(document.get(), deltaGen, tiles, pool, sent));
        ASSERT_EQ(sent.messages.size(), 1u);
        const std::string& message = sent.messages[0];
        const std::size_t newline = message.find('\n');
        ASSERT_NE(newline, std::string::npos);
        // The extra 1 is the line break: 300 bytes with the break at 170 leave 129 for the image.
        const std::size_t imageSize = message.size() - newline - 1;
        std::string header = c.header;
        // One tile was rendered, so the counter now stands at that tile's own wire id.
        header.replace(header.find("%W"), 2, std::to_string(getCurrentWireId(false)));
        header.replace(header.find("%S"), 2, std::to_string(imageSize));
        EXPECT_EQ(message.substr(0, newline), header);
        EXPECT_EQ(static_cast<unsigned char>(message[newline + 1]), c.firstByte);

        const std::vector<CoreCall> paints = callsNamed("paintPartTile");
        ASSERT_EQ(paints.size(), 1u);
        EXPECT_EQ(paints[0].args.back(), c.singleTileWithId ? "true" : "false");
    }
}

TEST_F(RenderTilesTest, SingleRepliesGoOutOnePerTile)
{
    std::shared_ptr<TOKitDocument> document = loadText();
    ThreadPool pool(4);
    DeltaGenerator deltaGen;
    TileCombined tiles = request({ { 0, 0 }, { 3840, 0 }, { 0, 3840 } });
    tiles.setCombined(false);
    Sent sent;
    ASSERT_TRUE(render(document.get(), deltaGen, tiles, pool, sent));
    ASSERT_EQ(sent.messages.size(), 3u);
    // Each message is checked by the position in its own header, so the test does not depend on
    // the order of the replies.
    for (const std::string& message : sent.messages)
    {
        const std::size_t newline = message.find('\n');
        ASSERT_EQ(message.rfind("tile: ", 0), 0u);
        const TileDesc desc = TileDesc::parse(message.substr(0, newline));
        EXPECT_EQ(static_cast<std::size_t>(desc.getImgSize()), message.size() - newline - 1);
        Image image;
        ASSERT_TRUE(DeltaDecoder::decode(std::vector<char>(message.begin() + newline + 1, message.end()), TilePixels,
                                         TilePixels, image));
        EXPECT_TRUE(image == painted(*document, desc.getTilePosX(), desc.getTilePosY()));
    }
}

// Two tiles are enough to reach the bound, as the canvas spans the box around them: the second
// starts at pixel 31 * 256 = 7936 and ends at 8192.
TEST_F(RenderTilesTest, CanvasAtItsBoundIsPainted)
{
    std::shared_ptr<TOKitDocument> document = loadText();
    ThreadPool pool(2);
    DeltaGenerator deltaGen;
    // 32 tiles of 256 pixels across: a canvas exactly 8192 pixels wide.
    TileCombined tiles = request({ { 0, 0 }, { 31 * TileTwips, 0 } });
    Sent sent;
    ASSERT_TRUE(render(document.get(), deltaGen, tiles, pool, sent));
    ASSERT_EQ(sent.messages.size(), 1u);
    EXPECT_EQ(sent.messages[0].rfind("tilecombine: ", 0), 0u);
}

TEST_F(RenderTilesTest, SizesTheDeltaEncoderRefusesGoAsPng)
{
    std::shared_ptr<TOKitDocument> document = loadText();
    ThreadPool pool(4);
    const struct
    {
        int width;
        int height;
    } cases[] = { { 255, 256 }, { 258, 256 }, { 256, 300 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        DeltaGenerator deltaGen;
        TileCombined tiles = request({ { 0, 0 }, { 3840, 0 } }, "", c.width, c.height);
        Sent sent;
        ASSERT_TRUE(render(document.get(), deltaGen, tiles, pool, sent));
        ASSERT_EQ(sent.messages.size(), 1u);
        for (const ReplyTile& tile : splitCombined(sent.messages[0]))
        {
            ASSERT_GT(tile.image.size(), 24u);
            EXPECT_EQ(static_cast<unsigned char>(tile.image[0]), 0x89);
            // Bytes 16 to 23 of a PNG hold width and height, high byte first, after the 8-byte
            // signature and the length and type of the first chunk. Width 258 is stored as 0, 0,
            // 1, 2, which gives 1 * 256 + 2.
            const auto byte = [&](int i) { return static_cast<unsigned char>(tile.image[i]); };
            EXPECT_EQ((byte(16) << 24) | (byte(17) << 16) | (byte(18) << 8) | byte(19), c.width); // IHDR width
            EXPECT_EQ((byte(20) << 24) | (byte(21) << 16) | (byte(22) << 8) | byte(23), c.height);
        }
        // These tiles leave nothing in the delta cache, so a later delta cannot build on them.
        EXPECT_EQ(deltaGen.getEntryCount(), 0u);
    }
}

TEST_F(RenderTilesTest, APngSentForAPlaceMakesItsNextOrdinaryTileAKeyframe)
{
    // The server keeps the PNG where the ordinary tile was: no delta may build on the picture before it.
    std::shared_ptr<TOKitDocument> document = loadText();
    ThreadPool pool(1);
    DeltaGenerator deltaGen;
    deltaGen.setSessionCount(1);
    // Renders the one tile at the origin and returns the first image byte and the wire id it got.
    // An id of 1 asks for a PNG, -1 for an ordinary tile.
    const auto renderOne = [&](int id, const std::string& oldwid) {
        TileDesc tile(0, "0", 0, TilePixels, TilePixels, 0, 0, TileTwips, TileTwips, 1, 0, id);
        tile.setOldWireId(oldwid.empty() ? 0 : std::stoul(oldwid));
        TileCombined tiles = TileCombined::create({ tile });
        tiles.getTiles().front() = tile;
        tiles.setCombined(false);
        Sent sent;
        EXPECT_TRUE(render(document.get(), deltaGen, tiles, pool, sent));
        EXPECT_EQ(1u, sent.messages.size());
        const std::string& message = sent.messages.at(0);
        return std::make_pair(message[message.find('\n') + 1],
                              TileDesc::parse(message.substr(0, message.find('\n'))).getWireId());
    };

    const auto [first, firstWid] = renderOne(-1, "");
    EXPECT_EQ('Z', first);
    document->sendKeyInput(0, 'X', 0);
    const auto [png, pngWid] = renderOne(1, std::to_string(firstWid));
    EXPECT_EQ('\x89', png);
    document->sendKeyInput(0, 'Y', 0);
    // The client now names the PNG's wire id. A delta against the earlier keyframe would be
    // applied to the wrong picture, so a new keyframe is due.
    EXPECT_EQ('Z', renderOne(-1, std::to_string(pngWid)).first);
    // One tile uses up one wire id, so pngWid + 1 is the id of the keyframe just sent: with 20 for
    // the PNG, the keyframe got 21.
    EXPECT_EQ('D', renderOne(-1, std::to_string(pngWid + 1)).first); // deltas go on from there
}

TEST_F(RenderTilesTest, TilesTooWideForPngAreRefusedUnpainted)
{
    LogCapture capture("error");
    std::shared_ptr<TOKitDocument> document = loadText();
    ThreadPool pool(4);
    DeltaGenerator deltaGen;
    // wider than libpng accepts: refused before the canvas is made, so no wire id is used up
    TileCombined tiles = request({ { 0, 0 }, { 0, 3840 } }, "", 1000002, 2);
    const TileWireId before = getCurrentWireId(false);
    Sent sent;
    EXPECT_FALSE(render(document.get(), deltaGen, tiles, pool, sent));
    EXPECT_TRUE(sent.messages.empty());
    EXPECT_EQ(sent.errors, (std::vector<std::string>{ "error: cmd=tile kind=invalidarea" }));
    EXPECT_TRUE(callsNamed("paintPartTile").empty());
    EXPECT_EQ(getCurrentWireId(false), before);
}

TEST_F(RenderTilesTest, BlendingReachesEveryTileBeforeItIsEncoded)
{
    std::shared_ptr<TOKitDocument> document = loadText();
    ThreadPool pool(4);
    DeltaGenerator deltaGen;
    // { 0, 0 } comes last, so the offsets have to be reckoned from the top left of the box around
    // the tiles and not from the first one. At 15 twips a pixel, 3840 becomes 256, and the canvas
    // is 512 x 512.
    const std::vector<Position> positions{ { 3840, 0 }, { 0, 3840 }, { 3840, 3840 }, { 0, 0 } };
    TileCombined tiles = request(positions);
    std::vector<Position> offsets;
    const RenderTiles::BlendFunc blend = [&](unsigned char* pixels, int offsetX, int offsetY, std::size_t canvasWidth,
                                             std::size_t canvasHeight, int tileWidth, int tileHeight,
                                             TOKitTileMode) {
        EXPECT_EQ(canvasWidth, 512u);
        EXPECT_EQ(canvasHeight, 512u);
        EXPECT_EQ(tileWidth, TilePixels);
        EXPECT_EQ(tileHeight, TilePixels);
        // No lock is taken and the order is compared below, so the callback has to run for one
        // tile after the other, also with workers in the pool.
        offsets.emplace_back(offsetX, offsetY);
        // Rows are as wide as the canvas, not the tile: offset (256, 256) gives (256 * 512 + 256)
        // * 4 = 525312 bytes.
        unsigned char* corner = pixels + (std::size_t(offsetY) * canvasWidth + offsetX) * 4;
        std::fill(corner, corner + 4, 0x7F); // a grey, half transparent marker
    };
    Sent sent;
    ASSERT_TRUE(render(document.get(), deltaGen, tiles, pool, sent, blend));
    EXPECT_EQ(offsets, (std::vector<Position>{ { 256, 0 }, { 0, 256 }, { 256, 256 }, { 0, 0 } }));
    for (const ReplyTile& tile : splitCombined(sent.messages.at(0)))
    {
        Image image;
        ASSERT_TRUE(DeltaDecoder::decode(tile.image, TilePixels, TilePixels, image));
        // The marker has four equal bytes, so the value is the same in RGBA and BGRA order. Found
        // here, it proves that encoding came after blending.
        EXPECT_EQ(image[0], 0x7F7F7F7Fu);
    }
}

TEST_F(RenderTilesTest, BadRequestsGiveTheirErrorKinds)
{
    LogCapture capture("debug");
    std::shared_ptr<TOKitDocument> document = loadText();
    std::shared_ptr<TOKitDocument> viewless = loadText();
    viewless->dropView(viewless->currentView());
    ASSERT_EQ(viewless->viewCount(), 0);

    // Who has to receive the error: without a requester there is no session to tell, so it goes to
    // the server callback.
    enum class Who { Server, Session };
    // The "too wide" row puts a tile at 2000000000 twips with 1 twip for 256 pixels. That is pixel
    // 512000000000, far above what a 32-bit int holds, so the check must not work in that type.
    // The last row spans 34 tiles, 34 * 256 = 8704 pixels, though it asks for two.
    const struct
    {
        const char* name;
        std::shared_ptr<TOKitDocument> document;
        bool withSession;
        std::vector<Position> positions;
        int tileTwips;
        std::string error;
        Who to;
        int tilePixels = TilePixels;
    } cases[] = {
        { "no session", document, false, { { 0, 0 } }, TileTwips, "error: cmd=tile kind=nosession", Who::Server },
        { "not loaded", nullptr, true, { { 0, 0 } }, TileTwips, "error: cmd=tile kind=notloaded", Who::Session },
        { "no views", viewless, true, { { 0, 0 } }, TileTwips, "error: cmd=tile kind=noviews", Who::Session },
        { "no tiles", document, true, {}, TileTwips, "error: cmd=tile kind=invalidarea", Who::Session },
        // a canvas wider than the core and the encoders can address
        { "too wide", document, true, { { 0, 0 }, { 2000000000, 0 } }, 1, "error: cmd=tile kind=invalidarea",
          Who::Session },
        // bounds on what a request may allocate
        { "huge tiles", document, true, { { 0, 0 } }, TileTwips, "error: cmd=tile kind=invalidarea", Who::Session,
          40000 },
        { "tile above 4096 pixels", document, true, { { 0, 0 } }, TileTwips, "error: cmd=tile kind=invalidarea",
          Who::Session, 4097 },
        { "canvas above 8192 pixels", document, true, { { 0, 0 }, { 33 * TileTwips, 0 } }, TileTwips,
          "error: cmd=tile kind=invalidarea", Who::Session },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        capture.clear();
        _testing->clearCalls();
        // An empty request is made by clearing the tiles of a valid one, so its other fields stay
        // filled in.
        TileCombined tiles = request(c.positions.empty() ? std::vector<Position>{ { 0, 0 } } : c.positions, "",
                                     c.tilePixels, c.tilePixels, 0, c.tileTwips);
        if (c.positions.empty())
            tiles.getTiles().clear();
        DeltaGenerator deltaGen;
        std::vector<std::string> toServer, toSession, binary;
        const RenderTiles::Requester requester{ 0, 0, {},
                                                [&](const std::string& text) { toSession.push_back(text); } };
        RenderTiles::renderDocumentTiles(
            c.document, deltaGen, tiles, c.withSession ? &requester : nullptr,
            [&](const std::string& text) { toServer.push_back(text); },
            [&](const char* data, std::size_t size) { binary.emplace_back(data, size); });

        EXPECT_EQ(c.to == Who::Server ? toServer : toSession, std::vector<std::string>{ c.error });
        EXPECT_TRUE((c.to == Who::Server ? toSession : toServer).empty());
        EXPECT_TRUE(binary.empty());
        EXPECT_TRUE(callsNamed("paintPartTile").empty());
    }
    // The log is cleared for each case, so this line has to come from the last one, the canvas
    // above 8192 pixels.
    EXPECT_TRUE(capture.contains("All tiles skipped, not producing empty tilecombine: message"));
}

TEST_F(RenderTilesTest, GonePartsAreAnsweredWithoutPainting)
{
    std::shared_ptr<TOKitDocument> document = load("slides.odp", "one\n\f\ntwo");
    // Part 5 is not in the document. The lists "4,4" and "9,0" give both tiles version 4 and the
    // first the old wire id 9; the 0 of the second stands for none, so its line below has no
    // oldwid.
    TileCombined tiles(0, "5", 0, TilePixels, TilePixels, "0,3840", "0,0", TileTwips, TileTwips, "4,4", "", "9,0",
                       "");
    DeltaGenerator deltaGen;
    std::vector<std::string> toServer, toSession, binary;
    const RenderTiles::Requester requester{ 0, 0, {}, [&](const std::string& text) { toSession.push_back(text); } };
    _testing->clearCalls();
    RenderTiles::renderDocumentTiles(
        document, deltaGen, tiles, &requester, [&](const std::string& text) { toServer.push_back(text); },
        [&](const char* data, std::size_t size) { binary.emplace_back(data, size); });

    // One line goes out for each tile, to the server callback and not to the session's error
    // function.
    EXPECT_EQ(toServer, (std::vector<std::string>{
                            "tilegone: nviewid=0 part=5 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
                            "tileheight=3840 oldwid=9 ver=4",
                            "tilegone: nviewid=0 part=5 width=256 height=256 tileposx=3840 tileposy=0 "
                            "tilewidth=3840 tileheight=3840 ver=4" }));
    EXPECT_TRUE(toSession.empty());
    EXPECT_TRUE(binary.empty());
    EXPECT_TRUE(callsNamed("paintPartTile").empty());
}

TEST_F(RenderTilesTest, TheSessionsViewIsMadeCurrentUnlessTheCanonicalViewIsZero)
{
    std::shared_ptr<TOKitDocument> document = loadText();
    // A second view gives the requester an id other than that of the first view, so a switch to
    // the wrong view shows in the logged argument.
    const int second = document->addViewWithOptions("");
    const struct
    {
        CanonicalViewId canonicalViewId;
        bool switches;
    } cases[] = { { 0, false }, { 3, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.canonicalViewId);
        TileCombined tiles = request({ { 0, 0 } }, "", TilePixels, TilePixels, c.canonicalViewId);
        DeltaGenerator deltaGen;
        std::vector<std::string> toSession, binary;
        const RenderTiles::Requester requester{ second, c.canonicalViewId, {},
                                                [&](const std::string& text) { toSession.push_back(text); } };
        _testing->clearCalls();
        RenderTiles::renderDocumentTiles(
            document, deltaGen, tiles, &requester, [](const std::string&) {},
            [&](const char* data, std::size_t size) { binary.emplace_back(data, size); });

        const std::vector<CoreCall> switches = callsNamed("switchToView");
        EXPECT_EQ(switches.size(), c.switches ? 1u : 0u);
        if (c.switches && !switches.empty())
        {
            EXPECT_EQ(switches[0].args, std::vector<std::string>{ std::to_string(second) });
        }
        ASSERT_EQ(binary.size(), 1u);
        // The space closes the number, so 3 cannot pass for 30.
        EXPECT_EQ(binary[0].rfind("tilecombine: nviewid=" + std::to_string(c.canonicalViewId) + " ", 0), 0u);
        EXPECT_TRUE(toSession.empty());
    }
}

TEST(WireIdTest, CountsUpOnlyWhenAsked)
{
    // Tests run earlier in this process may have moved the counter, so the checks are relative to
    // its present value. Passing true steps it and returns the new value; false just reads it.
    const TileWireId current = getCurrentWireId(false);
    EXPECT_EQ(getCurrentWireId(false), current);
    EXPECT_EQ(getCurrentWireId(true), current + 1);
    EXPECT_EQ(getCurrentWireId(false), current + 1);
}
} // namespace
