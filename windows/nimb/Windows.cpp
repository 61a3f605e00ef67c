/*
 * Makes the tabbed document windows and carries their tabs through activation, moving, closing and
 * full screen, keeping gWindows and gTabs in step with the real windows and browser views. A
 * window holds the ordered view ids of its tabs and each tab holds its window's handle, so a move
 * changes both sides. Closing a tab with a live page takes two passes: the page is asked by
 * script, its consent marks the tab as closing and posts WM_APP_CLOSE_TAB, and a further
 * requestCloseTab then removes the tab. A window that loses its last tab is destroyed.
 */
#include "windows/nimb/Windows.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include "common/AppDocRegistry.hpp"
#include "common/Log.hpp"
#include "common/Util.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Input.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/WebView2.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/TabStrip.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/WebViews.hpp"
#include "windows/nimb/WindowProcedures.hpp"

using namespace Platform;

namespace
{
// The page's own save-and-close comes first. A page without it, or one that throws on the way,
// posts CLOSE_WINDOW instead, which handleClosingCommand takes as consent.
constexpr const char16_t* CloseScript
    = u"try {  if (window.app && window.app.map      && typeof window.app.map._saveAndClose === 'function')"
      u"    window.app.map._saveAndClose();  else window.postMobileMessage('CLOSE_WINDOW');}"
      u" catch (e) { window.postMobileMessage('CLOSE_WINDOW'); }";
// Each level is tested because a page that is still loading may have no map yet; it then does
// nothing.
constexpr const char16_t* ThumbnailScript
    = u"if (window.app && window.app.map && window.app.map.requestTabThumbnail)"
      u"  window.app.map.requestTabThumbnail();";

/// 90 % of the primary monitor's work area, or 1200 by 900 without monitor information.
SIZE documentWindowSize()
{
    // A work area of 1920 by 1040 gives 1728 by 936; the casts drop fractions.
    MONITORINFO info;
    if (!getMonitorInfo(gPrimaryMonitor, &info))
        return { 1200, 900 };
    return { static_cast<LONG>(0.9 * (info.rcWork.right - info.rcWork.left)),
             static_cast<LONG>(0.9 * (info.rcWork.bottom - info.rcWork.top)) };
}

/// Top-left corner of a window of that size whose caption centre is at, kept
/// inside the work area of at's monitor (the size is cut to it first).
POINT placeAround(POINT at, SIZE& size)
{
    // The frame above the caption plus half the caption's height puts the caption's middle on the
    // point: a frame of 4, padding of 4 and a caption of 22 put the top edge 19 pixels above it.
    const int inset = getSystemMetrics(SM_CYFRAME) + getSystemMetrics(SM_CXPADDEDBORDER);
    POINT corner{ at.x - size.cx / 2, at.y - inset - getSystemMetrics(SM_CYCAPTION) / 2 };
    MONITORINFO info;
    // A point off every screen still gets the nearest monitor. Without monitor information neither
    // the size nor the corner is limited.
    if (!getMonitorInfo(monitorFromPoint(at, MONITOR_DEFAULTTONEAREST), &info))
        return corner;
    const RECT& work = info.rcWork;
    // The size is the caller's variable, so the window is made with the cut size. Cutting must
    // come before the corner is limited, or the right-hand limit could lie left of the work area.
    size.cx = std::min(size.cx, work.right - work.left);
    size.cy = std::min(size.cy, work.bottom - work.top);
    // With a work area from 0 to 1920 and a width of 1728, a point at 1900 wants the left edge at
    // 1036 and gets 192; a point at 100 wants -764 and gets 0.
    corner.x = work.right - size.cx < corner.x ? work.right - size.cx : std::max(corner.x, work.left);
    corner.y = work.bottom - size.cy < corner.y ? work.bottom - size.cy : std::max(corner.y, work.top);
    return corner;
}

// Leaves the focus where it is while the active tab has no view or its view is not to be shown
// yet.
void focusActiveTab(const WindowState& window)
{
    if (const DocumentTab* tab = findTab(window.activeViewId); tab && tab->controller && tab->shown)
        tab->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// Before the strip's view exists the request is dropped; stripVisible in the record, not the view,
// says whether the band takes up room.
void setStripViewVisible(const WindowState& window, bool visible)
{
    if (window.stripController)
        window.stripController->put_IsVisible(visible ? TRUE : FALSE);
}

// The cast keeps the sign of a failure code out of the text: E_FAIL reads 0x80004005.
std::string hexResult(HRESULT result)
{
    return "0x" + Util::toHexPadded(static_cast<std::uint32_t>(result), 8, '0');
}

/// The page could not be asked: the tab closes without its consent.
void closeScriptFailed(int viewId, HRESULT result)
{
    Log::warn("The page of tab ", viewId, " could not run its close script: ", hexResult(result));
    // Looked up again by id, because the script's completion can arrive after the tab has gone.
    DocumentTab* tab = findTab(viewId);
    if (!tab)
        return;
    // The mark must be set before the message is handled, or shouldAskPage would have the failing
    // script run again. Posting, instead of removing the tab here, keeps it alive while
    // askPageToClose or the browser's callback is still on the stack.
    tab->closing = true;
    postMessage(tab->window.load(), WM_APP_CLOSE_TAB, static_cast<WPARAM>(viewId), 0);
}

// Only a connected, visible file or new document is asked. A tab already marked as closing has had
// its turn, so a second request removes it.
bool shouldAskPage(const DocumentTab& tab)
{
    return !tab.closing && !tab.isSecondary && (tab.type == File || tab.type == NewDocument)
           && tab.readerThread.joinable() && tab.webView && tab.shown;
}

void askPageToClose(DocumentTab& tab)
{
    // The callback keeps the id and no reference to the tab, which may be erased before the
    // callback runs.
    const int viewId = tab.viewId;
    // Success only means that the script ran. The page's actual answer arrives separately, through
    // handleClosingCommand.
    const HRESULT started = tab.webView->ExecuteScript(
        CloseScript, Callback<ICoreWebView2ExecuteScriptCompletedHandler>([viewId](HRESULT result, LPCWSTR) {
                         // No exception may leave a COM callback, so failures end in the log.
                         try
                         {
                             if (failed(result))
                                 closeScriptFailed(viewId, result);
                         }
                         catch (const std::exception& exc)
                         {
                             Log::error("Close script completion of tab ", viewId, " failed: ", exc.what());
                         }
                         return S_OK;
                     }).Get());
    // No completion will come: treat it as a script that failed to run.
    if (failed(started))
        closeScriptFailed(viewId, started);
}

/// Ends what ties a tab to presentation windows (its opener's or its own).
void releasePresentation(DocumentTab& tab, WindowState& window)
{
    // When the secondary view closes, its opener leaves full screen and forgets the handle, so
    // that closing the opener later posts nothing to a window that is gone.
    if (tab.isSecondary)
    {
        if (DocumentTab* opener = findTab(tab.openerViewId))
        {
            if (WindowState* openerWindow = findWindow(opener->window.load()))
                leaveFullScreen(*openerWindow);
            opener->secondaryWindow = nullptr;
        }
        return;
    }
    if (tab.type == Starter)
        return;
    // The handle is cleared in the same step as it is read, so WM_CLOSE goes out once.
    if (tab.secondaryWindow)
        postMessage(std::exchange(tab.secondaryWindow, nullptr), WM_CLOSE, 0, 0);
    // Only full screen entered for a presentation is undone here; the flag tells it apart from
    // other full screen.
    if (window.presentationFullScreen)
    {
        window.presentationFullScreen = false;
        leaveFullScreen(window);
    }
}

/// Stops the reader (which closes the socket) or releases the unconnected tab's document id;
/// the view goes.
void disconnectTab(DocumentTab& tab)
{
    // Has to be tested before stopReaderThread, since a joined thread is no longer joinable and
    // the tab would look unconnected.
    if (tab.readerThread.joinable())
        Log::trace("Document window terminating on JavaScript side. Closing our end of the socket.");
    else if (tab.appDocId != 0)
        AppDocRegistry::deallocate(tab.appDocId);
    // Joins the reader, then closes what it left open (an unconnected tab's socket).
    stopReaderThread(tab);
    // Close shuts the browser view down; the resets alone would merely drop these references to
    // it.
    if (tab.controller)
        tab.controller->Close();
    tab.controller.Reset();
    tab.webView.Reset();
}

void removeTab(WindowState& window, DocumentTab& tab)
{
    // The handle, id and flag are copied while both records are intact; after the erase below the
    // tab may not be touched.
    const HWND hwnd = window.hwnd;
    const int viewId = tab.viewId;
    const bool closingAll = window.closingAll;
    if (gHoverCard.viewId == viewId)
        hideTabHoverCard();
    releasePresentation(tab, window);
    disconnectTab(tab);
    // Erased before the window picks its next tab, so that activateTab finds no previous tab and
    // does not ask the closed page for a thumbnail.
    gTabs.erase(viewId);
    removeTabFromWindow(window, viewId);
    // When the whole window is closing, each removal posts the request for the next first tab, so
    // the pages are asked one at a time. A cancelled close clears closingAll, which ends the
    // chain.
    if (window.tabs.empty())
        destroyWindow(hwnd);
    else if (closingAll)
        postMessage(hwnd, WM_APP_CLOSE_TAB, static_cast<WPARAM>(window.tabs.front()), 0);
}

/// A: the primary monitor, B: another; without both, A is the window's monitor.
std::pair<HMONITOR, HMONITOR> presentationMonitors(const std::vector<MonitorEntry>& monitors, HWND hwnd)
{
    // The first match of each kind is kept, so a third monitor changes nothing.
    HMONITOR primary = nullptr;
    HMONITOR other = nullptr;
    for (const MonitorEntry& entry : monitors)
    {
        if (entry.flags & MONITORINFOF_PRIMARY)
            primary = primary ? primary : entry.monitor;
        else
            other = other ? other : entry.monitor;
    }
    if (primary && other)
        return { primary, other };
    // Reached with a single monitor or when none is flagged as primary. The second of the pair
    // stays null if there is no other monitor.
    primary = monitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
    other = nullptr;
    for (const MonitorEntry& entry : monitors)
        if (entry.monitor != primary)
        {
            other = entry.monitor;
            break;
        }
    return { primary, other };
}
} // namespace

WindowState* createDocumentWindow(const POINT* at)
{
    SIZE size = documentWindowSize();
    // The system chooses the place unless a point is given; the size is ours in both cases.
    POINT corner{ CW_USEDEFAULT, CW_USEDEFAULT };
    if (at)
        corner = placeAround(*at, size);
    const HWND hwnd = createWindowEx(0, u"NIMB", gProductName.c_str(), WS_OVERLAPPEDWINDOW, corner.x, corner.y,
                                     size.cx, size.cy, nullptr, nullptr, gInstance, nullptr);
    if (!hwnd)
    {
        Log::error("CreateWindowExW() for a document window failed: ", getLastError());
        return nullptr;
    }
    // The record is filled before the window is shown, so a lookup by handle during showWindow
    // finds it.
    WindowState& window = gWindows[hwnd];
    window.hwnd = hwnd;
    showWindow(hwnd, gShowCommand);
    updateWindow(hwnd);
    addClipboardFormatListener(hwnd);
    window.tabbed = true;
    gLastDocumentWindow = hwnd;
    // The present extended styles are kept and the mirroring bit added; the second bit stops child
    // windows from inheriting the mirrored layout.
    if (isRightToLeftLanguage(gUiLanguage))
        setWindowLongPtr(hwnd, GWL_EXSTYLE,
                         getWindowLongPtr(hwnd, GWL_EXSTYLE) | WS_EX_LAYOUTRTL | WS_EX_NOINHERITLAYOUT);
    applyTitleBarTheme(hwnd);
    createTabStrip(window);
    return &window;
}

void activateTab(WindowState& window, int viewId)
{
    DocumentTab* tab = findTab(viewId);
    if (!tab)
        return;
    hideTabHoverCard();
    const DocumentTab* previous = findTab(window.activeViewId);
    // Asked while the tab being left is still visible, before the loop below hides it. Activating
    // the active tab again asks for nothing, and the script's result is not used.
    if (previous && previous != tab && previous->webView && previous->shown)
        previous->webView->ExecuteScript(
            ThumbnailScript,
            Callback<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) { return S_OK; }).Get());
    window.activeViewId = viewId;
    // Goes through all tabs, not just the previous one, so at most one view is visible whatever
    // the state was before. A view not yet meant to be shown stays hidden even when its tab is
    // active.
    for (const int id : window.tabs)
        if (const DocumentTab* other = findTab(id); other && other->controller)
            other->controller->put_IsVisible(id == viewId && other->shown ? TRUE : FALSE);
    // Comes after the visibility change, because the view that gets the focus has to be visible,
    // and after activeViewId is set, which it reads.
    focusActiveTab(window);
    setWindowText(window.hwnd, windowTitleFor(*tab).c_str());
    syncTabStrip(window);
}

