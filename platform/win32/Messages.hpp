#pragma once
// Stand-in for the thread message queues: posting and sending window messages,
// the message loop calls, timers on a manual clock, and joining a thread while
// serving the messages that other threads send to the caller. Each thread has its
// own queue; any thread may post or send to any window.

#include "platform/win32/Types.hpp"

#include <functional>
#include <thread>

namespace Platform
{
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_MOVE = 0x0003;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_ACTIVATE = 0x0006;
constexpr UINT WM_SETFOCUS = 0x0007;
constexpr UINT WM_KILLFOCUS = 0x0008;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ERASEBKGND = 0x0014;
constexpr UINT WM_SHOWWINDOW = 0x0018;
constexpr UINT WM_SETTINGCHANGE = 0x001A;
constexpr UINT WM_MOUSEACTIVATE = 0x0021;
constexpr UINT WM_DISPLAYCHANGE = 0x007E;
constexpr UINT WM_NCCREATE = 0x0081;
constexpr UINT WM_NCDESTROY = 0x0082;
constexpr UINT WM_NCCALCSIZE = 0x0083;
constexpr UINT WM_NCHITTEST = 0x0084;
constexpr UINT WM_KEYDOWN = 0x0100;
constexpr UINT WM_KEYUP = 0x0101;
constexpr UINT WM_CHAR = 0x0102;
constexpr UINT WM_SYSKEYDOWN = 0x0104;
constexpr UINT WM_SYSKEYUP = 0x0105;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_MOUSEMOVE = 0x0200;
constexpr UINT WM_LBUTTONDOWN = 0x0201;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_RBUTTONDOWN = 0x0204;
constexpr UINT WM_RBUTTONUP = 0x0205;
constexpr UINT WM_SIZING = 0x0214;
constexpr UINT WM_DROPFILES = 0x0233;
constexpr UINT WM_DPICHANGED = 0x02E0;
constexpr UINT WM_RENDERFORMAT = 0x0305;
constexpr UINT WM_RENDERALLFORMATS = 0x0306;
constexpr UINT WM_DESTROYCLIPBOARD = 0x0307;
constexpr UINT WM_HOTKEY = 0x0312;
constexpr UINT WM_CLIPBOARDUPDATE = 0x031D;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

struct MSG
{
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
    POINT pt;
};

using TIMERPROC = void (*)(HWND, UINT, std::uintptr_t, DWORD);

/// Queues a message for the window's thread (a null window: the calling thread).
/// FALSE with ERROR_INVALID_WINDOW_HANDLE for a window that does not exist.
BOOL postMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

/// Queues a message without a window for the thread with that id.
BOOL postThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

/// Calls the window procedure on the window's own thread and returns its result. From
/// another thread the caller waits, serving messages sent to itself meanwhile; the
/// target serves it while it gets or peeks messages, sends, or joins a thread.
LRESULT sendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

/// Waits for the next message of the calling thread (sent messages are served first,
/// then posted ones, then paint requests and due timers); 0 on WM_QUIT, else nonzero.
BOOL getMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);

/// As getMessage without waiting: FALSE when nothing is there.
BOOL peekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);

/// Key messages produce no character messages here; TRUE for key messages.
BOOL translateMessage(const MSG* msg);

/// Calls the procedure of the message's window; 0 for a window-less message.
LRESULT dispatchMessage(const MSG* msg);

/// Makes the calling thread's next getMessage return 0 with this exit code as wParam.
void postQuitMessage(int exitCode);

/// Waits for the thread to end while serving messages sent to the calling thread.
void joinThread(std::thread& thread);

/// Starts (or resets) a timer of the window; WM_TIMER follows each time the manual
/// clock passes its period. Returns the id, 0 on failure.
std::uintptr_t setTimer(HWND hwnd, std::uintptr_t id, UINT elapseMs, TIMERPROC proc);
BOOL killTimer(HWND hwnd, std::uintptr_t id);

/// Milliseconds of the manual clock (starts at 0).
DWORD getTickCount();

/// Test seam: moves the manual clock on and wakes the threads whose timers fell due.
void advanceClock(DWORD milliseconds);

/// Test seam: runs task on the thread with that id when its message loop dispatches it.
void postThreadTask(DWORD threadId, std::function<void()> task);

/// Blocks the calling thread for real time.
void sleep(DWORD milliseconds);
} // namespace Platform
