/*
 * Turns a text into a slanted, haloed pixmap and mixes it into already painted pixels. A request
 * enters through getPixmap, which answers from the cache or lets a single thread go through
 * render, turnWithHalo and finishRendering; the result is then drawn by blend, directly or by way
 * of alphaBlend, which adds the document type's rule. The cache and the rendering flag are shared
 * under one mutex, while blend is static and touches nothing but its arguments. Pixels stay
 * premultiplied throughout, which both the opacity scaling and the blending formula rely on.
 */
#include "kit/Watermark.hpp"

#include <algorithm>
#include <cmath>

#include "common/Log.hpp"
#include "common/Util.hpp"
#include "kit/TOKit.hpp"

namespace
{
// Keys are distinct for widths from 0 to 9999, since the height is counted in steps of 10000: 204
// by 204 gives 2040204. The sum is made in 64 bits, so a large height does not overflow int.
uint64_t cacheKey(int width, int height)
{
    return static_cast<uint64_t>(static_cast<int64_t>(width) + static_cast<int64_t>(height) * 10000);
}

/// Bytes are scaled by the opacity: outside [0, 1] they would not fit.
double usableOpacity(double opacity)
{
    // NaN and infinities become 0, which makes the watermark invisible; clamp alone would let NaN
    // through to the byte conversion.
    return std::isfinite(opacity) ? std::clamp(opacity, 0.0, 1.0) : 0.0;
}
} // namespace

Watermark::Watermark(Core core, const std::string& text, double opacity)
    : _core(std::move(core))
    // A backslash followed by the letter n starts a new line of the watermark.
    , _text(Util::replaceAll(text, "\\n", "\n"))
    , _opacity(usableOpacity(opacity))
{
    if (!_core.renderTextBitmap)
        Log::error("Watermark rendering requested without a valid document. Watermarking will be disabled.");
}

Watermark::Watermark(const std::shared_ptr<TOKitDocument>& document, const std::string& text, double opacity)
    : Watermark(coreOf(document), text, opacity)
{
}

Watermark::Core Watermark::coreOf(const std::shared_ptr<TOKitDocument>& document)
{
    Core core;
    // Both functions stay empty here, and that emptiness is what getPixmap and alphaBlend test
    // before doing anything.
    if (!document)
        return core;
    // The captured shared_ptr keeps the document alive as long as the Core or a copy of it exists.
    // Width and height go in as the requested size and come back as the bitmap's own.
    core.renderTextBitmap = [document](const std::string& font, const std::string& text, int& width, int& height)
    {
        TOKitBitmap bitmap = document->renderTextBitmap(font.c_str(), text.c_str(), width, height, 0);
        width = bitmap.width;
        height = bitmap.height;
        return std::move(bitmap.pixels);
    };
    core.documentType = [document] { return document->documentType(); };
    return core;
}

Watermark::Pixmap Watermark::turnWithHalo(const std::vector<unsigned char>& text, int width, int height) const
{
    constexpr double k = 0.7071067811865476; // cos 45 degrees
    const std::size_t size = static_cast<std::size_t>(width) * height * 4;
    Pixmap halo{std::vector<unsigned char>(size, 0), width, height};
    Pixmap turned{std::vector<unsigned char>(size, 0), width, height};

    const auto alphaAt = [&](int x, int y) { return text[(static_cast<std::size_t>(y) * width + x) * 4 + 3]; };

    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // Works backwards, from each target pixel to the source pixel that lands there, so the
            // turned image has no holes. In a 100 by 100 bitmap, target (60, 50) reads source (57,
            // 57), which makes the text climb from lower left to upper right. What turns past the
            // edges is cut off, as the size stays the same.
            const int sx = static_cast<int>((x - width / 2) * k - (y - height / 2) * k + width / 2);
            const int sy = static_cast<int>((x - width / 2) * k + (y - height / 2) * k + height / 2);
            const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;

            if (sx >= 0 && sx <= width && sy >= 0 && sy <= height)
            {
                const std::size_t from = (static_cast<std::size_t>(sy) * width + sx) * 4;
                if (from + 4 <= text.size())
                    std::copy_n(&text[from], 4, &turned._pixels[at]);
            }

            // Adds up the alpha of the 5 by 5 source pixels around the spot but divides by 9, not
            // 25, so the shadow spreads beyond the glyphs and stays dense: 3 opaque pixels give
            // 85, and 9 or more give 255.
            int sum = 0;
            for (int row = std::max(sy - 2, 0); row <= std::min(sy + 2, height - 1); ++row)
                for (int col = std::max(sx - 2, 0); col <= std::min(sx + 2, width - 1); ++col)
                    sum += alphaAt(col, row);
            const double v = std::min(255.0, sum / 9.0);
            const auto shade = static_cast<unsigned char>(v / 255 * 255);
            // Colour equal to alpha is white in premultiplied form.
            halo._pixels[at] = halo._pixels[at + 1] = halo._pixels[at + 2] = shade;
            halo._pixels[at + 3] = static_cast<unsigned char>(v);
        }

    // The halo is mostly not opaque, so every pixel has to be blended or the text would be missing
    // there. The document's type plays no part at this stage.
    blend(turned, 0, 0, halo._pixels.data(), width, height, true, false);
    return halo;
}

