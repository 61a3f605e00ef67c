#pragma once
// The window manager on the display, as the desktop knows it: whether one runs (it names a check
// window on the root, which is watched so that its end is noticed), whether it maximises windows
// as asked, its client windows (without one, the root's children), and the maximise it gives a
// window. Owned by the desktop's loop, used on its thread "xdesktop" alone.

#include "platform/host/XConnection.hpp"

#include <X11/Xlib.h>

#include <initializer_list>
#include <vector>

namespace Host
{
class XWindowManager
{
public:
    /// Reads whether one runs, and watches the root for what tells of it.
    explicit XWindowManager(const XConnection& xc);

    bool runs() const { return managed; }
    bool maximises() const { return maximisable; }
    /// Reads again whether one runs (it named another check window, or its check window went):
    /// true when that changed. What the root is watched for changes with it.
    bool followCheck();
    /// It named anew what it supports.
    void supportedChanged();
    bool isCheckWindow(Window window) const { return window != None && window == checkWindow; }
    /// Its client windows, oldest first; without one, the root's children.
    std::vector<Window> clients() const;
    /// Whether it has the window maximised both ways now (either way, when not bothWays).
    bool maximised(Window window, bool bothWays = true) const;
    /// Asks it to keep the window off the task bar and the pager.
    void askOffTaskbar(Window window) const;

private:
    bool readCheck();
    void watchRoot();
    bool supports(std::initializer_list<Atom> wanted) const;

    const XConnection& xc;
    bool managed = false;
    bool maximisable = false;
    Window checkWindow = None;
};
} // namespace Host
