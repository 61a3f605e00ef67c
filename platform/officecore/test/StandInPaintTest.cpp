/*
 * Checks the pixels a document paints into buffers its caller supplies: tiles, text bitmaps and
 * slide layers. The tests load a small document through the fixture and mostly compare whole
 * buffers, so an expected change shows as inequality and a repeat as equality. Tests that need
 * other dimensions or a false buffer size call paintPartTile themselves instead of going through
 * paint. Settings made through _testing affect the tiles painted after them, so the order of
 * switching and painting matters.
 */
#include "StandInFixture.hpp"

#include <cstring>

namespace
{
constexpr int Tile = 256;
// Twips along a tile's side, so these tiles are painted at 3840 / 256 = 15 twips a pixel.
constexpr int TileTwips = 3840;

// Paints one tile whose top left corner is at x, y in twips. The canvas starts zeroed, so pixels
// the core leaves alone compare as transparent black.
std::vector<unsigned char> paint(TOKitDocument& document, const char* part, int x, int y)
{
    std::vector<unsigned char> canvas(Tile * Tile * 4, 0);
    document.paintPartTile(canvas.data(), canvas.size(), part, 0, Tile, Tile, x, y, TileTwips, TileTwips, false);
    return canvas;
}

// Takes x and y in pixels, both below Tile: (10, 10) is at byte (10 * 256 + 10) * 4 = 10280. The
// pointer holds only while the canvas lives.
const unsigned char* pixel(const std::vector<unsigned char>& canvas, int x, int y)
{
    return &canvas[(static_cast<std::size_t>(y) * Tile + x) * 4];
}
} // namespace

TEST_F(StandInTest, PaintingIsDeterministicAndFollowsContentAndCursor)
{
    std::unique_ptr<TOKitDocument> first = load("a.odt", "Hello world\nsecond line");
    std::unique_ptr<TOKitDocument> same = load("b.odt", "Hello world\nsecond line");
    std::unique_ptr<TOKitDocument> other = load("c.odt", "Hello World\nsecond line");
    const std::vector<unsigned char> tile = paint(*first, "0", 0, 0);
    EXPECT_EQ(tile, paint(*first, "0", 0, 0));
    EXPECT_EQ(tile, paint(*same, "0", 0, 0));
    EXPECT_NE(tile, paint(*other, "0", 0, 0));

    first->sendKeyInput(0, 0, StandInKeys::End); // only the cursor moves
    EXPECT_NE(tile, paint(*first, "0", 0, 0));
    // Home takes the cursor back to where it stood after loading, so the very first tile must
    // return byte for byte.
    first->sendKeyInput(0, 0, StandInKeys::Home);
    EXPECT_EQ(tile, paint(*first, "0", 0, 0));

    first->sendKeyInput(0, 0, StandInKeys::End | StandInKeys::ShiftModifier); // a selection shows
    EXPECT_NE(tile, paint(*first, "0", 0, 0));
}

// Told to leave the views' marks out, tiles show the document alone: views
// with their cursors and selections apart paint alike, and edits still show.
TEST_F(StandInTest, TilesWithoutViewMarksShowTheDocumentAlone)
{
    std::unique_ptr<TOKitDocument> document = load("a.odt", "Hello world\nsecond line");
    const std::vector<unsigned char> marked = paint(*document, "0", 0, 0);
    _testing->setViewMarksInTiles(false);
    const std::vector<unsigned char> plain = paint(*document, "0", 0, 0);
    // Nothing was edited or selected between the two tiles: the cursor alone is a mark and makes
    // the difference.
    EXPECT_NE(marked, plain);
    document->sendKeyInput(0, 0, StandInKeys::End | StandInKeys::ShiftModifier);
    EXPECT_EQ(plain, paint(*document, "0", 0, 0));
    document->addViewWithOptions("");
    document->sendKeyInput(0, 0, StandInKeys::Down);
    EXPECT_EQ(plain, paint(*document, "0", 0, 0));
    // An edit must still show, or the equal tiles above could come from painting that no longer
    // follows the document.
    type(*document, "x");
    EXPECT_NE(plain, paint(*document, "0", 0, 0));
    _testing->setViewMarksInTiles(true);
}

