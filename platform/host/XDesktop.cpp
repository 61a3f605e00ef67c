#include "platform/host/XDesktop.hpp"
#include "platform/host/XConnection.hpp"
#include "platform/host/XWindowManager.hpp"
#include "platform/host/XWindowProcess.hpp"

#include "platform/win32/Messages.hpp"
#include "platform/win32/Utf16.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

namespace Host
{
namespace
{
/// How long a view's window may take to show its marker before it is left as it is.
constexpr std::chrono::seconds AdoptWithin{15};
/// A marker not seen after this is given again: the window's first document may have been
/// replaced, and its title with it, after the marker was set.
constexpr std::chrono::milliseconds RemarkAfter{500};
/// The caption buttons, from the inline start: minimise, maximise (or restore), close.
constexpr int ButtonCount = 3;
/// Two presses on the caption within this time, and this near each other, are a double click.
constexpr Time DoubleClickTime = 500;
constexpr int DoubleClickDistance = 4;

/// Places asked of another party (the window manager, the host window), oldest first, whose
/// reports come back in the order asked; the newest 64 are kept.
class PlacesAsked
{
public:
    void add(const Platform::RECT& place)
    {
        places.push_back(place);
        if (places.size() > 64)
            places.pop_front();
    }
    /// Whether the place is one asked: it and those asked before it are then done with.
    bool takeThrough(const Platform::RECT& place)
    {
        const auto found = std::find_if(places.begin(), places.end(),
                                        [&](const Platform::RECT& each) { return sameRect(each, place); });
        if (found == places.end())
            return false;
        places.erase(places.begin(), found + 1);
        return true;
    }
    bool empty() const { return places.empty(); }
    bool contains(const Platform::RECT& place) const
    {
        return std::any_of(places.begin(), places.end(), [&](const Platform::RECT& each) { return sameRect(each, place); });
    }
    void clear() { places.clear(); }

private:
    std::deque<Platform::RECT> places;
};

unsigned long pixelOf(Platform::COLORREF colour)
{
    return ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
}
} // namespace

class XDesktop::Loop
{
public:
    Loop(Display* display, Poster toViews)
        : xc(display), display(xc.display), root(xc.root), atoms(xc.atoms), wm(xc), toViews(std::move(toViews))
    {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        XFlush(display);
    }

    ~Loop()
    {
        if (wake >= 0)
            ::close(wake);
    }

    // Held only to add or take the queued work; with no other lock.
    void post(std::function<void(Loop&)> work)
    {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.push_back(std::move(work));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "xdesktop");
        for (;;)
        {
            // Drained before the queue is taken: work posted after it wakes the poll again.
            std::uint64_t count;
            while (::read(wake, &count, sizeof count) > 0)
                ;
            runQueued();
            if (stopping)
                break;
            expireAdoptions();
            // The events come last, and the last XPending (which flushes) returns 0 right before
            // the poll: any X call after it, even XFlush, may read an event into Xlib's queue, and
            // the poll would then sleep on a quiet connection with the event waiting.
            while (XPending(display))
            {
                XEvent event;
                XNextEvent(display, &event);
                handle(event);
            }
            std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display), POLLIN, 0}, pollfd{wake, POLLIN, 0}};
            ::poll(fds.data(), fds.size(), pending.empty() ? -1 : 100);
        }
    }

    void stop() { stopping = true; }

    /// The desktop the loop belongs to, through which the host window's thread reaches it.
    void knownAs(std::weak_ptr<XDesktop> desktop) { self = std::move(desktop); }

    void adopt(Platform::HWND host, int view, const std::string& marker, int browser, std::function<void()> remark,
               std::function<void()> adopted)
    {
        const auto now = std::chrono::steady_clock::now();
        pending.push_back(Pending{host, view, marker, browser, std::move(remark), std::move(adopted),
                                  now + RemarkAfter, now + AdoptWithin});
        scanClients();
    }

    /// The view's tab moved to another host window: its window leaves the first one's family
    /// and joins the new one's. Window managers read a window's family when it is mapped, so a
    /// shown view is withdrawn and shown again under its new frame.
    void moveView(int view, Platform::HWND host)
    {
        for (Pending& each : pending)
            if (each.view == view)
                each.host = host;
        const auto found = views.find(view);
        if (found == views.end() || found->second.host == host)
            return;
        View& moved = found->second;
        const Platform::HWND was = std::exchange(moved.host, host);
        if (const auto frame = frames.find(was); frame != frames.end() && frame->second.focusView == view)
            frame->second.focusView = -1;
        const bool shown = !moved.withdrawn;
        withdraw(moved);
        belong(moved);
        if (shown)
            reveal(moved);
        leaveIfEmpty(was);
    }

    /// Where the view's window is to lie; put there now when it lies elsewhere.
    void placeView(int view, const Platform::RECT& onScreen)
    {
        const auto found = views.find(view);
        if (found == views.end())
        {
            wantPlace[view] = onScreen;
            return;
        }
        found->second.wanted = onScreen;
        found->second.putBack = 0;
        keepInPlace(found->second);
    }

    void forget(int view)
    {
        std::erase_if(pending, [view](const Pending& each) { return each.view == view; });
        wantShown.erase(view);
        wantPlace.erase(view);
        const auto found = views.find(view);
        if (found == views.end())
            return;
        const Platform::HWND host = found->second.host;
        views.erase(found);
        if (const auto frame = frames.find(host); frame != frames.end() && frame->second.focusView == view)
            frame->second.focusView = -1;
        leaveIfEmpty(host);
    }

    void hostChanged(Platform::HWND host, const Platform::HostWindowShape& shape)
    {
        auto found = frames.find(host);
        if (found == frames.end())
        {
            found = frames.emplace(host, Frame{}).first;
            found->second.host = host;
            found->second.shape = shape;
            create(found->second);
            return;
        }
        Frame& frame = found->second;
        const Platform::HostWindowShape before = std::exchange(frame.shape, shape);
        // The window manager is told first, so that it keeps the place the window is restored to.
        // A maximise or restore it carries out for the window manager is not asked back of it.
        if (before.zoomed != shape.zoomed && shape.zoomed != frame.wmMaximised && frame.zoomsTold == 0)
            askMaximised(frame, shape.zoomed);
        if (!sameRect(before.rect, shape.rect))
            hostMoved(frame);
        settleRestore(frame);
        if (before.title != shape.title)
            setTitle(frame);
        if (before.captionColour != shape.captionColour)
            XSetWindowBackground(display, frame.window, pixelOf(shape.captionColour));
        if (before.captionColour != shape.captionColour || !sameRect(before.buttons, shape.buttons))
            XClearArea(display, frame.window, 0, 0, 0, 0, True);
    }

    /// The view's window is shown, or withdrawn: unmapped, it is out of the window manager's
    /// hands, so that nothing it does to the host window's family (a move, a minimise and
    /// restore, a change of workspace) shows it again; only this shows it.
    void showView(int view, bool shown)
    {
        wantShown[view] = shown;
        const auto found = views.find(view);
        if (found == views.end())
            return;
        if (shown)
            reveal(found->second);
        else
            withdraw(found->second);
    }

    /// The view takes the host window's keyboard focus, now or once its window can have it.
    void focusView(int view)
    {
        const auto found = views.find(view);
        if (found == views.end())
            return;
        if (const auto frame = frames.find(found->second.host); frame != frames.end())
        {
            frame->second.focusView = view;
            raiseFamily(frame->second);
            giveFocus(frame->second);
        }
    }

