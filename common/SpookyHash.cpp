/*
 * Turns bytes and two 64-bit seeds into two 64-bit words by one of two routes. Below 192 bytes
 * shortHash works on four words; from 192 on, twelve words absorb 96-byte blocks through mix, and
 * endWithTail folds in the rest. The incremental form has to take the same route for the same
 * total, so update just buffers until 192 bytes have arrived, and final chooses by the total
 * length. Call init first, then update as often as needed. Rotation counts, step order and padding
 * all define the result: changing one changes the hashes.
 */
#include "common/SpookyHash.hpp"

#include <bit>
#include <cstring>

namespace
{
// Fills the state words that receive no seed.
constexpr uint64_t SpookyConst = 0xdeadbeefdeadbeefULL;
constexpr std::size_t NumVars = SpookyHash::NumVars;
constexpr std::size_t BlockSize = SpookyHash::BlockSize;

using State = uint64_t[NumVars];

// k must be 1 to 63, as a shift by 64 is undefined; the counts used here run from 5 to 63.
inline uint64_t rot64(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Input words are little-endian; memcpy keeps unaligned reads legal.
inline uint64_t load64(const uint8_t* p)
{
    uint64_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap64(value);
    return value;
}

inline uint64_t load32(const uint8_t* p)
{
    uint32_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::big)
        value = __builtin_bswap32(value);
    return value;
}

/// Mixes one 96-byte block into the state.
inline void mix(const uint8_t* data, State& s)
{
    static constexpr int rotations[NumVars] = {11, 32, 43, 31, 17, 28, 39, 57, 55, 54, 22, 46};
#pragma GCC unroll 12
    // Each round builds on the words the previous one changed, so rounds cannot be reordered. The
    // indexes wrap: round 11 uses words 1, 9, 10 and 0 beside its own.
    for (std::size_t i = 0; i < NumVars; ++i)
    {
        s[i] += load64(data + 8 * i);
        s[(i + 2) % NumVars] ^= s[(i + 10) % NumVars];
        s[(i + 11) % NumVars] ^= s[i];
        s[i] = rot64(s[i], rotations[i]);
        s[(i + 11) % NumVars] += s[(i + 1) % NumVars];
    }
}

inline void endPartial(State& h)
{
    static constexpr int rotations[NumVars] = {44, 15, 34, 21, 38, 33, 10, 13, 38, 53, 42, 54};
#pragma GCC unroll 12
    // Takes no input; it just stirs the state. Round 11 wraps around and rotates word 0 by 54.
    for (std::size_t i = 0; i < NumVars; ++i)
    {
        h[(i + 11) % NumVars] += h[(i + 1) % NumVars];
        h[(i + 2) % NumVars] ^= h[(i + 11) % NumVars];
        h[(i + 1) % NumVars] = rot64(h[(i + 1) % NumVars], rotations[i]);
    }
}

/// Adds the last (zero-padded) block and mixes thoroughly.
inline void end(const uint8_t* data, State& h)
{
    for (std::size_t i = 0; i < NumVars; ++i)
        h[i] += load64(data + 8 * i);
    // The last block was merely added, not mixed, so repeated passes are needed to spread it into
    // h[0] and h[1], the words returned.
    endPartial(h);
    endPartial(h);
    endPartial(h);
}

// Each step rotates a word, adds its neighbour and folds the sum into a third, so the twelve steps
// depend on their order.
inline void shortMix(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t& h3)
{
    h2 = rot64(h2, 50); h2 += h3; h0 ^= h2;
    h3 = rot64(h3, 52); h3 += h0; h1 ^= h3;
    h0 = rot64(h0, 30); h0 += h1; h2 ^= h0;
    h1 = rot64(h1, 41); h1 += h2; h3 ^= h1;
    h2 = rot64(h2, 54); h2 += h3; h0 ^= h2;
    h3 = rot64(h3, 48); h3 += h0; h1 ^= h3;
    h0 = rot64(h0, 38); h0 += h1; h2 ^= h0;
    h1 = rot64(h1, 37); h1 += h2; h3 ^= h1;
    h2 = rot64(h2, 62); h2 += h3; h0 ^= h2;
    h3 = rot64(h3, 34); h3 += h0; h1 ^= h3;
    h0 = rot64(h0, 5);  h0 += h1; h2 ^= h0;
    h1 = rot64(h1, 36); h1 += h2; h3 ^= h1;
}

// The last step finishes h0 and h1, the two words that shortHash returns.
inline void shortEnd(uint64_t& h0, uint64_t& h1, uint64_t& h2, uint64_t& h3)
{
    h3 ^= h2; h2 = rot64(h2, 15); h3 += h2;
    h0 ^= h3; h3 = rot64(h3, 52); h0 += h3;
    h1 ^= h0; h0 = rot64(h0, 26); h1 += h0;
    h2 ^= h1; h1 = rot64(h1, 51); h2 += h1;
    h3 ^= h2; h2 = rot64(h2, 28); h3 += h2;
    h0 ^= h3; h3 = rot64(h3, 9);  h0 += h3;
    h1 ^= h0; h0 = rot64(h0, 47); h1 += h0;
    h2 ^= h1; h1 = rot64(h1, 54); h2 += h1;
    h3 ^= h2; h2 = rot64(h2, 32); h3 += h2;
    h0 ^= h3; h3 = rot64(h3, 25); h0 += h3;
    h1 ^= h0; h0 = rot64(h0, 63); h1 += h0;
}

void seedState(State& h, uint64_t seed1, uint64_t seed2)
{
    // Words 0, 3, 6, 9 get seed1, words 1, 4, 7, 10 get seed2 and the rest the constant. The step
    // of 3 divides 12, so i + 2 stays in range.
    for (std::size_t i = 0; i < NumVars; i += 3)
    {
        h[i] = seed1;
        h[i + 1] = seed2;
        h[i + 2] = SpookyConst;
    }
}

/// Pads the tail (under 96 bytes) to a block whose last byte is its length, then ends.
void endWithTail(const uint8_t* tail, std::size_t remainder, State& h)
{
    // The tail has at most 95 bytes, so the last byte is free for its length. That length tells a
    // 10-byte tail from the same tail followed by a zero byte.
    uint8_t block[BlockSize] = {};
    std::memcpy(block, tail, remainder);
    block[BlockSize - 1] = static_cast<uint8_t>(remainder);
    end(block, h);
}
} // namespace

