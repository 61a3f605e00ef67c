/*
 * Defines the shared records and looks them up by key; a lookup never inserts, and its pointer is
 * valid only until that entry is erased.
 */
#include "windows/nimb/HostRecords.hpp"

#include "platform/win32/WebView2.hpp"

std::map<Platform::HWND, WindowState> gWindows;
std::map<int, DocumentTab> gTabs;
int gNextViewId = 1;
Platform::HWND gLastDocumentWindow = nullptr;
HoverCardState gHoverCard;

DocumentTab* findTab(int viewId)
{
    const auto it = gTabs.find(viewId);
    return it == gTabs.end() ? nullptr : &it->second;
}

WindowState* findWindow(Platform::HWND hwnd)
{
    const auto it = gWindows.find(hwnd);
    return it == gWindows.end() ? nullptr : &it->second;
}
