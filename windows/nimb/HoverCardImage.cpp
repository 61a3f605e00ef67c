/*
 * Renders a card into a fresh bitmap in layers: background, an optional frame, the label through
 * GDI, and last the thumbnail, which WIC decodes and scales and which is then blended by hand
 * straight into the bitmap's memory. The order matters, because the thumbnail's rounded corners
 * are mixed with the background already painted there. One set of metrics places every layer, so
 * the layout follows from a single DPI value. The thumbnail needs COM initialized on the calling
 * thread.
 */
#include "windows/nimb/HoverCardImage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/Util.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Gdi.hpp"
#include "platform/win32/Imaging.hpp"
#include "platform/win32/Monitor.hpp"
#include "windows/nimb/HostRecords.hpp"

using namespace Platform;

namespace
{
/// Premultiplied BGRA pixels of a scaled thumbnail; 0 by 0 when any step failed.
struct ScaledImage
{
    UINT width = 0;
    UINT height = 0;
    std::vector<std::uint8_t> pixels;
};

// The stream reads from the caller's buffer without copying it, and pixels may be decoded only
// when they are requested, so png must outlive the returned frame.
ComPtr<IWICBitmapFrameDecode> decodeFirstFrame(IWICImagingFactory* factory, std::vector<std::uint8_t>& png)
{
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    if (failed(factory->CreateStream(&stream))
        || failed(stream->InitializeFromMemory(png.data(), static_cast<DWORD>(png.size())))
        || failed(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder))
        || failed(decoder->GetFrame(0, &frame)))
        return nullptr;
    return frame;
}

ScaledImage scaleThumbnail(const std::string& bytes, int areaWidth, int areaHeight)
{
    std::vector<std::uint8_t> png(bytes.begin(), bytes.end());
    ComPtr<IWICImagingFactory> factory;
    if (png.empty()
        || failed(coCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IWICImagingFactory::iid,
                                   &factory)))
        return {};
    ComPtr<IWICBitmapFrameDecode> frame = decodeFirstFrame(factory.Get(), png);
    UINT width = 0;
    UINT height = 0;
    if (!frame || failed(frame->GetSize(&width, &height)) || width == 0 || height == 0)
        return {};
    // The smaller ratio makes the image fit both ways with its proportions kept: 480 by 360 in 240
    // by 135 gives min(0.5, 0.375), so 180 by 135. Images smaller than the area are enlarged.
    const double k = std::min(static_cast<double>(areaWidth) / width, static_cast<double>(areaHeight) / height);
    ScaledImage image;
    // A very flat or narrow image could round to 0: 1000 by 1 has a factor of 0.24 and a height of
    // 0, which is raised to 1.
    image.width = static_cast<UINT>(std::max(1L, std::lround(width * k)));
    image.height = static_cast<UINT>(std::max(1L, std::lround(height * k)));
    ComPtr<IWICBitmapScaler> scaler;
    ComPtr<IWICFormatConverter> converter;
    image.pixels.assign(static_cast<std::size_t>(image.width) * image.height * 4, 0);
    // Scaler and converter form a chain that CopyPixels pulls through in one go. If any link fails
    // an empty image is returned, so a partly filled buffer is never drawn.
    if (failed(factory->CreateBitmapScaler(&scaler))
        || failed(scaler->Initialize(frame.Get(), image.width, image.height, WICBitmapInterpolationModeFant))
        || failed(factory->CreateFormatConverter(&converter))
        || failed(converter->Initialize(scaler.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr,
                                        0.0, WICBitmapPaletteTypeCustom))
        || failed(converter->CopyPixels(nullptr, image.width * 4, static_cast<UINT>(image.pixels.size()),
                                        image.pixels.data())))
        return {};
    return image;
}

/// Coverage of the pixel centre (x, y) by a rounded rectangle filling width by height.
double roundedCoverage(double x, double y, double width, double height, double radius)
{
    // Measures the signed distance to the rounded outline, negative inside, and turns the last
    // pixel into a ramp. For 240 by 135 with radius 4, the centre (0.5, 0.5) gives qx = qy = 3.5
    // and a distance of 0.95, so coverage 0; (1.5, 1.5) gives -0.46 and coverage 0.96. Along a
    // straight edge the outermost centres lie 0.5 inside and are fully covered.
    const double qx = std::abs(x - width / 2) - width / 2 + radius;
    const double qy = std::abs(y - height / 2) - height / 2 + radius;
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    const double distance = outside + std::min(std::max(qx, qy), 0.0) - radius;
    return std::clamp(0.5 - distance, 0.0, 1.0);
}

