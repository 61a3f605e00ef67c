/*
 * Checks when Buffer consumes bytes by advancing its start and when it moves the rest to the front
 * of its storage, by comparing getBlock with the address noted before the erases. It also checks
 * when emptying gives the storage back. The contents follow a repeating pattern, so byteAt tells
 * which original byte should now be at a given place.
 */
#include "net/Buffer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace
{
/// A buffer holding count bytes 0, 1, 2, ... (mod 251).
Buffer filled(std::size_t count)
{
    std::string bytes(count, '\0');
    // 251 is prime, so data shifted by a power of two cannot match the pattern by accident.
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>(i % 251);
    Buffer buffer;
    buffer.append(bytes);
    return buffer;
}

char byteAt(std::size_t position)
{
    return static_cast<char>(position % 251);
}
} // namespace

// An empty buffer yields a null block even when it keeps its storage, as small ones do in
// EmptyingReleasesOnlyLargeStorage.
TEST(BufferTest, EmptyBufferHasNoBlock)
{
    Buffer buffer;
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(nullptr, buffer.getBlock());
    buffer.append("ab");
    buffer.eraseFirst(2);
    EXPECT_EQ(nullptr, buffer.getBlock());
}

TEST(BufferTest, LargeBufferErasesLazilyThenCompacts)
{
    Buffer buffer = filled(20000);
    const char* storage = buffer.getBlock();
    buffer.eraseFirst(100);
    EXPECT_EQ(19900u, buffer.size());
    EXPECT_EQ(storage + 100, buffer.getBlock()); // nothing moved
    EXPECT_EQ(byteAt(100), buffer[0]);

    buffer.eraseFirst(19500); // 400 remain: still lazy
    EXPECT_EQ(400u, buffer.size());
    EXPECT_EQ(storage + 19600, buffer.getBlock());

    buffer.eraseFirst(100); // fewer than 513 before the erase: compacts
    EXPECT_EQ(300u, buffer.size());
    EXPECT_EQ(storage, buffer.getBlock());
    // 100 + 19500 + 100 bytes are gone, so the front is original byte 19700.
    EXPECT_EQ(byteAt(19700), buffer[0]);
    EXPECT_EQ(byteAt(19999), buffer[299]);
}

// At 10000 bytes even a one-byte erase moves the other 9999.
TEST(BufferTest, SmallBufferAlwaysCompacts)
{
    Buffer buffer = filled(10000);
    const char* storage = buffer.getBlock();
    buffer.eraseFirst(1);
    EXPECT_EQ(storage, buffer.getBlock());
    EXPECT_EQ(byteAt(1), buffer[0]);
    EXPECT_EQ(9999u, buffer.size());
}

TEST(BufferTest, ConsumedPrefixBeyondOneMegabyteIsMovedAway)
{
    Buffer buffer = filled(3 << 20);
    const char* storage = buffer.getBlock();
    buffer.eraseFirst(1 << 20); // offset 1,048,576 is past the lazy limit
    EXPECT_EQ(storage + (1 << 20), buffer.getBlock());
    // The offset is judged as it stands before the erase: the first erase began at 0 and stayed
    // lazy, this one begins at 1,048,576 and moves the data.
    buffer.eraseFirst(10);
    EXPECT_EQ(storage, buffer.getBlock());
    EXPECT_EQ(byteAt((1 << 20) + 10), buffer[0]);
    EXPECT_EQ((2u << 20) - 10, buffer.size());
}

TEST(BufferTest, EmptyingReleasesOnlyLargeStorage)
{
    struct Case
    {
        std::size_t reserved;
        bool released;
    } cases[] = {{40000, true}, {32768, false}, {100, false}};
    for (const auto& c : cases)
    {
        for (bool viaClear : {false, true})
        {
            Buffer buffer = filled(c.reserved);
            ASSERT_GE(buffer.capacity(), c.reserved);
            const auto capacity = buffer.capacity();
            if (viaClear)
                buffer.clear();
            else
                buffer.eraseFirst(c.reserved + 5); // more than the size
            EXPECT_TRUE(buffer.empty());
            // The allocation may exceed the bytes stored, so the actual capacity decides too.
            if (c.released || capacity > 32768)
                EXPECT_EQ(0u, buffer.capacity()) << c.reserved;
            else
                EXPECT_EQ(capacity, buffer.capacity()) << c.reserved;
        }
    }
}