private:
    struct Frame
    {
        Platform::HWND host = nullptr;
        Window window = None;
        Platform::HostWindowShape shape;
        /// Where the frame was asked to go, oldest first: their reports are not the user's.
        PlacesAsked asked;
        /// Where the window manager last put the frame.
        Platform::RECT placed{};
        int pressed = -1;
        bool dragging = false;
        Platform::POINT dragStart{};
        Platform::RECT dragFrom{};
        /// The last press on the caption, for a double click.
        Time lastPress = 0;
        Platform::POINT lastPressAt{};
        /// The view that has the host window's keyboard focus (-1: none).
        int focusView = -1;
        /// Whether the window manager has the frame maximised both ways, as last read or asked;
        /// and what was asked of it, while its state does not show it yet.
        bool wmMaximised = false;
        std::optional<bool> askedMaximised;
        /// The frame left its maximise both ways: until the window manager has it maximised no
        /// way and the host window has restored, the places it gives are its steps towards the
        /// restore (one way, then the other), not the user's moves.
        bool restoring = false;
        /// The window manager's maximises and restores handed to the host window, not yet
        /// carried out there: the host's reports of them are not its own requests.
        int zoomsTold = 0;
        /// Where the host window was before the window manager last changed the frame's size,
        /// while the host follows that change: the place a maximise by it restores to.
        std::optional<Platform::RECT> sizedFrom;
        /// Where the frame was last reported, whoever put it there.
        Platform::RECT seen{};
        /// Where the host window was told to follow the frame, oldest first: its reports of
        /// these places are the frame's own moves coming back.
        PlacesAsked told;
    };
    struct View
    {
        Platform::HWND host = nullptr;
        Window window = None;
        bool withdrawn = false;
        /// Where the program put the view's window on the screen, and how often it was put
        /// back there since: a window manager that will not have it there is not fought.
        std::optional<Platform::RECT> wanted;
        int putBack = 0;
        /// The window manager was asked to take back a maximise it gave the view's window alone.
        bool unmaximiseAsked = false;
    };
    struct Pending
    {
        Platform::HWND host;
        int view;
        std::string marker;
        /// The browser's process: only its windows may be the view's.
        int browser;
        std::function<void()> remark;
        std::function<void()> adopted;
        std::chrono::steady_clock::time_point remarkAt;
        std::chrono::steady_clock::time_point deadline;
    };

    void runQueued()
    {
        std::deque<std::function<void(Loop&)>> work;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            work.swap(queue);
        }
        for (auto& each : work)
            each(*this);
    }

    void create(Frame& frame)
    {
        const Platform::RECT& r = frame.shape.rect;
        frame.placed = r;
        frame.seen = r;
        XSetWindowAttributes attributes{};
        attributes.background_pixel = pixelOf(frame.shape.captionColour);
        attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | Button1MotionMask |
                                StructureNotifyMask | FocusChangeMask | PropertyChangeMask;
        frame.window = XCreateWindow(display, root, r.left, r.top, std::max(1L, long(r.right - r.left)),
                                     std::max(1L, long(r.bottom - r.top)), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixel | CWEventMask, &attributes);
        // Placed where the host puts it, by the program's own word.
        XSizeHints size{};
        size.flags = USPosition | USSize;
        size.x = r.left;
        size.y = r.top;
        size.width = r.right - r.left;
        size.height = r.bottom - r.top;
        XSetWMNormalHints(display, frame.window, &size);
        XClassHint classes{const_cast<char*>("tarnwick"), const_cast<char*>("Tarnwick")};
        XSetClassHint(display, frame.window, &classes);
        XWMHints hints{};
        hints.flags = InputHint | WindowGroupHint;
        hints.input = True;
        hints.window_group = frame.window;
        XSetWMHints(display, frame.window, &hints);
        Atom protocols[] = {atoms.deleteWindow};
        XSetWMProtocols(display, frame.window, protocols, 1);
        const long pid = ::getpid();
        XChangeProperty(display, frame.window, atoms.pid, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        xc.undecorate(frame.window);
        setTitle(frame);
        if (wm.maximises() && frame.shape.zoomed)
        {
            const long maximised[2] = {static_cast<long>(atoms.maximisedVert), static_cast<long>(atoms.maximisedHorz)};
            XChangeProperty(display, frame.window, atoms.state, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(maximised), 2);
            frame.wmMaximised = true;
        }
        XMapWindow(display, frame.window);
        // Without a window manager a window mapped later lies over the others: the frame holds
        // only the caption buttons, under the views.
        if (!wm.runs())
            XLowerWindow(display, frame.window);
    }

    /// A window manager started, or ended (it named another check window, or its check window
    /// went): the desktop changes between its managed and bare ways. The windows keep their
    /// hints, which a new window manager reads as it takes them.
    void managerChanged()
    {
        if (!wm.followCheck())
            return;
        for (auto& [host, frame] : frames)
        {
            frame.askedMaximised.reset();
            frame.restoring = false;
            if (wm.runs())
                maximiseChanged(frame);
            else
            {
                // Without one, the frame holds only the caption buttons, under the views.
                frame.wmMaximised = false;
                XLowerWindow(display, frame.window);
            }
        }
        for (auto& [id, view] : views)
        {
            clicksGiveFocus(view.window, !wm.runs());
            if (view.withdrawn)
                continue;
            // Off the task bar whether it reads the state as it takes the window or is asked.
            xc.markOffTaskbar(view.window);
            if (wm.runs())
                wm.askOffTaskbar(view.window);
        }
        scanClients();
    }

    /// The host window's new place: its own doing, or where it followed the frame. A place it
    /// followed is the frame's already; the frame follows only the host's own moves, and the
    /// last place it was told, should the host have moved by itself between.
    void hostMoved(Frame& frame)
    {
        const Platform::RECT& now = frame.shape.rect;
        const bool own = !frame.told.takeThrough(now);
        // More places it was told are on their way to it: the frame is at the last of them.
        if (!frame.told.empty() && !own)
            return;
        // A window the window manager maximised is its to place: a request to move it would
        // restore it with some.
        if (wm.runs() && (frame.wmMaximised || frame.askedMaximised))
            return;
        // The host's own move: a place it was told and never reported (it was there already)
        // must not pass a later move of its own for the frame's.
        if (own)
        {
            frame.sizedFrom.reset();
            frame.told.clear();
        }
        else if (sameRect(now, frame.seen))
            return;
        moveTo(frame, now);
    }

    /// Asks the window manager to maximise the frame both ways, or to restore it.
    void askMaximised(Frame& frame, bool maximised)
    {
        if (!wm.maximises())
            return;
        frame.wmMaximised = maximised;
        frame.askedMaximised = maximised;
        frame.restoring = !maximised;
        xc.askState(frame.window, maximised, atoms.maximisedVert, atoms.maximisedHorz);
    }

    /// The frame is maximised where the window manager put it: the maximised host window takes
    /// that place, so that its views lie in the frame.
    void followMaximised(Frame& frame)
    {
        const Platform::RECT now = frame.seen;
        frame.placed = now;
        frame.asked.clear();
        if (sameRect(now, frame.shape.rect))
            return;
        frame.shape.rect = now;
        toHost(frame.host, [now](Platform::HWND host) {
            if (Platform::isZoomed(host))
                Platform::setWindowPos(host, nullptr, now.left, now.top, now.right - now.left, now.bottom - now.top,
                                       Platform::SWP_NOZORDER | Platform::SWP_NOACTIVATE);
        });
    }

    /// The host window carried out a maximise or restore of the window manager's. Once it has
    /// carried out all, a maximise or restore of its own meanwhile is asked of the window manager.
    void zoomCarriedOut(Platform::HWND host)
    {
        const auto found = frames.find(host);
        if (found == frames.end())
            return;
        Frame& frame = found->second;
        if (frame.zoomsTold > 0 && --frame.zoomsTold > 0)
            return;
        if (frame.shape.zoomed != frame.wmMaximised && !frame.askedMaximised)
            askMaximised(frame, frame.shape.zoomed);
        settleRestore(frame);
    }

    /// The restore is done once the host window has restored and the frame is where it is, or
    /// the window manager has the frame maximised no way (a maximise one way it keeps after
    /// the restore is its own): the frame is then put where the host window is, its restore's
    /// place, unless it is there or on its way.
    void settleRestore(Frame& frame)
    {
        if (!frame.restoring || frame.shape.zoomed || frame.askedMaximised || frame.zoomsTold > 0)
            return;
        const bool there = sameRect(frame.seen, frame.shape.rect);
        if (!there && wm.maximised(frame.window, false))
            return;
        frame.restoring = false;
        if (!there && !frame.asked.contains(frame.shape.rect))
            moveTo(frame, frame.shape.rect);
    }

    /// The window manager maximised or restored the frame (its keys, its menu, another
    /// program): the host window is maximised or restored with it, as by its caption button.
    /// True when it changed.
    bool maximiseChanged(Frame& frame)
    {
        if (!wm.maximises())
            return false;
        const bool maximised = wm.maximised(frame.window);
        // Its state before it carried out the program's own request is not the user's; once it
        // did, the frame and the host window are put in the same place.
        if (frame.askedMaximised)
        {
            if (*frame.askedMaximised != maximised)
                return false;
            frame.askedMaximised.reset();
            if (maximised)
                followMaximised(frame);
            else if (!sameRect(frame.seen, frame.shape.rect))
                moveTo(frame, frame.shape.rect);
        }
        if (maximised == frame.wmMaximised)
            return false;
        frame.wmMaximised = maximised;
        frame.restoring = !maximised;
        // Its new size may have reached the host as a resize before its state told why.
        const Platform::RECT normal = maximised && frame.sizedFrom ? *frame.sizedFrom : frame.shape.rect;
        ++frame.zoomsTold;
        toHost(frame.host, [maximised, normal, desktop = self](Platform::HWND host) {
            if ((Platform::isZoomed(host) != Platform::FALSE) != maximised)
            {
                Platform::RECT now{};
                if (maximised && Platform::getWindowRect(host, &now) && !sameRect(now, normal))
                    Platform::setWindowPos(host, nullptr, normal.left, normal.top, normal.right - normal.left,
                                           normal.bottom - normal.top, Platform::SWP_NOZORDER | Platform::SWP_NOACTIVATE);
                Platform::showWindow(host, maximised ? Platform::SW_MAXIMIZE : Platform::SW_RESTORE);
            }
            // Heard after the host window's report of it.
            if (const auto alive = desktop.lock())
                alive->post([host](Loop& loop) { loop.zoomCarriedOut(host); });
        });
        return true;
    }

    void setTitle(Frame& frame)
    {
        const std::string title = Platform::utf16ToUtf8(frame.shape.title);
        XChangeProperty(display, frame.window, atoms.wmName, atoms.utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        XStoreName(display, frame.window, title.c_str());
    }

    void moveTo(Frame& frame, const Platform::RECT& r)
    {
        frame.asked.add(r);
        XMoveResizeWindow(display, frame.window, r.left, r.top, std::max(1L, long(r.right - r.left)),
                          std::max(1L, long(r.bottom - r.top)));
    }

    /// Looks for the pending views' markers among the client windows, and watches new ones'
    /// titles.
    void scanClients()
    {
        for (const Window window : wm.clients())
        {
            // The frames are this loop's own, with events of their own.
            if (!frameOf(window))
                watch(window);
        }
    }

    /// A client window's title is watched for a pending view's marker.
    void watch(Window window)
    {
        if (watched.insert(window).second)
            XSelectInput(display, window, PropertyChangeMask | StructureNotifyMask);
        matchTitle(window);
    }

    /// A window of the program took the keyboard focus. Only the host window's focused view
    /// keeps it: the frame, another view (the strip, after a click or when the browser asks the
    /// window manager to activate it) hand it on.
    void focused(Window window)
    {
        if (Frame* frame = frameOf(window))
            return giveFocus(*frame);
        for (const auto& [id, view] : views)
        {
            if (view.window != window)
                continue;
            const auto frame = frames.find(view.host);
            if (frame == frames.end())
                return;
            if (frame->second.focusView != id)
                giveFocus(frame->second);
            // Taken by a window's focused view (the user clicked into it): an older wish is done with.
            else if (focusOwedTo != view.host)
                focusOwedTo = nullptr;
            return;
        }
    }

    /// Without a window manager nothing gives the focus on a click: a press on a view's window
    /// is held (a passive grab) until its host window's focused view has the focus, then passed
    /// on to the browser as it came.
    void clicksGiveFocus(Window window, bool give)
    {
        // The wheel gives no focus.
        for (const unsigned button : {Button1, Button2, Button3})
        {
            if (give)
                XGrabButton(display, button, AnyModifier, window, False, ButtonPressMask, GrabModeSync, GrabModeAsync,
                            None, None);
            else
                XUngrabButton(display, button, AnyModifier, window);
        }
    }

    void clickedInto(const XButtonEvent& press)
    {
        for (const auto& [id, view] : views)
        {
            if (view.window != press.window)
                continue;
            if (const auto frame = frames.find(view.host); frame != frames.end())
            {
                raiseFamily(frame->second);
                giveFocus(frame->second);
            }
            break;
        }
        XAllowEvents(display, ReplayPointer, press.time);
    }

    /// Whether the browser's process made the window, as the X server tells; without its word
    /// the window's own claim (_NET_WM_PID) is taken.
    bool madeBy(Window window, int browser)
    {
        if (const auto process = processOfWindow(display, window))
            return *process == browser;
        const auto claimed = xc.itemsOf(window, atoms.pid, XA_CARDINAL, 1);
        return claimed.size() == 1 && static_cast<long>(claimed.front()) == browser;
    }

    void matchTitle(Window window)
    {
        if (pending.empty())
            return;
        const std::string title = xc.titleOf(window);
        const auto found = std::find_if(pending.begin(), pending.end(),
                                        [&](const Pending& each) { return each.marker == title; });
        if (found == pending.end() || !madeBy(window, found->browser))
            return;
        Pending adopted = std::move(*found);
        pending.erase(found);
        join(adopted.host, adopted.view, window);
        toViews(std::move(adopted.adopted));
    }

    /// The view's window joins its host window's frame: no decoration, the frame's transient,
    /// in its group, off the task bar and the pager.
    void join(Platform::HWND host, int view, Window window)
    {
        View& joined = views[view] = View{};
        joined.host = host;
        joined.window = window;
        if (const auto place = wantPlace.find(view); place != wantPlace.end())
        {
            views[view].wanted = place->second;
            wantPlace.erase(place);
        }
        // Its focus changes too: a focus it takes that is not its host window's focused view's
        // is handed on.
        XSelectInput(display, window, PropertyChangeMask | StructureNotifyMask | FocusChangeMask);
        watched.insert(window);
        // Where it is now, which a window manager that frames it anew without its title bar may
        // not keep (it may place it by its old frame, the title bar's height off).
        const auto placed = xc.placeOf(window);
        xc.undecorate(window);
        if (placed)
            XMoveResizeWindow(display, window, placed->left, placed->top, std::max(1L, long(placed->right - placed->left)),
                              std::max(1L, long(placed->bottom - placed->top)));
        belong(views[view]);
        wm.askOffTaskbar(window);
        clicksGiveFocus(window, !wm.runs());
        if (const auto wanted = wantShown.find(view); wanted != wantShown.end() && !wanted->second)
            withdraw(views[view]);
        else
            keepInPlace(views[view]);
        // A window manager may have given the focus to the new window (a new window's strip)
        // before it joined: it goes on to the focused view as if taken now.
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (focus == window)
            focused(window);
    }

    /// Without a window manager nothing raises a window that is activated or clicked: its frame
    /// comes over the other windows, its shown views over it.
    void raiseFamily(const Frame& frame)
    {
        if (wm.runs())
            return;
        XRaiseWindow(display, frame.window);
        for (const auto& [id, view] : views)
            if (view.host == frame.host && !view.withdrawn)
                XRaiseWindow(display, view.window);
    }

    /// The view's window is its host window's frame's transient, in its group.
    void belong(const View& view)
    {
        const auto frame = frames.find(view.host);
        if (frame == frames.end())
            return;
        XSetTransientForHint(display, view.window, frame->second.window);
        if (XWMHints* hints = XGetWMHints(display, view.window))
        {
            hints->flags |= WindowGroupHint;
            hints->window_group = frame->second.window;
            XSetWMHints(display, view.window, hints);
            XFree(hints);
        }
        else
        {
            XWMHints made{};
            made.flags = WindowGroupHint;
            made.window_group = frame->second.window;
            XSetWMHints(display, view.window, &made);
        }
    }

    /// The window manager maximised a view's window alone (its maximise key pressed while the
    /// document has the focus, its menu): the view's window is given back its place and the
    /// host window is maximised, or restored, as by its caption button.
    void maximisedAlone(View& view)
    {
        if (!wm.runs() || view.withdrawn)
            return;
        const bool maximised = wm.maximised(view.window, false);
        const bool asked = std::exchange(view.unmaximiseAsked, maximised);
        if (!maximised || asked)
            return;
        xc.askState(view.window, false, atoms.maximisedVert, atoms.maximisedHorz);
        view.putBack = 0;
        toHost(view.host, [](Platform::HWND host) {
            Platform::showWindow(host, Platform::isZoomed(host) ? Platform::SW_RESTORE : Platform::SW_MAXIMIZE);
        });
    }

    /// A host window without views goes from the desktop, its frame with it.
    void leaveIfEmpty(Platform::HWND host)
    {
        if (std::any_of(views.begin(), views.end(), [host](const auto& each) { return each.second.host == host; }) ||
            std::any_of(pending.begin(), pending.end(), [host](const Pending& each) { return each.host == host; }))
            return;
        if (focusOwedTo == host)
            focusOwedTo = nullptr;
        if (const auto frame = frames.find(host); frame != frames.end())
        {
            XDestroyWindow(display, frame->second.window);
            frames.erase(frame);
        }
        // Without a window manager nothing else gives the typing to a window that is left.
        if (wm.runs())
            return;
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (frameOf(focus) || std::any_of(views.begin(), views.end(), [focus](const auto& each) { return each.second.window == focus; }))
            return;
        for (auto& [other, frame] : frames)
            if (frame.focusView >= 0)
                return giveFocus(frame);
    }

    /// A shown view's window lies where the program put it: a window manager that placed it
    /// elsewhere (when it mapped it again, restored it, or when its move came after the
    /// program's) has it put back, a few times for each place asked.
    void keepInPlace(View& view)
    {
        if (!view.wanted || view.withdrawn || view.putBack >= 3)
            return;
        const auto placed = xc.placeOf(view.window, true);
        if (!placed)
            return;
        const Platform::RECT& r = *view.wanted;
        if (sameRect(*placed, r))
            return;
        ++view.putBack;
        XMoveResizeWindow(display, view.window, r.left, r.top, std::max(1L, long(r.right - r.left)),
                          std::max(1L, long(r.bottom - r.top)));
    }

    void withdraw(View& view)
    {
        if (view.withdrawn)
            return;
        // Its focus goes to the frame first, which hands it on to the host window's focused
        // view: a window manager left to find a window for a withdrawn focus picks any.
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (const auto frame = frames.find(view.host); frame != frames.end() && focus == view.window &&
                                                       xc.viewable(frame->second.window))
            XSetInputFocus(display, frame->second.window, RevertToParent, CurrentTime);
        view.withdrawn = true;
        XWithdrawWindow(display, view.window, DefaultScreen(display));
    }

    void reveal(View& view)
    {
        if (!view.withdrawn)
            return;
        view.withdrawn = false;
        // A withdrawn window's state is its own to set: off the task bar and the pager again.
        xc.markOffTaskbar(view.window);
        XMapWindow(display, view.window);
    }

    /// The host window's focused view gets the keyboard focus when its window can take it;
    /// otherwise it is owed until its window shows.
    void giveFocus(Frame& frame)
    {
        // The focus is one: a wish of another host window's before this one is done with.
        focusOwedTo = frame.host;
        const auto found = views.find(frame.focusView);
        if (found == views.end() || found->second.withdrawn || !xc.viewable(found->second.window))
            return;
        // Owed still when refused: given when the window shows again.
        if (xc.focus(found->second.window))
            focusOwedTo = nullptr;
    }

    /// A view's window moved or changed size: put back where the program put it, should the
    /// window manager have placed it elsewhere.
    void viewMoved(Window window)
    {
        for (auto& [id, view] : views)
            if (view.window == window)
                return keepInPlace(view);
    }

    /// The view's window showed or changed state: a focus owed to it is given, and it is put
    /// back where the program put it.
    void viewChanged(Window window)
    {
        for (auto& [id, view] : views)
        {
            if (view.window != window)
                continue;
            maximisedAlone(view);
            keepInPlace(view);
            if (const auto frame = frames.find(view.host);
                frame != frames.end() && focusOwedTo == view.host && frame->second.focusView == id)
                giveFocus(frame->second);
            return;
        }
    }

    void expireAdoptions()
    {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = pending.begin(); it != pending.end();)
        {
            if (it->deadline > now)
            {
                if (it->remarkAt <= now)
                {
                    toViews(it->remark);
                    it->remarkAt = now + RemarkAfter;
                }
                ++it;
                continue;
            }
            toViews(std::move(it->adopted));
            it = pending.erase(it);
        }
    }

    Frame* frameOf(Window window)
    {
        for (auto& [host, frame] : frames)
            if (frame.window == window)
                return &frame;
        return nullptr;
    }

    /// The caption button under the point (window coordinates), or -1.
    static int buttonAt(const Frame& frame, int x, int y)
    {
        const Platform::RECT& b = frame.shape.buttons;
        if (x < b.left || x >= b.right || y < b.top || y >= b.bottom || b.right <= b.left)
            return -1;
        return std::min(ButtonCount - 1, static_cast<int>((x - b.left) * ButtonCount / (b.right - b.left)));
    }

    void handle(XEvent& event)
    {
        if (event.type == PropertyNotify)
        {
            if (event.xproperty.window == root && event.xproperty.atom == atoms.clientList)
                scanClients();
            else if (event.xproperty.window == root && event.xproperty.atom == atoms.supportingCheck)
                managerChanged();
            else if (event.xproperty.window == root && event.xproperty.atom == atoms.supported)
                wm.supportedChanged();
            else if (event.xproperty.atom == atoms.wmName)
                matchTitle(event.xproperty.window);
            else if (Frame* frame = frameOf(event.xproperty.window); frame && event.xproperty.atom == atoms.state)
            {
                maximiseChanged(*frame);
                settleRestore(*frame);
            }
            else if (event.xproperty.atom == atoms.state || event.xproperty.atom == atoms.wmState)
                viewChanged(event.xproperty.window);
            return;
        }
        if (event.type == DestroyNotify)
        {
            watched.erase(event.xdestroywindow.window);
            if (wm.isCheckWindow(event.xdestroywindow.window) && event.xdestroywindow.event == event.xdestroywindow.window)
                managerChanged();
            return;
        }
        // A new window on a display without a window manager: its title may be a marker.
        if (event.type == CreateNotify)
        {
            if (!wm.runs() && event.xcreatewindow.parent == root && !frameOf(event.xcreatewindow.window))
                watch(event.xcreatewindow.window);
            return;
        }
        Frame* frame = nullptr;
        switch (event.type)
        {
            case Expose:
                if (event.xexpose.count == 0 && (frame = frameOf(event.xexpose.window)))
                    draw(*frame);
                break;
            case ButtonPress:
                if ((frame = frameOf(event.xbutton.window)) && event.xbutton.button == Button1)
                    pressed(*frame, event.xbutton);
                else if (!frame)
                    clickedInto(event.xbutton);
                break;
            case MotionNotify:
                if ((frame = frameOf(event.xmotion.window)))
                    dragged(*frame, event.xmotion);
                break;
            case ButtonRelease:
                if ((frame = frameOf(event.xbutton.window)) && event.xbutton.button == Button1)
                    released(*frame, event.xbutton);
                break;
            case MapNotify:
                // Shown again from the task bar: the host window is no longer minimised.
                if ((frame = frameOf(event.xmap.window)) && event.xmap.event == frame->window)
                    toHost(frame->host, [](Platform::HWND host) {
                        if (Platform::isIconic(host))
                            Platform::showWindow(host, Platform::SW_SHOW);
                    });
                else if (!frame)
                    viewChanged(event.xmap.window);
                break;
            case FocusIn:
                if (event.xfocus.detail != NotifyInferior && event.xfocus.detail != NotifyPointer)
                    focused(event.xfocus.window);
                break;
            case ConfigureNotify:
                if ((frame = frameOf(event.xconfigure.window)) && event.xconfigure.event == frame->window)
                    configured(*frame);
                else if (!frame && event.xconfigure.event == event.xconfigure.window)
                    viewMoved(event.xconfigure.window);
                break;
            case ClientMessage:
                if ((frame = frameOf(event.xclient.window)) && event.xclient.message_type == atoms.protocols &&
                    static_cast<Atom>(event.xclient.data.l[0]) == atoms.deleteWindow)
                    toHost(frame->host, [](Platform::HWND host) { Platform::postMessage(host, Platform::WM_CLOSE, 0, 0); });
                break;
            default:
                break;
        }
    }

    /// The caption buttons, drawn as the system draws them: a line, a square and a cross.
    void draw(Frame& frame)
    {
        const Platform::RECT& b = frame.shape.buttons;
        if (b.right <= b.left)
            return;
        const Platform::COLORREF c = frame.shape.captionColour;
        const int brightness = (c & 0xFF) + ((c >> 8) & 0xFF) + ((c >> 16) & 0xFF);
        GC gc = XCreateGC(display, frame.window, 0, nullptr);
        XSetForeground(display, gc, brightness > 3 * 128 ? 0x202020 : 0xF0F0F0);
        const int width = (b.right - b.left) / ButtonCount;
        const int y = b.top + (b.bottom - b.top) / 2;
        for (int i = 0; i < ButtonCount; ++i)
        {
            const int x = b.left + i * width + width / 2;
            if (i == 0)
                XDrawLine(display, frame.window, gc, x - 5, y, x + 5, y);
            else if (i == 1)
                XDrawRectangle(display, frame.window, gc, x - 5, y - 5, 10, 10);
            else
            {
                XDrawLine(display, frame.window, gc, x - 5, y - 5, x + 5, y + 5);
                XDrawLine(display, frame.window, gc, x - 5, y + 5, x + 5, y - 5);
            }
        }
        XFreeGC(display, gc);
    }

    void pressed(Frame& frame, const XButtonEvent& press)
    {
        // A press on the window gives it the typing, as the window manager's activation does.
        giveFocus(frame);
        frame.pressed = buttonAt(frame, press.x, press.y);
        if (frame.pressed >= 0)
        {
            frame.lastPress = 0;
            return;
        }
        // Counted here: a second press soon after the first, near it, maximises or restores.
        const bool twice = frame.lastPress != 0 && press.time - frame.lastPress <= DoubleClickTime &&
                           std::abs(press.x_root - frame.lastPressAt.x) <= DoubleClickDistance &&
                           std::abs(press.y_root - frame.lastPressAt.y) <= DoubleClickDistance;
        frame.lastPress = twice ? 0 : press.time;
        frame.lastPressAt = Platform::POINT{press.x_root, press.y_root};
        if (twice)
        {
            frame.dragging = false;
            toggleZoom(frame);
            return;
        }
        // Elsewhere the frame is caption: a drag moves the host window, which the views and
        // the frame follow, as a drag of the strip's band does; a maximised one stays.
        frame.dragging = !maximised(frame);
        frame.dragStart = Platform::POINT{press.x_root, press.y_root};
        frame.dragFrom = frame.shape.rect;
    }

    void dragged(Frame& frame, const XMotionEvent& motion)
    {
        if (!frame.dragging)
            return;
        // Only the newest place counts.
        XEvent later;
        Platform::POINT at{motion.x_root, motion.y_root};
        while (XCheckTypedWindowEvent(display, frame.window, MotionNotify, &later))
            at = Platform::POINT{later.xmotion.x_root, later.xmotion.y_root};
        dragTo(frame, at);
    }

    /// The host window goes as far from where the drag started as the pointer went.
    void dragTo(const Frame& frame, Platform::POINT at)
    {
        const Platform::RECT from = frame.dragFrom;
        const int dx = at.x - frame.dragStart.x;
        const int dy = at.y - frame.dragStart.y;
        toHost(frame.host, [from, dx, dy](Platform::HWND host) {
            if (!Platform::isZoomed(host))
                Platform::setWindowPos(host, nullptr, from.left + dx, from.top + dy, 0, 0,
                                       Platform::SWP_NOSIZE | Platform::SWP_NOZORDER | Platform::SWP_NOACTIVATE);
        });
    }

    /// A maximised window is not dragged: its place is the screen's.
    static bool maximised(const Frame& frame) { return frame.shape.zoomed || frame.wmMaximised; }

    std::optional<Platform::POINT> pointer()
    {
        Window under = None;
        Window child = None;
        int x = 0;
        int y = 0;
        int ignored = 0;
        unsigned mask = 0;
        if (!XQueryPointer(display, root, &under, &child, &x, &y, &ignored, &ignored, &mask))
            return std::nullopt;
        return Platform::POINT{x, y};
    }

public:
    /// A drag on a view's drag region: the page tells when, the pointer where (the page's own
    /// screen coordinates lag while its window moves). The press is where the page saw it: its
    /// window is still then, and the pointer may have gone on by the time its word arrives.
    void dragCaption(Platform::HWND host, const std::string& phase, Platform::POINT pressedAt)
    {
        const auto found = frames.find(host);
        const auto at = pointer();
        if (found == frames.end() || !at)
            return;
        Frame& frame = found->second;
        // A press on the caption leaves the keyboard focus in the focused view, as the frame's does.
        if (phase != "move")
            giveFocus(frame);
        // The double click's own presses move nothing: the window it restores would be sent
        // where the maximised window's drag began.
        if (phase == "double")
        {
            frame.dragging = false;
            return;
        }
        if (phase == "down")
        {
            frame.dragging = !maximised(frame);
            frame.dragStart = pressedAt;
            frame.dragFrom = frame.shape.rect;
            return;
        }
        if (!frame.dragging)
            return;
        dragTo(frame, *at);
        if (phase == "up")
            frame.dragging = false;
    }

private:
    void released(Frame& frame, const XButtonEvent& release)
    {
        frame.dragging = false;
        const int button = std::exchange(frame.pressed, -1);
        if (button < 0 || buttonAt(frame, release.x, release.y) != button)
            return;
        if (button == 0)
        {
            // Without a window manager nothing would show a minimised window again.
            if (!wm.runs())
                return;
            XIconifyWindow(display, frame.window, DefaultScreen(display));
            toHost(frame.host, [](Platform::HWND host) { Platform::showWindow(host, Platform::SW_MINIMIZE); });
        }
        else if (button == 1)
            toggleZoom(frame);
        else
            toHost(frame.host, [](Platform::HWND host) { Platform::postMessage(host, Platform::WM_CLOSE, 0, 0); });
    }

    void toggleZoom(const Frame& frame)
    {
        toHost(frame.host, [](Platform::HWND host) {
            Platform::showWindow(host, Platform::isZoomed(host) ? Platform::SW_RESTORE : Platform::SW_MAXIMIZE);
        });
    }

    /// The frame's place on the screen changed: when the window manager or the user moved it,
    /// the host window follows.
    void configured(Frame& frame)
    {
        const auto placed = xc.placeOf(frame.window);
        if (!placed)
            return;
        const Platform::RECT now = *placed;
        frame.seen = now;
        // Maximised or restored by the window manager: the host window is too (its own restore
        // places it), and when maximised it takes the place the window manager gives.
        const bool askedBefore = frame.askedMaximised.has_value();
        const bool restored = maximiseChanged(frame) && !frame.wmMaximised;
        // On its way to the state the program asked for: the places between are not the user's.
        if (frame.askedMaximised)
            return;
        if (frame.wmMaximised)
            return followMaximised(frame);
        // Restored, by the window manager or as the program asked: the host window's place holds.
        if (restored || askedBefore)
            return;
        if (frame.restoring)
        {
            frame.asked.takeThrough(now);
            frame.placed = now;
            return settleRestore(frame);
        }
        if (frame.asked.takeThrough(now))
        {
            frame.placed = now;
            return;
        }
        // Still where it was before a request the window manager has not carried out yet: a
        // report of the old place (a restack, a late one), which must not undo the request.
        if (!frame.asked.empty() && sameRect(now, frame.placed))
            return;
        frame.placed = now;
        frame.asked.clear();
        if (sameRect(now, frame.shape.rect))
            return;
        const Platform::RECT was = frame.shape.rect;
        // A maximise may come as several changes (one way, then the other): the first counts.
        if (!frame.sizedFrom &&
            (now.right - now.left != was.right - was.left || now.bottom - now.top != was.bottom - was.top))
            frame.sizedFrom = was;
        frame.shape.rect = now;
        frame.told.add(now);
        toHost(frame.host, [now](Platform::HWND host) {
            Platform::setWindowPos(host, nullptr, now.left, now.top, now.right - now.left, now.bottom - now.top,
                                   Platform::SWP_NOZORDER | Platform::SWP_NOACTIVATE);
        });
    }

    /// Work for the host window, on its thread, when it still exists.
    template <typename Work> void toHost(Platform::HWND host, Work work)
    {
        toViews([host, work] {
            if (Platform::isWindow(host))
                work(host);
        });
    }

    XConnection xc;
    Display* const display;
    const Window root;
    const XAtoms& atoms;
    XWindowManager wm;
    /// The desktop, for work the host window's thread hands back to the loop.
    std::weak_ptr<XDesktop> self;
    Poster toViews;
    int wake = -1;
    bool stopping = false;
    std::mutex queueMutex;
    std::deque<std::function<void(Loop&)>> queue;
    std::map<Platform::HWND, Frame> frames;
    std::map<int, View> views;
    std::deque<Pending> pending;
    std::set<Window> watched;
    /// Whether each view's window is to show; a view not yet joined takes it when it joins.
    std::map<int, bool> wantShown;
    /// Where a view not yet joined is to lie.
    std::map<int, Platform::RECT> wantPlace;
    /// The host window whose focused view is still to get the keyboard focus, once its window
    /// can take it; null when none is owed.
    Platform::HWND focusOwedTo = nullptr;
};

