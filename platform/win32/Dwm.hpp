#pragma once
// Stand-in for the desktop window manager and layered windows: attributes set on a
// window are recorded, the caption buttons have fixed bounds, and the default
// procedure handles nothing (no frame is drawn here). Any thread.

#include "platform/win32/Types.hpp"

#include <optional>
#include <string>

namespace Platform
{
constexpr DWORD DWMWA_CAPTION_BUTTON_BOUNDS = 5;
constexpr DWORD DWMWA_USE_IMMERSIVE_DARK_MODE = 20;
constexpr DWORD DWMWA_WINDOW_CORNER_PREFERENCE = 33;
constexpr DWORD DWMWA_BORDER_COLOR = 34;
constexpr DWORD DWMWA_CAPTION_COLOR = 35;
constexpr DWORD DWMWCP_ROUNDSMALL = 3;
constexpr DWORD LWA_ALPHA = 0x2;

struct MARGINS
{
    int cxLeftWidth = 0;
    int cxRightWidth = 0;
    int cyTopHeight = 0;
    int cyBottomHeight = 0;
};

HRESULT dwmSetWindowAttribute(HWND hwnd, DWORD attribute, const void* value, DWORD size);
/// DWMWA_CAPTION_BUTTON_BOUNDS: three 46 by 32 buttons (scaled to the window's DPI) at
/// the window's top right, in window coordinates, unless a test set others.
HRESULT dwmGetWindowAttribute(HWND hwnd, DWORD attribute, void* value, DWORD size);
HRESULT dwmExtendFrameIntoClientArea(HWND hwnd, const MARGINS* margins);
/// Handles nothing: FALSE.
BOOL dwmDefWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
BOOL setLayeredWindowAttributes(HWND hwnd, COLORREF key, std::uint8_t alpha, DWORD flags);

/// Test seam: the caption button bounds of a window from now on (window coordinates);
/// nullopt goes back to the three default buttons.
void setCaptionButtonBounds(HWND hwnd, std::optional<RECT> bounds);
/// Test seams: the bytes last set for an attribute, and the layered alpha.
std::optional<std::string> windowAttribute(HWND hwnd, DWORD attribute);
std::optional<std::uint8_t> layeredAlpha(HWND hwnd);
} // namespace Platform