void removeTabFromWindow(WindowState& window, int viewId)
{
    const auto it = std::find(window.tabs.begin(), window.tabs.end(), viewId);
    // The position is taken before the erase. Afterwards the same index names the right-hand
    // neighbour.
    const std::size_t index = it == window.tabs.end() ? 0 : static_cast<std::size_t>(it - window.tabs.begin());
    if (it != window.tabs.end())
        window.tabs.erase(it);
    if (window.tabs.empty())
    {
        // The empty window is left standing here; removeTab and adoptTab destroy it.
        window.activeViewId = 0;
        return;
    }
    if (window.activeViewId == viewId)
    {
        // From {4, 7, 9}, taking out an active 7 at index 1 activates 9. Taking out an active 9 at
        // index 2 is limited to index 1 and activates 7.
        activateTab(window, window.tabs[std::min(index, window.tabs.size() - 1)]);
        return;
    }
    syncTabStrip(window);
    focusActiveTab(window);
}

void requestCloseTab(HWND hwnd, int viewId)
{
    WindowState* window = findWindow(hwnd);
    DocumentTab* tab = findTab(viewId);
    if (!window || !tab)
        return;
    // A page that is asked leaves the tab open on return; removal waits for its answer.
    if (shouldAskPage(*tab))
        askPageToClose(*tab);
    else
        removeTab(*window, *tab);
}

