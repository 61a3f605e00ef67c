#include "platform/host/XWindowManager.hpp"

#include <algorithm>
#include <set>

#include <X11/Xatom.h>

namespace Host
{
XWindowManager::XWindowManager(const XConnection& connection) : xc(connection)
{
    managed = readCheck();
    watchRoot();
}

bool XWindowManager::followCheck()
{
    const bool now = readCheck();
    if (now == managed)
        return false;
    managed = now;
    watchRoot();
    return true;
}

void XWindowManager::supportedChanged() { maximisable = managed && supports({xc.atoms.maximisedVert, xc.atoms.maximisedHorz}); }

/// Whether one runs: it names its check window on the root, and the window is there. Its check
/// window is watched, so that its end is noticed.
bool XWindowManager::readCheck()
{
    const auto named = xc.itemsOf(xc.root, xc.atoms.supportingCheck, XA_WINDOW, 1);
    Window check = named.size() == 1 ? static_cast<Window>(named.front()) : None;
    XWindowAttributes attributes{};
    if (check == None || !XGetWindowAttributes(xc.display, check, &attributes))
        check = None;
    if (check != None && check != checkWindow)
        XSelectInput(xc.display, check, StructureNotifyMask);
    checkWindow = check;
    return check != None;
}

/// What the root is watched for depends on it: without one no client list tells of new
/// windows, the root's children do.
void XWindowManager::watchRoot()
{
    XSelectInput(xc.display, xc.root, managed ? PropertyChangeMask : PropertyChangeMask | SubstructureNotifyMask);
    supportedChanged();
}

bool XWindowManager::supports(std::initializer_list<Atom> wanted) const
{
    const auto listed = xc.itemsOf(xc.root, xc.atoms.supported, XA_ATOM, 4096);
    const std::set<Atom> supported(listed.begin(), listed.end());
    return std::all_of(wanted.begin(), wanted.end(), [&](Atom each) { return supported.contains(each); });
}

std::vector<Window> XWindowManager::clients() const
{
    if (managed)
        return xc.itemsOf(xc.root, xc.atoms.clientList, XA_WINDOW, 4096);
    std::vector<Window> list;
    Window parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    Window top = None;
    if (XQueryTree(xc.display, xc.root, &top, &parent, &children, &count))
        list.assign(children, children + count);
    if (children)
        XFree(children);
    return list;
}

bool XWindowManager::maximised(Window window, bool bothWays) const
{
    const auto states = xc.itemsOf(window, xc.atoms.state, XA_ATOM, 64);
    const bool vertical = std::find(states.begin(), states.end(), xc.atoms.maximisedVert) != states.end();
    const bool horizontal = std::find(states.begin(), states.end(), xc.atoms.maximisedHorz) != states.end();
    return bothWays ? vertical && horizontal : vertical || horizontal;
}

void XWindowManager::askOffTaskbar(Window window) const
{
    xc.askState(window, true, xc.atoms.skipTaskbar, xc.atoms.skipPager);
}
} // namespace Host
