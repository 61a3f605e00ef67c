// Text in the stand-in core's painting is FreeType's rendering of a real font, at the
// painted area's zoom; a missing font file is a clear error.

#include "StandInFixture.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>

#include "platform/officecore/TextFont.hpp"

namespace
{
constexpr int Margin = 1440;    // the page's margin in twips
constexpr int CellWidth = 144;  // a character's cell
constexpr int LineHeight = 288; // a line
constexpr int EmTwips = 240;    // the font's em

/// What FreeType draws of the word on a white page: pen advancing one cell a character,
/// the em's ascent and descent centred in the line, each glyph inside its cell.
std::vector<unsigned char> freeTypeWord(const std::string& word, int twipsPerPixel, int width, int height)
{
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    EXPECT_EQ(FT_Init_FreeType(&library), 0);
    EXPECT_EQ(FT_New_Face(library, TextFont::DefaultPath, 0, &face), 0);
    const double em = double(EmTwips) / twipsPerPixel;
    EXPECT_EQ(FT_Set_Char_Size(face, std::lround(em * 64), std::lround(em * 64), 72, 72), 0);
    const double ascent = double(face->ascender) / face->units_per_EM * EmTwips;
    const double descent = -double(face->descender) / face->units_per_EM * EmTwips;
    const long baselineTwips = Margin + std::lround((LineHeight - ascent - descent) / 2 + ascent);
    const int baseline = int(std::floor(double(baselineTwips) / twipsPerPixel + 0.5));
    std::vector<unsigned char> page(std::size_t(width) * height * 4, 255);
    for (std::size_t i = 0; i < word.size(); ++i)
    {
        EXPECT_EQ(FT_Load_Char(face, static_cast<unsigned char>(word[i]), FT_LOAD_NO_BITMAP | FT_LOAD_RENDER), 0);
        const FT_GlyphSlot glyph = face->glyph;
        const int cellLeft = int((Margin + i * CellWidth) / twipsPerPixel);
        const int cellRight = int((Margin + (i + 1) * CellWidth) / twipsPerPixel);
        for (unsigned row = 0; row < glyph->bitmap.rows; ++row)
            for (unsigned column = 0; column < glyph->bitmap.width; ++column)
            {
                const int x = cellLeft + glyph->bitmap_left + int(column);
                const int y = baseline - glyph->bitmap_top + int(row);
                if (x < cellLeft || x >= cellRight || y < Margin / twipsPerPixel ||
                    y >= (Margin + LineHeight) / twipsPerPixel || x >= width || y >= height)
                    continue;
                const unsigned coverage = glyph->bitmap.buffer[row * glyph->bitmap.pitch + column];
                for (int c = 0; c < 3; ++c)
                    page[(std::size_t(y) * width + x) * 4 + c] =
                        static_cast<unsigned char>((255 * (255 - coverage) + 127) / 255);
            }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return page;
}
} // namespace

TEST_F(StandInTest, AWordIsPaintedAsFreeTypeRendersItAtEachZoom)
{
    const std::string word = "Tarnwick";
    std::unique_ptr<TOKitDocument> document = load("a.odt", word);
    _testing->setTileMode(TOKIT_TILEMODE_RGBA);
    document->sendKeyInput(0, 0, StandInKeys::End); // the cursor after the word, out of its cells
    // Whole pixels a cell at these zooms: 12 and 6 twips a pixel (100 % and 200 % on a 120 dpi screen).
    for (const int twipsPerPixel : { 12, 6 })
    {
        SCOPED_TRACE(twipsPerPixel);
        const int left = Margin / twipsPerPixel;
        const int width = left + int(word.size()) * CellWidth / twipsPerPixel;
        const int height = (Margin + LineHeight) / twipsPerPixel;
        std::vector<unsigned char> painted(std::size_t(width) * height * 4, 0);
        document->paintPartTile(painted.data(), painted.size(), "0", 0, width, height, 0, 0, width * twipsPerPixel,
                                height * twipsPerPixel, false);
        const std::vector<unsigned char> expected = freeTypeWord(word, twipsPerPixel, width, height);
        std::size_t inked = 0;
        for (int y = Margin / twipsPerPixel; y < height; ++y)
            for (int x = left; x < width; ++x)
            {
                const std::size_t at = (std::size_t(y) * width + x) * 4;
                ASSERT_EQ(std::vector<unsigned char>(painted.begin() + at, painted.begin() + at + 4),
                          std::vector<unsigned char>(expected.begin() + at, expected.begin() + at + 4))
                    << "at (" << x << ", " << y << ")";
                inked += painted[at] < 128;
            }
        // Eight letters at 20 or 40 pixels an em: well over a few pixels of dark ink.
        EXPECT_GT(inked, std::size_t(word.size()) * 200 / std::size_t(twipsPerPixel));
    }
}

TEST(TextFont, APixelSinkMayDrawWithTheSameFont)
{
    TextFont font(TextFont::DefaultPath);
    const TextFont::Clip clip{ 0, 0, 24, 24 };
    int outer = 0;
    int inner = 0;
    font.draw(U'W', 20, 20, 2, 18, clip,
              [&](int, int, unsigned char)
              {
                  if (outer++ == 0)
                      font.draw(U'M', 20, 20, 2, 18, clip, [&](int, int, unsigned char) { ++inner; });
              });
    EXPECT_GT(outer, 0);
    EXPECT_GT(inner, 0);
}

TEST(TextFont, AFileThatIsNoFontIsAClearError)
{
    for (const std::string path : { "/nonexistent/font.ttf", "/proc/self/status" })
    {
        try
        {
            TextFont font(path);
            ADD_FAILURE() << path << " opened as a font";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), "Cannot open the font '" + path + "'");
        }
    }
}
