#pragma once
// Stand-in for window classes and windows: creation with WM_NCCREATE and WM_CREATE,
// destruction with WM_DESTROY then WM_NCDESTROY, positions, styles, visibility,
// activation and the default window procedure. A window belongs to the thread that
// created it; only that thread may destroy it. Windows are ids in one table.

#include "platform/win32/Types.hpp"

#include <string>
#include <vector>

namespace Platform
{
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr DWORD WS_OVERLAPPED = 0x00000000;
constexpr DWORD WS_POPUP = 0x80000000;
constexpr DWORD WS_CHILD = 0x40000000;
constexpr DWORD WS_VISIBLE = 0x10000000;
constexpr DWORD WS_CAPTION = 0x00C00000;
constexpr DWORD WS_SYSMENU = 0x00080000;
constexpr DWORD WS_THICKFRAME = 0x00040000;
constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
constexpr DWORD WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr DWORD WS_EX_LAYERED = 0x00080000;
constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;
constexpr DWORD WS_EX_TOPMOST = 0x00000008;
constexpr DWORD WS_EX_NOACTIVATE = 0x08000000;
constexpr DWORD WS_EX_LAYOUTRTL = 0x00400000;
constexpr DWORD WS_EX_NOINHERITLAYOUT = 0x00100000;
constexpr DWORD CS_VREDRAW = 0x0001;
constexpr DWORD CS_HREDRAW = 0x0002;
constexpr DWORD CS_DROPSHADOW = 0x00020000;
constexpr int CW_USEDEFAULT = static_cast<int>(0x80000000);

constexpr UINT GA_ROOT = 2;
constexpr UINT GW_OWNER = 4;

constexpr int GWL_STYLE = -16;
constexpr int GWL_EXSTYLE = -20;
constexpr int GWLP_USERDATA = -21;

constexpr int SW_HIDE = 0;
constexpr int SW_SHOWNORMAL = 1;
constexpr int SW_SHOWMINIMIZED = 2;
constexpr int SW_SHOWMAXIMIZED = 3;
constexpr int SW_MAXIMIZE = 3;
constexpr int SW_SHOWNOACTIVATE = 4;
constexpr int SW_SHOW = 5;
constexpr int SW_MINIMIZE = 6;
constexpr int SW_SHOWNA = 8;
constexpr int SW_RESTORE = 9;
constexpr int SW_SHOWDEFAULT = 10;

constexpr UINT SWP_NOSIZE = 0x0001;
constexpr UINT SWP_NOMOVE = 0x0002;
constexpr UINT SWP_NOZORDER = 0x0004;
constexpr UINT SWP_NOACTIVATE = 0x0010;
constexpr UINT SWP_FRAMECHANGED = 0x0020;
constexpr UINT SWP_SHOWWINDOW = 0x0040;
constexpr UINT SWP_HIDEWINDOW = 0x0080;
inline const HWND HWND_TOP = nullptr;
inline const HWND HWND_TOPMOST = handleFromId<HWND>(static_cast<std::uintptr_t>(-1));

constexpr WPARAM SIZE_RESTORED = 0;
constexpr WPARAM SIZE_MINIMIZED = 1;
constexpr WPARAM SIZE_MAXIMIZED = 2;
constexpr WPARAM WA_INACTIVE = 0;
constexpr WPARAM WA_ACTIVE = 1;

constexpr WPARAM WMSZ_LEFT = 1;
constexpr WPARAM WMSZ_RIGHT = 2;
constexpr WPARAM WMSZ_TOP = 3;
constexpr WPARAM WMSZ_TOPLEFT = 4;
constexpr WPARAM WMSZ_TOPRIGHT = 5;
constexpr WPARAM WMSZ_BOTTOM = 6;
constexpr WPARAM WMSZ_BOTTOMLEFT = 7;
constexpr WPARAM WMSZ_BOTTOMRIGHT = 8;

constexpr LRESULT HTTRANSPARENT = -1;
constexpr LRESULT HTNOWHERE = 0;
constexpr LRESULT HTCLIENT = 1;
constexpr LRESULT HTCAPTION = 2;
constexpr LRESULT HTTOP = 12;
constexpr LRESULT HTTOPLEFT = 13;
constexpr LRESULT HTTOPRIGHT = 14;
constexpr LRESULT MA_NOACTIVATE = 3;

struct WNDCLASSEXW
{
    UINT cbSize = sizeof(WNDCLASSEXW);
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    HINSTANCE hInstance = nullptr;
    HICON hIcon = nullptr;
    HCURSOR hCursor = nullptr;
    HBRUSH hbrBackground = nullptr;
    const char16_t* lpszMenuName = nullptr;
    const char16_t* lpszClassName = nullptr;
    HICON hIconSm = nullptr;
};

struct CREATESTRUCTW
{
    void* lpCreateParams = nullptr;
    HINSTANCE hInstance = nullptr;
    HMENU hMenu = nullptr;
    HWND hwndParent = nullptr;
    int cy = 0;
    int cx = 0;
    int y = 0;
    int x = 0;
    LONG style = 0;
    const char16_t* lpszName = nullptr;
    const char16_t* lpszClass = nullptr;
    DWORD dwExStyle = 0;
};

/// What WM_NCCALCSIZE with wParam TRUE points to: the proposed window rectangle first.
struct NCCALCSIZE_PARAMS
{
    RECT rgrc[3];
    void* lppos = nullptr;
};

/// Registers a class by its (case-insensitive) name; 0 with ERROR_CLASS_ALREADY_EXISTS
/// for a name already taken.
ATOM registerClassEx(const WNDCLASSEXW* windowClass);
BOOL unregisterClass(const char16_t* className, HINSTANCE instance);

/// Creates a window of a registered class on the calling thread; WM_NCCREATE and
/// WM_CREATE reach its procedure before this returns. Null when the class is unknown
/// or the procedure refuses creation (then WM_DESTROY and WM_NCDESTROY follow).
HWND createWindowEx(DWORD exStyle, const char16_t* className, const char16_t* windowName, DWORD style, int x,
                    int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void* param);

/// Destroys the window and its children: WM_DESTROY (parent first), then WM_NCDESTROY
/// (children first). FALSE with ERROR_ACCESS_DENIED from another thread.
BOOL destroyWindow(HWND hwnd);

LRESULT defWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL isWindow(HWND hwnd);
DWORD getWindowThreadProcessId(HWND hwnd, DWORD* processId);
HWND getParent(HWND hwnd);
LONG_PTR getWindowLongPtr(HWND hwnd, int index);
LONG_PTR setWindowLongPtr(HWND hwnd, int index, LONG_PTR value);
BOOL setWindowText(HWND hwnd, const char16_t* text);
std::u16string getWindowText(HWND hwnd);
std::u16string getClassName(HWND hwnd);

/// The visible window at a screen point: a child before its parent, the foreground
/// window before other top-level windows, then the newest; null over the desktop.
HWND windowFromPoint(POINT point);
/// GA_ROOT: the top-level window of a child (the window itself when it is no child).
HWND getAncestor(HWND hwnd, UINT flags);
/// GW_OWNER: the window a top-level window was created with as its parent; null otherwise.
HWND getWindow(HWND hwnd, UINT command);

BOOL getWindowRect(HWND hwnd, RECT* rect);
/// The client area starts at the window's top-left corner (no frame is drawn here).
BOOL getClientRect(HWND hwnd, RECT* rect);
BOOL clientToScreen(HWND hwnd, POINT* point);
BOOL screenToClient(HWND hwnd, POINT* point);
/// Moves or sizes the window; a size change sends WM_SIZE.
BOOL setWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height, UINT flags);
BOOL moveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint);
/// Shows, hides, maximises (to the monitor's work area) or restores; TRUE when it was visible.
BOOL showWindow(HWND hwnd, int command);
BOOL isWindowVisible(HWND hwnd);
BOOL isZoomed(HWND hwnd);
BOOL isIconic(HWND hwnd);
BOOL updateWindow(HWND hwnd);
BOOL invalidateRect(HWND hwnd, const RECT* rect, BOOL erase);

/// Activation: WM_ACTIVATE (WA_INACTIVE) to the former foreground window, then
/// WM_ACTIVATE (WA_ACTIVE) and WM_SETFOCUS to the new one.
BOOL setForegroundWindow(HWND hwnd);
HWND getForegroundWindow();
HWND setFocus(HWND hwnd);
HWND getFocus();

/// Test seam: every live window, in creation order.
std::vector<HWND> liveWindows();
} // namespace Platform
