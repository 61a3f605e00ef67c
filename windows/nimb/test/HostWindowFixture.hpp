/*
 * Runs a message loop on its own thread and hands the window made there back through a promise, so
 * the constructor returns only once the handle is known. Destruction goes the other way:
 * QuitMessage makes the window procedure destroy the window and end the loop, and the destructor
 * joins the thread before it clears the hidden owner window.
 */
#pragma once
// Test helper: a "main" thread that owns a hidden owner window and serves its
// messages as the host's procedure will: file-open requests and the clipboard
// owner's messages. Ends the thread and forgets the window when destroyed.

#include <future>
#include <thread>

#include "platform/win32/Com.hpp"
#include "platform/win32/Messages.hpp"
#include "platform/win32/Window.hpp"
#include "windows/nimb/ClipboardBridge.hpp"
#include "windows/nimb/FileDialogs.hpp"
#include "windows/nimb/HostWindows.hpp"

class HostWindowFixture
{
public:
    static constexpr Platform::UINT QuitMessage = Platform::WM_APP + 60;

    HostWindowFixture()
    {
        std::promise<Platform::HWND> created;
        std::future<Platform::HWND> window = created.get_future();
        _thread = std::thread([&created] { run(created); });
        _window = window.get();
        setHiddenOwnerWindow(_window);
    }

    ~HostWindowFixture()
    {
        // Posted instead of destroying the window here, because Win32 lets a window be destroyed
        // only by the thread that created it.
        Platform::postMessage(_window, QuitMessage, 0, 0);
        _thread.join();
        setHiddenOwnerWindow(nullptr);
    }

    Platform::HWND window() const { return _window; }
    std::thread::id threadId() const { return _thread.get_id(); }

private:
    static Platform::LRESULT proc(Platform::HWND hwnd, Platform::UINT message, Platform::WPARAM wParam,
                                  Platform::LPARAM lParam)
    {
        if (message == WM_APP_FILE_DIALOG)
        {
            serveFileDialogRequest(reinterpret_cast<FileDialogRequest*>(wParam), hwnd);
            return 0;
        }
        if (message == QuitMessage)
        {
            Platform::destroyWindow(hwnd);
            // Makes getMessage() return 0, which ends the loop in run() and lets the join finish.
            Platform::postQuitMessage(0);
            return 0;
        }
        if (handleClipboardOwnerMessage(message, wParam))
            return 0;
        return Platform::defWindowProc(hwnd, message, wParam, lParam);
    }

    static void run(std::promise<Platform::HWND>& created)
    {
        // OLE is initialised per thread, so this call and its counterpart enclose the whole life
        // of the window on this thread.
        Platform::oleInitialize(nullptr);
        // The static runs the registration once per process; a second fixture reuses the class,
        // since registering the same name again would fail.
        static const bool registered = [] {
            Platform::WNDCLASSEXW windowClass;
            windowClass.lpfnWndProc = proc;
            windowClass.lpszClassName = u"NimbTestHiddenOwner";
            return Platform::registerClassEx(&windowClass) != 0;
        }();
        (void)registered;
        created.set_value(Platform::createWindowEx(0, u"NimbTestHiddenOwner", u"", 0, 0, 0, 0, 0, nullptr, nullptr,
                                                   nullptr, nullptr));
        Platform::MSG msg;
        while (Platform::getMessage(&msg, nullptr, 0, 0) > 0)
            Platform::dispatchMessage(&msg);
        Platform::oleUninitialize();
    }

    std::thread _thread;
    Platform::HWND _window = nullptr;
};
