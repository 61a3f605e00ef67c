// The X desktop against a real X server (Xvfb), with the test in the window manager's place: it
// names itself on the root window and lists the client windows.
#include "platform/host/XDesktop.hpp"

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
        char number[16] = {};
        const ssize_t got = pid > 0 ? ::read(fds[0], number, sizeof number - 1) : -1;
        ::close(fds[0]);
        if (got > 0)
            name = ":" + std::string(number, static_cast<std::size_t>(got - (number[got - 1] == '\n' ? 1 : 0)));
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
