// The procedure of the "NIMB" window class: frame, sizing, activation and closing.
#include "windows/nimb/WindowProcedures.hpp"

#include <string_view>

#include "platform/win32/DragDrop.hpp"
#include "platform/win32/Dwm.hpp"
#include "platform/win32/Gdi.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Input.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/WebView2.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/FileDrop.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/ServerThread.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/Windows.hpp"

using namespace Platform;

namespace
{
constexpr int DevToolsHotKey = 218;

/// A tabbed window whose title area holds the tab strip.
bool hasCustomTitleBar(const WindowState* state) { return state && state->tabbed && isCaptioned(state->hwnd); }

// Goes from window to record to tab and is null when either lookup fails, so callers test the
// result.
DocumentTab* activeTab(HWND hwnd)
{
    const WindowState* state = findWindow(hwnd);
    return state ? findTab(state->activeViewId) : nullptr;
}

/// One axis of keeping a new window inside its monitor's work area.
LONG keepInside(LONG position, LONG size, LONG workStart, LONG workEnd, LONG monitorStart, LONG monitorEnd)
{
    // A window that fills the work area or exceeds it stays where it is. Otherwise it is shifted
    // by the width of the strip reserved on that side, not clamped to the edge. With a monitor
    // from 0 to 1080 and a work area ending at 1040, position 300 and size 780 end at 1080, so the
    // result is 300 + 1040 - 1080 = 260.
    if (size >= workEnd - workStart)
        return position;
    if (position < workStart)
        return position + workStart - monitorStart;
    if (position + size > workEnd)
        return position + workEnd - monitorEnd;
    return position;
}

void onCreate(HWND hwnd, const CREATESTRUCTW* create)
{
    dragAcceptFiles(hwnd, TRUE);
    applyTitleBarTheme(hwnd);
    MONITORINFO info;
    if (!create || !getMonitorInfo(monitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &info))
        return;
    const RECT& work = info.rcWork;
    const RECT& monitor = info.rcMonitor;
    const LONG x = keepInside(create->x, create->cx, work.left, work.right, monitor.left, monitor.right);
    const LONG y = keepInside(create->y, create->cy, work.top, work.bottom, monitor.top, monitor.bottom);
    if (x != create->x || y != create->y)
        setWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void onDestroy(HWND hwnd)
{
    WindowState* state = findWindow(hwnd);
    if (!state)
        return;
    removeDropOverlay(*state);
    // WM_DESTROY comes before WM_NCDESTROY, where the record is erased, so this window still
    // counts and a size of 1 means it is the last. Erasing the record earlier would skip the
    // server's stop.
    if (gWindows.size() == 1)
        stopServerAndWait();
}

void onActivate(HWND hwnd, WPARAM wParam)
{
    if (loWord(wParam) != 0)
    {
        // A registered hot key is taken from the whole system, so it is held only while the window
        // is active and given back on deactivation.
        registerHotKey(hwnd, DevToolsHotKey, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, 0x49);
        if (const WindowState* state = findWindow(hwnd); state && state->tabbed)
            gLastDocumentWindow = hwnd;
        return;
    }
    unregisterHotKey(hwnd, DevToolsHotKey);
    hideTabHoverCard();
}

LRESULT onPaint(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    const WindowState* state = findWindow(hwnd);
    if (!hasCustomTitleBar(state))
        return defWindowProc(hwnd, message, wParam, lParam);
    // Painting has to go through beginPaint, which validates the region; otherwise WM_PAINT would
    // keep coming. GDI's black also leaves alpha at 0, which lets an extended DWM frame show
    // through the band.
    PAINTSTRUCT paint;
    const HDC dc = beginPaint(hwnd, &paint);
    RECT band;
    getClientRect(hwnd, &band);
    band.bottom = std::min(band.bottom, band.top + captionHeight(*state));
    fillRect(dc, &band, static_cast<HBRUSH>(getStockObject(BLACK_BRUSH)));
    endPaint(hwnd, &paint);
    return 0;
}

void onClose(HWND hwnd)
{
    WindowState* state = findWindow(hwnd);
    if (!state || state->tabs.empty())
    {
        destroyWindow(hwnd);
        return;
    }
    // With tabs open the window is not destroyed here: the flag marks the whole window as closing,
    // and only the first tab is asked to close.
    state->closingAll = true;
    requestCloseTab(hwnd, state->tabs.front());
}

void onDisplayChange(HWND hwnd)
{
    const WindowState* state = findWindow(hwnd);
    DocumentTab* tab = activeTab(hwnd);
    // Display changes matter only while a presenter window is open or a presentation is full
    // screen, and then only if the number of monitors differs from the last placement. A mere
    // resolution change moves nothing.
    if (!state || !tab || !(tab->secondaryWindow || state->presentationFullScreen))
        return;
    if (static_cast<int>(listMonitors().size()) != state->monitorCount)
        placePresentationWindows(*tab);
}

void onNcDestroy(HWND hwnd)
{
    WindowState* state = findWindow(hwnd);
    if (!state)
        return;
    if (state->stripController)
        state->stripController->Close();
    state->stripController.Reset();
    state->stripWebView.Reset();
    // The erase ends the record's life, so state must not be used after it; the web view objects
    // are closed and released before, and the code below works with the handle alone.
    gWindows.erase(hwnd);
    if (gLastDocumentWindow != hwnd)
        return;
    gLastDocumentWindow = nullptr;
    // The map is ordered by handle value, so the successor is the first tabbed window in that
    // order, not the one used most recently. Without one the global stays null.
    for (const auto& [handle, window] : gWindows)
        if (window.tabbed)
        {
            gLastDocumentWindow = handle;
            break;
        }
}

LRESULT onNcCalcSize(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // With wParam zero, lParam points to a plain RECT and not to NCCALCSIZE_PARAMS, so that form
    // must go to the default procedure.
    if (!wParam || !hasCustomTitleBar(findWindow(hwnd)))
        return defWindowProc(hwnd, message, wParam, lParam);
    // The client area reaches the top of the window: the tab strip is the caption.
    auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam);
    // The default procedure insets all four sides for the frame. Restoring only the top gives the
    // title area to the client while the side and bottom borders remain.
    const LONG top = params->rgrc[0].top;
    const LRESULT result = defWindowProc(hwnd, message, wParam, lParam);
    params->rgrc[0].top = top;
    return result;
}

LRESULT onNcHitTest(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The default procedure decides first, so hits on the remaining borders keep their sizing
    // codes. The title area now counts as client, and only such hits are refined.
    const LRESULT hit = defWindowProc(hwnd, message, wParam, lParam);
    const WindowState* state = findWindow(hwnd);
    if (hit != HTCLIENT || !state)
        return hit;
    return hasCustomTitleBar(state) ? captionHitTest(*state, message, wParam, lParam) : HTCLIENT;
}

/// The smallest window the nearest monitor's work area allows.
SIZE minimumWindowSize(HWND hwnd)
{
    MONITORINFO info;
    if (!getMonitorInfo(monitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info))
        return { 1000, 800 };
    const LONG width = info.rcWork.right - info.rcWork.left;
    const LONG height = info.rcWork.bottom - info.rcWork.top;
    const double ratio = height > 0 ? static_cast<double>(width) / height : 0;
    // Normally a quarter of the width and a third of the height: 1920 by 1040 gives 480 by 346.
    // Very wide or very tall areas get a fixed value on one axis: 3440 by 1400 has a ratio of 2.46
    // and gives 860 by 800.
    if (ratio < 0.49)
        return { 1000, height / 3 };
    if (ratio > 2.01)
        return { width / 4, 800 };
    return { width / 4, height / 3 };
}

/// Widens [start, end) to minimum from the dragged edge, or around its centre.
void enforceMinimum(LONG& start, LONG& end, LONG minimum, bool startEdge, bool endEdge)
{
    if (end - start >= minimum)
        return;
    if (startEdge)
        start = end - minimum;
    else if (endEdge)
        end = start + minimum;
    else
    {
        // Reached when neither edge of this axis is being dragged: 100 to 300 with a minimum of
        // 480 becomes -40 to 440, around the same centre 200.
        start = (start + end) / 2 - minimum / 2;
        end = start + minimum;
    }
}

void onSizing(HWND hwnd, WPARAM edge, RECT* rect)
{
    if (edge < WMSZ_LEFT || edge > WMSZ_BOTTOMRIGHT || !rect)
        return;
    const SIZE minimum = minimumWindowSize(hwnd);
    // A corner counts for one edge on each axis, so the opposite corner stays put. Dragging a
    // single side leaves the other axis without a dragged edge.
    const bool left = edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT;
    const bool right = edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT;
    const bool top = edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT;
    const bool bottom = edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT;
    enforceMinimum(rect->left, rect->right, minimum.cx, left, right);
    enforceMinimum(rect->top, rect->bottom, minimum.cy, top, bottom);
}

void onDropFiles(HWND hwnd, HDROP drop)
{
    POINT point;
    if (!dragQueryPoint(drop, &point))
        point = POINT{ -1, -1 };
    handleDroppedFiles(hwnd, drop, point);
    // Frees the drop handle, so it has to follow the handling, which still reads the paths from
    // it.
    dragFinish(drop);
}

void onHotKey(HWND hwnd, WPARAM id)
{
    if (id != DevToolsHotKey)
        return;
    if (const DocumentTab* tab = activeTab(hwnd); tab && tab->webView)
        tab->webView->OpenDevToolsWindow();
}

void onDpiChanged(HWND hwnd, const RECT* suggested)
{
    // Windows suggests a rectangle suited to the new DPI; taking it whole keeps the window's
    // apparent size. The contents are laid out again by the WM_SIZE that a changed size causes.
    setWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
}

/// The messages with a result of their own, or passed to the default procedure.
LRESULT dispatchFrameMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, bool& handled)
{
    handled = true;
    switch (message)
    {
        case WM_PAINT:
            return onPaint(hwnd, message, wParam, lParam);
        case WM_NCCALCSIZE:
            return onNcCalcSize(hwnd, message, wParam, lParam);
        case WM_NCHITTEST:
            return onNcHitTest(hwnd, message, wParam, lParam);
        case WM_SIZING:
            onSizing(hwnd, wParam, reinterpret_cast<RECT*>(lParam));
            // TRUE tells Windows that the rectangle was processed, so the drag continues with the
            // enforced minimum.
            return TRUE;
        case WM_TIMER:
            // Timer 1 belongs to the drop overlay; other timers, and windows without a record, get
            // the default handling.
            if (WindowState* state = findWindow(hwnd); state && wParam == 1)
            {
                hideDropOverlayIfIdle(*state);
                return 0;
            }
            return defWindowProc(hwnd, message, wParam, lParam);
        default:
            handled = false;
            return 0;
    }
}

