// The X desktop against a real X server (Xvfb), with the test in the window manager's place: it
// names itself on the root window and lists the client windows.
#include "platform/host/XDesktop.hpp"
#include "platform/win32/Utf16.hpp"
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
#include <optional>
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

/// The desktop shows a host window at 0,0, 200 by 200, and adopts into it the view whose window
/// is titled marker: whether it said so (it found the window or gave up) within the time.
bool adoptsIntoAHostWindow(Host::XDesktop& desktop, Views& views, const std::string& marker, std::chrono::seconds within)
{
    const auto host = reinterpret_cast<Platform::HWND>(0x10);
    Platform::HostWindowShape shape;
    shape.rect = Platform::RECT{0, 0, 200, 200};
    desktop.hostChanged(host, shape);
    bool adopted = false;
    desktop.adopt(host, 1, marker, ::getpid(), [] {}, [&adopted] { adopted = true; });
    return views.runUntil([&adopted] { return adopted; }, within);
}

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

/// A host window at 100,50, 300 by 200, whose moves are told to the desktop as the program tells
/// them, until it goes with this.
class ToldHostWindow
{
public:
    explicit ToldHostWindow(const std::shared_ptr<Host::XDesktop>& desktop)
        : host(WindowTestSupport::makeWindow(WindowTestSupport::recordingClass()))
    {
        Platform::setWindowPos(host, nullptr, 100, 50, 300, 200, Platform::SWP_NOZORDER);
        tellMovesTo = desktop;
        Platform::Detail::setWindowMovedHook(tellMove);
        tellMove(host);
    }
    ~ToldHostWindow()
    {
        Platform::Detail::setWindowMovedHook(nullptr);
        tellMovesTo.reset();
        Platform::destroyWindow(host);
    }
    ToldHostWindow(const ToldHostWindow&) = delete;
    ToldHostWindow& operator=(const ToldHostWindow&) = delete;

    const Platform::HWND host;
};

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

std::string textOf(const Platform::RECT& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}

/// The host window and its frame are both at the place.
void expectBothAt(Platform::HWND host, Display* display, Window frame, const Platform::RECT& place)
{
    Platform::RECT hostAt{};
    Platform::getWindowRect(host, &hostAt);
    const Platform::RECT frameAt = placeOf(display, frame);
    EXPECT_TRUE(sameRect(hostAt, place)) << "the host window is at " << textOf(hostAt);
    EXPECT_TRUE(sameRect(frameAt, place)) << "the frame is at " << textOf(frameAt);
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

/// The window the view's window is a transient for (its frame), and its group; None for none.
std::pair<Window, Window> familyOf(Display* display, Window view)
{
    Window frame = None;
    XGetTransientForHint(display, view, &frame);
    Window group = None;
    if (XWMHints* hints = XGetWMHints(display, view))
    {
        if (hints->flags & WindowGroupHint)
            group = hints->window_group;
        XFree(hints);
    }
    return {frame, group};
}

/// A mapped window titled so, as a browser's view window is before it joins.
Window titledWindow(Display* display, const std::string& title, int x, int y, int width, int height)
{
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0);
    setTitle(display, window, title);
    XMapWindow(display, window);
    return window;
}

