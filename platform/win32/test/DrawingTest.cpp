/*
 * Checks drawing into memory and onto windows, window attributes, and PNG decoding. Bitmaps are
 * examined through their raw pixels, a window through a copy of its surface, and text through a
 * record of the calls. The image test builds its own PNG and sends it through a chain of stream,
 * decoder, frame, scaler and converter, where each stage reads from the one before.
 */
#include <gtest/gtest.h>

#include "platform/win32/Dwm.hpp"
#include "platform/win32/Gdi.hpp"
#include "platform/win32/Imaging.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/test/WindowTestSupport.hpp"

#include <png.h>

#include <cstring>
#include <thread>

using namespace Platform;

namespace
{
// A PNG of the given BGRA pixels, written with libpng.
std::vector<std::uint8_t> pngOf(int width, int height, const std::vector<std::uint8_t>& bgra)
{
    // libpng requires the structure to be zeroed, with the version set, before use.
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    // Without a buffer the call only reports the size needed. The second call writes and sets size
    // to the bytes used, to which the vector is then cut. A row stride of 0 means rows without
    // gaps.
    png_image_write_to_memory(&image, nullptr, &size, 0, bgra.data(), 0, nullptr);
    std::vector<std::uint8_t> bytes(size);
    png_image_write_to_memory(&image, bytes.data(), &size, 0, bgra.data(), 0, nullptr);
    bytes.resize(size);
    return bytes;
}
} // namespace

TEST(Drawing, DibSectionFillAndCopyToAWindow)
{
    HWND hwnd = WindowTestSupport::makeWindow(WindowTestSupport::recordingClass());
    BITMAPINFO info;
    info.bmiHeader.biWidth = 4;
    // A negative height puts the top row first in memory, so pixel (x, y) is at y * 4 + x. The
    // bitmap still describes itself with height 3.
    info.bmiHeader.biHeight = -3;
    void* bits = nullptr;
    HDC memory = createCompatibleDC(nullptr);
    HBITMAP dib = createDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_TRUE(dib && bits);
    // The earlier bitmap is kept to be selected back before the cleanup, since a bitmap should not
    // be deleted while a device context holds it.
    HGDIOBJ old = selectObject(memory, dib);
    HBRUSH brush = createSolidBrush(rgb(0x12, 0x34, 0x56));
    // Right and bottom are exclusive, so this fills columns 1 and 2 of row 1.
    RECT area{1, 1, 3, 2};
    fillRect(memory, &area, brush);
    const auto* pixels = static_cast<const std::uint32_t*>(bits);
    EXPECT_EQ(pixels[4 + 1], 0x00123456u); // row 1, column 1: red in the third byte
    EXPECT_EQ(pixels[0], 0u);
    static_cast<std::uint32_t*>(bits)[0] = 0xFF00FF00u; // the caller writes pixels directly

    PAINTSTRUCT paint;
    HDC window = beginPaint(hwnd, &paint);
    EXPECT_EQ(paint.rcPaint, (RECT{0, 0, 300, 200}));
    ASSERT_TRUE(bitBlt(window, 10, 20, 4, 3, memory, 0, 0, SRCCOPY));
    endPaint(hwnd, &paint);
    int width = 0, height = 0;
    const auto surface = windowPixels(hwnd, &width, &height);
    ASSERT_EQ(width, 300);
    // The copy puts bitmap pixel (0, 0) at (10, 20) of a surface 300 wide, and so the filled pixel
    // (1, 1) at (11, 21).
    EXPECT_EQ(surface[20 * 300 + 10], 0xFF00FF00u);
    EXPECT_EQ(surface[21 * 300 + 11], 0x00123456u);

    BITMAP described;
    ASSERT_EQ(getObject(dib, sizeof described, &described), static_cast<int>(sizeof described));
    EXPECT_EQ(described.bmHeight, 3);
    selectObject(memory, old);
    deleteDC(memory);
    EXPECT_TRUE(deleteObject(dib));
    EXPECT_TRUE(deleteObject(brush));
    // Stock objects are shared and not the caller's to delete.
    EXPECT_FALSE(deleteObject(getStockObject(BLACK_BRUSH)));
    destroyWindow(hwnd);
}

TEST(Drawing, TextIsRecorded)
{
    NONCLIENTMETRICSW metrics;
    ASSERT_TRUE(systemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, 144));
    // The message font is 12 high at 96 dpi, and 12 * 144 / 96 = 18. The minus sign means
    // character height instead of cell height.
    EXPECT_EQ(metrics.lfMessageFont.lfHeight, -18);
    LOGFONTW font = metrics.lfMessageFont;
    font.lfHeight = -12;
    HFONT made = createFontIndirect(&font);
    HDC dc = createCompatibleDC(nullptr);
    selectObject(dc, made);
    setTextColor(dc, rgb(0x33, 0x33, 0x33));
    setBkMode(dc, TRANSPARENT);
    RECT box{11, 9, 249, 25};
    // Length -1 means the text ends at its zero. The result is the height of the line, 12 as in
    // the font, and not the 13 characters of the text.
    EXPECT_EQ(drawText(dc, u"C:\\Docs\\a.odt", -1, &box, DT_SINGLELINE | DT_PATH_ELLIPSIS), 12);
    const DrawnText drawn = drawnTexts().back();
    // The record holds the text as passed, before any shortening by the ellipsis flag.
    EXPECT_EQ(drawn.text, u"C:\\Docs\\a.odt");
    EXPECT_EQ(drawn.rect, box);
    EXPECT_EQ(drawn.colour, rgb(0x33, 0x33, 0x33));
    deleteDC(dc);
    deleteObject(made);
}