/// The messages whose handling ends in 0; false for any other message.
bool dispatchPlainMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
        case WM_CREATE:
            onCreate(hwnd, reinterpret_cast<const CREATESTRUCTW*>(lParam));
            return true;
        case WM_DESTROY:
            onDestroy(hwnd);
            return true;
        case WM_SIZE:
            if (WindowState* state = findWindow(hwnd))
                layoutWindow(*state);
            return true;
        case WM_ACTIVATE:
            onActivate(hwnd, wParam);
            return true;
        case WM_SETFOCUS:
            // The frame passes keyboard focus on to the active page; otherwise keystrokes would
            // stay with the frame window.
            if (const DocumentTab* tab = activeTab(hwnd); tab && tab->controller)
                tab->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return true;
        case WM_CLOSE:
            onClose(hwnd);
            return true;
        case WM_SETTINGCHANGE:
            // The setting's name may be null, so lParam is tested before it is read as text.
            if (lParam && std::u16string_view(reinterpret_cast<const char16_t*>(lParam)) == u"ImmersiveColorSet")
                applyTitleBarTheme(hwnd);
            return true;
        case WM_DISPLAYCHANGE:
            onDisplayChange(hwnd);
            return true;
        case WM_NCDESTROY:
            onNcDestroy(hwnd);
            return true;
        case WM_DROPFILES:
            onDropFiles(hwnd, reinterpret_cast<HDROP>(wParam));
            return true;
        case WM_DPICHANGED:
            onDpiChanged(hwnd, reinterpret_cast<const RECT*>(lParam));
            return true;
        case WM_HOTKEY:
            onHotKey(hwnd, wParam);
            return true;
        default:
            return handleTabMessage(hwnd, message, wParam, lParam);
    }
}
} // namespace

LRESULT WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // Caption buttons drawn in the extended frame answer first.
    if (message != WM_NCHITTEST && hasCustomTitleBar(findWindow(hwnd)))
    {
        // WM_NCHITTEST is kept from DWM here, so that onNcHitTest alone decides about the custom
        // title area.
        LRESULT result = 0;
        if (dwmDefWindowProc(hwnd, message, wParam, lParam, &result))
            return result;
    }
    bool handled = false;
    // The handled flag is needed because 0 is also a valid result, as after WM_PAINT; the value
    // alone could not tell whether the message was taken.
    const LRESULT result = dispatchFrameMessage(hwnd, message, wParam, lParam, handled);
    if (handled)
        return result;
    if (dispatchPlainMessage(hwnd, message, wParam, lParam))
        return 0;
    return defWindowProc(hwnd, message, wParam, lParam);
}
