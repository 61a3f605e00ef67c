// The X desktop against a real X server (Xvfb), with the test in the window manager's place: it
// names itself on the root window and lists the client windows.
#include "platform/host/XDesktop.hpp"
#include "platform/win32/WindowSystem.hpp"
#include "platform/win32/test/WindowTestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{
/// Xvfb on the first free display, ended with the fixture.
class VirtualScreen
{
public:
    VirtualScreen()
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
        {
            // It goes with the test, also when an X error ends the test.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::dup2(fds[1], 3);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-noreset", "-nolisten",
                  "tcp", "-nolisten", "unix", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // Up to the line's end: Xvfb writes the number and its newline apart, and ends when the
        // newline finds the pipe closed.
        std::string number;
        for (char c; pid > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n';)
            number += c;
        ::close(fds[0]);
        if (!number.empty())
            name = ":" + number;
    }
    ~VirtualScreen()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::string name;

private:
    pid_t pid = -1;
};

/// The thread that owns the host windows, as the desktop reaches it: work is queued and run here.
class Views
{
public:
    void post(std::function<void()> work)
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(work));
        ready.notify_all();
    }
    /// Runs the queued work until done() holds, or the time is up.
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds within)
    {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (!done())
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!ready.wait_until(lock, deadline, [this] { return !queue.empty(); }))
                return false;
            auto work = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            work();
        }
        return true;
    }

    /// How much work waits.
    std::size_t queued()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return queue.size();
    }
    /// Holds the work until this much waits, or the time is up.
    bool holdUntilQueued(std::size_t count, std::chrono::seconds within)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return ready.wait_for(lock, within, [&] { return queue.size() >= count; });
    }

private:
    // Held only to add or take work.
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
};

