/*
 * Works out where the tab strip and document views lie in a window that draws its own caption,
 * colours that caption, answers its hit tests and drives the tab hover card. The band and inset
 * heights feed both the rectangles and the hit test, so views and draggable area move together.
 * The hover card keeps its state in gHoverCard: showTabHoverCard stores tab, anchor and colours,
 * then draws at once or starts a timer. renderTabHoverCard looks the tab and its window up afresh
 * each time before it draws.
 */
#include "windows/nimb/TitleBar.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "common/Log.hpp"
#include "common/SettingsStorage.hpp"
#include "common/Util.hpp"
#include "platform/win32/Dwm.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Gdi.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Registry.hpp"
#include "platform/win32/WebView2.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/FileDialogs.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/HoverCardImage.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/Translations.hpp"

using namespace Platform;

namespace
{
// 96 dpi is scale 1: a length of 36 stays 36 there and becomes 54 at 144 dpi.
int dip(HWND hwnd, int length) { return mulDiv(length, static_cast<int>(getDpiForWindow(hwnd)), 96); }

/// A tabbed window whose caption area holds the tab strip.
bool hasCustomCaption(const WindowState& window) { return window.tabbed && isCaptioned(window.hwnd); }

// While the strip is hidden this is 0 and the document moves up to the frame inset. captionHeight
// uses the same 36 without asking for stripVisible, so the two numbers have to change together.
int stripBandHeight(const WindowState& window) { return window.stripVisible ? dip(window.hwnd, 36) : 0; }

/// The right edge of the strip: where the caption buttons begin, when they can be read.
LONG stripRight(const WindowState& window, const RECT& client)
{
    // The button bounds are relative to the window and the frame is in screen coordinates, so only
    // the frame's width is used below.
    RECT buttons;
    RECT frame;
    if (!hasCustomCaption(window) || !getWindowRect(window.hwnd, &frame)
        || failed(dwmGetWindowAttribute(window.hwnd, DWMWA_CAPTION_BUTTON_BOUNDS, &buttons, sizeof buttons))
        || buttons.left >= buttons.right)
        return client.right;
    // Example: window 1016 wide, client 1000, buttons from 870 to 1008. The side border is 8, the
    // distance from the buttons to the nearer edge is also 8, so the gap is 0 and the strip ends
    // at 1000 - 138 = 862.
    const LONG width = frame.right - frame.left;
    const LONG half = (width - (client.right - client.left)) / 2;
    // Taking the smaller distance finds the edge the buttons sit at, so buttons on the left, from
    // 8 to 146, give the same 862.
    const LONG gap = std::max<LONG>(0, std::min(width - buttons.right, buttons.left) - half);
    const LONG right = client.right - gap - (buttons.right - buttons.left);
    // A client area narrower than the buttons gives a strip of width 0, not a negative one.
    return std::clamp(right, client.left, client.right);
}

HWND createHoverCardWindow()
{
    // The styles keep the card from taking the focus and from getting a taskbar button. It is made
    // hidden and without a size; placeHoverCard supplies both size and visibility.
    const HWND card = createWindowEx(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, u"NIMBTabHoverCard", u"",
                                     WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, gInstance, nullptr);
    if (!card)
        return nullptr;
    // Older Windows refuses this attribute. The outcome is remembered because renderTabHoverCard
    // sets the system border colour only on a rounded card.
    const DWORD corners = DWMWCP_ROUNDSMALL;
    gHoverCard.roundedCorners
        = succeeded(dwmSetWindowAttribute(card, DWMWA_WINDOW_CORNER_PREFERENCE, &corners, sizeof corners));
    return card;
}

/// Places the card top-most beside its anchor, inside the work area horizontally.
void placeHoverCard(HWND tabWindow, SIZE size)
{
    // With alignRight the anchor is the card's right edge: anchor 500 and width 200 give x = 300.
    LONG x = gHoverCard.anchor.x - (gHoverCard.alignRight ? size.cx : 0);
    MONITORINFO info;
    // The left edge is applied last, so a card wider than the work area keeps its left side
    // visible and overflows on the right.
    if (getMonitorInfo(monitorFromPoint(gHoverCard.anchor, MONITOR_DEFAULTTONEAREST), &info))
        x = std::max(info.rcWork.left, std::min(x, info.rcWork.right - size.cx));
    const LONG y = gHoverCard.anchor.y + dip(tabWindow, 4);
    setWindowPos(gHoverCard.window, HWND_TOPMOST, x, y, size.cx, size.cy, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    // The picture can change while place and size stay the same, so the move alone may not
    // repaint. updateWindow then paints without waiting for the message queue.
    invalidateRect(gHoverCard.window, nullptr, FALSE);
    updateWindow(gHoverCard.window);
}

bool parseHexColour(const std::string& digits, COLORREF& colour)
{
    // Checking each character first means std::stoi below cannot throw. The unsigned char
    // parameter keeps isxdigit defined for bytes above 127.
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return false;
    auto channel = [&digits](std::size_t index, std::size_t width) {
        const int value = std::stoi(digits.substr(index * width, width), nullptr, 16);
        // A single digit is doubled as in CSS: f is 15 * 17 = 255, and 8 is 136, the same as 88.
        return static_cast<BYTE>(width == 1 ? value * 17 : value);
    };
    // One digit per channel for lengths 3 and 4, two for 6 and 8, and 0 rejects the rest. A fourth
    // channel, the alpha, must be hex digits too but is otherwise ignored.
    const std::size_t width = digits.size() == 3 || digits.size() == 4 ? 1 : digits.size() == 6 || digits.size() == 8 ? 2 : 0;
    if (width == 0)
        return false;
    colour = rgb(channel(0, width), channel(1, width), channel(2, width));
    return true;
}

bool parseRgbFunction(const std::string& text, COLORREF& colour)
{
    // The caller has checked the prefix, so the bracket is there. Only three whole numbers are
    // read and the rest is ignored: "rgba(10, 20, 30, 0.5)" gives 10, 20, 30, while percentages
    // and fractions among the first three fail.
    const std::size_t open = text.find('(');
    int channels[3];
    std::size_t at = open + 1;
    for (int& channel : channels)
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ','))
            ++at;
        std::size_t end = at;
        // At most four digits are taken and a fifth one rejects the text, so std::stoi cannot
        // overflow. The check against 255 then sorts out values such as 1000.
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) && end - at < 4)
            ++end;
        if (end == at || (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))))
            return false;
        channel = std::stoi(text.substr(at, end - at));
        if (channel > 255)
            return false;
        at = end;
    }
    colour = rgb(static_cast<BYTE>(channels[0]), static_cast<BYTE>(channels[1]), static_cast<BYTE>(channels[2]));
    return true;
}
} // namespace

