#include "windows/nimb/HostRecords.hpp"

#include <chrono>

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

DocumentTab& WindowState::addTab(const DocumentRequest& request, int type)
{
    const int viewId = gNextViewId++;
    DocumentTab& tab = gTabs[viewId];
    tab.viewId = viewId;
    tab.window.store(hwnd);
    tab.title = request.name;
    tab.url = request.uri;
    tab.type = type;
    tabs.push_back(viewId);
    return tab;
}

unsigned newAppDocId()
{
    // Used on "main" only, like the records.
    static unsigned next = [] {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        return static_cast<unsigned>(seconds.count() % 100) + 42;
    }();
    return next++;
}
