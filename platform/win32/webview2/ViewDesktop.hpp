#pragma once
// The desktop that shows the views' browser windows on an X display, with or without a window
// manager: the program's main sets one at start-up, and the Chromium back end tells it of each
// host window and its views. Without one (no display) each view's window stands alone.
// Called on the thread that owns the views; an implementation works on a thread of its own.

#include "platform/win32/Window.hpp"

#include <functional>
#include <memory>
#include <string>

namespace Platform
{
/// What the desktop shows of a host window: where it is, whether it is maximised, its caption
/// buttons (in window coordinates), its caption's colour, its title.
struct HostWindowShape
{
    RECT rect{};
    bool zoomed = false;
    RECT buttons{};
    COLORREF captionColour = 0xE8E8E8;
    std::u16string title;
};

class ViewDesktop
{
public:
    virtual ~ViewDesktop() = default;
    /// A view's browser window, whose title is marker now, shows part of the host window: it
    /// joins the host window's. Only a window the browser (process browser) made is taken for it:
    /// the marker is a title any program can copy. remark runs on the caller's thread while the
    /// marker is not seen (it sets it again); adopted runs there once the window joined, or could
    /// not be found in time.
    virtual void adopt(HWND host, int view, const std::string& marker, int browser, std::function<void()> remark,
                       std::function<void()> adopted) = 0;
    /// The view moved to another host window (its tab did): it leaves the first one's family
    /// and joins this one's; a host window left without views goes from the desktop.
    virtual void moveView(int view, HWND host) = 0;
    /// Where the view's window is to lie on the screen; the desktop puts it back there should
    /// the window manager place it elsewhere.
    virtual void placeView(int view, const RECT& onScreen) = 0;
    /// The view shows (its tab is the active one) or is hidden; a hidden view's window stays
    /// hidden whatever the window manager does to the host window, until it is shown here.
    virtual void showView(int view, bool shown) = 0;
    /// The view takes the host window's keyboard focus, and gets it back whenever the host
    /// window is activated or its caption pressed.
    virtual void focusView(int view) = 0;
    /// The view's window closed; a host window without views goes from the desktop.
    virtual void forget(int view) = 0;
    /// The user drags a view's drag region ("down", "move", "up"): the host window follows the
    /// pointer, as it does for a drag of its caption. pressedAt is where the page saw the press
    /// on the screen (of use for "down" only).
    virtual void dragCaption(HWND host, const std::string& phase, POINT pressedAt) = 0;
    /// The host window moved, changed size or title.
    virtual void hostChanged(HWND host, const HostWindowShape& shape) = 0;
};

/// Set once by the program's main before any view opens; null leaves the windows alone.
void setViewDesktop(std::shared_ptr<ViewDesktop> desktop);
std::shared_ptr<ViewDesktop> viewDesktop();
} // namespace Platform
