#pragma once
// SpookyHash V2: a fast non-cryptographic 128-bit hash, used to recognise
// repeated content (pixel buffers, inserted and pasted data). Not for security.
// One object per hashing thread; the one-shot forms are stateless.

#include <cstddef>
#include <cstdint>

class SpookyHash
{
public:
    static constexpr std::size_t NumVars = 12;            // State words.
    static constexpr std::size_t BlockSize = NumVars * 8; // 96 bytes mixed at a time.
    static constexpr std::size_t BufSize = 2 * BlockSize; // Shorter inputs take the short form.

    /// One-shot hash of length bytes. hash1 and hash2 hold the seeds on entry
    /// and the two halves of the hash on return.
    static void hash128(const void* message, std::size_t length, uint64_t* hash1, uint64_t* hash2);

    /// The short form for inputs under 192 bytes; same convention as hash128.
    static void shortHash(const void* message, std::size_t length, uint64_t* hash1, uint64_t* hash2);

    /// Starts an incremental hash.
    void init(uint64_t seed1, uint64_t seed2);

    /// Appends bytes; any split of the input gives the same result.
    void update(const void* message, std::size_t length);

    /// The hash of everything fed so far; may be called again with the same result.
    void final(uint64_t* hash1, uint64_t* hash2);

private:
    uint64_t _data[2 * NumVars] = {}; // Bytes fed but not yet mixed.
    uint64_t _state[NumVars] = {};    // Words 0 and 1 hold the seeds until 192 bytes arrived.
    std::size_t _length = 0;          // Bytes fed in total.
    uint8_t _remainder = 0;           // Bytes waiting in _data.
};
