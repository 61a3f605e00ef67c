/*
 * Picks or creates the window for a document request, adds a tab to it and starts the tab's view.
 * A file that a tab already shows is brought forward instead, and the queue of files to open moves
 * on. Otherwise the steps run in a fixed order: window, tab record, socket and document id,
 * activation, view. The socket is only made here; it is connected later, when the page sends
 * HULLO.
 */
#include "windows/nimb/OpenDocument.hpp"

#include <exception>

#include <Poco/URI.h>

#include "net/FakeSocket.hpp"
#include "platform/win32/Clipboard.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/WebView2.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/ServerThread.hpp"
#include "windows/nimb/StartPage.hpp"
#include "windows/nimb/WindowProcedures.hpp"
#include "windows/nimb/WebViews.hpp"
#include "windows/nimb/Windows.hpp"
#include "wsd/RequestDetails.hpp"

using namespace Platform;

namespace
{
struct Placement
{
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    int width = 0;
    int height = 0;
};

/// The largest 16:9 rectangle within 90 % of the primary monitor, centred.
Placement welcomePlacement()
{
    MONITORINFO info;
    if (!getMonitorInfo(gPrimaryMonitor, &info))
        return { CW_USEDEFAULT, CW_USEDEFAULT, 1280, 720 };
    const RECT& monitor = info.rcMonitor;
    const int width = monitor.right - monitor.left;
    const int height = monitor.bottom - monitor.top;
    // The side that limits a 16:9 rectangle gets the 90 %, and the other side follows from it. A
    // 1280x1024 monitor is narrower than 16:9, so it gives 1152x648 at offset (64, 188); 1920x1080
    // takes the other branch and gives 1728x972 at offset (96, 54).
    Placement placement;
    if (static_cast<double>(width) / height < 16.0 / 9.0)
    {
        placement.width = static_cast<int>(0.9 * width);
        placement.height = static_cast<int>(placement.width * 9.0 / 16.0);
        placement.x = monitor.left + static_cast<int>(0.05 * width);
        placement.y = monitor.top + (height - placement.height) / 2;
    }
    else
    {
        placement.height = static_cast<int>(0.9 * height);
        placement.width = static_cast<int>(placement.height * 16.0 / 9.0);
        placement.x = monitor.left + (width - placement.width) / 2;
        placement.y = monitor.top + static_cast<int>(0.05 * height);
    }
    return placement;
}

// Takes 90 % of each monitor side without keeping a ratio, and leaves the position to the system,
// which it can choose for an overlapped window.
Placement startPagePlacement()
{
    MONITORINFO info;
    if (!getMonitorInfo(gPrimaryMonitor, &info))
        return { CW_USEDEFAULT, CW_USEDEFAULT, 1200, 900 };
    return { CW_USEDEFAULT, CW_USEDEFAULT, static_cast<int>(0.9 * (info.rcMonitor.right - info.rcMonitor.left)),
             static_cast<int>(0.9 * (info.rcMonitor.bottom - info.rcMonitor.top)) };
}

/// A window of its own for a welcome or start page.
WindowState& createSingleTabWindow(DWORD style, const Placement& placement)
{
    const HWND hwnd = createWindowEx(0, u"NIMB", gProductName.c_str(), style, placement.x, placement.y,
                                     placement.width, placement.height, nullptr, nullptr, gInstance, nullptr);
    if (!hwnd)
        fatalError("CreateWindowExW() for a document window failed");
    // The record exists before the window is shown, because showing and updating it send messages
    // to its window procedure at once.
    WindowState& window = gWindows[hwnd];
    window.hwnd = hwnd;
    showWindow(hwnd, gShowCommand);
    updateWindow(hwnd);
    addClipboardFormatListener(hwnd);
    return window;
}

/// The document key of a document URL; empty when it names none.
std::string docKeyOf(const std::string& url)
{
    if (url.empty())
        return std::string();
    // A URL that cannot be parsed counts as naming no document, so one bad tab URL does not stop
    // the search through the others.
    try
    {
        return RequestDetails::getDocKey(RequestDetails::sanitizeURI(url));
    }
    catch (const std::exception&)
    {
        return std::string();
    }
}

/// Activates the tab that already shows the document, under whatever name of its file
/// (a link, a hard link) it was opened; false when none does.
bool activateOpenTab(const std::string& uri)
{
    const std::string docKey = docKeyOf(uri);
    if (docKey.empty())
        return false;
    for (auto& [viewId, tab] : gTabs)
    {
        const std::string tabKey = docKeyOf(tab.url);
        // Tabs without a key are passed over, so two documents that both lack one are not taken
        // for the same.
        if (tabKey.empty() || !RequestDetails::isSameDocument(tabKey, docKey))
            continue;
        if (WindowState* window = findWindow(tab.window.load()))
        {
            setForegroundWindow(window->hwnd);
            activateTab(*window, viewId);
        }
        // The document counts as open even if its window is not found, so it is not opened a
        // second time.
        return true;
    }
    return false;
}

/// The last document window, or a new one; null when none can be made.
WindowState* documentWindow()
{
    WindowState* window = findWindow(gLastDocumentWindow);
    return window ? window : createDocumentWindow(nullptr);
}

// Makes only the unconnected socket and the document id; connectTab does the connecting.
void connectToServer(DocumentTab& tab)
{
    tab.fd = fakeSocketSocket();
    tab.appDocId = newAppDocId();
}

} // namespace

void openDocument(const DocumentRequest& request, int type)
{
    if (type == File && !request.uri.empty() && activateOpenTab(request.uri))
    {
        // No load follows for this request, so the next queued file has to be started from here.
        postOpenNextQueuedFileMessage();
        return;
    }
    WindowState* window = nullptr;
    if (type == Welcome)
        window = &createSingleTabWindow(WS_POPUP, welcomePlacement());
    else if (type == Starter)
        window = &createSingleTabWindow(WS_OVERLAPPEDWINDOW, startPagePlacement());
    else if ((window = documentWindow()))
        setForegroundWindow(window->hwnd);
    if (!window)
        return;
    DocumentTab& tab = addTab(*window, request, type);
    // The socket and id must be in place before the view exists, since its page's HULLO connects
    // tab.fd. A start page gets neither.
    if (type != Starter)
        connectToServer(tab);
    activateTab(*window, tab.viewId);
    createDocumentView(tab.viewId);
}
