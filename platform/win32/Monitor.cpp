/*
 * Answers monitor, DPI and metric queries from a replaceable list of monitor specs. Each query
 * takes a snapshot of the list under the mutex and works on that copy. Rectangles, points and
 * windows are resolved to an index by pick, and the index travels as a handle that specOf turns
 * back into a spec. Frame and caption sizes are kept for 96 DPI and scaled through mulDiv.
 */
#include "platform/win32/Monitor.hpp"
#include "platform/win32/Error.hpp"
#include "platform/win32/Window.hpp"
#include "platform/win32/WindowSystem.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace Platform
{
namespace
{
// Guards layout(); held with no other lock. Enumeration calls back on a copy, after it.
std::mutex monitorMutex;

std::vector<MonitorSpec> defaultLayout()
{
    return {MonitorSpec{RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, USER_DEFAULT_SCREEN_DPI, true}};
}

// The caller must hold monitorMutex while it uses the reference.
std::vector<MonitorSpec>& layout()
{
    static std::vector<MonitorSpec> monitors = defaultLayout();
    return monitors;
}

std::vector<MonitorSpec> snapshot()
{
    std::lock_guard<std::mutex> lock(monitorMutex);
    return layout();
}

// One is added so that the first monitor does not get the null handle. A handle names a position,
// so after setMonitors it stands for whatever is at that position.
HMONITOR handleOf(std::size_t index) { return handleFromId<HMONITOR>(index + 1); }

// Falls back to 0 when no monitor is marked primary, and also for an empty list, so test for empty
// before indexing with it.
std::size_t primaryIndex(const std::vector<MonitorSpec>& monitors)
{
    auto it = std::find_if(monitors.begin(), monitors.end(), [](const MonitorSpec& m) { return m.primary; });
    return it == monitors.end() ? 0 : static_cast<std::size_t>(it - monitors.begin());
}

long overlap(const RECT& a, const RECT& b)
{
    const long w = std::min(a.right, b.right) - std::max(a.left, b.left);
    const long h = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    // Both sides must be positive: two negative gaps would multiply to a positive area. Rectangles
    // that only touch give 0.
    return w > 0 && h > 0 ? w * h : 0;
}

// Squared gap between the rectangles, 0 on an axis where they overlap. A gap of 80 across and 20
// down gives 6400 + 400 = 6800; comparing needs no square root.
long distance(const RECT& a, const RECT& b)
{
    const long dx = std::max({0L, static_cast<long>(b.left - a.right), static_cast<long>(a.left - b.right)});
    const long dy = std::max({0L, static_cast<long>(b.top - a.bottom), static_cast<long>(a.top - b.bottom)});
    return dx * dx + dy * dy;
}

// The monitor that holds most of the rectangle, or the fallback the flags ask for.
std::optional<std::size_t> pick(const std::vector<MonitorSpec>& monitors, const RECT& rect, DWORD flags)
{
    std::optional<std::size_t> best;
    long bestArea = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i)
    {
        const long area = overlap(monitors[i].monitor, rect);
        // Strictly greater, so the earlier monitor wins a tie and one without overlap is not
        // chosen.
        if (area > bestArea)
        {
            bestArea = area;
            best = i;
        }
    }
    if (best || monitors.empty())
        return best;
    if (flags == MONITOR_DEFAULTTOPRIMARY)
        return primaryIndex(monitors);
    if (flags != MONITOR_DEFAULTTONEAREST)
        return std::nullopt;
    // Ties again go to the earlier monitor.
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < monitors.size(); ++i)
    {
        if (distance(monitors[i].monitor, rect) < distance(monitors[nearest].monitor, rect))
            nearest = i;
    }
    return nearest;
}

HMONITOR fromRect(const RECT& rect, DWORD flags)
{
    const auto index = pick(snapshot(), rect, flags);
    return index ? handleOf(*index) : nullptr;
}

std::optional<MonitorSpec> specOf(HMONITOR monitor)
{
    const auto monitors = snapshot();
    const std::uintptr_t id = idFromHandle(monitor);
    // Valid ids run from 1 to the number of monitors; a handle from a longer, earlier layout is
    // refused here.
    if (id == 0 || id > monitors.size())
        return std::nullopt;
    return monitors[id - 1];
}

int unscaledMetric(int index)
{
    switch (index)
    {
        case SM_CXFRAME:
        case SM_CYFRAME:
        case SM_CXPADDEDBORDER: return 4;
        case SM_CYCAPTION: return 23;
        default: return 0;
    }
}
} // namespace

