#include <map>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "wsd/TileKey.hpp"
#include "wsd/TileTable.hpp"
#include "wsd/test/TileTestUtil.hpp"

using TileTest::tile;

namespace
{
/// Tiles (a, b) and (a + 1, b - 33) have the same key hash: a few columns
/// of deep rows give long runs of equal hashes, and a small table wraps
/// them round its end.
std::vector<TileDesc> collidingKeys()
{
    std::vector<TileDesc> keys;
    for (int column = 0; column < 4; ++column)
        for (int row = 0; row < 140; ++row)
            keys.push_back(tile(3840 * column, 3840 * row));
    return keys;
}

TEST(TileTableTest, equalHashesStillFindTheirOwnEntries)
{
    const std::vector<TileDesc> keys = collidingKeys();
    ASSERT_EQ(TileKeyHash()(tile(3840, 0)), TileKeyHash()(tile(0, 3840 * 33)));
    TileTable table;
    std::vector<TileTable::Entry*> made;
    for (const TileDesc& key : keys)
        made.push_back(&table.insert(key, std::make_shared<TileData>(1, "Z", 1)));
    for (std::size_t i = 0; i < keys.size(); ++i)
    {
        // An entry stays where it was made while the table grows.
        EXPECT_EQ(table.find(keys[i]), made[i]);
        EXPECT_TRUE(TileKeyEqual()(made[i]->key, keys[i]));
    }
    EXPECT_EQ(table.find(tile(3840 * 4, 0)), nullptr);
}

/// Seeded runs of inserts and removals against a map: after each step every
/// key is found exactly when the map has it, so a removal never hides an
/// entry that probed past its slot.
TEST(TileTableTest, seededInsertsAndRemovalsMatchAMap)
{
    const std::vector<TileDesc> keys = collidingKeys();
    for (unsigned seed = 1; seed <= 40; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        TileTable table;
        std::map<std::size_t, TileTable::Entry*> present;
        // Each seed keeps the table within its own span of keys, from a few
        // (one small table, wrapping often) to all of them.
        const std::size_t span = 8 + rng() % keys.size();
        for (int step = 0; step < 3000; ++step)
        {
            const std::size_t k = rng() % span;
            const auto it = present.find(k);
            if (it == present.end())
                present.emplace(k, &table.insert(keys[k], std::make_shared<TileData>(1, "Z", 1)));
            else
            {
                table.erase(*it->second);
                present.erase(it);
            }
            ASSERT_EQ(table.size(), present.size());
            if (step % 16 == 0 || span < 64)
                for (std::size_t j = 0; j < span; ++j)
                {
                    const auto found = present.find(j);
                    ASSERT_EQ(table.find(keys[j]), found == present.end() ? nullptr : found->second) << "key " << j;
                }
        }
    }
}

TEST(TileTableTest, clearDropsEveryEntryAndTheTableIsUsableAgain)
{
    TileTable table;
    const Tile data = std::make_shared<TileData>(1, "Z", 1);
    for (const TileDesc& key : collidingKeys())
        table.insert(key, data);
    EXPECT_EQ(data.use_count(), 561);
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(data.use_count(), 1);
    EXPECT_EQ(table.find(tile(0, 0)), nullptr);
    TileTable::Entry& again = table.insert(tile(0, 0), data);
    EXPECT_EQ(table.find(tile(0, 0)), &again);
}
} // namespace