int frameInset(HWND hwnd)
{
    const UINT dpi = getDpiForWindow(hwnd);
    return getSystemMetricsForDpi(SM_CYFRAME, dpi) + getSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
}

bool isCaptioned(HWND hwnd)
{
    // WS_CAPTION consists of two bits, one of which is WS_BORDER, so a test for non-zero would
    // also accept a window with a mere border.
    return (static_cast<DWORD>(getWindowLongPtr(hwnd, GWL_STYLE)) & WS_CAPTION) == WS_CAPTION;
}

int captionHeight(const WindowState& window)
{
    return hasCustomCaption(window) ? frameInset(window.hwnd) + dip(window.hwnd, 36) : 0;
}

void tabStripRect(RECT& rect, const WindowState& window)
{
    RECT client;
    getClientRect(window.hwnd, &client);
    rect = client;
    // The limits keep the rectangle from turning inside out when the client area is very low. The
    // bottom is counted from the top just moved: with an inset of 8 at 96 dpi the band runs from 8
    // to 44.
    rect.top = std::min(rect.top + (hasCustomCaption(window) ? frameInset(window.hwnd) : 0), rect.bottom);
    rect.bottom = std::min(rect.top + stripBandHeight(window), rect.bottom);
    rect.right = stripRight(window, client);
}

void documentRect(RECT& rect, const WindowState& window)
{
    getClientRect(window.hwnd, &rect);
    const int inset = hasCustomCaption(window) ? frameInset(window.hwnd) : 0;
    rect.top = std::min(rect.top + inset + stripBandHeight(window), rect.bottom);
}

