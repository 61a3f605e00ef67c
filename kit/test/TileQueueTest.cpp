// Tile queues of KitQueue: duplicates, view choice, picking and combining.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/Exceptions.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/KitQueue.hpp"
#include "kit/test/FakePrioritizer.hpp"

namespace
{
// Side of one tile in document units. It must equal the tilewidth and tileheight spelled out in
// the request lines, as cellsOf divides by those to get the column and row back.
constexpr int Twips = 3840;

// A request for one tile at a grid place; extra carries further attributes such as "ver=2 wid=9".
std::string tileLine(int column, int row, const std::string& extra = "", int view = 0)
{
    return "tile nviewid=" + std::to_string(view) + " part=0 width=256 height=256 tileposx="
           + std::to_string(column * Twips) + " tileposy=" + std::to_string(row * Twips)
           + " tilewidth=3840 tileheight=3840" + (extra.empty() ? "" : " " + extra);
}

// A combined request for the columns of one row, both ends included. The y position is repeated
// for each column because the two lists are matched entry by entry: row 1, columns 0 to 1 gives
// "0,3840" and "3840,3840".
std::string rowLine(int row, int firstColumn, int lastColumn, int view = 0)
{
    std::string xs;
    std::string ys;
    for (int column = firstColumn; column <= lastColumn; ++column)
    {
        if (column > firstColumn)
        {
            xs += ',';
            ys += ',';
        }
        xs += std::to_string(column * Twips);
        ys += std::to_string(row * Twips);
    }
    return "tilecombine nviewid=" + std::to_string(view) + " part=0 width=256 height=256 tileposx=" + xs
           + " tileposy=" + ys + " tilewidth=3840 tileheight=3840";
}

using Cells = std::vector<std::pair<int, int>>; // (column, row)

// Keeps the order of the popped tiles, so comparing its result checks the order as well as the
// choice.
Cells cellsOf(const TileCombined& combined)
{
    Cells cells;
    for (const TileDesc& tile : combined.getTiles())
        cells.emplace_back(tile.getTilePosX() / tile.getTileWidth(), tile.getTilePosY() / tile.getTileHeight());
    return cells;
}

Cells rowCells(int row, int firstColumn, int lastColumn)
{
    Cells cells;
    for (int column = firstColumn; column <= lastColumn; ++column)
        cells.emplace_back(column, row);
    return cells;
}

class TileQueueTest : public ::testing::Test
{
protected:
    // For tests that don't look at the priority; those that do call popTileQueue themselves.
    TileCombined pop()
    {
        TilePrioritizer::Priority priority = TilePrioritizer::Priority::None;
        return _queue.popTileQueue(priority);
    }

    std::size_t queued(CanonicalViewId view) { return _queue.getTileQueue(view).size(); }

    // Declared before the queue, which is built on it. The tests change it after that and expect
    // the queue to follow.
    FakePrioritizer _prioritizer;
    KitQueue _queue{ _prioritizer };
};
} // namespace

TEST_F(TileQueueTest, RepeatedRequestIsRenderedOnceWithTheLaterAttributes)
{
    _queue.put(tileLine(2, 1, "ver=1 wid=5"));
    // Version and wire id are not part of what makes two requests the same tile, so this one
    // replaces the first.
    _queue.put(tileLine(2, 1, "ver=2 wid=9"));
    ASSERT_EQ(queued(0), 1u);
    const TileCombined combined = pop();
    ASSERT_EQ(combined.getTiles().size(), 1u);
    EXPECT_EQ(combined.getTiles()[0].getVersion(), 2);
    EXPECT_EQ(combined.getTiles()[0].getWireId(), 9u);
    EXPECT_FALSE(combined.isCombined());
    EXPECT_FALSE(_queue.hasTiles());
    EXPECT_EQ(_queue.size(), 0u); // tiles never wait among the lines
}

TEST_F(TileQueueTest, OneRowPopTakesSixteenColumns)
{
    // 21 columns: the first pop takes 0 to 15 and the second the remaining five.
    _queue.put(rowLine(0, 0, 20));
    EXPECT_EQ(cellsOf(pop()), rowCells(0, 0, 15));
    EXPECT_EQ(cellsOf(pop()), rowCells(0, 16, 20));
    EXPECT_FALSE(_queue.hasTiles());
}

