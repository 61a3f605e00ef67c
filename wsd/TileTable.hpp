#pragma once
// TileTable: the tile cache's tiles by key. The slots lie in one array
// (open addressing with linear probing) and a removal only marks its slot,
// so that removing an entry reads no other entry: a large cache evicts
// without waiting on memory for each tile's neighbours. Entries stay where
// they were made until removed. Owned by the tile cache and used on the
// document broker's thread only.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/TileDesc.hpp"
#include "wsd/TileSubscriber.hpp"

class TileTable
{
public:
    /// A cached tile under the descriptor it was first stored with.
    struct Entry
    {
        TileDesc key;
        Tile tile;
        /// The key's hash (TileKeyHash) mixed, so that its top bits pick a
        /// home slot; kept to find the entry's slot again.
        uint64_t hash;
    };

    TileTable() = default;
    ~TileTable();
    TileTable(const TileTable&) = delete;
    TileTable& operator=(const TileTable&) = delete;

    /// The entry whose key equals key (TileKeyEqual), or null.
    Entry* find(const TileDesc& key) const;
    /// Adds an entry for a key that has none.
    Entry& insert(const TileDesc& key, Tile tile);
    /// Removes and deletes an entry of this table.
    void erase(const Entry& entry);
    /// Asks the processor for the slot an erase of entry reads first.
    void prefetchSlot(const Entry& entry) const;
    /// Deletes every entry and frees the slots.
    void clear();

    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }

private:
    /// The slot where probing for a hash starts.
    std::size_t home(uint64_t hash) const { return static_cast<std::size_t>(hash >> _shift); }
    std::size_t next(std::size_t index) const { return (index + 1) & (_slots.size() - 1); }
    /// Puts every entry in a new array of slots sized for the entries now
    /// there and one more: it grows, shrinks and drops the removal marks.
    void rehash();

    /// An entry, null (never used since the last rehash, ends a probe) or
    /// the removal mark (probes go on past it).
    std::vector<Entry*> _slots;
    std::size_t _size = 0;
    std::size_t _removed = 0;
    /// 64 minus the log2 of the slot count.
    unsigned _shift = 64;
};