// Tiles meet without a seam: two tiles painted as one canvas hold what each
// holds painted alone, at zooms where glyphs cross the edge between them.
TEST_F(StandInTest, TilesPaintedTogetherEqualTilesPaintedAlone)
{
    std::unique_ptr<TOKitDocument> document =
        load("a.ods", "The quick brown fox jumps over the lazy dog, WWW MMM @@@ ### 0123456789 again and again\nqyjgp");
    // The step of 97 gives mostly fractional zooms: 1000 twips over 256 pixels is about 3.9 twips
    // a pixel, and the last pass, at 7984, about 31.2.
    for (int twips = 1000; twips <= 8000; twips += 97)
    {
        SCOPED_TRACE(twips);
        std::vector<unsigned char> both(2 * Tile * Tile * 4, 0);
        document->paintPartTile(both.data(), both.size(), "0", 0, 2 * Tile, Tile, 0, 0, 2 * twips, twips, false);
        for (const int which : { 0, 1 })
        {
            std::vector<unsigned char> alone(Tile * Tile * 4, 0);
            document->paintPartTile(alone.data(), alone.size(), "0", 0, Tile, Tile, which * twips, 0, twips, twips,
                                    false);
            int differ = 0;
            // A row of the joined canvas is 2 * 256 * 4 = 2048 bytes long, and the second tile's
            // half begins 1024 bytes into it. Differing rows are counted, so a failure prints one
            // number instead of two whole buffers.
            for (int y = 0; y < Tile; ++y)
                differ += std::memcmp(&alone[static_cast<std::size_t>(y) * Tile * 4],
                                      &both[(static_cast<std::size_t>(y) * 2 * Tile + which * Tile) * 4], Tile * 4) != 0;
            EXPECT_EQ(0, differ) << "rows that differ in tile " << which;
        }
    }
}

TEST_F(StandInTest, PagesAreOpaqueWithTransparencyAroundThemInEitherByteOrder)
{
    std::unique_ptr<TOKitDocument> document = load("a.odt", "x");
    _testing->setTileMode(TOKIT_TILEMODE_RGBA);
    EXPECT_EQ(document->tileMode(), TOKIT_TILEMODE_RGBA);
    // a page is 12240 twips wide: this tile holds its right edge and what lies beyond
    const std::vector<unsigned char> rgba = paint(*document, "0", 12240 - TileTwips / 2, 0);
    // The tile starts at 12240 - 1920 = 10320 twips, so the page ends at pixel 128: pixel 10 lies
    // on the page, pixel 255 beyond it.
    const unsigned char* page = pixel(rgba, 10, 10);
    EXPECT_EQ(std::vector<unsigned char>(page, page + 4), (std::vector<unsigned char>{ 255, 255, 255, 255 }));
    const unsigned char* outside = pixel(rgba, Tile - 1, 0);
    EXPECT_EQ(std::vector<unsigned char>(outside, outside + 4), (std::vector<unsigned char>{ 0, 0, 0, 0 }));
    for (std::size_t i = 0; i < rgba.size(); i += 4) // premultiplied: no colour above its alpha
        ASSERT_TRUE(rgba[i] <= rgba[i + 3] && rgba[i + 1] <= rgba[i + 3] && rgba[i + 2] <= rgba[i + 3]);

    // the cursor is blue; BGRA swaps it into the first byte
    const std::vector<unsigned char> cursorRgba = paint(*document, "0", 1440, 1440);
    _testing->setTileMode(TOKIT_TILEMODE_BGRA);
    const std::vector<unsigned char> cursorBgra = paint(*document, "0", 1440, 1440);
    // The tile begins at 1440 twips both ways, where the cursor of the freshly loaded text stands,
    // so column 0 a few rows down lies on it.
    const unsigned char* blue = pixel(cursorRgba, 0, 5);
    EXPECT_EQ(std::vector<unsigned char>(blue, blue + 4), (std::vector<unsigned char>{ 0, 0, 255, 255 }));
    const unsigned char* swapped = pixel(cursorBgra, 0, 5);
    EXPECT_EQ(std::vector<unsigned char>(swapped, swapped + 4), (std::vector<unsigned char>{ 255, 0, 0, 255 }));
}

