/*
 * Reads and changes windows over one X display connection. Building the connection installs the
 * error handler before the first atom is interned, and the methods then name properties and states
 * through those atoms. The reads wait for the server's reply and give an empty result when a
 * window has gone. The requests return without knowing their outcome, except the one for the
 * keyboard focus, which waits for the server and learns of a refusal through a flag the error
 * handler sets.
 */
#include "platform/host/XConnection.hpp"

#include <cstdio>
#include <mutex>

#include <X11/Xatom.h>
#include <X11/Xproto.h>

namespace Host
{
namespace
{
/// The source of a request to the window manager: a normal application.
constexpr long SourceApplication = 1;

/// Set while the desktop gives a window the keyboard focus: the request fails when another
/// program (the browser, the window manager) took the window from the screen since.
thread_local bool* focusRefused = nullptr;

/// An X error ends no program. A window that went between a listing and a request to it (a
/// browser window closing) is no fault, nor is a focus refused so; any other error is told with
/// its request.
int onXError(Display* display, XErrorEvent* error)
{
    if (error->error_code == BadWindow)
        return 0;
    // The server answers BadMatch when the window is not viewable. Outside focus() the pointer is
    // null, so the same error is printed like others.
    if (focusRefused && error->request_code == X_SetInputFocus && error->error_code == BadMatch)
    {
        *focusRefused = true;
        return 0;
    }
    char text[256] = {};
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr, "warning: X request %u.%u on 0x%lx failed: %s\n", unsigned(error->request_code),
                 unsigned(error->minor_code), error->resourceid, text);
    return 0;
}

Display* withErrorTrap(Display* display)
{
    static std::once_flag trap;
    // The handler belongs to the whole process, so a second connection must not install it again.
    std::call_once(trap, [] { XSetErrorHandler(onXError); });
    return display;
}
} // namespace

XAtoms::XAtoms(Display* display)
{
    // False creates an atom that does not exist yet, so a window manager started later finds the
    // same numbers.
    const auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
    clientList = atom("_NET_CLIENT_LIST");
    wmName = atom("_NET_WM_NAME");
    utf8 = atom("UTF8_STRING");
    motifHints = atom("_MOTIF_WM_HINTS");
    state = atom("_NET_WM_STATE");
    skipTaskbar = atom("_NET_WM_STATE_SKIP_TASKBAR");
    skipPager = atom("_NET_WM_STATE_SKIP_PAGER");
    wmState = atom("WM_STATE");
    protocols = atom("WM_PROTOCOLS");
    deleteWindow = atom("WM_DELETE_WINDOW");
    pid = atom("_NET_WM_PID");
    maximisedVert = atom("_NET_WM_STATE_MAXIMIZED_VERT");
    maximisedHorz = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    supportingCheck = atom("_NET_SUPPORTING_WM_CHECK");
    supported = atom("_NET_SUPPORTED");
}

XConnection::XConnection(Display* made)
    : display(withErrorTrap(made)), root(DefaultRootWindow(made)), atoms(made)
{
}

XConnection::~XConnection() { XCloseDisplay(display); }

// The limit counts 32-bit units, which is one item each in this format.
std::vector<unsigned long> XConnection::itemsOf(Window window, Atom property, Atom type, long most) const
{
    Atom typeFound = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(display, window, property, 0, most, False, type, &typeFound, &format, &count, &after,
                           &data) == Success &&
        typeFound == type && format == 32 && data)
    {
        // Xlib hands out 32-bit items as longs, which take 8 bytes each on 64-bit Linux; reading
        // them as 32-bit integers would split them.
        const auto* found = reinterpret_cast<const unsigned long*>(data);
        items.assign(found, found + count);
    }
    // Data may be allocated even when the type did not match, so it is freed outside the check.
    if (data)
        XFree(data);
    return items;
}

std::string XConnection::titleOf(Window window) const
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // 1024 units of 4 bytes: a title over 4096 bytes is cut there.
    if (XGetWindowProperty(display, window, atoms.wmName, 0, 1024, False, atoms.utf8, &type, &format, &count, &after,
                           &data) == Success &&
        format == 8 && data)
        title.assign(reinterpret_cast<const char*>(data), count);
    if (data)
        XFree(data);
    return title;
}

std::optional<Platform::RECT> XConnection::placeOf(Window window, bool viewableOnly) const
{
    XWindowAttributes attributes{};
    Window child = None;
    int x = 0;
    int y = 0;
    // The attributes' own x and y are relative to the parent, which may be the window manager's
    // frame. An 800x600 window at (2, 30) in a frame at (100, 200) gives left 102, top 230, right
    // 902, bottom 830.
    if (!XGetWindowAttributes(display, window, &attributes) ||
        (viewableOnly && attributes.map_state != IsViewable) ||
        !XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child))
        return std::nullopt;
    return Platform::RECT{x, y, x + attributes.width, y + attributes.height};
}

bool XConnection::viewable(Window window) const
{
    XWindowAttributes attributes{};
    // IsViewable also needs every ancestor mapped.
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

void XConnection::askState(Window window, bool add, Atom first, Atom second) const
{
    XEvent message{};
    message.xclient.type = ClientMessage;
    message.xclient.window = window;
    message.xclient.message_type = atoms.state;
    message.xclient.format = 32;
    message.xclient.data.l[0] = add ? 1 : 0;
    message.xclient.data.l[1] = static_cast<long>(first);
    message.xclient.data.l[2] = static_cast<long>(second);
    message.xclient.data.l[3] = SourceApplication;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
}

void XConnection::undecorate(Window window) const
{
    // flags: decorations; decorations: none.
    const long hints[5] = {2, 0, 0, 0, 0};
    XChangeProperty(display, window, atoms.motifHints, atoms.motifHints, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(hints), 5);
}

void XConnection::markOffTaskbar(Window window) const
{
    // Replaces the whole state list, so a maximised state set before is lost.
    const long skip[2] = {static_cast<long>(atoms.skipTaskbar), static_cast<long>(atoms.skipPager)};
    XChangeProperty(display, window, atoms.state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(skip), 2);
}

bool XConnection::focus(Window window) const
{
    bool refused = false;
    focusRefused = &refused;
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    // Waits until the server has handled the request, so that a refusal reaches the handler while
    // the pointer is still set.
    XSync(display, False);
    focusRefused = nullptr;
    return !refused;
}
} // namespace Host
