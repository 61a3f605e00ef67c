#pragma once
// The desktop's connection to the X display: the display and its root, the atoms the desktop
// names, the X error trap, and the reads and requests all parts of the desktop share (a window's
// list properties, title and place; a state asked of the window manager; the keyboard focus).
// Owned by the desktop's loop, used on its thread "xdesktop" alone.

#include "platform/win32/Window.hpp"

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace Host
{
/// The rectangle's position and size, compared as the window manager reports them.
inline bool sameRect(const Platform::RECT& a, const Platform::RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

struct XAtoms
{
    explicit XAtoms(Display* display);
    Atom clientList, wmName, utf8, motifHints, state, wmState, skipTaskbar, skipPager, protocols, deleteWindow, pid,
        maximisedVert, maximisedHorz, supportingCheck, supported;
};

class XConnection
{
public:
    /// Takes the display, which it closes. The error trap is set once for the process.
    explicit XConnection(Display* display);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    /// The items of a window's property of this type in 32-bit format, the first most of them;
    /// none when the window lacks it or has it of another type.
    std::vector<unsigned long> itemsOf(Window window, Atom property, Atom type, long most) const;
    /// Its UTF-8 title (_NET_WM_NAME); empty without one.
    std::string titleOf(Window window) const;
    /// Where the window lies on the screen, when it is there to ask (and, with viewableOnly,
    /// shown).
    std::optional<Platform::RECT> placeOf(Window window, bool viewableOnly = false) const;
    bool viewable(Window window) const;
    /// Asks the window manager to add or remove two states of a window.
    void askState(Window window, bool add, Atom first, Atom second) const;
    /// No title bar or border of the window manager's.
    void undecorate(Window window) const;
    /// Sets the window's own state to off the task bar and the pager, as a withdrawn window's
    /// is its to set, or as a window manager that starts reads it.
    void markOffTaskbar(Window window) const;
    /// Gives the window the keyboard focus; false when refused (another program took the window
    /// from the screen since it was seen there).
    bool focus(Window window) const;

    Display* const display;
    const Window root;
    const XAtoms atoms;
};
} // namespace Host
