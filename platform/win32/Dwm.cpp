/*
 * Answers window manager calls from three maps keyed by window and guarded by one mutex. The
 * setters check the window and a possible forced failure first, then store under the lock;
 * windowAttribute and layeredAlpha read the stored values back. dwmGetWindowAttribute does not
 * consult the stored attributes: it answers only the caption button query, from bounds placed by
 * setCaptionButtonBounds or else from the window's width and DPI.
 */
#include "platform/win32/Dwm.hpp"
#include "platform/win32/Com.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Window.hpp"

#include <cstring>
#include <map>
#include <mutex>

namespace Platform
{
namespace
{
// Guards the window attributes; held with no other lock. Window queries are made before it.
std::mutex dwmMutex;
std::map<std::pair<HWND, DWORD>, std::string> attributes;
std::map<HWND, std::uint8_t> alphas;
std::map<HWND, RECT> buttonBounds;
} // namespace

HRESULT dwmSetWindowAttribute(HWND hwnd, DWORD attribute, const void* value, DWORD size)
{
    if (!isWindow(hwnd) || !value)
        return E_INVALIDARG;
    if (shouldFail("DwmSetWindowAttribute"))
        return E_FAIL;
    std::lock_guard<std::mutex> lock(dwmMutex);
    // Built with an explicit size, so zero bytes inside the value are kept and the caller's buffer
    // may go away afterwards. Setting the attribute again replaces the earlier bytes.
    attributes[{hwnd, attribute}] = std::string(static_cast<const char*>(value), size);
    return S_OK;
}

HRESULT dwmGetWindowAttribute(HWND hwnd, DWORD attribute, void* value, DWORD size)
{
    RECT window;
    // getWindowRect doubles as the window check and supplies the width used below. The size must
    // match exactly because a whole RECT is copied to value.
    if (!getWindowRect(hwnd, &window) || !value || attribute != DWMWA_CAPTION_BUTTON_BOUNDS || size != sizeof(RECT))
        return E_INVALIDARG;
    if (shouldFail("DwmGetWindowAttribute"))
        return E_FAIL;
    {
        // The inner scope ends the lock before the DPI query below, which keeps dwmMutex from
        // being held across a window call.
        std::lock_guard<std::mutex> lock(dwmMutex);
        if (auto it = buttonBounds.find(hwnd); it != buttonBounds.end())
        {
            std::memcpy(value, &it->second, sizeof(RECT));
            return S_OK;
        }
    }
    const int dpi = static_cast<int>(getDpiForWindow(hwnd));
    const LONG width = window.right - window.left;
    // Only the width matters, as the result is relative to the window's own corner. A window 800
    // wide at 96 DPI gives left 800 - 138 = 662, right 800 and bottom 32; at 144 DPI the left is
    // 800 - 207 = 593 and the bottom 48.
    const RECT buttons{width - mulDiv(3 * 46, dpi, USER_DEFAULT_SCREEN_DPI), 0, width,
                       mulDiv(32, dpi, USER_DEFAULT_SCREEN_DPI)};
    std::memcpy(value, &buttons, sizeof buttons);
    return S_OK;
}

HRESULT dwmExtendFrameIntoClientArea(HWND hwnd, const MARGINS* margins)
{
    if (!isWindow(hwnd) || !margins)
        return E_INVALIDARG;
    // The margins must be present but are not recorded.
    return shouldFail("DwmExtendFrameIntoClientArea") ? E_FAIL : S_OK;
}

BOOL dwmDefWindowProc(HWND, UINT, WPARAM, LPARAM, LRESULT* result)
{
    if (result)
        *result = 0;
    return FALSE;
}

BOOL setLayeredWindowAttributes(HWND hwnd, COLORREF, std::uint8_t alpha, DWORD flags)
{
    if (!isWindow(hwnd) || shouldFail("SetLayeredWindowAttributes"))
        return FALSE;
    // Only windows made layered take the attributes.
    if (!(static_cast<DWORD>(getWindowLongPtr(hwnd, GWL_EXSTYLE)) & WS_EX_LAYERED))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> lock(dwmMutex);
    // Without LWA_ALPHA the call still succeeds and leaves any earlier alpha as it was.
    if (flags & LWA_ALPHA)
        alphas[hwnd] = alpha;
    return TRUE;
}

void setCaptionButtonBounds(HWND hwnd, std::optional<RECT> bounds)
{
    std::lock_guard<std::mutex> lock(dwmMutex);
    if (bounds)
        buttonBounds[hwnd] = *bounds;
    else
        buttonBounds.erase(hwnd);
}

std::optional<std::string> windowAttribute(HWND hwnd, DWORD attribute)
{
    std::lock_guard<std::mutex> lock(dwmMutex);
    auto it = attributes.find({hwnd, attribute});
    return it == attributes.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<std::uint8_t> layeredAlpha(HWND hwnd)
{
    std::lock_guard<std::mutex> lock(dwmMutex);
    auto it = alphas.find(hwnd);
    return it == alphas.end() ? std::nullopt : std::optional<std::uint8_t>(it->second);
}
} // namespace Platform
