/*
 * Keeps the records of tabbed windows and their tabs right while windows are made and tabs are
 * activated, closed and moved. A window's list of view ids and each tab's window handle describe
 * the same relation, so adoptTab changes both. Closing asks no page: closeTab picks the next
 * active tab, shuts the view and erases the record in one go. Both closing and moving destroy a
 * window left without tabs.
 */
#include "windows/nimb/WindowsAndTabs.hpp"

#include <algorithm>
#include <vector>

#include "common/AppDocRegistry.hpp"
#include "common/Log.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/GlobalMemory.hpp"
#include "platform/win32/Input.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/WebView2.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/DocumentViews.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/ServerThread.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/WindowProcedures.hpp"

namespace
{
/// 90 % of the primary monitor's work area, or 1200 by 900 without monitor information.
Platform::SIZE documentWindowSize()
{
    Platform::MONITORINFO info;
    if (!Platform::getMonitorInfo(gPrimaryMonitor, &info))
        return { 1200, 900 };
    return { static_cast<Platform::LONG>(0.9 * (info.rcWork.right - info.rcWork.left)),
             static_cast<Platform::LONG>(0.9 * (info.rcWork.bottom - info.rcWork.top)) };
}

/// Top-left corner of a window of that size centred on at, kept on at's monitor.
Platform::POINT placeAround(Platform::POINT at, Platform::SIZE& size)
{
    // The window's top lies above the point by the frame and half the caption, so the point falls
    // in the middle of the caption.
    const int inset = Platform::getSystemMetrics(Platform::SM_CYFRAME)
                      + Platform::getSystemMetrics(Platform::SM_CXPADDEDBORDER);
    Platform::POINT corner{ at.x - size.cx / 2, at.y - inset - Platform::getSystemMetrics(Platform::SM_CYCAPTION) / 2 };
    Platform::MONITORINFO info;
    if (!Platform::getMonitorInfo(Platform::monitorFromPoint(at, Platform::MONITOR_DEFAULTTONEAREST), &info))
        return corner;
    const Platform::RECT& work = info.rcWork;
    // Cut before the corner is limited: a window wider than the work area would otherwise be
    // pushed past its left edge. The caller creates the window with this cut size.
    size.cx = std::min(size.cx, work.right - work.left);
    size.cy = std::min(size.cy, work.bottom - work.top);
    // For a work area from 0 to 1040 and a height of 936, the top edge is kept between 0 and 104;
    // the left edge works alike.
    corner.x = work.right - size.cx < corner.x ? work.right - size.cx : std::max(corner.x, work.left);
    corner.y = work.bottom - size.cy < corner.y ? work.bottom - size.cy : std::max(corner.y, work.top);
    return corner;
}

/// Takes the tab out of its window's order; the next tab becomes active when it was.
void removeTabFromWindow(WindowState& window, int viewId)
{
    const auto it = std::find(window.tabs.begin(), window.tabs.end(), viewId);
    // Remembered before the erase, after which it names the tab that followed. For a removed last
    // tab the minimum below falls back to the new last one.
    const std::size_t index = it == window.tabs.end() ? 0 : static_cast<std::size_t>(it - window.tabs.begin());
    if (it != window.tabs.end())
        window.tabs.erase(it);
    if (window.tabs.empty())
        window.activeViewId = 0;
    else if (window.activeViewId == viewId)
        activateTab(window, window.tabs[std::min(index, window.tabs.size() - 1)]);
}
} // namespace

WindowState& createTabbedWindow(std::optional<Platform::POINT> at)
{
    Platform::SIZE size = documentWindowSize();
    Platform::POINT corner{ Platform::CW_USEDEFAULT, Platform::CW_USEDEFAULT };
    if (at)
        corner = placeAround(*at, size);
    const Platform::HWND hwnd = Platform::createWindowEx(0, u"NIMB", gProductName.c_str(),
                                                         Platform::WS_OVERLAPPEDWINDOW, corner.x, corner.y, size.cx,
                                                         size.cy, nullptr, nullptr, gInstance, nullptr);
    // The result is a reference and cannot stand for a missing window, so a failure goes to
    // fatalError.
    if (!hwnd)
        fatalError("CreateWindowExW() for a document window failed");
    // Entered and marked as tabbed before showing, so that code reached from showWindow finds a
    // complete record.
    WindowState& window = gWindows[hwnd];
    window.hwnd = hwnd;
    window.tabbed = true;
    Platform::showWindow(hwnd, gShowCommand);
    Platform::updateWindow(hwnd);
    Platform::addClipboardFormatListener(hwnd);
    gLastDocumentWindow = hwnd;
    applyTitleBarTheme(hwnd);
    // Right-to-left layout and the tab strip come with the strip page.
    return window;
}

