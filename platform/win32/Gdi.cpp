/*
 * Keeps brushes, fonts, bitmaps and device contexts in tables of one process-wide state and hands
 * out their ids as handles. A device context stores handles rather than pointers, so each drawing
 * call resolves the context, then its bitmap, and then changes the pixels. A window's context
 * draws on a surface bitmap that outlives it, which is how pixels persist from one paint to the
 * next. Calls that touch the tables hold the state's mutex for the whole lookup and change. That
 * mutex is not recursive, so code holding it must use the internal helpers and not a function that
 * locks again.
 */
#include "platform/win32/Gdi.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Window.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace Platform
{
namespace
{
// One record serves all three kinds: colour matters for brushes, font for fonts, and the sizes,
// row order and pixels for bitmaps.
struct GdiEntry
{
    enum class Kind
    {
        Brush,
        Bitmap,
        Font
    };
    Kind kind = Kind::Brush;
    // Stock objects are shared by all callers, so deleteObject refuses them and liveGdiObjects
    // leaves them out.
    bool stock = false;
    COLORREF colour = 0;
    int width = 0;
    int height = 0;
    bool topDown = true;
    std::vector<std::uint32_t> pixels;
    LOGFONTW font;
};

// Holds handles, so deleting a selected object leaves a handle that resolves to nothing, not a
// dangling pointer. A null window marks a memory context.
struct DcEntry
{
    HWND window = nullptr;
    HGDIOBJ bitmap = nullptr;
    HGDIOBJ brush = nullptr;
    HGDIOBJ font = nullptr;
    COLORREF textColour = 0;
    int bkMode = OPAQUE;
};

struct GdiState
{
    // Guards every GDI object and device context; held with no other lock.
    std::mutex mutex;
    // Map nodes do not move when others are added or erased, so a pointer from object() and a
    // bitmap's pixel buffer stay valid until that entry itself is erased.
    std::map<std::uintptr_t, GdiEntry> objects;
    std::map<std::uintptr_t, DcEntry> dcs;
    std::map<HWND, HGDIOBJ> surfaces;
    std::map<int, HGDIOBJ> stock;
    std::vector<DrawnText> texts;
    // Shared by objects and contexts, so a context's handle cannot equal an object's.
    std::uintptr_t nextId = 0x80000;
};

GdiState& state()
{
    static GdiState gdi;
    return gdi;
}

// All below need the state's mutex held.
HGDIOBJ addObject(GdiEntry entry)
{
    const std::uintptr_t id = state().nextId;
    state().nextId += 4;
    state().objects[id] = std::move(entry);
    return handleFromId<HGDIOBJ>(id);
}

GdiEntry* object(HGDIOBJ handle)
{
    auto it = state().objects.find(idFromHandle(handle));
    return it == state().objects.end() ? nullptr : &it->second;
}

DcEntry* dcOf(HDC dc)
{
    auto it = state().dcs.find(idFromHandle(dc));
    return it == state().dcs.end() ? nullptr : &it->second;
}

// Creates each stock object on first request and returns the same handle from then on.
HGDIOBJ stockObject(int which)
{
    auto it = state().stock.find(which);
    if (it != state().stock.end())
        return it->second;
    GdiEntry entry;
    entry.stock = true;
    if (which == DEFAULT_GUI_FONT)
    {
        entry.kind = GdiEntry::Kind::Font;
        entry.font.lfHeight = -12;
    }
    else
        entry.colour = which == BLACK_BRUSH ? rgb(0, 0, 0) : rgb(255, 255, 255);
    return state().stock[which] = addObject(entry);
}

HDC addDc(DcEntry entry)
{
    // The id is taken and the counter advanced before the stockObject calls, because those may
    // draw ids from the same counter. On a fresh state a memory context gets 0x80000, the white
    // brush 0x80004 and the font 0x80008.
    const std::uintptr_t id = state().nextId;
    state().nextId += 4;
    entry.brush = stockObject(WHITE_BRUSH);
    entry.font = stockObject(DEFAULT_GUI_FONT);
    state().dcs[id] = entry;
    return handleFromId<HDC>(id);
}

// Swaps red and blue, as a COLORREF has red in its lowest byte and a pixel has blue there:
// rgb(0x11, 0x22, 0x33) is 0x332211 and becomes 0x112233. The top byte, alpha, ends up 0.
std::uint32_t pixelOf(COLORREF colour)
{
    return ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
}

// Takes y counted from the top whatever the storage order. In a bottom-up bitmap of height 3, y =
// 0 is stored row 2. Nothing is checked here, so callers must clip x and y first.
std::uint32_t* at(GdiEntry& bitmap, int x, int y)
{
    const int row = bitmap.topDown ? y : bitmap.height - 1 - y;
    return &bitmap.pixels[static_cast<std::size_t>(row) * bitmap.width + x];
}

// Null when the context is unknown, has no bitmap selected or its bitmap has been deleted; drawing
// calls then report failure.
GdiEntry* targetOf(HDC dc)
{
    DcEntry* entry = dcOf(dc);
    GdiEntry* bitmap = entry ? object(entry->bitmap) : nullptr;
    return bitmap && bitmap->kind == GdiEntry::Kind::Bitmap ? bitmap : nullptr;
}

GdiEntry bitmapOf(int width, int height, bool topDown)
{
    GdiEntry entry;
    entry.kind = GdiEntry::Kind::Bitmap;
    // Negative sizes become 0, giving an empty bitmap instead of a huge allocation.
    entry.width = std::max(width, 0);
    entry.height = std::max(height, 0);
    entry.topDown = topDown;
    entry.pixels.assign(static_cast<std::size_t>(entry.width) * entry.height, 0);
    return entry;
}

// A DC on the window's surface, which follows the client area's size.
HDC windowDc(HWND hwnd)
{
    // Runs before the lock is taken, since the state's mutex is not to be held together with
    // another one. Unlike the helpers above, this function locks for itself.
    RECT client;
    if (!getClientRect(hwnd, &client))
        return nullptr;
    std::lock_guard<std::mutex> lock(state().mutex);
    HGDIOBJ& surface = state().surfaces[hwnd];
    GdiEntry* bitmap = object(surface);
    // A new window has a null surface and finds no bitmap. After a resize the old surface is
    // dropped and a zeroed one made, so earlier pixels are lost and contexts still holding the old
    // handle can no longer draw.
    if (!bitmap || bitmap->width != client.right || bitmap->height != client.bottom)
    {
        if (bitmap)
            state().objects.erase(idFromHandle(surface));
        surface = addObject(bitmapOf(client.right, client.bottom, true));
    }
    DcEntry dc;
    dc.window = hwnd;
    dc.bitmap = surface;
    return addDc(dc);
}

// Reads through at(), so the result starts with the top row for both storage orders. If the handle
// is no bitmap, width and height are left untouched.
std::vector<std::uint32_t> pixelsOf(HGDIOBJ handle, int* width, int* height)
{
    GdiEntry* bitmap = object(handle);
    if (!bitmap || bitmap->kind != GdiEntry::Kind::Bitmap)
        return {};
    *width = bitmap->width;
    *height = bitmap->height;
    std::vector<std::uint32_t> rows;
    for (int y = 0; y < bitmap->height; ++y)
        for (int x = 0; x < bitmap->width; ++x)
            rows.push_back(*at(*bitmap, x, y));
    return rows;
}
} // namespace

HDC beginPaint(HWND hwnd, PAINTSTRUCT* paint)
{
    HDC dc = windowDc(hwnd);
    if (dc && paint)
    {
        *paint = PAINTSTRUCT{dc, FALSE, RECT{}};
        // The whole client area is reported as needing paint; no smaller update region is tracked.
        getClientRect(hwnd, &paint->rcPaint);
    }
    return dc;
}

BOOL endPaint(HWND, const PAINTSTRUCT* paint) { return paint ? deleteDC(paint->hdc) : FALSE; }

HDC getDC(HWND hwnd) { return windowDc(hwnd); }

int releaseDC(HWND, HDC dc) { return deleteDC(dc); }

HDC createCompatibleDC(HDC)
{
    if (shouldFail("CreateCompatibleDC"))
        return nullptr;
    std::lock_guard<std::mutex> lock(state().mutex);
    return addDc(DcEntry{});
}

BOOL deleteDC(HDC dc)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Removes the context alone; the window's surface and the selected objects stay in their
    // tables.
    return state().dcs.erase(idFromHandle(dc)) ? TRUE : FALSE;
}