void SpookyHash::shortHash(const void* message, std::size_t length, uint64_t* hash1, uint64_t* hash2)
{
    const auto* p = static_cast<const uint8_t*>(message);
    // A length of 55 takes one 32-byte group and leaves 23; one 16-byte group then leaves 7 for
    // the switch.
    std::size_t remainder = length % 32;
    uint64_t a = *hash1;
    uint64_t b = *hash2;
    uint64_t c = SpookyConst;
    uint64_t d = SpookyConst;

    if (length > 15)
    {
        // Whole 32-byte groups, then one 16-byte group if that much remains.
        for (const uint8_t* endp = p + (length / 32) * 32; p < endp; p += 32)
        {
            c += load64(p);
            d += load64(p + 8);
            shortMix(a, b, c, d);
            // Added after the mixing, so these two words are stirred in by the next shortMix or by
            // shortEnd.
            a += load64(p + 16);
            b += load64(p + 24);
        }
        if (remainder >= 16)
        {
            c += load64(p);
            d += load64(p + 8);
            shortMix(a, b, c, d);
            p += 16;
            remainder -= 16;
        }
    }

    // The last 0..15 bytes and the length.
    d += static_cast<uint64_t>(length) << 56;
    // The cases fall through from the highest byte down to a whole-word load, which covers the
    // bytes below and breaks. With 13 left, byte 12 goes to bit 32 of d, bytes 8 to 11 below it
    // and bytes 0 to 7 into c. Byte 14 ends at bit 55, clear of the length in the top byte.
    switch (remainder)
    {
    case 15: d += static_cast<uint64_t>(p[14]) << 48; [[fallthrough]];
    case 14: d += static_cast<uint64_t>(p[13]) << 40; [[fallthrough]];
    case 13: d += static_cast<uint64_t>(p[12]) << 32; [[fallthrough]];
    case 12: d += load32(p + 8); c += load64(p); break;
    case 11: d += static_cast<uint64_t>(p[10]) << 16; [[fallthrough]];
    case 10: d += static_cast<uint64_t>(p[9]) << 8; [[fallthrough]];
    case 9: d += static_cast<uint64_t>(p[8]); [[fallthrough]];
    case 8: c += load64(p); break;
    case 7: c += static_cast<uint64_t>(p[6]) << 48; [[fallthrough]];
    case 6: c += static_cast<uint64_t>(p[5]) << 40; [[fallthrough]];
    case 5: c += static_cast<uint64_t>(p[4]) << 32; [[fallthrough]];
    case 4: c += load32(p); break;
    case 3: c += static_cast<uint64_t>(p[2]) << 16; [[fallthrough]];
    case 2: c += static_cast<uint64_t>(p[1]) << 8; [[fallthrough]];
    case 1: c += static_cast<uint64_t>(p[0]); break;
    case 0: c += SpookyConst; d += SpookyConst;
    }
    shortEnd(a, b, c, d);
    *hash1 = a;
    *hash2 = b;
}