void moveTabToNewWindow(HWND hwnd, int viewId, const POINT* at)
{
    const WindowState* window = findWindow(hwnd);
    const DocumentTab* tab = findTab(viewId);
    // The handle check drops a request for a tab that has meanwhile moved to another window.
    if (!window || !tab || tab->window.load() != hwnd || window->tabs.size() < 2)
        return;
    if (WindowState* target = createDocumentWindow(at))
        adoptTab(viewId, *target, -1);
}

void adoptTab(int viewId, WindowState& target, int index)
{
    DocumentTab* tab = findTab(viewId);
    WindowState* source = tab ? findWindow(tab->window.load()) : nullptr;
    // Both windows must be tabbed, and a full-screen target, whose strip is hidden, takes no tab.
    if (!source || source == &target || !source->tabbed || !target.tabbed || target.fullScreen)
        return;
    // Out of the source's list first, so the source's activation of a neighbour does not hide the
    // moving view.
    removeTabFromWindow(*source, viewId);
    tab->window.store(target.hwnd);
    // With two tabs in the target, index 1 inserts between them, while 2 and -1 append.
    const bool inside = index >= 0 && static_cast<std::size_t>(index) < target.tabs.size();
    target.tabs.insert(inside ? target.tabs.begin() + index : target.tabs.end(), viewId);
    if (tab->controller)
    {
        // The new parent comes first, since the bounds count from the parent's client area. They
        // are set anew because the windows can differ in size.
        tab->controller->put_ParentWindow(target.hwnd);
        RECT bounds;
        documentRect(bounds, target);
        tab->controller->put_Bounds(bounds);
    }
    activateTab(target, viewId);
    setForegroundWindow(target.hwnd);
    // Destroyed last, once the view no longer belongs to it.
    if (source->tabs.empty())
        destroyWindow(source->hwnd);
}

