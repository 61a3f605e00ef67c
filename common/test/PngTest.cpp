/*
 * Encodes painted pixel buffers with Png::encodeSubBufferToPNG and reads the result back with
 * libpng, so that the expectations are about what a viewer gets and not about compressed bytes.
 * Painted colours are premultiplied by alpha and come out divided again, with the byte order
 * chosen by the tile mode. Other tests cover cutting a part out of a larger buffer, appending to
 * existing output, refused sizes, the file's header and end, and the trace line.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/Png.hpp"
#include "common/test/LogCapture.hpp"
#include "common/test/PngDecode.hpp"

namespace
{
using Decoded = DecodedPng;

// The pointer form allows decoding from the middle of a buffer, behind bytes that were there
// before the image.
Decoded decode(const char* data, std::size_t size) { return decodePng(data, size); }
Decoded decode(const std::vector<char>& png) { return decodePng(png.data(), png.size()); }

using Pixel = std::array<unsigned char, 4>;

Pixel pixelAt(const Decoded& d, unsigned x, unsigned y)
{
    // Rows follow each other without padding, 4 bytes a pixel: in an image 4 wide, pixel (2, 1)
    // starts at (1 * 4 + 2) * 4 = 24. The place must lie inside the image, as nothing is checked.
    const unsigned char* p = d.rgba.data() + (y * d.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Encodes a single painted pixel and returns what a reader sees.
Pixel roundTrip(Pixel painted, int mode)
{
    std::vector<char> out;
    // EXPECT and not ASSERT, because an ASSERT returns without a value and so works only in void
    // functions.
    EXPECT_TRUE(Png::encodeSubBufferToPNG(painted.data(), 0, 0, 1, 1, 1, 1, out, mode));
    const Decoded d = decode(out);
    EXPECT_TRUE(d.ok);
    // Without a decoded image there are no bytes to index, so a zero pixel stands in after the
    // failure is recorded.
    return d.ok ? pixelAt(d, 0, 0) : Pixel{};
}
} // namespace

TEST(Png, PixelRulesForBothTileModes)
{
    // The division is (colour * 255 + alpha / 2) / alpha in whole numbers, cut off at 255. For 100
    // with alpha 50 that is (25500 + 25) / 50 = 510, hence 255. Alpha itself stays as painted.
    struct Case
    {
        Pixel painted;
        int mode;
        Pixel expected;
    } cases[] = {
        // Opaque: unchanged in mode 0, first and third bytes exchanged in mode 1.
        {{10, 20, 30, 255}, TOKIT_TILEMODE_RGBA, {10, 20, 30, 255}},
        {{10, 20, 30, 255}, TOKIT_TILEMODE_BGRA, {30, 20, 10, 255}},
        // Fully transparent: four zero bytes whatever the colour bytes were.
        {{200, 100, 50, 0}, TOKIT_TILEMODE_RGBA, {0, 0, 0, 0}},
        {{200, 100, 50, 0}, TOKIT_TILEMODE_BGRA, {0, 0, 0, 0}},
        // Half alpha: (64 * 255 + 64) / 128 = 128; (10 * 255 + 64) / 128 = 20.
        {{64, 10, 0, 128}, TOKIT_TILEMODE_RGBA, {128, 20, 0, 128}},
        {{64, 10, 0, 128}, TOKIT_TILEMODE_BGRA, {0, 20, 128, 128}},
        // Rounding with alpha 3: (1 * 255 + 1) / 3 = 85, (2 * 255 + 1) / 3 = 170.
        {{1, 2, 3, 3}, TOKIT_TILEMODE_RGBA, {85, 170, 255, 3}},
        // A colour above its alpha is no valid premultiplied value; it saturates.
        {{100, 0, 0, 50}, TOKIT_TILEMODE_RGBA, {255, 0, 0, 50}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roundTrip(c.painted, c.mode), c.expected)
            << int(c.painted[0]) << "," << int(c.painted[1]) << "," << int(c.painted[2]) << ","
            << int(c.painted[3]) << " mode " << c.mode;
}

TEST(Png, OtherModesWriteBytesAsPainted)
{
    // With a mode that is neither of the two, colours are not divided by alpha and no bytes change
    // places: 64 at half alpha stays 64.
    EXPECT_EQ(roundTrip({64, 10, 0, 128}, 7), (Pixel{64, 10, 0, 128}));
}

TEST(Png, SubRectangleOfALargerBufferAndPaintedBufferUntouched)
{
    // 8 x 6 buffer of opaque pixels whose colour encodes their place.
    const int bw = 8, bh = 6;
    std::vector<unsigned char> buffer(bw * bh * 4);
    for (int y = 0; y < bh; ++y)
        for (int x = 0; x < bw; ++x)
        {
            unsigned char* p = &buffer[(y * bw + x) * 4];
            p[0] = static_cast<unsigned char>(x);
            p[1] = static_cast<unsigned char>(y);
            p[2] = 77;
            p[3] = 255;
        }
    // The painted buffer belongs to the caller, and the exchange of bytes must not be done in
    // place.
    const std::vector<unsigned char> original = buffer;

    // Two bytes are already there: the encoder appends its image and must keep them, so decoding
    // starts at offset 2.
    std::vector<char> out{'x', 'y'};
    // Starts at column 3, row 2 and takes 4 x 3 pixels, that is columns 3 to 6 and rows 2 to 4.
    ASSERT_TRUE(Png::encodeSubBufferToPNG(buffer.data(), 3, 2, 4, 3, bw, bh, out, TOKIT_TILEMODE_BGRA));
    EXPECT_EQ(buffer, original);
    ASSERT_EQ(out[0], 'x');
    ASSERT_EQ(out[1], 'y');

    const Decoded d = decode(out.data() + 2, out.size() - 2);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.width, 4u);
    ASSERT_EQ(d.height, 3u);
    // The exchange puts 77 first and the column third: the top left pixel, painted {3, 2, 77,
    // 255}, reads {77, 2, 3, 255}.
    for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 4; ++x)
            EXPECT_EQ(pixelAt(d, x, y), (Pixel{77, static_cast<unsigned char>(y + 2), static_cast<unsigned char>(x + 3), 255}))
                << x << "," << y;
}

TEST(Png, RefusalsAndFailuresLeaveOutputUntouched)
{
    std::vector<unsigned char> buffer(4 * 4 * 4, 255);
    struct Case
    {
        int width, height, bufferWidth, bufferHeight;
    } cases[] = {
        {5, 4, 4, 4}, // wider than the buffer
        {4, 5, 4, 4}, // higher than the buffer
        {0, 4, 4, 4}, // libpng refuses an empty image
        {4, 0, 4, 4},
    };
    for (const auto& c : cases)
    {
        // Filled beforehand, so that clearing the output or leaving half an image in it would
        // show.
        std::vector<char> out{'k', 'e', 'e', 'p'};
        EXPECT_FALSE(Png::encodeSubBufferToPNG(buffer.data(), 0, 0, c.width, c.height, c.bufferWidth,
                                               c.bufferHeight, out, TOKIT_TILEMODE_RGBA))
            << c.width << "x" << c.height;
        EXPECT_EQ(out, (std::vector<char>{'k', 'e', 'e', 'p'})) << c.width << "x" << c.height;
    }
}

TEST(Png, ImageIsACompletePngFile)
{
    std::vector<unsigned char> buffer(256 * 256 * 4, 0);
    std::vector<char> out;
    ASSERT_TRUE(Png::encodeSubBufferToPNG(buffer.data(), 0, 0, 256, 256, 256, 256, out, TOKIT_TILEMODE_RGBA));
    const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 8 bytes of signature and 12 for the smallest chunk (length, type and CRC of 4 each); this
    // also makes the reads from the end below valid.
    ASSERT_GT(out.size(), 8u + 12u);
    EXPECT_EQ(std::memcmp(out.data(), signature, 8), 0);
    // The last chunk is IEND: length 0, type, CRC.
    EXPECT_EQ(std::string(out.end() - 8, out.end() - 4), "IEND");
    // Colour type 6 (RGBA), bit depth 8, no interlacing.
    EXPECT_EQ(out[8 + 8 + 8], 8);
    // The first chunk's data begins at byte 16, behind signature, length and type. Width and
    // height take 8 more, so depth is byte 24, colour type 25 and interlacing 28.
    EXPECT_EQ(out[8 + 8 + 9], 6);
    EXPECT_EQ(out[8 + 8 + 12], 0);
}

TEST(Png, TraceStatisticsLine)
{
    LogCapture capture("trace");
    Pixel p{1, 2, 3, 255};
    std::vector<char> out;
    ASSERT_TRUE(Png::encodeSubBufferToPNG(p.data(), 0, 0, 1, 1, 1, 1, out, TOKIT_TILEMODE_RGBA));
    EXPECT_TRUE(capture.contains("PNG compression took "));
    // One pixel is 4 bytes of input. The time and the average vary from run to run, so only the
    // fixed parts of the line are compared.
    EXPECT_TRUE(capture.contains(" (" + std::to_string(out.size()) + " bytes from 4). Average after "));
    EXPECT_TRUE(capture.contains("% compression."));
}
