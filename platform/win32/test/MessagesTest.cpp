/*
 * Checks which messages a window gets, in which order and on which thread, when it is created,
 * destroyed, activated, painted, timed or written to. The windows share a class whose procedure
 * notes what arrives in recorder(), and a test can put a function in its handlers to answer a
 * message itself. Many tests clear the record once their windows exist, act, and compare what came
 * after. Windows, record and handlers outlive a single test, so the fixture clears them between
 * tests.
 */
#include <gtest/gtest.h>

#include "platform/win32/Error.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Window.hpp"
#include "platform/win32/test/WindowTestSupport.hpp"

#include <atomic>
#include <thread>

using namespace Platform;
using namespace WindowTestSupport;

namespace
{
class Messages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        recorder().clear();
        recorder().handlers.clear();
        cls = recordingClass();
    }
    void TearDown() override
    {
        // The handlers are still in place here, so one for WM_DESTROY or WM_NCDESTROY must not
        // refer to locals of the test, which are gone by now. Results are not checked, as a parent
        // takes its children with it.
        for (HWND hwnd : liveWindows())
            destroyWindow(hwnd);
        recorder().handlers.clear();
    }
    std::u16string cls;
};

// Runs a thread with one window and a message loop until WM_QUIT.
struct WindowThread
{
    explicit WindowThread(const std::u16string& cls)
    {
        // Started in the body because thread is declared before ready and hwnd: started from the
        // initialiser list, it could write to them before they are initialised.
        thread = std::thread([this, cls] {
            hwnd = makeWindow(cls);
            ready = true;
            MSG msg;
            while (getMessage(&msg, nullptr, 0, 0))
                dispatchMessage(&msg);
            // The thread that made the window has to destroy it, so this cannot be left to the
            // destructor or to TearDown.
            destroyWindow(hwnd);
        });
        while (!ready)
            std::this_thread::yield();
    }
    ~WindowThread()
    {
        postMessage(hwnd, WM_QUIT, 0, 0);
        if (thread.joinable())
            thread.join();
    }
    std::thread thread;
    std::atomic<bool> ready{false};
    std::atomic<HWND> hwnd{nullptr};
};
} // namespace

TEST_F(Messages, CreationAndDestructionOrder)
{
    HWND parent = makeWindow(cls);
    HWND child = makeWindow(cls, parent);
    ASSERT_TRUE(parent && child);
    EXPECT_EQ(recorder().messages(parent), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE}));
    recorder().clear();
    ASSERT_TRUE(destroyWindow(parent));
    std::vector<std::pair<HWND, UINT>> order;
    for (const Seen& s : recorder().seen)
        order.emplace_back(s.hwnd, s.message);
    EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{
                         {parent, WM_DESTROY}, {child, WM_DESTROY}, {child, WM_NCDESTROY}, {parent, WM_NCDESTROY}}));
    EXPECT_FALSE(isWindow(parent));
    EXPECT_FALSE(isWindow(child));
}

