#include "wsd/TileTable.hpp"

#include <memory>
#include <utility>

#include "wsd/TileData.hpp"
#include "wsd/TileKey.hpp"

namespace
{
/// Tile keys differ by multiples of the tile size, so the key hash varies
/// little in its low bits: spread every bit into the top ones, which pick
/// the slot.
uint64_t mix(std::size_t hash)
{
    const uint64_t value = hash;
    return (value ^ (value >> 32)) * 0x9e3779b97f4a7c15ULL;
}

/// The removal mark: an address no entry has, never read through.
TileTable::Entry* removedMark()
{
    static char mark;
    return reinterpret_cast<TileTable::Entry*>(&mark);
}
} // namespace

TileTable::~TileTable()
{
    clear();
}

TileTable::Entry* TileTable::find(const TileDesc& key) const
{
    if (_size == 0)
        return nullptr;
    const uint64_t hash = mix(TileKeyHash()(key));
    for (std::size_t index = home(hash); _slots[index]; index = next(index))
    {
        Entry* const entry = _slots[index];
        if (entry != removedMark() && entry->hash == hash && TileKeyEqual()(entry->key, key))
            return entry;
    }
    return nullptr;
}

TileTable::Entry& TileTable::insert(const TileDesc& key, Tile tile)
{
    // Entries and marks fill at most half the slots, which keeps probes short.
    if (2 * (_size + _removed + 1) > _slots.size())
        rehash();
    const uint64_t hash = mix(TileKeyHash()(key));
    auto entry = std::make_unique<Entry>(Entry{ key, std::move(tile), hash });
    std::size_t index = home(hash);
    while (_slots[index] && _slots[index] != removedMark())
        index = next(index);
    if (_slots[index])
        --_removed;
    _slots[index] = entry.release();
    ++_size;
    return *_slots[index];
}

void TileTable::erase(const Entry& entry)
{
    std::size_t index = home(entry.hash);
    while (_slots[index] != &entry)
        index = next(index);
    _slots[index] = removedMark();
    --_size;
    ++_removed;
    delete &entry;
}

void TileTable::prefetchSlot(const Entry& entry) const
{
    __builtin_prefetch(&_slots[home(entry.hash)]);
}

void TileTable::clear()
{
    for (Entry* entry : _slots)
        if (entry != removedMark())
            delete entry;
    _slots = {};
    _size = 0;
    _removed = 0;
    _shift = 64;
}

void TileTable::rehash()
{
    // A third full at most once rehashed, so that many inserts or
    // removals pass before the next.
    unsigned bits = 4;
    while ((std::size_t(1) << bits) < 3 * (_size + 1))
        ++bits;
    std::vector<Entry*> old(std::size_t(1) << bits, nullptr);
    old.swap(_slots);
    _shift = 64 - bits;
    _removed = 0;
    for (Entry* entry : old)
    {
        if (!entry || entry == removedMark())
            continue;
        std::size_t index = home(entry->hash);
        while (_slots[index])
            index = next(index);
        _slots[index] = entry;
    }
}
