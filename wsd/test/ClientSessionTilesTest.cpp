// A view's tiles on the fly and its invalidations, driven by the page's
// commands through the session, the broker and its tile cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/StringVector.hpp"
#include "wsd/ClientSession.hpp"
#include "wsd/TileCache.hpp"
#include "wsd/TileData.hpp"
#include "wsd/test/TileBrokerFixture.hpp"

using namespace std::chrono_literals;

namespace
{
// The fields that the tile requests share; callers add the positions. 256 pixels cover 3840 twips,
// so neighbouring tiles lie 3840 twips apart.
const std::string Grid = "nviewid=0 part=0 width=256 height=256 tilewidth=3840 tileheight=3840";

// Positions are in twips. The default id of -1 marks a tile nobody asked for by id; a test passes
// another id to get past the limit on unacknowledged tiles.
TileDesc tileAt(int x, int y, const std::string& part = "0", int id = -1)
{
    return TileDesc(0, part, 0, 256, 256, x, y, 3840, 3840, 1, 0, id);
}

// The first byte tells the kind of blob: 'Z' starts a key frame and 'D' a delta. It is not part of
// what the page receives, so "Zkey" arrives as "key".
Tile tileData(TileWireId wid, const std::string& bytes) { return std::make_shared<TileData>(wid, bytes.data(), bytes.size()); }

// Drives one view through the page's own commands and reads back three things: what the view was
// sent, what went to the kit, and what was logged.
class ClientSessionTilesTest : public TileBrokerFixture
{
protected:
    void SetUp() override
    {
        TileBrokerFixture::SetUp();
        _view = session("s1");
        // Selects the part directly, as no kit reports one here. Without a selected part the
        // session treats the view as showing nothing.
        ClientSessionTestPeer::setSelected(*_view, "0", 0);
    }

    /// A page command, handled as the dispatcher hands it on.
    void page(const std::string& message, const std::shared_ptr<ClientSession>& view = nullptr)
    {
        const std::shared_ptr<ClientSession>& target = view ? view : _view;
        // The first token picks the handler. A command outside the chain below is silently
        // ignored, so a new test command needs its own branch.
        const StringVector tokens = StringVector::tokenize(message, ' ');
        const char* data = message.data();
        const int size = static_cast<int>(message.size());
        if (tokens.equals(0, "clientzoom"))
            target->handleClientZoom(message, message, tokens, _broker);
        else if (tokens.equals(0, "clientvisiblearea"))
            target->handleClientVisibleArea(message, message, tokens, _broker);
        else if (tokens.equals(0, "setclientpart"))
            target->handleSetClientPart(message, message, tokens, _broker);
        else if (tokens.equals(0, "tileprocessed"))
            target->handleTileProcessed(message, message, tokens, _broker);
        else if (tokens.equals(0, "tilecombine"))
            target->sendCombinedTiles(data, size, tokens, _broker);
        else if (tokens.equals(0, "tile"))
            target->sendTile(data, size, tokens, _broker);
    }

    /// How many of count far-away tiles the view is sent before it holds them back.
    std::size_t farTilesSent(const std::shared_ptr<ClientSession>& view, int count)
    {
        // Each tile gets its own place and wire id, starting at 1. Tiles at the same place would
        // replace each other in the queue and leave the count of unacknowledged ones too low.
        std::size_t sent = 0;
        for (int i = 0; i < count; ++i)
        {
            // Ten million twips to the right is beyond every visible area used with this helper,
            // so nearness cannot let a tile through and the limit alone decides.
            TileDesc tile = tileAt(10000000 + 3840 * i, 0);
            tile.setWireId(i + 1);
            sent += view->sendTileNow(tile, tileData(i + 1, "Zfar")) ? 1 : 0;
        }
        return sent;
    }

    // received() hands out what came since its last call, so a second call does not see the first
    // one's tiles. Other messages read on the way, such as errors, are dropped.
    std::vector<std::string> tileLines(const std::shared_ptr<ClientSession>& view)
    {
        std::vector<std::string> lines;
        for (const std::string& message : received(view))
            if (startsWith(message, "tile:") || startsWith(message, "delta:"))
                lines.push_back(message);
        return lines;
    }

    /// The "tilecombine" lines that went to the kit since the last call.
    std::vector<std::string> renderRequests()
    {
        // Reading the kit's lines uses them up, which is why some tests call this and ignore the
        // result: it clears the requests made while setting up.
        std::vector<std::string> lines;
        for (const std::string& line : toKit())
            if (startsWith(line, "tilecombine "))
                lines.push_back(line);
        return lines;
    }

