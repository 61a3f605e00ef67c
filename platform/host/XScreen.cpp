/*
 * Opens a short-lived connection to the named display, reads the default screen's size and the
 * root window's work area, and closes it again. The Xlib-free second step then turns those plain
 * numbers into a monitor, so it also works without a display.
 */
#include "platform/host/XScreen.hpp"

#include <algorithm>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace Host
{
namespace
{
/// The first work area the window manager sets on the root window, if any.
std::optional<Platform::RECT> workAreaOf(Display* display, Window root)
{
    // True means look up only: None says no client has ever used the name, so no work area can be
    // set.
    const Atom property = XInternAtom(display, "_NET_WORKAREA", True);
    if (property == None)
        return std::nullopt;
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<Platform::RECT> area;
    if (XGetWindowProperty(display, root, property, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) == Success &&
        type == XA_CARDINAL && format == 32 && count >= 4)
    {
        // Format 32 comes as longs, whatever their size.
        const auto* values = reinterpret_cast<const long*>(data);
        const auto at = [&](int i) { return static_cast<Platform::LONG>(values[i]); };
        // Position and size become edges: 0, 30, 640, 450 gives 0, 30, 640, 480.
        area = Platform::RECT{at(0), at(1), at(0) + at(2), at(1) + at(3)};
    }
    // Freed outside the check, since a reply of another type or length can also bring a buffer.
    if (data)
        XFree(data);
    return area;
}
} // namespace

Platform::MonitorSpec screenMonitor(Platform::LONG width, Platform::LONG height, std::optional<Platform::RECT> workArea)
{
    const Platform::RECT screen{0, 0, width, height};
    Platform::RECT work = screen;
    if (workArea)
    {
        const Platform::RECT clipped{std::max(workArea->left, screen.left), std::max(workArea->top, screen.top),
                                     std::min(workArea->right, screen.right),
                                     std::min(workArea->bottom, screen.bottom)};
        // On a 640 wide screen, an area from 700 to 900 clips to left 700, right 640, and is
        // dropped.
        if (clipped.right > clipped.left && clipped.bottom > clipped.top)
            work = clipped;
    }
    return Platform::MonitorSpec{screen, work, Platform::USER_DEFAULT_SCREEN_DPI, true};
}

std::optional<Platform::MonitorSpec> xScreenMonitor(const std::string& name)
{
    // Xlib would read DISPLAY itself for an empty name.
    if (name.empty())
        return std::nullopt;
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return std::nullopt;
    const int screen = DefaultScreen(display);
    const Platform::LONG width = DisplayWidth(display, screen);
    const Platform::LONG height = DisplayHeight(display, screen);
    const auto work = workAreaOf(display, RootWindow(display, screen));
    XCloseDisplay(display);
    if (width <= 0 || height <= 0)
        return std::nullopt;
    return screenMonitor(width, height, work);
}
} // namespace Host