HGDIOBJ selectObject(HDC dc, HGDIOBJ handle)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    DcEntry* entry = dcOf(dc);
    GdiEntry* selected = object(handle);
    if (!entry || !selected)
        return nullptr;
    // The object's kind picks the slot, so selecting a font leaves the brush and bitmap alone.
    HGDIOBJ* slot = selected->kind == GdiEntry::Kind::Bitmap ? &entry->bitmap
                    : selected->kind == GdiEntry::Kind::Font ? &entry->font
                                                              : &entry->brush;
    if (slot == &entry->bitmap && entry->window)
        return nullptr; // only memory DCs take bitmaps
    // Returns the previous handle so that the caller can restore it. A memory context starts
    // without a bitmap, so its first bitmap selection returns null too.
    return std::exchange(*slot, handle);
}

BOOL deleteObject(HGDIOBJ handle)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    GdiEntry* entry = object(handle);
    if (!entry || entry->stock)
        return FALSE;
    state().objects.erase(idFromHandle(handle));
    return TRUE;
}

HGDIOBJ getStockObject(int which)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return stockObject(which);
}

HBRUSH createSolidBrush(COLORREF colour)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    GdiEntry entry;
    entry.colour = colour;
    return addObject(entry);
}

DWORD getSysColor(int index) { return index == COLOR_WINDOW ? rgb(255, 255, 255) : rgb(0, 0, 0); }

