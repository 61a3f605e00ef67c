/*
 * Checks how the bytes of one tile are kept, and what makes two tiles the same. TileData holds a
 * key frame and its deltas one after the other, with a wire id and a start offset for each piece.
 * The first byte of a blob tells its kind and is stored only for a PNG. A holder names the last
 * wire id it has and gets the bytes that came later. The key tests then compare tile descriptions
 * by equality and by hash.
 */
#include <gtest/gtest.h>

#include "wsd/TileData.hpp"
#include "wsd/TileKey.hpp"
#include "wsd/test/TileTestUtil.hpp"

using TileTest::blob;
using TileTest::tile;

namespace
{
struct AppendStep
{
    char marker;
    std::size_t size;
    TileWireId wid;
    // Growth in stored bytes, negative when a key frame replaces more than it brings.
    ssize_t change;
    std::vector<TileWireId> wids;
    std::vector<std::size_t> offsets;
};

TEST(TileDataTest, appendBlobKeepsHistoryAndCollapsesEmptyDeltas)
{
    // Each step builds on the state the one before left, so their order matters. The key frame
    // stores 9 bytes and the first delta 3, so wid 7 starts at offset 12 and holds nothing.
    const std::vector<AppendStep> steps = {
        { 'Z', 10, 5, 9, { 5 }, { 0 } },
        { 'D', 4, 6, 3, { 5, 6 }, { 0, 9 } },
        { 'D', 1, 7, 0, { 5, 6, 7 }, { 0, 9, 12 } },
        { 'D', 1, 8, 0, { 5, 6, 8 }, { 0, 9, 12 } }, // empty delta only bumps the wid
        { 'Z', 3, 10, -10, { 10 }, { 0 } }, // new key frame replaces 12 bytes by 2
        { 'D', 1, 11, 0, { 10, 11 }, { 0, 2 } }, // after a lone key frame an empty delta is an entry
    };
    std::unique_ptr<TileData> data;
    for (const AppendStep& step : steps)
    {
        const std::vector<char> bytes = blob(step.marker, step.size);
        ssize_t change = 0;
        if (!data)
        {
            data = std::make_unique<TileData>(step.wid, bytes.data(), bytes.size());
            change = static_cast<ssize_t>(data->dataSize());
        }
        else
            change = data->appendBlob(step.wid, bytes.data(), bytes.size());
        SCOPED_TRACE("wid " + std::to_string(step.wid));
        EXPECT_EQ(step.change, change);
        EXPECT_EQ(step.wids, data->wids());
        EXPECT_EQ(step.offsets, data->offsets());
        EXPECT_TRUE(data->isValid());
    }
}

TEST(TileDataTest, appendChangesSinceSendsWhatTheHolderLacks)
{
    // Key frame "abcdefghi" (wid 5), delta "123" (wid 6), empty delta (wid 8).
    std::vector<char> key = { 'Z', 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i' };
    std::vector<char> delta = { 'D', '1', '2', '3' };
    TileData data(5, key.data(), key.size());
    data.appendBlob(6, delta.data(), delta.size());
    data.appendBlob(8, "D", 1);

    struct Case
    {
        TileWireId since;
        bool newer;
        std::string bytes;
    };
    // since need not be a stored id: 7 falls between 6 and 8, and the answer is true although no
    // bytes follow, because the holder's id is out of date. An id past the last one counts as up
    // to date.
    for (const Case& c : std::vector<Case>{ { 0, true, "abcdefghi123" },
                                           { 5, true, "123" },
                                           { 7, true, "" }, // only the empty delta is newer
                                           { 8, false, "" },
                                           { 100, false, "" } })
    {
        // Not empty at the start, to show that the call appends and does not overwrite.
        std::vector<char> out = { '>' };
        EXPECT_EQ(c.newer, data.appendChangesSince(out, c.since)) << c.since;
        EXPECT_EQ('>' + c.bytes, std::string(out.begin(), out.end())) << c.since;
    }
}

TEST(TileDataTest, tooLargeCountsOnlyBytesAfterTheKeyFrame)
{
    const std::vector<char> key = blob('Z', 500001);
    TileData data(1, key.data(), key.size());
    EXPECT_FALSE(data.tooLarge());

    const std::vector<char> delta = blob('D', 131073); // stores 131,072
    // Exactly 131,072 bytes of deltas still pass; the single byte of the next delta is one too
    // many.
    data.appendBlob(2, delta.data(), delta.size());
    EXPECT_FALSE(data.tooLarge());
    data.appendBlob(3, "Dx", 2);
    EXPECT_TRUE(data.tooLarge());
}

// The cache's budget counts data sizes: a key frame must not leave the
// replaced history's storage held behind a small size.
TEST(TileDataTest, aKeyFrameGivesBackTheStorageOfTheHistoryItReplaces)
{
    const std::vector<char> key = blob('Z', 2001);
    const std::vector<char> delta = blob('D', 2001);
    std::vector<TileData> tiles;
    for (TileWireId wid = 1; wid <= 10; ++wid)
    {
        // This reference holds only until the next emplace_back, which may move the tiles.
        TileData& data = tiles.emplace_back(wid * 1000, key.data(), key.size());
        // 499 deltas and the key frame store 2,000 bytes each, which makes 1,000,000. If the
        // capacity stayed, ten tiles would hold some 10 MB against the 2,560 bytes allowed below.
        for (TileWireId step = 1; step < 500; ++step)
            data.appendBlob(wid * 1000 + step, delta.data(), delta.size());
        ASSERT_EQ(1'000'000u, data.dataSize());
    }

    const std::vector<char> small = blob('Z', 101);
    std::size_t held = 0;
    for (TileData& data : tiles)
    {
        data.appendBlob(data.getLastWid() + 1, small.data(), small.size());
        ASSERT_EQ(100u, data.dataSize());
        held += data.heldBytes();
    }
    // What is held follows what is counted: at most the data and its one entry, with slack.
    EXPECT_LE(held, tiles.size() * 256) << held;
}

TEST(TileDataTest, pngIsStoredWhole)
{
    const std::vector<char> png = { '\x89', 'P', 'N', 'G' };
    TileData data(4, png.data(), png.size());
    EXPECT_TRUE(data.isPng());
    std::vector<char> out;
    EXPECT_TRUE(data.appendChangesSince(out, 0));
    EXPECT_EQ(png, out);

    const std::vector<char> key = blob('Z', 3);
    EXPECT_FALSE(TileData(1, key.data(), key.size()).isPng());
}

TEST(TileKeyTest, equalityIgnoresVersionIdSizeAndWireIds)
{
    const TileDesc base = tile(3840, 7680, 5, 1, "2", 1, 3, -1);
    // Differs from base in version, image size, id and wire ids. If one of these entered the key,
    // a tile could not be found again under a later version or wire id.
    TileDesc other(3, "2", 1, 256, 256, 3840, 7680, 3840, 3840, 9, 1234, 7);
    other.setWireId(77);
    other.setOldWireId(76);
    EXPECT_TRUE(TileKeyEqual()(base, other));
    EXPECT_EQ(TileKeyHash()(base), TileKeyHash()(other));

    for (const TileDesc& differs : { tile(3840, 7680, 5, 1, "2", 1, 4), tile(3840, 7680, 5, 1, "2", 0, 3),
                                     tile(0, 7680, 5, 1, "2", 1, 3), tile(3840, 7680, 5, 1, "3", 1, 3) })
        EXPECT_FALSE(TileKeyEqual()(base, differs)) << differs.serialize();
}

TEST(TileKeyTest, hashIsFnvOfThePartThenTimes33)
{
    uint64_t expected = 0xcbf29ce484222325ULL;
    expected = (expected ^ '7') * 0x100000001b3ULL;
    // The order counts: mode, width, height, x, y, tile width, tile height, view. The arithmetic
    // is unsigned, so it wraps modulo 2^64 without harm.
    for (const int64_t v : { 2, 256, 256, 7680, 0, 3840, 3840, 5 })
        expected = expected * 33 + static_cast<uint64_t>(v);
    EXPECT_EQ(expected, TileKeyHash()(tile(7680, 0, 0, 1, "7", 2, 5)));
}
} // namespace