TEST_F(TileQueueTest, NearerNeighbourFirstAndTiesGoRight)
{
    _queue.put(rowLine(0, 0, 24));
    // Picking starts at column 8. Seven steps to each side give columns 1 to 15, and the last free
    // place is a tie between 0 and 16, both eight away, which the right side wins.
    _prioritizer.setPriority(8 * Twips, 0, TilePrioritizer::Priority::Cursor);
    TilePrioritizer::Priority priority = TilePrioritizer::Priority::None;
    // Alternating from column 8, right first on ties, the 16th column taken is 16.
    EXPECT_EQ(cellsOf(_queue.popTileQueue(priority)), rowCells(0, 1, 16));
    EXPECT_EQ(priority, TilePrioritizer::Priority::Cursor);
}

TEST_F(TileQueueTest, RowsAboveAndBelowComeFromASeventeenColumnWindow)
{
    _queue.put(rowLine(0, 0, 20));
    _queue.put(tileLine(3, 1));
    _queue.put(rowLine(2, 0, 20));
    // The urgent tile stands alone in its row at column 3. A window centred on it would start at
    // column -5; it starts at 0 instead and keeps its full width, so it covers columns 0 to 16.
    _prioritizer.setPriority(3 * Twips, Twips, TilePrioritizer::Priority::Cursor);

    // The result is in queue order: by row, then by column.
    Cells expected = rowCells(0, 0, 16);
    expected.emplace_back(3, 1);
    const Cells below = rowCells(2, 0, 16);
    expected.insert(expected.end(), below.begin(), below.end());
    EXPECT_EQ(cellsOf(pop()), expected);
    EXPECT_EQ(queued(0), 8u); // columns 17 to 20 of rows 0 and 2
}

TEST_F(TileQueueTest, WindowIsCentredOnAWideRun)
{
    _queue.put(rowLine(4, 10, 13));
    _queue.put(rowLine(5, 0, 30));
    // Column 10 of row 4 is picked first, and its row gives the run 10 to 13 that the window is
    // then centred on.
    _prioritizer.setPriority(10 * Twips, 4 * Twips, TilePrioritizer::Priority::Cursor);
    const Cells cells = cellsOf(pop());
    // Run 10..13 (span 3): the window starts (16 - 3) / 2 = 6 columns earlier.
    Cells expected = rowCells(4, 10, 13);
    // Seventeen columns from 4 on end at 20, so columns 0 to 3 and 21 to 30 of row 5 stay queued.
    const Cells below = rowCells(5, 4, 20);
    expected.insert(expected.end(), below.begin(), below.end());
    EXPECT_EQ(cells, expected);
}

TEST_F(TileQueueTest, TileWithRequestIdIsReturnedAlone)
{
    _queue.put(tileLine(0, 0));
    // Sits between two tiles it could be combined with and is made the most urgent below, so only
    // its id can keep it alone.
    _queue.put(tileLine(1, 0, "id=5"));
    _queue.put(tileLine(2, 0));
    _prioritizer.setPriority(Twips, 0, TilePrioritizer::Priority::Cursor);

    const TileCombined combined = pop();
    ASSERT_EQ(combined.getTiles().size(), 1u);
    EXPECT_EQ(combined.getTiles()[0].getId(), 5);
    EXPECT_EQ(queued(0), 2u);
}

TEST_F(TileQueueTest, EquallyUrgentPicksMoveDownAndStartAgainAtTheTop)
{
    // The id makes each pop return a single tile. Without it the three rows could leave together
    // and the order of picking would not show.
    const auto requestAt = [](int row) {
        return "tile nviewid=0 part=0 width=256 height=256 tileposx=0 tileposy=" + std::to_string(row)
               + " tilewidth=256 tileheight=256 id=1";
    };
    // Queued out of order on purpose: the pops below must follow the position, not the arrival.
    for (int row : { 512, 0, 256 })
        _queue.put(requestAt(row));

    for (int row : { 0, 256, 512 })
        EXPECT_EQ(pop().getTiles()[0].getTilePosY(), row);

    // The last pick was at 512 and this tile lies above it, so the search has to go back to the
    // top to find it.
    _queue.put(requestAt(0));
    EXPECT_EQ(pop().getTiles()[0].getTilePosY(), 0);
}

TEST_F(TileQueueTest, MostRecentlyActiveViewIsServedFirst)
{
    // View 2 is the active one, but view 1 queues first, so serving by arrival would fail the
    // test.
    _prioritizer._inactivity = { { 2, 0.0f }, { 1, 40.0f } };
    _queue.put(tileLine(0, 0, "", 1));
    _queue.put(tileLine(0, 0, "", 2));
    EXPECT_EQ(pop().getTiles()[0].getCanonicalViewId(), 2);
    EXPECT_EQ(pop().getTiles()[0].getCanonicalViewId(), 1);
}

