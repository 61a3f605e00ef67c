#pragma once
// Test helpers: a window class whose procedure records every message it gets, per
// window, and a counter that gives each test class a name of its own.

#include "platform/win32/Messages.hpp"
#include "platform/win32/Window.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace WindowTestSupport
{
using Platform::HWND;
using Platform::LPARAM;
using Platform::LRESULT;
using Platform::UINT;
using Platform::WPARAM;

struct Seen
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

/// Messages seen by recording windows, and optional per-message answers.
struct Recorder
{
    std::mutex mutex;
    std::vector<Seen> seen;
    std::map<UINT, std::function<LRESULT(HWND, WPARAM, LPARAM)>> handlers;

    std::vector<UINT> messages(HWND hwnd = nullptr)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<UINT> result;
        for (const Seen& s : seen)
        {
            if (!hwnd || s.hwnd == hwnd)
                result.push_back(s.message);
        }
        return result;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.clear();
    }
};

inline Recorder& recorder()
{
    static Recorder r;
    return r;
}

inline LRESULT recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::function<LRESULT(HWND, WPARAM, LPARAM)> handler;
    {
        std::lock_guard<std::mutex> lock(recorder().mutex);
        recorder().seen.push_back(Seen{hwnd, message, wParam, lParam});
        auto it = recorder().handlers.find(message);
        if (it != recorder().handlers.end())
            handler = it->second;
    }
    if (handler)
        return handler(hwnd, wParam, lParam);
    return Platform::defWindowProc(hwnd, message, wParam, lParam);
}

/// Registers a recording class under a fresh name and returns the name.
inline std::u16string recordingClass()
{
    static int counter = 0;
    std::u16string name = u"TestClass";
    for (char c : std::to_string(++counter))
        name.push_back(static_cast<char16_t>(c));
    Platform::WNDCLASSEXW wc;
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = name.c_str();
    Platform::registerClassEx(&wc);
    return name;
}

inline HWND makeWindow(const std::u16string& cls, HWND parent = nullptr, Platform::DWORD style = 0)
{
    return Platform::createWindowEx(0, cls.c_str(), u"t", style, 10, 20, 300, 200, parent, nullptr, nullptr,
                                    nullptr);
}
} // namespace WindowTestSupport