const Watermark::Pixmap* Watermark::getPixmap(int width, int height)
{
    if (!_core.renderTextBitmap)
        return nullptr;

    const uint64_t key = cacheKey(width, height);
    {
        // One rendering at a time, so jobs asking for the same new size at
        // once share it; the core is called with the lock let go.
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;)
        {
            const auto found = _pixmaps.find(key);
            // The pointer stays valid after the lock is released: entries are not erased, and an
            // unordered_map does not move its elements when it grows.
            if (found != _pixmaps.end())
                return &found->second;
            if (!_rendering)
                break;
            // The flag covers all sizes, so a waiter may wake to find another size finished, or
            // its own failed. It then looks again and, if nobody else is rendering, takes over.
            _rendered.wait(lock);
        }
        _rendering = true;
    }

    std::optional<Pixmap> pixmap;
    try
    {
        pixmap = render(width, height);
    }
    catch (...)
    {
        // Without this the flag would stay set and every later request for an uncached size would
        // wait forever.
        finishRendering(key, std::nullopt);
        throw;
    }
    return finishRendering(key, std::move(pixmap));
}

std::optional<Watermark::Pixmap> Watermark::render(int width, int height) const
{
    int renderedWidth = width;
    int renderedHeight = height;
    const std::vector<unsigned char> text = _core.renderTextBitmap(_font, _text, renderedWidth, renderedHeight);
    // turnWithHalo indexes the buffer by these dimensions, so a short buffer must be refused here.
    // A failure is not cached, and the next request tries again.
    if (text.empty() || renderedWidth <= 0 || renderedHeight <= 0 ||
        text.size() < static_cast<std::size_t>(renderedWidth) * renderedHeight * 4)
    {
        Log::error("Watermark: rendering failed.");
        return std::nullopt;
    }

    Pixmap pixmap = turnWithHalo(text, renderedWidth, renderedHeight);
    // Alpha is scaled together with the colours, which keeps the pixels premultiplied; at opacity
    // 0.5 a byte of 255 becomes 127.
    for (auto& byte : pixmap._pixels)
        byte = static_cast<unsigned char>(byte * _opacity);
    return pixmap;
}

const Watermark::Pixmap* Watermark::finishRendering(uint64_t key, std::optional<Pixmap> pixmap)
{
    const Pixmap* stored = nullptr;
    {
        // The flag and the new entry change under the same lock, so a woken waiter for this size
        // finds the pixmap instead of starting a second rendering.
        std::lock_guard<std::mutex> lock(_mutex);
        _rendering = false;
        if (pixmap)
            stored = &_pixmaps.emplace(key, std::move(*pixmap)).first->second;
    }
    _rendered.notify_all();
    return stored;
}

int Watermark::documentType() const { return _core.documentType ? _core.documentType() : 0; }

void Watermark::alphaBlend(const Pixmap& pixmap, int offsetX, int offsetY, unsigned char* destination,
                           int destinationWidth, int destinationHeight, bool blendAll, bool blendTransparent) const
{
    if (!_core.renderTextBitmap || !_core.documentType)
        return;
    blend(pixmap, offsetX, offsetY, destination, destinationWidth, destinationHeight,
          blendAll || documentType() == Spreadsheet, blendTransparent);
}

void Watermark::blend(const Pixmap& pixmap, int offsetX, int offsetY, unsigned char* destination,
                      int destinationWidth, int destinationHeight, bool everyPixel, bool blendTransparent)
{
    if (pixmap._height <= 0 || offsetY >= destinationHeight || pixmap._width <= 0 || offsetX >= destinationWidth)
        return;

    for (int i = 0; i < pixmap._height && offsetY + i < destinationHeight; ++i)
        for (int j = 0; j < pixmap._width && offsetX + j < destinationWidth; ++j)
        {
            const unsigned char* p = &pixmap._pixels[(static_cast<std::size_t>(i) * pixmap._width + j) * 4];
            unsigned char* d =
                destination + ((static_cast<std::size_t>(offsetY) + i) * destinationWidth + offsetX + j) * 4;
            // Read before the alpha is overwritten below, because the last step still needs to
            // know what the pixel was.
            const bool transparent = d[3] == 0;
            // Semi-transparent pixels of a page, and transparent ones unless asked, stay clear.
            if (!(d[3] == 255 || everyPixel || (blendTransparent && transparent)))
                continue;

            const double a = p[3] / 255.0;
            // The pixmap's colour already includes its alpha, so only the destination is weighted:
            // 51 at alpha 51 over 100 gives 100 * 0.8 + 51 = 131.
            for (int c = 0; c < 3; ++c)
                d[c] = static_cast<unsigned char>(std::min(255.0, d[c] * (1 - a) + p[c]));
            double f = (d[3] / 255.0) * (1 - a) + a;
            // A formerly clear pixel gets an eighth of the alpha, so an opaque watermark pixel
            // leaves 31 there.
            if (transparent && blendTransparent)
                f *= 0.125;
            d[3] = static_cast<unsigned char>(255 * f);
        }
}

void Watermark::blendIntoTile(unsigned char* canvas, int offsetX, int offsetY, int canvasWidth, int canvasHeight,
                              int tileWidth, int tileHeight)
{
    // For a tile 256 pixels wide this asks for 204, and the margin below becomes (256 - 204) / 2 =
    // 26. Tiles of equal size share one cached pixmap.
    const int width = static_cast<int>(tileWidth * 0.8);
    const int height = static_cast<int>(tileHeight * 0.8);
    const Pixmap* pixmap = getPixmap(width, height);
    if (!canvas || !pixmap)
        return;
    alphaBlend(*pixmap, offsetX + (tileWidth - std::min(tileWidth, width)) / 2,
               offsetY + (tileHeight - std::min(tileHeight, height)) / 2, canvas, canvasWidth, canvasHeight, false,
               false);
}