/// Letterboxes the image in the thumbnail background with anti-aliased corners.
void composeThumbnail(std::uint8_t* bits, int stride, const HoverCardMetrics& metrics, const ScaledImage& image,
                      COLORREF background)
{
    const int width = metrics.thumbnailWidth;
    const int height = metrics.thumbnailHeight;
    // A scaled image never exceeds the area, so the offsets are not negative: 180 in 240 leaves 30
    // at each side. An empty image is inside nowhere, which leaves plain background.
    const int offsetX = (width - static_cast<int>(image.width)) / 2;
    const int offsetY = (height - static_cast<int>(image.height)) / 2;
    const POINT origin = metrics.thumbnailOrigin();
    // Blue, green, red: the byte order of the bitmap.
    const double fill[3] = { static_cast<double>((background >> 16) & 0xFF),
                             static_cast<double>((background >> 8) & 0xFF), static_cast<double>(background & 0xFF) };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            const double coverage = roundedCoverage(x + 0.5, y + 0.5, width, height, metrics.radius);
            const int sx = x - offsetX;
            const int sy = y - offsetY;
            const bool inside = sx >= 0 && sy >= 0 && sx < static_cast<int>(image.width) && sy < static_cast<int>(image.height);
            const std::uint8_t* source = inside ? &image.pixels[(static_cast<std::size_t>(sy) * image.width + sx) * 4] : nullptr;
            // The source is premultiplied, so its colour is added as it is and only the fill is
            // weighted by the remaining transparency. Multiplying by alpha again would darken
            // translucent pixels.
            const double uncovered = 1.0 - (source ? source[3] : 0) / 255.0;
            std::uint8_t* target = bits + static_cast<std::size_t>(origin.y + y) * stride + (origin.x + x) * 4;
            for (int c = 0; c < 3; ++c)
            {
                // The second term keeps what is already in the bitmap at the corners, so the card
                // background must have been painted before. The fourth byte of the pixel is not
                // written.
                const double composed = (fill[c] * uncovered + (source ? source[c] : 0)) * coverage
                                        + target[c] * (1.0 - coverage);
                target[c] = static_cast<std::uint8_t>(std::lround(std::clamp(composed, 0.0, 255.0)));
            }
        }
}

void fillWith(HDC dc, const RECT& rect, COLORREF colour)
{
    const HBRUSH brush = createSolidBrush(colour);
    fillRect(dc, &rect, brush);
    deleteObject(brush);
}

void drawFrame(HDC dc, int width, int height, COLORREF colour)
{
    // The right and bottom sides of a RECT are exclusive, so each strip is exactly one device
    // pixel thick at any DPI.
    fillWith(dc, RECT{ 0, 0, width, 1 }, colour);
    fillWith(dc, RECT{ 0, height - 1, width, height }, colour);
    fillWith(dc, RECT{ 0, 0, 1, height }, colour);
    fillWith(dc, RECT{ width - 1, 0, width, height }, colour);
}

void drawLabel(HDC dc, const HoverCardMetrics& metrics, const std::string& label, COLORREF colour, int dpi)
{
    NONCLIENTMETRICSW nonClient;
    if (!systemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof nonClient, &nonClient, 0, static_cast<UINT>(dpi)))
        nonClient.lfMessageFont = LOGFONTW{};
    LOGFONTW description = nonClient.lfMessageFont;
    // A negative height asks for the character height instead of the cell height; at 144 DPI it is
    // -18. Setting it here also gives the blank fallback description a size.
    description.lfHeight = -mulDiv(12, dpi, 96);
    description.lfWidth = 0;
    const HFONT font = createFontIndirect(&description);
    const HGDIOBJ previous = selectObject(dc, font ? font : getStockObject(DEFAULT_GUI_FONT));
    setTextColor(dc, colour);
    setBkMode(dc, TRANSPARENT);
    RECT box = metrics.labelBox();
    const std::u16string text = Util::utf8ToWide(label);
    drawText(dc, text.c_str(), static_cast<int>(text.size()), &box,
             DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_PATH_ELLIPSIS);
    // The font must leave the device context before it is deleted. The stock font used as a
    // fallback is not ours to delete, hence the test.
    selectObject(dc, previous);
    if (font)
        deleteObject(font);
}
} // namespace

HoverCardMetrics HoverCardMetrics::forDpi(int dpi)
{
    // Scales from 96 DPI with rounding: at 144 DPI the thumbnail is 360 by 203, since 202.5 rounds
    // up. The border has a minimum of 1, so it cannot vanish at a low DPI.
    auto dip = [dpi](int length) { return mulDiv(length, dpi, 96); };
    HoverCardMetrics metrics;
    metrics.border = std::max(1, dip(1));
    metrics.spacing = dip(8);
    metrics.thumbnailWidth = dip(240);
    metrics.thumbnailHeight = dip(135);
    metrics.line = dip(16);
    metrics.radius = dip(4);
    metrics.gap = dip(2);
    metrics.dpi = dpi;
    return metrics;
}

RECT HoverCardMetrics::labelBox() const
{
    return { inset() + gap, inset(), inset() + thumbnailWidth, inset() + line };
}

HBITMAP drawHoverCard(const HoverCardMetrics& metrics, const std::string& label, const std::string& thumbnailPng,
                      const HoverCardState& colours)
{
    BITMAPINFO info;
    // The negative height puts the first row at the top, which composeThumbnail relies on when it
    // counts rows downwards.
    info.bmiHeader.biWidth = metrics.width();
    info.bmiHeader.biHeight = -metrics.height();
    void* bits = nullptr;
    const HDC dc = createCompatibleDC(nullptr);
    const HBITMAP bitmap = dc ? createDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (!dc || !bitmap || !bits)
    {
        if (bitmap)
            deleteObject(bitmap);
        if (dc)
            deleteDC(dc);
        return nullptr;
    }
    const HGDIOBJ previous = selectObject(dc, bitmap);
    fillWith(dc, RECT{ 0, 0, metrics.width(), metrics.height() }, colours.background);
    if (!colours.roundedCorners)
        drawFrame(dc, metrics.width(), metrics.height(), colours.border);
    drawLabel(dc, metrics, label, colours.text, metrics.dpi);
    composeThumbnail(static_cast<std::uint8_t*>(bits), metrics.width() * 4, metrics,
                     scaleThumbnail(thumbnailPng, metrics.thumbnailWidth, metrics.thumbnailHeight),
                     colours.thumbnailBackground);
    // The bitmap is deselected before the context goes, so it stays usable; the caller owns it and
    // must delete it.
    selectObject(dc, previous);
    deleteDC(dc);
    return bitmap;
}
