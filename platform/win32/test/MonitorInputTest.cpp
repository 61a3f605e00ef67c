/*
 * Checks monitor layouts, scaling by DPI, menus, hot keys, key states and the cursor against
 * values that the tests script. A test sets a layout or an input state, then asks through the
 * Win32-style calls and compares the answers. Both states outlast a test, so the Monitors fixture
 * puts the default layout back, while the Input tests, which have no fixture, begin with
 * resetInput.
 */
#include <gtest/gtest.h>

#include "platform/win32/Error.hpp"
#include "platform/win32/Input.hpp"
#include "platform/win32/Monitor.hpp"
#include "platform/win32/test/WindowTestSupport.hpp"

using namespace Platform;
using namespace WindowTestSupport;

namespace
{
BOOL collect(HMONITOR monitor, HDC, RECT*, LPARAM data)
{
    reinterpret_cast<std::vector<HMONITOR>*>(data)->push_back(monitor);
    // TRUE asks for the next monitor; FALSE would end the enumeration early.
    return TRUE;
}

// Leaves cbSize as MONITORINFO itself sets it. A wrong size makes getMonitorInfo fail, as the case
// with 12 below shows.
MONITORINFO infoOf(HMONITOR monitor)
{
    MONITORINFO info;
    EXPECT_TRUE(getMonitorInfo(monitor, &info));
    return info;
}

class Monitors : public ::testing::Test
{
protected:
    void TearDown() override { resetMonitors(); }
};
} // namespace

TEST_F(Monitors, DefaultPrimaryMonitor)
{
    const MONITORINFO info = infoOf(monitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY));
    EXPECT_EQ(info.rcMonitor, (RECT{0, 0, 1920, 1080}));
    EXPECT_EQ(info.rcWork, (RECT{0, 0, 1920, 1040}));
    EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
    // The Win32 layout: 4 bytes of size, two rectangles of 16 and 4 bytes of flags.
    EXPECT_EQ(sizeof(MONITORINFO), 40u);
    EXPECT_EQ(monitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTONULL), nullptr);
    EXPECT_NE(monitorFromPoint(POINT{5000, 5000}, MONITOR_DEFAULTTONEAREST), nullptr);
    MONITORINFO wrongSize;
    wrongSize.cbSize = 12;
    EXPECT_FALSE(getMonitorInfo(monitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL), &wrongSize));
}

TEST_F(Monitors, LayoutChosenByTest)
{
    // The primary monitor is given second, so the check on monitors[0] shows that the enumeration
    // does not just follow this list.
    setMonitors({MonitorSpec{RECT{-1280, 0, 0, 1024}, RECT{-1280, 0, 0, 984}, 96, false},
                 MonitorSpec{RECT{0, 0, 2560, 1440}, RECT{0, 0, 2560, 1400}, 144, true}});
    std::vector<HMONITOR> monitors;
    enumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&monitors));
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(infoOf(monitors[0]).dwFlags, MONITORINFOF_PRIMARY); // primary first
    EXPECT_EQ(infoOf(monitorFromPoint(POINT{-10, 10}, MONITOR_DEFAULTTONULL)).rcWork.bottom, 984);
    HWND hwnd = makeWindow(recordingClass()); // at (10, 20): on the primary monitor
    EXPECT_EQ(getDpiForWindow(hwnd), 144u);
    EXPECT_EQ(getSystemMetrics(SM_CMONITORS), 2);
    destroyWindow(hwnd);
}

