#include <gtest/gtest.h>

#include <algorithm>

#include "kit/RenderBuffers.hpp"

// A reused canvas is handed out zero-filled again, in place when it is big
// enough; release gives everything back.
TEST(RenderBuffers, CanvasIsReusedZeroedAndReleased)
{
    RenderBuffers buffers;
    unsigned char* first = buffers.canvas(4096);
    std::fill(first, first + 4096, 0xAB);
    buffers.output().assign(100, 'x');

    unsigned char* second = buffers.canvas(1024);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(std::all_of(second, second + 1024, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(buffers.output().empty());
    EXPECT_GE(buffers.output().capacity(), 100u);

    unsigned char* grown = buffers.canvas(1 << 20);
    EXPECT_TRUE(std::all_of(grown, grown + (1 << 20), [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(buffers.canvasCapacity(), std::size_t(1) << 20);

    buffers.release();
    EXPECT_EQ(buffers.canvasCapacity(), 0u);
    EXPECT_EQ(buffers.output().capacity(), 0u);
}