TEST_F(TileQueueTest, TilesWithoutSessionAreServedWithAnError)
{
    LogCapture capture("error");
    // The only session belongs to view 7, while the tile is for view 3. Such a tile is still
    // handed out, so it cannot block the queue for good.
    _prioritizer._inactivity = { { 7, 0.0f } };
    _queue.put(tileLine(0, 0, "", 3));
    EXPECT_EQ(pop().getTiles()[0].getCanonicalViewId(), 3);
    EXPECT_TRUE(capture.contains("No existing session for any tiles in queue."));
}

TEST_F(TileQueueTest, RequestsAreQueuedUnderTheResolvedView)
{
    // The redirect has to reach both the queue a tile is put in and the view id inside the tile.
    // Single and combined requests are both tried: one tile and two make the three expected under
    // view 3.
    _prioritizer._redirects = { { 1, 3 } };
    _queue.put(tileLine(0, 0, "", 1));
    _queue.put(rowLine(1, 0, 1, 1));
    EXPECT_EQ(queued(1), 0u);
    ASSERT_EQ(queued(3), 3u);
    for (const TileDesc& tile : _queue.getTileQueue(3))
        EXPECT_EQ(tile.getCanonicalViewId(), 3);
}

TEST_F(TileQueueTest, MalformedRequestQueuesNothing)
{
    EXPECT_THROW(_queue.put(std::string("tile nviewid=0 part=0 width=0 height=256 tileposx=0 tileposy=0 "
                                        "tilewidth=3840 tileheight=3840")),
                 BadArgumentException);
    // Two x positions but only one y. The request is refused as a whole, and the last check shows
    // that not even its first pair was queued.
    EXPECT_THROW(_queue.put(std::string("tilecombine nviewid=0 part=0 width=256 height=256 tileposx=0,3840 "
                                        "tileposy=0 tilewidth=3840 tileheight=3840")),
                 BadArgumentException);
    EXPECT_FALSE(_queue.hasTiles());
}

TEST_F(TileQueueTest, ReassignMovesTilesAndCollapsesDuplicates)
{
    _queue.put(tileLine(0, 0, "ver=7", 1));
    _queue.put(tileLine(1, 0, "", 1));
    _queue.put(tileLine(0, 0, "ver=3", 2));
    // Both views hold a tile at column 0. After the move the one from view 1, with version 7, is
    // left, and column 1 makes the second tile.
    _queue.reassignTileQueue(1, 2);

    std::ostringstream dump;
    _queue.dumpState(dump);
    // A count of 1 shows that the entry of view 1 is gone, not merely empty.
    EXPECT_NE(dump.str().find("\tTile Queues count: 1\n\t\tTile Queue size: 2 viewId: 2\n"), std::string::npos)
        << dump.str();
    const std::vector<TileDesc>& tiles = _queue.getTileQueue(2);
    EXPECT_EQ(tiles[0].getVersion(), 7);
    // The moved tile must carry its new view's id, or it would disagree with the queue it is in.
    EXPECT_EQ(tiles[1].getCanonicalViewId(), 2);
}

