/*
 * Checks how a Watermark renders, caches and blends its text, with FakeCore in the place of the
 * real renderer. The tests build a Watermark from fake.core(), or from an empty Core in one case,
 * and compare pixmaps, canvas bytes or the count of renderings with expected values. Settings such
 * as fail and forcedWidth have to be in place before the call that renders. A pixel is four bytes,
 * three premultiplied colours and then alpha.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/ThreadPool.hpp"
#include "common/test/LogCapture.hpp"
#include "kit/Watermark.hpp"

namespace
{
using Pixel = std::array<unsigned char, 4>;

// Stands in for the core's document: draws a black opaque bar across the
// middle row of the requested size (or of a forced size) and counts calls.
struct FakeCore
{
    // Atomic because pool threads can render at the same time. It rises before the fail check, so
    // a failed rendering counts too.
    std::atomic<int> renders = 0;
    int documentType = 0;
    int forcedWidth = 0;
    int forcedHeight = 0;
    bool fail = false;
    std::string lastText;
    std::string lastFont;
    // Runs inside each rendering, as the core would call back into the kit.
    std::function<void()> during;

    // Both callbacks capture this, so the FakeCore has to outlive the Watermark built from them.
    // The tests therefore declare the fake before the watermark: locals are destroyed in reverse
    // order.
    Watermark::Core core()
    {
        return {[this](const std::string& font, const std::string& text, int& width, int& height) {
                    ++renders;
                    lastFont = font;
                    lastText = text;
                    if (during)
                        during();
                    if (fail)
                        return std::vector<unsigned char>{};
                    // Zero leaves the requested size alone; a nonzero width switches both values
                    // on, so forcedHeight has to be set with it.
                    if (forcedWidth)
                    {
                        width = forcedWidth;
                        height = forcedHeight;
                    }
                    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 4, 0);
                    // For 100 x 100 this marks row 50, columns 20 to 79. Only alpha is written:
                    // the colour bytes stay 0, which makes the bar black.
                    for (int x = width / 5; x < width - width / 5; ++x)
                        pixels[(static_cast<std::size_t>(height / 2) * width + x) * 4 + 3] = 255;
                    return pixels;
                },
                [this] { return documentType; }};
    }
};

Pixel pixelOf(const Watermark::Pixmap& p, int x, int y)
{
    const unsigned char* b = &p._pixels[(static_cast<std::size_t>(y) * p._width + x) * 4];
    return {b[0], b[1], b[2], b[3]};
}

Watermark::Pixmap solid(int w, int h, Pixel p)
{
    Watermark::Pixmap pixmap{std::vector<unsigned char>(static_cast<std::size_t>(w) * h * 4), w, h};
    for (std::size_t i = 0; i < pixmap._pixels.size(); ++i)
        pixmap._pixels[i] = p[i % 4];
    return pixmap;
}
} // namespace

TEST(Watermark, TextIsTurnedByFortyFiveDegreesOverAWhiteHalo)
{
    FakeCore fake;
    Watermark watermark(fake.core(), "Draft", 1.0);
    const Watermark::Pixmap* p = watermark.getPixmap(100, 100);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->_width, 100);
    ASSERT_EQ(p->_height, 100);
    EXPECT_EQ(fake.lastFont, "Carlito");

    // The horizontal bar through row 50 lands on the anti-diagonal x + y = 100 or 101.
    int ink = 0;
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x)
        {
            const Pixel px = pixelOf(*p, x, y);
            if (px == Pixel{0, 0, 0, 255})
            {
                ++ink;
                EXPECT_TRUE(x + y == 100 || x + y == 101) << x << "," << y;
            }
            // The halo is premultiplied white: colour bytes equal alpha.
            if (px[3] != 255 || px[0] != 0)
            {
                EXPECT_TRUE(px[0] == px[3] && px[1] == px[3] && px[2] == px[3]) << x << "," << y;
            }
        }
    // Without ink the position check in the loop would never run, so this keeps an empty pixmap
    // from passing.
    EXPECT_GT(ink, 40);
    // Beside the line the halo shows; far from it nothing.
    EXPECT_GT(pixelOf(*p, 51, 52)[3], 0);
    // x + y is 10 here, some 90 short of the text line, whereas the pixel checked before has 103,
    // two past it.
    EXPECT_EQ(pixelOf(*p, 5, 5), (Pixel{0, 0, 0, 0}));
}

TEST(Watermark, OpacityScalesEveryByte)
{
    FakeCore fake;
    Watermark full(fake.core(), "Draft", 1.0);
    Watermark half(fake.core(), "Draft", 0.5);
    const Watermark::Pixmap* a = full.getPixmap(60, 40);
    const Watermark::Pixmap* b = half.getPixmap(60, 40);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->_pixels.size(), b->_pixels.size());
    // The product is cut, not rounded: 255 * 0.5 = 127.5 becomes 127.
    for (std::size_t i = 0; i < a->_pixels.size(); ++i)
        ASSERT_EQ(b->_pixels[i], static_cast<unsigned char>(a->_pixels[i] * 0.5)) << i;
}

TEST(Watermark, OpacityOutsideZeroToOneIsLimited)
{
    FakeCore fake;
    Watermark full(fake.core(), "Draft", 1.0);
    const Watermark::Pixmap* expectedFull = full.getPixmap(60, 40);
    ASSERT_TRUE(expectedFull);
    // The second value tells whether the result equals that of opacity 1.0. Finite values above 1
    // do; infinities, NaN and negative values give a pixmap of zeros rather than null.
    const std::pair<double, bool> cases[] = {
        { 1.01, true }, { 2.0, true }, { HUGE_VAL, false }, { -HUGE_VAL, false }, { std::nan(""), false },
        { -1.0, false },
    };
    for (const auto& [opacity, asFull] : cases)
    {
        Watermark watermark(fake.core(), "Draft", opacity);
        const Watermark::Pixmap* pixmap = watermark.getPixmap(60, 40);
        ASSERT_TRUE(pixmap) << opacity;
        if (asFull)
            EXPECT_EQ(pixmap->_pixels, expectedFull->_pixels) << opacity;
        else
            EXPECT_TRUE(std::all_of(pixmap->_pixels.begin(), pixmap->_pixels.end(),
                                    [](unsigned char byte) { return byte == 0; }))
                << opacity;
    }
}

TEST(Watermark, CachedPerSizeAndRenderedOnce)
{
    FakeCore fake;
    Watermark watermark(fake.core(), "Draft", 0.2);
    const Watermark::Pixmap* first = watermark.getPixmap(204, 204);
    EXPECT_EQ(watermark.getPixmap(204, 204), first);
    EXPECT_EQ(fake.renders, 1);
    // Width alone is not the key: 204 x 100 shares it with the first pixmap and still needs its
    // own rendering.
    EXPECT_NE(watermark.getPixmap(204, 100), first);
    EXPECT_EQ(fake.renders, 2);
}

TEST(Watermark, PoolThreadsAskingAtOnceShareOneRendering)
{
    FakeCore fake;
    Watermark watermark(fake.core(), "Draft", 0.2);
    ThreadPool pool(8);
    std::vector<const Watermark::Pixmap*> got(32, nullptr);
    // i % 2 gives widths 80 and 81, so 32 requests cover two sizes and may cause two renderings
    // only. Each task writes just its own slot of got.
    for (int i = 0; i < 32; ++i)
        pool.pushWork([&, i] { got[i] = watermark.getPixmap(80 + i % 2, 80); });
    pool.run();
    EXPECT_EQ(fake.renders, 2);
    EXPECT_EQ(std::set<const Watermark::Pixmap*>(got.begin(), got.end()).size(), 2u);
}

TEST(Watermark, ACachedSizeIsServedWhileTheCoreRendersAnother)
{
    FakeCore fake;
    Watermark watermark(fake.core(), "Draft", 0.2);
    const Watermark::Pixmap* cached = watermark.getPixmap(40, 40);
    ASSERT_NE(cached, nullptr);
    const Watermark::Pixmap* duringRender = nullptr;
    // Set after the first rendering, so it runs only within the one for 60 x 60. It calls back on
    // the rendering thread: a getPixmap that held a non-recursive lock across the core call would
    // block itself here.
    fake.during = [&] { duringRender = watermark.getPixmap(40, 40); };
    EXPECT_NE(watermark.getPixmap(60, 60), nullptr);
    EXPECT_EQ(duringRender, cached);
    EXPECT_EQ(fake.renders, 2);
}

TEST(Watermark, BackslashNStartsANewLine)
{
    FakeCore fake;
    // In the C++ literal the doubled backslash is one character, so the text holds a backslash and
    // an n. That pair becomes a line feed, while the backslash before x is kept.
    Watermark watermark(fake.core(), "Confidential\\nDraft\\x", 0.2);
    EXPECT_EQ(watermark.getText(), "Confidential\nDraft\\x");
    watermark.getPixmap(10, 10);
    EXPECT_EQ(fake.lastText, "Confidential\nDraft\\x");
}

TEST(Watermark, NoDocumentOrFailedRenderingDrawsNothing)
{
    // Has to exist before the watermarks, because the first message is expected right after
    // construction.
    LogCapture capture("error");
    Watermark inert(Watermark::Core{}, "Draft", 0.5);
    EXPECT_TRUE(capture.contains(
        "Watermark rendering requested without a valid document. Watermarking will be disabled."));
    EXPECT_EQ(inert.getPixmap(10, 10), nullptr);
    std::vector<unsigned char> canvas(16 * 16 * 4, 255);
    const auto before = canvas;
    inert.blendIntoTile(canvas.data(), 0, 0, 16, 16, 16, 16);
    EXPECT_EQ(canvas, before);
    // Also a pixmap from elsewhere: every blend of an inert watermark draws nothing.
    for (const bool blendAll : {false, true})
        inert.alphaBlend(solid(4, 4, {10, 20, 30, 128}), 0, 0, canvas.data(), 16, 16, blendAll, true);
    EXPECT_EQ(canvas, before);

    FakeCore fake;
    fake.fail = true;
    Watermark failing(fake.core(), "Draft", 0.5);
    EXPECT_EQ(failing.getPixmap(10, 10), nullptr);
    EXPECT_TRUE(capture.contains("Watermark: rendering failed."));
    fake.fail = false;
    EXPECT_NE(failing.getPixmap(10, 10), nullptr); // a failure is not cached
    EXPECT_EQ(fake.renders, 2);
}

TEST(Watermark, BlendRules)
{
    // Premultiplied: colour 64 is already scaled by its alpha, so blending adds it without
    // multiplying again.
    const Pixel mark{64, 64, 64, 128};
    // With document type 0 and no flag, an opaque pixel is blended and a transparent one stays.
    // Type 1 and blendAll blend the transparent one too. For type 0, blendTransparent reaches the
    // fully transparent pixel, with reduced alpha, but not the semi-transparent one.
    struct Case
    {
        const char* name;
        Pixel destination;
        int documentType;
        bool blendAll, blendTransparent;
        Pixel expected;
    } cases[] = {
        // 100 * (1 - 128/255) + 64 = 113.8
        {"opaque page pixel", {100, 100, 100, 255}, 0, false, false, {113, 113, 113, 255}},
        {"transparent page pixel stays", {0, 0, 0, 0}, 0, false, false, {0, 0, 0, 0}},
        {"semi-transparent page pixel stays", {50, 50, 50, 128}, 0, false, true, {50, 50, 50, 128}},
        // Spreadsheet: f = 128/255 -> alpha 128.
        {"spreadsheet blends transparent", {0, 0, 0, 0}, 1, false, false, {64, 64, 64, 128}},
        // 50 * (1 - a) + 64 = 88.9; f = a * (1 - a) + a -> alpha 191
        {"spreadsheet blends semi-transparent", {50, 50, 50, 128}, 1, false, true, {88, 88, 88, 191}},
        {"blend all", {0, 0, 0, 0}, 0, true, false, {64, 64, 64, 128}},
        // f = 128/255 * 0.125 -> 255 * f = 16
        {"transparent on request, faint", {0, 0, 0, 0}, 0, false, true, {64, 64, 64, 16}},
        {"colour limited to 255", {250, 250, 250, 255}, 0, false, false, {188, 188, 188, 255}},
    };
    for (const auto& c : cases)
    {
        FakeCore fake;
        fake.documentType = c.documentType;
        Watermark watermark(fake.core(), "Draft", 1.0);
        std::vector<unsigned char> d(c.destination.begin(), c.destination.end());
        watermark.alphaBlend(solid(1, 1, mark), 0, 0, d.data(), 1, 1, c.blendAll, c.blendTransparent);
        EXPECT_EQ((Pixel{d[0], d[1], d[2], d[3]}), c.expected) << c.name;
    }

    FakeCore fake;
    Watermark watermark(fake.core(), "Draft", 1.0);
    std::vector<unsigned char> d{250, 250, 250, 255};
    // With alpha 0 the destination keeps its full share: 250 + 255 = 505, which has to be limited
    // to 255 rather than wrap to 249.
    watermark.alphaBlend(solid(1, 1, {255, 255, 255, 0}), 0, 0, d.data(), 1, 1, false, false);
    EXPECT_EQ((Pixel{d[0], d[1], d[2], d[3]}), (Pixel{255, 255, 255, 255}));
}

TEST(Watermark, TileGetsAnEightyPercentWatermarkCentred)
{
    FakeCore fake;
    Watermark watermark(fake.core(), "Draft", 1.0);
    // Two 256 x 256 tiles side by side; the watermark goes into the second.
    const int cw = 512, ch = 256;
    const Pixel page{10, 20, 30, 255};
    std::vector<unsigned char> canvas;
    for (int i = 0; i < cw * ch; ++i)
        canvas.insert(canvas.end(), page.begin(), page.end());

    // 80 percent of 256 is 204.8, cut to 204, and the margin is (256 - 204) / 2 = 26.
    watermark.blendIntoTile(canvas.data(), 256, 0, cw, ch, 256, 256);
    // Asking for 204 x 204 afterwards adds no rendering, which shows that blendIntoTile had used
    // this very size.
    const Watermark::Pixmap* p = watermark.getPixmap(204, 204);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(fake.renders, 1);

    // The bounds start inverted, so the first changed pixel sets all four. If nothing changed, the
    // maximum stays at -1 and the last comparison of the two columns fails.
    int changedMinX = cw, changedMinY = ch, changedMaxX = -1, changedMaxY = -1;
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x)
        {
            const unsigned char* b = &canvas[(static_cast<std::size_t>(y) * cw + x) * 4];
            if (Pixel{b[0], b[1], b[2], b[3]} != page)
            {
                changedMinX = std::min(changedMinX, x);
                changedMinY = std::min(changedMinY, y);
                changedMaxX = std::max(changedMaxX, x);
                changedMaxY = std::max(changedMaxY, y);
            }
        }
    // Drawn at offset 26, 26 within the tile and no further than 204 pixels.
    EXPECT_GE(changedMinX, 256 + 26);
    EXPECT_GE(changedMinY, 26);
    // Columns 282 to 485 may change, so the first tile and the margins keep the page colour.
    EXPECT_LT(changedMaxX, 256 + 26 + 204);
    EXPECT_LT(changedMaxY, 26 + 204);
    EXPECT_GT(changedMaxX, changedMinX);
    // The centre of the tile is on the turned text.
    const unsigned char* centre = &canvas[(static_cast<std::size_t>(128) * cw + 256 + 128) * 4];
    // Less the offset of 26, tile pixel 128, 128 is pixel 102, 102 of the pixmap, and 102 + 102 =
    // 204 puts it on the anti-diagonal. Its full alpha replaces the page colour.
    EXPECT_EQ((Pixel{centre[0], centre[1], centre[2], centre[3]}), (Pixel{0, 0, 0, 255}));
}

TEST(Watermark, SmallerImageFromTheCoreIsNeverReadBeyondItsSize)
{
    FakeCore fake;
    fake.forcedWidth = 50;
    fake.forcedHeight = 30;
    Watermark watermark(fake.core(), "Draft", 1.0);
    const Watermark::Pixmap* p = watermark.getPixmap(204, 204);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->_width, 50);
    EXPECT_EQ(p->_height, 30);
    EXPECT_EQ(p->_pixels.size(), 50u * 30 * 4);

    // Blending it touches at most its own 50 x 30 pixels from the offset on.
    std::vector<unsigned char> canvas(256 * 256 * 4, 255);
    watermark.blendIntoTile(canvas.data(), 0, 0, 256, 256, 256, 256);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x)
            if (x < 26 || y < 26 || x >= 26 + 50 || y >= 26 + 30)
            {
                ASSERT_EQ(canvas[(static_cast<std::size_t>(y) * 256 + x) * 4 + 3], 255) << x << "," << y;
            }

    // A pixmap larger than the destination is clipped at its right and bottom edges.
    std::vector<unsigned char> small(20 * 10 * 4, 255);
    // Only 20 - 5 = 15 columns and 10 - 5 = 5 rows of the 50 x 30 pixels fit.
    watermark.alphaBlend(*p, 5, 5, small.data(), 20, 10, true, false);
    watermark.alphaBlend(*p, 20, 0, small.data(), 20, 10, true, false); // entirely outside: nothing
}
