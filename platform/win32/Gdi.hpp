#pragma once
// Stand-in for the drawing calls: device contexts of windows and of memory, brushes,
// fonts and bitmaps. Bitmaps (DIB sections included) and each window's surface hold
// real 32-bit pixels that fills and copies change; text is not rasterised but
// recorded with its rectangle, format and colour. Objects are ids in one table.

#include "platform/win32/Types.hpp"

#include <string>
#include <vector>

namespace Platform
{
using BYTE = std::uint8_t;

constexpr int WHITE_BRUSH = 0;
constexpr int BLACK_BRUSH = 4;
constexpr int NULL_BRUSH = 5;
constexpr int DEFAULT_GUI_FONT = 17;
constexpr int COLOR_WINDOW = 5;
constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD BI_RGB = 0;
constexpr UINT DT_VCENTER = 0x4;
constexpr UINT DT_SINGLELINE = 0x20;
constexpr UINT DT_NOPREFIX = 0x800;
constexpr UINT DT_PATH_ELLIPSIS = 0x4000;
constexpr UINT SPI_GETNONCLIENTMETRICS = 0x29;
constexpr std::uintptr_t IDC_ARROW = 32512;

constexpr COLORREF rgb(BYTE r, BYTE g, BYTE b) { return r | (g << 8) | (b << 16); }

struct PAINTSTRUCT
{
    HDC hdc = nullptr;
    BOOL fErase = FALSE;
    RECT rcPaint;
};

struct BITMAPINFOHEADER
{
    DWORD biSize = sizeof(BITMAPINFOHEADER);
    LONG biWidth = 0;
    LONG biHeight = 0; // negative: top-down rows
    std::uint16_t biPlanes = 1;
    std::uint16_t biBitCount = 32;
    DWORD biCompression = BI_RGB;
    DWORD biSizeImage = 0;
    LONG biXPelsPerMeter = 0;
    LONG biYPelsPerMeter = 0;
    DWORD biClrUsed = 0;
    DWORD biClrImportant = 0;
};

struct BITMAPINFO
{
    BITMAPINFOHEADER bmiHeader;
    DWORD bmiColors[1] = {};
};

struct BITMAP
{
    LONG bmType = 0;
    LONG bmWidth = 0;
    LONG bmHeight = 0;
    LONG bmWidthBytes = 0;
    std::uint16_t bmPlanes = 1;
    std::uint16_t bmBitsPixel = 32;
    void* bmBits = nullptr;
};

struct LOGFONTW
{
    LONG lfHeight = 0;
    LONG lfWidth = 0;
    LONG lfEscapement = 0;
    LONG lfOrientation = 0;
    LONG lfWeight = 0;
    BYTE lfItalic = 0;
    BYTE lfUnderline = 0;
    BYTE lfStrikeOut = 0;
    BYTE lfCharSet = 0;
    BYTE lfOutPrecision = 0;
    BYTE lfClipPrecision = 0;
    BYTE lfQuality = 0;
    BYTE lfPitchAndFamily = 0;
    char16_t lfFaceName[32] = {};
};

struct NONCLIENTMETRICSW
{
    UINT cbSize = sizeof(NONCLIENTMETRICSW);
    int iBorderWidth = 0;
    int iCaptionHeight = 0;
    LOGFONTW lfCaptionFont;
    LOGFONTW lfMenuFont;
    LOGFONTW lfStatusFont;
    LOGFONTW lfMessageFont;
};

/// Paints the window's surface (sized to its client area).
HDC beginPaint(HWND hwnd, PAINTSTRUCT* paint);
BOOL endPaint(HWND hwnd, const PAINTSTRUCT* paint);
HDC getDC(HWND hwnd);
int releaseDC(HWND hwnd, HDC dc);
HDC createCompatibleDC(HDC dc);
BOOL deleteDC(HDC dc);
/// The object selected before of the same kind.
HGDIOBJ selectObject(HDC dc, HGDIOBJ object);
/// FALSE for stock objects and unknown handles.
BOOL deleteObject(HGDIOBJ object);
HGDIOBJ getStockObject(int which);
HBRUSH createSolidBrush(COLORREF colour);
HBRUSH getSysColorBrush(int index);
DWORD getSysColor(int index);
HCURSOR loadCursor(HINSTANCE instance, std::uintptr_t id);
HICON loadIcon(HINSTANCE instance, std::uintptr_t id);

/// A 32-bit bitmap whose pixels (blue, green, red, alpha bytes; top-down rows when the
/// height is negative) the caller reaches through bits.
HBITMAP createDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
int getObject(HGDIOBJ object, int size, void* out);
/// Fills with the brush's colour (alpha 0, as the system's fill leaves it).
int fillRect(HDC dc, const RECT* rect, HBRUSH brush);
BOOL bitBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop);

COLORREF setTextColor(HDC dc, COLORREF colour);
int setBkMode(HDC dc, int mode);
HFONT createFontIndirect(const LOGFONTW* font);
/// Recorded, not drawn; returns the text height.
int drawText(HDC dc, const char16_t* text, int count, RECT* rect, UINT format);
/// SPI_GETNONCLIENTMETRICS: a message font of -12 points at 96 DPI, scaled.
BOOL systemParametersInfoForDpi(UINT action, UINT param, void* out, UINT winIni, UINT dpi);

/// Test seams.
struct DrawnText
{
    std::u16string text;
    RECT rect;
    UINT format = 0;
    COLORREF colour = 0;
    LONG fontHeight = 0;
};
std::vector<DrawnText> drawnTexts();
/// The pixels (0xAARRGGBB) of a bitmap or a window's surface, top row first; empty when none.
std::vector<std::uint32_t> bitmapPixels(HBITMAP bitmap, int* width, int* height);
std::vector<std::uint32_t> windowPixels(HWND hwnd, int* width, int* height);
std::size_t liveGdiObjects();
} // namespace Platform