TEST_F(StandInTest, PartsPaintTheirOwnContent)
{
    std::unique_ptr<TOKitDocument> document = load("a.odp", "slide one\n\f\nslide two");
    EXPECT_NE(paint(*document, "0", 0, 0), paint(*document, "1", 0, 0));
    EXPECT_EQ(document->getPartIndex("1", 0), 1);
    // The form feed made two slides, parts 0 and 1, so 2 is the first index out of range.
    EXPECT_EQ(document->getPartIndex("2", 0), -1);
    // a part that does not exist leaves the canvas untouched
    EXPECT_EQ(paint(*document, "7", 0, 0), std::vector<unsigned char>(Tile * Tile * 4, 0));
}

TEST_F(StandInTest, PaintingNeverWritesPastTheGivenBuffer)
{
    std::unique_ptr<TOKitDocument> document = load("a.odt", "x");
    std::vector<unsigned char> canvas(Tile * Tile * 4 + 16, 7);
    // The stated size is one byte short of the 262144 the tile needs. Nothing at all may be
    // painted then, not even the part that would fit; the filler of 7 shows a write inside the
    // tile as well as past it.
    document->paintPartTile(canvas.data(), Tile * Tile * 4 - 1, "0", 0, Tile, Tile, 0, 0, TileTwips, TileTwips, true);
    EXPECT_EQ(canvas, std::vector<unsigned char>(Tile * Tile * 4 + 16, 7));
}

TEST_F(StandInTest, TextBitmapsHaveTheRequestedSize)
{
    std::unique_ptr<TOKitDocument> document = load("a.odt", "x");
    const TOKitBitmap bitmap = document->renderTextBitmap("Carlito", "DRAFT\nline", 204, 204, 0);
    EXPECT_EQ(bitmap.width, 204);
    EXPECT_EQ(bitmap.height, 204);
    ASSERT_EQ(bitmap.pixels.size(), 204u * 204u * 4u);
    // A buffer of the right size left at zero would pass the checks above; a byte of 255 shows
    // that something was drawn.
    EXPECT_NE(std::count(bitmap.pixels.begin(), bitmap.pixels.end(), 255), 0);
    EXPECT_TRUE(document->renderSearchResultBitmap("").pixels.empty());
}

TEST_F(StandInTest, SlidesRenderLayerByLayer)
{
    std::unique_ptr<TOKitDocument> document = load("a.odp", "one\n\f\ntwo");
    unsigned width = 0, height = 0;
    EXPECT_FALSE(document->beginSlideRendering("h", 5, 320, 240, true, true, width, height));
    ASSERT_TRUE(document->beginSlideRendering("h", 1, 320, 240, true, true, width, height));
    EXPECT_EQ(width, 320u);
    std::vector<unsigned char> buffer(std::size_t(width) * height * 4, 0);
    bool isBitmap = false;
    std::string json;
    // The result tells whether the slide is finished: false comes with a layer and its description
    // in json, true when no layer is left. A caller repeats the call until it gets true.
    EXPECT_FALSE(document->renderSlideLayer(buffer.data(), buffer.size(), 1.0, isBitmap, json));
    EXPECT_TRUE(isBitmap);
    EXPECT_NE(json.find("%IMAGECHECKSUM%"), std::string::npos);
    EXPECT_TRUE(document->renderSlideLayer(buffer.data(), buffer.size(), 1.0, isBitmap, json));
    EXPECT_FALSE(isBitmap);
    document->endSlideRendering();
}
