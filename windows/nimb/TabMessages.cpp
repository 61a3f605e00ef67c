// The private messages that other threads and windows post to a document window.
#include "windows/nimb/WindowProcedures.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/Util.hpp"
#include "platform/win32/Input.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/WebView2.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/TitleBar.hpp"
#include "windows/nimb/Translations.hpp"
#include "windows/nimb/Windows.hpp"

using namespace Platform;

namespace
{
// Starts at 1 because trackPopupMenu returns 0 when the menu is dismissed, which then matches no
// choice.
enum TabMenuChoice : std::uintptr_t
{
    CloseChoice = 1,
    CloseOthersChoice = 2,
    MoveToNewWindowChoice = 3,
};

/// A point packed as two signed 16-bit halves.
POINT unpackPoint(LPARAM lParam)
{
    const auto bits = static_cast<WPARAM>(lParam);
    // The signed casts keep negative coordinates, found on monitors left of or above the primary
    // one: 0xFFF6 becomes -10, not 65526.
    return { static_cast<std::int16_t>(loWord(bits)), static_cast<std::int16_t>(hiWord(bits)) };
}

/// Runs the script or posts the JSON in the tab's page; the text is freed either way.
void deliverToPage(UINT message, char* text, int viewId)
{
    // The tab may have closed since the message was posted; the text is then dropped, but still
    // freed below.
    const DocumentTab* tab = findTab(viewId);
    if (tab && tab->webView)
    {
        const std::u16string wide = Util::utf8ToWide(text);
        if (message == WM_APP_EXECUTE_SCRIPT)
            tab->webView->ExecuteScript(
                wide.c_str(),
                Callback<ICoreWebView2ExecuteScriptCompletedHandler>([](HRESULT, LPCWSTR) { return S_OK; }).Get());
        else
            tab->webView->PostWebMessageAsJson(wide.c_str());
    }
    // The message owns its text, so a poster must allocate it with malloc or a relative and not
    // touch it after posting.
    std::free(text);
}

// Looks up the window through the tab, not the message's receiver, because the tab may have moved
// to another window meanwhile.
void closeTabRequest(int viewId)
{
    const DocumentTab* tab = findTab(viewId);
    const HWND hwnd = tab ? tab->window.load() : nullptr;
    WindowState* window = findWindow(hwnd);
    if (!window)
        return;
    // A request for any tab but the front one ends a running close of all tabs; one for the front
    // tab leaves the flag alone.
    if (window->tabs.empty() || window->tabs.front() != viewId)
        window->closingAll = false;
    requestCloseTab(hwnd, viewId);
}

void switchTab(HWND hwnd, int offset)
{
    WindowState* window = findWindow(hwnd);
    if (!window || window->tabs.size() < 2)
        return;
    const auto active = std::find(window->tabs.begin(), window->tabs.end(), window->activeViewId);
    if (active == window->tabs.end())
        return;
    const auto count = static_cast<long>(window->tabs.size());
    // The remainder of a negative number is negative in C++, so count is added before the second
    // one. With 3 tabs, the first active and offset -1: -1 % 3 is -1, plus 3 is 2, the last tab.
    const long index = ((active - window->tabs.begin() + offset) % count + count) % count;
    activateTab(*window, window->tabs[static_cast<std::size_t>(index)]);
}

std::uintptr_t trackTabMenu(HWND hwnd, POINT point)
{
    const HMENU menu = createPopupMenu();
    appendMenu(menu, MF_STRING, CloseChoice, translateUiText("Close").c_str());
    appendMenu(menu, MF_STRING, CloseOthersChoice, translateUiText("Close Others").c_str());
    appendMenu(menu, MF_STRING, MoveToNewWindowChoice, translateUiText("Move Tab to New Window").c_str());
    clientToScreen(hwnd, &point);
    // TPM_RETURNCMD makes the call wait for the choice and return it instead of sending a command
    // message to hwnd.
    const auto choice = static_cast<std::uintptr_t>(
        trackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, point.x, point.y, 0, hwnd, nullptr));
    destroyMenu(menu);
    return choice;
}

void showTabMenu(HWND hwnd, int viewId, POINT point)
{
    if (!findWindow(hwnd) || !findTab(viewId))
        return;
    hideTabHoverCard();
    const std::uintptr_t choice = trackTabMenu(hwnd, point);
    // The menu's own loop may have closed the tab or the window.
    const WindowState* window = findWindow(hwnd);
    if (!window || !findTab(viewId))
        return;
    if (choice == MoveToNewWindowChoice)
        moveTabToNewWindow(hwnd, viewId, nullptr);
    else if (choice == CloseOthersChoice)
    {
        // Posted rather than closed on the spot, so window->tabs does not change while it is being
        // walked.
        for (const int other : window->tabs)
            if (other != viewId)
                postMessage(hwnd, WM_APP_CLOSE_TAB, static_cast<WPARAM>(other), 0);
    }
    else if (choice == CloseChoice)
        postMessage(hwnd, WM_APP_CLOSE_TAB, static_cast<WPARAM>(viewId), 0);
}
} // namespace

// Returns true when the message is one of these, even if its tab or window is gone by now, and
// false to leave it to the caller.
bool handleTabMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
        case WM_APP_EXECUTE_SCRIPT:
        case WM_APP_POST_JSON:
            deliverToPage(message, reinterpret_cast<char*>(wParam), static_cast<int>(lParam));
            return true;
        case WM_APP_CLOSE_TAB:
            closeTabRequest(static_cast<int>(wParam));
            return true;
        case WM_APP_SWITCH_TAB:
            // The offset travels in an unsigned WPARAM; going back through intptr_t restores -1
            // for a step backwards.
            switchTab(hwnd, static_cast<int>(static_cast<std::intptr_t>(wParam)));
            return true;
        case WM_APP_TAB_MENU:
            showTabMenu(hwnd, static_cast<int>(wParam), unpackPoint(lParam));
            return true;
        case WM_APP_DETACH_TAB:
        {
            // This point is in screen coordinates, while the one of WM_APP_TAB_MENU is relative to
            // the window's client area.
            const POINT at = unpackPoint(lParam);
            moveTabToNewWindow(hwnd, static_cast<int>(wParam), &at);
            return true;
        }
        case WM_APP_ADOPT_TAB:
            // lParam is the wanted position in the strip; tabDragEnded sends -1 for a drop outside
            // it.
            if (WindowState* window = findWindow(hwnd))
                adoptTab(static_cast<int>(wParam), *window, static_cast<int>(lParam));
            return true;
        default:
            return false;
    }
}