    std::shared_ptr<ClientSession> _view;
};

TEST_F(ClientSessionTilesTest, limitFollowsTheVisibleAreaThePageSet)
{
    struct Case
    {
        // Empty means that the page never sends clientzoom.
        std::string zoom;
        std::string area;
        std::size_t limit;
    };
    // Tells the session how large a tile is. Without it the visible area cannot be turned into a
    // number of tiles.
    const std::string zoom = "clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840";
    for (const Case& c : std::vector<Case>{
             { zoom, "clientvisiblearea x=0 y=0 width=15360 height=7680", 16 },
             { zoom, "clientvisiblearea x=0 y=0 width=3840 height=3840", 10 },
             { "", "clientvisiblearea x=0 y=0 width=15360 height=7680", 200 },
         })
    {
        // A new view for each case, so no unacknowledged tiles from the case before count against
        // the limit.
        auto view = session("limit");
        ClientSessionTestPeer::setSelected(*view, "0", 0);
        if (!c.zoom.empty())
            page(c.zoom, view);
        page(c.area, view);
        // An area of four by two tiles allows 16, a single tile still 10, and an unknown tile size
        // 200. Offering 250 goes beyond all three, so the count sent is the limit itself.
        EXPECT_EQ(c.limit, farTilesSent(view, 250)) << c.area;
    }
}

TEST_F(ClientSessionTilesTest, atTheLimitOnlyTilesNearTheViewGo)
{
    page("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
    page("clientvisiblearea x=0 y=0 width=15360 height=7680");
    ASSERT_EQ(16u, farTilesSent(_view, 17));
    // The seventeenth tile was held back too; clearing the log ties the line checked below to the
    // next call.
    _log.clear();
    // The visible area ends at 15360. A tile starting 30720 twips past that edge still counts as
    // near, one twip more does not.
    EXPECT_FALSE(_view->sendTileNow(tileAt(15360 + 30721, 0), tileData(50, "Zfar")));
    EXPECT_TRUE(_log.contains("Keeping tile in the cache for now: "));
    EXPECT_TRUE(_view->sendTileNow(tileAt(15360 + 30720, 0), tileData(51, "Znear")));
    EXPECT_TRUE(_view->sendTileNow(tileAt(15360, 0), tileData(52, "Ztouching")));
    // As far away as the tiles that used up the limit, but it carries an id and so is sent
    // regardless.
    EXPECT_TRUE(_view->sendTileNow(tileAt(10000000, 0, "0", 7), tileData(53, "Zasked")));

    // Another part selected without a new visible area: only its tiles pass.
    page("setclientpart part=1");
    // The known area belongs to the part shown before, so nearness no longer counts. A far tile of
    // part 1 passes, while a tile of part 0 inside the old area is held back.
    EXPECT_TRUE(_view->sendTileNow(tileAt(10000000, 0, "1"), tileData(54, "Zpart1")));
    EXPECT_FALSE(_view->sendTileNow(tileAt(0, 0, "0"), tileData(55, "Zpart0")));
}

TEST_F(ClientSessionTilesTest, viewGetsOnlyTheDeltasItLacks)
{
    // A key frame with id 10 and one delta with id 12. A view that holds nothing needs both.
    const Tile data = tileData(10, "Zkey");
    data->appendBlob(12, "D12", 3);
    TileDesc desc = tileAt(0, 0);
    // A page's own wid= names nothing it was sent: it holds the newest blob afterwards.
    desc.setWireId(999);
    EXPECT_TRUE(_view->sendTileNow(desc, data));
    // The view now holds 12, so only the blob with id 15 is missing and it goes as a delta.
    data->appendBlob(15, "D15", 3);
    desc.setWireId(15);
    EXPECT_TRUE(_view->sendTileNow(desc, data));
    std::vector<std::string> got = tileLines(_view);
    ASSERT_EQ(2u, got.size());
    EXPECT_TRUE(startsWith(got[0], "tile:"));
    EXPECT_NE(std::string::npos, got[0].find(" wid=12 ")) << got[0];
    // The payload starts after the first newline. Key frame and delta are joined without their
    // leading letters: "Zkey" and "D12" become "key12".
    EXPECT_EQ("key12", got[0].substr(got[0].find('\n') + 1));
    EXPECT_TRUE(startsWith(got[1], "delta:"));
    EXPECT_EQ("15", got[1].substr(got[1].find('\n') + 1));

    // A PNG goes whole, whatever the view holds.
    const std::string png = "\x89PNG\r\n";
    // The same id twice: a view that already holds 20 would get nothing new as a delta, yet the
    // picture is sent in full again.
    desc.setWireId(20);
    EXPECT_TRUE(_view->sendTileNow(desc, tileData(20, png)));
    EXPECT_TRUE(_view->sendTileNow(desc, tileData(20, png)));
    for (const std::string& line : tileLines(_view))
    {
        EXPECT_TRUE(startsWith(line, "tile:"));
        EXPECT_EQ(png, line.substr(line.find('\n') + 1));
    }
}

TEST_F(ClientSessionTilesTest, replacedKeyFrameTakesItsQueuedDeltasAlong)
{
    // Serves as the page's request and as the kit's reply, so both name the same cached tile.
    const std::string single = "nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 "
                               "tileheight=3840";
    page("tile " + single);
    answer("tile:", single + " ver=1 wid=1", { { 'Z', 'k', 'e', 'y' } });
    _broker->invalidateTiles("invalidatetiles: part=0 x=0 y=0 width=10 height=10 wid=2", 0);
    // Names id 1 as the version the page holds, and the kit then answers with a delta, id 2, on
    // top of it.
    page("tilecombine " + Grid + " tileposx=0 tileposy=0 oldwid=1");
    answer("tile:", single + " ver=2 wid=2", { { 'D', '2' } });
    // Still queued: the page asks for the tile again and gets a key frame that replaces both.
    page("tile " + single);
    // The key frame built from the cache holds both blobs and carries id 2. Id 1 must be gone, as
    // its message was replaced in the queue before it was sent.
    std::vector<TileWireId> onFly;
    for (const auto& [wid, when] : _view->getTilesOnFly())
        onFly.push_back(wid);
    EXPECT_EQ(std::vector<TileWireId>{ 2 }, onFly);
    const std::vector<std::string> got = tileLines(_view);
    ASSERT_EQ(1u, got.size());
    EXPECT_TRUE(startsWith(got[0], "tile:"));
    EXPECT_EQ("key2", got[0].substr(got[0].find('\n') + 1));
}

TEST_F(ClientSessionTilesTest, unacknowledgedTilesAreForgottenAtTheNextDrain)
{
    // Puts the ids 1, 2 and 3 on the fly, oldest first; the ages below follow that order.
    farTilesSent(_view, 3);
    // The 12 second tile is past the 10 second limit and starts the clean-up, which also takes the
    // one at 9.5 seconds but leaves the one at 8.
    ClientSessionTestPeer::ageTilesOnFly(*_view, { 12s, 9500ms, 8s });
    // Id 99 was never sent. The message removes nothing by itself and is there to run the check
    // for stalled tiles.
    page("tileprocessed wids=99");
    ASSERT_EQ(1u, _view->getTilesOnFly().size());
    EXPECT_EQ(3u, _view->getTilesOnFly()[0].first);
    EXPECT_TRUE(_log.contains("client not consuming tiles; stalled for 10 seconds: removed tracking for 2 on the fly tiles"));

    // The same 9.5 seconds as before, but with no tile past the limit there is no clean-up and the
    // tile stays.
    ClientSessionTestPeer::ageTilesOnFly(*_view, { 9500ms });
    page("tileprocessed wids=99");
    EXPECT_EQ(1u, _view->getTilesOnFly().size());
}

TEST_F(ClientSessionTilesTest, badTileRequestsAreAnswered)
{
    // The part is not a number, so no tile can be built from the request. The page gets the reason
    // percent-encoded, with %20 for each space.
    page("tile nviewid=0 part=abc width=256 height=256 tileposx=0 tileposy=0 tilewidth=3840 tileheight=3840");
    const std::vector<std::string> got = received(_view);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("error: cmd=tile kind=invalid errordetail=Invalid%20tile%20descriptor.", got[0]);

    // The first and third positions are both 0,0. One duplicate refuses the whole request instead
    // of being skipped.
    page("tilecombine " + Grid + " tileposx=0,3840,0 tileposy=0,0,0");
    EXPECT_EQ(std::vector<std::string>{ "error: cmd=tile kind=invalid" }, received(_view));
    EXPECT_TRUE(_log.contains("Dangerous, tilecombine with duplicates is not acceptable"));

    // A malformed combined request is only logged.
    page("tilecombine " + Grid + " tileposx=0,x tileposy=0,0");
    EXPECT_TRUE(received(_view).empty());
    EXPECT_TRUE(_log.contains("Failed to process tilecombine command: "));
    EXPECT_TRUE(renderRequests().empty());
}

/// A "tilecombine" of count tiles at distinct places, the last one at the first one's place when duplicated.
std::string manyTiles(std::size_t count, bool duplicated = false)
{
    std::string xs, ys;
    for (std::size_t i = 0; i < count; ++i)
    {
        // When duplicated, the last index goes back to 0 and so repeats the first tile's place;
        // the number of tiles stays count.
        const std::size_t at = duplicated && i + 1 == count ? 0 : i;
        // Lays the tiles out in rows of 300: index 299 is at x=1148160, y=0 and index 300 at x=0,
        // y=3840.
        xs += (i ? "," : "") + std::to_string(at % 300 * 3840);
        ys += (i ? "," : "") + std::to_string(at / 300 * 3840);
    }
    return "tilecombine " + Grid + " tileposx=" + xs + " tileposy=" + ys;
}

TEST_F(ClientSessionTilesTest, oneRequestsWorkIsBoundedByAScreensGrid)
{
    // 16384 screen pixels a side in 256-pixel tiles, with a partial tile at each edge.
    constexpr std::size_t Screen = 66 * 66;
    // The first and third rows stand on either side of the limit: 66 * 66 = 4356 tiles are
    // rendered, 4357 are refused with both numbers in the answer. The two largest rows check that
    // refusing stays cheap as the list grows.
    const struct
    {
        std::size_t count;
        bool duplicated;
        std::string answer; // empty: rendered
    } cases[] = {
        { Screen, false, "" },
        { Screen, true, "error: cmd=tile kind=invalid" },
        { Screen + 1, false, "error: cmd=tile kind=invalid errordetail=too%20many%20tiles:%204357%2C%20at%20most%204356" },
        { 20000, false, "error: cmd=tile kind=invalid errordetail=too%20many%20tiles:%2020000%2C%20at%20most%204356" },
        { 80000, false, "error: cmd=tile kind=invalid errordetail=too%20many%20tiles:%2080000%2C%20at%20most%204356" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.count << " tiles" << (c.duplicated ? ", duplicated" : ""));
        const std::string request = manyTiles(c.count, c.duplicated);
        // The request text is built before the clock starts, so just its handling is measured.
        const auto start = std::chrono::steady_clock::now();
        page(request);
        // A hang guard for the broker's thread, far above what the request costs.
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

        // Read in every case, also when nothing is expected, so that no request is left over for
        // the next one.
        const std::vector<std::string> rendered = renderRequests();
        if (c.answer.empty())
        {
            EXPECT_EQ(1u, rendered.size());
            // The log shows the request cut short: the last tile is asked for all the same.
            const std::size_t last = c.count - 1;
            // For 4356 tiles the last index is 4355, which lies in column 155 and row 14:
            // x=595200, y=53760.
            EXPECT_TRUE(_broker->getTileCache()->hasTileBeingRendered(
                tileAt(static_cast<int>(last % 300 * 3840), static_cast<int>(last / 300 * 3840))));
            EXPECT_TRUE(received(_view).empty());
        }
        else
        {
            // A refused request must not be rendered in part: nothing goes to the kit and the page
            // gets exactly one answer.
            EXPECT_TRUE(rendered.empty());
            EXPECT_EQ(std::vector<std::string>{ c.answer }, received(_view));
        }
    }
}

TEST_F(ClientSessionTilesTest, aLongAcknowledgementIsOnePass)
{
    // Tiles on the fly and a page's list naming them newest first, each once, and ids never sent.
    constexpr std::size_t Count = 200000;
    // Places the entries directly, since sending this many tiles would run into the limit on
    // unacknowledged ones.
    ClientSessionTestPeer::putTilesOnFly(*_view, Count);
    ASSERT_EQ(Count, _view->getTilesOnFly().size());
    std::string wids = "wids=";
    // Newest first is the worst order for a search from the front of the list: looking up each id
    // separately would take about 20 billion steps. Counting stops at 1, so the unsigned counter
    // does not wrap.
    for (std::size_t wid = Count; wid >= 1; --wid)
        wids += std::to_string(wid) + ',';
    // Neither id was ever sent. They must not stop the others from being removed, and the unknown
    // one is logged.
    wids += "0,99999999";

    const auto start = std::chrono::steady_clock::now();
    page("tileprocessed " + wids);
    // A hang guard for the broker's thread, far above what one pass costs.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(_view->getTilesOnFly().empty());
    EXPECT_TRUE(_log.contains("Tileprocessed message with an unknown wire-id '99999999' from session "));
}

TEST_F(ClientSessionTilesTest, anAcknowledgementRemovesTheOldestOfEachIdOnce)
{
    farTilesSent(_view, 3);
    // The same ids on the fly again, younger.
    for (int i = 0; i < 2; ++i)
    {
        // Other places than before, so these tiles do not replace the queued ones and the ids 1
        // and 2 are on the fly twice.
        TileDesc tile = tileAt(20000000 + 3840 * i, 0);
        tile.setWireId(i + 1);
        _view->sendTileNow(tile, tileData(i + 1, "Zagain"));
    }
    ASSERT_EQ(5u, _view->getTilesOnFly().size());
    // Gives the list 1, 2, 3, 1, 2 falling ages, all below the 10 second limit, so that no entry
    // is dropped as stalled.
    ClientSessionTestPeer::ageTilesOnFly(*_view, { 5s, 4s, 3s, 2s, 1s });
    // The first 2 removes the older entry with that id, 1 removes the oldest of all, and the
    // second 2 takes the younger one. What is left is 3 and then the younger 1. Id 7 matches
    // nothing and is logged.
    page("tileprocessed wids=2,1,2,7");
    const auto& left = _view->getTilesOnFly();
    ASSERT_EQ(2u, left.size());
    EXPECT_EQ(3u, left[0].first);
    EXPECT_EQ(1u, left[1].first);
    EXPECT_TRUE(_log.contains("Tileprocessed message with an unknown wire-id '7' from session "));
}

TEST_F(ClientSessionTilesTest, combinedRequestTakesTheViewsCanonicalId)
{
    ClientSessionTestPeer::setCanonicalViewId(*_view, 1000);
    // The page claims view id 7, but the kit must be asked with the session's own 1000.
    page("tilecombine nviewid=7 part=0 width=256 height=256 tilewidth=3840 tileheight=3840 tileposx=0 tileposy=0");
    const std::vector<std::string> sent = renderRequests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(startsWith(sent[0], "tilecombine nviewid=1000 ")) << sent[0];
}

// Once the page has set its visible area the broker serves what it shows first.
TEST_F(ClientSessionTilesTest, visibleTilesGoFirst)
{
    // Another view fills the cache with the first three tiles, so _view later finds them there
    // without having been sent any of them.
    auto filler = session("s0");
    page("tilecombine " + Grid + " tileposx=0,3840,7680 tileposy=0,0,0", filler);
    answer("tilecombine:", Grid + " tileposx=0,3840,7680 tileposy=0,0,0 imgsize=2,2,2 ver=1,1,1 wid=1,2,3",
           { { 'Z', 'a', 'Z', 'b', 'Z', 'c' } });
    // Discards the filler's request, so that the last check counts the requests of _view alone.
    renderRequests();

    page("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
    // Shows x from 9000 to 12840. Of the three cached tiles just the one at 7680, which reaches to
    // 11520, lies in it.
    page("clientvisiblearea x=9000 y=0 width=3840 height=3840");
    page("tilecombine " + Grid + " tileposx=0,3840,7680,30720,34560 tileposy=0,0,0,0,0");
    std::vector<std::string> order;
    for (const std::string& line : tileLines(_view))
        order.push_back(line.substr(line.find(" tileposx="), line.find(" tileposy=") - line.find(" tileposx=")));
    // The visible tile comes first although it was asked for third; the other two keep the order
    // of the request.
    EXPECT_EQ((std::vector<std::string>{ " tileposx=7680", " tileposx=0", " tileposx=3840" }), order);
    // The missing tiles are rendered by one request.
    const std::vector<std::string> sent = renderRequests();
    ASSERT_EQ(1u, sent.size());
    EXPECT_NE(std::string::npos, sent[0].find("tileposx=30720,34560 ")) << sent[0];
}

class ClientSessionInvalidationTest : public ClientSessionTilesTest
{
protected:
    // The base creates _view, so it must run before showTiles() can use it.
    void SetUp() override
    {
        ClientSessionTilesTest::SetUp();
        showTiles(_view);
    }

    /// The view shows part 0 from the origin, two tiles wide and one high.
    void showTiles(const std::shared_ptr<ClientSession>& view)
    {
        ClientSessionTestPeer::setSelected(*view, "0", 0);
        // Tile size and area are both needed before an invalidation can be turned into tiles.
        // Whatever these commands requested is thrown away at the end.
        page("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840", view);
        page("clientvisiblearea x=0 y=0 width=7680 height=3840", view);
        renderRequests();
    }

    /// The kit's invalidation as the session handles it after forwarding it.
    std::vector<std::string> invalidate(const std::string& message, const std::shared_ptr<ClientSession>& view = nullptr)
    {
        (view ? view : _view)->handleTileInvalidation(message, _broker);
        // Keeps the log lines for logged(), so a test can check them after the call has returned.
        _logged = _log.lines();
        return renderRequests();
    }

    /// Whether the last invalidation logged text.
    bool logged(const std::string& text) const
    {
        return std::any_of(_logged.begin(), _logged.end(),
                           [&text](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    std::vector<std::string> _logged;

    void cacheTileAtOrigin()
    {
        // Uses a session of its own, so _view is neither sent the tile nor has it on the fly. The
        // tile is cached under wire id 1, which the oldwid check relies on.
        auto other = session("s0");
        page("tilecombine " + Grid + " tileposx=0 tileposy=0", other);
        answer("tilecombine:", Grid + " tileposx=0 tileposy=0 imgsize=2 ver=1 wid=1", { { 'Z', 'a' } });
        renderRequests();
    }

    static std::string field(const std::string& line, const std::string& name)
    {
        // The leading space and the '=' make the name match whole: "wid" finds neither "oldwid"
        // nor "width".
        const std::size_t at = line.find(' ' + name + '=');
        if (at == std::string::npos)
            return "<none>";
        // Skips the space, the name and the '='. For the last field of a line the next find()
        // gives npos, and substr() then simply runs to the end.
        const std::size_t from = at + name.size() + 2;
        return line.substr(from, line.find(' ', from) - from);
    }
};

TEST_F(ClientSessionInvalidationTest, requestsTheShownTilesUnderTheArea)
{
    struct Case
    {
        std::string message;
        std::string xs; // tileposx of the one request, "" for none
        std::string ys;
    };
    // The view is two tiles wide and one high, but the walk takes in one more column and row.
    // EMPTY therefore gives three by two tiles, and an area starting at 7680 touches the tile that
    // ends there as well as the one that begins there. Part -1 stands for every part; another
    // part, another mode or a place out of view requests nothing.
    for (const Case& c : std::vector<Case>{
             { "invalidatetiles: part=0 x=100 y=100 width=100 height=100 wid=5", "0", "0" },
             // The tile past the right edge is in the loop's range.
             { "invalidatetiles: part=0 x=7680 y=0 width=10 height=10 wid=5", "3840,7680", "0,0" },
             { "invalidatetiles: EMPTY", "0,3840,7680,0,3840,7680", "0,0,0,3840,3840,3840" },
             { "invalidatetiles: part=-1 x=100 y=100 width=1 height=1 wid=5", "0", "0" },
             { "invalidatetiles: part=2 x=100 y=100 width=100 height=100 wid=5", "", "" },
             { "invalidatetiles: part=0 mode=1 x=100 y=100 width=100 height=100 wid=5", "", "" },
             { "invalidatetiles: part=0 x=100000 y=100 width=100 height=100 wid=5", "", "" },
             // Unreadable: the corner is asked for.
             { "invalidatetiles: garbage", "0", "0" },
         })
    {
        const std::vector<std::string> sent = invalidate(c.message);
        if (c.xs.empty())
        {
            EXPECT_TRUE(sent.empty()) << c.message;
            continue;
        }
        ASSERT_EQ(1u, sent.size()) << c.message;
        EXPECT_EQ(c.xs, field(sent[0], "tileposx")) << c.message;
        EXPECT_EQ(c.ys, field(sent[0], "tileposy")) << c.message;
        // Rows without a part of their own, such as EMPTY, and the one with part -1 are requested
        // for the part shown.
        EXPECT_TRUE(startsWith(sent[0], "tilecombine nviewid=0 part=0 ")) << sent[0];
    }
}

TEST_F(ClientSessionInvalidationTest, oldWireIdSaysWhetherTheTileIsCached)
{
    const std::string message = "invalidatetiles: part=0 x=100 y=100 width=100 height=100 wid=5";
    std::vector<std::string> sent = invalidate(message);
    ASSERT_EQ(1u, sent.size());
    // With nothing cached there is no earlier version to name, so the field must not hold the id
    // used below.
    EXPECT_NE("1", field(sent[0], "oldwid"));

    cacheTileAtOrigin();
    sent = invalidate(message);
    ASSERT_EQ(1u, sent.size());
    // The message has just invalidated the cached tile, but its entry remains, so its id can still
    // be named as the version the page holds.
    EXPECT_EQ("1", field(sent[0], "oldwid")) << sent[0];
}

TEST_F(ClientSessionInvalidationTest, textDocumentsTakeEveryPart)
{
    // The same message requests nothing in a document that is not text, as part 2 is not the one
    // shown. Here the request is made for the part in the message.
    ClientSessionTestPeer::setTextDocument(*_view, true);
    const std::vector<std::string> sent =
        invalidate("invalidatetiles: part=2 x=100 y=100 width=100 height=100 wid=5");
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(startsWith(sent[0], "tilecombine nviewid=0 part=2 ")) << sent[0];
}

TEST_F(ClientSessionInvalidationTest, frozenPanesAskEachTileOnce)
{
    // Sets an area, invalidates everything and returns the requested places sorted, which
    // adjacent_find() and binary_search() below depend on.
    const auto places = [this](const std::string& area) {
        page(area);
        const std::vector<std::string> sent = invalidate("invalidatetiles: EMPTY");
        std::vector<std::pair<std::string, std::string>> found;
        // Without exactly one request the result stays empty, which makes the checks on the places
        // fail.
        if (sent.size() != 1)
            return found;
        const StringVector x = StringVector::tokenize(field(sent[0], "tileposx"), ',');
        const StringVector y = StringVector::tokenize(field(sent[0], "tileposy"), ',');
        for (std::size_t i = 0; i < x.size() && i < y.size(); ++i)
            found.emplace_back(x[i], y[i]);
        std::sort(found.begin(), found.end());
        return found;
    };

    // Where the panes meet, their tiles are asked for once.
    auto found = places("clientvisiblearea x=0 y=0 width=7680 height=3840 splitx=1000 splity=500");
    // Six, as for the same area without frozen panes: the split adds no tiles while the view is
    // not scrolled.
    EXPECT_EQ(6u, found.size());
    EXPECT_EQ(found.end(), std::adjacent_find(found.begin(), found.end()));
    EXPECT_TRUE(logged("Duplicate tile skipped from invalidation (0,0,0,0,0)"));

    // Scrolled far: the corner, a tile of each frozen strip and the scrolled area.
    found = places("clientvisiblearea x=100000 y=200000 width=7680 height=3840 splitx=1000 splity=500");
    // Positions are rounded down to whole tiles: 100000 falls in column 26, which starts at 99840,
    // and 200000 in row 52, which starts at 199680. 103680 is the column after that.
    for (const auto& place : std::vector<std::pair<std::string, std::string>>{
             { "0", "0" }, { "99840", "0" }, { "0", "199680" }, { "103680", "199680" } })
        EXPECT_TRUE(std::binary_search(found.begin(), found.end(), place)) << place.first << ',' << place.second;
    EXPECT_EQ(found.end(), std::adjacent_find(found.begin(), found.end()));
}

TEST_F(ClientSessionInvalidationTest, requestsNothingWhenTheViewCannotShowTiles)
{
    cacheTileAtOrigin();
    struct Case
    {
        // Names the case in failure messages.
        std::string name;
        // Brings a view that could show tiles into the one state that must stop the request.
        std::function<void(ClientSession&)> setUp;
        std::string trace;
    };
    const std::string message = "invalidatetiles: part=0 x=100 y=100 width=100 height=100 wid=5";
    for (const Case& c : std::vector<Case>{
             { "vector",
               [this](ClientSession& view)
               {
                   // A view that has asked for vector primitives draws from those and has no use
                   // for new tiles.
                   const std::string request = "commandvalues command=.uno:VectorPrimitives";
                   view.getCommandValues(request.data(), static_cast<int>(request.size()),
                                         StringVector::tokenize(request, ' '), _broker);
               },
               "] draws from vector primitives - skip invalidation" },
             { "no area", [this](ClientSession&)
               { page("clientvisiblearea x=0 y=0 width=0 height=10", _broker->sessions().at("case")); },
               "No visible area received yet - skip invalidation" },
             { "no part", [](ClientSession& view) { ClientSessionTestPeer::setSelected(view, "", 0); },
               "No visible area received yet - skip invalidation" },
             { "closing", [](ClientSession& view) { view.setCloseFrame(); },
               "ignoring invalidation during close: '" + message },
         })
    {
        // The "no area" case looks this view up by its name, because page() needs the shared
        // pointer and the case is handed just a reference. The two names must stay the same.
        auto view = session("case");
        showTiles(view);
        // Must follow showTiles(), which would otherwise set the part and the area again and undo
        // the case.
        c.setUp(*view);
        renderRequests();
        EXPECT_TRUE(invalidate(message, view).empty()) << c.name;
        EXPECT_TRUE(logged(c.trace)) << c.name;
        // The cache dropped the tile all the same.
        const Tile cached = _broker->getTileCache()->lookupTile(tileAt(0, 0));
        // The entry is still found but is no longer valid: skipping the request must not skip the
        // invalidation, or other views would be served an outdated tile.
        ASSERT_TRUE(cached) << c.name;
        EXPECT_FALSE(cached->isValid()) << c.name;
        // Puts a valid tile back, so the next case again has something to invalidate.
        cacheTileAtOrigin();
    }
}

TEST_F(ClientSessionInvalidationTest, pageValuesThatMakeNoTileRequestNothing)
{
    // A negative split would place tiles before the origin.
    page("clientvisiblearea x=0 y=0 width=7680 height=3840 splitx=-5000 splity=-5000");
    // One request is still made, with the split having no say in it.
    EXPECT_EQ(1u, invalidate("invalidatetiles: part=0 x=0 y=0 width=10 height=10 wid=5").size());
    // A negative tile size is refused at once and the tiles keep their size.
    page("clientzoom tilepixelwidth=-256 tilepixelheight=256 tiletwipwidth=3840 tiletwipheight=3840");
    // The tile size from showTiles() is still in force, so the request comes out as before.
    EXPECT_EQ(1u, invalidate("invalidatetiles: part=0 x=0 y=0 width=10 height=10 wid=5").size());
    // A text document takes the kit's mode as it comes: one that makes no tile is logged.
    ClientSessionTestPeer::setTextDocument(*_view, true);
    // For other documents a mode that differs from the one shown ends the matter early; here it
    // gets as far as building the tile, which fails and is logged without a request.
    EXPECT_TRUE(invalidate("invalidatetiles: part=0 mode=-1 x=0 y=0 width=10 height=10 wid=5").empty());
    EXPECT_TRUE(logged("Cannot request invalidated tiles for ["));
}

TEST_F(ClientSessionInvalidationTest, aHugeVisibleAreaIsCutToAScreensGrid)
{
    // The smallest tiles accepted, over the largest area a page can claim.
    page("clientzoom tilepixelwidth=256 tilepixelheight=256 tiletwipwidth=240 tiletwipheight=240");
    // 2147483647 twips in tiles of 240 make about 8.9 million columns, and as many rows.
    page("clientvisiblearea x=0 y=0 width=2147483647 height=2147483647 splitx=100000 splity=100000");
    // Without a cap the walk over a grid of 8.9 million tiles a side never ends.
    const std::vector<std::string> sent = invalidate("invalidatetiles: EMPTY");
    ASSERT_EQ(1u, sent.size());
    EXPECT_TRUE(startsWith(sent[0], "tilecombine nviewid=0 part=0 ")) << sent[0];
    // 16384 screen pixels a side in 256-pixel tiles, with a partial tile at each edge.
    const auto request = std::find_if(_logged.begin(), _logged.end(), [](const std::string& line)
                                      { return line.find("TileCombined request for ") != std::string::npos; });
    // Stops the test here if the line is missing, since the next check dereferences the iterator.
    ASSERT_NE(_logged.end(), request);
    // Counts the positions in the logged request: 66 * 66 = 4356, the same bound that a page's own
    // combined request has to keep.
    EXPECT_EQ(66u * 66u, StringVector::tokenize(field(*request, "tileposx"), ',').size());
    EXPECT_TRUE(logged("Invalidation asks for more tiles than a screen shows: the first 4356 are requested"));
}
} // namespace