void SpookyHash::hash128(const void* message, std::size_t length, uint64_t* hash1, uint64_t* hash2)
{
    if (length < BufSize)
    {
        shortHash(message, length, hash1, hash2);
        return;
    }

    State h;
    seedState(h, *hash1, *hash2);

    const auto* p = static_cast<const uint8_t*>(message);
    // 200 bytes give two blocks and a tail of 8. At exactly 192 the tail is empty, yet a zero
    // block is still ended.
    const uint8_t* blocksEnd = p + (length / BlockSize) * BlockSize;
    for (; p < blocksEnd; p += BlockSize)
        mix(p, h);

    endWithTail(p, length % BlockSize, h);
    *hash1 = h[0];
    *hash2 = h[1];
}

void SpookyHash::init(uint64_t seed1, uint64_t seed2)
{
    // Zero counts make old bytes in _data count for nothing, so the object can be reused.
    _length = 0;
    _remainder = 0;
    _state[0] = seed1;
    _state[1] = seed2;
}

void SpookyHash::update(const void* message, std::size_t length)
{
    auto* buffer = reinterpret_cast<uint8_t*>(_data);
    const auto* p = static_cast<const uint8_t*>(message);
    const std::size_t newLength = length + _remainder;

    // Too short to mix yet: keep it.
    if (newLength < BufSize)
    {
        // The guard avoids memcpy with a pointer that may be null when there is nothing to add.
        if (length)
            std::memcpy(buffer + _remainder, p, length);
        _length += length;
        _remainder = static_cast<uint8_t>(newLength);
        return;
    }

    State h;
    // Tests the total before this call, so it must precede the addition below. Under 192 nothing
    // has been mixed and _state holds just the seeds.
    if (_length < BufSize)
        seedState(h, _state[0], _state[1]);
    else
        std::memcpy(h, _state, sizeof h);
    _length += length;

    // Complete and mix what was waiting.
    if (_remainder)
    {
        // With 150 bytes waiting and 100 arriving, 42 fill the buffer, both its blocks are mixed
        // and 58 remain. The early return above ensures that at least prefix bytes are there.
        const std::size_t prefix = BufSize - _remainder;
        std::memcpy(buffer + _remainder, p, prefix);
        mix(buffer, h);
        mix(buffer + BlockSize, h);
        p += prefix;
        length -= prefix;
    }

    const uint8_t* blocksEnd = p + (length / BlockSize) * BlockSize;
    for (; p < blocksEnd; p += BlockSize)
        mix(p, h);

    // Keep the tail for later.
    _remainder = static_cast<uint8_t>(length % BlockSize);
    if (_remainder)
        std::memcpy(buffer, p, _remainder);
    std::memcpy(_state, h, sizeof h);
}

void SpookyHash::final(uint64_t* hash1, uint64_t* hash2)
{
    const auto* buffer = reinterpret_cast<const uint8_t*>(_data);
    if (_length < BufSize)
    {
        *hash1 = _state[0];
        *hash2 = _state[1];
        // Below 192 bytes the whole input is still in the buffer. The seeds were copied out, so
        // _state is unchanged and more updates may follow.
        shortHash(buffer, _length, hash1, hash2);
        return;
    }

    State h;
    // Ending works on a copy, which leaves the object ready for further updates or another final.
    std::memcpy(h, _state, sizeof h);

    std::size_t remainder = _remainder;
    if (remainder >= BlockSize)
    {
        // The buffer may hold one whole block before the tail.
        mix(buffer, h);
        buffer += BlockSize;
        remainder -= BlockSize;
    }
    endWithTail(buffer, remainder, h);
    *hash1 = h[0];
    *hash2 = h[1];
}