HBRUSH getSysColorBrush(int index)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // The offset keeps system colours apart from stock ids in the shared map: colour index 5 is
    // stored under 1005, while stock id 5 keeps its own key.
    const int key = 1000 + index;
    auto it = state().stock.find(key);
    if (it != state().stock.end())
        return it->second;
    GdiEntry entry;
    entry.stock = true;
    entry.colour = getSysColor(index);
    return state().stock[key] = addObject(entry);
}

// The handle is computed and enters no table: IDC_ARROW (32512) gives 0x17F00, below the first
// table id 0x80000, so deleteObject does not know it.
HCURSOR loadCursor(HINSTANCE, std::uintptr_t id) { return handleFromId<HCURSOR>(0x10000 + id); }

HICON loadIcon(HINSTANCE, std::uintptr_t id) { return handleFromId<HICON>(0x20000 + id); }

HBITMAP createDIBSection(HDC, const BITMAPINFO* info, UINT, void** bits, HANDLE, DWORD)
{
    // Cleared first, so a failed call leaves the caller with a null pointer.
    if (bits)
        *bits = nullptr;
    if (!info || info->bmiHeader.biBitCount != 32 || info->bmiHeader.biWidth <= 0 || info->bmiHeader.biHeight == 0 ||
        shouldFail("CreateDIBSection"))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const LONG height = info->bmiHeader.biHeight;
    std::lock_guard<std::mutex> lock(state().mutex);
    // The sign of the height carries the row order: -3 makes a top-down bitmap of 3 rows, 3 a
    // bottom-up one.
    HGDIOBJ handle = addObject(bitmapOf(info->bmiHeader.biWidth, height < 0 ? -height : height, height < 0));
    // Taken after the entry is in the table. The caller writes to these pixels directly, without
    // the mutex, and may do so until the bitmap is deleted.
    if (bits)
        *bits = object(handle)->pixels.data();
    return handle;
}

int getObject(HGDIOBJ handle, int size, void* out)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    GdiEntry* entry = object(handle);
    // Answers for bitmaps only, and a buffer smaller than BITMAP gets nothing rather than a
    // partial copy.
    if (!entry || entry->kind != GdiEntry::Kind::Bitmap || size < static_cast<int>(sizeof(BITMAP)) || !out)
        return 0;
    BITMAP bitmap;
    bitmap.bmWidth = entry->width;
    bitmap.bmHeight = entry->height;
    bitmap.bmWidthBytes = entry->width * 4;
    bitmap.bmBits = entry->pixels.data();
    std::memcpy(out, &bitmap, sizeof bitmap);
    return sizeof(BITMAP);
}

int fillRect(HDC dc, const RECT* rect, HBRUSH brush)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    GdiEntry* target = targetOf(dc);
    GdiEntry* fill = object(brush);
    if (!target || !fill || !rect || fill->kind != GdiEntry::Kind::Brush)
        return 0;
    const std::uint32_t pixel = pixelOf(fill->colour);
    // The rectangle is clipped to the bitmap, with right and bottom exclusive: left 2 and right 5
    // fill columns 2 to 4. A rectangle wholly outside changes nothing and still returns 1.
    for (int y = std::max(0, static_cast<int>(rect->top)); y < std::min(target->height, static_cast<int>(rect->bottom)); ++y)
        for (int x = std::max(0, static_cast<int>(rect->left)); x < std::min(target->width, static_cast<int>(rect->right)); ++x)
            *at(*target, x, y) = pixel;
    return 1;
}

