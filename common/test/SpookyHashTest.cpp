/*
 * Checks the 128-bit hash against known answers and then against itself: hashing in one call, in
 * pieces of many sizes and from misaligned memory has to give the same result. Two helpers wrap
 * the one-shot and the incremental interface and return both halves as one comparable value, so a
 * test just picks a length, a piece size and seeds. SpookyHash works in 96-byte blocks and treats
 * messages below 192 bytes separately, which is why many lengths sit next to multiples of 96.
 */
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/SpookyHash.hpp"

namespace
{
/// The bytes the published test vectors hash: byte i is i + 128.
std::vector<uint8_t> testMessage(std::size_t length)
{
    std::vector<uint8_t> message(length);
    // The cast wraps: byte 127 is 255 and byte 128 is 0 again, so the pattern repeats every 256
    // bytes.
    for (std::size_t i = 0; i < length; ++i)
        message[i] = static_cast<uint8_t>(i + 128);
    return message;
}

// Holds both halves so that one comparison covers all 128 bits; the stream operator lets gtest
// print a mismatch in hex.
struct Hash
{
    uint64_t h1;
    uint64_t h2;
    bool operator==(const Hash&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Hash& hash) { return os << std::hex << hash.h1 << ':' << hash.h2; }

Hash oneShot(const void* data, std::size_t length, uint64_t seed1 = 0, uint64_t seed2 = 0)
{
    // hash128 reads the seeds from the same two variables it writes the result to, so they must be
    // filled in first.
    Hash hash{seed1, seed2};
    SpookyHash::hash128(data, length, &hash.h1, &hash.h2);
    return hash;
}

/// Feeds data in pieces of piece bytes (the last one shorter).
Hash incremental(const uint8_t* data, std::size_t length, std::size_t piece, uint64_t seed1 = 0, uint64_t seed2 = 0)
{
    SpookyHash spooky;
    spooky.init(seed1, seed2);
    // piece must be above 0, or done never advances. 193 bytes in pieces of 96 arrive as 96, 96
    // and 1; a length of 0 reaches final without a single update.
    for (std::size_t done = 0; done < length; done += piece)
        spooky.update(data + done, std::min(piece, length - done));
    Hash hash{};
    spooky.final(&hash.h1, &hash.h2);
    return hash;
}
} // namespace

TEST(SpookyHashTest, PublishedShortVectors)
{
    // The low 32 bits of the hash with seeds 0 of the first lengths of the test message.
    const uint32_t expected[] = {
        0x6bf50919, 0x70de1d26, 0xa2b37298, 0x35bc5fbf, 0x8223b279, 0x5bcb315e, 0x53fe88a1, 0xf9f1a233,
        0xee193982, 0x54f86f29, 0xc8772d36, 0x9ed60886, 0x5f23d1da, 0x1ed9f474, 0xf2ef0c89, 0x83ec01f9,
        0xf274736c, 0x7e9ac0df, 0xc7aed250, 0xb1015811, 0xe23470f5, 0x48ac20c4, 0xe2ab3cd5, 0x608f8363,
        0xd0639e68, 0xc4e8e7ab, 0x863c7c5b, 0x4ea63579, 0x99ae8622, 0x170c658b, 0x149ba493, 0x027bca7c,
    };
    const std::vector<uint8_t> message = testMessage(std::size(expected));
    // The index is the message length, so entry 0 is the hash of no bytes and entry 31 that of 31
    // bytes.
    for (std::size_t length = 0; length < std::size(expected); ++length)
        EXPECT_EQ(expected[length], static_cast<uint32_t>(oneShot(message.data(), length).h1)) << length;
}

TEST(SpookyHashTest, KnownAnswers)
{
    struct Case
    {
        std::size_t length;
        uint64_t seed;
        Hash hash;
    };
    const Case cases[] = {
        {0, 0, {0x232706fc6bf50919ULL, 0x8b72ee65b4e851c7ULL}},
        {1, 0, {0xa3bf77d970de1d26ULL, 0x7585c07813503b1bULL}},
        {191, 0, {0x57067b56e13d9e19ULL, 0x2f4af0dc8be304d6ULL}},
        {192, 0, {0x246ed6ee77e012bdULL, 0xd3aeed226839e477ULL}},
        {193, 0, {0x2cc90c582d05114cULL, 0x8d535d63e790b65cULL}},
        {300, 0, {0x5442ec1537e2b1daULL, 0x6df5ca2601f64e63ULL}},
        {1000, 0, {0xa7b4843f78852c1bULL, 0x6644df49ececbd74ULL}},
        {0, 0x3fffffdd, {0x2f683729d648b08bULL, 0x93eff326244ab092ULL}},
        {192, 0x3fffffdd, {0xe31a8042b9c2e12cULL, 0x85302672f0aff6ceULL}},
        {193, 0x3fffffdd, {0x504d3b039d7c001cULL, 0x9d1135323ce32733ULL}},
    };
    const std::vector<uint8_t> message = testMessage(1000);
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.hash, oneShot(message.data(), c.length, c.seed, c.seed)) << c.length;
        // A piece of 1000 covers the longest case, so each non-empty message goes in as a single
        // update.
        EXPECT_EQ(c.hash, incremental(message.data(), c.length, 1000, c.seed, c.seed)) << c.length;
    }
}