void enterFullScreen(WindowState& window, HMONITOR monitor, bool savePlacement)
{
    if (window.fullScreen)
        return;
    // Without this, an earlier saved placement remains the one leaveFullScreen restores.
    if (savePlacement)
    {
        getWindowRect(window.hwnd, &window.savedRect);
        window.savedStyle = static_cast<LONG>(getWindowLongPtr(window.hwnd, GWL_STYLE));
    }
    constexpr DWORD frame = WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
    // Only the frame bits are cleared, so visibility and other styles survive.
    setWindowLongPtr(window.hwnd, GWL_STYLE, getWindowLongPtr(window.hwnd, GWL_STYLE) & ~static_cast<LONG_PTR>(frame));
    MONITORINFO info;
    // rcMonitor, unlike the work area, includes the taskbar. SWP_FRAMECHANGED makes the system
    // apply the changed style to the frame.
    if (getMonitorInfo(monitor, &info))
        setWindowPos(window.hwnd, nullptr, info.rcMonitor.left, info.rcMonitor.top,
                     info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top,
                     SWP_FRAMECHANGED | SWP_NOZORDER);
    window.fullScreen = true;
    if (!window.stripVisible)
        return;
    window.stripVisible = false;
    hideTabHoverCard();
    setStripViewVisible(window, false);
    layoutWindow(window);
}