void activateTab(WindowState& window, int viewId)
{
    DocumentTab* tab = findTab(viewId);
    if (!tab)
        return;
    hideHoverCard();
    window.activeViewId = viewId;
    // Every view of the window is set, which leaves at most the active one visible; a view not yet
    // meant to be shown stays hidden.
    for (const int id : window.tabs)
        if (const DocumentTab* other = findTab(id); other && other->controller)
            other->controller->put_IsVisible(id == viewId && other->shown);
    // Follows the loop, because the view must be visible before it takes the focus.
    if (tab->controller && tab->shown)
        tab->controller->MoveFocus(Platform::COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    Platform::setWindowText(window.hwnd, Util::utf8ToWide(tab->title).c_str());
}

void closeTab(Platform::HWND hwnd, int viewId)
{
    // Until the pages exist there is no page to ask: the tab goes at once.
    WindowState* window = findWindow(hwnd);
    DocumentTab* tab = findTab(viewId);
    if (!window || !tab)
        return;
    // Read before anything is removed, together with the tests that both records exist.
    const bool closingAll = window->closingAll;
    if (gHoverCard.viewId == viewId)
        hideHoverCard();
    // The neighbour is activated first, while the closing tab's record and view still exist.
    removeTabFromWindow(*window, viewId);
    closeDocumentView(*tab);
    if (tab->controller)
        tab->controller->Close();
    // An id of 0 means there is nothing to give back.
    if (tab->appDocId != 0)
        AppDocRegistry::deallocate(tab->appDocId);
    // Comes after the last use of the tab, whose record ends here.
    gTabs.erase(viewId);
    // While the window is closing, each closed tab posts the request for the next one, so the tabs
    // go one by one through the message queue.
    if (window->tabs.empty())
        Platform::destroyWindow(hwnd);
    else if (closingAll)
        Platform::postMessage(hwnd, WM_APP_CLOSE_TAB, static_cast<Platform::WPARAM>(window->tabs.front()), 0);
}

void adoptTab(int viewId, WindowState& target, int index)
{
    DocumentTab* tab = findTab(viewId);
    WindowState* source = tab ? findWindow(tab->window.load()) : nullptr;
    // Moving within the same window is refused too, since this function would otherwise take the
    // tab out and treat the window as a source to destroy.
    if (!tab || !source || source == &target)
        return;
    removeTabFromWindow(*source, viewId);
    // With two tabs in the target, -1 and 5 both become 2, the end, and 0 puts the tab in front.
    const std::size_t at = index < 0 ? target.tabs.size() : std::min<std::size_t>(index, target.tabs.size());
    target.tabs.insert(target.tabs.begin() + static_cast<std::ptrdiff_t>(at), viewId);
    tab->window.store(target.hwnd);
    // The view changes its parent before an emptied source window is destroyed below.
    if (tab->controller)
        tab->controller->put_ParentWindow(target.hwnd);
    activateTab(target, viewId);
    target.layout();
    if (source->tabs.empty())
        Platform::destroyWindow(source->hwnd);
}

void moveTabToNewWindow(Platform::HWND hwnd, int viewId, std::optional<Platform::POINT> at)
{
    const WindowState* window = findWindow(hwnd);
    const DocumentTab* tab = findTab(viewId);
    // A lone tab stays, as moving it would only swap one window for another; so does a tab that
    // has already left this window.
    if (!window || !tab || tab->window.load() != hwnd || window->tabs.size() < 2)
        return;
    adoptTab(viewId, createTabbedWindow(at), -1);
}

void DocumentTab::arrangePresentationWindows()
{
    // Placing the presentation windows comes with the presentation views.
    std::vector<MonitorEntry> monitors;
    // Two nulls ask for all monitors on the desktop. The enumeration finishes before the call
    // returns, so passing the address of a local vector is sound.
    Platform::enumDisplayMonitors(nullptr, nullptr, monitorEnumProc, reinterpret_cast<Platform::LPARAM>(&monitors));
    if (WindowState* state = findWindow(window.load()))
        state->monitorCount = static_cast<int>(monitors.size());
}

void WindowState::checkDropOverlay()
{
    const bool buttonDown = (Platform::getAsyncKeyState(Platform::VK_LBUTTON) & 0x8000)
                            || (Platform::getAsyncKeyState(Platform::VK_RBUTTON) & 0x8000);
    // While a button is held the timer is left running, so the check comes round again.
    if (buttonDown || !dropOverlay)
        return;
    Platform::killTimer(hwnd, 1);
    Platform::showWindow(dropOverlay, Platform::SW_HIDE);
}