TEST_F(TileQueueTest, ALargeRequestIsQueuedAtOnceAsTileByTileRequestsWould)
{
    // Already queued: tiles of other parts and sizes, and places the request names again.
    std::mt19937 random(124);
    // The expected queue, built by inserting one tile at a time with sortedInsert, while the queue
    // under test gets the same tiles through put.
    std::vector<TileDesc> reference;
    for (int i = 0; i < 300; ++i)
    {
        // Three parts and two sizes give tiles at places that the big request names but must not
        // replace, next to others that it must.
        const std::string part = std::to_string(random() % 3);
        const int pixels = random() % 2 ? 256 : 512;
        const std::string line = "tile nviewid=0 part=" + part + " width=" + std::to_string(pixels) + " height="
                                 + std::to_string(pixels) + " tileposx=" + std::to_string(random() % 40 * Twips)
                                 + " tileposy=" + std::to_string(random() % 40 * Twips)
                                 + " tilewidth=3840 tileheight=3840 ver=" + std::to_string(i);
        _queue.put(line);
        sortedInsert(reference, TileDesc::parse(line));
    }
    // A request naming some places twice, in no order: the later naming wins.
    std::string xs, ys, vers;
    // 3000 draws from 60 by 60 places are bound to hit some of them again.
    for (int i = 0; i < 3000; ++i)
    {
        const int x = random() % 60 * Twips, y = random() % 60 * Twips;
        xs += (i ? "," : "") + std::to_string(x);
        ys += (i ? "," : "") + std::to_string(y);
        // Each naming gets its own version, from 1000 up and so above the 0 to 299 used before,
        // which tells later which one was kept.
        vers += (i ? "," : "") + std::to_string(1000 + i);
        sortedInsert(reference, TileDesc(0, "0", 0, 256, 256, x, y, Twips, Twips, 1000 + i, 0, -1));
    }
    _queue.put("tilecombine nviewid=0 part=0 width=256 height=256 tileposx=" + xs + " tileposy=" + ys
               + " tilewidth=3840 tileheight=3840 ver=" + vers);
    const std::vector<TileDesc>& queuedTiles = _queue.getTileQueue(0);
    ASSERT_EQ(reference.size(), queuedTiles.size());
    for (std::size_t i = 0; i < reference.size(); ++i)
    {
        EXPECT_TRUE(reference[i] == queuedTiles[i]) << i;
        // Compared separately, since it is the version that shows which of several requests for
        // one place survived.
        EXPECT_EQ(reference[i].getVersion(), queuedTiles[i].getVersion()) << i;
    }

    // 80,000 tiles in one request: queued at once, not one shifted insertion after another.
    std::string manyXs, manyYs;
    for (int i = 0; i < 80000; ++i)
    {
        // Positions run backwards, from column 399 of row 199 down to 0, 0. With insertion one by
        // one, each tile would go in at the front and shift all those before it.
        manyXs += (i ? "," : "") + std::to_string((79999 - i) % 400 * Twips);
        manyYs += (i ? "," : "") + std::to_string((79999 - i) / 400 * Twips);
    }
    KitQueue fresh(_prioritizer);
    // Taken after the long lines are built, so that only the queueing is timed.
    const auto start = std::chrono::steady_clock::now();
    fresh.put("tilecombine nviewid=0 part=0 width=256 height=256 tileposx=" + manyXs + " tileposy=" + manyYs
              + " tilewidth=3840 tileheight=3840");
    // A hang guard, far above what the queueing costs.
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // 400 columns by 200 rows without a repeat, so no tile may be lost as a duplicate.
    EXPECT_EQ(80000u, fresh.getTileQueue(0).size());
}

TEST_F(TileQueueTest, ReassignOfAnEmptyEntryRemovesIt)
{
    // Called only for its side effect: asking for the queue of view 5 leaves an empty entry to
    // reassign.
    _queue.getTileQueue(5);
    _queue.reassignTileQueue(5, 6);
    // View 8 has no entry at all; moving it must not create one for view 9.
    _queue.reassignTileQueue(8, 9);
    std::ostringstream dump;
    _queue.dumpState(dump);
    EXPECT_NE(dump.str().find("\tTile Queues count: 0\n"), std::string::npos);
}

TEST_F(TileQueueTest, OtherPartsAndSizesAreNotCombined)
{
    _queue.put(tileLine(0, 0));
    _queue.put("tile nviewid=0 part=1 width=256 height=256 tileposx=3840 tileposy=0 tilewidth=3840 tileheight=3840");
    _queue.put("tile nviewid=0 part=0 width=512 height=512 tileposx=7680 tileposy=0 tilewidth=3840 tileheight=3840");
    // Right beside the first tile and equal in part and size, so only the mode keeps the two
    // apart. With the other part and the other size, that makes four pops of one tile each.
    _queue.put(tileLine(1, 0, "mode=1"));
    EXPECT_EQ(pop().getTiles().size(), 1u);
    EXPECT_EQ(pop().getTiles().size(), 1u);
    EXPECT_EQ(pop().getTiles().size(), 1u);
    EXPECT_EQ(pop().getTiles().size(), 1u);
}

TEST_F(TileQueueTest, ClearingDropsEveryTileAndPoppingNothingIsAnError)
{
    _queue.put(rowLine(0, 0, 3, 1));
    _queue.put(rowLine(0, 0, 3, 2));
    _queue.clearTileQueues();
    EXPECT_FALSE(_queue.hasTiles());
    // Popping an empty queue throws, so callers have to ask hasTiles first.
    EXPECT_THROW(pop(), std::logic_error);
}

namespace
{
// Priorities around a moving point of view, as a scrolling page has them.
class MovingViewPrioritizer : public TilePrioritizer
{
public:
    // stamped chooses whether the queue is given a stamp at all; the priorities themselves are the
    // same either way.
    explicit MovingViewPrioritizer(bool stamped)
        : _stamped(stamped)
    {
    }