namespace Detail
{
RECT workAreaFor(const RECT& rect)
{
    const auto spec = specOf(fromRect(rect, MONITOR_DEFAULTTONEAREST));
    // No spec means there are no monitors at all, as the nearest flag otherwise yields one.
    return spec ? spec->work : RECT{};
}
} // namespace Detail

HMONITOR monitorFromPoint(POINT point, DWORD flags)
{
    // Widened to one pixel, since an empty rectangle overlaps nothing. Right edges are exclusive:
    // x = 1920 lies outside a monitor spanning 0 to 1920 and belongs to one that starts there.
    return fromRect(RECT{point.x, point.y, point.x + 1, point.y + 1}, flags);
}

HMONITOR monitorFromRect(const RECT* rect, DWORD flags) { return fromRect(*rect, flags); }

HMONITOR monitorFromWindow(HWND hwnd, DWORD flags)
{
    RECT rect;
    // Without a window rectangle there is nothing to measure, so both non-null flags lead to the
    // primary monitor.
    if (!getWindowRect(hwnd, &rect))
        return flags == MONITOR_DEFAULTTONULL ? nullptr : handleOf(primaryIndex(snapshot()));
    return fromRect(rect, flags);
}

BOOL getMonitorInfo(HMONITOR monitor, MONITORINFO* info)
{
    const auto spec = specOf(monitor);
    // The caller must set cbSize beforehand; on failure the structure is left untouched.
    if (!spec || !info || info->cbSize != sizeof(MONITORINFO) || shouldFail("GetMonitorInfoW"))
    {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    info->rcMonitor = spec->monitor;
    info->rcWork = spec->work;
    info->dwFlags = spec->primary ? MONITORINFOF_PRIMARY : 0;
    return TRUE;
}

BOOL enumDisplayMonitors(HDC dc, const RECT*, MONITORENUMPROC callback, LPARAM data)
{
    const auto monitors = snapshot();
    std::vector<std::size_t> order(monitors.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Indices are reordered rather than specs, so each handle still matches its monitor's place in
    // the layout, and the others keep their order.
    std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return monitors[i].primary; });
    for (std::size_t i : order)
    {
        RECT rect = monitors[i].monitor;
        if (!callback(handleOf(i), dc, &rect, data))
            break;
    }
    return TRUE;
}

UINT getDpiForWindow(HWND hwnd)
{
    const auto spec = specOf(monitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
    return spec ? spec->dpi : USER_DEFAULT_SCREEN_DPI;
}

UINT getDpiForSystem()
{
    const auto monitors = snapshot();
    return monitors.empty() ? USER_DEFAULT_SCREEN_DPI : monitors[primaryIndex(monitors)].dpi;
}

int getSystemMetrics(int index)
{
    const auto monitors = snapshot();
    const MonitorSpec primary = monitors.empty() ? MonitorSpec{} : monitors[primaryIndex(monitors)];
    switch (index)
    {
        case SM_CXSCREEN: return primary.monitor.right - primary.monitor.left;
        case SM_CYSCREEN: return primary.monitor.bottom - primary.monitor.top;
        case SM_CMONITORS: return static_cast<int>(monitors.size());
        default: return getSystemMetricsForDpi(index, primary.dpi);
    }
}

int getSystemMetricsForDpi(int index, UINT dpi)
{
    // A 23 pixel caption at 144 DPI is 23 * 144 / 96 = 34.5, which rounds to 35.
    return mulDiv(unscaledMetric(index), static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

int mulDiv(int value, int numerator, int denominator)
{
    if (denominator == 0)
        return -1;
    // Widened before multiplying, as the product of two ints can overflow an int.
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = std::llabs(denominator) / 2;
    const bool negative = (product < 0) != (denominator < 0);
    // Rounds the magnitude and puts the sign back afterwards, so halves move away from zero on
    // both sides: -5 * 1 / 2 gives (5 + 1) / 2 = 3, hence -3.
    const long long magnitude = (std::llabs(product) + half) / std::llabs(denominator);
    return static_cast<int>(negative ? -magnitude : magnitude);
}

BOOL setProcessDpiAwarenessContext(std::intptr_t) { return shouldFail("SetProcessDpiAwarenessContext") ? FALSE : TRUE; }

void setMonitors(std::vector<MonitorSpec> monitors)
{
    std::lock_guard<std::mutex> lock(monitorMutex);
    layout() = std::move(monitors);
}

void resetMonitors() { setMonitors(defaultLayout()); }
} // namespace Platform
