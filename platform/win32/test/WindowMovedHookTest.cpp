// The stand-in tells the views' layer of each window whose rectangle changed, so that views a
// real browser shows follow their window.

#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/Window.hpp"
#include "platform/win32/WindowSystem.hpp"
#include "platform/win32/test/WindowTestSupport.hpp"

using namespace Platform;

namespace
{
std::vector<HWND>& moved()
{
    static std::vector<HWND> windows;
    return windows;
}

void recordMove(HWND hwnd) { moved().push_back(hwnd); }
} // namespace

TEST(WindowMovedHook, RunsForEachMoveOrResizeAndNotForAnUnchangedRectangle)
{
    const HWND hwnd = WindowTestSupport::makeWindow(WindowTestSupport::recordingClass());
    ASSERT_TRUE(setWindowPos(hwnd, nullptr, 10, 20, 300, 200, SWP_NOZORDER));
    Detail::setWindowMovedHook(recordMove);
    struct Case
    {
        int x, y, width, height;
        UINT flags;
        bool tells;
    };
    const Case cases[] = {
        { 50, 60, 0, 0, SWP_NOSIZE, true },   // moved only: no WM_SIZE, but the views must follow
        { 0, 0, 400, 250, SWP_NOMOVE, true }, // resized
        { 50, 60, 400, 250, 0, false },       // the same rectangle again
        { 70, 60, 400, 250, 0, true },
    };
    for (const Case& c : cases)
    {
        moved().clear();
        ASSERT_TRUE(setWindowPos(hwnd, nullptr, c.x, c.y, c.width, c.height, c.flags | SWP_NOZORDER));
        EXPECT_EQ(moved(), c.tells ? std::vector<HWND>{ hwnd } : std::vector<HWND>{}) << c.x << "," << c.width;
    }
    Detail::setWindowMovedHook(nullptr);
    destroyWindow(hwnd);
}

// A maximise or restore is told also when the window stays where it was (a maximised window put
// at its restore place, then restored): the desktop follows the window's state, not only its place.
TEST(WindowMovedHook, RunsForARestoreThatLeavesTheWindowWhereItWas)
{
    const HWND hwnd = WindowTestSupport::makeWindow(WindowTestSupport::recordingClass());
    ASSERT_TRUE(setWindowPos(hwnd, nullptr, 10, 20, 300, 200, SWP_NOZORDER));
    showWindow(hwnd, SW_MAXIMIZE);
    ASSERT_TRUE(isZoomed(hwnd));
    ASSERT_TRUE(setWindowPos(hwnd, nullptr, 10, 20, 300, 200, SWP_NOZORDER));
    Detail::setWindowMovedHook(recordMove);
    moved().clear();
    showWindow(hwnd, SW_RESTORE);
    EXPECT_FALSE(isZoomed(hwnd));
    EXPECT_EQ(moved(), std::vector<HWND>{ hwnd });
    Detail::setWindowMovedHook(nullptr);
    destroyWindow(hwnd);
}
