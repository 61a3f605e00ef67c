#pragma once
// Deterministic painting of stand-in documents: white pages with a soft
// shadow, text as 5 x 7 glyph patterns derived from each character, the
// painting view's selection and cursor. Pixels are premultiplied RGBA or
// BGRA; areas outside the pages stay fully transparent.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/TOKit.hpp"

class TextModel;

/// What one view adds to the painting.
struct PaintView
{
    int viewId = 0;
    int part = 0;
    std::size_t cursor = 0;
    std::size_t selectionFrom = 0;
    std::size_t selectionTo = 0;
    bool showCursor = true;
};

namespace Painter
{
/// Paints the document area (x, y, width, height in twips) into a canvas of
/// canvasWidth x canvasHeight pixels. Text documents paint their stacked pages
/// and ignore part; other types paint that part.
void paintArea(const TextModel& model, const PaintView& view, int part, int mode, TOKitTileMode tileMode,
               unsigned char* canvas, int canvasWidth, int canvasHeight, std::int64_t x, std::int64_t y,
               std::int64_t width, std::int64_t height);

/// Grey text on transparency, its lines ('\n') scaled to fill the bitmap.
TOKitBitmap paintText(std::string_view text, int width, int height);

/// A window of the core: a pattern that depends on the window and the area.
void paintWindow(unsigned windowId, unsigned char* buffer, int x, int y, int width, int height);

/// The glyph of a character: bit (row * 5 + column) of a 5 x 7 grid; 0 for blanks.
std::uint64_t glyphBits(char32_t c);
} // namespace Painter