std::shared_ptr<XDesktop> XDesktop::open(const std::string& name, Poster toViews)
{
    if (name.empty())
        return nullptr;
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return nullptr;
    auto desktop = std::shared_ptr<XDesktop>(new XDesktop(std::make_unique<Loop>(display, std::move(toViews))));
    desktop->post([weak = std::weak_ptr<XDesktop>(desktop)](Loop& loop) { loop.knownAs(weak); });
    return desktop;
}

XDesktop::XDesktop(std::unique_ptr<Loop> made) : loop(std::move(made))
{
    thread = std::thread([this] { loop->run(); });
}

XDesktop::~XDesktop()
{
    post([](Loop& l) { l.stop(); });
    if (thread.joinable())
        thread.join();
}

void XDesktop::post(std::function<void(Loop&)> work) { loop->post(std::move(work)); }

void XDesktop::adopt(Platform::HWND host, int view, const std::string& marker, int browser,
                     std::function<void()> remark, std::function<void()> adopted)
{
    post([host, view, marker, browser, remark = std::move(remark), adopted = std::move(adopted)](Loop& l) mutable {
        l.adopt(host, view, marker, browser, std::move(remark), std::move(adopted));
    });
}

void XDesktop::moveView(int view, Platform::HWND host)
{
    post([view, host](Loop& l) { l.moveView(view, host); });
}

void XDesktop::placeView(int view, const Platform::RECT& onScreen)
{
    post([view, onScreen](Loop& l) { l.placeView(view, onScreen); });
}

void XDesktop::dragCaption(Platform::HWND host, const std::string& phase, Platform::POINT pressedAt)
{
    post([host, phase, pressedAt](Loop& l) { l.dragCaption(host, phase, pressedAt); });
}

void XDesktop::showView(int view, bool shown)
{
    post([view, shown](Loop& l) { l.showView(view, shown); });
}

void XDesktop::focusView(int view)
{
    post([view](Loop& l) { l.focusView(view); });
}

void XDesktop::forget(int view)
{
    post([view](Loop& l) { l.forget(view); });
}

void XDesktop::hostChanged(Platform::HWND host, const Platform::HostWindowShape& shape)
{
    post([host, shape](Loop& l) { l.hostChanged(host, shape); });
}
} // namespace Host
