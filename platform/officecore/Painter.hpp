#pragma once
// Deterministic painting of stand-in documents: white pages with a soft
// shadow, text in a real font (TextFont) in the text model's fixed cells at
// the zoom of the painted area, the painting view's selection and cursor. Pixels are premultiplied RGBA or
// BGRA; areas outside the pages stay fully transparent.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/TOKit.hpp"

class TextFont;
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
/// The size of the text's em, in twips (12 points): its advance fills a text model cell.
constexpr int FontTwips = 240;

/// Paints the document area (x, y, width, height in twips) into a canvas of
/// canvasWidth x canvasHeight pixels. Text documents paint their stacked pages
/// and ignore part; other types paint that part.
void paintArea(const TextFont& font, const TextModel& model, const PaintView& view, int part, int mode,
               TOKitTileMode tileMode,
               unsigned char* canvas, int canvasWidth, int canvasHeight, std::int64_t x, std::int64_t y,
               std::int64_t width, std::int64_t height);

/// Grey text on transparency, its lines ('\n') scaled to fill the bitmap.
TOKitBitmap paintText(const TextFont& font, std::string_view text, int width, int height);

/// A window of the core: a pattern that depends on the window and the area.
void paintWindow(unsigned windowId, unsigned char* buffer, int x, int y, int width, int height);
} // namespace Painter