/// How many of the desktop's own windows exist.
int framesOn(Display* display)
{
    Window top = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    int found = 0;
    XQueryTree(display, DefaultRootWindow(display), &top, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i)
    {
        XClassHint hint{};
        if (XGetClassHint(display, children[i], &hint))
        {
            found += std::string(hint.res_name) == "tarnwick";
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    if (children)
        XFree(children);
    return found;
}

/// The desktop has handled what reached it before: it shows two titles told one after the other,
/// with the host window's place and state as they are.
void heardAll(Host::XDesktop& desktop, Display* display, Window frame, Platform::HWND host)
{
    static int told = 0;
    for (int i = 0; i < 2; ++i)
    {
        Platform::HostWindowShape titled;
        Platform::getWindowRect(host, &titled.rect);
        titled.zoomed = Platform::isZoomed(host) != Platform::FALSE;
        const std::string title = "heard " + std::to_string(++told);
        titled.title = std::u16string(title.begin(), title.end());
        desktop.hostChanged(host, titled);
        ASSERT_TRUE(titleComes(display, frame, title, std::chrono::seconds(10)));
    }
}

/// Whether the condition holds within the time, asked every 10 ms.
bool comes(const std::function<bool()>& condition, std::chrono::seconds within)
{
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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
    EXPECT_TRUE(adoptsIntoAHostWindow(*desktop, views, marker, std::chrono::seconds(10)));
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
    desktop->adopt(host, 1, "tarnwick-view-strip", ::getpid(), [] {}, [&adopted] { ++adopted; });
    desktop->adopt(host, 2, "tarnwick-view-page", ::getpid(), [] {}, [&adopted] { ++adopted; });
    ASSERT_TRUE(views.runUntil([&adopted] { return adopted == 2; }, std::chrono::seconds(10)));
    desktop->focusView(2);
    ASSERT_TRUE(focusComesTo(display, page, std::chrono::seconds(10)));

    // A view whose window never comes: the loop reports it when it gives up on it, and the strip
    // takes the focus then. Two round trips: the server has sent the loop its FocusIn by the second.
    desktop->adopt(host, 3, "tarnwick-view-never", ::getpid(), [] {}, [manager, strip, &held] {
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

// A tab moved to another host window takes its view along: the view's window becomes the new
// window's frame's transient and joins its group, takes the focus as that window's view, a click
// into the first window's document leaves the focus there, and the first window's frame goes with
// its last view.
TEST_F(XDesktopTest, aViewMovedToAnotherHostWindowBelongsToIt)
{
    Display* user = XOpenDisplay(screen.name.c_str());
    ASSERT_NE(user, nullptr);
    const Window first = titledWindow(display, "tarnwick-view-first", 0, 30, 200, 170);
    const Window moved = titledWindow(display, "tarnwick-view-moved", 0, 30, 200, 170);
    const Window strip = titledWindow(display, "tarnwick-view-strip", 300, 0, 200, 30);
    setWindows(display, root, "_NET_CLIENT_LIST", {first, moved, strip});
    XSync(display, False);
    Views views;
    auto desktop = Host::XDesktop::open(screen.name, [&views](std::function<void()> work) { views.post(std::move(work)); });
    ASSERT_NE(desktop, nullptr);
    const auto hostA = reinterpret_cast<Platform::HWND>(0x10);
    const auto hostB = reinterpret_cast<Platform::HWND>(0x20);
    Platform::HostWindowShape shape;
    shape.rect = Platform::RECT{0, 0, 200, 200};
    desktop->hostChanged(hostA, shape);
    shape.rect = Platform::RECT{300, 0, 500, 200};
    desktop->hostChanged(hostB, shape);
    int adopted = 0;
    desktop->adopt(hostA, 1, "tarnwick-view-first", ::getpid(), [] {}, [&adopted] { ++adopted; });
    desktop->adopt(hostA, 2, "tarnwick-view-moved", ::getpid(), [] {}, [&adopted] { ++adopted; });
    desktop->adopt(hostB, 3, "tarnwick-view-strip", ::getpid(), [] {}, [&adopted] { ++adopted; });
    ASSERT_TRUE(views.runUntil([&adopted] { return adopted == 3; }, std::chrono::seconds(10)));
    const Window frameA = familyOf(display, first).first;
    const Window frameB = familyOf(display, strip).first;
    ASSERT_NE(frameA, None);
    ASSERT_NE(frameB, None);
    ASSERT_NE(frameA, frameB);
    desktop->focusView(2);
    ASSERT_TRUE(focusComesTo(display, moved, std::chrono::seconds(10)));

    // The tab moves: the first window activates its other tab, the new one the moved tab.
    desktop->moveView(2, hostB);
    desktop->focusView(1);
    desktop->focusView(2);
    EXPECT_TRUE(comes([&] { return familyOf(display, moved) == std::make_pair(frameB, frameB); }, std::chrono::seconds(10)));
    EXPECT_TRUE(focusComesTo(display, moved, std::chrono::seconds(10)));

    // The user clicks into the first window's document: the focus stays there. Two titles shown
    // after the click: the loop has read the focus change and answered it by the second.
    XSetInputFocus(user, first, RevertToParent, CurrentTime);
    XSync(user, False);
    for (const char16_t* title : {u"one", u"two"})
    {
        shape.rect = Platform::RECT{0, 0, 200, 200};
        shape.title = title;
        desktop->hostChanged(hostA, shape);
        ASSERT_TRUE(titleComes(display, frameA, Platform::utf16ToUtf8(title), std::chrono::seconds(10)));
    }
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    EXPECT_EQ(focus, first) << "the focus went to 0x" << std::hex << focus;

    // The first window closes: its frame goes with its last view, the other window's stays.
    desktop->forget(1);
    EXPECT_TRUE(comes([&] { return framesOn(display) == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(comes([&] { return familyOf(display, moved).first == frameB && framesOn(display) == 1; },
                      std::chrono::seconds(1)));
    desktop.reset();
    XCloseDisplay(user);
}

// On a display without a window manager another program's window titled exactly like a view's
// marker, older than the view's, is not taken for it: only the browser's own window joins.
TEST_F(XDesktopTest, aWindowOfAnotherProgramTitledLikeAViewIsNotTakenForIt)
{
    XDeleteProperty(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
    XSync(display, False);
    const std::string marker = "tarnwick-view-1-1";
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0)
    {
        // The other program: its window, told to the test, kept until the test lets it go.
        ::close(ready[0]);
        ::close(hold[1]);
        Window made = None;
        if (Display* its = XOpenDisplay(screen.name.c_str()))
        {
            made = titledWindow(its, marker, 0, 30, 200, 170);
            XSync(its, False);
        }
        [[maybe_unused]] const ssize_t told = ::write(ready[1], &made, sizeof made);
        char c;
        [[maybe_unused]] const ssize_t done = ::read(hold[0], &c, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    const std::shared_ptr<void> letGo(nullptr, [&](void*) {
        ::close(hold[1]);
        ::close(ready[0]);
        ::waitpid(other, nullptr, 0);
    });
    Window foreign = None;
    ASSERT_EQ(::read(ready[0], &foreign, sizeof foreign), static_cast<ssize_t>(sizeof foreign));
    ASSERT_NE(foreign, None);
    const Window view = titledWindow(display, marker, 0, 30, 200, 170);
    XSync(display, False);

    Views views;
    auto desktop = Host::XDesktop::open(screen.name, [&views](std::function<void()> work) { views.post(std::move(work)); });
    ASSERT_NE(desktop, nullptr);
    ASSERT_TRUE(adoptsIntoAHostWindow(*desktop, views, marker, std::chrono::seconds(20)));
    EXPECT_NE(familyOf(display, view).first, None) << "the view's window did not join";
    EXPECT_EQ(familyOf(display, foreign).first, None) << "the other program's window was taken for the view";
    desktop.reset();
}

// The host window is maximised; a double click on the strip's band (its two presses and releases,
// then the double click, which restores the window on the views' thread) brings it back where it
// was, not to where the maximised window's drag would have sent it.
TEST_F(XDesktopTest, aDoubleClickOnTheBandRestoresWhereTheWindowWas)
{
    Views views;
    auto desktop = Host::XDesktop::open(screen.name, [&views](std::function<void()> work) { views.post(std::move(work)); });
    ASSERT_NE(desktop, nullptr);
    const ToldHostWindow told(desktop);
    const Platform::HWND host = told.host;
    const Platform::RECT normal{100, 50, 400, 250};
    Window frame = None;
    ASSERT_TRUE(views.runUntil([&] { return (frame = frameOf(display)) != None; }, std::chrono::seconds(10)));
    Platform::showWindow(host, Platform::SW_MAXIMIZE);
    ASSERT_TRUE(Platform::isZoomed(host));

    // Pressed where the pointer is, so that a drag would go as far as the maximised window's corner.
    Window under = None;
    Window child = None;
    int x = 0;
    int y = 0;
    int ignored = 0;
    unsigned mask = 0;
    XQueryPointer(display, root, &under, &child, &x, &y, &ignored, &ignored, &mask);
    for (const char* phase : {"down", "up", "down", "up"})
        desktop->dragCaption(host, phase, Platform::POINT{x, y});
    // The loop has taken the presses once it shows a title told after them.
    Platform::HostWindowShape titled;
    Platform::getWindowRect(host, &titled.rect);
    titled.zoomed = true;
    titled.title = u"pressed";
    desktop->hostChanged(host, titled);
    ASSERT_TRUE(titleComes(display, frame, "pressed", std::chrono::seconds(10)));
    // The double click, as the views' thread handles it: the window restores, then the desktop hears.
    Platform::showWindow(host, Platform::SW_RESTORE);
    desktop->dragCaption(host, "double", Platform::POINT{x, y});
    titled.title = u"restored";
    desktop->hostChanged(host, titled);
    ASSERT_TRUE(titleComes(display, frame, "restored", std::chrono::seconds(10)));
    ASSERT_TRUE(views.runUntil([&] { return views.queued() == 0; }, std::chrono::seconds(10)));
    Platform::RECT hostAt{};
    Platform::getWindowRect(host, &hostAt);
    EXPECT_TRUE(sameRect(hostAt, normal)) << hostAt.left << "," << hostAt.top << " " << hostAt.right - hostAt.left
                                          << "x" << hostAt.bottom - hostAt.top;
}

/// A window manager that maximises and restores, with the test as it: it names what it supports.
class XDesktopMaximiseTest : public XDesktopTest
{
protected:
    void SetUp() override
    {
        XDesktopTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setAtoms(display, root, "_NET_SUPPORTED",
                 {"_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
        XSelectInput(display, root, SubstructureNotifyMask);
        XSync(display, False);
        desktop = Host::XDesktop::open(screen.name, [this](std::function<void()> work) { views.post(std::move(work)); });
        ASSERT_NE(desktop, nullptr);
        told.emplace(desktop);
        host = told->host;
    }
    void TearDown() override
    {
        told.reset();
        desktop.reset();
        XDesktopTest::TearDown();
    }
    /// The frame, maximised by the window manager (the test) both ways over the whole screen,
    /// with the host window maximised there and the desktop having heard it.
    Window maximisedByTheWindowManager()
    {
        Window frame = None;
        EXPECT_TRUE(views.runUntil([&] { return (frame = frameOf(display)) != None; }, std::chrono::seconds(10)));
        setAtoms(display, frame, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
        XMoveResizeWindow(display, frame, 0, 0, 640, 480);
        XSync(display, False);
        Platform::RECT hostAt{};
        EXPECT_TRUE(views.runUntil([&] {
            Platform::getWindowRect(host, &hostAt);
            return Platform::isZoomed(host) != Platform::FALSE && sameRect(hostAt, Platform::RECT{0, 0, 640, 480}) &&
                   views.queued() == 0;
        }, std::chrono::seconds(10)));
        heardAll(*desktop, display, frame, host);
        return frame;
    }
    /// The view's window, joined.
    Window joinedView(const std::string& marker, int x, int y)
    {
        const Window view = titledWindow(display, marker, x, y, 300, 170);
        setWindows(display, root, "_NET_CLIENT_LIST", {view});
        XSync(display, False);
        bool adopted = false;
        desktop->adopt(host, 1, marker, ::getpid(), [] {}, [&adopted] { adopted = true; });
        EXPECT_TRUE(views.runUntil([&adopted] { return adopted; }, std::chrono::seconds(10)));
        return view;
    }

    Views views;
    std::shared_ptr<Host::XDesktop> desktop;
    std::optional<ToldHostWindow> told;
    Platform::HWND host = nullptr;
};

// The window manager's maximise key pressed while the document has the focus maximises the view's
// window alone: the host window is maximised instead, and the window manager asked to take back
// the view's maximise.
TEST_F(XDesktopMaximiseTest, aMaximiseOfAViewAloneIsTheHostWindows)
{
    const Window view = joinedView("tarnwick-view-page", 100, 80);
    setAtoms(display, view, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
    XMoveResizeWindow(display, view, 0, 0, 640, 480);
    XSync(display, False);
    EXPECT_TRUE(views.runUntil([&] { return Platform::isZoomed(host) != Platform::FALSE; }, std::chrono::seconds(10)));
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom vertical = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    bool takenBack = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!takenBack && std::chrono::steady_clock::now() < deadline)
    {
        while (!takenBack && XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            takenBack = event.type == ClientMessage && event.xclient.message_type == state &&
                        event.xclient.window == view && event.xclient.data.l[0] == 0 &&
                        static_cast<Atom>(event.xclient.data.l[1]) == vertical;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(takenBack) << "the window manager was not asked to take back the view's maximise";
}

// A view's window placed elsewhere by the window manager (its restore of the view after the
// program's move, a late move) is put back where the program put it.
TEST_F(XDesktopMaximiseTest, aViewPlacedElsewhereIsPutBack)
{
    const Window view = joinedView("tarnwick-view-page", 100, 80);
    const Platform::RECT wanted{100, 80, 400, 250};
    desktop->placeView(1, wanted);
    ASSERT_TRUE(comes([&] { return sameRect(placeOf(display, view), wanted); }, std::chrono::seconds(10)));
    XMoveResizeWindow(display, view, 0, 44, 640, 436);
    XSync(display, False);
    const bool back = comes([&] { return sameRect(placeOf(display, view), wanted); }, std::chrono::seconds(10));
    const Platform::RECT at = placeOf(display, view);
    EXPECT_TRUE(back) << at.left << "," << at.top << " " << at.right - at.left << "x" << at.bottom - at.top;
}

// A window manager that maximises in steps (one way, then a move, then both ways) reports each
// step as a move; the host window follows each, and its reports of those places come back to the
// desktop after the frame went on. They are the frame's own moves: the frame is not sent back to
// them, and the window manager's restore brings the window back where it was before the maximise.
TEST_F(XDesktopMaximiseTest, aMaximiseInStepsRestoresToWhereTheWindowWas)
{
    const Platform::RECT normal{100, 50, 400, 250};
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
    expectBothAt(host, display, frame, normal);
    EXPECT_FALSE(Platform::isZoomed(host));
}

// A window manager that restores in steps (up and down first, still maximised across, then
// across) reports the step between as a move. It is its way to the restore, not the user's move:
// the host window, restored meanwhile, is not sent there afterwards, nor the frame with it.
TEST_F(XDesktopMaximiseTest, aRestoreInStepsEndsWhereTheWindowWas)
{
    Window frame = None;
    ASSERT_NO_FATAL_FAILURE(frame = maximisedByTheWindowManager());
    const Platform::RECT normal{100, 50, 400, 250};

    // The first step, read by the desktop; the host window restores, and the desktop hears it
    // and puts the frame where the host window is.
    setAtoms(display, frame, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_HORZ"});
    XMoveResizeWindow(display, frame, 0, 50, 640, 200);
    XSync(display, False);
    heardAll(*desktop, display, frame, host);
    const std::size_t asked = views.queued();
    ASSERT_GE(asked, 1u);
    ASSERT_TRUE(views.runUntil([&] { return views.queued() < asked; }, std::chrono::seconds(10)));
    ASSERT_FALSE(Platform::isZoomed(host));
    ASSERT_TRUE(comes([&] { return sameRect(placeOf(display, frame), normal); }, std::chrono::seconds(10)));

    // The last step; then whatever the desktop asked of the host window meanwhile is carried out.
    XDeleteProperty(display, frame, XInternAtom(display, "_NET_WM_STATE", False));
    XSync(display, False);
    heardAll(*desktop, display, frame, host);
    ASSERT_TRUE(views.runUntil([&] { return views.queued() == 0; }, std::chrono::seconds(10)));
    heardAll(*desktop, display, frame, host);
    expectBothAt(host, display, frame, normal);
}

// The window manager maximises and restores the window before the host window has carried out
// either: the host window's reports of them, which the desktop hears after the restore, are not
// the program's own maximise, asked back of the window manager; the window ends where it was.
TEST_F(XDesktopMaximiseTest, aMaximiseAndRestoreQuickerThanTheHostAreNotAskedBack)
{
    Window frame = None;
    ASSERT_TRUE(views.runUntil([&] { return (frame = frameOf(display)) != None; }, std::chrono::seconds(10)));
    const Platform::RECT normal{100, 50, 400, 250};
    setAtoms(display, frame, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
    XMoveResizeWindow(display, frame, 0, 0, 640, 480);
    XSync(display, False);
    ASSERT_TRUE(views.holdUntilQueued(1, std::chrono::seconds(10)));
    heardAll(*desktop, display, frame, host);
    XDeleteProperty(display, frame, XInternAtom(display, "_NET_WM_STATE", False));
    XMoveResizeWindow(display, frame, normal.left, normal.top, 300, 200);
    XSync(display, False);
    heardAll(*desktop, display, frame, host);
    ASSERT_TRUE(views.runUntil([&] { return views.queued() == 0; }, std::chrono::seconds(10)));
    heardAll(*desktop, display, frame, host);
    ASSERT_TRUE(views.runUntil([&] { return views.queued() == 0; }, std::chrono::seconds(10)));
    heardAll(*desktop, display, frame, host);

    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    bool askedBack = false;
    while (XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        askedBack = askedBack || (event.type == ClientMessage && event.xclient.message_type == state &&
                                  event.xclient.window == frame && event.xclient.data.l[0] == 1);
    }
    EXPECT_FALSE(askedBack) << "the window manager was asked to maximise the window again";
    EXPECT_FALSE(Platform::isZoomed(host));
    expectBothAt(host, display, frame, normal);
}

// The window manager restores a maximised window to its maximise one way (up and down), which it
// keeps; the host window restores to its own place and the frame with it. Its later moves of the
// frame (the user's, by its keys) are followed again by the host window.
TEST_F(XDesktopMaximiseTest, aRestoreToAMaximiseOneWayLeavesLaterMovesFollowed)
{
    Window frame = None;
    ASSERT_NO_FATAL_FAILURE(frame = maximisedByTheWindowManager());
    Platform::RECT hostAt{};

    setAtoms(display, frame, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_VERT"});
    XMoveResizeWindow(display, frame, 100, 0, 300, 480);
    XSync(display, False);
    for (int round = 0; round < 2; ++round)
    {
        heardAll(*desktop, display, frame, host);
        ASSERT_TRUE(views.runUntil([&] { return views.queued() == 0; }, std::chrono::seconds(10)));
    }
    ASSERT_FALSE(Platform::isZoomed(host));

    const Platform::RECT moved{150, 60, 450, 260};
    XMoveResizeWindow(display, frame, moved.left, moved.top, 300, 200);
    XSync(display, False);
    EXPECT_TRUE(views.runUntil([&] {
        Platform::getWindowRect(host, &hostAt);
        return sameRect(hostAt, moved);
    }, std::chrono::seconds(5))) << "the host window is at " << textOf(hostAt);
}

// A window manager that starts after the program is followed: its maximise is the program's. When
// it ends (its check window goes) the desktop finds the views' windows among the root's children.
TEST_F(XDesktopTest, aWindowManagerThatStartsOrEndsLaterIsFollowed)
{
    XDeleteProperty(display, root, XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False));
    XSync(display, False);
    Views views;
    auto desktop = Host::XDesktop::open(screen.name, [&views](std::function<void()> work) { views.post(std::move(work)); });
    ASSERT_NE(desktop, nullptr);
    const ToldHostWindow told(desktop);
    const Platform::HWND host = told.host;
    Window frame = None;
    ASSERT_TRUE(views.runUntil([&] { return (frame = frameOf(display)) != None; }, std::chrono::seconds(10)));

    // It starts, names what it supports and itself, then maximises the window by its key.
    const Window check = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    setAtoms(display, root, "_NET_SUPPORTED", {"_NET_WM_STATE", "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
    setWindows(display, root, "_NET_SUPPORTING_WM_CHECK", {check});
    setAtoms(display, frame, "_NET_WM_STATE", {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
    XMoveResizeWindow(display, frame, 0, 0, 640, 480);
    XSync(display, False);
    EXPECT_TRUE(views.runUntil([&] { return Platform::isZoomed(host) != Platform::FALSE; }, std::chrono::seconds(10)))
        << "the window manager's maximise is not the program's";

    // It ends: a view's window that opens then is found among the root's children.
    XDestroyWindow(display, check);
    XSync(display, False);
    bool adopted = false;
    desktop->adopt(host, 1, "tarnwick-view-late", ::getpid(), [] {}, [&adopted] { adopted = true; });
    const Window view = titledWindow(display, "tarnwick-view-late", 0, 30, 200, 170);
    XSync(display, False);
    ASSERT_TRUE(views.runUntil([&adopted] { return adopted; }, std::chrono::seconds(20)));
    EXPECT_EQ(familyOf(display, view).first, frame) << "the view's window did not join without the window manager";
    desktop.reset();
}