BOOL bitBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    GdiEntry* to = targetOf(target);
    GdiEntry* from = targetOf(source);
    if (!to || !from || rop != SRCCOPY)
        return FALSE;
    for (int row = 0; row < height; ++row)
    {
        for (int column = 0; column < width; ++column)
        {
            const int tx = x + column, ty = y + row, sx = sourceX + column, sy = sourceY + row;
            // Each pixel is checked against both bitmaps and skipped if it is outside either. With
            // x = -2, sourceX = 0 and width 5, target columns 0 to 2 receive source columns 2 to
            // 4.
            if (tx >= 0 && ty >= 0 && tx < to->width && ty < to->height && sx >= 0 && sy >= 0 &&
                sx < from->width && sy < from->height)
                *at(*to, tx, ty) = *at(*from, sx, sy);
        }
    }
    return TRUE;
}

COLORREF setTextColor(HDC dc, COLORREF colour)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    DcEntry* entry = dcOf(dc);
    // Returns the previous colour; 0xFFFFFFFF marks an unknown context, as no RGB colour has its
    // top byte set.
    return entry ? std::exchange(entry->textColour, colour) : 0xFFFFFFFF;
}

int setBkMode(HDC dc, int mode)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    DcEntry* entry = dcOf(dc);
    return entry ? std::exchange(entry->bkMode, mode) : 0;
}

HFONT createFontIndirect(const LOGFONTW* font)
{
    if (!font || shouldFail("CreateFontIndirectW"))
        return nullptr;
    std::lock_guard<std::mutex> lock(state().mutex);
    GdiEntry entry;
    entry.kind = GdiEntry::Kind::Font;
    entry.font = *font;
    return addObject(entry);
}

int drawText(HDC dc, const char16_t* text, int count, RECT* rect, UINT format)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    DcEntry* entry = dcOf(dc);
    if (!entry || !text || !rect)
        return 0;
    // A negative count means the text ends at its terminator; otherwise exactly count characters
    // are read.
    const std::u16string drawn = count < 0 ? std::u16string(text) : std::u16string(text, count);
    GdiEntry* font = object(entry->font);
    // If the selected font has been deleted, the default height of -12 is used.
    const LONG height = font ? font->font.lfHeight : -12;
    state().texts.push_back(DrawnText{drawn, *rect, format, entry->textColour, height});
    return height < 0 ? -height : height;
}

BOOL systemParametersInfoForDpi(UINT action, UINT, void* out, UINT, UINT dpi)
{
    auto* metrics = static_cast<NONCLIENTMETRICSW*>(out);
    // cbSize must match exactly, which shows that the caller filled in the structure's size before
    // the fonts are written to it.
    if (action != SPI_GETNONCLIENTMETRICS || !metrics || metrics->cbSize != sizeof(NONCLIENTMETRICSW) ||
        shouldFail("SystemParametersInfoForDpi"))
        return FALSE;
    LOGFONTW font;
    // Scales 12 by the DPI and negates it, since a negative height means character height: at 144
    // DPI it is -18.
    font.lfHeight = -mulDiv(12, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
    font.lfWeight = 400;
    // Five units are copied: four letters and the terminator.
    std::memcpy(font.lfFaceName, u"Sans", 5 * sizeof(char16_t));
    metrics->lfCaptionFont = metrics->lfMenuFont = metrics->lfStatusFont = metrics->lfMessageFont = font;
    metrics->iCaptionHeight = getSystemMetricsForDpi(SM_CYCAPTION, dpi);
    return TRUE;
}

std::vector<DrawnText> drawnTexts()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().texts;
}

std::vector<std::uint32_t> bitmapPixels(HBITMAP bitmap, int* width, int* height)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return pixelsOf(bitmap, width, height);
}

std::vector<std::uint32_t> windowPixels(HWND hwnd, int* width, int* height)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().surfaces.find(hwnd);
    return it == state().surfaces.end() ? std::vector<std::uint32_t>() : pixelsOf(it->second, width, height);
}

std::size_t liveGdiObjects()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Surfaces live in the objects table but belong to windows, so they are subtracted: two
    // brushes and one painted window are three non-stock objects, and the result is 2.
    return static_cast<std::size_t>(std::count_if(state().objects.begin(), state().objects.end(),
                                                  [](const auto& entry) { return !entry.second.stock; })) -
           state().surfaces.size();
}
} // namespace Platform
