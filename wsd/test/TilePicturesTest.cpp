// What pages see of a tile through the whole tile path in one process: the
// kit's rendering on the stand-in office core with its delta encoder, the
// broker's tile cache, and the messages the sessions build, each decoded as
// a page decodes it and compared with what the core paints.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/Message.hpp"
#include "common/StringVector.hpp"
#include "common/ThreadPool.hpp"
#include "common/TileDesc.hpp"
#include "common/test/TempDirectory.hpp"
#include "kit/Delta.hpp"
#include "kit/RenderTiles.hpp"
#include "kit/test/TestOffice.hpp"
#include "wsd/test/PageTileDecoder.hpp"
#include "wsd/test/TileBrokerFixture.hpp"
#include "wsd/test/TileTestUtil.hpp"

namespace
{
constexpr int Pixels = 256;

using Image = DeltaDecoder::Image;

using TileTest::field;

/// A page of one view: its session, and the pictures it holds by tile height.
struct PageView
{
    explicit PageView(std::shared_ptr<ClientSession> view)
        : session(std::move(view))
    {
    }

    std::shared_ptr<ClientSession> session;
    std::map<int, Image> pictures;
    std::map<int, std::string> wids;
};

class TilePicturesTest : public TileBrokerFixture
{
protected:
    void SetUp() override
    {
        TileBrokerFixture::SetUp();
        std::string text;
        for (int line = 0; line < 60; ++line)
            text += "Line " + std::to_string(line) + " of a text that runs right across the page and beyond it\n";
        const std::string url = "file://" + _dir.write("pictures.odt", text);
        _document.reset(_office.office->documentLoad(url.c_str(), ",Language=en-US"));
        ASSERT_TRUE(_document);
        _deltaGen.setSessionCount(2);
    }

    void TearDown() override
    {
        _document.reset();
        TileBrokerFixture::TearDown();
    }

    static std::string shape(int tileHeight)
    {
        return "nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight="
               + std::to_string(tileHeight);
    }

    void askCombined(PageView& page, int tileHeight)
    {
        const auto known = page.wids.find(tileHeight);
        const std::string line = "tilecombine " + shape(tileHeight)
                                 + (known != page.wids.end() ? " oldwid=" + known->second : std::string());
        page.session->sendCombinedTiles(line.data(), int(line.size()), StringVector::tokenize(line, ' '), _broker);
    }

    /// Each page asks for its shape of the tile, the kit renders, and each page reads what it got.
    void askAndRead(const std::vector<std::pair<PageView*, int>>& asks)
    {
        for (const auto& [page, tileHeight] : asks)
            askCombined(*page, tileHeight);
        kitRenders();
        for (const auto& [page, tileHeight] : asks)
            EXPECT_TRUE(pageReads(*page));
    }

    void askWithId(PageView& page, int tileHeight, int id)
    {
        const std::string line = "tile " + shape(tileHeight) + " id=" + std::to_string(id);
        page.session->sendTile(line.data(), int(line.size()), StringVector::tokenize(line, ' '), _broker);
    }

    /// The kit: renders what the broker asked, in order, and hands the replies back to it,
    /// until the broker asks nothing more.
    void kitRenders()
    {
        for (int round = 0; round < 4; ++round)
            if (!kitRendersOnce())
                return;
        ADD_FAILURE() << "the broker keeps asking";
    }

    bool kitRendersOnce()
    {
        ThreadPool pool(1);
        bool rendered = false;
        for (const std::string& request : toKit())
        {
            const bool single = request.starts_with("tile ");
            if (!single && !request.starts_with("tilecombine "))
                continue;
            TileCombined tiles = single ? TileCombined::create({ TileDesc::parse(request) })
                                        : TileCombined::parse(request);
            if (single)
            {
                // As the kit's queue: a lone tile keeps its id and goes back as "tile:".
                tiles.getTiles().front() = TileDesc::parse(request);
                tiles.setCombined(false);
            }
            RenderTiles::doRender(
                _document, _deltaGen, tiles, pool, {},
                [this](const char* data, std::size_t size) {
                    const auto message = std::make_shared<Message>(data, size, Message::Dir::In);
                    if (message->firstLine().starts_with("tile:"))
                        _broker->handleTileResponse(message);
                    else
                        _broker->handleTileCombinedResponse(message);
                },
                [](const std::string& error) { ADD_FAILURE() << error; }, tiles.getCanonicalViewId());
            rendered = true;
        }
        return rendered;
    }

