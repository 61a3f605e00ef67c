/*
 * Checks two ways the host ends: a fatal error that shows a message box and aborts, and an orderly
 * stop of the server thread. The abort runs in a child process, whose signal handler reports
 * through stderr. The stop test replaces the server with a body that sends a message back to the
 * main thread during shutdown, which would hang if the stopping thread merely joined.
 */
#include <csignal>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "common/ShutdownFlags.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Shell.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/HostWindows.hpp"
#include "windows/nimb/ServerThread.hpp"

using namespace Platform;

namespace
{
constexpr UINT RenderMessage = WM_APP + 40;

LRESULT renderingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The value 7 differs from the initial 0 of the caller's result, so receiving it proves that
    // this procedure answered.
    return message == RenderMessage ? 7 : defWindowProc(hwnd, message, wParam, lParam);
}

/// Prints what the box showed, then lets the abort go on.
void reportBoxAndAbort(int)
{
    const auto boxes = messageBoxes();
    // The empty check comes first because back() needs an element. The verdict goes out as text,
    // which the parent test matches.
    const bool shown = !boxes.empty() && boxes.back().caption == u"ERROR" &&
                       boxes.back().text == u"Größe überschritten: 東京 ✓" && boxes.back().type == MB_OK &&
                       boxes.back().owner == hiddenOwnerWindow() && hiddenOwnerWindow() != nullptr;
    std::fputs(shown ? "box shown as asked\n" : "box wrong\n", stderr);
    // With the handler still installed, raising the signal would enter it again instead of ending
    // the process by SIGABRT, as the test requires.
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}
} // namespace

TEST(ServerThreadDeathTest, FatalErrorShowsTheTextAndAborts)
{
    // Runs the test program afresh for the child instead of continuing from a fork of a process
    // that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setHiddenOwnerWindow(handleFromId<HWND>(0x1234));
            std::signal(SIGABRT, reportBoxAndAbort);
            fatalError("Größe überschritten: 東京 ✓");
        },
        ::testing::KilledBySignal(SIGABRT), "box shown as asked");
}

TEST(ServerThread, StopServesWhatTheServerSendsToMainWhileJoining)
{
    WNDCLASSEXW windowClass;
    windowClass.lpfnWndProc = renderingProc;
    windowClass.lpszClassName = u"NimbTestRenderWindow";
    registerClassEx(&windowClass);
    const HWND window =
        createWindowEx(0, u"NimbTestRenderWindow", u"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    LRESULT rendered = 0;
    // In place of the server: at shutdown it asks "main" to render, as the clipboard does.
    setServerThreadBody([&] {
        while (!ShutdownFlags::getShutdownRequestFlag())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Blocks until the thread that owns the window handles the message. That thread is inside
        // stopServerAndWait by then, so it must serve messages while it waits.
        rendered = sendMessage(window, RenderMessage, 0, 0);
    });
    startServerThread();
    stopServerAndWait();
    EXPECT_EQ(rendered, 7);
    EXPECT_FALSE(gServerThread.joinable());
    EXPECT_EQ(gServer, nullptr);
    MSG msg;
    // Stopping leaves a quit message in this thread's queue. It is removed here, so a later
    // message loop does not end at once.
    EXPECT_TRUE(peekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_QUIT);
    setServerThreadBody(nullptr);
    // The shutdown flag is shared by the process; left set, it would end the next server body's
    // wait immediately.
    ShutdownFlags::resetShutdownState();
    destroyWindow(window);
}
