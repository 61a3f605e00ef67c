#pragma once
// Internal to the stand-in: the one table of window classes, windows, thread queues
// and timers behind the window and message calls. Guarded by its mutex; window
// procedures always run with the mutex released.

#include "platform/win32/Messages.hpp"
#include "platform/win32/Window.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Platform::Detail
{
struct ClassRecord
{
    std::u16string name;
    WNDPROC proc = nullptr;
    UINT style = 0;
    HBRUSH background = nullptr;
    ATOM atom = 0;
};

struct WindowRecord
{
    std::u16string className;
    WNDPROC proc = nullptr;
    DWORD thread = 0;
    DWORD style = 0;
    DWORD exStyle = 0;
    RECT rect;
    RECT restoreRect;
    HWND parent = nullptr;
    std::u16string text;
    bool visible = false;
    bool maximized = false;
    bool minimized = false;
    bool destroying = false;
    bool needsPaint = false;
    LONG_PTR userData = 0;
};

struct SentMessage
{
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD sender = 0;
    LRESULT result = 0;
    bool done = false;
};

struct ThreadQueue
{
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<SentMessage>> sent;
    std::condition_variable wake;
    bool quit = false;
    int quitCode = 0;
};

struct Timer
{
    HWND hwnd = nullptr;
    std::uintptr_t id = 0;
    UINT elapse = 0;
    std::uint64_t due = 0;
    DWORD thread = 0;
    TIMERPROC proc = nullptr;
};

class WindowSystem
{
public:
    static WindowSystem& instance();

    /// Both need the mutex held.
    WindowRecord* find(HWND hwnd);
    ThreadQueue& queue(DWORD thread);

    /// Guards every record and queue below. Window procedures, hooks and task
    /// callbacks run with it released; sent messages are waited for on a queue's
    /// condition, which releases it. Takes no other lock.
    std::mutex mutex;
    std::map<std::u16string, ClassRecord> classes; // by lower-case name
    std::map<std::uintptr_t, WindowRecord> windows;
    std::map<DWORD, ThreadQueue> queues;
    std::vector<Timer> timers;
    std::uint64_t clock = 0;
    std::uintptr_t nextWindowId = 0x10010;
    ATOM nextAtom = 0xC000;
    HWND foreground = nullptr;
    HWND focus = nullptr;
};

std::u16string lowerAscii(std::u16string_view text);

/// Serves one message sent to the calling thread; the lock is held on entry and on
/// return but released around the procedure. False when none was waiting.
bool serveOneSent(std::unique_lock<std::mutex>& lock, DWORD self);

/// Calls the window's procedure (mutex not held); 0 for a window that is gone.
LRESULT callProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

/// Drops the window's timers and queued messages and answers what was sent to it (mutex held).
void forgetWindowMessages(HWND hwnd);

/// Queues work for a thread's message loop: it runs when that thread dispatches the
/// message (a window-less message of a number reserved for the stand-in).
void postTask(DWORD thread, std::function<void()> task);

/// Runs on the window's thread after a window's rectangle changed (moved or resized):
/// the views that Chromium shows follow their window. Set once, before windows move.
void setWindowMovedHook(void (*hook)(HWND hwnd));
/// Runs on the caller's thread after a window's text changed: a desktop shows the host
/// window's title. Set once, before windows are made.
void setWindowTextHook(void (*hook)(HWND hwnd));

/// Work area of the monitor that holds most of the rectangle (Monitor.cpp).
RECT workAreaFor(const RECT& rect);

/// What the areas with per-window state do when a window goes: the clipboard owner
/// renders its delayed formats before WM_DESTROY; the rest is forgotten after WM_NCDESTROY.
void clipboardWindowDestroying(HWND hwnd);
void clipboardWindowDestroyed(HWND hwnd);
void inputWindowDestroyed(HWND hwnd);
void dragDropWindowDestroyed(HWND hwnd);
} // namespace Platform::Detail
