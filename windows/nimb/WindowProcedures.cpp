/*
 * Serves messages to the hidden owner window and the tab hover card, and holds small helpers for
 * listing monitors and tracing. Queued files open one per message: a post to the hidden window
 * returns at once, and its procedure later takes the front entry of gFilesToOpen. The hover card
 * only copies a ready bitmap from gHoverCard, which other code fills.
 */
#include "windows/nimb/WindowProcedures.hpp"

#include "common/Log.hpp"
#include "platform/win32/Gdi.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/ClipboardBridge.hpp"
#include "windows/nimb/FileDialogs.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/OpenDocument.hpp"
#include "windows/nimb/TitleBar.hpp"

using namespace Platform;

namespace
{
void openNextQueuedFile()
{
    if (gFilesToOpen.empty())
        return;
    // Copied because pop_front destroys the entry; it leaves the queue before the open, so a
    // nested call cannot take it again.
    const DocumentRequest request = gFilesToOpen.front();
    gFilesToOpen.pop_front();
    openDocument(request, File);
}

void paintHoverCard(HWND hwnd)
{
    // Runs even without a bitmap: beginPaint validates the update region, or WM_PAINT would keep
    // coming.
    PAINTSTRUCT paint;
    const HDC dc = beginPaint(hwnd, &paint);
    BITMAP bitmap;
    if (gHoverCard.bitmap && getObject(gHoverCard.bitmap, sizeof(bitmap), &bitmap))
    {
        const HDC memory = createCompatibleDC(dc);
        const HGDIOBJ previous = selectObject(memory, gHoverCard.bitmap);
        bitBlt(dc, 0, 0, bitmap.bmWidth, bitmap.bmHeight, memory, 0, 0, SRCCOPY);
        // A bitmap still selected into a device context cannot be deleted, so the old one goes
        // back first.
        selectObject(memory, previous);
        deleteDC(memory);
    }
    endPaint(hwnd, &paint);
}
} // namespace

LRESULT HiddenOwnerWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (handleClipboardOwnerMessage(message, wParam))
        return 0;
    if (message == WM_APP_OPEN_NEXT_FILE)
    {
        openNextQueuedFile();
        return 0;
    }
    if (message == WM_APP_FILE_DIALOG)
    {
        const HWND foreground = getForegroundWindow();
        // The dialog's owner is the foreground window if findWindow knows it, else this hidden
        // window.
        serveFileDialogRequest(reinterpret_cast<FileDialogRequest*>(wParam),
                               findWindow(foreground) ? foreground : hwnd);
        return 0;
    }
    return defWindowProc(hwnd, message, wParam, lParam);
}

LRESULT HoverCardWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message)
    {
        case WM_PAINT:
            paintHoverCard(hwnd);
            return 0;
        case WM_ERASEBKGND:
            // Claims the background is erased, which avoids flicker before the bitmap is drawn.
            return 1;
        case WM_MOUSEACTIVATE:
            return MA_NOACTIVATE;
        case WM_NCHITTEST:
            // Lets the mouse reach this thread's windows beneath the card.
            return HTTRANSPARENT;
        case WM_TIMER:
            if (wParam != 1)
                break;
            // Windows timers repeat until killed, so this makes it fire once.
            killTimer(hwnd, 1);
            renderTabHoverCard();
            return 0;
        default:
            break;
    }
    return defWindowProc(hwnd, message, wParam, lParam);
}

BOOL postOpenNextQueuedFileMessage() { return postMessage(hiddenOwnerWindow(), WM_APP_OPEN_NEXT_FILE, 0, 0); }

BOOL monitorEnumProc(HMONITOR monitor, HDC, RECT*, LPARAM data)
{
    MONITORINFO info;
    // A monitor whose query fails is still listed, with flags 0.
    const DWORD flags = getMonitorInfo(monitor, &info) ? info.dwFlags : 0;
    reinterpret_cast<std::vector<MonitorEntry>*>(data)->push_back({ monitor, flags });
    return TRUE;
}

std::vector<MonitorEntry> listMonitors()
{
    std::vector<MonitorEntry> monitors;
    enumDisplayMonitors(nullptr, nullptr, monitorEnumProc, reinterpret_cast<LPARAM>(&monitors));
    return monitors;
}

void logFakeSocketLine(const std::string& line)
{
    if (!Log::isLevelEnabled(Log::Level::Trace))
        return;
    std::string text(Log::linePrefix("TRC", Util::systemNow()));
    text += line;
    Log::writeLine(text);
}
