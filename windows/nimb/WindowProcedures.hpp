#pragma once
// The window procedures of the host's three window classes, and the small functions
// that serve them: "NIMBHiddenOwnerWindow" (clipboard owner, requests of other
// threads), "NIMB" (every document, welcome and start-page window) and
// "NIMBTabHoverCard". All run on "main".

#include <string>
#include <vector>

#include "platform/win32/Types.hpp"

Platform::LRESULT HiddenOwnerWndProc(Platform::HWND hwnd, Platform::UINT message, Platform::WPARAM wParam,
                                     Platform::LPARAM lParam);
Platform::LRESULT WndProc(Platform::HWND hwnd, Platform::UINT message, Platform::WPARAM wParam,
                          Platform::LPARAM lParam);
Platform::LRESULT HoverCardWndProc(Platform::HWND hwnd, Platform::UINT message, Platform::WPARAM wParam,
                                   Platform::LPARAM lParam);

/// The private messages that WndProc hands on (WM_APP_EXECUTE_SCRIPT ... WM_APP_ADOPT_TAB
/// but WM_APP_OPEN_NEXT_FILE and the file dialog); false for any other message.
bool handleTabMessage(Platform::HWND hwnd, Platform::UINT message, Platform::WPARAM wParam, Platform::LPARAM lParam);

/// Posts WM_APP_OPEN_NEXT_FILE to the hidden owner window; the kit's hook after each load.
Platform::BOOL postOpenNextQueuedFileMessage();

/// A monitor and its MONITORINFO flags.
struct MonitorEntry
{
    Platform::HMONITOR monitor = nullptr;
    Platform::DWORD flags = 0;
};

/// EnumDisplayMonitors callback; data is a std::vector<MonitorEntry>*.
Platform::BOOL monitorEnumProc(Platform::HMONITOR monitor, Platform::HDC dc, Platform::RECT* rect,
                               Platform::LPARAM data);

/// Every monitor with its flags, in enumeration order.
std::vector<MonitorEntry> listMonitors();

/// The in-process sockets' log callback: at trace level only, without a source location.
void logFakeSocketLine(const std::string& line);
