/*
 * Checks the tile encoder from single rows up to whole images: how a row is packed, how two rows
 * are diffed, and how the generator chooses between a keyframe ('Z') and a delta ('D') for a
 * place. Small cases are compared byte by byte with hand-written examples. Larger ones are
 * replayed with DeltaDecoder, and the resulting pixels are compared with the painted canvas. A
 * delta describes changes to the image before it at the same place, so the client picture has to
 * be carried from step to step and no output may be skipped. Further tests cover the limits of the
 * image cache, encoding on several threads, and a comparison with a plain search for moved rows.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/ThreadPool.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/Delta.hpp"
#include "kit/test/DeltaDecoder.hpp"

namespace
{
using Bytes = std::vector<unsigned char>;
using Pixel = std::array<unsigned char, 4>;
constexpr Pixel P{1, 2, 3, 0xFF};      // as R, G, B, A
constexpr Pixel PBgra{3, 2, 1, 0xFF};  // the same pixel painted in mode 1

// Copies the bytes as they lie in memory, so the value compares equal to a pixel read from a
// painted buffer whatever the byte order of the machine.
uint32_t pack(Pixel p)
{
    uint32_t v;
    std::memcpy(&v, p.data(), 4);
    return v;
}

// A painted buffer of 4-byte pixels.
struct Canvas
{
    int width;
    int height;
    Bytes pixels;

    // Starts with all bytes zero, which is transparent black.
    Canvas(int w, int h)
        : width(w)
        , height(h)
        , pixels(static_cast<std::size_t>(w) * h * 4, 0)
    {
    }

    // There is no range check: an x at or beyond the width lands in a later row. The pointer is
    // good until the canvas is assigned anew.
    unsigned char* at(int x, int y) { return &pixels[(static_cast<std::size_t>(y) * width + x) * 4]; }
    void set(int x, int y, Pixel p) { std::memcpy(at(x, y), p.data(), 4); }
    void set(int x, int y, uint32_t v) { std::memcpy(at(x, y), &v, 4); }

    // Glyph-like strokes on white: long runs with a few dark pixels.
    static Canvas textLike(int w, int h, unsigned seed)
    {
        Canvas c(w, h);
        std::mt19937 rng(seed);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
            {
                // Ink falls only in rows 4 to 12 of each band of 16, on about one pixel in five.
                // The generator is drawn from in those rows alone, so the picture depends on
                // nothing but the size and the seed.
                const bool ink = (y % 16) > 3 && (y % 16) < 13 && rng() % 5 == 0;
                c.set(x, y, ink ? Pixel{20, 20, 40, 255} : Pixel{255, 255, 255, 255});
            }
        return c;
    }

    static Canvas noise(int w, int h, unsigned seed)
    {
        Canvas c(w, h);
        std::mt19937 rng(seed);
        // Takes the low 8 bits of one draw per byte. Neighbouring pixels hardly ever repeat, which
        // is the hard case for run masks and row matching.
        for (auto& byte : c.pixels)
            byte = static_cast<unsigned char>(rng());
        return c;
    }

    // Every row different from every other row.
    static Canvas distinctRows(int w, int h)
    {
        // The row number is stored in one byte, so rows differ up to a height of 256; row 256
        // would equal row 0.
        Canvas c(w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                c.set(x, y, Pixel{static_cast<unsigned char>(y), static_cast<unsigned char>(x), 9, 255});
        return c;
    }
};

// Varies the position alone. The 256 x 256 in the key is fixed even where tests encode smaller
// images, because the generator takes the image size separately.
TileLocation place(int left, int top = 0) { return TileLocation(left, top, 3840, 3840, "0", 1000, 0, 256, 256); }

struct Span
{
    int row, first, count;
    bool operator==(const Span&) const = default;
};

// The 'd' commands of one diffRowTo call.
std::vector<Span> spansOf(const std::vector<char>& commands)
{
    // A command is 'd', row, first column and count, followed by count pixels of 4 bytes. With a
    // count of 3 the next command therefore starts 16 bytes further on.
    std::vector<Span> spans;
    for (std::size_t pos = 0; pos + 4 <= commands.size();)
    {
        EXPECT_EQ(commands[pos], 'd');
        // The casts are needed where char is signed: a count of 254 would otherwise read as -2 and
        // send the loop backwards.
        Span s{static_cast<unsigned char>(commands[pos + 1]), static_cast<unsigned char>(commands[pos + 2]),
               static_cast<unsigned char>(commands[pos + 3])};
        spans.push_back(s);
        pos += 4 + 4 * s.count;
    }
    return spans;
}

Bytes packRow(const std::vector<uint32_t>& pixels, int mode)
{
    // packForNetwork() writes through a bare pointer, so the buffer must first have room for the
    // worst case: 34 bytes of count and mask, plus each pixel stored. It is then cut to the
    // returned length.
    DeltaGenerator::DeltaBitmapRow row(pixels.data(), static_cast<int>(pixels.size()));
    Bytes out(34 + 4 * pixels.size());
    out.resize(row.packForNetwork(out.data(), mode));
    return out;
}
} // namespace

TEST(DeltaRow, PackedRowExampleInBothModes)
{
    LogCapture capture("trace");
    // Traced by hand: the pixel before the row counts as 0, so pixels 0 and 1 are repeats, pixel 2
    // is stored and pixel 3 repeats it. Bits 0, 1 and 3 give the mask 0x0B, with a count of 1 and
    // a total of 2 + 32 + 4 = 38 bytes.
    Bytes expected{0x01, 0x00, 0x0B};
    expected.resize(34, 0);
    expected.insert(expected.end(), {0x01, 0x02, 0x03, 0xFF});

    EXPECT_EQ(packRow({0, 0, pack(P), pack(P)}, TOKIT_TILEMODE_RGBA), expected);
    // A pixel painted in the other channel order gives the same bytes, so a client needs no
    // knowledge of the mode.
    EXPECT_EQ(packRow({0, 0, pack(PBgra), pack(PBgra)}, TOKIT_TILEMODE_BGRA), expected);
    EXPECT_TRUE(capture.contains("packed row of size 38 bytes "));
    EXPECT_TRUE(capture.contains("01 00 0B 00 00 00 00 00  00 "));
}

TEST(DeltaRow, SolidAndTransparentRowsOfFullWidth)
{
    // 256 pixels use all 32 mask bytes, and one stored pixel is enough for the whole row.
    const Bytes solid = packRow(std::vector<uint32_t>(256, pack({9, 8, 7, 255})), TOKIT_TILEMODE_RGBA);
    ASSERT_EQ(solid.size(), 2u + 32 + 4);
    EXPECT_EQ(solid[0], 1);
    EXPECT_EQ(solid[1], 0);
    EXPECT_EQ(solid[2], 0xFE); // pixel 0 stored, 1 to 255 repeat
    for (int i = 3; i < 34; ++i)
        EXPECT_EQ(solid[i], 0xFF) << i;
    EXPECT_EQ((Bytes{solid.begin() + 34, solid.end()}), (Bytes{9, 8, 7, 255}));

    // Even pixel 0 equals the implied 0 before the row, so all mask bits are set and no pixel
    // follows the 34 bytes.
    const Bytes clear = packRow(std::vector<uint32_t>(256, 0), TOKIT_TILEMODE_RGBA);
    ASSERT_EQ(clear.size(), 34u);
    EXPECT_EQ(clear[0], 0);
    EXPECT_EQ(clear[1], 0);
    for (int i = 2; i < 34; ++i)
        EXPECT_EQ(clear[i], 0xFF) << i;
}

TEST(DeltaRow, EqualityFollowsPixels)
{
    // Packed, this row stores just 5, 7 and 0. The leading 0 repeats the implied pixel before the
    // row, and the others repeat their left neighbour.
    const std::vector<uint32_t> a{0, 5, 5, 7, 7, 7, 0, 0};
    std::vector<uint32_t> b = a;
    EXPECT_EQ(DeltaGenerator::DeltaBitmapRow(a.data(), 8), DeltaGenerator::DeltaBitmapRow(b.data(), 8));
    b[7] = 7; // same stored pixels, different mask
    EXPECT_FALSE(DeltaGenerator::DeltaBitmapRow(a.data(), 8) == DeltaGenerator::DeltaBitmapRow(b.data(), 8));
    b = a;
    b[3] = 8; // same mask, different stored pixel
    EXPECT_FALSE(DeltaGenerator::DeltaBitmapRow(a.data(), 8) == DeltaGenerator::DeltaBitmapRow(b.data(), 8));
}

TEST(DeltaRow, DiffRowExample)
{
    const std::vector<uint32_t> before(8, 0);
    std::vector<uint32_t> after(8, 0);
    // One changed pixel at column 5 makes a span of three, which reaches exactly to the end of the
    // 8-pixel row.
    after[5] = pack(P);
    DeltaGenerator::DeltaBitmapRow oldRow(before.data(), 8), newRow(after.data(), 8);
    std::vector<char> out;
    oldRow.diffRowTo(newRow, 8, 7, out, TOKIT_TILEMODE_RGBA);

    // 'd', row 7, column 5, count 3, then the changed pixel. The two unchanged pixels that fill up
    // the span follow as 8 zero bytes. The row number is whatever the caller passes in.
    std::vector<char> expected{0x64, 0x07, 0x05, 0x03, 0x01, 0x02, 0x03, static_cast<char>(0xFF)};
    expected.resize(expected.size() + 8, 0);
    EXPECT_EQ(out, expected);
}

TEST(DeltaRow, SpansTakeAtLeastThreeAndAtMost254Pixels)
{
    struct Case
    {
        const char* name;
        int width;
        std::vector<int> changed; // columns that differ; all when empty
        // A span starts at a changed column and takes in at least three pixels unless the row ends
        // first. Changes at 2 and 4 therefore fit one span, while 2 and 6 need two. The limit of
        // 254 splits a full row of 256 into 254 and 2.
        std::vector<Span> spans;
    } cases[] = {
        {"one pixel with two following", 16, {4}, {{3, 4, 3}}},
        {"last pixel of the row", 16, {15}, {{3, 15, 1}}},
        {"one before the end", 16, {14}, {{3, 14, 2}}},
        {"close changes share a span", 16, {2, 4}, {{3, 2, 3}}},
        {"changes four apart", 16, {2, 6}, {{3, 2, 3}, {3, 6, 3}}},
        {"a run that goes on", 16, {2, 3, 4, 5, 6}, {{3, 2, 5}}},
        {"whole row of 256", 256, {}, {{3, 0, 254}, {3, 254, 2}}},
    };
    for (const auto& c : cases)
    {
        std::vector<uint32_t> before(c.width), after(c.width);
        // The column goes into the red byte so that no pixel repeats its left neighbour. A change
        // touches only green, so just the listed columns differ between the two rows.
        for (int x = 0; x < c.width; ++x)
            before[x] = after[x] = pack({static_cast<unsigned char>(x), 1, 1, 255});
        for (int x = 0; x < c.width; ++x)
            if (c.changed.empty() || std::find(c.changed.begin(), c.changed.end(), x) != c.changed.end())
                after[x] = pack({static_cast<unsigned char>(x), 99, 1, 255});
        DeltaGenerator::DeltaBitmapRow oldRow(before.data(), c.width), newRow(after.data(), c.width);
        std::vector<char> out;
        oldRow.diffRowTo(newRow, c.width, 3, out, TOKIT_TILEMODE_RGBA);
        EXPECT_EQ(spansOf(out), c.spans) << c.name;
    }
}

TEST(DeltaRow, SpanPixelsAreSentAsRGBA)
{
    const std::vector<uint32_t> before(4, 0);
    // All four pixels differ from the empty row, so they form a single span of 4 header bytes and
    // 16 pixel bytes.
    const std::vector<uint32_t> after(4, pack(PBgra));
    DeltaGenerator::DeltaBitmapRow oldRow(before.data(), 4), newRow(after.data(), 4);
    std::vector<char> out;
    oldRow.diffRowTo(newRow, 4, 0, out, TOKIT_TILEMODE_BGRA);
    ASSERT_EQ(out.size(), 4u + 16);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Bytes(out.begin() + 4 + 4 * i, out.begin() + 8 + 4 * i), (Bytes{1, 2, 3, 0xFF})) << i;
}

TEST(DeltaGenerator, ScrollByOneRowExample)
{
    const Canvas before = Canvas::distinctRows(256, 256);
    Canvas after(256, 256);
    // Rows 0 to 254 of the new image are rows 1 to 255 of the old one, as after scrolling by a
    // row.
    std::memcpy(after.pixels.data(), before.pixels.data() + 256 * 4, 255 * 256 * 4);
    for (int x = 0; x < 256; ++x)
        after.set(x, 255, Pixel{1, 200, static_cast<unsigned char>(x), 255}); // matches no earlier row

    const DeltaGenerator::DeltaData prev(1, before.pixels.data(), 0, 0, 256, 256, place(0), 256, 256);
    const DeltaGenerator::DeltaData cur(2, after.pixels.data(), 0, 0, 256, 256, place(0), 256, 256);
    std::vector<char> delta;
    ASSERT_TRUE(DeltaGenerator::makeDelta(prev, cur, delta, TOKIT_TILEMODE_RGBA));

    std::vector<unsigned char> commands;
    ASSERT_EQ(delta[0], 'D');
    ASSERT_TRUE(DeltaDecoder::decompress(delta.data() + 1, delta.size() - 1, commands));
    // The first copy takes 254 rows from row 1 to row 0. Source row 255, the last of the image, is
    // not added to a running copy and gets a command of its own. Row 255 matches nothing, so its
    // pixels are sent, starting with a span of 254.
    const Bytes head{'c', 254, 1, 0, 'c', 1, 255, 254, 'd', 255, 0, 254};
    ASSERT_GT(commands.size(), head.size());
    EXPECT_EQ(Bytes(commands.begin(), commands.begin() + head.size()), head);
    // Then the rest of row 255 and the end.
    const std::size_t second = head.size() + 254 * 4;
    // 12 bytes of head, 254 * 4 pixel bytes, a second span with its last 2 pixels, and the end
    // mark: 1041 bytes.
    ASSERT_EQ(commands.size(), second + 4 + 2 * 4 + 1);
    EXPECT_EQ(Bytes(commands.begin() + second, commands.begin() + second + 4), (Bytes{'d', 255, 254, 2}));
    EXPECT_EQ(commands.back(), 't');

    // The decoder starts from the picture the client already has, here the old image, and the
    // delta must turn it into the new one.
    DeltaDecoder::Image image = DeltaDecoder::expected(before.pixels.data(), 0, 0, 256, 256, 256, 0);
    ASSERT_TRUE(DeltaDecoder::applyDelta(delta, 256, 256, image));
    EXPECT_EQ(image, DeltaDecoder::expected(after.pixels.data(), 0, 0, 256, 256, 256, 0));
}

TEST(DeltaGenerator, MisSizedPreviousImageGivesNoDelta)
{
    // Calling makeDelta() directly shows the refusal and its log message. Below, the generator has
    // to get past the same mismatch at one place.
    LogCapture capture("error");
    const Canvas a(8, 8), b(16, 16);
    const DeltaGenerator::DeltaData prev(1, a.pixels.data(), 0, 0, 8, 8, place(0), 8, 8);
    const DeltaGenerator::DeltaData cur(2, b.pixels.data(), 0, 0, 16, 16, place(0), 16, 16);
    std::vector<char> out;
    EXPECT_FALSE(DeltaGenerator::makeDelta(prev, cur, out, 0));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(capture.contains("mis-sized delta: 8x8 vs 16x16"));

    // Through the generator: the new size goes as a keyframe and replaces the old image.
    DeltaGenerator generator;
    std::vector<char> first, second, third;
    generator.compressOrDelta(a.pixels.data(), 0, 0, 8, 8, 8, 8, place(0), first, 1, false, 0);
    generator.compressOrDelta(b.pixels.data(), 0, 0, 16, 16, 16, 16, place(0), second, 2, false, 0);
    generator.compressOrDelta(b.pixels.data(), 0, 0, 16, 16, 16, 16, place(0), third, 3, false, 0);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0], 'Z');
    // The 16 x 16 image must have replaced the 8 x 8 one: repeating it finds an equal predecessor
    // and sends the bare letter.
    EXPECT_EQ(third, std::vector<char>{'D'});
}

// A tile's life at one place, in both tile modes, decoded as a client would.
TEST(DeltaGenerator, KeyframeThenDeltasDecodeToThePaintedPixels)
{
    // The same bytes are painted in both modes; only their channel order is read differently, so
    // the expected pixels swap red and blue in the second pass.
    for (int mode : {TOKIT_TILEMODE_RGBA, TOKIT_TILEMODE_BGRA})
    {
        // The tile sits at (256, 0) of a wider canvas, as in a combined request.
        const int bw = 768, bh = 256, tx = 256, ty = 0, w = 256, h = 256;
        Canvas canvas = Canvas::textLike(bw, bh, 7);
        DeltaGenerator generator;
        generator.setSessionCount(1);
        // What a client would hold for this tile. It outlives the steps because each delta is
        // applied to the result of the one before.
        DeltaDecoder::Image client;
        TileWireId wid = 10;

        const auto send = [&](bool force, char kind, const char* step) {
            // The blob must be appended behind bytes already in the buffer, and the returned size
            // counts those three bytes too. The ASSERTs below leave just this lambda, not the
            // test.
            std::vector<char> out{'h', 'd', 'r'};
            const std::size_t size = generator.compressOrDelta(canvas.pixels.data(), tx, ty, w, h, bw, bh,
                                                               place(3840), out, ++wid, force, mode);
            ASSERT_EQ(size, out.size()) << step;
            ASSERT_GT(out.size(), 3u) << step;
            const std::vector<char> blob(out.begin() + 3, out.end());
            EXPECT_EQ(blob[0], kind) << step << " mode " << mode;
            ASSERT_TRUE(DeltaDecoder::decode(blob, w, h, client)) << step << " mode " << mode;
            EXPECT_EQ(client, DeltaDecoder::expected(canvas.pixels.data(), tx, ty, w, h, bw, mode))
                << step << " mode " << mode;
            if (std::string(step) == "unchanged")
            {
                EXPECT_EQ(blob, std::vector<char>{'D'});
            }
        };

        send(false, 'Z', "first");
        send(false, 'D', "unchanged");

        canvas.set(tx + 100, 50, Pixel{255, 0, 0, 255});
        canvas.set(tx + 101, 50, Pixel{255, 0, 0, 128});
        send(false, 'D', "small edit");

        // Scroll the content up by one row; a new bottom row appears.
        for (int y = 0; y + 1 < bh; ++y)
            std::memmove(canvas.at(0, y), canvas.at(0, y + 1), bw * 4);
        // The rows above were moved from the top down, so each source row was read before being
        // overwritten. The fresh row has no counterpart in the old image.
        for (int x = 0; x < bw; ++x)
            canvas.set(x, bh - 1, Pixel{0, 0, static_cast<unsigned char>(x), 255});
        send(false, 'D', "scroll up");

        // And down by one row.
        for (int y = bh - 1; y > 0; --y)
            std::memmove(canvas.at(0, y), canvas.at(0, y - 1), bw * 4);
        // Moving from the bottom up keeps source rows intact. Row 0 stays as it was, so rows 0 and
        // 1 are now equal.
        send(false, 'D', "scroll down");

        // Nothing was painted since the last step, so without force this would be a bare 'D'.
        send(true, 'Z', "forced keyframe");
        canvas = Canvas::noise(bw, bh, 3);
        // Even with all content replaced, a known place of the same size gets a delta and not a
        // keyframe.
        send(false, 'D', "everything new");
    }
}

// Images share the rows they have in common with the one before; a long mix
// of edits, moved rows and new content at one place must still decode right.
TEST(DeltaGenerator, ManyEditsAtOnePlaceDecodeToThePaintedPixels)
{
    const int w = 64, h = 64;
    Canvas canvas = Canvas::textLike(w, h, 5);
    DeltaGenerator generator;
    generator.setSessionCount(1);
    DeltaDecoder::Image client;
    // A fixed seed makes a failing step number reproducible on the next run.
    std::mt19937 rng(99);
    for (TileWireId wid = 1; wid <= 300; ++wid)
    {
        switch (rng() % 4)
        {
            case 0: // a few pixels
                canvas.set(static_cast<int>(rng() % w), static_cast<int>(rng() % h), static_cast<uint32_t>(rng()));
                break;
            case 1: // scroll by some rows
            {
                const int by = 1 + static_cast<int>(rng() % 5);
                // The source and target ranges overlap, which memmove allows. The rows freed at
                // the bottom are then filled with random pixels.
                std::memmove(canvas.at(0, 0), canvas.at(0, by), static_cast<std::size_t>(w) * (h - by) * 4);
                for (int y = h - by; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        canvas.set(x, y, static_cast<uint32_t>(rng()));
                break;
            }
            case 2: // two rows swap places
            {
                // The range of row 0 merely gives the scratch buffer the size of one row; its
                // content is overwritten two lines further on.
                std::vector<unsigned char> row(canvas.at(0, 0), canvas.at(0, 1));
                const int a = static_cast<int>(rng() % h), b = static_cast<int>(rng() % h);
                std::memcpy(row.data(), canvas.at(0, a), row.size());
                // Both draws may pick the same row. memmove accepts identical ranges, where memcpy
                // would be undefined.
                std::memmove(canvas.at(0, a), canvas.at(0, b), row.size());
                std::memcpy(canvas.at(0, b), row.data(), row.size());
                break;
            }
            default: // mostly new content
                // In seven of eight draws nothing is painted, so this branch also covers the
                // unchanged image.
                if (rng() % 8 == 0)
                    canvas = Canvas::noise(w, h, static_cast<unsigned>(rng()));
        }
        std::vector<char> out;
        ASSERT_GT(generator.compressOrDelta(canvas.pixels.data(), 0, 0, w, h, w, h, place(0), out, wid, false, 0),
                  0u);
        // Stops at the first failure, because a wrong client picture would make all later deltas
        // fail as well.
        ASSERT_TRUE(DeltaDecoder::decode(out, w, h, client)) << "step " << wid;
        ASSERT_EQ(client, DeltaDecoder::expected(canvas.pixels.data(), 0, 0, w, h, w, 0)) << "step " << wid;
    }
}

TEST(DeltaGenerator, SmallTilesAndTransparency)
{
    struct Case
    {
        // The smallest supported tile, the narrowest at full height, the widest with one row, and
        // a width of 10, whose mask ends within its second byte.
        int width, height;
    } cases[] = {{2, 1}, {2, 256}, {256, 1}, {10, 6}};
    for (const auto& c : cases)
    {
        Canvas canvas = Canvas::noise(c.width, c.height, 11);
        DeltaGenerator generator;
        DeltaDecoder::Image client;
        for (int round = 0; round < 2; ++round)
        {
            std::vector<char> out;
            ASSERT_GT(generator.compressOrDelta(canvas.pixels.data(), 0, 0, c.width, c.height, c.width, c.height,
                                                place(0), out, round + 1, false, 0),
                      0u);
            ASSERT_TRUE(DeltaDecoder::decode(out, c.width, c.height, client)) << c.width << "x" << c.height;
            EXPECT_EQ(client, DeltaDecoder::expected(canvas.pixels.data(), 0, 0, c.width, c.height, c.width, 0));
            // Makes the last pixel of the last row transparent, so the second round has to deliver
            // a change at the very end of the image.
            canvas.set(c.width - 1, c.height - 1, Pixel{0, 0, 0, 0});
        }
    }
}

TEST(DeltaGenerator, RefusedSizesAreReportedAndLeaveNoEntry)
{
    LogCapture capture("trace");
    struct Case
    {
        // Odd widths are reported before the range is looked at, so -3 gets the width message.
        // Even widths outside 2 to 256 and heights outside 1 to 256 get the size message.
        int width, height;
        const char* message;
    } cases[] = {
        {7, 8, "Bad width to create deltas 7"},
        {-3, 8, "Bad width to create deltas -3"},
        {0, 8, "Bad size << 0 x 8 to create deltas "},
        {258, 8, "Bad size << 258 x 8 to create deltas "},
        {8, 0, "Bad size << 8 x 0 to create deltas "},
        {8, 257, "Bad size << 8 x 257 to create deltas "},
    };
    // Larger than any size in the table, so the refusal comes from the tile size and not from a
    // buffer that is too small.
    const Canvas canvas(300, 300);
    for (const auto& c : cases)
    {
        EXPECT_FALSE(DeltaGenerator::isSizeSupported(c.width, c.height)) << c.message;
        DeltaGenerator generator;
        // A byte already in the buffer shows that a refused call leaves the output untouched.
        std::vector<char> out{'x'};
        EXPECT_EQ(generator.compressOrDelta(canvas.pixels.data(), 0, 0, c.width, c.height, 300, 300, place(0), out,
                                            1, false, 0),
                  0u)
            << c.message;
        EXPECT_EQ(out, std::vector<char>{'x'}) << c.message;
        EXPECT_EQ(generator.getEntryCount(), 0u) << c.message;
        EXPECT_TRUE(capture.contains(c.message)) << c.message;
    }
    for (auto [w, h] : {std::pair{2, 1}, {256, 256}, {8, 100}})
        EXPECT_TRUE(DeltaGenerator::isSizeSupported(w, h)) << w << "x" << h;
}

TEST(DeltaGenerator, CacheKeepsNinetySixImagesPerSessionAndDropsTheOldest)
{
    const Canvas canvas = Canvas::textLike(16, 16, 1);
    DeltaGenerator generator;
    // Three sessions allow 3 * 96 = 288 images.
    generator.setSessionCount(3);
    const auto encode = [&](int left, TileWireId wid) {
        std::vector<char> out;
        generator.compressOrDelta(canvas.pixels.data(), 0, 0, 16, 16, 16, 16, place(left), out, wid, false, 0);
        return out.empty() ? '?' : out[0];
    };
    for (int i = 1; i <= 288; ++i)
        encode(i, i);
    {
        // The caller holds the cache lock while rebalancing. The inner scope releases it before
        // the generator is used again.
        auto lock = generator.lockCache();
        generator.rebalanceDeltas(false);
    }
    // Exactly at the limit nothing is dropped; trimming starts with the next image.
    EXPECT_EQ(generator.getEntryCount(), 288u);

    encode(289, 289);
    {
        auto lock = generator.lockCache();
        generator.rebalanceDeltas(false);
    }
    // Going over the limit cuts to three quarters of it, 288 * 3 / 4 = 216, so 289 - 216 = 73
    // images go at once.
    EXPECT_EQ(generator.getEntryCount(), 216u);
    // Wire ids 1 to 73 went; 74 on stay.
    EXPECT_EQ(encode(73, 300), 'Z');
    // The image with wire id 74 is the oldest one left. Its pixels are unchanged, so a delta
    // proves that it is still cached.
    EXPECT_EQ(encode(74, 301), 'D');
    EXPECT_EQ(encode(289, 302), 'D');

    // Changing the session count trims the cache by itself; no rebalancing call is needed before
    // the count below.
    generator.setSessionCount(0); // counts as one session: 96, cut to 72
    EXPECT_EQ(generator.getEntryCount(), 72u);

    generator.dropAllDeltas();
    EXPECT_EQ(generator.getEntryCount(), 0u);
    EXPECT_EQ(encode(289, 303), 'Z');
}

TEST(DeltaGenerator, PlacesAreKeptApart)
{
    // Every field the server keys a cached tile by keeps places apart.
    const TileLocation base(0, 0, 3840, 3840, "0", 1000, 0, 256, 256);
    const TileLocation others[] = {
        TileLocation(3840, 0, 3840, 3840, "0", 1000, 0, 256, 256),
        TileLocation(0, 3840, 3840, 3840, "0", 1000, 0, 256, 256),
        TileLocation(0, 0, 1920, 3840, "0", 1000, 0, 256, 256),
        TileLocation(0, 0, 3840, 7680, "0", 1000, 0, 256, 256),
        TileLocation(0, 0, 3840, 3840, "1", 1000, 0, 256, 256),
        TileLocation(0, 0, 3840, 3840, "0", 1001, 0, 256, 256),
        TileLocation(0, 0, 3840, 3840, "0", 1000, 1, 256, 256),
        TileLocation(0, 0, 3840, 3840, "0", 1000, 0, 128, 256),
        TileLocation(0, 0, 3840, 3840, "0", 1000, 0, 256, 128),
    };
    const Canvas canvas = Canvas::textLike(8, 8, 2);
    // The same pixels are encoded at both places. If the generator took the two for one place, the
    // second output would be a 'D'.
    for (const auto& other : others)
    {
        EXPECT_FALSE(base == other);
        DeltaGenerator generator;
        std::vector<char> first, second;
        generator.compressOrDelta(canvas.pixels.data(), 0, 0, 8, 8, 8, 8, base, first, 1, false, 0);
        generator.compressOrDelta(canvas.pixels.data(), 0, 0, 8, 8, 8, 8, other, second, 2, false, 0);
        ASSERT_FALSE(second.empty());
        EXPECT_EQ(second[0], 'Z') << other._left << " " << other._top << " " << other._part << " "
                                  << other._tileHeight << " " << other._width << "x" << other._height;
    }
    // Equal places must have equal hashes, or a lookup by hash would miss a cached image. The
    // reverse is not required and not checked.
    EXPECT_EQ(base.hash(), TileLocation(0, 0, 3840, 3840, "0", 1000, 0, 256, 256).hash());
    EXPECT_TRUE(base == TileLocation(0, 0, 3840, 3840, "0", 1000, 0, 256, 256));
}

TEST(DeltaGenerator, AForgottenPlaceStartsAgainWithAKeyframe)
{
    const Canvas canvas = Canvas::textLike(8, 8, 2);
    DeltaGenerator generator;
    const auto encode = [&](const TileLocation& at, TileWireId wid) {
        std::vector<char> out;
        generator.compressOrDelta(canvas.pixels.data(), 0, 0, 8, 8, 8, 8, at, out, wid, false, 0);
        return out.empty() ? '\0' : out[0];
    };
    EXPECT_EQ(encode(place(0), 1), 'Z');
    EXPECT_EQ(encode(place(3840), 2), 'Z');
    // The pixels stay the same, so a keyframe in the next call can only come from the forgotten
    // image.
    generator.forgetPlace(place(0));
    EXPECT_EQ(encode(place(0), 3), 'Z');
    EXPECT_EQ(encode(place(3840), 4), 'D'); // other places keep their images
}

TEST(DeltaGenerator, ManyTilesEncodedAtOnceOnThePool)
{
    // A 16 x 3 tile request painted into one canvas, encoded twice.
    const int cols = 16, rows = 3, size = 64;
    const int bw = cols * size, bh = rows * size;
    Canvas canvas = Canvas::textLike(bw, bh, 5);
    DeltaGenerator generator;
    // One session allows 96 images, which leaves room for all 48 tiles, so no later round loses
    // its predecessor to trimming.
    generator.setSessionCount(1);
    ThreadPool pool(8);
    std::vector<DeltaDecoder::Image> clients(cols * rows);

    for (int round = 0; round < 3; ++round)
    {
        // Sized before any work is queued: each task writes to its own element, and the outer
        // vector must not be reallocated while tasks hold references into it.
        std::vector<std::vector<char>> outputs(cols * rows);
        for (int i = 0; i < cols * rows; ++i)
            pool.pushWork([&, i] {
                // The tasks share the generator and only read the canvas, which is not painted on
                // until run() has returned. The wire ids stay unique because a round uses 48 of
                // its 100 numbers.
                generator.compressOrDelta(canvas.pixels.data(), (i % cols) * size, (i / cols) * size, size, size, bw,
                                          bh, place(i % cols, i / cols), outputs[i], round * 100 + i + 1, false, 1);
            });
        // The outputs are read straight afterwards, so run() has to finish all queued work before
        // it returns.
        pool.run();

        for (int i = 0; i < cols * rows; ++i)
        {
            ASSERT_FALSE(outputs[i].empty()) << i;
            EXPECT_EQ(outputs[i][0], round == 0 ? 'Z' : 'D') << i;
            ASSERT_TRUE(DeltaDecoder::decode(outputs[i], size, size, clients[i])) << i;
            EXPECT_EQ(clients[i],
                      DeltaDecoder::expected(canvas.pixels.data(), (i % cols) * size, (i / cols) * size, size, size,
                                             bw, 1))
                << i;
        }
        // Touches 28 pixels, so at least 20 of the 48 tiles stay unchanged in the second round.
        // The same pixels get the same colour again afterwards, which makes the third round one
        // without any change.
        for (int y = 0; y < bh; y += 7)
            canvas.set((y * 13) % bw, y, Pixel{0, 128, 0, 255});
    }
}

namespace
{
// The delta commands read plainly: every changed row searched for in the
// previous image row by row, starting where the last match left off.
Bytes plainCommands(const Canvas& before, const Canvas& after)
{
    const int w = before.width, h = before.height;
    const auto row = [w](const Canvas& c, int y) {
        return DeltaGenerator::DeltaBitmapRow(reinterpret_cast<const uint32_t*>(&c.pixels[std::size_t(y) * w * 4]), w);
    };
    std::vector<char> out;
    // Distance from a target row to the source row of the last match. Starting there lets a block
    // of moved rows continue even when equal rows exist elsewhere.
    int offset = 0;
    // Index in out of the latest copy command, or -1 before the first one.
    std::ptrdiff_t last = -1;
    for (int y = 0; y < h; ++y)
    {
        // Rows that did not move or change need no command, as the client keeps them from its
        // previous picture.
        if (row(after, y) == row(before, y))
            continue;
        int match = -1;
        // Tries all h rows once and wraps at the end: with h = 10, y = 8 and offset = 3 the search
        // starts at row 1. Among equal rows the first one met wins, so the starting point decides
        // which source is written.
        for (int j = 0; j < h && match < 0; ++j)
            if (row(before, ((y + j + offset) % h + h) % h) == row(after, y))
                match = ((y + j + offset) % h + h) % h;
        if (match < 0)
        {
            // Without a match, the row is sent as spans against the old row at the same height.
            row(before, y).diffRowTo(row(after, y), w, y, out, TOKIT_TILEMODE_RGBA);
            continue;
        }
        // A copy grows only if both source and target continue it and the source row is not the
        // last of the image. For example, count 2, source 5, target 3 grows to count 3 when row 5
        // matches old row 7, provided h is above 8.
        if (last >= 0 && match == (unsigned char)out[last + 2] + (unsigned char)out[last + 1]
            && y == (unsigned char)out[last + 3] + (unsigned char)out[last + 1]
            && (unsigned char)out[last + 2] + (unsigned char)out[last + 1] + 1 < h)
        {
            ++out[last + 1];
            continue;
        }
        last = static_cast<std::ptrdiff_t>(out.size());
        out.insert(out.end(), { 'c', 1, static_cast<char>(match), static_cast<char>(y) });
        offset = match - y;
    }
    // Equal images give no commands and no end mark, which corresponds to the bare 'D' of the
    // generator.
    if (!out.empty())
        out.push_back('t');
    return Bytes(out.begin(), out.end());
}
} // namespace

// Rows drawn from a few patterns (so that many rows are equal), moved,
// repeated and edited: the hash-indexed search picks the same source rows as
// a plain row-by-row search, so the bytes are the same.
TEST(DeltaGenerator, MovedRowsAreFoundAsAPlainSearchWould)
{
    std::mt19937 rng(11);
    const Canvas patterns = Canvas::noise(32, 6, 3);
    const auto drawRow = [&](Canvas& c, int y, int pattern) {
        std::memcpy(c.at(0, y), &patterns.pixels[std::size_t(pattern) * 32 * 4], 32 * 4);
    };
    for (int round = 0; round < 200; ++round)
    {
        const int h = 1 + static_cast<int>(rng() % 40);
        Canvas before(32, h), after(32, h);
        // With six patterns, any image of more than six rows contains duplicates, so the choice
        // among equal source rows is really put to the test.
        for (int y = 0; y < h; ++y)
            drawRow(before, y, static_cast<int>(rng() % 6));
        // Rotates the image by 0 to 3 rows. Rows that leave at the top come back at the bottom, so
        // matches can lie on either side of the target row.
        const int shift = static_cast<int>(rng() % 4);
        for (int y = 0; y < h; ++y)
            std::memcpy(after.at(0, y), before.at(0, (y + shift) % h), 32 * 4);
        // Up to three random pixels give rows that usually match no pattern and have to be sent as
        // spans, in between the copies.
        for (int edits = static_cast<int>(rng() % 4); edits > 0; --edits)
            after.set(static_cast<int>(rng() % 32), static_cast<int>(rng() % h), static_cast<uint32_t>(rng()));

        DeltaGenerator generator;
        std::vector<char> out;
        generator.compressOrDelta(before.pixels.data(), 0, 0, 32, h, 32, h, place(0), out, 1, false, 0);
        // The keyframe only serves to store the old image. The generator appends, so the buffer
        // has to be emptied before the delta.
        out.clear();
        generator.compressOrDelta(after.pixels.data(), 0, 0, 32, h, 32, h, place(0), out, 2, false, 0);
        ASSERT_EQ(out[0], 'D');
        std::vector<unsigned char> commands;
        // A bare 'D' carries no compressed data. The command list then stays empty, which is also
        // what plainCommands() returns for equal images.
        if (out.size() > 1)
        {
            ASSERT_TRUE(DeltaDecoder::decompress(out.data() + 1, out.size() - 1, commands));
        }
        // Compares bytes and not pixels: another choice among equal rows would decode to the same
        // picture but fail here.
        ASSERT_EQ(Bytes(commands.begin(), commands.end()), plainCommands(before, after)) << "round " << round;
    }
}
