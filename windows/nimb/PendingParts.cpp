#include "windows/nimb/PendingParts.hpp"

#include <algorithm>

#include <Poco/Dynamic/Var.h>

#include "common/Log.hpp"
#include "common/Util.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/NIMB.hpp"
#include "windows/nimb/PageBridge.hpp"
#include "windows/nimb/TitleBar.hpp"

void enterFullScreen(WindowState& window, Platform::HMONITOR monitor, bool)
{
    Platform::MONITORINFO info;
    if (!Platform::getMonitorInfo(monitor, &info))
        return;
    const Platform::RECT& area = info.rcMonitor;
    Platform::setWindowPos(window.hwnd, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
                           Platform::SWP_NOZORDER);
    window.fullScreen = true;
}

void leaveFullScreen(WindowState& window) { window.fullScreen = false; }

void placePresentationWindows(DocumentTab& tab) { tab.arrangePresentationWindows(); }

std::u16string windowTitleFor(const DocumentTab& tab)
{
    return tab.title.empty() ? gProductName : Util::utf8ToWide(tab.title) + u" - " + gProductName;
}

void closeAllWindows()
{
    for (const auto& entry : gWindows)
        Platform::postMessage(entry.first, Platform::WM_CLOSE, 0, 0);
}

bool handleClosingCommand(DocumentTab& tab, std::u16string_view command)
{
    if (command == u"BYE" || command == u"CLOSE_WINDOW")
    {
        tab.closing = true;
        Platform::postMessage(tab.window.load(), WM_APP_CLOSE_TAB, static_cast<Platform::WPARAM>(tab.viewId), 0);
        return true;
    }
    if (command == u"CLOSE_CANCELLED")
    {
        if (WindowState* window = findWindow(tab.window.load()))
            window->closingAll = false;
        return true;
    }
    return false;
}

void syncTabStrip(WindowState& window) { Log::debug("Tab strip of window ", window.hwnd, " to refresh"); }

void postToTabStrip(WindowState& window, const std::string& signal, const std::string& argument)
{
    Log::debug("Tab strip of window ", window.hwnd, " to receive ", signal, " ", argument);
}

std::string currentThemeName() { return prefersDarkTheme() ? "dark" : "light"; }

void applyTitleBarThemeToAll()
{
    for (const auto& entry : gWindows)
        applyTitleBarTheme(entry.first);
}

void renderTabHoverCard() { showHoverCard(); }

void documentRect(Platform::RECT& rect, const WindowState& window)
{
    Platform::getClientRect(window.hwnd, &rect);
    rect.top = std::min(rect.bottom, rect.top + window.captionHeight());
}

void fetchAIModels(std::string, Platform::HWND window, int viewId, int callId)
{
    sendCallReply(window, viewId, callId, Poco::Dynamic::Var(std::string("{\"error\":\"Failed to reach the AI provider\"}")));
}
