#pragma once
// Stand-in for monitors, DPI and system metrics. One 1920x1080 primary monitor at
// 96 DPI with a 1920x1040 work area, until a test lays out others. Any thread.

#include "platform/win32/Types.hpp"

#include <vector>

namespace Platform
{
constexpr DWORD MONITOR_DEFAULTTONULL = 0;
constexpr DWORD MONITOR_DEFAULTTOPRIMARY = 1;
constexpr DWORD MONITOR_DEFAULTTONEAREST = 2;
constexpr DWORD MONITORINFOF_PRIMARY = 1;

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CYCAPTION = 4;
constexpr int SM_CXFRAME = 32;
constexpr int SM_CYFRAME = 33;
constexpr int SM_CMONITORS = 80;
constexpr int SM_CXPADDEDBORDER = 92;

constexpr UINT USER_DEFAULT_SCREEN_DPI = 96;

struct MONITORINFO
{
    DWORD cbSize = sizeof(MONITORINFO);
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags = 0;
};

using MONITORENUMPROC = BOOL (*)(HMONITOR, HDC, RECT*, LPARAM);

/// One monitor of the test's layout.
struct MonitorSpec
{
    RECT monitor;
    RECT work;
    UINT dpi = USER_DEFAULT_SCREEN_DPI;
    bool primary = false;
};

HMONITOR monitorFromPoint(POINT point, DWORD flags);
HMONITOR monitorFromRect(const RECT* rect, DWORD flags);
HMONITOR monitorFromWindow(HWND hwnd, DWORD flags);
/// FALSE for an unknown monitor or a size member other than that of MONITORINFO.
BOOL getMonitorInfo(HMONITOR monitor, MONITORINFO* info);
/// Calls back once per monitor, primary first, until the callback returns FALSE.
BOOL enumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM data);

UINT getDpiForWindow(HWND hwnd);
UINT getDpiForSystem();
int getSystemMetrics(int index);
int getSystemMetricsForDpi(int index, UINT dpi);
/// value * numerator / denominator rounded half away from zero; -1 for a 0 denominator.
int mulDiv(int value, int numerator, int denominator);

constexpr std::intptr_t DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2 = -4;
BOOL setProcessDpiAwarenessContext(std::intptr_t context);

/// Test seam: the monitors from now on (the primary one should come first).
void setMonitors(std::vector<MonitorSpec> monitors);
/// Test seam: back to the single default monitor.
void resetMonitors();
} // namespace Platform
