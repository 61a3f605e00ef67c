#include "windows/nimb/TitleBar.hpp"

#include <algorithm>

#include "common/SettingsStorage.hpp"
#include "platform/win32/Dwm.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Registry.hpp"
#include "platform/win32/WebView2.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostRecords.hpp"
#include "windows/nimb/NIMB.hpp"

int frameThickness(Platform::HWND hwnd)
{
    const Platform::UINT dpi = Platform::getDpiForWindow(hwnd);
    return Platform::getSystemMetricsForDpi(Platform::SM_CYFRAME, dpi)
           + Platform::getSystemMetricsForDpi(Platform::SM_CXPADDEDBORDER, dpi);
}

int WindowState::captionHeight() const
{
    const auto style = static_cast<Platform::DWORD>(Platform::getWindowLongPtr(hwnd, Platform::GWL_STYLE));
    if (!tabbed || (style & Platform::WS_CAPTION) != Platform::WS_CAPTION)
        return 0;
    return frameThickness(hwnd) + Platform::mulDiv(36, static_cast<int>(Platform::getDpiForWindow(hwnd)), 96);
}

void documentRect(Platform::RECT& rect, const WindowState& window)
{
    // Until the tab strip exists the band is the caption alone.
    Platform::getClientRect(window.hwnd, &rect);
    rect.top = std::min(rect.bottom, rect.top + window.captionHeight());
}

void layoutWindow(WindowState& window)
{
    Platform::RECT bounds;
    documentRect(bounds, window);
    if (const DocumentTab* tab = findTab(window.activeViewId); tab && tab->controller)
        tab->controller->put_Bounds(bounds);
}

bool prefersDarkTheme()
{
    if (const std::optional<bool> dark = Desktop::getDarkMode())
        return *dark;
    Platform::DWORD light = 1;
    Platform::DWORD size = sizeof(light);
    const bool read = Platform::regGetValue(Platform::HKEY_CURRENT_USER,
                                            u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                            u"AppsUseLightTheme", Platform::RRF_RT_REG_DWORD, nullptr, &light, &size)
                      == Platform::ERROR_SUCCESS;
    return read && light != 1;
}

void applyTitleBarTheme(Platform::HWND hwnd)
{
    // The caption colours of the custom title bar come with the tab strip.
    const Platform::BOOL dark = prefersDarkTheme() ? Platform::TRUE : Platform::FALSE;
    Platform::dwmSetWindowAttribute(hwnd, Platform::DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof(dark));
}

void hideHoverCard()
{
    gHoverCard.viewId = 0;
    if (!gHoverCard.window)
        return;
    Platform::killTimer(gHoverCard.window, 1);
    Platform::showWindow(gHoverCard.window, Platform::SW_HIDE);
}

void showHoverCard()
{
    // Drawing the card (thumbnail, path) comes with the tab strip.
}
