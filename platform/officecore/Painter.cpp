#include "platform/officecore/Painter.hpp"

#include <algorithm>
#include <vector>

#include "platform/officecore/TextModel.hpp"

namespace
{
struct Color
{
    unsigned char r, g, b, a;
};

constexpr Color Transparent{ 0, 0, 0, 0 };
constexpr Color Shadow{ 0, 0, 0, 64 }; // black at a quarter, premultiplied
constexpr Color Page{ 255, 255, 255, 255 };
constexpr Color NotesPage{ 255, 255, 224, 255 };
constexpr Color Ink{ 0, 0, 0, 255 };
constexpr Color Selection{ 173, 216, 230, 255 };
constexpr Color CursorColors[] = { { 0, 0, 255, 255 }, { 255, 0, 0, 255 }, { 0, 128, 0, 255 }, { 128, 0, 128, 255 } };
constexpr std::int64_t ShadowSize = 60;

void put(unsigned char* pixel, Color color, TOKitTileMode mode)
{
    pixel[0] = mode == TOKIT_TILEMODE_BGRA ? color.b : color.r;
    pixel[1] = color.g;
    pixel[2] = mode == TOKIT_TILEMODE_BGRA ? color.r : color.b;
    pixel[3] = color.a;
}

bool inside(const TwipRect& rect, std::int64_t x, std::int64_t y)
{
    return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

// Whether the glyph cell of a character is inked at (cellX, cellY) in twips.
bool inked(char32_t c, std::int64_t cellX, std::int64_t cellY)
{
    const std::int64_t gx = cellX * 6 / TextModel::CharWidth;
    const std::int64_t gy = cellY * 9 / TextModel::LineHeight;
    if (gx >= 5 || gy < 1 || gy >= 8)
        return false;
    return (Painter::glyphBits(c) >> ((gy - 1) * 5 + gx)) & 1;
}

class AreaPainter
{
public:
    AreaPainter(const TextModel& model, const PaintView& view, int part, int mode)
        : _model(model)
        , _part(part)
        , _page(mode == 0 ? Page : NotesPage)
        , _cursorColor(CursorColors[static_cast<unsigned>(view.viewId) % 4])
    {
        const bool text = model.type() == 0;
        if (view.part >= 0 && view.part < model.partCount() && (text || view.part == part))
        {
            if (view.showCursor)
                _cursor = model.cursorRect(view.part, view.cursor);
            _selection = model.selectionRects(view.part, view.selectionFrom, view.selectionTo);
        }
    }

    Color at(std::int64_t x, std::int64_t y) const
    {
        int part = _part;
        std::int64_t top = 0;
        if (_model.type() == 0)
        {
            part = _model.partAtY(y);
            if (part < 0)
                return shadowAt(x, y, _model.partCount() - 1);
            top = _model.partTop(part);
        }
        const std::int64_t localY = y - top;
        if (x < 0 || localY < 0 || x >= _model.pageWidth() || localY >= _model.partHeight(part))
            return shadowAt(x, y, part);
        if (inside(_cursor, x, y))
            return _cursorColor;
        const char32_t c = charAt(part, x, localY);
        if (c != 0 && inked(c, (x - TextModel::Margin) % TextModel::CharWidth,
                            (localY - TextModel::Margin) % TextModel::LineHeight))
            return Ink;
        for (const TwipRect& rect : _selection)
            if (inside(rect, x, y))
                return Selection;
        return _page;
    }

private:
    // The shadow lies below and right of a part's page.
    Color shadowAt(std::int64_t x, std::int64_t y, int part) const
    {
        if (part < 0)
            return Transparent;
        const std::int64_t width = _model.pageWidth();
        const std::int64_t top = _model.partTop(part);
        const std::int64_t bottom = top + _model.partHeight(part);
        const bool right = x >= width && x < width + ShadowSize && y >= top + ShadowSize && y < bottom + ShadowSize;
        const bool below = y >= bottom && y < bottom + ShadowSize && x >= ShadowSize && x < width + ShadowSize;
        return right || below ? Shadow : Transparent;
    }

    char32_t charAt(int part, std::int64_t x, std::int64_t localY) const
    {
        if (x < TextModel::Margin || localY < TextModel::Margin)
            return 0;
        const std::vector<std::u32string>& lines = _model.lines(part);
        const std::int64_t line = (localY - TextModel::Margin) / TextModel::LineHeight;
        const std::int64_t column = (x - TextModel::Margin) / TextModel::CharWidth;
        if (line >= static_cast<std::int64_t>(lines.size()) ||
            column >= static_cast<std::int64_t>(lines[line].size()))
            return 0;
        return lines[line][column];
    }

    const TextModel& _model;
    int _part;
    Color _page;
    Color _cursorColor;
    TwipRect _cursor;
    std::vector<TwipRect> _selection;
};
} // namespace

namespace Painter
{
std::uint64_t glyphBits(char32_t c)
{
    if (c <= U' ' || c == 0x7F || c == 0xA0)
        return 0;
    // splitmix64: every character gets its own pattern, never an empty one
    std::uint64_t z = static_cast<std::uint64_t>(c) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (z & ((1ull << 35) - 1)) | 1;
}

void paintArea(const TextModel& model, const PaintView& view, int part, int mode, TOKitTileMode tileMode,
               unsigned char* canvas, int canvasWidth, int canvasHeight, std::int64_t x, std::int64_t y,
               std::int64_t width, std::int64_t height)
{
    if (canvas == nullptr || canvasWidth <= 0 || canvasHeight <= 0)
        return;
    if (model.type() != 0 && (part < 0 || part >= model.partCount()))
        return;
    const AreaPainter painter(model, view, part, mode);
    for (int py = 0; py < canvasHeight; ++py)
    {
        // sample the middle of each pixel
        const std::int64_t ty = y + ((2 * std::int64_t(py) + 1) * height) / (2 * std::int64_t(canvasHeight));
        unsigned char* row = canvas + std::size_t(py) * std::size_t(canvasWidth) * 4;
        for (int px = 0; px < canvasWidth; ++px)
        {
            const std::int64_t tx = x + ((2 * std::int64_t(px) + 1) * width) / (2 * std::int64_t(canvasWidth));
            put(row + std::size_t(px) * 4, painter.at(tx, ty), tileMode);
        }
    }
}

TOKitBitmap paintText(std::string_view text, int width, int height)
{
    TOKitBitmap bitmap;
    if (text.empty() || width <= 0 || height <= 0)
        return bitmap;
    const TextModel model(0, text);
    const std::vector<std::u32string>& lines = model.lines(0);
    std::size_t columns = 1;
    for (const std::u32string& line : lines)
        columns = std::max(columns, line.size());
    bitmap.width = width;
    bitmap.height = height;
    bitmap.pixels.assign(std::size_t(width) * std::size_t(height) * 4, 0);
    const Color grey{ 64, 64, 64, 255 };
    for (int py = 0; py < height; ++py)
    {
        const std::int64_t line = std::int64_t(py) * std::int64_t(lines.size()) / height;
        const std::int64_t cellY = (std::int64_t(py) * std::int64_t(lines.size()) * TextModel::LineHeight / height) %
                                   TextModel::LineHeight;
        for (int px = 0; px < width; ++px)
        {
            const std::int64_t column = std::int64_t(px) * std::int64_t(columns) / width;
            const std::int64_t cellX =
                (std::int64_t(px) * std::int64_t(columns) * TextModel::CharWidth / width) % TextModel::CharWidth;
            const std::u32string& chars = lines[line];
            if (column < std::int64_t(chars.size()) && inked(chars[column], cellX, cellY))
                put(&bitmap.pixels[(std::size_t(py) * std::size_t(width) + std::size_t(px)) * 4], grey,
                    TOKIT_TILEMODE_RGBA);
        }
    }
    return bitmap;
}

void paintWindow(unsigned windowId, unsigned char* buffer, int x, int y, int width, int height)
{
    if (buffer == nullptr || width <= 0 || height <= 0)
        return;
    const unsigned char shade = static_cast<unsigned char>(192 + (windowId * 37) % 48);
    for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px)
        {
            const bool stripe = ((px + x + py + y) / 16) % 2 == 0;
            const unsigned char v = stripe ? shade : 240;
            put(buffer + (std::size_t(py) * std::size_t(width) + std::size_t(px)) * 4, Color{ v, v, v, 255 },
                TOKIT_TILEMODE_RGBA);
        }
}
} // namespace Painter