TEST(SpookyHashTest, IncrementalAgreesWithOneShotForEverySplit)
{
    const std::vector<uint8_t> message = testMessage(1200);
    for (const std::size_t length : {0, 1, 15, 16, 31, 32, 95, 96, 97, 191, 192, 193, 287, 288, 383, 384, 385, 1200})
    {
        // The two seeds differ so that an implementation mixing them up in one of the two
        // interfaces would show.
        const Hash whole = oneShot(message.data(), length, 11, 22);
        for (const std::size_t piece : {1, 7, 95, 96, 97, 191, 192, 200, 1200})
            EXPECT_EQ(whole, incremental(message.data(), length, piece, 11, 22)) << length << " in " << piece;
    }
}

TEST(SpookyHashTest, UnevenPiecesAndRepeatedFinal)
{
    const std::vector<uint8_t> message = testMessage(700);
    const Hash whole = oneShot(message.data(), message.size(), 5, 6);

    SpookyHash spooky;
    spooky.init(5, 6);
    std::size_t done = 0;
    // The running totals are 150, 191, 192, 382, 384, 480 and 700, so updates stop just short of,
    // and exactly on, the 192 and 384 byte marks.
    for (const std::size_t piece : {150, 41, 1, 190, 2, 96, 220})
    {
        spooky.update(message.data() + done, piece);
        done += piece;
    }
    ASSERT_EQ(message.size(), done);
    Hash first{};
    Hash second{};
    spooky.final(&first.h1, &first.h2);
    spooky.final(&second.h1, &second.h2);
    EXPECT_EQ(whole, first);
    EXPECT_EQ(whole, second);

    // final does not disturb later updates.
    spooky.update(message.data(), 10);
    Hash longer{};
    spooky.final(&longer.h1, &longer.h2);
    std::vector<uint8_t> extended = message;
    extended.insert(extended.end(), message.begin(), message.begin() + 10);
    EXPECT_EQ(oneShot(extended.data(), extended.size(), 5, 6), longer);
}

TEST(SpookyHashTest, UnalignedInput)
{
    const std::vector<uint8_t> message = testMessage(500);
    // Three spare bytes in front place the copy at an odd address, where word-sized reads are not
    // aligned.
    std::vector<uint8_t> shifted(message.size() + 3);
    std::memcpy(shifted.data() + 3, message.data(), message.size());
    for (const std::size_t length : {13, 191, 500})
    {
        EXPECT_EQ(oneShot(message.data(), length), oneShot(shifted.data() + 3, length)) << length;
        EXPECT_EQ(oneShot(message.data(), length), incremental(shifted.data() + 3, length, 97)) << length;
    }
}

TEST(SpookyHashTest, SeedsAndContentMatter)
{
    const std::vector<uint8_t> message = testMessage(400);
    // Length 0 belongs here too: without any content the seeds alone have to change the hash.
    for (const std::size_t length : {0, 100, 400})
    {
        EXPECT_NE(oneShot(message.data(), length, 0, 0), oneShot(message.data(), length, 1, 0)) << length;
        EXPECT_NE(oneShot(message.data(), length, 0, 0), oneShot(message.data(), length, 0, 1)) << length;
    }
}

TEST(SpookyHashTest, PixelRows)
{
    // Rows hashed one update each with the pixmap seeds.
    const std::size_t width = 37;
    const std::size_t height = 9;
    // Four bytes a pixel make rows of 148 bytes and an image of 1332, so row ends do not fall on
    // block ends.
    std::vector<uint8_t> pixels(width * 4 * height, 0x80);
    const auto rowHash = [&](const std::vector<uint8_t>& image)
    {
        SpookyHash spooky;
        spooky.init(0x3fffffdd, 0x3fffffdd);
        for (std::size_t row = 0; row < height; ++row)
            spooky.update(image.data() + row * width * 4, width * 4);
        uint64_t h1 = 0;
        uint64_t h2 = 0;
        spooky.final(&h1, &h2);
        return h1;
    };

    const uint64_t first = rowHash(pixels);
    EXPECT_EQ(first, rowHash(std::vector<uint8_t>(pixels)));
    // The rows lie back to back without padding, so nine updates must equal one pass over the
    // whole buffer.
    EXPECT_EQ(first, oneShot(pixels.data(), pixels.size(), 0x3fffffdd, 0x3fffffdd).h1);
    // Flips one bit in the fourth byte of the first pixel of row 5, at offset 743.
    pixels[width * 4 * 5 + 3] ^= 1;
    EXPECT_NE(first, rowHash(pixels));
}
