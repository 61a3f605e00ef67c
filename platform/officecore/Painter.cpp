/*
 * Renders documents into 32-bit pixel buffers by sampling the document position at the middle of
 * each pixel. paintArea first fills the canvas with pages, selection, cursor and shadow through
 * AreaPainter, row by row, and then draws the visible lines over it with drawLines. Area converts
 * twips to pixels for the glyph cells with the same sampling rule, so both passes agree on where a
 * cell begins. paintText sends its glyphs through the same path onto a transparent bitmap, while
 * paintWindow computes a plain pattern. Nothing is kept from one call to the next.
 */
#include "platform/officecore/Painter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/officecore/TextFont.hpp"
#include "platform/officecore/TextModel.hpp"

namespace
{
// Channels in RGBA order, already multiplied by alpha; put swaps red and blue for BGRA canvases.
struct Color
{
    unsigned char r, g, b, a;
};

constexpr Color Transparent{ 0, 0, 0, 0 };
constexpr Color Shadow{ 0, 0, 0, 64 }; // black at a quarter, premultiplied
constexpr Color Page{ 255, 255, 255, 255 };
constexpr Color NotesPage{ 255, 255, 224, 255 };
constexpr Color Selection{ 173, 216, 230, 255 };
constexpr Color CursorColors[] = { { 0, 0, 255, 255 }, { 255, 0, 0, 255 }, { 0, 128, 0, 255 }, { 128, 0, 128, 255 } };
// In twips, so the shadow grows with the zoom: 60 twips are 4 pixels at 15 twips per pixel.
constexpr std::int64_t ShadowSize = 60;

void put(unsigned char* pixel, Color color, TOKitTileMode mode)
{
    pixel[0] = mode == TOKIT_TILEMODE_BGRA ? color.b : color.r;
    pixel[1] = color.g;
    pixel[2] = mode == TOKIT_TILEMODE_BGRA ? color.r : color.b;
    pixel[3] = color.a;
}

// The right and bottom edges are excluded, so touching rectangles share no point and one without
// width or height contains nothing.
bool inside(const TwipRect& rect, std::int64_t x, std::int64_t y)
{
    return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

// Rounds down where plain division rounds toward zero: -3 / 2 gives -2 here, not -1. Areas that
// start left of or above the document produce such negative values.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

/// How document twips map to canvas pixels: each pixel shows the twip at its middle.
struct Area
{
    // The painted area in twips, mapped onto the canvas size in pixels. Width and height are
    // divisors and must be positive.
    std::int64_t x, y, width, height;
    int canvasWidth, canvasHeight;

    /// The first pixel whose middle lies at or after the twip (0 ... canvas size).
    int firstColumn(std::int64_t twip) const { return first(twip - x, width, canvasWidth); }
    int firstRow(std::int64_t twip) const { return first(twip - y, height, canvasHeight); }
    /// The pixel edge nearest to the twip: glyphs sit on whole pixels, the same in every tile.
    int columnEdge(std::int64_t twip) const { return int(floorDiv(2 * (twip - x) * canvasWidth + width, 2 * width)); }
    // Adding half a pixel before the floor rounds to the nearest edge: with 1000 twips on 100
    // pixels, twip 24 gives edge 2 and twip 26 edge 3. Unlike firstRow it isn't clamped, so a
    // glyph that begins outside the canvas keeps its true position and is cut by the clip.
    int rowEdge(std::int64_t twip) const { return int(floorDiv(2 * (twip - y) * canvasHeight + height, 2 * height)); }

private:
    // Negating before and after floorDiv turns it into a rounding up. With 150 twips on 10 pixels,
    // offset 20 gives pixel 1: its middle is at 22.5, while pixel 0 has its middle at 7.5.
    static int first(std::int64_t offset, std::int64_t twips, int pixels)
    {
        // the smallest p with (2p + 1) * twips >= 2 * offset * pixels
        const std::int64_t p = -floorDiv(-(2 * offset * pixels - twips), 2 * twips);
        // Positions outside the canvas collapse to its edges, so a cell beyond them gets an empty
        // clip.
        return int(std::clamp<std::int64_t>(p, 0, pixels));
    }
};

/// Draws lines of text in cells of cellWidth x lineHeight twips from (left, top): each glyph
/// clipped to its cell, so that a cell's painting depends on its character only.
void drawLines(const TextFont& font, const std::vector<std::u32string>& lines, std::int64_t left, std::int64_t top,
               std::int64_t cellWidth, std::int64_t lineHeight, const Area& area, const TextFont::Put& put)
{
    // The em in pixels, worked out separately for each axis, so text stretches with an area whose
    // proportions differ from the canvas. At 15 twips per pixel and the model's own cell size it
    // is 240 / 15 = 16 pixels.
    const double emX = double(Painter::FontTwips) * cellWidth / TextModel::CharWidth * area.canvasWidth / area.width;
    const double emY =
        double(Painter::FontTwips) * lineHeight / TextModel::LineHeight * area.canvasHeight / area.height;
    // The em's ascent and descent centred in the line.
    const double emTwips = double(Painter::FontTwips) * lineHeight / TextModel::LineHeight;
    // Half of the spare height goes above the ascent. With a 300-twip line, a 240-twip em, ascent
    // 0.9 and descent 0.3, the text takes 288 twips, so the baseline is 6 + 216 = 222 below the
    // line's top.
    const std::int64_t baselineOffset =
        std::llround((lineHeight - (font.ascent() + font.descent()) * emTwips) / 2 + font.ascent() * emTwips);
    // Starts at the line that crosses the area's top edge; an area that begins above the text
    // gives a negative number, raised to 0.
    const std::int64_t firstLine = std::max<std::int64_t>(0, floorDiv(area.y - top, lineHeight));
    for (std::int64_t line = firstLine; line < std::int64_t(lines.size()); ++line)
    {
        const std::int64_t cellTop = top + line * lineHeight;
        if (cellTop >= area.y + area.height)
            break;
        const int rowFrom = area.firstRow(cellTop);
        const int rowTo = area.firstRow(cellTop + lineHeight);
        // Zoomed far out, a line may hold no pixel's middle, and then there is nothing to draw.
        if (rowFrom >= rowTo)
            continue;
        const std::u32string& chars = lines[std::size_t(line)];
        const std::int64_t firstColumn = std::max<std::int64_t>(0, floorDiv(area.x - left, cellWidth));
        for (std::int64_t column = firstColumn; column < std::int64_t(chars.size()); ++column)
        {
            const std::int64_t cellLeft = left + column * cellWidth;
            if (cellLeft >= area.x + area.width)
                break;
            const char32_t c = chars[std::size_t(column)];
            // Control characters, blanks and the no-break space leave no ink, so the font isn't
            // asked for them.
            if (c <= U' ' || c == 0x7F || c == 0xA0)
                continue;
            // Each cell ends at the pixel where the next one starts, so neighbours neither overlap
            // nor leave a gap, whichever tile they are painted in.
            const TextFont::Clip clip{ area.firstColumn(cellLeft), rowFrom, area.firstColumn(cellLeft + cellWidth),
                                       rowTo };
            font.draw(c, emX, emY, area.columnEdge(cellLeft), area.rowEdge(cellTop + baselineOffset), clip, put);
        }
    }
}

/// Black ink of the given coverage over an opaque premultiplied pixel.
void blendInk(unsigned char* pixel, unsigned char coverage)
{
    // Black ink only scales the channels down; adding 127 rounds the division. Coverage 128 turns
    // white (255) into 127. Alpha is left alone because the pixel is already opaque.
    for (int channel = 0; channel < 3; ++channel)
        pixel[channel] = static_cast<unsigned char>((pixel[channel] * (255 - coverage) + 127) / 255);
}

// Answers which background colour a point has for one painting. The constructor works out the
// cursor and selection rectangles once; paintArea then asks row() for each pixel row, key() to see
// whether it repeats the row above, and at() for the single pixels.
class AreaPainter
{
public:
    AreaPainter(const TextModel& model, const PaintView& view, int part, int mode)
        : _model(model)
        , _part(part)
        , _page(mode == 0 ? Page : NotesPage)
        , _cursorColor(CursorColors[static_cast<unsigned>(view.viewId) % 4])
        , _pageWidth(model.pageWidth())
    {
        const bool text = model.type() == 0;
        // Pages of a text document are painted together, so the view's marks belong in the picture
        // whatever page they are on. In other types they show only when the view is on the painted
        // part. A view part out of range adds no marks.
        if (view.part >= 0 && view.part < model.partCount() && (text || view.part == part))
        {
            if (view.showCursor)
                _cursor = model.cursorRect(view.part, view.cursor);
            _selection = model.selectionRects(view.part, view.selectionFrom, view.selectionTo);
        }
    }

    /// Glyphs go under the cursor, over the page and the selection.
    bool takesInk(std::int64_t x, std::int64_t y) const { return !inside(_cursor, x, y); }

    /// What one row of pixels at document height y crosses: its part and where that part lies.
    struct Row
    {
        std::int64_t y;
        int part;
        std::int64_t top, bottom;
        bool onPage;
    };

    // In a text document the part follows from the height. Where no page holds y, the last page
    // stands in with onPage false, so that the shadow below it can still be found.
    Row row(std::int64_t y) const
    {
        int part = _part;
        bool onPart = true;
        if (_model.type() == 0)
        {
            part = _model.partAtY(y);
            onPart = part >= 0;
            if (!onPart)
                part = _model.partCount() - 1;
        }
        const std::int64_t top = _model.partTop(part);
        const std::int64_t bottom = top + _model.partHeight(part);
        return Row{ y, part, top, bottom, onPart && y >= top && y < bottom };
    }

    /// Everything a row's colours depend on besides x: rows that share it are painted alike.
    struct RowKey
    {
        int part = -1;
        std::uint64_t facts = 0;
        bool operator==(const RowKey&) const = default;
    };

    /// The row's key; nullopt when it has too many selection rectangles to summarise.
    std::optional<RowKey> key(const Row& row) const
    {
        // Five bits hold the facts below and each selection rectangle needs one more, so 58
        // rectangles use 63 of the 64 bits.
        if (_selection.size() > 58)
            return std::nullopt;
        const std::int64_t y = row.y;
        auto within = [y](const TwipRect& rect) { return y >= rect.y && y < rect.y + rect.height; };
        // Each bit is one of the comparisons with y that at() and shadowAt() make. A new
        // comparison there needs a bit here, or rows that differ would be copied from each other.
        std::uint64_t facts = std::uint64_t(row.onPage) | std::uint64_t(y >= row.top + ShadowSize) << 1 |
                              std::uint64_t(y < row.bottom + ShadowSize) << 2 | std::uint64_t(y >= row.bottom) << 3 |
                              std::uint64_t(within(_cursor)) << 4;
        for (std::size_t i = 0; i < _selection.size(); ++i)
            facts |= std::uint64_t(within(_selection[i])) << (5 + i);
        return RowKey{ row.part, facts };
    }

    // The order of the tests is the stacking order: the cursor covers the selection, which covers
    // the page.
    Color at(const Row& row, std::int64_t x) const
    {
        if (!row.onPage || x < 0 || x >= _pageWidth)
            return shadowAt(x, row);
        if (inside(_cursor, x, row.y))
            return _cursorColor;
        for (const TwipRect& rect : _selection)
            if (inside(rect, x, row.y))
                return Selection;
        return _page;
    }

private:
    // The shadow lies below and right of a part's page.
    Color shadowAt(std::int64_t x, const Row& row) const
    {
        // A negative part remains only when the document has no parts, so there is no page to cast
        // a shadow.
        if (row.part < 0)
            return Transparent;
        const std::int64_t y = row.y;
        // Both strips begin ShadowSize in from the page's corner, as if the page were shifted down
        // and right; they meet in the bottom right corner.
        const bool right = x >= _pageWidth && x < _pageWidth + ShadowSize && y >= row.top + ShadowSize &&
                           y < row.bottom + ShadowSize;
        const bool below = y >= row.bottom && y < row.bottom + ShadowSize && x >= ShadowSize && x < _pageWidth + ShadowSize;
        return right || below ? Shadow : Transparent;
    }

    // Held by reference, so the model must outlive the painter and stay unchanged while it is in
    // use.
    const TextModel& _model;
    int _part;
    Color _page;
    Color _cursorColor;
    std::int64_t _pageWidth;
    TwipRect _cursor;
    std::vector<TwipRect> _selection;
};
} // namespace

namespace Painter
{
void paintArea(const TextFont& font, const TextModel& model, const PaintView& view, int part, int mode,
               TOKitTileMode tileMode, unsigned char* canvas, int canvasWidth, int canvasHeight, std::int64_t x,
               std::int64_t y, std::int64_t width, std::int64_t height)
{
    // Besides unusable buffers this refuses zero sizes, which the sampling below would divide by.
    // The canvas is left untouched.
    if (canvas == nullptr || canvasWidth <= 0 || canvasHeight <= 0 || width <= 0 || height <= 0)
        return;
    // Text documents ignore part, so it is checked for the other types only.
    if (model.type() != 0 && (part < 0 || part >= model.partCount()))
        return;
    const AreaPainter painter(model, view, part, mode);
    // sample the middle of each pixel
    auto twipX = [&](int px) { return x + ((2 * std::int64_t(px) + 1) * width) / (2 * std::int64_t(canvasWidth)); };
    // With 3840 twips on 256 pixels, a pixel covers 15 twips: pixel 0 samples twip 7 and pixel 1
    // twip 22.
    auto twipY = [&](int py) { return y + ((2 * std::int64_t(py) + 1) * height) / (2 * std::int64_t(canvasHeight)); };
    // The part and page edges are looked up once a row, the twips of each column once.
    std::vector<std::int64_t> columns(static_cast<std::size_t>(canvasWidth));
    for (int px = 0; px < canvasWidth; ++px)
        columns[std::size_t(px)] = twipX(px);
    const std::size_t rowBytes = std::size_t(canvasWidth) * 4;
    std::optional<AreaPainter::RowKey> previous;
    for (int py = 0; py < canvasHeight; ++py)
    {
        const AreaPainter::Row row = painter.row(twipY(py));
        unsigned char* pixels = canvas + std::size_t(py) * rowBytes;
        const std::optional<AreaPainter::RowKey> key = painter.key(row);
        // The key itself must be present: two empty keys compare equal, although their rows may
        // differ. As previous starts empty, the first row is never copied and the read one row
        // back stays inside the canvas.
        if (key && key == previous)
        {
            std::memcpy(pixels, pixels - rowBytes, rowBytes);
            continue;
        }
        previous = key;
        for (int px = 0; px < canvasWidth; ++px)
            put(pixels + std::size_t(px) * 4, painter.at(row, columns[std::size_t(px)]), tileMode);
    }
    // The cursor is already on the canvas, so ink is held back there by testing the same sampled
    // point that coloured the pixel.
    const TextFont::Put ink = [&](int px, int py, unsigned char coverage) {
        if (painter.takesInk(twipX(px), twipY(py)))
            blendInk(canvas + (std::size_t(py) * std::size_t(canvasWidth) + std::size_t(px)) * 4, coverage);
    };
    const Area area{ x, y, width, height, canvasWidth, canvasHeight };
    const bool stacked = model.type() == 0;
    // Runs over all pages of a text document, but exactly once, for the given part at top 0, in
    // other types.
    for (int each = stacked ? 0 : part; each <= (stacked ? model.partCount() - 1 : part); ++each)
    {
        const std::int64_t top = stacked ? model.partTop(each) : 0;
        if (top >= y + height || top + model.partHeight(each) <= y)
            continue;
        drawLines(font, model.lines(each), TextModel::Margin, top + TextModel::Margin, TextModel::CharWidth,
                  TextModel::LineHeight, area, ink);
    }
}

TOKitBitmap paintText(const TextFont& font, std::string_view text, int width, int height)
{
    TOKitBitmap bitmap;
    if (text.empty() || width <= 0 || height <= 0)
        return bitmap;
    // A text model of type 0 is used only to split the text into lines of characters.
    const TextModel model(0, text);
    const std::vector<std::u32string>& lines = model.lines(0);
    // At least one column, so that text made of empty lines doesn't give an area of zero width.
    std::size_t columns = 1;
    for (const std::u32string& line : lines)
        columns = std::max(columns, line.size());
    bitmap.width = width;
    bitmap.height = height;
    bitmap.pixels.assign(std::size_t(width) * std::size_t(height) * 4, 0);
    // The lines' cells fill the bitmap: grey ink whose coverage is its alpha (premultiplied).
    const Area area{ 0, 0, std::int64_t(columns) * TextModel::CharWidth,
                     std::int64_t(lines.size()) * TextModel::LineHeight, width, height };
    drawLines(font, lines, 0, 0, TextModel::CharWidth, TextModel::LineHeight, area,
              [&](int px, int py, unsigned char coverage) {
                  // Dark grey 64 multiplied by the coverage: full coverage gives 64, coverage 128
                  // gives 32.
                  const auto grey = static_cast<unsigned char>((64 * coverage + 127) / 255);
                  put(&bitmap.pixels[(std::size_t(py) * std::size_t(width) + std::size_t(px)) * 4],
                      Color{ grey, grey, grey, coverage }, TOKIT_TILEMODE_RGBA);
              });
    return bitmap;
}

void paintWindow(unsigned windowId, unsigned char* buffer, int x, int y, int width, int height)
{
    if (buffer == nullptr || width <= 0 || height <= 0)
        return;
    // The shade runs from 192 to 239, so it always differs from the 240 of the other stripes.
    const unsigned char shade = static_cast<unsigned char>(192 + (windowId * 37) % 48);
    for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px)
        {
            // Diagonal stripes 16 pixels wide. Adding the area's x and y ties them to the window,
            // so pieces painted separately line up.
            const bool stripe = ((px + x + py + y) / 16) % 2 == 0;
            const unsigned char v = stripe ? shade : 240;
            put(buffer + (std::size_t(py) * std::size_t(width) + std::size_t(px)) * 4, Color{ v, v, v, 255 },
                TOKIT_TILEMODE_RGBA);
        }
}
} // namespace Painter