void layoutWindow(WindowState& window)
{
    // The order is left, right, top, bottom, so the frame grows into the client area at the top
    // only, and by 0 without a caption.
    const MARGINS margins{ 0, 0, captionHeight(window), 0 };
    dwmExtendFrameIntoClientArea(window.hwnd, &margins);
    if (window.stripController)
    {
        RECT strip;
        tabStripRect(strip, window);
        window.stripController->put_Bounds(strip);
    }
    RECT document;
    documentRect(document, window);
    // Background tabs get their bounds as well, so their views are up to date before they are
    // shown. A tab still waiting for its controller is skipped and gets its bounds in
    // documentControllerCreated.
    for (const int id : window.tabs)
        if (const DocumentTab* tab = findTab(id); tab && tab->controller)
            tab->controller->put_Bounds(document);
}

bool prefersDarkTheme()
{
    if (const std::optional<bool> dark = Desktop::getDarkMode())
        return *dark;
    DWORD light = 1;
    DWORD size = sizeof(light);
    const bool read = regGetValue(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                  u"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size)
                      == ERROR_SUCCESS;
    // A value that cannot be read means light; a value that was read means dark unless it is 1.
    return read && light != 1;
}

std::string currentThemeName() { return prefersDarkTheme() ? "dark" : "light"; }

void applyTitleBarTheme(HWND hwnd)
{
    const bool dark = prefersDarkTheme();
    const BOOL value = dark ? TRUE : FALSE;
    const HRESULT result = dwmSetWindowAttribute(hwnd, DWMWA_USE_IMMERSIVE_DARK_MODE, &value, sizeof value);
    if (failed(result))
    {
        Log::debug("DwmSetWindowAttribute() for a dark title bar failed: ", result);
        return;
    }
    if (const WindowState* window = findWindow(hwnd); window && hasCustomCaption(*window))
    {
        // A COLORREF holds blue, green, red, but these greys have three equal bytes, so the order
        // does not matter.
        const COLORREF caption = dark ? 0x303030 : 0xE8E8E8;
        dwmSetWindowAttribute(hwnd, DWMWA_CAPTION_COLOR, &caption, sizeof caption);
    }
    // Nothing is moved, sized or restacked; SWP_FRAMECHANGED alone makes the system work out the
    // frame again under the new attributes.
    setWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
}

void applyTitleBarThemeToAll()
{
    // Changing the frame sends messages to the window at once. Working on copied handles keeps the
    // loop valid if gWindows changes meanwhile.
    std::vector<HWND> windows;
    for (const auto& entry : gWindows)
        windows.push_back(entry.first);
    for (const HWND hwnd : windows)
        applyTitleBarTheme(hwnd);
}

LRESULT captionHitTest(const WindowState& window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const HWND hwnd = window.hwnd;
    // Screen coordinates are signed: on a monitor left of the primary one, 0xFFF6 has to become
    // -10 and not 65526.
    POINT point{ static_cast<std::int16_t>(loWord(static_cast<WPARAM>(lParam))),
                 static_cast<std::int16_t>(hiWord(static_cast<WPARAM>(lParam))) };
    screenToClient(hwnd, &point);
    const int inset = frameInset(hwnd);
    // A maximised window has no top edge to resize by, so its topmost rows count as caption too.
    if (isZoomed(hwnd) || point.y >= inset)
    {
        // DWM has to be asked first because it knows the minimise, maximise and close buttons.
        // Without its answer they would count as plain caption.
        LRESULT result = 0;
        if (dwmDefWindowProc(hwnd, message, wParam, lParam, &result))
            return result;
        return point.y < captionHeight(window) ? HTCAPTION : HTCLIENT;
    }
    RECT client;
    getClientRect(hwnd, &client);
    // In a mirrored window client x runs from the right, so a small x is the right corner on the
    // screen.
    const bool rightToLeft = static_cast<DWORD>(getWindowLongPtr(hwnd, GWL_EXSTYLE)) & WS_EX_LAYOUTRTL;
    if (point.x < inset)
        return rightToLeft ? HTTOPRIGHT : HTTOPLEFT;
    if (point.x >= client.right - inset)
        return rightToLeft ? HTTOPLEFT : HTTOPRIGHT;
    return HTTOP;
}

void showTabHoverCard(WindowState& window, int viewId, int x, int y, const std::string& background,
                      const std::string& text, const std::string& border, bool alignRight,
                      const std::string& thumbnailBackground)
{
    if (!gHoverCard.window)
        gHoverCard.window = createHoverCardWindow();
    if (!gHoverCard.window)
        return;
    gHoverCard.viewId = viewId;
    RECT strip;
    tabStripRect(strip, window);
    POINT anchor{ strip.left, strip.top };
    clientToScreen(window.hwnd, &anchor);
    // The strip's origin is already in screen pixels, while x and y are CSS pixels: at 144 dpi an
    // x of 100 adds 150.
    gHoverCard.anchor = POINT{ anchor.x + dip(window.hwnd, x), anchor.y + dip(window.hwnd, y) };
    gHoverCard.alignRight = alignRight;
    gHoverCard.background = parseCssColor(background, rgb(0xF8, 0xF9, 0xFA));
    gHoverCard.text = parseCssColor(text, rgb(0x33, 0x33, 0x33));
    gHoverCard.border = parseCssColor(border, rgb(0x94, 0x94, 0x94));
    gHoverCard.thumbnailBackground = parseCssColor(thumbnailBackground, rgb(0xE8, 0xE8, 0xE8));
    // A visible card follows the pointer to the next tab at once. Otherwise it waits 500 ms, and a
    // further call sets the same timer 1 again, which restarts the wait.
    if (isWindowVisible(gHoverCard.window))
        renderTabHoverCard();
    else
        setTimer(gHoverCard.window, 1, 500, nullptr);
}

void hideTabHoverCard()
{
    // Cleared before anything else because killTimer does not remove a timer message that is
    // already queued.
    gHoverCard.viewId = 0;
    if (!gHoverCard.window)
        return;
    killTimer(gHoverCard.window, 1);
    showWindow(gHoverCard.window, SW_HIDE);
}

void renderTabHoverCard()
{
    // Time may have passed since the hover began, so the tab can be closed or have moved to
    // another window.
    const DocumentTab* tab = findTab(gHoverCard.viewId);
    const WindowState* window = tab ? findWindow(tab->window.load()) : nullptr;
    if (!gHoverCard.window)
        return;
    // The active tab needs no preview, and without a thumbnail there is nothing to show.
    if (!window || tab->thumbnail.empty() || window->activeViewId == tab->viewId)
    {
        showWindow(gHoverCard.window, SW_HIDE);
        return;
    }
    const HoverCardMetrics metrics = HoverCardMetrics::forDpi(static_cast<int>(getDpiForWindow(window->hwnd)));
    std::string label = fileUriToWindowsPath(tab->url);
    if (label.empty())
        label = tab->title;
    std::u16string caption = translateUiText("Preview of %1");
    // A translation without the placeholder is used as it is.
    if (const std::size_t at = caption.find(u"%1"); at != std::u16string::npos)
        caption.replace(at, 2, Util::utf8ToWide(label));
    setWindowText(gHoverCard.window, caption.c_str());
    // The new bitmap is made before the old one is deleted, so a failed drawing leaves the former
    // picture in place. gHoverCard owns one bitmap at a time.
    const HBITMAP bitmap = drawHoverCard(metrics, label, tab->thumbnail, gHoverCard);
    if (!bitmap)
        return;
    if (gHoverCard.bitmap)
        deleteObject(gHoverCard.bitmap);
    gHoverCard.bitmap = bitmap;
    if (gHoverCard.roundedCorners)
        dwmSetWindowAttribute(gHoverCard.window, DWMWA_BORDER_COLOR, &gHoverCard.border, sizeof gHoverCard.border);
    placeHoverCard(window->hwnd, SIZE{ metrics.width(), metrics.height() });
}

COLORREF parseCssColor(const std::string& text, COLORREF fallback)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return fallback;
    // A character other than blank or tab exists here, so the last search succeeds and trimmed[0]
    // is valid.
    const std::string trimmed = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    COLORREF colour = fallback;
    if (trimmed[0] == '#')
        return parseHexColour(trimmed.substr(1), colour) ? colour : fallback;
    // The match is case-sensitive; colour names and other functions end in the fallback.
    if (trimmed.starts_with("rgb(") || trimmed.starts_with("rgba("))
        return parseRgbFunction(trimmed, colour) ? colour : fallback;
    return fallback;
}