void setWindows(Display* display, Window on, const char* property, const std::vector<Window>& windows)
{
    std::vector<long> values(windows.begin(), windows.end());
    XChangeProperty(display, on, XInternAtom(display, property, False), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

void setTitle(Display* display, Window window, const std::string& title)
{
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), XInternAtom(display, "UTF8_STRING", False),
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
}

void setAtoms(Display* display, Window on, const char* property, const std::vector<const char*>& names)
{
    std::vector<long> values;
    for (const char* name : names)
        values.push_back(static_cast<long>(XInternAtom(display, name, False)));
    XChangeProperty(display, on, XInternAtom(display, property, False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

/// The desktop the host window's moves are told to, as the program tells it.
std::shared_ptr<Host::XDesktop> tellMovesTo;

void tellMove(Platform::HWND host)
{
    Platform::HostWindowShape shape;
    Platform::getWindowRect(host, &shape.rect);
    shape.zoomed = Platform::isZoomed(host) != Platform::FALSE;
    if (tellMovesTo)
        tellMovesTo->hostChanged(host, shape);
}

bool sameRect(const Platform::RECT& a, const Platform::RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

/// Where X has the window on the screen.
Platform::RECT placeOf(Display* display, Window window)
{
    XWindowAttributes attributes{};
    Window child = None;
    int x = 0;
    int y = 0;
    XGetWindowAttributes(display, window, &attributes);
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return Platform::RECT{x, y, x + attributes.width, y + attributes.height};
}

/// Whether the window's title becomes this within the time.
bool titleComes(Display* display, Window window, const std::string& title, std::chrono::seconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False, AnyPropertyType,
                           &type, &format, &count, &after, &data);
        const std::string now = data ? std::string(reinterpret_cast<const char*>(data), count) : std::string();
        if (data)
            XFree(data);
        if (now == title)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

/// The desktop's own window for a host window, once mapped.
Window frameOf(Display* display)
{
    Window top = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = None;
    XQueryTree(display, DefaultRootWindow(display), &top, &parent, &children, &count);
    for (unsigned i = 0; i < count && found == None; ++i)
    {
        XClassHint hint{};
        XWindowAttributes attributes{};
        if (XGetClassHint(display, children[i], &hint))
        {
            if (std::string(hint.res_name) == "tarnwick" && XGetWindowAttributes(display, children[i], &attributes) &&
                attributes.map_state == IsViewable)
                found = children[i];
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    if (children)
        XFree(children);
    return found;
}

/// Whether the keyboard focus is on the window within the time (the display's own thread asks).
bool focusComesTo(Display* display, Window window, std::chrono::seconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;)
    {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (focus == window)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
} // namespace

/// Xvfb, with the test in the window manager's place: its check window named on the root.
class XDesktopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists("/usr/bin/Xvfb"))
            GTEST_SKIP() << "/usr/bin/Xvfb is not installed";
        ASSERT_FALSE(screen.name.empty());
        display = XOpenDisplay(screen.name.c_str());
        ASSERT_NE(display, nullptr);
        root = DefaultRootWindow(display);
        const Window check = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
        setWindows(display, root, "_NET_SUPPORTING_WM_CHECK", {check});
    }
    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
    }

    VirtualScreen screen;
    Display* display = nullptr;
    Window root = None;
};

// A window that closed between the window manager's listing and the desktop's request to it (the
// browser's first window closes as the first view's opens) gives a BadWindow error: the desktop
// goes on and adopts the view whose window is listed after it.
TEST_F(XDesktopTest, aWindowGoneBeforeItsRequestLeavesTheDesktopRunning)
{
    const Window gone = XCreateSimpleWindow(display, root, 0, 0, 10, 10, 0, 0, 0);
    const Window view = XCreateSimpleWindow(display, root, 0, 40, 100, 100, 0, 0, 0);
    const std::string marker = "tarnwick-view-test-1";
    setTitle(display, view, marker);
    XDestroyWindow(display, gone);
    setWindows(display, root, "_NET_CLIENT_LIST", {gone, view});
    XSync(display, False);

    Views views;
    auto desktop = Host::XDesktop::open(screen.name, [&views](std::function<void()> work) { views.post(std::move(work)); });
    ASSERT_NE(desktop, nullptr);
    const auto host = reinterpret_cast<Platform::HWND>(0x10);
    Platform::HostWindowShape shape;
    shape.rect = Platform::RECT{0, 0, 200, 200};
    desktop->hostChanged(host, shape);
    bool adopted = false;
    desktop->adopt(host, 1, marker, [] {}, [&adopted] { adopted = true; });
    EXPECT_TRUE(views.runUntil([&adopted] { return adopted; }, std::chrono::seconds(10)));
    // It joined the host window's frame: the desktop went on past the error.
    Window frame = None;
    EXPECT_TRUE(XGetTransientForHint(display, view, &frame));
    EXPECT_NE(frame, None);
    desktop.reset();
}

// Another view's window takes the focus (the window manager activates the tab strip) just as the
// desktop's loop calls out between reading its events and sleeping: here, while the loop gives up
// an adoption whose window never came, which it reports to the views' thread. The focus goes on
// to the focused view all the same: the loop reads that FocusIn before it sleeps.
TEST_F(XDesktopTest, aFocusTakenWhileTheLoopCallsOutGoesOnToTheFocusedView)
{
    // The window manager's part, while the loop's thread is held in the report to the views.
    Display* manager = XOpenDisplay(screen.name.c_str());
    ASSERT_NE(manager, nullptr);
    const Window strip = XCreateSimpleWindow(display, root, 0, 0, 200, 30, 0, 0, 0);
    const Window page = XCreateSimpleWindow(display, root, 0, 30, 200, 170, 0, 0, 0);
    setTitle(display, strip, "tarnwick-view-strip");
    setTitle(display, page, "tarnwick-view-page");
    XMapWindow(display, strip);
    XMapWindow(display, page);
    setWindows(display, root, "_NET_CLIENT_LIST", {strip, page});
    XSync(display, False);

    // The desktop's reports run on its own thread, so that one can hold it; each wakes the test.
    Views views;
    std::atomic<int> adopted = 0;
    std::atomic<bool> held = false;
    auto desktop = Host::XDesktop::open(screen.name, [&views](std::function<void()> work) {
        work();
        views.post([] {});
    });
    ASSERT_NE(desktop, nullptr);
    const auto host = reinterpret_cast<Platform::HWND>(0x10);
    Platform::HostWindowShape shape;
    shape.rect = Platform::RECT{0, 0, 200, 200};
    desktop->hostChanged(host, shape);
    desktop->adopt(host, 1, "tarnwick-view-strip", [] {}, [&adopted] { ++adopted; });
    desktop->adopt(host, 2, "tarnwick-view-page", [] {}, [&adopted] { ++adopted; });
    ASSERT_TRUE(views.runUntil([&adopted] { return adopted == 2; }, std::chrono::seconds(10)));
    desktop->focusView(2);
    ASSERT_TRUE(focusComesTo(display, page, std::chrono::seconds(10)));

    // A view whose window never comes: the loop reports it when it gives up on it, and the strip
    // takes the focus then. Two round trips: the server has sent the loop its FocusIn by the second.
    desktop->adopt(host, 3, "tarnwick-view-never", [] {}, [manager, strip, &held] {
        XSetInputFocus(manager, strip, RevertToParent, CurrentTime);
        XSync(manager, False);
        XSync(manager, False);
        held = true;
    });
    ASSERT_TRUE(views.runUntil([&held] { return held.load(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(focusComesTo(display, page, std::chrono::seconds(5)));
    desktop.reset();
    XCloseDisplay(manager);
}

// A window manager that maximises in steps (one way, then a move, then both ways) reports each
// step as a move; the host window follows each, and its reports of those places come back to the
// desktop after the frame went on. They are the frame's own moves: the frame is not sent back to
// them, and the window manager's restore brings the window back where it was before the maximise.
TEST_F(XDesktopTest, aMaximiseInStepsRestoresToWhereTheWindowWas)
{
    setAtoms(display, root, "_NET_SUPPORTED", {"_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    Views views;
    auto desktop = Host::XDesktop::open(screen.name, [&views](std::function<void()> work) { views.post(std::move(work)); });
    ASSERT_NE(desktop, nullptr);
    const Platform::HWND host = WindowTestSupport::makeWindow(WindowTestSupport::recordingClass());
    const Platform::RECT normal{100, 50, 400, 250};
    Platform::setWindowPos(host, nullptr, normal.left, normal.top, 300, 200, Platform::SWP_NOZORDER);
    tellMovesTo = desktop;
    Platform::Detail::setWindowMovedHook(tellMove);
    const std::shared_ptr<void> unhook(nullptr, [](void*) {
        Platform::Detail::setWindowMovedHook(nullptr);
        tellMovesTo.reset();
    });
    tellMove(host);
    Window frame = None;
    ASSERT_TRUE(views.runUntil([&] { return (frame = frameOf(display)) != None; }, std::chrono::seconds(10)));

    // Up and down first, then to the left edge: the host window is held until both came.
    XMoveResizeWindow(display, frame, 100, 0, 300, 480);
    XSync(display, False);
    ASSERT_TRUE(views.holdUntilQueued(1, std::chrono::seconds(10)));
    XMoveResizeWindow(display, frame, 0, 0, 300, 480);
    XSync(display, False);
    ASSERT_TRUE(views.holdUntilQueued(2, std::chrono::seconds(10)));
    ASSERT_TRUE(views.runUntil([&] { return views.queued() == 0; }, std::chrono::seconds(10)));
    // The desktop has had the host window's reports of both places once it shows a title told after them.
    Platform::HostWindowShape titled;
    Platform::getWindowRect(host, &titled.rect);
    titled.title = u"followed";
    desktop->hostChanged(host, titled);
    ASSERT_TRUE(titleComes(display, frame, "followed", std::chrono::seconds(10)));
    // Both ways: the state, then the whole screen.
    setAtoms(display, frame, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
    XMoveResizeWindow(display, frame, 0, 0, 640, 480);
    XSync(display, False);
    ASSERT_TRUE(views.runUntil([&] { return Platform::isZoomed(host) != Platform::FALSE; }, std::chrono::seconds(10)));

    // The restore button: the desktop asks the window manager, which restores where it had the window.
    Platform::showWindow(host, Platform::SW_RESTORE);
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool asked = false;
    while (!asked && std::chrono::steady_clock::now() < deadline)
    {
        views.runUntil([&] { return XPending(display) > 0; }, std::chrono::seconds(1));
        while (XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            asked = asked || (event.type == ClientMessage && event.xclient.message_type == state &&
                              event.xclient.window == frame && event.xclient.data.l[0] == 0);
        }
    }
    ASSERT_TRUE(asked);
    XDeleteProperty(display, frame, state);
    XMoveResizeWindow(display, frame, normal.left, normal.top, 300, 200);
    XSync(display, False);
    Platform::RECT hostAt{};
    EXPECT_TRUE(views.runUntil([&] {
        Platform::getWindowRect(host, &hostAt);
        return sameRect(hostAt, normal) && sameRect(placeOf(display, frame), normal) && views.queued() == 0;
    }, std::chrono::seconds(5)));
    const Platform::RECT frameAt = placeOf(display, frame);
    EXPECT_TRUE(sameRect(frameAt, normal)) << frameAt.left << "," << frameAt.top << " " << frameAt.right - frameAt.left
                                           << "x" << frameAt.bottom - frameAt.top;
    EXPECT_TRUE(sameRect(hostAt, normal)) << hostAt.left << "," << hostAt.top << " " << hostAt.right - hostAt.left
                                          << "x" << hostAt.bottom - hostAt.top;
    EXPECT_FALSE(Platform::isZoomed(host));
    Platform::destroyWindow(host);
}