    // Depends only on the tile and the view's position, which is what lets the stamp stand for all
    // answers. With the view at column 10 and row 5, a tile in that row is Visible up to column
    // 13, NearVisible up to 15 and SamePart from 16 on.
    Priority getTilePriority(const TileDesc& tile) const override
    {
        // Tested before part and distance, so a tile with an id stays Lowest even in the middle of
        // the view.
        if (tile.getId() >= 0)
            return Priority::Lowest;
        if (tile.getPart() != "0")
            return Priority::OtherPart;
        const int column = tile.getTilePosX() / Twips - _column;
        const int row = tile.getTilePosY() / Twips - _row;
        if (std::abs(column) <= 3 && std::abs(row) <= 2)
            return Priority::Visible;
        return std::abs(column) <= 5 && std::abs(row) <= 4 ? Priority::NearVisible : Priority::SamePart;
    }

    std::optional<uint64_t> getPriorityStamp() const override
    {
        // Column in the upper half and row in the lower, so moving either gives a new stamp. The
        // row is cast to 32 bits so that it cannot spill into the column's half. No stamp means
        // that nothing may be kept between pops.
        return _stamped ? std::optional<uint64_t>(uint64_t(_column) << 32 | uint32_t(_row)) : std::nullopt;
    }

    ViewInactivity getViewInactivity() const override { return { { 0, 0.0f }, { 1, 5.0f } }; }
    CanonicalViewId resolveCanonicalViewId(CanonicalViewId id) const override { return id; }

    int _column = 0;
    int _row = 0;

private:
    bool _stamped;
};

// Random requests, moves of the view and pops; returns what the pops gave.
std::vector<std::string> popsOfARandomSession(unsigned seed, bool stamped)
{
    // No draw depends on stamped or on what a pop returns, so two runs with one seed see the same
    // requests, moves and pops, and can be compared.
    std::mt19937 rng(seed);
    MovingViewPrioritizer prioritizer(stamped);
    KitQueue queue(prioritizer);
    std::vector<std::string> pops;
    for (int step = 0; step < 300; ++step)
    {
        // Of ten values, five queue a single tile, one a row, one moves the view and three pop, so
        // tiles pile up and are often still waiting when the view moves.
        const unsigned kind = rng() % 10;
        if (kind < 5)
        {
            const std::string part = rng() % 3 ? "0" : "1";
            std::string line = "tile nviewid=" + std::to_string(rng() % 2) + " part=" + part
                               + " width=256 height=256 tileposx=" + std::to_string(rng() % 40 * Twips)
                               + " tileposy=" + std::to_string(rng() % 30 * Twips) + " tilewidth=3840 tileheight=3840";
            // About one tile in fifteen gets an id, which brings tiles that must leave alone into
            // the mix.
            if (rng() % 15 == 0)
                line += " id=" + std::to_string(rng() % 5);
            queue.put(line);
        }
        else if (kind < 6)
        {
            const int first = static_cast<int>(rng() % 30);
            // Up to twenty columns, more than the sixteen one pop takes from a row, so some rows
            // are left in part for later pops.
            queue.put(rowLine(static_cast<int>(rng() % 30), first, first + static_cast<int>(rng() % 20)));
        }
        else if (kind < 7)
        {
            // The stamp changes with the position, so priorities kept from earlier pops no longer
            // count.
            prioritizer._column = static_cast<int>(rng() % 40);
            prioritizer._row = static_cast<int>(rng() % 30);
        }
        else
            for (unsigned i = rng() % 4; i < 4 && queue.hasTiles(); ++i)
            {
                // The counter starts at 0 to 3 and stops at 4, so one to four pops follow each
                // other with the view at rest; this is where kept priorities are used again.
                TilePrioritizer::Priority priority = TilePrioritizer::Priority::None;
                const TileCombined combined = queue.popTileQueue(priority);
                // The priority is recorded with the tiles, so a stale one shows even when the
                // right tiles were picked.
                pops.push_back(std::to_string(static_cast<int>(priority)) + ' '
                               + combined.serialize("tilecombine", ""));
            }
    }
    return pops;
}
} // namespace

// Priorities kept between pops while the stamp holds must pick exactly what
// asking for every priority at every pop picks.
TEST(TileQueuePriorityStamp, KeptPrioritiesPopAsFreshOnes)
{
    // Each seed is another session, and the message names the one that differed so that it can be
    // run alone.
    for (unsigned seed = 1; seed <= 40; ++seed)
        EXPECT_EQ(popsOfARandomSession(seed, true), popsOfARandomSession(seed, false)) << "seed " << seed;
}