TEST(Drawing, WindowManagerAttributes)
{
    HWND hwnd = WindowTestSupport::makeWindow(WindowTestSupport::recordingClass());
    const BOOL dark = TRUE;
    EXPECT_EQ(dwmSetWindowAttribute(hwnd, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof dark), S_OK);
    // The value is kept as raw bytes, a little-endian 1 of four bytes; the explicit length keeps
    // the zeros in the expected string.
    EXPECT_EQ(windowAttribute(hwnd, DWMWA_USE_IMMERSIVE_DARK_MODE), std::string("\x01\0\0\0", 4));
    // An attribute that was never set has no value, which differs from a value of zero.
    EXPECT_FALSE(windowAttribute(hwnd, DWMWA_CAPTION_COLOR));
    RECT buttons;
    ASSERT_EQ(dwmGetWindowAttribute(hwnd, DWMWA_CAPTION_BUTTON_BOUNDS, &buttons, sizeof buttons), S_OK);
    // The buttons sit at the right edge, 138 wide: from 162 to 300.
    EXPECT_EQ(buttons, (RECT{300 - 138, 0, 300, 32}));
    LRESULT result = 5;
    EXPECT_FALSE(dwmDefWindowProc(hwnd, 0x84, 0, 0, &result));
    // Alpha is refused, and not remembered, until the window has the layered style.
    EXPECT_FALSE(setLayeredWindowAttributes(hwnd, 0, 1, LWA_ALPHA));
    EXPECT_FALSE(layeredAlpha(hwnd));
    setWindowLongPtr(hwnd, GWL_EXSTYLE, WS_EX_LAYERED);
    EXPECT_TRUE(setLayeredWindowAttributes(hwnd, 0, 1, LWA_ALPHA));
    EXPECT_EQ(layeredAlpha(hwnd), 1);
    destroyWindow(hwnd);
}

TEST(Drawing, PngDecodedScaledAndPremultiplied)
{
    std::thread([] {
        coInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // 2 x 2: left column opaque red, right column half-transparent white.
        const std::vector<std::uint8_t> bgra = {0, 0, 255, 255, 255, 255, 255, 128,
                                                0, 0, 255, 255, 255, 255, 255, 128};
        std::vector<std::uint8_t> png = pngOf(2, 2, bgra);
        ComPtr<IWICImagingFactory> factory;
        ASSERT_EQ(coCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IWICImagingFactory::iid,
                                   &factory),
                  S_OK);
        ComPtr<IWICStream> stream;
        factory->CreateStream(&stream);
        stream->InitializeFromMemory(png.data(), static_cast<DWORD>(png.size()));
        ComPtr<IWICBitmapDecoder> decoder;
        ASSERT_EQ(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder),
                  S_OK);
        ComPtr<IWICBitmapFrameDecode> frame;
        decoder->GetFrame(0, &frame);
        UINT width = 0, height = 0;
        frame->GetSize(&width, &height);
        EXPECT_EQ(width, 2u);
        ComPtr<IWICBitmapScaler> scaler;
        factory->CreateBitmapScaler(&scaler);
        // Shrinking four pixels to one makes the result an average of both columns.
        ASSERT_EQ(scaler->Initialize(frame.Get(), 1, 1, WICBitmapInterpolationModeFant), S_OK);
        ComPtr<IWICFormatConverter> converter;
        factory->CreateFormatConverter(&converter);
        ASSERT_EQ(converter->Initialize(scaler.Get(), GUID_WICPixelFormat32bppPBGRA, WICBitmapDitherTypeNone, nullptr,
                                        0.0, WICBitmapPaletteTypeCustom),
                  S_OK);
        std::uint8_t pixel[4] = {};
        // One pixel of four bytes, so the row stride and the buffer size are both 4; a null
        // rectangle asks for the whole image.
        ASSERT_EQ(converter->CopyPixels(nullptr, 4, 4, pixel), S_OK);
        // Averaged straight: b 128, g 128, r 255, a 192; then premultiplied by 192/255.
        EXPECT_EQ(pixel[3], 192);
        // Red is 255 * 192 / 255 = 192 and blue 128 * 192 / 255 = 96.4, stored as 96.
        // Premultiplying before the scaling could round differently.
        EXPECT_EQ(pixel[2], 192);
        EXPECT_EQ(pixel[0], 96);
        ComPtr<IWICStream> junk;
        factory->CreateStream(&junk);
        std::uint8_t notPng[] = "not a png";
        junk->InitializeFromMemory(notPng, sizeof notPng);
        ComPtr<IWICBitmapDecoder> none;
        // Data of an unknown format is refused when the decoder is made, before any frame is asked
        // for.
        EXPECT_EQ(factory->CreateDecoderFromStream(junk.Get(), nullptr, 0, &none), WINCODEC_ERR_COMPONENTNOTFOUND);
        coUninitialize();
    }).join();
}