    /// Decodes every tile message the page got into its pictures; false at one it cannot read whole.
    bool pageReads(PageView& page)
    {
        bool any = false;
        for (const std::string& message : received(page.session))
        {
            if (!message.starts_with("tile:") && !message.starts_with("delta:"))
                continue;
            any = true;
            const int tileHeight = std::stoi(field(message, "tileheight"));
            if (!PageTileDecoder::apply(message, Pixels, Pixels, page.pictures[tileHeight]))
            {
                ADD_FAILURE() << "unreadable: " << message.substr(0, message.find('\n'));
                return false;
            }
            page.wids[tileHeight] = field(message, "wid");
        }
        return any;
    }

    /// The tile as the core paints it now, in R, G, B, A order.
    Image painted(int tileHeight)
    {
        std::vector<unsigned char> canvas(std::size_t(Pixels) * Pixels * 4, 0);
        _document->paintPartTile(canvas.data(), canvas.size(), "0", 0, Pixels, Pixels, 0, 0, 3840, tileHeight,
                                 false);
        return DeltaDecoder::expected(canvas.data(), 0, 0, Pixels, Pixels, Pixels, _document->tileMode());
    }

    void edit(char typed)
    {
        _document->sendKeyInput(0, typed, 0);
        _broker->invalidateTiles("invalidatetiles: part=0 mode=0 x=0 y=0 width=100000 height=100000 wid=0", 0);
    }

    TestOffice _office;
    TempDirectory _dir;
    std::shared_ptr<TOKitDocument> _document;
    DeltaGenerator _deltaGen;
};
} // namespace

TEST_F(TilePicturesTest, TwoTileHeightsAtOnePlaceEachEndAtThePaintedPicture)
{
    PageView square{ session("s1") };
    PageView tall{ session("s2") };
    ASSERT_FALSE(painted(3840) == painted(7680)) << "the two shapes must show different pictures";

    for (const char typed : { '\0', 'X', 'Y' })
    {
        if (typed)
            edit(typed);
        askAndRead({ { &square, 3840 }, { &tall, 7680 } });
        EXPECT_TRUE(square.pictures[3840] == painted(3840)) << "after '" << typed << "'";
        EXPECT_TRUE(tall.pictures[7680] == painted(7680)) << "after '" << typed << "'";
    }
}

TEST_F(TilePicturesTest, ATileAskedWithAnIdLeavesTheOrdinaryTileReadableAndCurrent)
{
    // One page asks with an id in between; the other only ever holds the ordinary tile.
    PageView asker{ session("s1") };
    PageView other{ session("s2") };
    askAndRead({ { &asker, 3840 }, { &other, 3840 } });
    EXPECT_TRUE(asker.pictures[3840] == painted(3840));

    edit('X');
    askWithId(asker, 3840, 1);
    kitRenders();
    const std::vector<std::string> got = received(asker.session);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("1", field(got[0], "id")) << got[0].substr(0, got[0].find('\n'));
    Image png;
    ASSERT_TRUE(PageTileDecoder::apply(got[0], Pixels, Pixels, png)) << "the PNG read whole";
    asker.wids[3840] = field(got[0], "wid");

    // Then the ordinary tile again, and deltas on from there.
    for (const char typed : { 'Y', 'Z' })
    {
        edit(typed);
        askAndRead({ { &asker, 3840 }, { &other, 3840 } });
        EXPECT_TRUE(asker.pictures[3840] == painted(3840)) << "after '" << typed << "'";
        EXPECT_TRUE(other.pictures[3840] == painted(3840)) << "after '" << typed << "'";
    }
}
