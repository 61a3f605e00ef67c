#include "platform/officecore/TextFont.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace
{
/// Past this an em is drawn no larger: the glyph would be bigger than any canvas anyway.
constexpr double MaxEmPixels = 16384;
} // namespace

TextFont::TextFont(const std::string& path)
{
    if (FT_Init_FreeType(&_library) != 0)
        throw std::runtime_error("FreeType cannot start");
    if (FT_New_Face(_library, path.c_str(), 0, &_face) != 0 || !FT_IS_SCALABLE(_face))
    {
        if (_face)
            FT_Done_Face(_face);
        FT_Done_FreeType(_library);
        throw std::runtime_error("Cannot open the font '" + path + "'");
    }
    const double units = _face->units_per_EM;
    _ascent = _face->ascender / units;
    _descent = -_face->descender / units;
}

TextFont::~TextFont()
{
    FT_Done_Face(_face);
    FT_Done_FreeType(_library);
}

namespace
{
/// Pixels rendered around a glyph's clip and dropped: the rasteriser shades the few pixels next to where it
/// cuts an outline unlike the glyph whole (one was not enough in a test of tiles painted together).
constexpr int Margin = 4;
} // namespace

void TextFont::draw(char32_t c, double emX, double emY, int penX, int baseline, const Clip& clip,
                    const Put& put) const
{
    const int width = clip.right - clip.left;
    const int height = clip.bottom - clip.top;
    if (width <= 0 || height <= 0 || !(emX >= 1.0 / 64) || !(emY >= 1.0 / 64))
        return;
    // Rendered into the clip and a margin around it: a huge zoom never makes a bitmap much larger than the
    // canvas, and the rasteriser's edge, where it cuts the outline, lies outside the pixels kept, so that a
    // glyph cut by a tile's edge shades the pixels it keeps as the glyph whole does.
    const Clip around{ clip.left - Margin, clip.top - Margin, clip.right + Margin, clip.bottom + Margin };
    const int aroundWidth = width + 2 * Margin;
    std::vector<unsigned char> coverage(static_cast<std::size_t>(aroundWidth) * static_cast<std::size_t>(height + 2 * Margin),
                                        0);
    if (!render(c, emX, emY, penX, baseline, around, coverage))
        return;
    // Handed out with the face let go: put may draw with this font too.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (const unsigned char value = coverage[static_cast<std::size_t>(y + Margin) * aroundWidth + x + Margin])
                put(clip.left + x, clip.top + y, value);
}

bool TextFont::render(char32_t c, double emX, double emY, int penX, int baseline, const Clip& clip,
                      std::vector<unsigned char>& coverage) const
{
    const int width = clip.right - clip.left;
    const int height = clip.bottom - clip.top;
    std::lock_guard<std::mutex> lock(_mutex);
    const long sizeX = std::lround(std::min(emX, MaxEmPixels) * 64);
    const long sizeY = std::lround(std::min(emY, MaxEmPixels) * 64);
    if (sizeX != _sizeX || sizeY != _sizeY)
    {
        if (FT_Set_Char_Size(_face, sizeX, sizeY, 72, 72) != 0)
            return false;
        _sizeX = sizeX;
        _sizeY = sizeY;
    }
    if (FT_Load_Char(_face, c, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP) != 0 ||
        _face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
        return false;
    FT_Bitmap target{};
    target.rows = static_cast<unsigned>(height);
    target.width = static_cast<unsigned>(width);
    target.pitch = width;
    target.buffer = coverage.data();
    target.num_grays = 256;
    target.pixel_mode = FT_PIXEL_MODE_GRAY;
    // Outline y grows upwards from the bitmap's bottom edge.
    FT_Outline* outline = &_face->glyph->outline;
    FT_Outline_Translate(outline, static_cast<FT_Pos>(penX - clip.left) * 64,
                         static_cast<FT_Pos>(clip.bottom - baseline) * 64);
    return FT_Outline_Get_Bitmap(_library, outline, &target) == 0;
}