TEST_F(Monitors, AWindowAtTheDefaultPlaceStartsInsideThePrimaryWorkArea)
{
    // A panel of 40 pixels along the top of a 1366x768 screen, and another along its left.
    for (const RECT work : {RECT{0, 40, 1366, 768}, RECT{48, 0, 1366, 768}})
    {
        setMonitors({MonitorSpec{RECT{0, 0, 1366, 768}, work, 96, true}});
        // The work areas measure 1366 by 728 and 1318 by 768, so a window of 1229 by 619 fits in
        // both and only a badly chosen position can push it over an edge.
        const HWND hwnd = createWindowEx(0, recordingClass().c_str(), u"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                         CW_USEDEFAULT, 1229, 619, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(hwnd);
        RECT rect;
        ASSERT_TRUE(getWindowRect(hwnd, &rect));
        EXPECT_GE(rect.left, work.left);
        EXPECT_GE(rect.top, work.top);
        EXPECT_LE(rect.right, work.right);
        EXPECT_LE(rect.bottom, work.bottom);
        destroyWindow(hwnd);
    }
}

TEST_F(Monitors, MetricsScaleWithDpi)
{
    struct Case
    {
        int index;
        UINT dpi;
        int expected;
    };
    // Sizes grow in proportion to the DPI: a frame of 4 at 96 becomes 4 * 120 / 96 = 5 at 120, and
    // a caption of 46 at 192 is 23 at 96.
    for (const Case& c : {Case{SM_CYFRAME, 96, 4}, Case{SM_CXPADDEDBORDER, 144, 6}, Case{SM_CYFRAME, 120, 5},
                          Case{SM_CYCAPTION, 192, 46}})
        EXPECT_EQ(getSystemMetricsForDpi(c.index, c.dpi), c.expected) << c.index << " at " << c.dpi;
    EXPECT_EQ(mulDiv(36, 120, 96), 45);
    // 2.5 rounds away from zero on both sides, and a zero divisor gives -1 instead of a trap.
    EXPECT_EQ(mulDiv(5, 1, 2), 3);
    EXPECT_EQ(mulDiv(-5, 1, 2), -3);
    EXPECT_EQ(mulDiv(1, 1, 0), -1);
}

TEST(Input, MenuAnswersTheScriptedChoice)
{
    resetInput();
    HMENU menu = createPopupMenu();
    appendMenu(menu, MF_STRING, 1, u"Close");
    appendMenu(menu, MF_STRING, 2, u"Close Others");
    // With no choice scripted the menu counts as dismissed, which TPM_RETURNCMD reports as 0. Item
    // ids must therefore not be 0.
    EXPECT_EQ(trackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, 30, 40, 0, nullptr, nullptr), 0);
    setNextMenuChoice(2);
    EXPECT_EQ(trackPopupMenu(menu, TPM_RETURNCMD, 1, 2, 0, nullptr, nullptr), 2);
    destroyMenu(menu);
    // Read after destroyMenu, so the record has to keep the items itself and not refer to the
    // menu.
    const auto tracked = trackedMenus();
    ASSERT_EQ(tracked.size(), 2u);
    EXPECT_EQ(tracked[0].items[1].text, u"Close Others");
    EXPECT_EQ(tracked[0].at.x, 30);
}

TEST(Input, HotKeysPostToTheirWindowAndGoWithIt)
{
    resetInput();
    HWND hwnd = makeWindow(recordingClass());
    ASSERT_TRUE(registerHotKey(hwnd, 218, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, 0x49));
    // The id 218 is already taken for this window, so even another key combination is refused.
    EXPECT_FALSE(registerHotKey(hwnd, 218, MOD_CONTROL, 0x50));
    EXPECT_EQ(getLastError(), ERROR_HOTKEY_ALREADY_REGISTERED);
    ASSERT_TRUE(pressHotKey(MOD_CONTROL | MOD_SHIFT, 0x49));
    MSG msg;
    ASSERT_TRUE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_HOTKEY);
    EXPECT_EQ(msg.wParam, 218u);
    destroyWindow(hwnd);
    EXPECT_TRUE(registeredHotKeys().empty());
    EXPECT_FALSE(pressHotKey(MOD_CONTROL | MOD_SHIFT, 0x49));
}

TEST(Input, KeysAndCursorAreScripted)
{
    resetInput();
    EXPECT_EQ(getKeyState(VK_LBUTTON), 0);
    setKeyDown(VK_LBUTTON, true);
    // A key that is down sets the top bit, which makes the 16-bit result negative.
    EXPECT_LT(getAsyncKeyState(VK_LBUTTON), 0);
    setCursorPos(12, 34);
    POINT point;
    getCursorPos(&point);
    EXPECT_EQ(point.y, 34);
    resetInput();
}