void leaveFullScreen(WindowState& window)
{
    if (!window.fullScreen)
        return;
    // Copied because setWindowPos runs the window procedure before it returns.
    const RECT saved = window.savedRect;
    setWindowLongPtr(window.hwnd, GWL_STYLE, window.savedStyle);
    // Moves first and sizes second, so the saved size is applied last, with the window already
    // back in its place.
    setWindowPos(window.hwnd, nullptr, saved.left, saved.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
    setWindowPos(window.hwnd, nullptr, 0, 0, saved.right - saved.left, saved.bottom - saved.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
    window.fullScreen = false;
    // The tabs may have changed during full screen, so the need for the band is worked out afresh.
    const bool bandWanted = window.tabbed && !window.tabs.empty();
    if (bandWanted == window.stripVisible)
        return;
    window.stripVisible = bandWanted;
    // The band gets its room at once, but its view stays hidden until the strip page has loaded.
    if (bandWanted)
        setStripViewVisible(window, window.stripLoaded);
    else
    {
        hideTabHoverCard();
        setStripViewVisible(window, false);
    }
    layoutWindow(window);
}

void placePresentationWindows(DocumentTab& tab)
{
    WindowState* main = findWindow(tab.window.load());
    if (!main)
        return;
    WindowState* secondary = tab.secondaryWindow ? findWindow(tab.secondaryWindow) : nullptr;
    const std::vector<MonitorEntry> monitors = listMonitors();
    main->monitorCount = static_cast<int>(monitors.size());
    const auto [primary, other] = presentationMonitors(monitors, main->hwnd);
    // Both windows leave first: enterFullScreen ignores a window that is already full screen, and
    // the placement it saves must be the normal one.
    leaveFullScreen(*main);
    if (secondary)
        leaveFullScreen(*secondary);
    // With one monitor the main window fills it, and the secondary window is only raised above it,
    // keeping its place and size.
    enterFullScreen(*main, other ? other : primary, true);
    if (!secondary)
        return;
    if (other)
        enterFullScreen(*secondary, primary, true);
    else
        setWindowPos(secondary->hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

std::u16string windowTitleFor(const DocumentTab& tab)
{
    if (tab.title.empty())
        return gProductName;
    return Util::utf8ToWide(tab.title) + u" - " + gProductName;
}

bool isRightToLeftLanguage(const std::string& language)
{
    // Whole subtags are compared: "ar-SA" and "ar_EG" match through "ar", while "arn" does not. An
    // empty language matches none.
    static constexpr std::array<std::string_view, 12> Languages
        = { "ar", "arc", "dv", "fa", "ha", "he", "khw", "ks", "ku", "ps", "ur", "yi" };
    // The primary subtag: letters up to "-" (or a locale's "_", ".", "@").
    const auto end = std::find_if(language.begin(), language.end(),
                                  [](char c) { return !std::isalpha(static_cast<unsigned char>(c)); });
    const std::string_view primary(language.data(), static_cast<std::size_t>(end - language.begin()));
    return std::find(Languages.begin(), Languages.end(), primary) != Languages.end();
}

void closeAllWindows()
{
    // Posted, not sent, so no window is closed and no record removed while the loop walks the map.
    for (const auto& entry : gWindows)
        postMessage(entry.first, WM_CLOSE, 0, 0);
}

void hideDropOverlayIfIdle(WindowState& window)
{
    // The high bit means that the button is down now. While one is held the timer keeps running
    // and a later tick tries again.
    const bool buttonDown = (getAsyncKeyState(VK_LBUTTON) & 0x8000) || (getAsyncKeyState(VK_RBUTTON) & 0x8000);
    if (buttonDown || !window.dropOverlay)
        return;
    killTimer(window.hwnd, 1);
    showWindow(window.dropOverlay, SW_HIDE);
}

void pageAgreedToClose(DocumentTab& tab)
{
    // Marked before posting, so that the request which follows removes the tab without asking
    // again.
    tab.closing = true;
    postMessage(tab.window.load(), WM_APP_CLOSE_TAB, static_cast<WPARAM>(tab.viewId), 0);
}

void pageCancelledClose(DocumentTab& tab)
{
    // Stops the closing of the remaining tabs; the tab itself simply stays open.
    if (WindowState* window = findWindow(tab.window.load()))
        window->closingAll = false;
}

bool handleClosingCommand(DocumentTab& tab, std::u16string_view command)
{
    if (command == u"BYE" || command == u"CLOSE_WINDOW")
        pageAgreedToClose(tab);
    else if (command == u"CLOSE_CANCELLED")
        pageCancelledClose(tab);
    else
        return false;
    return true;
}