TEST_F(Messages, CreateRefusedByProcedure)
{
    recorder().handlers[WM_CREATE] = [](HWND, WPARAM, LPARAM) -> LRESULT { return -1; };
    EXPECT_EQ(makeWindow(cls), nullptr);
    // There is no handle to filter by, so the whole record is compared. A window refused in
    // WM_CREATE still gets both destroy messages, so its procedure can clean up there.
    EXPECT_EQ(recorder().messages(), (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
}

TEST_F(Messages, CreateSeesItsParameters)
{
    int marker = 0;
    CREATESTRUCTW seen;
    recorder().handlers[WM_CREATE] = [&](HWND, WPARAM, LPARAM l) -> LRESULT {
        // Copied, because l points to data that lasts only as long as the message.
        seen = *reinterpret_cast<CREATESTRUCTW*>(l);
        return 0;
    };
    HWND hwnd = createWindowEx(0, cls.c_str(), u"title", WS_POPUP, CW_USEDEFAULT, 0, 640, 480, nullptr, nullptr,
                               nullptr, &marker);
    ASSERT_TRUE(hwnd);
    EXPECT_EQ(seen.lpCreateParams, &marker);
    EXPECT_EQ(seen.cx, 640);
    EXPECT_EQ(seen.cy, 480);
    EXPECT_EQ(getWindowText(hwnd), u"title");
    EXPECT_EQ(getWindowLongPtr(hwnd, GWL_STYLE), static_cast<LONG_PTR>(WS_POPUP));
}

TEST_F(Messages, UnknownClassAndDuplicateClass)
{
    EXPECT_EQ(createWindowEx(0, u"NoSuchClass", u"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(getLastError(), ERROR_CLASS_DOES_NOT_EXIST);
    WNDCLASSEXW wc;
    wc.lpfnWndProc = recordingProc;
    // TESTCLASS replaces the first nine characters and the rest is kept, so the name must differ
    // from the registered one in case alone. This relies on how recordingClass() begins its names.
    const std::u16string upper = u"TESTCLASS" + cls.substr(9);
    wc.lpszClassName = upper.c_str();
    EXPECT_EQ(registerClassEx(&wc), 0);
    EXPECT_EQ(getLastError(), ERROR_CLASS_ALREADY_EXISTS);
}

TEST_F(Messages, PostedMessagesComeInOrderThenQuit)
{
    HWND hwnd = makeWindow(cls);
    recorder().clear();
    postMessage(hwnd, WM_APP + 1, 1, 0);
    postMessage(hwnd, WM_APP + 2, 2, 0);
    postQuitMessage(7);
    MSG msg;
    std::vector<UINT> got;
    while (getMessage(&msg, nullptr, 0, 0))
        dispatchMessage(&msg);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(recorder().messages(hwnd), (std::vector<UINT>{WM_APP + 1, WM_APP + 2}));
    EXPECT_FALSE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messages, PostToMissingWindowFails)
{
    HWND hwnd = makeWindow(cls);
    destroyWindow(hwnd);
    EXPECT_FALSE(postMessage(hwnd, WM_APP, 0, 0));
    EXPECT_EQ(getLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Messages, SendAcrossThreadsServesNestedSends)
{
    HWND mine = makeWindow(cls);
    // The 4 goes to the worker as WM_APP + 5, comes back to mine as WM_APP + 6 and is answered
    // with 40; the worker adds 1 and returns 41. If the wait inside sendMessage did not serve
    // incoming sends, both threads would wait for each other.
    recorder().handlers[WM_APP + 5] = [mine](HWND, WPARAM w, LPARAM) -> LRESULT {
        // The worker calls back into the sender's window while the sender waits.
        return sendMessage(mine, WM_APP + 6, w, 0) + 1;
    };
    recorder().handlers[WM_APP + 6] = [](HWND, WPARAM w, LPARAM) -> LRESULT { return static_cast<LRESULT>(w) * 10; };
    WindowThread worker(cls);
    EXPECT_EQ(sendMessage(worker.hwnd, WM_APP + 5, 4, 0), 41);
    EXPECT_NE(getWindowThreadProcessId(worker.hwnd, nullptr), getWindowThreadProcessId(mine, nullptr));
}

TEST_F(Messages, JoinServesMessagesSentToTheJoiner)
{
    HWND mine = makeWindow(cls);
    std::atomic<LRESULT> answer{0};
    recorder().handlers[WM_APP + 9] = [](HWND, WPARAM, LPARAM) -> LRESULT { return 99; };
    std::thread worker([&] { answer = sendMessage(mine, WM_APP + 9, 0, 0); });
    // A plain join would hang: the worker's send cannot return until this thread has run the
    // procedure of mine.
    joinThread(worker);
    EXPECT_EQ(answer, 99);
}

TEST_F(Messages, DestroyFromAnotherThreadIsRefused)
{
    HWND hwnd = makeWindow(cls);
    // The error is read inside the thread, because the last error is kept per thread.
    std::thread([&] {
        EXPECT_FALSE(destroyWindow(hwnd));
        EXPECT_EQ(getLastError(), ERROR_ACCESS_DENIED);
    }).join();
    EXPECT_TRUE(isWindow(hwnd));
}

TEST_F(Messages, TimersFollowTheManualClock)
{
    HWND hwnd = makeWindow(cls);
    ASSERT_EQ(setTimer(hwnd, 1, 500, nullptr), 1u);
    MSG msg;
    advanceClock(499);
    EXPECT_FALSE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    advanceClock(1);
    ASSERT_TRUE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_EQ(msg.hwnd, hwnd);
    // Several periods passed at once give one message.
    advanceClock(1500);
    // The clock went from 500 to 2000 since the last tick, which is three periods of 500.
    EXPECT_TRUE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_TRUE(killTimer(hwnd, 1));
    advanceClock(1000);
    EXPECT_FALSE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(killTimer(hwnd, 1));
}

TEST_F(Messages, TimerWakesAWaitingLoop)
{
    WindowThread worker(cls);
    std::atomic<int> ticks{0};
    recorder().handlers[WM_TIMER] = [&](HWND, WPARAM, LPARAM) -> LRESULT {
        ++ticks;
        return 0;
    };
    setTimer(worker.hwnd, 3, 100, nullptr);
    advanceClock(100);
    // The bound turns a missed wake-up into a failed check instead of a hang. Platform:: is
    // spelled out because POSIX has a sleep that counts in seconds.
    for (int i = 0; i < 2000 && ticks == 0; ++i)
        Platform::sleep(1);
    EXPECT_EQ(ticks, 1);
}

TEST_F(Messages, ActivationAndFocusOrder)
{
    HWND first = makeWindow(cls);
    HWND second = makeWindow(cls);
    setForegroundWindow(first);
    recorder().clear();
    setForegroundWindow(second);
    std::vector<std::pair<HWND, UINT>> order;
    for (const Seen& s : recorder().seen)
        order.emplace_back(s.hwnd, s.message);
    // Activation changes hands before focus does, and in both pairs the losing window hears first.
    EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{
                         {first, WM_ACTIVATE}, {second, WM_ACTIVATE}, {first, WM_KILLFOCUS}, {second, WM_SETFOCUS}}));
    EXPECT_EQ(recorder().seen[0].wParam, WA_INACTIVE);
    EXPECT_EQ(recorder().seen[1].wParam, WA_ACTIVE);
    EXPECT_EQ(getForegroundWindow(), second);
}

TEST_F(Messages, MaximiseFillsTheWorkAreaAndRestores)
{
    HWND hwnd = makeWindow(cls, nullptr, WS_OVERLAPPEDWINDOW);
    recorder().clear();
    showWindow(hwnd, SW_MAXIMIZE);
    RECT rect;
    getWindowRect(hwnd, &rect);
    EXPECT_EQ(rect, (RECT{0, 0, 1920, 1040}));
    EXPECT_TRUE(isZoomed(hwnd));
    showWindow(hwnd, SW_RESTORE);
    getWindowRect(hwnd, &rect);
    // Back to the place makeWindow gave it: 300 by 200 at (10, 20).
    EXPECT_EQ(rect, (RECT{10, 20, 310, 220}));
    EXPECT_FALSE(isZoomed(hwnd));
}

TEST_F(Messages, PaintComesWhenTheQueueIsEmpty)
{
    HWND hwnd = makeWindow(cls, nullptr, WS_VISIBLE);
    invalidateRect(hwnd, nullptr, TRUE);
    postMessage(hwnd, WM_APP, 0, 0);
    MSG msg;
    ASSERT_TRUE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_APP);
    ASSERT_TRUE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_PAINT);
    // One invalidation gives one WM_PAINT here, although nothing was painted. Win32 itself would
    // offer it again until the region is validated.
    EXPECT_FALSE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(Messages, RequestedFailure)
{
    failCall("PostMessageW");
    EXPECT_FALSE(postMessage(nullptr, WM_APP, 0, 0));
    EXPECT_TRUE(postMessage(nullptr, WM_APP, 0, 0));
    MSG msg;
    // Takes the message off again: it belongs to the thread's queue and not to a window, so
    // destroying windows in TearDown would not remove it.
    EXPECT_TRUE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}
